#include "runtime/disc/chd_prefetch.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace PS1 {

namespace {

// Hunks in flight or waiting per worker: enough to keep every worker busy
// while the reader consumes one.
constexpr unsigned kRingPerWorker = 3;
// Decoding is all codec work, so it scales with cores; the cap only bounds
// the ring (a few hundred KiB at this size).
constexpr unsigned kMaxWorkers = 16;

}  // namespace

unsigned ChdPrefetcher::default_workers()
{
    // The cores this process may run on, not the machine's: more decoders
    // than that only take turns.
    unsigned cores = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = unsigned(CPU_COUNT(&set));
    return std::clamp(cores, 1u, kMaxWorkers);
}

ChdPrefetcher::ChdPrefetcher(std::string path, uint32_t hunk_bytes, uint32_t hunk_count, unsigned workers)
    : path_(std::move(path)), hunk_bytes_(hunk_bytes), hunk_count_(hunk_count)
{
    workers = std::min(workers, kMaxWorkers);
    if (workers == 0 || hunk_bytes == 0) return;
    slots_.resize(size_t(workers) * kRingPerWorker + 1);
    for (Slot& s : slots_) s.data.resize(hunk_bytes);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { worker_main(); });
}

ChdPrefetcher::~ChdPrefetcher()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ChdPrefetcher::worker_main()
{
    ChdFile file;
    const bool opened = file.open(path_) == ChdError::None;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const uint32_t hunk = queue_.front();
        queue_.erase(queue_.begin());
        Slot& slot = slots_[hunk % slots_.size()];
        // The slot is Pending and this worker's until it is marked Done.
        lock.unlock();
        const ChdError error = opened ? file.read_hunk(hunk, slot.data.data()) : ChdError::ReadError;
        lock.lock();
        slot.error = error;
        slot.state = SlotState::Done;
        done_cv_.notify_all();
    }
}

// Queues the hunks after first that fit the ring and are not there yet.
void ChdPrefetcher::schedule_from(uint32_t first)
{
    const uint32_t ahead = uint32_t(slots_.size()) - 1;
    bool queued = false;
    for (uint32_t h = first; h < hunk_count_ && h < uint64_t(first) + ahead; ++h) {
        Slot& slot = slots_[h % slots_.size()];
        if (slot.hunk == int64_t(h) || slot.state == SlotState::Pending) continue;
        slot.hunk = h;
        slot.state = SlotState::Pending;
        queue_.push_back(h);
        queued = true;
    }
    if (queued) work_cv_.notify_all();
}

ChdError ChdPrefetcher::read(uint32_t hunk, uint8_t* dest, ChdFile& own)
{
    if (threads_.empty()) return own.read_hunk(hunk, dest);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool sequential = int64_t(hunk) == last_hunk_ + 1;
    last_hunk_ = hunk;
    Slot& slot = slots_[hunk % slots_.size()];
    if (slot.hunk == int64_t(hunk)) {
        done_cv_.wait(lock, [&] { return slot.state == SlotState::Done; });
        const ChdError error = slot.error;
        if (error == ChdError::None) std::memcpy(dest, slot.data.data(), hunk_bytes_);
        if (sequential) schedule_from(hunk + 1);
        return error;
    }
    // A jump: decode it here, and read ahead only once reading goes on in order.
    if (sequential) schedule_from(hunk + 1);
    lock.unlock();
    return own.read_hunk(hunk, dest);
}

}  // namespace PS1
