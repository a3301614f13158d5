#pragma once
// Runs independent jobs on up to min(hardware threads, limit) threads, the
// caller's included; shared by both texture-pack layouts' preload.
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

struct TexturePreloadStats {
    int32_t images;         // eligible entries
    int32_t loaded;         // entries pinned after the call
    int32_t over_cap;       // left out because the preload budget was spent
    int32_t failed;
    int32_t worker_errors;  // jobs that ended by an exception
    uint64_t bytes;         // bytes of all pinned images
};

namespace psx_texpreload {

struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
};

// Returns the number of jobs that ended by an exception.
int run(uint64_t count, uint32_t thread_limit, const std::function<void(uint64_t)>& job);

}  // namespace psx_texpreload
