#pragma once
// Small per-frame diagnostic rings: one record per present, one per change of
// the loading state, and the JSON text of the stack-profile ring.
#include <cstdint>

extern "C" {

enum PresentPath : uint8_t {
    PRESENT_PATH_BLANK = 0,
    PRESENT_PATH_NATIVE43 = 1,
    PRESENT_PATH_WIDE = 2,
    PRESENT_PATH_CANONICAL = 3,
};

struct PresentRingRecord {
    uint32_t frame;
    uint16_t display_width;
    uint16_t display_height;
    uint16_t present_width;
    uint16_t nw_extra;
    uint8_t path;
    uint8_t reserved;
    uint8_t ws_game_mode;
    uint8_t present_native_43;
    int32_t frames_since_tag;
    uint16_t gte_verts;
    uint16_t ovh_prims;
    uint8_t backdrop_veto;
};

struct LoadTransitionRecord {
    uint32_t frame;
    uint32_t host_ms;
    uint16_t load_run;
    uint8_t read;
    uint8_t load;
    uint8_t turbo;
};

constexpr uint64_t kPresentRingSize = 4096;
constexpr uint64_t kLoadTransitionRingSize = 512;

void present_ring_commit(uint8_t path, uint16_t display_width, uint16_t display_height,
                         uint16_t present_width);
// Marks the newest record as a canonical fall-back from a failed wide render.
void present_ring_amend_canonical(uint16_t present_width);
uint64_t present_ring_total(void);
int present_ring_get(uint64_t seq, PresentRingRecord* out);

void load_transition_note(const LoadTransitionRecord* record);
uint64_t load_transition_total(void);
int load_transition_get(uint64_t seq, LoadTransitionRecord* out);

// The stack profile: one sample every kStackProfStride-th frame.
struct StackProfEntry {
    uint32_t frame;
    uint32_t kb;  // always 0: the sample marks the frame only
};
constexpr uint32_t kStackProfEntries = 512;
constexpr uint32_t kStackProfStride = 128;

extern StackProfEntry g_stack_prof[kStackProfEntries];
extern uint32_t g_stack_prof_seq;
extern uint32_t g_stack_frame_now;

// Marks the current frame and takes a sample on every stride-th frame.
void stack_profile_mark(uint32_t frame);
// Forgets the samples (a new session).
void stack_profile_reset(void);
int stack_profile_json(char* buf, int size);

}  // extern "C"
