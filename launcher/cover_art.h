#pragma once
// The game's box cover fetched from a cover-art web source by disc serial, and
// the check that a picture file is an acceptable cover. Fetches run on one
// worker thread, one job at a time; the game panel starts and polls them.
#include <cstddef>
#include <cstdio>

// The fetcher: 0 saved, 1 not found, 2 failed, 3 no tool.
using LauncherCoverFetchFn = int (*)(void* user, const char* url, const char* out_path);

// The largest cover file accepted, and the cap on what a download may write.
constexpr long kLauncherCoverMaxBytes = 8 * 1024 * 1024;

int launcher_cover_serial(const char* text, char out[16]);
int launcher_cover_url(const char* serial, char* out, size_t size);
int launcher_cover_check_file(const char* path, int* width, int* height);
int cover_jpeg_size(std::FILE* f, long size, int* width, int* height);
int launcher_cover_tool_available();
int launcher_cover_fetch_curl(void* user, const char* url, const char* out_path);
int launcher_cover_fetch_sync(const char* const* serials, int count, const char* destination, LauncherCoverFetchFn fetch,
                              void* user, char* found_serial);
int launcher_cover_job_start(const char* const* serials, int count, const char* destination, LauncherCoverFetchFn fetch,
                             void* user);
int launcher_cover_job_poll(char* found_serial);
int launcher_cover_job_take_finished();
const char* launcher_cover_state_text(int code);
