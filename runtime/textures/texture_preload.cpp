/*
 * Lets the calling thread and its helpers draw job indexes from one atomic counter, so each index
 * is handed out once and a slow job delays only the thread that runs it.
 */
#include "runtime/textures/texture_preload.h"

#include <algorithm>
#include <atomic>

namespace psx_texpreload {

int run(uint64_t count, uint32_t thread_limit, const std::function<void(uint64_t)>& job) {
    const uint32_t hardware = std::max(std::thread::hardware_concurrency(), 1u);
    const uint64_t workers = std::min<uint64_t>(hardware, std::max(thread_limit, 1u));
    std::atomic<uint64_t> next{0};
    std::atomic<int> errors{0};
    auto work = [&] {
        for (;;) {
            const uint64_t index = next.fetch_add(1);
            if (index >= count) return;
            try {
                job(index);
            } catch (...) {
                errors.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    {
        // The joiner's scope ends before errors is read, so the helpers have finished counting by
        // then.
        Joiner joiner{threads};
        if (workers >= 2 && count >= 2) {
            // The caller works too: 8 workers and 3 jobs start 2 helpers.
            const uint64_t extra = std::min(workers, count) - 1;
            try {
                threads.reserve(size_t(extra));
                for (uint64_t i = 0; i < extra; ++i) threads.emplace_back(work);
            } catch (...) {
                // Fewer helpers only means less parallelism.
            }
        }
        work();
    }
    return errors.load();
}

}  // namespace psx_texpreload
