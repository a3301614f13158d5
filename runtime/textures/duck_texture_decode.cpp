// DuckStation-layout decode requests: the pack's worker decodes requested images
// (after any queued dumps) within a byte budget; preload pins images in parallel.
#include <algorithm>
#include <atomic>
#include <new>

#include "platform/file_read.h"
#include "runtime/textures/duck_texture_pack_internal.h"
#include "runtime/textures/texture_image.h"

using namespace duck_pack;

namespace {

// At this length a new request returns 0 without being recorded, so the caller has to ask again.
constexpr size_t kMaxQueued = 32;
// Counts slots, not bytes, so failed and waiting ones count as well.
constexpr size_t kMaxUnpinned = 512;

using ImageRef = std::shared_ptr<const Image>;

// Slots without an image count as 0, so this can be subtracted from held_bytes whatever the slot's
// state.
uint64_t bytes_of(const Decode& d) { return d.image ? d.image->pixels.size() : 0; }

bool read_file(const std::string& path, std::vector<uint8_t>& data) {
    return psx::read_file_bounded(path, kMaxFileBytes, data, nullptr) == psx::FileReadStatus::Ok && !data.empty();
}

// Caller holds the mutex. False when no slot can be evicted.
bool evict_one(Worker& w) {
    // Picks the ready, unpinned slot with the smallest last_use. Failed slots are passed over,
    // since they hold no bytes to win back.
    auto oldest = w.decodes.end();
    for (auto it = w.decodes.begin(); it != w.decodes.end(); ++it)
        if (it->second.state == kReady && !it->second.pinned &&
            (oldest == w.decodes.end() || it->second.last_use < oldest->second.last_use))
            oldest = it;
    if (oldest == w.decodes.end()) return false;
    w.held_bytes -= bytes_of(oldest->second);
    ++w.evictions;
    // Only the map's reference goes. Pixels handed out by duck_texture_pack_acquire_decoded live
    // on through their holder.
    w.decodes.erase(oldest);
    return true;
}

// Runs without the worker mutex, so it works only on its arguments. Null stands for an unreadable,
// empty or undecodable file alike.
std::shared_ptr<Image> decode_file(const std::string& path, uint64_t budget) {
    std::vector<uint8_t> data;
    if (!read_file(path, data)) return nullptr;
    DecodedTextureImage decoded;
    std::string error;
    if (!texture_image_decode(data.data(), data.size(), budget, decoded, error)) return nullptr;
    auto image = std::make_shared<Image>();
    image->width = decoded.width;
    image->height = decoded.height;
    image->pixels = std::move(decoded.pixels);
    return image;
}

}  // namespace

namespace duck_pack {

// Enter with the lock held and the queue not empty; the lock is held again on return. It is
// released only around the file work, so requests and acquires are not held up by a slow decode.
void decode_one(Worker& w, std::unique_lock<std::mutex>& lock) {
    const uint64_t n = w.decode_queue.front();
    w.decode_queue.pop_front();
    auto slot = w.decodes.find(n);
    if (slot == w.decodes.end()) return;
    // This state protects the slot while the lock is released: eviction skips it and preload
    // leaves it alone.
    slot->second.state = kDecoding;
    // Path and budget are copied because the slot may not be touched once the lock is gone.
    const std::string path = slot->second.path;
    const uint64_t budget = w.decode_budget;
    lock.unlock();
    std::shared_ptr<Image> image;
    try {
        image = decode_file(path, budget);
    } catch (...) {
        image.reset();
    }
    lock.lock();
    // Other threads may have changed the map in the meantime, so the old iterator cannot be used.
    slot = w.decodes.find(n);
    if (slot == w.decodes.end()) return;
    if (!image) {
        // The failure is remembered: later requests get -1 without reading the file again, until
        // the slot is dropped to make room.
        slot->second.state = kFailed;
        return;
    }
    const uint64_t b = image->pixels.size();
    // With a budget of 100, 80 held and a new image of 30, slots are evicted until at most 70 are
    // held. The budget is read afresh, as it may have changed during the decode.
    while (w.decode_budget < w.held_bytes + b && evict_one(w)) {
    }
    slot = w.decodes.find(n);  // eviction never takes a decoding slot, but the iterator may move
    if (slot == w.decodes.end()) return;
    // Reached when nothing is left to evict, for example when the budget was lowered below the
    // size of this image during the decode.
    if (w.decode_budget < w.held_bytes + b) {
        slot->second.state = kFailed;
        return;
    }
    w.held_bytes += b;
    slot->second.image = std::move(image);
    slot->second.state = kReady;
    slot->second.last_use = ++w.use_counter;
    ++w.decodes_completed;
}

}  // namespace duck_pack

