/*
 * Turns a disc image into one continuous range of LBAs that is read a sector at a time. Open picks
 * the CHD or the binary path; the binary path opens each data file as a segment, then lays
 * segments and cue gaps out as spans, while a CHD fills the track list and its own state.
 * ReadSector and ReadRawSector look an LBA up in the spans or hand it to the CHD code, and the
 * volume descriptor is parsed through ReadSector. Close empties the shared state before an open
 * and after a failed one.
 */
#include "runtime/disc/disc_image_reader.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/file_read.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_disc.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_files.h"

namespace PS1 {
namespace fs = std::filesystem;

namespace {

// Equals no real sector size, so stored_file_is_raw refuses it like any other unsupported hint.
constexpr uint32_t kConflictingSizes = 0xFFFFFFFFu;
constexpr uint32_t kVolumeDescriptorLba = 16;

// The top byte is widened first because shifting a promoted int of 0x80 or more left by 24 would
// run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Gives the one sector size the tracks of a file agree on, passing over tracks that declare none.
// Two tracks at 2352 give 2352, 2048 beside 2352 gives the conflict value, and a plain image,
// having no sheet tracks, gives 0.
uint32_t sector_size_hint(const LumivaneV4::CueSheet& sheet, uint64_t file_index)
{
    uint32_t hint = 0;
    for (const LumivaneV4::CueTrackRef& t : sheet.tracks) {
        if (t.file_index != file_index || t.sector_size == 0) continue;
        if (hint == 0) hint = t.sector_size;
        else if (hint != t.sector_size) return kConflictingSizes;
    }
    return hint;
}

bool file_size_of(std::ifstream& s, uint64_t& size)
{
    s.seekg(0, std::ios::end);
    if (s.fail()) return false;
    std::streamoff end = s.tellg();
    if (end < 0) return false;
    size = static_cast<uint64_t>(end);
    s.seekg(0);
    return true;
}

}  // namespace

bool stored_file_is_raw(std::istream& stream, uint64_t file_size, uint32_t hint, bool* raw)
{
    if (!raw) return false;
    if (hint == kCookedSectorBytes || hint == kRawSectorBytes) {
        *raw = hint == kRawSectorBytes;
        return true;
    }
    if (hint != 0) return false;  // 2336-byte sectors and conflicting declarations
    // With no size declared, the first 12 bytes decide: a raw data sector opens with the CD sync
    // pattern.
    uint8_t head[12] = {};
    stream.clear();
    stream.seekg(0);
    stream.read(reinterpret_cast<char*>(head), sizeof head);
    const bool full = stream.gcount() == static_cast<std::streamsize>(sizeof head);
    // A short read leaves the eof and fail bits set, and OpenBinary keeps this stream for later
    // sector reads, so they are cleared.
    stream.clear();
    *raw = full ? cd_has_sync(head) : file_size % kRawSectorBytes == 0;
    return true;
}

ISOReader::ISOReader() = default;
ISOReader::~ISOReader() { Close(); }

void ISOReader::Close()
{
    chd.reset();
    segments.clear();
    tracks.clear();
    spans.clear();
    volume_id.clear();
    bin_path.clear();
    total_sectors = 0;
    root_lba = root_size = 0;
    is_open = false;
}

bool ISOReader::Open(const std::string& path, const fs::path& allowed)
{
    Close();
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || st.type() == fs::file_type::none || st.type() == fs::file_type::not_found) return false;
    const bool ok = LumivaneV4::path_has_extension_ci(path, ".chd") ? OpenChd(path) : OpenBinary(path, allowed);
    // A failure can come after some segments or tracks were stored; dropping them keeps a
    // half-built layout from lingering.
    if (!ok) Close();
    return ok;
}

bool ISOReader::OpenChd(const std::string& path)
{
    if (!chd_open_disc(path, chd, tracks)) return false;
    bin_path = path;
    // ReadSector refuses while is_open is false, so the flag is set before the descriptor is
    // parsed. The parse result is ignored: a disc without an ISO header, such as an audio CD,
    // still opens with an empty volume ID.
    is_open = true;
    ParseVolumeDescriptor();
    return true;
}

