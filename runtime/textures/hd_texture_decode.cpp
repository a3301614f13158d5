// Beetle-layout decode cache: one worker per pack decodes requested images within a
// byte budget (least recently used out first); preload pins images in parallel.
#include <atomic>
#include <new>

#include "platform/file_read.h"
#include "runtime/textures/hd_texture_pack_internal.h"
#include "runtime/textures/texture_image.h"

using namespace hd_pack;

namespace {

// Turns image files into shared RGBA pixels for a pack, either on demand or ahead of time. A
// request puts an entry in the cache and its key in the queue; the worker decodes it and marks it
// ready or failed, and acquire then hands out a counted reference. Preload bypasses the queue,
// decodes on several threads and stores pinned entries that eviction passes over. The cache's lock
// guards entries, queue and byte counts, and is released during file reading and decoding.
constexpr size_t kMaxQueued = 32;

using ImageRef = std::shared_ptr<const DecodedImage>;

// An empty file counts as a failed read.
bool read_file(const std::string& path, std::vector<uint8_t>& data) {
    return psx::read_file_bounded(path, kMaxFileBytes, data, nullptr) == psx::FileReadStatus::Ok && !data.empty();
}

// Decodes through the header check first, so a small file that declares huge
// dimensions is refused before any pixel memory exists; null when refused.
std::shared_ptr<DecodedImage> decode_image(const std::vector<uint8_t>& data, uint64_t max_rgba_bytes) {
    DecodedTextureImage decoded;
    std::string error;
    if (!texture_image_decode(data.data(), data.size(), max_rgba_bytes, decoded, error)) return nullptr;
    auto image = std::make_shared<DecodedImage>();
    image->pixels = std::move(decoded.pixels);
    image->width = decoded.width;
    image->height = decoded.height;
    return image;
}

// Caller holds the lock.
void evict(DecodeCache& c, uint64_t need) {
    while (c.held_bytes + need > c.budget) {
        auto oldest = c.items.end();
        for (auto it = c.items.begin(); it != c.items.end(); ++it)
            if (it->second.state == kReady && !it->second.pinned &&
                (oldest == c.items.end() || it->second.last_use < oldest->second.last_use))
                oldest = it;
        if (oldest == c.items.end()) return;
        c.held_bytes -= oldest->second.bytes;
        c.items.erase(oldest);
    }
}

// Runs until stop is set, leaving whatever is still queued undone.
void worker_main(DecodeCache* c) {
    std::unique_lock<std::mutex> lock(c->lock);
    for (;;) {
        c->work.wait(lock, [&] { return c->stop || !c->queue.empty(); });
        if (c->stop) return;
        const uint64_t key = c->queue.front();
        c->queue.pop_front();
        auto item = c->items.find(key);
        if (item == c->items.end()) continue;
        item->second.state = kDecoding;
        // Path and budget are copied because the entry and the cache may change once the lock is
        // released.
        const std::string path = item->second.path;
        const uint64_t budget = c->budget;
        lock.unlock();
        std::shared_ptr<DecodedImage> image;
        try {
            std::vector<uint8_t> data;
            if (read_file(path, data)) image = decode_image(data, budget);
        } catch (...) {
            image.reset();
        }
        lock.lock();
        // Looked up again because the cache was open to other threads during the decode.
        item = c->items.find(key);
        if (item == c->items.end()) continue;
        const uint64_t bytes = image ? uint64_t(image->width) * image->height * 4 : 0;
        // Tested against the current budget, which may have shrunk meanwhile, and before evicting,
        // so an image that can never fit does not empty the cache. evict cannot remove this entry,
        // as its state is still kDecoding.
        if (image && bytes <= c->budget) {
            evict(*c, bytes);
            if (c->held_bytes + bytes <= c->budget) {
                item->second.state = kReady;
                item->second.image = std::move(image);
                item->second.bytes = bytes;
                item->second.last_use = ++c->use_counter;
                c->held_bytes += bytes;
                continue;
            }
        }
        // Reached when reading, decoding or fitting failed. The entry stays, so later requests get
        // -1 at once and the file is not read again.
        item->second.state = kFailed;
    }
}

}  // namespace

