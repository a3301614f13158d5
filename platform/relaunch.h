#pragma once
// Starting this same program again in place of the running process (back to
// the launcher, or the game restarted), and the command-line quoting the
// Windows build needs to hand an argument vector to a new process.
#include <cstddef>

extern "C" {
// The quoted form of arg (null: ""), cut to size; returns its full length.
size_t psx_win_cmdline_quote(const char* arg, char* dst, size_t size);
// Every argument quoted, separated by single spaces; free() it. Null when out of memory.
char* psx_win_cmdline_join(int argc, const char* const* argv);
// Returns only when the relaunch did not happen.
void psx_relaunch_self(int argc, char** argv);
void psx_relaunch_self_with(int argc, char** argv, const char* const* extra, int extra_count);
}

// The vector the relaunch hands to execv: argv then extra, null-terminated.
// Null when there are no extra arguments (argv itself is used) or out of memory;
// *failed tells the two apart.
char** relaunch_argument_vector(int argc, char** argv, const char* const* extra, int extra_count, bool* failed);