bool ISOReader::OpenBinary(const std::string& path, const fs::path& allowed)
{
    LumivaneV4::CueSheet sheet;
    std::vector<std::string> files;
    if (LumivaneV4::path_has_extension_ci(path, ".cue")) {
        sheet = LumivaneV4::parse_cue_sheet(path, allowed);
        if (!sheet.valid || sheet.files.empty() || sheet.has_non_binary_file()) return false;
        for (const LumivaneV4::CueFileRef& f : sheet.files) files.push_back(f.path);
    } else {
        files.push_back(path);
    }

    for (size_t i = 0; i < files.size(); ++i) {
        BinSegment seg;
        seg.path = files[i];
        // A FIFO or folder in the image's place would block or fail the open; a drive may be a block device.
        if (seg.path.empty() || psx::check_readable_file(seg.path, true, nullptr) != psx::FileReadStatus::Ok)
            return false;
        seg.stream = std::make_unique<std::ifstream>(seg.path, std::ios::binary);
        uint64_t size = 0;
        if (!*seg.stream || !file_size_of(*seg.stream, size) || size < 1) return false;
        bool raw = false;
        if (!stored_file_is_raw(*seg.stream, size, sector_size_hint(sheet, i), &raw)) return false;
        // The division drops a trailing partial sector: 5000 bytes at 2048 give 2 sectors.
        const uint64_t count = size / (raw ? kRawSectorBytes : kCookedSectorBytes);
        if (count > UINT32_MAX) return false;
        seg.raw = raw;
        seg.sector_count = static_cast<uint32_t>(count);
        segments.push_back(std::move(seg));
    }

    // Lay the files end to end, inserting PREGAP and POSTGAP runs; 64-bit so that absurd gaps
    // in a sheet fail the open instead of wrapping.
    uint64_t l = 0;
    // Empty runs are skipped, so each span covers at least one LBA.
    auto add_span = [&](uint64_t first, uint64_t count, int32_t segment, uint64_t file_sector) {
        if (count) spans.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(count), segment,
                                    static_cast<uint32_t>(file_sector)});
    };
    for (size_t x = 0; x < segments.size(); ++x) {
        const uint64_t n = segments[x].sector_count;
        segments[x].first_lba = static_cast<uint32_t>(l);
        // l is the next free LBA on the disc and u the next unplaced sector of this file; PREGAP
        // and POSTGAP advance l alone.
        uint64_t u = 0;
        std::vector<const LumivaneV4::CueTrackRef*> entries;
        for (const LumivaneV4::CueTrackRef& t : sheet.tracks)
            if (t.file_index == x) entries.push_back(&t);
        for (size_t k = 0; k < entries.size(); ++k) {
            const LumivaneV4::CueTrackRef& t = *entries[k];
            const uint64_t pos = static_cast<uint64_t>(t.has_index0 ? t.index0 : t.index1);
            // Clamping to u and n keeps the file position from stepping back or past the end when
            // an index is out of order or too large.
            const uint64_t b = std::min(n, std::max(u, pos));
            if (u < b) {
                add_span(l, b - u, static_cast<int32_t>(x), u);
                l += b - u;
            }
            uint64_t c = l;
            // PREGAP sectors are not in the file. For a second track with PREGAP 150 and only
            // INDEX 01 at 1000, file sectors 0-999 keep LBA 0-999, zeros fill 1000-1149 and the
            // track starts at 1150, with pregap_lba 1000.
            if (t.pregap > 0) {
                add_span(l, static_cast<uint64_t>(t.pregap), -1, 0);
                c = l + static_cast<uint64_t>(t.pregap);
            }
            const uint64_t index1 = static_cast<uint64_t>(t.index1);
            // Here the pregap is in the file: INDEX 00 at 100 and INDEX 01 at 250 give b = 100, so
            // the start lies 150 sectors past c.
            const uint64_t start = c + (index1 > b ? index1 - b : 0);
            if (start > UINT32_MAX || c > UINT32_MAX) return false;
            tracks.push_back({t.number, t.audio, static_cast<uint32_t>(start), static_cast<uint32_t>(l)});
            // A POSTGAP has to follow the track's own sectors, so those are placed now, up to the
            // next track's entry or the end of the file, and u jumps there. Otherwise they wait
            // for the next entry or the tail run after the loop.
            if (t.postgap > 0) {
                uint64_t nb = n;
                if (k + 1 < entries.size()) {
                    const LumivaneV4::CueTrackRef& next = *entries[k + 1];
                    nb = std::min(n, std::max(b, static_cast<uint64_t>(next.has_index0 ? next.index0 : next.index1)));
                }
                if (std::max(u, pos) < nb) {
                    add_span(c, nb - b, static_cast<int32_t>(x), b);
                    c += nb - b;
                }
                add_span(c, static_cast<uint64_t>(t.postgap), -1, 0);
                c += static_cast<uint64_t>(t.postgap);
                u = nb;
            } else {
                u = b;
            }
            l = c;
            if (l > UINT32_MAX) return false;
        }
        if (u < n) {
            add_span(l, n - u, static_cast<int32_t>(x), u);
            l += n - u;
        }
        if (l > UINT32_MAX) return false;
    }
    total_sectors = static_cast<uint32_t>(l);
    // A plain image has no sheet, so it becomes a single data track 1 at LBA 0.
    if (tracks.empty()) tracks.push_back({1, false, 0, 0});
    bin_path = segments.front().path;
    is_open = true;
    ParseVolumeDescriptor();
    return true;
}

uint32_t ISOReader::GetSectorCount() const
{
    if (!is_open) return 0;
    return chd ? chd->total_frames : total_sectors;
}

