// CD audio input: the ring of 44,100 Hz stereo frames that the CD-ROM drive
// fills and the mixer drains one frame per output frame, and its state-image
// section (frame count, then the buffered frames oldest first).
#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/clock.h"
#include "runtime/state/state_writer.h"

namespace spu {

namespace {

constexpr uint32_t N = CD_RING_FRAMES;
// Frames are copied to and from the little-endian section as they lie in memory.
static_assert(std::endian::native == std::endian::little);

struct CdRing {
    int16_t frames[N * 2];
    uint32_t read_pos, write_pos, count;
    uint64_t pushed, overflow, underflow;
};
CdRing cd;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

// The drive resets often (commands, seeks); stale samples past the count are never read.
void cd_reset_ring()
{
    cd.read_pos = cd.write_pos = cd.count = 0;
    cd.pushed = cd.overflow = cd.underflow = 0;
}

void cd_take(int16_t* left, int16_t* right, bool cd_enabled)
{
    if (cd.count == 0) {
        *left = *right = 0;
        if (cd_enabled && cd.pushed) ++cd.underflow;
        return;
    }
    *left = cd.frames[2 * cd.read_pos];
    *right = cd.frames[2 * cd.read_pos + 1];
    cd.read_pos = cd.read_pos + 1 == N ? 0 : cd.read_pos + 1;
    --cd.count;
}

uint32_t cd_section_bytes()
{
    spu_catch_up();
    return spu_cd_snapshot_bytes();
}

void cd_write_section(StateWriter* writer)
{
    const uint32_t n = cd.count;
    const uint32_t first = std::min(n, N - cd.read_pos);
    state_write_u32(writer, n);
    state_write_bytes(writer, &cd.frames[2 * cd.read_pos], size_t(first) * 4);
    state_write_bytes(writer, &cd.frames[0], size_t(n - first) * 4);
}

}  // namespace spu

using namespace spu;

extern "C" {

void spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    spu_catch_up();
    if (!frames || count <= 0) return;
    uint32_t n = uint32_t(count);
    if (n > N) {
        cd.overflow += n - N;
        frames += size_t(n - N) * 2;
        n = N;
    }
    if (cd.count + n > N) {
        const uint32_t excess = cd.count + n - N;
        cd.read_pos = (cd.read_pos + excess) % N;
        cd.count -= excess;
        cd.overflow += excess;
    }
    const uint32_t first = std::min(n, N - cd.write_pos);
    std::memcpy(&cd.frames[2 * cd.write_pos], frames, size_t(first) * 4);
    std::memcpy(&cd.frames[0], frames + 2 * first, size_t(n - first) * 4);
    cd.write_pos = (cd.write_pos + n) % N;
    cd.count += n;
    cd.pushed += n;
    audio_trace_pcm(AUDIO_TAP_CD_IN, frames, int32_t(n));
    audio_trace_event(AUDIO_TRACE_CD_PUSH, int32_t(uint32_t(psx_get_cycle_count())), cd.count);
}

void spu_cd_audio_reset(void) { cd_reset_ring(); }

uint32_t spu_cd_audio_buffered(void) { return cd.count; }
uint64_t spu_cd_audio_push_frames(void) { return cd.pushed; }
uint64_t spu_cd_audio_overflow_frames(void) { return cd.overflow; }
uint64_t spu_cd_audio_underflow_frames(void) { return cd.underflow; }

uint32_t spu_cd_snapshot_bytes(void) { return 4 + 4 * cd.count; }

// The buffer form goes through the state image's own writer, so both produce the same bytes.
void spu_cd_snapshot_write(uint8_t* buffer)
{
    if (!buffer) return;
    StateWriter w;
    state_writer_init(&w, buffer, spu_cd_snapshot_bytes());
    cd_write_section(&w);
}

int spu_cd_snapshot_validate(const uint8_t* buffer, uint32_t length)
{
    if (!buffer || length < 4) return 0;
    const uint32_t n = le32(buffer);
    return n <= N && uint64_t(length) == 4 + uint64_t(n) * 4;
}

int spu_cd_snapshot_read(const uint8_t* buffer, uint32_t length)
{
    if (!spu_cd_snapshot_validate(buffer, length)) return 0;
    const uint32_t n = le32(buffer);
    std::memcpy(cd.frames, buffer + 4, size_t(n) * 4);
    cd.read_pos = 0;
    cd.write_pos = n % N;
    cd.count = n;
    return 1;
}

}  // extern "C"
