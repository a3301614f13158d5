/*
 * Keeps short histories in static arrays, each paired with a count of records written since start
 * or reset. A record goes to slot count modulo ring size, so new records overwrite the oldest once
 * a ring is full. For presents and load transitions the count before the write is the record's
 * sequence number, and both are read back through ring_get. The stack-profile samples are written
 * by stack_profile_mark and leave as JSON text.
 */
#include "diagnostics/rings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/gpu/widescreen.h"

namespace {

PresentRingRecord s_pres_ring[kPresentRingSize];
uint64_t s_pres_ring_total = 0;
LoadTransitionRecord s_load_transitions[kLoadTransitionRingSize];
uint64_t s_load_transition_total = 0;

template <typename T>
int ring_get(const T* ring, uint64_t size, uint64_t total, uint64_t seq, T* out)
{
    // A sequence number equal to total names the next record, which is not written yet. With size
    // 4096 and total 5000, 904 is the oldest number still held; 903 has been overwritten and gives
    // 0.
    if (seq >= total || total - seq > size || !out) return 0;
    *out = ring[seq % size];
    return 1;
}

}  // namespace

extern "C" {

StackProfEntry g_stack_prof[kStackProfEntries];
uint32_t g_stack_prof_seq = 0;
uint32_t g_stack_frame_now = 0;

void present_ring_commit(uint8_t path, uint16_t display_width, uint16_t display_height,
                         uint16_t present_width)
{
    GpuWsDebugInfo ws{};
    gpu_ws_get_debug(&ws);
    PresentRingRecord r{};
    r.frame = uint32_t(ws.cur_frame);
    r.display_width = display_width;
    r.display_height = display_height;
    r.present_width = present_width;
    // Limited to 0..65535 before narrowing, so a negative value is stored as 0 and a large one
    // saturates instead of wrapping.
    r.nw_extra = uint16_t(std::clamp<int32_t>(ws.nw_extra, 0, UINT16_MAX));
    r.path = path;
    r.ws_game_mode = uint8_t(ws.game_mode);
    r.present_native_43 = uint8_t(ws.present_native_43);
    // Subtracted in 64 bits so the difference cannot overflow. A result outside the int32_t range,
    // on either side, is stored as INT32_MAX.
    const int64_t since_tag = int64_t(ws.cur_frame) - int64_t(ws.last_tag_frame);
    r.frames_since_tag = since_tag >= INT32_MIN && since_tag <= INT32_MAX ? int32_t(since_tag) : INT32_MAX;
    r.gte_verts = uint16_t(std::min<uint32_t>(ws.gte_verts, UINT16_MAX));
    r.ovh_prims = uint16_t(std::min<uint32_t>(ws.ovh_prims, UINT16_MAX));
    r.backdrop_veto = ws.bd_veto ? 1 : 0;
    s_pres_ring[s_pres_ring_total % kPresentRingSize] = r;
    ++s_pres_ring_total;
}

void present_ring_amend_canonical(uint16_t present_width)
{
    // With nothing committed there is no newest record, and total - 1 would wrap round.
    if (s_pres_ring_total == 0) return;
    PresentRingRecord& r = s_pres_ring[(s_pres_ring_total - 1) % kPresentRingSize];
    r.path = PRESENT_PATH_CANONICAL;
    // present_ring_commit leaves this field 0, so 1 tells an amended record from one committed
    // with the canonical path.
    r.reserved = 1;
    r.present_width = present_width;
}

uint64_t present_ring_total(void) { return s_pres_ring_total; }

int present_ring_get(uint64_t seq, PresentRingRecord* out)
{
    return ring_get(s_pres_ring, kPresentRingSize, s_pres_ring_total, seq, out);
}

void load_transition_note(const LoadTransitionRecord* record)
{
    if (!record) return;
    s_load_transitions[s_load_transition_total % kLoadTransitionRingSize] = *record;
    ++s_load_transition_total;
}

uint64_t load_transition_total(void) { return s_load_transition_total; }

int load_transition_get(uint64_t seq, LoadTransitionRecord* out)
{
    return ring_get(s_load_transitions, kLoadTransitionRingSize, s_load_transition_total, seq, out);
}

void stack_profile_mark(uint32_t frame)
{
    g_stack_frame_now = frame;
    // The mask works as a modulo because the stride is a power of two: with 128, frames 0, 128 and
    // 256 are sampled.
    if ((frame & (kStackProfStride - 1)) != 0) return;
    g_stack_prof[g_stack_prof_seq % kStackProfEntries] = StackProfEntry{frame, 0};
    ++g_stack_prof_seq;
}

void stack_profile_reset(void)
{
    // The old entries stay in the array, but the JSON text takes its sample count from this number
    // and no longer reaches them.
    g_stack_prof_seq = 0;
    g_stack_frame_now = 0;
}

int stack_profile_json(char* buf, int size)
{
    uint32_t count = g_stack_prof_seq < kStackProfEntries ? g_stack_prof_seq : kStackProfEntries;
    std::string s;
    char item[64];
    std::snprintf(item, sizeof item, "{\"now\":{\"f\":%u,\"kb\":%u},", g_stack_frame_now, 0u);
    s += item;
    std::snprintf(item, sizeof item, "\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[", 0u,
                  kStackProfStride, count);
    s += item;
    for (uint32_t i = 0; i < count; ++i) {
        // Stops while 48 bytes are still free, enough for the longest sample, the closing brackets
        // and the terminator, so the samples never push the text past the buffer.
        if (size <= 48 || s.size() >= size_t(size - 48)) break;
        // Walks from oldest to newest: after 600 samples in 512 slots, i = 0 reads slot 88.
        const StackProfEntry& e = g_stack_prof[(g_stack_prof_seq - count + i) % kStackProfEntries];
        std::snprintf(item, sizeof item, "%s{\"f\":%u,\"kb\":%u}", i ? "," : "", e.frame, e.kb);
        s += item;
    }
    s += "]}";
    if (buf && size > 0) std::snprintf(buf, size_t(size), "%s", s.c_str());
    return int(s.size());
}

}  // extern "C"
