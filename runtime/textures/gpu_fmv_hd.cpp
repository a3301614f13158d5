// FMV frame replacement: movie folders listed in "liste.txt", each with an
// "index.bin" of per-frame luma signatures (and, in version 3, the disc sector
// each frame is delivered from) and numbered HD frames decoded on six workers
// into a 32-slot cache.
#include "runtime/textures/gpu_fmv_hd.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_read.h"
#include "platform/platform.h"
#include "runtime/textures/texture_image.h"

namespace fmv_hd {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxFileBytes = 67108864;
constexpr uint64_t kMaxSignatureBytes = 67108864;
// Caps the pixels held in ready slots plus those being decoded. A 1920x1080 frame takes 8294400
// bytes, so 32 of them come to 265420800 and still fit.
constexpr uint64_t kDecodeBudget = 268435456;
constexpr size_t kMaxMovies = 16;
constexpr size_t kSlots = 32;
constexpr int kWorkers = 6;
constexpr size_t kMaxRootChars = 1024;
constexpr size_t kMaxMovieChars = 1099;
// A lookup asks for the wanted frame and 27 more, 28 in all. This must stay below kSlots, or the
// requests of one lookup would evict each other.
constexpr int32_t kReadAhead = 27;
constexpr double kCyclesPerSecond = 33868800.0;
// Both thresholds are mean luma differences per signature cell. Tracking accepts more because it
// compares only a few neighbouring frames, while the search goes through whole movies and needs a
// closer match.
constexpr int32_t kTrackThreshold = 14;
constexpr int32_t kSearchThreshold = 9;
// Vertical shifts in reference lines, added to the movie's last good dy. Zero comes first because
// best_of stops early when the known offset still fits.
constexpr int32_t kDyOffsets[] = {0, -8, 8, -16, 16, -4, 4};

// Read from index.bin field by field. A ref size of 0 stands for the source's own size, and a
// region_x or region_y of -1 centres the region.
struct Header {
    uint32_t frames, sig_w, sig_h, hd_per_frame, rate_num, rate_den;
    uint32_t region_w, region_h, ref_w, ref_h;
    int32_t region_x, region_y, first_lba, last_lba;
};

struct Movie {
    std::string path;
    Header h{};
    std::vector<uint8_t> signatures;
    // One disc sector per source frame, strictly rising. Empty unless v3 is set.
    std::vector<uint32_t> timeline;
    bool v3 = false;
    // Offset of the last accepted match, where the next comparison with this movie starts.
    int32_t dy = 0;
};

// A slot goes from queued to decoding to ready or failed. slot_for may reuse it when empty, ready
// or failed, but not while a worker has it queued or in hand.
enum SlotState : int32_t { kEmpty = 0, kQueued = 1, kReady = 2, kFailed = 3, kDecoding = 4 };

struct Slot {
    int32_t movie = -1;
    int64_t frame = -1;
    int32_t state = kEmpty;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    // A last_use of 0 marks a slot that was not used yet, so it is picked before used ones. The
    // bytes are this slot's share of held_bytes.
    uint64_t last_use = 0, bytes = 0;
};

// The lock guards the slots, held_bytes, use_counter and stop, which workers share with lookup.
// The tracking and output fields are used without it by lookup, so lookups, resets and shutdown
// must not overlap. The movie list is filled before the workers start and cleared after they are
// joined, which lets them read it unlocked.
struct State {
    bool initialised = false, enabled = false;
    std::vector<Movie> movies;
    std::mutex lock;
    std::condition_variable work;
    bool stop = false;
    Slot slots[kSlots];
    uint64_t use_counter = 0, held_bytes = 0;
    std::vector<std::thread> workers;
    // Tracking.
    int32_t cur_movie = -1, cur_frame = -1;
    // Guest cycle at which the current source frame was first matched. The HD frames inside it are
    // timed from here.
    uint64_t clock_start = 0;
    bool have_timeline = false, first_query = true;
    GpuFmvHdTimeline last{};
    int32_t out_movie = -1;
    int64_t out_frame = -1;
    // A copy of the slot's pixels, so the caller's pointer outlives the slot being evicted by a
    // worker request.
    std::vector<uint8_t> out_pixels;
    uint32_t out_w = 0, out_h = 0;
    // Not reset by shutdown, so a restarted session does not hand out an old serial for new
    // pixels.
    uint64_t out_serial = 0;
    uint64_t decode_seen = 0;
    uint64_t queries = 0, hd_frames = 0, misses = 0;
    int32_t last_src_w = 0, last_src_h = 0, last_best_dist = -1, last_best_frame = -1;
};

State& st()
{
    static State s;
    return s;
}

// Little-endian read: bytes 78 56 34 12 give 0x12345678. The top byte is made unsigned before the
// shift, since a set high bit would not fit an int.
uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// An empty path means switched off, which the value "0" asks for. An unset or empty variable falls
// back to the folder under the base path.
fs::path find_root()
{
    if (const char* dir = std::getenv("PSX_FMV_HD_DIR"); dir && *dir) {
        if (std::strcmp(dir, "0") == 0) return fs::path();
        return fs::path(dir);
    }
    return fs::path(platform::base_path() + "fmv_hd");
}

bool legacy_allowed()
{
    const char* v = std::getenv("PSX_FMV_HD_LEGACY");
    return v && std::strcmp(v, "1") == 0;
}

// The movie is added to the list only after every check has passed, so a false return leaves the
// list and the running signature total as they were.
bool load_movie(State& s, const fs::path& folder, uint64_t& signature_bytes)
{
    if (s.movies.size() >= kMaxMovies || folder.string().size() >= kMaxRootChars) return false;
    std::vector<uint8_t> data;
    if (psx::read_file_bounded(folder / "index.bin", kMaxFileBytes, data, nullptr) != psx::FileReadStatus::Ok)
        return false;
    // The shorter header is 56 bytes, and the eight-byte tag must be readable before the version
    // is known. Version 3 needs 64.
    if (data.size() <= 55) return false;
    Movie m;
    if (std::memcmp(data.data(), "FMVHD003", 8) == 0) {
        if (data.size() < 64) return false;
        m.v3 = true;
    } else if (!(std::memcmp(data.data(), "FMVHD002", 8) == 0 && legacy_allowed())) {
        return false;
    }
    const uint8_t* p = data.data();
    Header& h = m.h;
    h.frames = u32(p + 8), h.sig_w = u32(p + 12), h.sig_h = u32(p + 16), h.hd_per_frame = u32(p + 20);
    h.rate_num = u32(p + 24), h.rate_den = u32(p + 28), h.region_w = u32(p + 32), h.region_h = u32(p + 36);
    h.ref_w = u32(p + 40), h.ref_h = u32(p + 44);
    h.region_x = int32_t(u32(p + 48)), h.region_y = int32_t(u32(p + 52));
    if (m.v3) h.first_lba = int32_t(u32(p + 56)), h.last_lba = int32_t(u32(p + 60));
    if (h.frames == 0 || h.sig_w < 1 || h.sig_w > 64 || h.sig_h < 1 || h.sig_h > 64) return false;
    // Because hd_per_frame is at least 1, this also keeps frames within int32_t, which the frame
    // casts in lookup and best_of depend on.
    if (h.hd_per_frame < 1 || h.hd_per_frame > 1073741823u || uint64_t(h.frames) * h.hd_per_frame > 2147483615ull)
        return false;
    if (h.region_w >= 8193 || h.region_h >= 8193 || h.ref_w >= 8193 || h.ref_h >= 8193) return false;
    if (h.region_x < -1 || h.region_x > 8192 || h.region_y < -1 || h.region_y > 8192) return false;
    if (m.v3 && (h.first_lba < 0 || h.last_lba < h.first_lba)) return false;
    const uint64_t header = m.v3 ? 64 : 56;
    // Computed in 64 bits so large header values can't wrap. With 1000 frames of 16x12 cells the
    // signatures take 192000 bytes and a version 3 timeline 4000, so the file must hold at least
    // 196064 with its header.
    const uint64_t sig = uint64_t(h.frames) * h.sig_w * h.sig_h;
    const uint64_t timeline = m.v3 ? uint64_t(h.frames) * 4 : 0;
    if (header + sig + timeline > data.size() || sig + timeline > kMaxSignatureBytes) return false;
    if (signature_bytes + sig + timeline > kMaxSignatureBytes) return false;
    m.signatures.assign(data.begin() + header, data.begin() + header + sig);
    for (uint64_t i = 0; i < (m.v3 ? h.frames : 0); ++i) {
        const uint32_t v = u32(p + header + sig + 4 * i);
        // The sectors must rise strictly, since best_of takes each frame to last until the next
        // one's sector.
        if (v > 1073741824u || (!m.timeline.empty() && v <= m.timeline.back())) return false;
        m.timeline.push_back(v);
    }
    signature_bytes += sig + timeline;
    m.path = folder.string();
    s.movies.push_back(std::move(m));
    return true;
}

// Takes one queued slot at a time, reads and decodes with the lock released, then takes the lock
// again to publish. Only claiming, budget changes and publishing are done under the lock.
void worker_loop(State& s)
{
    platform::thread_set_name("psx-fmv-hd");
    for (;;) {
        Slot* slot = nullptr;
        int32_t movie = -1;
        int64_t frame = -1;
        {
            std::unique_lock<std::mutex> g(s.lock);
            for (;;) {
                // Checked before looking for work, so on shutdown the slots still queued are
                // dropped.
                if (s.stop) return;
                for (Slot& c : s.slots)
                    if (c.state == kQueued) {
                        slot = &c;
                        break;
                    }
                if (slot) break;
                s.work.wait(g);
            }
            // Claims the slot. Other workers look for queued slots only and slot_for does not
            // evict a decoding one, so the pointer stays good while the lock is released.
            slot->state = kDecoding;
            movie = slot->movie;
            frame = slot->frame;
        }
        char name[32];
        // Pads to six digits, so frame 42 is read from 000042.jpg, or from 000042.png when the
        // first can't be read.
        std::snprintf(name, sizeof name, "%06lld", (long long)frame);
        const fs::path base = fs::path(s.movies[size_t(movie)].path) / "frames";
        std::vector<uint8_t> bytes;
        if (psx::read_file_bounded(base / (std::string(name) + ".jpg"), kMaxFileBytes, bytes, nullptr) !=
            psx::FileReadStatus::Ok)
            psx::read_file_bounded(base / (std::string(name) + ".png"), kMaxFileBytes, bytes, nullptr);
        TextureImageProbe probe;
        std::string error;
        bool ok = !bytes.empty() && texture_image_probe(bytes.data(), bytes.size(), kDecodeBudget, probe, error);
        const uint32_t w = probe.width, h = probe.height;
        const uint64_t need = ok ? uint64_t(w) * h * 4 : 0;
        bool reserved = false;
        {
            std::lock_guard<std::mutex> g(s.lock);
            // Space is reserved before decoding, so that six workers finishing together can't push
            // the total over the budget. A frame that doesn't fit ends up failed.
            reserved = ok && !s.stop && s.held_bytes + need <= kDecodeBudget;
            if (reserved) s.held_bytes += need;
        }
        std::vector<uint8_t> pixels;
        if (reserved) {
            DecodedTextureImage image;
            if (texture_image_decode(bytes.data(), bytes.size(), need, image, error)) pixels = std::move(image.pixels);
        }
        std::lock_guard<std::mutex> g(s.lock);
        const bool same = slot->movie == movie && slot->frame == frame && slot->state == kDecoding;
        const bool decoded = reserved && !pixels.empty();
        // Returns the reservation when no pixels will be stored. The min keeps the unsigned total
        // from wrapping below zero.
        if (reserved && (!decoded || s.stop || !same)) s.held_bytes -= std::min(s.held_bytes, need);
        if (s.stop) return;
        if (!same) continue;
        if (decoded) {
            slot->pixels = std::move(pixels);
            slot->width = uint32_t(w);
            slot->height = uint32_t(h);
            // The reservation now belongs to the slot and is given back when slot_for reuses it.
            slot->bytes = need;
            slot->state = kReady;
        } else {
            // A failed slot keeps its movie and frame, so slot_for finds it and does not queue the
            // same frame again until the slot is reused.
            slot->state = kFailed;
        }
    }
}

// Stops and joins the workers before touching the slots and movies they read without the lock,
// then puts the state back so that the next lookup initialises again. It must run before the
// program's statics are destroyed, because destroying a joinable std::thread terminates the
// process.
void shutdown(State& s)
{
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Set under the lock, so a worker that has just tested stop can't go to sleep after the
        // notify and miss it.
        s.stop = true;
    }
    s.work.notify_all();
    for (std::thread& t : s.workers)
        if (t.joinable()) t.join();
    s.workers.clear();
    for (Slot& slot : s.slots) slot = Slot{};
    s.movies.clear();
    s.held_bytes = 0;
    s.use_counter = 0;
    s.enabled = false;
    s.initialised = false;
    s.stop = false;
    s.cur_movie = s.cur_frame = -1;
    s.clock_start = 0;
    s.have_timeline = false;
    s.first_query = true;
    s.last = GpuFmvHdTimeline{};
    s.out_movie = -1;
    s.out_frame = -1;
    s.out_pixels.clear();
    s.out_pixels.shrink_to_fit();
    s.out_w = s.out_h = 0;
    s.queries = s.hd_frames = s.misses = 0;
    s.last_src_w = s.last_src_h = 0;
    s.last_best_dist = s.last_best_frame = -1;
}

