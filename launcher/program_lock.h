#pragma once
// One program of a disc set per memory-card folder: an advisory lock on
// ".program-set.lock" held for the life of the process.
#include "launcher/launch_refusal.h"

extern "C" {
// 1 held (now or already), 0 another process holds it, -1 no lock could be taken.
int psx_program_set_lock_acquire(const char* folder);
}

namespace launcher {
// Takes the lock for a session. Another holder refuses the start with
// "already_running" (after telling the player); a lock that cannot be taken at
// all refuses too, since two programs would then share the memory cards
// unguarded. False with the refusal filled in.
bool take_program_set_lock(const char* memcard_folder, LaunchRefusal* refusal);
}  // namespace launcher
