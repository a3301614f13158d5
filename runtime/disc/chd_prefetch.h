#pragma once
// Decodes CHD hunks ahead of a sequential reader on a small pool of worker
// threads, each with its own handle on the file, into a fixed ring of hunk
// buffers (memory is bounded by the ring). Reads that do not follow the
// previous one are decoded on the reader's own thread.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/disc/chd_file.h"

namespace PS1 {

class ChdPrefetcher {
public:
    // workers 0: no pool, every hunk decodes on the reader's thread.
    ChdPrefetcher(std::string path, uint32_t hunk_bytes, uint32_t hunk_count, unsigned workers);
    ~ChdPrefetcher();
    ChdPrefetcher(const ChdPrefetcher&) = delete;
    ChdPrefetcher& operator=(const ChdPrefetcher&) = delete;

    // Fills dest (hunk_bytes) with the hunk; own is the reader's handle, used
    // for reads it decodes itself. The result is the same as own.read_hunk.
    ChdError read(uint32_t hunk, uint8_t* dest, ChdFile& own);

    unsigned workers() const { return unsigned(threads_.size()); }
    // The pool size: one worker per core this process may use, at most sixteen.
    static unsigned default_workers();

private:
    enum class SlotState { Empty, Pending, Done };
    struct Slot {
        int64_t hunk = -1;
        SlotState state = SlotState::Empty;
        ChdError error = ChdError::None;
        std::vector<uint8_t> data;
    };

    void worker_main();
    void schedule_from(uint32_t first);

    const std::string path_;
    const uint32_t hunk_bytes_;
    const uint32_t hunk_count_;
    std::vector<Slot> slots_;  // hunk h lives in slots_[h % size]
    std::vector<uint32_t> queue_;
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    bool stopping_ = false;
    int64_t last_hunk_ = -2;
    std::vector<std::thread> threads_;
};

}  // namespace PS1