// Marks itself done before anything can fail, so a missing folder or list is not tried again on
// each lookup. Only shutdown allows another attempt.
void initialise(State& s)
{
    s.initialised = true;
    const fs::path root = find_root();
    if (root.empty() || root.string().size() >= kMaxRootChars) return;
    std::string list;
    if (psx::read_file_bounded(root / "liste.txt", kMaxFileBytes, list, nullptr) != psx::FileReadStatus::Ok) return;
    uint64_t signature_bytes = 0;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t end = list.find_first_of("\r\n", at);
        const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Stepping past the end on the last line ends the loop. A CR LF pair gives an extra empty
        // line, which is skipped below.
        at = end == std::string::npos ? list.size() + 1 : end + 1;
        // Only plain folder names are accepted: a separator, a drive colon or a dot name could
        // lead out of the root.
        if (line.empty() || line[0] == '#' || line.find_first_of("/\\:") != std::string::npos || line == "." ||
            line == "..")
            continue;
        const fs::path folder = root / line;
        if (folder.string().size() > kMaxMovieChars) continue;
        // The result is not needed: a folder that fails to load is left out and the others still
        // count.
        load_movie(s, folder, signature_bytes);
    }
    if (s.movies.empty()) return;
    try {
        // Started only once the movie list is final, as the workers read it without the lock.
        for (int i = 0; i < kWorkers; ++i) s.workers.emplace_back(worker_loop, std::ref(s));
    } catch (...) {
        // Joins the threads that did start and clears the movies. Shutdown also resets
        // initialised, so it is set again to keep later lookups from retrying.
        shutdown(s);
        s.initialised = true;
        return;
    }
    s.enabled = true;
}

