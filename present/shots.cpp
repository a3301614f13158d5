/*
 * Keeps a one-place mailbox between a thread that wants a picture and the presenter. A request
 * copies its path in under the mutex; the presenter empties the box with present_shot_take and
 * reports through present_shot_done, which the requester notices by the sequence number changing.
 */
#include "present/shots.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "present/video_state.h"

namespace {

std::mutex s_present_shot_mtx;
char s_present_shot_path[kPresentShotPathBytes];
bool s_present_shot_pending = false;
std::atomic<uint32_t> s_present_shot_seq{0};
std::atomic<int> s_present_shot_ok{0};

int queue_shot(const char* path)
{
    if (!path || !*path || g_headless || g_vk_active == 1) return PRESENT_SHOT_UNAVAILABLE;
    const size_t n = std::strlen(path);
    // The terminator has to fit as well, so a path of exactly kPresentShotPathBytes characters is
    // already too long.
    if (n >= size_t(kPresentShotPathBytes)) return PRESENT_SHOT_PATH_TOO_LONG;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    // Only one shot is ever pending: a second request before the present replaces the first.
    std::memcpy(s_present_shot_path, path, n + 1);
    s_present_shot_pending = true;
    return PRESENT_SHOT_STAGED;
}

}  // namespace

extern "C" {

int present_shot_request(const char* path) { return queue_shot(path); }

int psx_video_telemetry_capture(const char* path) { return queue_shot(path) == PRESENT_SHOT_STAGED ? 1 : 0; }

int present_shot_take(char* buf, int size)
{
    if (!buf || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    // A buffer too small for the staged path leaves the shot staged.
    if (!s_present_shot_pending || std::strlen(s_present_shot_path) >= size_t(size)) return 0;
    std::memcpy(buf, s_present_shot_path, std::strlen(s_present_shot_path) + 1);
    s_present_shot_pending = false;
    return 1;
}

void present_shot_done(int ok)
{
    // The result is stored before the number goes up, so whoever sees the new number does not read
    // the result of an earlier shot.
    s_present_shot_ok.store(ok != 0);
    s_present_shot_seq.fetch_add(1);
}

uint32_t present_shot_seq(void) { return s_present_shot_seq.load(); }
int present_shot_ok(void) { return s_present_shot_ok.load(); }

}  // extern "C"
