// Content that plugins add to the disc while they activate: data sectors past
// the image's last sector and CD audio tracks, both borrowed from the
// committed plan's resources, and the drive's queries over them.
#include <cstring>
#include <exception>

#include "mods/mod_disc.h"
#include "mods/mod_runtime_state.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc_access.h"
#include "runtime/disc/disc_image_reader.h"

namespace LumivaneV4 {

namespace {

// A raw 2352-byte sector less its 16 bytes of sync and header, which mod_runtime_read_disc_extent
// puts back for raw reads.
constexpr uint32_t kStoredSectorBytes = 2336;
constexpr uint32_t kStoredUserOffset = 8;
// Exclusive bound: the last usable sector, 449849, plus the 150-sector lead-in offset is 449999,
// which is 99:59:74.
constexpr uint32_t kLastDataSectorEnd = 449850;   // below 100:00:00 less the lead-in offset
constexpr uint32_t kLastAudioSectorEnd = 449849;
constexpr uint32_t kFirstAudioTrackSector = 150;
// Together with the image's data track as track 1 this reaches 99, the highest track number a CD
// can have.
constexpr uint32_t kMaxModAudioTracks = 98;
constexpr int kMaxImageTracks = 99;

bool disc_content_visible()
{
    return mod_runtime_state().disc_patches_enabled;
}

uint8_t bcd(uint32_t v)
{
    return uint8_t((v / 10) * 16 + v % 10);
}

// The last entry holds the highest sector because each extent is placed where the one before it
// ended. Zero means nothing was appended.
uint32_t extents_end(const RuntimeMods& r)
{
    if (r.disc_extents.empty()) return 0;
    const RuntimeMods::DiscExtent& last = r.disc_extents.back();
    return last.first_sector + last.sector_count;
}

uint32_t tracks_end(const RuntimeMods& r)
{
    if (r.audio_tracks.empty()) return 0;
    const RuntimeMods::AudioTrack& last = r.audio_tracks.back();
    return last.start_sector + last.sector_count;
}

// The resource of the activating plugin's package and feature.
bool current_resource(const char* id, const uint8_t** data, uint64_t* size)
{
    const RuntimeMods& r = mod_runtime_state();
    // The lookup depends on the plugin being activated, so it fails outside an activation and
    // before a plan is committed. The pointer it hands out is borrowed from the plan's bytes and
    // must not outlive them.
    if (!id || !*id || !r.initialized || !r.current_plugin || !r.plan.ok) return false;
    const ModResolution::Plugin& p = *r.current_plugin;
    for (const ModResolution::Resource& res : r.plan.resources) {
        if (res.package != p.package || res.feature != p.feature || res.id != id) continue;
        if (!res.bytes || res.bytes->empty()) return false;
        *data = res.bytes->data();
        *size = res.bytes->size();
        return true;
    }
    return false;
}

// Tracks lie back to back from sector 150: lengths 300 and 200 start at 150 and 450 and end at
// 650. A null pcm marks a track whose audio comes from the disc at the source sector.
bool append_track(RuntimeMods& r, uint32_t length, uint32_t source, const uint8_t* pcm, uint32_t* start,
                  uint32_t* out_length)
{
    if (r.audio_tracks.size() >= kMaxModAudioTracks) return false;
    const uint32_t first = r.audio_tracks.empty() ? kFirstAudioTrackSector : tracks_end(r);
    // The sum is widened to 64 bits so that a huge length cannot wrap past the limit.
    if (uint64_t(first) + length > kLastAudioSectorEnd) return false;
    r.audio_tracks.push_back({first, length, source, pcm});
    *start = first;
    *out_length = length;
    return true;
}

// An entry takes one of two exclusive forms: a range of a resource, or a whole audio track of the
// image. Fields of the other form must be zero, otherwise the entry is refused.
bool append_entry(RuntimeMods& r, const PSXModCddaTrackSource& e, uint32_t* start, uint32_t* length)
{
    if (e.resource) {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        if (e.disc_track != 0 || e.sector_count == 0 || !current_resource(e.resource, &data, &size)) return false;
        // The offset is compared first, so the subtraction cannot wrap, and the byte count is
        // formed in 64 bits.
        if (e.offset > size || uint64_t(e.sector_count) * PS1::kRawSectorBytes > size - e.offset) return false;
        return append_track(r, e.sector_count, 0, data + e.offset, start, length);
    }
    if (e.offset != 0 || e.sector_count != 0 || e.disc_track == 0) return false;
    PS1::ISOReader reader;
    if (!reader.Open(effective_image_path(r).string())) return false;
    const int track = int(e.disc_track);
    if (reader.TrackCount() < track || !reader.TrackIsAudio(track)) return false;
    const uint32_t first = reader.TrackStartLBA(track);
    // A track stops where the next one's pregap begins, so the pregap is not copied as its tail;
    // the last track runs to the end of the image.
    const uint32_t end = track < reader.TrackCount() ? reader.TrackPregapLBA(track + 1) : reader.GetSectorCount();
    if (end <= first) return false;
    return append_track(r, end - first, first, nullptr, start, length);
}

}  // namespace

std::filesystem::path effective_image_path(const RuntimeMods& r)
{
    return r.derived_disc_path.empty() ? r.disc_path : r.derived_disc_path;
}

// Walks the extents and returns the stored bytes of the sector, or null when it belongs to the
// image. It does not look at disc_patches_enabled, so mod reads see appended sectors during
// activation as well.
const uint8_t* appended_stored_sector(uint32_t lba)
{
    for (const RuntimeMods::DiscExtent& e : mod_runtime_state().disc_extents)
        if (lba >= e.first_sector && lba - e.first_sector < e.sector_count)
            return e.sectors + size_t(lba - e.first_sector) * kStoredSectorBytes;
    return nullptr;
}

uint32_t appended_area_end(const RuntimeMods& r)
{
    return extents_end(r);
}

// Extents may point into owned_sector_buffers, so they are dropped before those buffers are freed.
// The zeroed base count is measured again by the next first append.
void mod_runtime_clear_disc_content()
{
    RuntimeMods& r = mod_runtime_state();
    r.disc_extents.clear();
    r.audio_tracks.clear();
    r.derived_disc_patches.clear();
    r.owned_sector_buffers.clear();
    r.base_sector_count = 0;
}

}  // namespace LumivaneV4