// Luma signature of the source for a movie at a vertical offset; false when the region leaves the source.
bool signature_of(const Movie& m, int32_t dy, const uint32_t* px, int32_t sw, int32_t sh, int32_t ew,
                  std::vector<uint8_t>& sig)
{
    const Header& h = m.h;
    // The region is given in reference coordinates and scaled to the source. For a 320x240 source,
    // a 640x480 reference and a 640x448 region, rw is 320 and rh is 224. A centred region_y gives
    // base 16, so ry is 8 at dy 0.
    const int64_t ref_w = h.ref_w ? h.ref_w : ew, ref_h = h.ref_h ? h.ref_h : sh;
    int64_t rw = ref_w ? int64_t(ew) * h.region_w / ref_w : 0;
    int64_t rh = ref_h ? int64_t(sh) * h.region_h / ref_h : 0;
    if (rw <= 0 || rw > ew) rw = ew;
    if (rh <= 0 || rh > sh) rh = sh;
    int64_t rx = h.region_x == -1 ? (ew - rw) / 2 : (ref_w ? int64_t(h.region_x) * ew / ref_w : 0);
    // Sideways the region is pushed back inside the source. Vertically it is refused below, since
    // dy is being searched and a moved region would be measured at the wrong offset.
    if (rx + rw > ew) rx = ew - rw;
    const int64_t base = h.region_y == -1 ? (int64_t(h.ref_h ? h.ref_h : sh) - int64_t(h.region_h ? h.region_h : rh)) / 2
                                          : h.region_y;
    const int64_t ry = ref_h ? int64_t(sh) * (base + dy) / ref_h : 0;
    if (ry < 0 || ry + rh > sh) return false;
    sig.assign(size_t(h.sig_w) * h.sig_h, 0);
    for (uint32_t r = 0; r < h.sig_h; ++r) {
        const int64_t y0 = ry + rh * r / h.sig_h, y1 = ry + rh * (r + 1) / h.sig_h;
        for (uint32_t c = 0; c < h.sig_w; ++c) {
            const int64_t x0 = rx + rw * c / h.sig_w, x1 = rx + rw * (c + 1) / h.sig_w;
            uint64_t sum = 0, n = 0;
            for (int64_t y = y0; y < y1; ++y)
                for (int64_t x = x0; x < x1; ++x) {
                    const uint32_t v = px[size_t(y) * size_t(sw) + size_t(x)];
                    // The weights add up to 256, so white comes out as exactly 255.
                    sum += (77u * ((v >> 16) & 255u) + 150u * ((v >> 8) & 255u) + 29u * (v & 255u)) / 256u;
                    ++n;
                }
            // When the region has fewer pixels than the grid has cells, some cells cover nothing
            // and are set to 0 instead of dividing by zero.
            sig[size_t(r) * h.sig_w + c] = uint8_t(n ? sum / n : 0);
        }
    }
    return true;
}

