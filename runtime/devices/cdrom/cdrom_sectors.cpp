// One sector of the disc as the drive delivers it: data into the sector ring
// in the layout the mode asks for, XA-ADPCM audio decoded into the CD audio
// input, or nothing for a filtered sector; with the records diagnostics read.
#include <algorithm>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/devices/cdrom/cdrom_xa_adpcm.h"

namespace cdrom {

namespace {

// Each call of read_sector_at_with_raw ends in one of two ways: it returns 1 with the sector in
// the next ring slot, or 0 with the sector consumed. obtain fills the sector and its subheader
// fields first; the mode bits, mute and filter held in s then decide whether play_xa takes it.
// Only the first outcome moves ring_write, but both update the last_sector fields and the history.
// play_xa keeps decoder history in s from one call to the next, so sectors of a stream must arrive
// in order.
constexpr int HEADER = 12;        // sync bytes before the header
constexpr int SUBHEADER = 16;
constexpr int USER_DATA = 24;     // Mode 2 Form 1 user data
constexpr int USER_DATA_MODE1 = 16;
constexpr int SILENT_RUN = 63;    // longer runs of zero frames are logged
constexpr uint32_t AUDIO_TRACE_XA_ZERO = 9;
constexpr uint8_t SKIP_CONSUMED = 1;

struct Sector {
    uint8_t raw[RAW_BYTES];
    // Points into this object's own raw array, so a copied Sector would still point at the
    // original.
    const uint8_t* user;
    bool have_raw;
    uint8_t raw_mode, file, channel, submode, coding;
};

// Reads the sector from the caller's raw bytes or the image; zeros when unreadable.
void obtain(Sector& sec, int32_t lba, const uint8_t* given)
{
    sec.have_raw = false;
    if (given) {
        std::memcpy(sec.raw, given, RAW_BYTES);
        sec.have_raw = true;
    } else if (disc) {
        // If the raw read fails, a plain user-data read is tried. That sector keeps have_raw
        // false, and its layout is made up later.
        if (lba >= 0 && iso_read_raw_sector(disc, uint32_t(lba), sec.raw, RAW_BYTES)) {
            sec.have_raw = true;
        } else {
            std::memset(sec.raw, 0, sizeof sec.raw);
            if (lba < 0 || !iso_read_sector(disc, uint32_t(lba), sec.raw + USER_DATA, USER_BYTES)) {
                // Clears the area again in case the failed read left part of a sector behind.
                std::memset(sec.raw + USER_DATA, 0, USER_BYTES);
                const uint32_t end = iso_sector_count(disc);
                if (lba < 0 || uint32_t(lba) >= end)
                    complain(PAST_END, "read at sector %d, outside the disc's %u sectors: the drive delivers zeros",
                             lba, end);
                else
                    complain(UNREADABLE, "sector %d could not be read from the disc image: the drive delivers zeros",
                             lba);
            }
        }
    } else {
        std::memset(sec.raw, 0, sizeof sec.raw);
    }
    // Byte 15 is the mode byte of the sector header. Without raw bytes the mode counts as 0, which
    // puts user at USER_DATA, where the fallback read stored its data.
    sec.raw_mode = sec.have_raw ? sec.raw[15] : 0;
    // Mode 1 sectors carry their user data right after the header.
    sec.user = sec.raw + (sec.raw_mode == 1 ? USER_DATA_MODE1 : USER_DATA);
    // Only Mode 2 has a subheader. In Mode 1 the same bytes are user data and could pass for audio
    // flags.
    const bool mode2 = sec.have_raw && sec.raw_mode == 2;
    sec.file = mode2 ? sec.raw[SUBHEADER] : 0;
    sec.channel = mode2 ? sec.raw[SUBHEADER + 1] : 0;
    sec.submode = mode2 ? sec.raw[SUBHEADER + 2] : 0;
    sec.coding = mode2 ? sec.raw[SUBHEADER + 3] : 0;
}

bool is_realtime_audio(const Sector& sec)
{
    // Both bits must be set; audio without real time is treated as data.
    return (sec.submode & (submode::REAL_TIME | submode::AUDIO)) == (submode::REAL_TIME | submode::AUDIO);
}

bool filter_matches(const Sector& sec)
{
    return sec.file == s.filter_file && sec.channel == s.filter_channel;
}

// File 1, channel 2, coding 1 pack to 0x00010201.
uint32_t xa_identity(const Sector& sec) { return uint32_t(sec.file) << 16 | uint32_t(sec.channel) << 8 | sec.coding; }

// Logs runs of more than 63 silent frames.
void log_silent_runs(const int16_t* frames, int n, int32_t lba, uint32_t flag)
{
    int run = 0;
    // The extra pass at i == n closes a run that reaches the end of the buffer; i < n is tested
    // first so that pass reads no sample.
    for (int i = 0; i <= n; ++i) {
        if (i < n && frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
            ++run;
            continue;
        }
        if (run > SILENT_RUN) {
            const uint32_t first = uint32_t(i - run);
            // The low 14 bits hold the length, capped at 0x3FFF, and the next 14 the first frame.
            // A run of 100 from frame 10 gives 0x28064, plus the flag for resampled output.
            const uint32_t value = uint32_t(std::min(run, 0x3FFF)) | ((first << 14) & 0x0FFFC000u) | flag;
            audio::trace_event(AUDIO_TRACE_XA_ZERO, lba, value);
        }
        run = 0;
    }
}

void play_xa(const Sector& sec, int32_t lba)
{
    // ADPCM predicts each sample from earlier ones, so history carries over between sectors of one
    // stream and is zeroed when file, channel or coding changes.
    if (!s.xa_stream_active || sec.file != s.xa_stream_file || sec.channel != s.xa_stream_channel ||
        sec.coding != s.xa_stream_coding) {
        s.xa_hist_l[0] = s.xa_hist_l[1] = s.xa_hist_r[0] = s.xa_hist_r[1] = 0;
        s.xa_stream_file = sec.file, s.xa_stream_channel = sec.channel, s.xa_stream_coding = sec.coding;
        s.xa_stream_active = 1;
    }
    // Kept off the stack: devices run on guest fibers whose stacks are small.
    static int16_t decoded[xa::MAX_DECODED * 2];
    static int16_t output[xa::MAX_OUTPUT * 2];
    const int n = xa::decode(sec.raw, (sec.coding & coding::STEREO) != 0, s.xa_hist_l, s.xa_hist_r, decoded);
    // The caller lets through only rate fields 0 and 1, so anything but 0 here means 1.
    const int rate = coding::rate_field(sec.coding) == 0 ? 37800 : 18900;
    const int frames = xa::resample(decoded, n, rate, output);
    // Both logs come before apply_volume, so a muted volume matrix is not recorded as silence in
    // the source.
    log_silent_runs(decoded, n, lba, 0);
    log_silent_runs(output, frames, lba, 0x10000000u);
    apply_volume(output, frames);
    audio::push(output, frames);
    trace_cdrom(0x41, uint32_t(sec.file) << 24 | uint32_t(sec.channel) << 16 | uint32_t(sec.coding) << 8 |
                          uint32_t((frames / 32) & 0xFF),
                0, 0);
}

}  // namespace

int read_sector_at_with_raw(int m, int sec_, int f, const uint8_t* raw)
{
    const int32_t lba = msf_to_lba(m, sec_, f);
    // Static storage is shared between calls, so one call must finish before another begins.
    static Sector sec;
    obtain(sec, lba, raw);

    bool data = true, decoded = false;
    const bool rt_audio = sec.raw_mode == 2 && is_realtime_audio(sec);
    if (rt_audio && (s.mode_reg & mode::XA_ADPCM) && !s.cd_muted) {
        if ((s.mode_reg & mode::XA_FILTER) && !filter_matches(sec)) {
            trace_cdrom(0x61, xa_identity(sec), 0, 0);
        } else if (coding::bits_field(sec.coding) != 0 || coding::rate_field(sec.coding) > 1) {
            trace_cdrom(0x58, xa_identity(sec), 0, 0);
        } else {
            play_xa(sec, lba);
            data = false;
            decoded = true;
        }
    }
    // With the filter on, real-time audio never reaches the ring, played or not. With it off,
    // audio that was not decoded is delivered as ordinary data.
    if (data && rt_audio && (s.mode_reg & mode::XA_FILTER)) data = false;

    const uint8_t eof_audio = submode::END_OF_FILE | submode::AUDIO;
    if (!models.drive && !models.xa_eof && (sec.submode & eof_audio) == eof_audio &&
        (!(s.mode_reg & mode::XA_FILTER) || filter_matches(sec))) {
        s.xa_data_end_pending = 1;
        // This clears s.reading, so read_has_sector stays 0 for this sector below. The sector
        // itself is still stored and recorded.
        if (s.mode_reg & mode::AUTO_PAUSE) stop_read_stream();
    }

    int32_t size;
    const uint8_t* head;
    if (!data) {
        // Even a consumed sector is kept for the diagnostics, always as user data, whatever size
        // the mode asks for.
        std::memcpy(s.last_sector_buffer, sec.user, USER_BYTES);
        std::memset(s.last_sector_buffer + USER_BYTES, 0, SECTOR_BYTES - USER_BYTES);
        size = USER_BYTES;
        head = sec.user;
    } else {
        const int next = (s.ring_write + 1) % RING_SLOTS;
        SectorSlot& slot = s.ring[next];
        // The writer does not wait for the reader: a slot that was never loaded into the FIFO is
        // overwritten and counted.
        if (slot.size > 0 && slot.loaded < slot.size) ++counters.ring_dropped;
        // Later copies take the full SECTOR_BYTES, so the tail beyond size must be zero, not an
        // older sector's bytes.
        std::memset(slot.data, 0, SECTOR_BYTES);
        if (!(s.mode_reg & mode::WHOLE_SECTOR)) {
            std::memcpy(slot.data, sec.user, USER_BYTES);
            size = USER_BYTES;
        } else if (sec.have_raw) {
            std::memcpy(slot.data, sec.raw + HEADER, SECTOR_BYTES);
            size = SECTOR_BYTES;
        } else {
            // Without raw bytes a header is built from the requested position in BCD with mode 2.
            // The next 8 bytes, the subheader's place, stay zero, so user data starts at 12.
            const uint8_t made_up[4] = {to_bcd(m), to_bcd(sec_), to_bcd(f), 2};
            std::memcpy(slot.data, made_up, 4);
            std::memcpy(slot.data + 12, sec.user, USER_BYTES);
            size = 12 + USER_BYTES;
        }
        slot.size = size;
        slot.loaded = 0;
        // Moves on only after the slot is filled, so ring_write names the newest complete sector.
        s.ring_write = next;
        if (models.source_fifo) {
            std::memcpy(s.source_sector, slot.data, SECTOR_BYTES);
            // A nonzero count tells write_request that a sector is waiting which the source FIFO
            // has not taken.
            s.source_sector_unloaded = size;
        }
        std::memcpy(s.last_sector_buffer, slot.data, SECTOR_BYTES);
        head = slot.data;
        burst_note_sector(g_instant_max_per_frame, g_disc_speed_divisor);
    }

    s.last_sector_lba = lba;
    if (s.reading) s.read_has_sector = 1;
    s.last_sector_size = size;
    s.last_sector_frame = host_frame();
    s.last_sector_mode = s.mode_reg;
    s.last_sector_have_raw = sec.have_raw ? 1 : 0;
    s.last_sector_raw_mode = sec.raw_mode;
    s.last_sector_xa_file = sec.file;
    s.last_sector_xa_channel = sec.channel;
    s.last_sector_xa_submode = sec.submode;
    s.last_sector_xa_coding = sec.coding;

    // Mode, file, channel, submode and coding fill one byte each from the bottom; the data flag is
    // at bit 40, decoded at 48 and the skip reason at 56.
    const uint64_t packed = uint64_t(sec.raw_mode) | uint64_t(sec.file) << 8 | uint64_t(sec.channel) << 16 |
                            uint64_t(sec.submode) << 24 | uint64_t(sec.coding) << 32 | uint64_t(data) << 40 |
                            uint64_t(decoded) << 48 | uint64_t(data ? 0 : SKIP_CONSUMED) << 56;
    record_sector_history(lba, size, s.mode_reg, sec.have_raw, head, packed);
    trace_cdrom(0x53, uint32_t(lba), uint32_t(size), 0);
    if (!data)
        trace_cdrom(0x73, uint32_t(sec.file) << 24 | uint32_t(sec.channel) << 16 | uint32_t(sec.submode) << 8 |
                              sec.coding,
                    0, 0);
    return data ? 1 : 0;
}

void apply_volume(int16_t* frames, int count)
{
    const uint8_t* v = s.cd_decode_vol;
    // With straight-through gains the samples are left untouched.
    if (v[VOL_LL] == UNITY && v[VOL_LR] == 0 && v[VOL_RL] == 0 && v[VOL_RR] == UNITY) return;
    const auto clamp16 = [](int32_t x) { return int16_t(std::clamp(x, -32768, 32767)); };
    for (int i = 0; i < count; ++i) {
        // Both inputs are read before either output is stored, because the right output still
        // needs the original left sample.
        const int32_t l = frames[2 * i], r = frames[2 * i + 1];
        // The shift by 7 makes 128 a gain of one: gain 64 turns 1000 into 500. Two inputs of 30000
        // at gain 128 sum to 60000 and are clamped to 32767.
        frames[2 * i] = clamp16(((v[VOL_LL] * l) >> 7) + ((v[VOL_RL] * r) >> 7));
        frames[2 * i + 1] = clamp16(((v[VOL_LR] * l) >> 7) + ((v[VOL_RR] * r) >> 7));
    }
}

}  // namespace cdrom