extern "C" {

void duck_texture_pack_set_decode_budget(DuckTexturePack* pack, uint64_t bytes) {
    if (!pack) return;
    std::lock_guard<std::mutex> lock(pack->worker.mutex);
    pack->worker.decode_budget = bytes;
    // Stops early when only slots that cannot be evicted remain. A budget of 0 also makes
    // duck_texture_pack_request_decode refuse new images.
    while (pack->worker.held_bytes > pack->worker.decode_budget && evict_one(pack->worker)) {
    }
}

// Returns 1 when the image is ready, 0 while it is waiting or there is no room to queue it, and -1
// when it cannot be had. It never blocks on the decode, so callers poll.
int duck_texture_pack_request_decode(DuckTexturePack* pack, uint64_t n) {
    // Numbers start at 1 and entry n sits at index n - 1, so 0 has to be refused before the
    // subtraction.
    if (!pack || n == 0 || n > pack->entries.size() || pack->entries[n - 1].ambiguous) return -1;
    Worker& w = pack->worker;
    try {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (auto slot = w.decodes.find(n); slot != w.decodes.end()) {
            // Each poll counts as a use, which keeps an image that is still being asked for from
            // being evicted first.
            slot->second.last_use = ++w.use_counter;
            return slot->second.state == kReady ? 1 : slot->second.state == kFailed ? -1 : 0;
        }
        if (w.decode_budget == 0) return -1;
        if (w.decode_queue.size() >= kMaxQueued) return 0;
        const size_t unpinned = size_t(std::count_if(w.decodes.begin(), w.decodes.end(),
                                                     [](const auto& d) { return !d.second.pinned; }));
        if (unpinned >= kMaxUnpinned) {
            auto oldest = w.decodes.end();
            // Unlike evict_one this also takes failed slots, because the aim is a free slot and
            // not free bytes. A failed image dropped here can be tried again later.
            for (auto it = w.decodes.begin(); it != w.decodes.end(); ++it)
                if ((it->second.state == kReady || it->second.state == kFailed) && !it->second.pinned &&
                    (oldest == w.decodes.end() || it->second.last_use < oldest->second.last_use))
                    oldest = it;
            if (oldest == w.decodes.end()) return 0;
            w.held_bytes -= bytes_of(oldest->second);
            w.decodes.erase(oldest);
        }
        // Called under the mutex, so two requests cannot both start a thread. It comes before the
        // slot is added: if the thread cannot start, nothing is left waiting in the queue.
        start_worker(*pack);
        Decode slot;
        slot.path = pack->entries[n - 1].path.string();
        w.decodes.emplace(n, std::move(slot));
        w.decode_queue.push_back(n);
    } catch (...) {
        return -1;
    }
    w.wake.notify_one();
    return 0;
}

// Returns 1 with pixels, 0 when there is no decoded image yet, and -1 on failure. It does not
// queue anything; that takes a request first. After a 1 the caller must call
// duck_texture_pixels_release.
int duck_texture_pack_acquire_decoded(DuckTexturePack* pack, uint64_t n, DuckTexturePixels* out) {
    if (!out) return -1;
    *out = DuckTexturePixels{};
    if (!pack) return -1;
    Worker& w = pack->worker;
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto slot = w.decodes.find(n);
    if (slot == w.decodes.end()) return 0;
    if (slot->second.state == kFailed) return -1;
    if (slot->second.state != kReady || !slot->second.image) return 0;
    // The holder is a heap copy of the shared pointer, which lets the reference cross the C
    // interface and keeps the pixels valid after an eviction.
    auto* holder = new (std::nothrow) ImageRef(slot->second.image);
    if (!holder) return -1;
    slot->second.last_use = ++w.use_counter;
    const Image& image = **holder;
    *out = DuckTexturePixels{image.pixels.data(), image.width, image.height, image.width * 4, holder};
    return 1;
}

// Clearing the struct makes a second release of it do nothing. Copies of the struct share one
// holder, so only one of them may be released.
void duck_texture_pixels_release(DuckTexturePixels* pixels) {
    if (!pixels) return;
    delete static_cast<ImageRef*>(pixels->holder);
    *pixels = DuckTexturePixels{};
}

// Works in three steps: list the images under the lock, decode them in parallel without it, then
// install them under the lock. Returns 1 when all are loaded, 0 when some are not, and -1 on an
// exception or when the cap is below what is already pinned.
int duck_texture_pack_preload(DuckTexturePack* pack, uint64_t cap_bytes, uint32_t threads,
                              TexturePreloadStats* stats) {
    if (stats) *stats = TexturePreloadStats{};
    if (!pack) return -1;
    Worker& w = pack->worker;
    TexturePreloadStats s{};
    uint64_t pinned_bytes = 0;
    struct Item {
        uint64_t n;
        std::string path;
        // 1 is decoded, 2 is failed and 3 is over the cap. Starting at 2 means an item whose work
        // breaks off counts as failed.
        int status = 2;
        std::shared_ptr<Image> image;
    };
    auto finish = [&](int result) {
        // Failures are whatever is left over: 10 images with 2 over the cap and 7 loaded make 1
        // failed.
        s.failed = s.images - s.over_cap - s.loaded;
        s.bytes = pinned_bytes;
        if (stats) *stats = s;
        return result;
    };
    try {
        std::vector<Item> items;
        uint64_t budget;
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            budget = w.decode_budget;
            for (const auto& [n, d] : w.decodes)
                if (d.pinned) pinned_bytes += bytes_of(d);
            for (size_t i = 0; i < pack->entries.size(); ++i) {
                if (pack->entries[i].ambiguous) continue;
                ++s.images;
                const auto slot = w.decodes.find(i + 1);
                if (slot != w.decodes.end() && slot->second.pinned) ++s.loaded;
                else items.push_back(Item{i + 1, pack->entries[i].path.string(), 2, nullptr});
            }
            if (cap_bytes < pinned_bytes) return finish(-1);
        }
        // Cannot wrap, because a cap below pinned_bytes has already returned.
        const uint64_t limit = cap_bytes - pinned_bytes;
        std::atomic<uint64_t> used{0};
        // Each call writes only to its own item; used is the one value the threads change
        // together.
        s.worker_errors = psx_texpreload::run(items.size(), threads, [&](uint64_t i) {
            Item& item = items[i];
            item.status = 2;
            std::vector<uint8_t> data;
            if (!read_file(item.path, data)) return;
            // The probe gives the dimensions, so room under the cap is reserved before the pixels
            // are decoded.
            TextureImageProbe probe;
            std::string error;
            if (!texture_image_probe(data.data(), data.size(), budget, probe, error)) return;
            const uint64_t need = uint64_t(probe.width) * probe.height * 4;
            uint64_t now = used.load();
            do {
                // Written as a subtraction so the sum cannot overflow: with limit 100, need 40 and
                // 70 used, 70 > 60 puts the image over the cap. When another thread changed used
                // first, the exchange reloads now and the test runs again.
                if (need > limit || now > limit - need) {
                    item.status = 3;
                    return;
                }
            } while (!used.compare_exchange_weak(now, now + need));
            DecodedTextureImage decoded;
            // The decoded size must equal the reservation, or the count in used would be wrong.
            if (texture_image_decode(data.data(), data.size(), need, decoded, error) && decoded.pixels.size() == need) {
                auto image = std::make_shared<Image>();
                image->width = decoded.width;
                image->height = decoded.height;
                image->pixels = std::move(decoded.pixels);
                item.image = std::move(image);
                item.status = 1;
                return;
            }
            // Hands the reservation back so that other images can use the room.
            used.fetch_sub(need);
        });
        std::lock_guard<std::mutex> lock(w.mutex);
        for (Item& item : items) {
            if (item.status == 3) {
                ++s.over_cap;
                continue;
            }
            if (item.status != 1) continue;
            // The slot is looked up again, since requests may have come in during the decoding.
            // Pinned slots are left as they are, and queued or decoding ones still belong to the
            // worker.
            auto slot = w.decodes.find(item.n);
            if (slot != w.decodes.end() &&
                (slot->second.pinned || slot->second.state == kQueued || slot->second.state == kDecoding))
                continue;
            if (slot == w.decodes.end()) slot = w.decodes.emplace(item.n, Decode{}).first;
            // Takes out the bytes of the unpinned image being replaced. The new bytes are not
            // added to held_bytes: pinned images are bounded by the preload cap, not by the decode
            // budget.
            w.held_bytes -= bytes_of(slot->second);
            const uint64_t bytes = item.image->pixels.size();
            slot->second = Decode{kReady, item.path, std::move(item.image), w.use_counter + 1, true};
            ++w.use_counter;
            ++w.pinned_count;
            ++w.decodes_completed;
            pinned_bytes += bytes;
            ++s.loaded;
        }
    } catch (...) {
        return finish(-1);
    }
    return finish(s.loaded == s.images ? 1 : 0);
}

}  // extern "C"