// A dist of -1 means that nothing was compared, so callers test for it before using a threshold.
struct Best {
    int32_t dist = -1, frame = -1, dy = 0;
};

// The best frame of a movie in [first, last] over the candidate offsets.
Best best_of(const Movie& m, int32_t first, int32_t last, const uint32_t* px, int32_t sw, int32_t sh, int32_t ew,
             const GpuFmvHdTimeline& t)
{
    Best best;
    const uint32_t cells = m.h.sig_w * m.h.sig_h;
    if (cells > 4096) return best;
    // A version 3 movie is considered only when the stream started inside its own sector range,
    // which tells apart movies with similar pictures.
    if (m.v3 && (t.stream_start_lba < m.h.first_lba || t.stream_start_lba > m.h.last_lba)) return best;
    std::vector<uint8_t> sig;
    for (int32_t off : kDyOffsets) {
        // Other offsets are tried only while the best is from 5 to 27. At 12 the search goes on to
        // -8, at 30 it gives up on this movie. It also ends when offset 0 found nothing to
        // compare.
        if (off != 0 && !(best.dist >= 5 && best.dist <= 27)) break;
        const int32_t dy = m.dy + off;
        if (!signature_of(m, dy, px, sw, sh, ew, sig)) continue;
        for (int32_t i = first; i <= last; ++i) {
            if (m.v3) {
                // Keeps the one frame whose sector has arrived while the next one's has not. With
                // sectors 100, 110 and 120 and delivered_lba 115, that is frame 1.
                if (int64_t(m.timeline[size_t(i)]) > t.delivered_lba) continue;
                if (size_t(i) + 1 < m.timeline.size() && int64_t(m.timeline[size_t(i) + 1]) <= t.delivered_lba) continue;
            }
            const uint8_t* ref = &m.signatures[size_t(i) * cells];
            uint64_t sum = 0;
            for (uint32_t k = 0; k < cells; ++k) sum += uint32_t(std::abs(int32_t(sig[k]) - int32_t(ref[k])));
            const int32_t d = int32_t(sum / cells);
            // The strict comparison keeps the earlier frame and the earlier offset on a tie.
            if (best.dist < 0 || d < best.dist) best = Best{d, i, dy};
        }
        if (best.dist >= 0 && best.dist < 5) break;
    }
    return best;
}

