#pragma once
// One program of a disc set per memory-card folder: an advisory lock on
// ".program-set.lock" held for the life of the process.

extern "C" {
// 1 held (now or already), 0 another process holds it, -1 no lock could be taken.
int psx_program_set_lock_acquire(const char* folder);
}

namespace host {
// Takes the lock for a session. Another holder refuses the start with
// "already_running"; a lock that cannot be taken at all refuses too, since two
// programs would then share the memory cards unguarded. False when refused.
bool take_program_set_lock(const char* memcard_folder);
}  // namespace host
