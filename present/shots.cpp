#include "present/shots.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "present/video_state.h"

namespace {

std::mutex s_present_shot_mtx;
char s_present_shot_path[512];
bool s_present_shot_pending = false;
std::atomic<uint32_t> s_present_shot_seq{0};
std::atomic<int> s_present_shot_ok{0};

constexpr size_t kMaxPath = 511;
int queue_shot(const char* path)
{
    if (!path || !*path || g_headless || g_vk_active == 1) return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    std::strncpy(s_present_shot_path, path, kMaxPath);
    s_present_shot_path[kMaxPath] = 0;
    s_present_shot_pending = true;
    return 1;
}

}  // namespace

extern "C" {

int present_shot_request(const char* path) { return queue_shot(path); }

int psx_video_telemetry_capture(const char* path)
{
    if (path && std::strlen(path) >= 512) return 0;
    return queue_shot(path);
}

int present_shot_take(char* buf, int size)
{
    if (!buf || size <= 0) return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (!s_present_shot_pending) return 0;
    std::strncpy(buf, s_present_shot_path, size_t(size) - 1);
    buf[size - 1] = 0;
    s_present_shot_pending = false;
    return 1;
}

void present_shot_done(int ok)
{
    s_present_shot_ok.store(ok != 0);
    s_present_shot_seq.fetch_add(1);
}

uint32_t present_shot_seq(void) { return s_present_shot_seq.load(); }
int present_shot_ok(void) { return s_present_shot_ok.load(); }

}  // extern "C"
