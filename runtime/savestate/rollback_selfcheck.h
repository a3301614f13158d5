#pragma once
// The rollback self-check (PSX_RB_SELFCHECK): at intervals it takes an
// in-memory state image at a safe point, records the pads and a row of state
// digests for the following frames, then reloads the image several times and
// plays the same frames again, comparing the rows. Each window ends in one
// PASS or FAIL line on standard error. While a window replays, the host keeps
// live input, sound and other side effects out (the queries below).
#include <cstdint>

struct CPUState;

namespace selfcheck {
constexpr uint32_t FIRST_WINDOW = 900;
constexpr uint32_t ARM_FRAMES = 10;
constexpr uint32_t MAX_SPAN = 120;
constexpr int PORTS = 8;
}  // namespace selfcheck

extern "C" {

// Reads the settings (start-up, with the CPU context the reloads restore into).
void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
// The end of each VBlank's input handling; a nonzero hold keeps a window from opening.
void psx_selfcheck_finish_frame(int32_t hold);
// The safe-point hook: takes the snapshot, or reloads it (does not return then).
void psx_selfcheck_poll(CPUState* cpu, uint32_t resume_pc);
// After each present: the reload that waits for one.
void psx_selfcheck_flush_load(void);
void psx_selfcheck_note_pad(int32_t port, uint16_t buttons, const uint8_t axes[4], uint8_t pad_type);
// 1 with the mash word in *out while the mash drives the pad.
int32_t psx_selfcheck_mash_override(uint16_t* out);

int32_t psx_selfcheck_enabled(void);
int32_t psx_selfcheck_defer_present(void);
int32_t psx_selfcheck_resim_active(void);
int32_t psx_selfcheck_replay_input(void);
int32_t psx_selfcheck_input_locked(void);

}  // extern "C"
