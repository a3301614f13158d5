#pragma once
// Save states, rewind and the rollback self-check in a session.
#include <cstdint>

struct CPUState;

namespace host {

struct Session;

// Slot folder and integrity stamp (only when the game's entry address is
// known), rewind, the staged PSX_LOAD_SLOT load and the self-check's context.
void session_savestates(const Session& s, CPUState* cpu);
// Per VBlank: the state saves PSX_TAS_SAVE_STATE_AT asks for at this frame.
void session_savestates_frame(uint64_t frame);

}  // namespace host