// Finds the slot of a frame or, with request set, queues it in the least recently used slot that
// is not busy. The caller must hold the lock. Null means not cached, or that all the slots are
// queued or decoding.
Slot* slot_for(State& s, int32_t movie, int64_t frame, bool request)
{
    for (Slot& slot : s.slots)
        if (slot.movie == movie && slot.frame == frame && slot.state != kEmpty) {
            // A plain look counts as use too, so frames near the playing position stay while older
            // ones are evicted.
            slot.last_use = ++s.use_counter;
            return &slot;
        }
    if (!request) return nullptr;
    Slot* pick = nullptr;
    for (Slot& slot : s.slots) {
        if (slot.state == kQueued || slot.state == kDecoding) continue;
        if (!pick || slot.last_use < pick->last_use) pick = &slot;
    }
    if (!pick) return nullptr;
    s.held_bytes -= std::min(s.held_bytes, pick->bytes);
    // Clearing alone would keep the vector's memory allocated although held_bytes no longer counts
    // it.
    pick->pixels.clear();
    pick->pixels.shrink_to_fit();
    pick->bytes = 0;
    pick->movie = movie;
    pick->frame = frame;
    pick->state = kQueued;
    pick->last_use = ++s.use_counter;
    s.work.notify_one();
    return pick;
}

// Drops the position only. The next lookup searches all the movies, while each movie's dy and the
// last output stay.
void forget_match(State& s)
{
    s.cur_movie = s.cur_frame = -1;
}