namespace hd_pack {

// The flag is set under the lock so the worker cannot miss it between testing its condition and
// going to sleep. The join comes after the lock is released, because the worker needs that lock to
// leave.
void decode_shutdown(DecodeCache& c) {
    {
        std::lock_guard<std::mutex> lock(c.lock);
        c.stop = true;
    }
    c.work.notify_all();
    if (c.launched && c.worker.joinable()) c.worker.join();
}

}  // namespace hd_pack

extern "C" {

// Returns 1 when the image is ready, 0 when the caller should ask again later, and -1 when it
// cannot be had.
int hd_texture_pack_request_decode(HdTexturePack* pack, uint32_t texture_hash, uint32_t clut_hash) {
    if (!pack || pack->entries.empty()) return -1;
    const uint64_t key = key_of(texture_hash, clut_hash);
    const auto entry = pack->entries.find(key);
    if (entry == pack->entries.end() || entry->second.ambiguous) return -1;
    DecodeCache& c = pack->decode;
    try {
        std::lock_guard<std::mutex> lock(c.lock);
        if (auto item = c.items.find(key); item != c.items.end()) {
            if (item->second.state == kReady) {
                item->second.last_use = ++c.use_counter;
                return 1;
            }
            return item->second.state == kFailed ? -1 : 0;
        }
        if (c.budget == 0) return -1;
        // A full queue also answers 0, but nothing is recorded, so the image is decoded only if it
        // is requested again.
        if (c.queue.size() >= kMaxQueued) return 0;
        Decode d;
        d.path = entry->second.path;
        c.items.emplace(key, std::move(d));
        c.queue.push_back(key);
        if (!c.launched) {
            try {
                // The new thread blocks on the lock held here. If it cannot be started, the entry
                // and key are taken back so that a later request can try again.
                c.worker = std::thread(worker_main, &c);
            } catch (...) {
                c.queue.pop_back();
                c.items.erase(key);
                return -1;
            }
            c.launched = true;
        }
    } catch (...) {
        return -1;
    }
    c.work.notify_one();
    return 0;
}

// Never starts a decode: an image nobody requested gives 0, just like one still in progress.
int hd_texture_pack_acquire_decoded(HdTexturePack* pack, uint32_t texture_hash, uint32_t clut_hash,
                                    HdTexturePixels* out) {
    if (!out) return -1;
    *out = HdTexturePixels{};
    if (!pack) return -1;
    DecodeCache& c = pack->decode;
    std::lock_guard<std::mutex> lock(c.lock);
    const auto item = c.items.find(key_of(texture_hash, clut_hash));
    if (item == c.items.end()) return 0;
    if (item->second.state == kFailed) return -1;
    if (item->second.state != kReady || !item->second.image) return 0;
    // This heap-allocated reference keeps the pixels alive even if the entry is evicted. It must
    // go back through hd_texture_pixels_release.
    auto* holder = new (std::nothrow) ImageRef(item->second.image);
    if (!holder) return -1;
    item->second.last_use = ++c.use_counter;
    const DecodedImage& image = **holder;
    *out = HdTexturePixels{image.pixels.data(), image.width, image.height, image.width * 4, holder};
    return 1;
}

void hd_texture_pixels_release(HdTexturePixels* pixels) {
    if (!pixels) return;
    // Clearing the struct afterwards makes a second release delete a null pointer, which does
    // nothing.
    delete static_cast<ImageRef*>(pixels->holder);
    *pixels = HdTexturePixels{};
}

void hd_texture_pack_set_decode_budget(HdTexturePack* pack, uint64_t bytes) {
    if (!pack) return;
    std::lock_guard<std::mutex> lock(pack->decode.lock);
    pack->decode.budget = bytes;
    // A need of 0 trims the cache to the new budget at once. Pinned entries are untouched.
    evict(pack->decode, 0);
}

// Works in three phases: list the unpinned images under the lock, decode them in parallel without
// it, then store the results under it again. Returns 1 if all unambiguous images are pinned, 0 if
// some are not, and -1 on an error or when the budget is below what is already pinned.
int hd_texture_pack_preload(HdTexturePack* pack, uint64_t budget_bytes, uint32_t threads, TexturePreloadStats* stats) {
    if (stats) *stats = TexturePreloadStats{};
    if (!pack) return -1;
    DecodeCache& c = pack->decode;
    TexturePreloadStats s{};
    uint64_t pinned_bytes = 0;
    struct Job {
        uint64_t key;
        std::string path;
        // 0 is not run, 1 decoded, 2 failed and 3 over the budget.
        int status = 0;
        std::shared_ptr<DecodedImage> image;
    };
    try {
        std::vector<Job> jobs;
        uint64_t cap;
        {
            std::lock_guard<std::mutex> lock(c.lock);
            cap = c.budget;
            for (const auto& [key, item] : c.items)
                if (item.pinned) pinned_bytes += item.bytes;
            for (const auto& [key, entry] : pack->entries) {
                if (entry.ambiguous) continue;
                ++s.images;
                const auto item = c.items.find(key);
                if (item != c.items.end() && item->second.pinned) ++s.loaded;
            }
            if (budget_bytes < pinned_bytes) {
                s.failed = s.images - s.loaded;
                s.bytes = pinned_bytes;
                if (stats) *stats = s;
                return -1;
            }
            for (const auto& [key, entry] : pack->entries) {
                if (entry.ambiguous) continue;
                const auto item = c.items.find(key);
                if (item != c.items.end() && item->second.pinned) continue;
                jobs.push_back(Job{key, entry.path, 0, nullptr});
            }
        }
        const uint64_t limit = budget_bytes - pinned_bytes;
        std::atomic<uint64_t> reserved{0};
        s.worker_errors = psx_texpreload::run(jobs.size(), threads, [&](uint64_t i) {
            Job& job = jobs[i];
            job.status = 2;
            std::vector<uint8_t> data;
            if (!read_file(job.path, data)) return;
            TextureImageProbe probe;
            std::string error;
            if (!texture_image_probe(data.data(), data.size(), cap, probe, error)) return;
            const uint64_t need = uint64_t(probe.width) * probe.height * 4;
            uint64_t now = reserved.load();
            do {
                // The first test keeps limit - need from wrapping below zero. With a limit of 100
                // and a need of 40, 60 already reserved still fits, while 70 does not. A failed
                // exchange reloads now, so the test repeats with the fresh value.
                if (limit < need || limit - need < now) {
                    job.status = 3;
                    return;
                }
            } while (!reserved.compare_exchange_weak(now, now + need));
            try {
                auto image = decode_image(data, need);
                if (image && image->pixels.size() == need) {
                    job.image = std::move(image);
                    job.status = 1;
                    return;
                }
            } catch (...) {
                reserved.fetch_sub(need);
                throw;
            }
            // Gives the room back after a failed decode, so that images still to come can use it.
            reserved.fetch_sub(need);
        });
        std::lock_guard<std::mutex> lock(c.lock);
        for (Job& job : jobs) {
            if (job.status == 3) {
                ++s.over_cap;
                continue;
            }
            if (job.status != 1) continue;
            auto item = c.items.find(job.key);
            // A queued or decoding entry belongs to the worker, which will write its own result
            // there, so the image decoded here is dropped and not counted as loaded.
            if (item != c.items.end() &&
                (item->second.pinned || item->second.state == kQueued || item->second.state == kDecoding))
                continue;
            if (item == c.items.end()) item = c.items.emplace(job.key, Decode{}).first;
            // held_bytes covers unpinned images only, so an entry that becomes pinned has to leave
            // the sum.
            if (item->second.state == kReady) c.held_bytes -= item->second.bytes;
            // Computed before the next statement moves the image out of the job.
            const uint64_t bytes = uint64_t(job.image->width) * job.image->height * 4;
            item->second = Decode{kReady, job.path, std::move(job.image), bytes, c.use_counter + 1, true};
            ++c.use_counter;
            pinned_bytes += bytes;
            ++s.loaded;
        }
    } catch (...) {
        s.failed = s.images - s.over_cap - s.loaded;
        s.bytes = pinned_bytes;
        if (stats) *stats = s;
        return -1;
    }
    // loaded includes images pinned by earlier calls: of 10 images with 2 over the cap and 7
    // loaded, 1 failed.
    s.failed = s.images - s.over_cap - s.loaded;
    s.bytes = pinned_bytes;
    if (stats) *stats = s;
    return s.loaded == s.images ? 1 : 0;
}

}  // extern "C"
