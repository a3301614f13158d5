/*
 * Answers the drive's disc queries by merging the opened image with what the installed mod
 * services add. A mod may append one extent, which shows up as an extra track after the image's
 * own, and may patch data sectors once they are read. The iso_cdda_ functions give a second view,
 * in which the mod's audio tracks replace the image's track list as soon as there are any. Both
 * views share the global tables s_mods and s_spans.
 */
#include "runtime/disc/disc_access.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/disc/disc_image_reader.h"
#include "platform/host_span.h"

struct IsoHandle {
    PS1::ISOReader reader;
};

namespace {

uint32_t no_tracks() { return 0; }
uint32_t no_track_start(int) { return 0; }
uint32_t no_extent() { return 0; }
uint32_t same_count(uint32_t n) { return n; }
void no_patch(uint32_t, int, uint8_t*, uint32_t) {}
int no_cdda(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
int no_extent_read(uint32_t, int, uint8_t*, uint32_t) { return 0; }
void host_disc_span_end(uint32_t kind, uint64_t start, uint32_t value)
{
    host_span_end(uint16_t(kind), start, int32_t(value));
}

const DiscModServices kNoMods = {no_tracks, no_track_start, no_extent, same_count, no_patch, no_cdda, no_extent_read};
const DiscSpanHooks kHostSpans = {host_span_begin, host_disc_span_end};

DiscModServices s_mods = kNoMods;
DiscSpanHooks s_spans = kHostSpans;

uint32_t extent_start() { return s_mods.disc_extent_start(); }

// The extent runs from its start to the merged disc end. With a start of 1000 and a merged count
// of 1200, sectors 1000 to 1199 belong to it.
bool in_extent(IsoHandle* h, uint32_t lba)
{
    const uint32_t e = extent_start();
    return e != 0 && lba >= e && lba < s_mods.disc_sector_count(h->reader.GetSectorCount());
}

int extent_track(IsoHandle* h) { return h->reader.TrackCount() + 1; }

// The extent gets the first chance at a sector and the image serves what it declines. Rejected
// arguments return before the span begins, so no span is left open.
int read_any(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len, bool raw)
{
    const uint32_t need = raw ? PS1::kRawSectorBytes : PS1::kCookedSectorBytes;
    if (!h || !buf || len < need) return 0;
    const uint64_t start = s_spans.begin();
    if (!s_mods.read_disc_extent(lba, raw ? 1 : 0, buf, len)) {
        const bool ok = raw ? h->reader.ReadRawSector(lba, buf) : h->reader.ReadSector(lba, buf);
        if (!ok) {
            s_spans.end(kDiscReadSpanKind, start, lba);
            return 0;
        }
    }
    s_spans.end(kDiscReadSpanKind, start, lba);
    // Patches run last, on data from either source, and outside the timed span. They get the
    // sector size, not the caller's possibly larger len.
    s_mods.patch_disc_sector(lba, raw ? 1 : 0, buf, need);
    return 1;
}

bool subq_args_ok(IsoHandle* h, const uint8_t* q, uint32_t len, const int* valid)
{
    return h && q && valid && len >= 12;
}

// Set but empty counts as not selected. The environment is read on each call.
bool source_clock_tape_selected()
{
    const char* v = std::getenv("PSX_CD_SOURCE_CLOCK_TAPE");
    return v && *v;
}

}  // namespace

extern "C" {

// The table is copied, so the caller's struct may go away, but its functions must stay callable.
// Every pointer must be set, as none is tested before a call.
void disc_access_set_mod_services(const DiscModServices* services) { s_mods = services ? *services : kNoMods; }
void disc_access_set_span_hooks(const DiscSpanHooks* hooks) { s_spans = hooks ? *hooks : kHostSpans; }

// The caller owns the handle and gives it back through iso_close. Null means no path or an image
// that did not open.
IsoHandle* iso_open(const char* path)
{
    if (!path) return nullptr;
    auto* h = new IsoHandle;
    if (!h->reader.Open(path)) {
        delete h;
        return nullptr;
    }
    return h;
}

void iso_close(IsoHandle* h)
{
    if (!h) return;
    h->reader.Close();
    delete h;
}

int iso_source_bin_path(IsoHandle* h, char* buf, uint32_t size)
{
    if (!h || !buf || size == 0) return 0;
    const std::string p = h->reader.GetBinPath();
    // The path is never cut short: a buffer without room for the terminator gets 0 and stays
    // unwritten.
    if (p.empty() || p.size() >= size) return 0;
    std::snprintf(buf, size, "%s", p.c_str());
    return 1;
}

uint32_t iso_sector_count(IsoHandle* h) { return h ? s_mods.disc_sector_count(h->reader.GetSectorCount()) : 0; }

int iso_track_count(IsoHandle* h)
{
    if (!h) return 1;
    return h->reader.TrackCount() + (extent_start() ? 1 : 0);
}

uint32_t iso_track_start_lba(IsoHandle* h, int track)
{
    if (!h) return 0;
    if (extent_start() && track == extent_track(h)) return extent_start();
    return h->reader.TrackStartLBA(track);
}

uint32_t iso_track_pregap_lba(IsoHandle* h, int track)
{
    if (!h) return 0;
    // The pregap of the extent track equals its start, so that track has no pregap.
    if (extent_start() && track == extent_track(h)) return extent_start();
    return h->reader.TrackPregapLBA(track);
}

int iso_track_is_audio(IsoHandle* h, int track) { return h && h->reader.TrackIsAudio(track) ? 1 : 0; }

int iso_read_sector(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len) { return read_any(h, lba, buf, len, false); }
int iso_read_raw_sector(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len) { return read_any(h, lba, buf, len, true); }

void psx_source_subq(uint32_t lba, uint32_t track_start, int track, int audio, uint8_t* out)
{
    PS1::build_subq(lba, track_start, track, audio != 0, out);
}

int iso_read_subq(IsoHandle* h, uint32_t lba, uint8_t* q, uint32_t len, int* valid)
{
    if (!subq_args_ok(h, q, len, valid)) return 0;
    bool ok = false;
    // With the tape selected, the source Q must be readable even for an extent sector, whose Q is
    // then replaced by a built one.
    if (source_clock_tape_selected()) {
        if (!h->reader.ReadSourceSubChannelQ(lba, q, &ok)) return 0;
        if (in_extent(h, lba)) psx_source_subq(lba, extent_start(), extent_track(h), 0, q);
    } else if (in_extent(h, lba)) {
        psx_source_subq(lba, extent_start(), extent_track(h), 0, q);
    } else if (!h->reader.ReadSubChannelQ(lba, q, &ok)) {
        return 0;
    }
    *valid = 1;
    return 1;
}

int iso_cdda_track_count(IsoHandle* h)
{
    const uint32_t n = s_mods.cdda_track_count();
    return n ? static_cast<int>(n) : iso_track_count(h);
}

uint32_t iso_cdda_track_start_lba(IsoHandle* h, int track)
{
    return s_mods.cdda_track_count() ? s_mods.cdda_track_start(track) : iso_track_start_lba(h, track);
}

uint32_t iso_cdda_track_pregap_lba(IsoHandle* h, int track)
{
    return s_mods.cdda_track_count() ? s_mods.cdda_track_start(track) : iso_track_pregap_lba(h, track);
}

int iso_cdda_track_is_audio(IsoHandle* h, int track)
{
    const uint32_t n = s_mods.cdda_track_count();
    // Track 1 of the mod's list is the data track; 2 to n are audio and numbers outside the list
    // are not.
    if (n) return track > 1 && static_cast<uint32_t>(track) <= n ? 1 : 0;
    return iso_track_is_audio(h, track);
}

uint32_t iso_cdda_sector_count(IsoHandle* h)
{
    // Track 0 asks the mod service for the end of its disc.
    return s_mods.cdda_track_count() ? s_mods.cdda_track_start(0) : iso_sector_count(h);
}

int iso_read_cdda_sector(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len)
{
    if (!h || !buf || len < PS1::kRawSectorBytes) return 0;
    if (!s_mods.cdda_track_count()) return iso_read_raw_sector(h, lba, buf, len);
    uint32_t source = 0;
    // 1 means the service filled buf itself, 2 that the sector is to be taken from the image at
    // source; other results fail the read.
    switch (s_mods.read_cdda_sector(lba, buf, len, &source)) {
    case 1: return 1;
    case 2: return h->reader.ReadRawSector(source, buf) ? 1 : 0;
    default: return 0;
    }
}

int iso_read_cdda_subq(IsoHandle* h, uint32_t lba, uint8_t* q, uint32_t len, int* valid)
{
    if (!subq_args_ok(h, q, len, valid)) return 0;
    bool ok = false;
    if (!h->reader.ReadSourceSubChannelQ(lba, q, &ok)) return 0;
    const uint32_t n = s_mods.cdda_track_count();
    if (n) {
        // Takes the highest-numbered track that starts at or before lba. With starts 0, 5000 and
        // 9000, sector 6000 falls in track 2; a sector before every start stays in track 1.
        uint32_t t = 1;
        for (uint32_t i = 1; i <= n; ++i)
            if (s_mods.cdda_track_start(static_cast<int>(i)) <= lba) t = i;
        psx_source_subq(lba, s_mods.cdda_track_start(static_cast<int>(t)), static_cast<int>(t), t > 1 && t <= n, q);
    } else if (in_extent(h, lba)) {
        psx_source_subq(lba, extent_start(), extent_track(h), 0, q);
    }
    *valid = 1;
    return 1;
}

}  // extern "C"