int32_t lookup(State& s, const uint32_t* px, int32_t sw, int32_t sh, int32_t effective, GpuFmvHdFrame* out,
               const GpuFmvHdTimeline& t)
{
    if (!out || sw < 1 || sw > 16384 || sh < 1 || sh > 16384 || !px) return 0;
    if (!s.initialised) initialise(s);
    if (!s.enabled) return 0;
    ++s.queries;
    // The comparison is limited to the effective width, but rows are still sw words apart. A value
    // that is not positive or not below sw means the full width.
    const int32_t ew = effective > 0 && effective < sw ? effective : sw;
    // A changed epoch or stream, or a clock running backwards, means that playback jumped, so the
    // frames around the old position are no longer good candidates.
    if (s.have_timeline && (t.epoch != s.last.epoch || t.stream_generation != s.last.stream_generation ||
                            t.guest_cycle < s.last.guest_cycle || t.frame_counter < s.last.frame_counter))
        forget_match(s);
    s.last = t;
    s.have_timeline = true;
    s.last_src_w = sw;
    s.last_src_h = sh;

    int32_t match_movie = -1;
    Best match;
    if (s.cur_movie >= 0 && s.cur_frame >= 0) {
        const Movie& m = s.movies[size_t(s.cur_movie)];
        const int32_t first = s.cur_frame < 4 ? 0 : s.cur_frame - 3;
        // The window runs from 3 frames back to 16 ahead, so at frame 100 it is 97 to 116, cut off
        // at the movie's ends.
        const int32_t last = std::min<int64_t>(int64_t(s.cur_frame) + 16, int64_t(m.h.frames) - 1);
        const Best b = best_of(m, first, last, px, sw, sh, ew, t);
        if (b.dist >= 0 && b.dist <= kTrackThreshold) match_movie = s.cur_movie, match = b;
        s.last_best_dist = b.dist;
        s.last_best_frame = b.frame;
    }
    // Runs when there was no position or tracking lost it. Each movie is compared in full, and on
    // equal distance the one listed first wins.
    if (match_movie < 0) {
        for (size_t i = 0; i < s.movies.size(); ++i) {
            const Best b = best_of(s.movies[i], 0, int32_t(s.movies[i].h.frames) - 1, px, sw, sh, ew, t);
            if (b.dist >= 0 && b.dist <= kSearchThreshold && (match_movie < 0 || b.dist < match.dist))
                match_movie = int32_t(i), match = b;
            if (b.dist >= 0 && (s.last_best_dist < 0 || b.dist < s.last_best_dist)) {
                s.last_best_dist = b.dist;
                s.last_best_frame = b.frame;
            }
        }
    }
    if (match_movie < 0) {
        ++s.misses;
        forget_match(s);
        return 0;
    }
    Movie& m = s.movies[size_t(match_movie)];
    m.dy = match.dy;
    s.last_best_dist = match.dist;
    s.last_best_frame = match.frame;
    // The clock restarts on a new source frame or a new decode. While the same picture is shown
    // again it keeps running, which moves playback through the HD frames belonging to it.
    if (match_movie != s.cur_movie || match.frame != s.cur_frame || s.first_query ||
        t.decode_count != s.decode_seen) {
        s.cur_movie = match_movie;
        s.cur_frame = match.frame;
        s.clock_start = t.guest_cycle;
    }
    s.first_query = false;
    s.decode_seen = t.decode_count;

    const uint32_t F = m.h.hd_per_frame;
    int64_t k = 0;
    if (F >= 2 && m.h.rate_num != 0) {
        const double elapsed = double(t.guest_cycle - s.clock_start) / kCyclesPerSecond;
        const double den = m.h.rate_den ? m.h.rate_den : 1;
        // With 4 HD frames per source frame, a rate of 15/1 and 1500000 cycles elapsed, the
        // product is about 2.66, so k is 2 and source frame 10 gives HD frame 42. The clamp holds
        // the last HD frame when the next source frame is late.
        k = std::clamp<int64_t>(int64_t(std::floor(m.h.rate_num * elapsed / den * F)), 0, int64_t(F) - 1);
    }
    const int64_t total = int64_t(m.h.frames) * F;
    const int64_t hd = k + int64_t(F) * match.frame;
    // Held until the return, because the ready slot could otherwise be changed while its pixels
    // are copied.
    std::lock_guard<std::mutex> g(s.lock);
    if (hd < total)
        for (int64_t f = hd; f <= std::min(hd + kReadAhead, total - 1); ++f) slot_for(s, match_movie, f, true);
    Slot* ready = nullptr;
    // Falls back to the nearest earlier frame that is decoded, at most two source frames back. For
    // HD frame 42 with F at 4 it tries 42 down to 34.
    for (int64_t f = hd, steps = 0; f >= 0 && steps <= int64_t(2) * F; --f, ++steps) {
        Slot* slot = slot_for(s, match_movie, f, false);
        if (slot && slot->state == kReady) {
            ready = slot;
            break;
        }
    }
    // Matched but not decoded yet: the position is kept and no miss is counted, so a later lookup
    // can still deliver.
    if (!ready) return 0;
    // Copies and raises the serial only when the chosen frame differs, so an unchanged serial lets
    // the caller skip its own upload.
    if (ready->movie != s.out_movie || ready->frame != s.out_frame) {
        s.out_pixels.assign(ready->pixels.begin(), ready->pixels.end());
        s.out_w = ready->width;
        s.out_h = ready->height;
        s.out_movie = ready->movie;
        s.out_frame = ready->frame;
        ++s.out_serial;
    }
    ++s.hd_frames;
    out->pixels = s.out_pixels.data();
    out->width = s.out_w;
    out->height = s.out_h;
    out->serial = s.out_serial;
    return 1;
}

}  // namespace

}  // namespace fmv_hd

