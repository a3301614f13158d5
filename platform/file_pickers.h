#pragma once
// The desktop's own file and folder dialogs (zenity, else kdialog), run as a
// child process from an argument vector. Every "try" call answers 1 when a
// path was chosen, 0 when the player cancelled (or picked a file the filter
// refuses), -1 for a bad output buffer and -2 when the dialog could not run.
#include <cstddef>

constexpr int kPickChosen = 1;
constexpr int kPickCancelled = 0;
constexpr int kPickBadBuffer = -1;
constexpr int kPickFailed = -2;

// 1 when a desktop picker program is on the PATH.
int launcher_native_file_picker_available();
int launcher_pick_rom(char* out, size_t size);
int launcher_try_pick_folder(const char* title, char* out, size_t size);
int launcher_try_pick_folder_in(const char* title, const char* start, char* out, size_t size);
int launcher_pick_folder(const char* title, char* out, size_t size);
int launcher_try_pick_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                           size_t size);
int launcher_pick_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                       size_t size);
int launcher_try_pick_save_file(const char* title, const char* const* patterns, int count, const char* label,
                                char* out, size_t size);
int launcher_pick_save_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                            size_t size);
// Runs the self-test when TOLVIK_UI_PICKER_SELFTEST asks for it; 1 when it ran.
int launcher_file_picker_selftest();

// True when the path's extension passes one of the patterns.
bool launcher_picker_accepts(const char* path, const char* const* patterns, int count);