using namespace LumivaneV4;

extern "C" {

int psx_mod_current_resource_bytes(const char* resource, const uint8_t** data, uint64_t* size)
{
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (!data || !size || !mod_runtime_state().activating_plugins) return 0;
    return current_resource(resource, data, size) ? 1 : 0;
}

// Appends without copying: the extent points into the resource, and the sectors follow the
// previous extent or, for the first one, the image's last sector.
int psx_mod_append_disc_extent(const char* resource, uint64_t offset, uint32_t sector_count, uint32_t* first_sector)
{
    if (first_sector) *first_sector = 0;
    RuntimeMods& r = mod_runtime_state();
    if (!first_sector || sector_count == 0 || !r.activating_plugins) return 0;
    try {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        if (!current_resource(resource, &data, &size)) return 0;
        if (offset > size || uint64_t(sector_count) * kStoredSectorBytes > size - offset) return 0;
        uint32_t first = extents_end(r);
        uint32_t image_sectors = r.base_sector_count;
        // Only the first extent needs the image opened; later ones reuse the stored base count.
        // With 200000 image sectors and a first extent of 500, the next starts at 200500.
        if (r.disc_extents.empty()) {
            PS1::ISOReader reader;
            if (!reader.Open(effective_image_path(r).string()) || reader.TrackCount() >= kMaxImageTracks) return 0;
            image_sectors = reader.GetSectorCount();
            if (image_sectors == 0) return 0;
            first = image_sectors;
        }
        if (uint64_t(first) + sector_count > kLastDataSectorEnd) return 0;
        const uint8_t* sectors = data + offset;
        for (uint32_t i = 0; i < sector_count; ++i) {
            const uint8_t* s = sectors + size_t(i) * kStoredSectorBytes;
            // The 4-byte subheader is stored twice in a Mode 2 sector, so differing copies show
            // that the data is not in the 2336-byte layout or is misaligned.
            if (std::memcmp(s, s + 4, 4) != 0) return 0;
        }
        r.disc_extents.push_back({first, sector_count, sectors});
        // Recorded after push_back, the last step that can throw, so a failed append leaves both
        // the list and the base count as they were.
        r.base_sector_count = image_sectors;
        *first_sector = first;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int psx_mod_append_cdda_tracks(const PSXModCddaTrackSource* entries, uint32_t count, uint32_t* starts,
                               uint32_t* lengths)
{
    // The count is checked before anything else because it sizes the two memset calls on the
    // caller's arrays.
    if (count < 1 || count > kMaxModAudioTracks || !starts || !lengths) return 0;
    std::memset(starts, 0, count * sizeof *starts);
    std::memset(lengths, 0, count * sizeof *lengths);
    RuntimeMods& r = mod_runtime_state();
    if (!entries || !r.activating_plugins || r.audio_tracks.size() + count > kMaxModAudioTracks) return 0;
    // The batch is all or nothing: if an entry is refused or throws, the list is cut back to this
    // length and both output arrays are zeroed again.
    const size_t held = r.audio_tracks.size();
    bool accepted = true;
    try {
        for (uint32_t i = 0; i < count && accepted; ++i)
            accepted = append_entry(r, entries[i], &starts[i], &lengths[i]);
    } catch (const std::exception&) {
        accepted = false;
    }
    if (accepted) return 1;
    r.audio_tracks.resize(held);
    std::memset(starts, 0, count * sizeof *starts);
    std::memset(lengths, 0, count * sizeof *lengths);
    return 0;
}

uint32_t mod_runtime_disc_extent_start(void)
{
    const RuntimeMods& r = mod_runtime_state();
    return disc_content_visible() && !r.disc_extents.empty() ? r.base_sector_count : 0;
}

// With 200000 image sectors and extents ending at 200500 the drive is told 200500; without visible
// extents the image's own count passes through.
uint32_t mod_runtime_disc_sector_count(uint32_t image_sectors)
{
    const RuntimeMods& r = mod_runtime_state();
    if (!disc_content_visible() || r.disc_extents.empty() || r.base_sector_count == 0) return image_sectors;
    const uint32_t end = extents_end(r);
    return end > image_sectors ? end : image_sectors;
}

// Returns 1 with the buffer filled, or 0 when the sector is not an appended one or the buffer is
// too small. The plan's writes are not applied here.
int mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* buffer, uint32_t capacity)
{
    if (!buffer || !disc_content_visible()) return 0;
    if (capacity < (raw ? PS1::kRawSectorBytes : PS1::kCookedSectorBytes)) return 0;
    const uint8_t* stored = appended_stored_sector(lba);
    if (!stored) return 0;
    if (!raw) {
        std::memcpy(buffer, stored + kStoredUserOffset, PS1::kCookedSectorBytes);
        return 1;
    }
    std::memcpy(buffer, PS1::kCdSyncPattern, PS1::kCdSyncBytes);
    // Builds the BCD minute, second and frame of the header from 75 frames a second. Sector 16
    // becomes 166, which is 00:02:16.
    const uint32_t address = lba + 150;
    buffer[12] = bcd(address / 4500);
    buffer[13] = bcd((address / 75) % 60);
    buffer[14] = bcd(address % 75);
    buffer[PS1::kCdHeaderModeByte] = 2;
    std::memcpy(buffer + 16, stored, kStoredSectorBytes);
    return 1;
}

// Counts track 1 as well, so three mod tracks give 4. Zero means the mods supply no track list.
uint32_t mod_runtime_cdda_track_count(void)
{
    const RuntimeMods& r = mod_runtime_state();
    return disc_content_visible() && !r.audio_tracks.empty() ? uint32_t(r.audio_tracks.size()) + 1 : 0;
}

uint32_t mod_runtime_cdda_track_start(int track)
{
    const RuntimeMods& r = mod_runtime_state();
    if (!mod_runtime_cdda_track_count()) return 0;
    // Track 0 asks for the end of the last track, track 1 is the data track at 0, and track 2 is
    // the first entry of audio_tracks.
    if (track == 0) return tracks_end(r);
    if (track == 1) return 0;
    if (track >= 2 && size_t(track - 2) < r.audio_tracks.size()) return r.audio_tracks[size_t(track - 2)].start_sector;
    return 0;
}

// Returns 1 when the buffer holds PCM, 2 when the caller must read source_sector from the disc
// instead, and 0 when no mod track covers the sector. For a track at 150 with source 5000, sector
// 160 maps to 5010.
int mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* buffer, uint32_t capacity, uint32_t* source_sector)
{
    if (!buffer || !source_sector || capacity < PS1::kRawSectorBytes || !disc_content_visible()) return 0;
    for (const RuntimeMods::AudioTrack& t : mod_runtime_state().audio_tracks) {
        if (lba < t.start_sector || lba - t.start_sector >= t.sector_count) continue;
        if (t.pcm) {
            std::memcpy(buffer, t.pcm + size_t(lba - t.start_sector) * PS1::kRawSectorBytes, PS1::kRawSectorBytes);
            return 1;
        }
        *source_sector = lba - t.start_sector + t.source_sector;
        return 2;
    }
    return 0;
}

void mod_runtime_install_disc_services(void)
{
    // Static because only its address is handed over, so the table has to outlive this call. The
    // initialisers are positional and must keep the order of the struct's fields.
    static const DiscModServices services = {
        mod_runtime_cdda_track_count, mod_runtime_cdda_track_start, mod_runtime_disc_extent_start,
        mod_runtime_disc_sector_count, mod_runtime_patch_disc_sector, mod_runtime_read_cdda_sector,
        mod_runtime_read_disc_extent};
    disc_access_set_mod_services(&services);
}

}  // extern "C"