using namespace fmv_hd;

extern "C" {

int32_t gpu_fmv_hd_lookup(const uint32_t* pixels, int32_t width, int32_t height, int32_t effective_width,
                          GpuFmvHdFrame* out, const GpuFmvHdTimeline* timeline)
{
    // Without a timeline all values are zero, so no time passes between such lookups and k stays
    // 0.
    const GpuFmvHdTimeline none{};
    try {
        return lookup(st(), pixels, width, height, effective_width, out, timeline ? *timeline : none);
    } catch (...) {
        // A C++ exception must not cross the C interface, so a failure such as running out of
        // memory is reported as no replacement.
        return 0;
    }
}

void gpu_fmv_hd_reset_tracking(void) { forget_match(st()); }

void gpu_fmv_hd_shutdown(void) { shutdown(st()); }

// Each pointer may be null. The counters start again from zero after a shutdown.
void gpu_fmv_hd_stats(uint64_t* hd_frames, uint64_t* queries, uint64_t* misses)
{
    const State& s = st();
    if (hd_frames) *hd_frames = s.hd_frames;
    if (queries) *queries = s.queries;
    if (misses) *misses = s.misses;
}

// Writes the fields without enclosing braces, for the caller to place in an object. As with
// snprintf, the result is the full length without the terminator, so a value of size or more means
// the text was cut. A null buffer only measures.
int32_t gpu_fmv_hd_debug_json(char* buffer, size_t size)
{
    const State& s = st();
    const int32_t dy = s.cur_movie >= 0 ? s.movies[size_t(s.cur_movie)].dy : 0;
    char scratch[1];
    char* out = buffer && size ? buffer : scratch;
    const size_t room = buffer && size ? size : sizeof scratch;
    return std::snprintf(out, room,
                         "\"init\":%d,\"enabled\":%d,\"movies\":%zu,\"queries\":%llu,\"hd_frames\":%llu,"
                         "\"misses\":%llu,\"last_src\":[%d,%d],\"last_best_dist\":%d,\"last_best_frame\":%d,"
                         "\"cur_src\":%d,\"dy\":%d,\"guest_cycle\":%llu,\"epoch\":%llu,\"stream_generation\":%llu,"
                         "\"stream_lba\":%d,\"delivered_lba\":%d,\"decode_serial\":%llu",
                         s.initialised ? 1 : 0, s.enabled ? 1 : 0, s.movies.size(), (unsigned long long)s.queries,
                         (unsigned long long)s.hd_frames, (unsigned long long)s.misses, s.last_src_w, s.last_src_h,
                         s.last_best_dist, s.last_best_frame, s.cur_frame, dy, (unsigned long long)s.last.guest_cycle,
                         (unsigned long long)s.last.epoch, (unsigned long long)s.last.stream_generation,
                         s.last.stream_start_lba, s.last.delivered_lba, (unsigned long long)s.last.decode_count);
}

}  // extern "C"