const CDTrack* ISOReader::FindTrack(int number) const
{
    for (const CDTrack& t : tracks)
        if (t.number == number) return &t;
    return nullptr;
}

// An unknown track number gives 0, which is also where a real first track can start, so 0 does not
// prove that the track is missing.
uint32_t ISOReader::TrackStartLBA(int track) const
{
    const CDTrack* t = FindTrack(track);
    return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int track) const
{
    const CDTrack* t = FindTrack(track);
    return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int track) const
{
    const CDTrack* t = FindTrack(track);
    return t && t->audio;
}

const BinSpan* ISOReader::SpanForLBA(uint32_t lba) const
{
    // Comparing the difference with count avoids first_lba + count, which could wrap near the top
    // of the 32-bit range. A CHD image adds no spans, so the result for it is null.
    for (const BinSpan& s : spans)
        if (s.first_lba <= lba && lba - s.first_lba < s.count) return &s;
    return nullptr;
}

bool ISOReader::Locate(uint32_t lba, BinSegment*& segment, uint64_t& file_sector)
{
    const BinSpan* span = SpanForLBA(lba);
    if (!span) return false;
    segment = span->segment < 0 ? nullptr : &segments[static_cast<size_t>(span->segment)];
    // For a span at LBA 1150 that begins at file sector 1000, LBA 1160 maps to file sector 1010.
    file_sector = span->file_sector + static_cast<uint64_t>(lba - span->first_lba);
    return true;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* dest)
{
    if (!dest || !is_open) return false;
    if (chd) {
        uint8_t frame[kRawSectorBytes];
        CHDTrackMode mode = CHDTrackMode::Mode1;
        if (!read_chd_raw(*chd, lba, frame, &mode)) return false;
        // Where the user data begins in a CHD frame depends on the track mode, which is why the
        // read also reports it.
        std::memcpy(dest, frame + chd_cooked_offset(mode), kCookedSectorBytes);
        return true;
    }
    BinSegment* seg = nullptr;
    uint64_t s = 0;
    if (!Locate(lba, seg, s)) return false;
    if (!seg) {
        std::memset(dest, 0, kCookedSectorBytes);
        return true;
    }
    if (!seg->raw) return read_exact_at(*seg->stream, s * kCookedSectorBytes, dest, kCookedSectorBytes);
    uint8_t raw[kRawSectorBytes];
    if (!read_exact_at(*seg->stream, s * kRawSectorBytes, raw, kRawSectorBytes)) return false;
    // A Mode 1 sector has no subheader: its user data follows the header directly.
    std::memcpy(dest, raw + cd_user_data_offset(raw), kCookedSectorBytes);
    return true;
}

// A cooked file stores only user data, so a raw read from it fails instead of making up the header
// bytes; gaps still read as zeros.
bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* dest)
{
    if (!dest || !is_open) return false;
    if (chd) return read_chd_raw(*chd, lba, dest, nullptr);
    BinSegment* seg = nullptr;
    uint64_t s = 0;
    if (!Locate(lba, seg, s)) return false;
    if (!seg) {
        std::memset(dest, 0, kRawSectorBytes);
        return true;
    }
    return seg->raw && read_exact_at(*seg->stream, s * kRawSectorBytes, dest, kRawSectorBytes);
}

bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t pvd[kCookedSectorBytes];
    volume_id.clear();
    root_lba = root_size = 0;
    // The fields were cleared first, so a disc that fails this check shows an empty volume ID and
    // a zero root directory.
    if (!ReadSector(kVolumeDescriptorLba, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return false;
    for (int i = 0; i < 32; ++i) {
        const uint8_t c = pvd[40 + i];
        // Drops each space and NUL, not just the padding at the end: "MY DISC" becomes "MYDISC".
        if (c != 0x00 && c != 0x20) volume_id += static_cast<char>(c);
    }
    // The root directory record starts at byte 156; the little-endian copies of its extent and
    // length lie 2 and 10 bytes into it.
    root_lba = le32(pvd + 158);
    root_size = le32(pvd + 166);
    return true;
}

// Judges the first file with the same hint and sync test as Open, but needs no open reader and
// leaves none behind.
bool ISOReader::FirstFileIsRaw(const std::string& path, bool* raw)
{
    if (!raw) return false;
    std::string file = path;
    uint32_t hint = 0;
    if (LumivaneV4::path_has_extension_ci(path, ".cue")) {
        LumivaneV4::CueSheet sheet = LumivaneV4::parse_cue_sheet(path);
        if (!sheet.valid || sheet.files.empty()) return false;
        file = sheet.files[0].path;
        hint = sector_size_hint(sheet, 0);
    }
    if (file.empty() || psx::check_readable_file(file, true, nullptr) != psx::FileReadStatus::Ok) return false;
    std::ifstream s(file, std::ios::binary);
    uint64_t size = 0;
    if (!s || !file_size_of(s, size) || size == 0) return false;
    return stored_file_is_raw(s, size, hint, raw);
}

}  // namespace PS1
