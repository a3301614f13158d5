#pragma once
// Per-PC instruction counts for chosen frames of a route run, written as
// tab-separated files beside the route's capture; and the two decisions of
// the accepted-update replay.
#include <cstdint>

constexpr int kHistogramSitesMax = 16;

// The accepted-update replay's record, filled by the route preload's update
// configuration; the decisions below read and advance it.
struct InputUpdateReplay {
    const uint16_t* words = nullptr;  // one update word per route frame
    uint32_t total = 0, accepted = 0;
    bool running = false;          // acceptance tracking switched on
    bool previous_advance = false;  // the last decision asked to advance
    bool failed = false;
    uint64_t last_decision_frame = 0;
    int32_t expected = -1;  // the word handed out at the last decision, -1 for none
    const uint8_t* contexts = nullptr;
};

extern "C" {
// The range of frames and the sites to count, from the route preload's configuration; 0 when the exit hook
// cannot be registered.
int input_instruction_histogram_set_range(uint32_t first, uint32_t last, const uint32_t* sites, int site_count);
// From PSX_INPUT_HISTOGRAM_RANGE and PSX_INPUT_HISTOGRAM_SITES; 1 when configured or not asked for, 0 on an error.
int input_instruction_histogram_configure(void);
// The instruction fetch path's callback while a frame is being counted.
void input_instruction_histogram_record(uint32_t pc);
// Closes the frame being counted (writing its files) and opens frame when it is in the range.
void input_instruction_histogram_boundary(int32_t frame);
// At process exit: the open frame's files, prefixed "partial-".
void input_instruction_histogram_exit(void);
// Fetches counted and dropped in the frame being counted.
uint64_t input_instruction_histogram_counted(void);
uint64_t input_instruction_histogram_dropped(void);

InputUpdateReplay& input_update_state(void);
bool input_update_poll(uint64_t decision_frame, int advance, int16_t* out);
bool input_update_set_contexts(const uint8_t* flags);
}
