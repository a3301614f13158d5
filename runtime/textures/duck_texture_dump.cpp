// DuckStation-layout texture dumping: draws record which part of a tracked source
// they sampled with which palette; the pack's worker writes each distinct texture
// once as an uncompressed PNG, published under its final name by a hard link.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "platform/png_write.h"
#include "runtime/textures/duck_texture_pack_internal.h"

namespace fs = std::filesystem;
using namespace duck_pack;

namespace {

// Applies to the whole pack, not to one source. At the limit record_usage dumps and drops the
// observations of other sources to make room.
constexpr uint64_t kMaxObservations = 8192;
constexpr size_t kMaxHistory = 8192;
// The wait in finalize_source compares with >, so a dump may still join when seven are queued, and
// the next one waits at eight.
constexpr size_t kMaxQueuedDumps = 7;
// 32 MiB of pixels. The sum includes the dump being written, since the worker subtracts its bytes
// only afterwards.
constexpr uint64_t kMaxQueuedDumpBytes = 33554432;

// Shared by all packs in the process, so two workers never choose the same temporary name.
std::atomic<uint64_t> dump_sequence{0};
std::mutex png_writer_mutex;

// Scales 0..31 to 0..255 with rounding, using a multiply and shift instead of a division by 31: 16
// gives 132 and 31 gives 255.
uint8_t c5to8(uint32_t v) { return uint8_t(((v * 255 + 15) * 16913) >> 19); }

// RGBA8 in stored zlib blocks: cheap to write, valid everywhere.
bool write_png(FILE* file, const Image& image) {
    try {
        return png_write_rgba(file, image.pixels.data(), int(image.width), int(image.height));
    } catch (...) {
        return false;
    }
}

// Empty on success, else the worker's error text.
std::string write_dump(const Dump& dump) {
    // The temporary file sits beside the final one, because a hard link cannot cross file systems.
    const std::string temp = dump.path.string() + ".partial-" + std::to_string(++dump_sequence);
    std::error_code ec;
    fs::create_directories(dump.path.parent_path(), ec);
    if (ec) return "cannot create texture dump directory: " + ec.message();
    std::error_code status_ec;
    // symlink_status does not follow links, so anything under the final name, even a dangling
    // link, counts as already dumped and is left alone.
    const fs::file_status status = fs::symlink_status(dump.path, status_ec);
    if (!status_ec && status.type() != fs::file_type::not_found) return {};
    // O_EXCL refuses a leftover file of the same name instead of writing into it.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create temporary texture dump PNG";
    FILE* file = ::fdopen(fd, "wb");
    // A failed fdopen leaves the descriptor open, so it has to be closed here along with removing
    // the file.
    if (!file) {
        ::close(fd);
        ::unlink(temp.c_str());
        return "cannot create temporary texture dump PNG";
    }
    bool ok;
    {
        std::lock_guard<std::mutex> lock(png_writer_mutex);
        ok = write_png(file, *dump.image);
    }
    // The call stands before && ok so that it runs even after a failed write; fclose must run in
    // any case to free the stream.
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return "cannot write texture dump PNG";
    }
    // link never replaces an existing file, and the name appears only once the PNG is complete.
    // EEXIST means another writer published it first, which is as good. errno has to be read
    // before unlink can change it.
    const bool linked = ::link(temp.c_str(), dump.path.c_str()) == 0 || errno == EEXIST;
    ::unlink(temp.c_str());
    return linked ? std::string() : std::string("cannot publish texture dump PNG");
}

// Dumps go before decodes, and stop is honoured only once no dumps are left: on shutdown queued
// dumps are still written, while queued decodes are dropped.
void worker_main(Worker* w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->wake.wait(lock, [&] { return w->stop || !w->dumps.empty() || !w->decode_queue.empty(); });
        if (w->dumps.empty()) {
            if (w->stop) return;
            decode_one(*w, lock);
            continue;
        }
        Dump dump = std::move(w->dumps.front());
        w->dumps.pop_front();
        // Marks the dump that has left the queue but is not on disk yet; without it a flush would
        // see an empty queue and return too early.
        w->busy = true;
        w->wake.notify_all();
        lock.unlock();
        std::string error;
        // An exception leaving the thread function would end the process, so each one becomes
        // error text.
        try {
            error = write_dump(dump);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "texture dump allocation failed";
        }
        lock.lock();
        // The error stays until duck_texture_pack_reset_dump clears it, and until then draws and
        // further dumps report failure.
        if (!error.empty()) w->error = error;
        w->queued_dump_bytes -= dump.image->pixels.size();
        w->busy = false;
        w->wake.notify_all();
    }
}

// Returns true when the draw added something: a new observation, a larger area, or the first
// semi-transparent use. False can also mean an error, which is then found in dump_error. r must
// lie inside the source, as the offsets are unsigned.
bool record_usage(DuckTexturePack& pack, Source& source, const Rect& r, const HdTextureDrawQuery& q, bool semi) {
    source.used = true;
    Observation o;
    // Kept relative to the source and in VRAM words, not texels.
    o.rect = {r.x - source.rect.x, r.y - source.rect.y, r.width, r.height};
    o.format = q.depth;
    o.clut_x = q.clut_x;
    o.clut_y = q.clut_y;
    o.semitransparent = semi;
    if (q.depth < 2) {
        // A palette must start on a multiple of 16 within the 1024 by 512 words of VRAM, or the
        // copy below would read past the end.
        if (q.clut_x % 16 != 0 || q.clut_x >= 1024 || q.clut_y >= 512) return false;
        // Cut at the right edge of VRAM: a 256-colour palette at x = 896 gets 1024 - 896 = 128
        // entries.
        o.entry_count = uint16_t(std::min<uint32_t>(q.depth == 0 ? 16 : 256, 1024 - q.clut_x));
        std::copy_n(q.vram + size_t(q.clut_y) * 1024 + q.clut_x, o.entry_count, o.palette.begin());
        o.palette_hash = duck_texture_hash_words_le(o.palette.data(), o.entry_count);
    }
    for (Observation& e : source.observations) {
        // The hash is a quick first test; comparing the colours themselves rules out two palettes
        // that share a hash.
        if (e.format != o.format || e.palette_hash != o.palette_hash || e.palette != o.palette) continue;
        // Equal colours at another palette position stay a separate observation.
        if (o.format < 2 && (e.clut_x != o.clut_x || e.clut_y != o.clut_y)) continue;
        Rect merged = o.rect;
        if (!e.rect.empty()) {
            // The result is the bounding box, so it can take in parts that were never drawn: x
            // 0..15 joined with x 32..39 gives a width of 40.
            const uint32_t x = std::min(e.rect.x, o.rect.x), y = std::min(e.rect.y, o.rect.y);
            merged = {x, y, std::max(e.rect.x + e.rect.width, o.rect.x + o.rect.width) - x,
                      std::max(e.rect.y + e.rect.height, o.rect.y + o.rect.height) - y};
        }
        const bool widened = merged.x != e.rect.x || merged.y != e.rect.y || merged.width != e.rect.width ||
                             merged.height != e.rect.height;
        e.rect = merged;
        // Only these two changes can alter what is dumped, so only they mark the source dirty
        // again.
        const bool result = widened || (semi && !e.semitransparent);
        e.semitransparent = e.semitransparent || semi;
        if (result) source.dirty = true;
        return result;
    }
    // Finalizing without keep empties a source's observations and lowers the count, so each round
    // makes progress. The source chosen may be the current one, which is why the new observation
    // is added only after the loop.
    while (pack.observation_count >= kMaxObservations) {
        auto it = std::find_if(pack.sources.begin(), pack.sources.end(), [&](const std::shared_ptr<Source>& s) {
            return s->pack == &pack && !s->observations.empty();
        });
        if (it == pack.sources.end()) {
            pack.dump_error = "palette record budget exhausted";
            return false;
        }
        if (!finalize_source(pack, **it, false)) return false;
    }
    source.observations.push_back(o);
    ++pack.observation_count;
    source.dirty = true;
    return true;
}

// The name and picture of one observation; false when it is not to be dumped.
bool build_dump(const DuckTexturePack& pack, const Source& source, const Observation& o, std::string& name,
                std::shared_ptr<Image>& image) {
    const DuckTexturePackConfig& c = pack.config;
    Rect region = o.rect;
    // For pages the configuration can widen the dump from the sampled part to the whole page.
    if (source.page && c.DumpFullTexturePages) region = {0, 0, source.rect.width, source.rect.height};
    if (o.format == duck_names::kC16 && !c.DumpC16Textures) return false;
    const uint32_t tpw = duck_names::texels_per_word(o.format);
    // From here widths are in texels, as the thresholds and the dump name use them, while word_at
    // still takes word columns.
    const uint32_t tw = region.width * tpw, h = region.height;
    if (tw < c.DumpTextureWidthThreshold || h < c.DumpTextureHeightThreshold) return false;
    const uint32_t sw = source.rect.width;
    auto word_at = [&](uint32_t row, uint32_t col) { return source.pixels[size_t(region.y + row) * sw + region.x + col]; };
    DuckTextureKey key{};
    key.kind = source.page ? duck_names::kTexPage : duck_names::kTexUpload;
    key.mode = o.format;
    key.semi_transparent = o.semitransparent && !c.DumpTextureForceAlphaChannel;
    // A page is named by the hash of just the dumped words; an upload keeps the hash of the whole
    // source, and the offsets in the key tell its parts apart.
    if (source.page) {
        std::vector<uint16_t> words;
        words.reserve(size_t(region.width) * h);
        for (uint32_t row = 0; row < h; ++row)
            for (uint32_t col = 0; col < region.width; ++col) words.push_back(word_at(row, col));
        key.hash = duck_texture_hash_words_le(words.data(), words.size());
    } else {
        key.hash = source.hash;
    }
    key.source_width = uint16_t(source.rect.width);
    key.source_height = uint16_t(source.rect.height);
    key.offset_x = uint16_t(region.x * tpw);
    key.offset_y = uint16_t(region.y);
    key.width = uint16_t(tw);
    key.height = uint16_t(h);
    key.palette_hash = o.palette_hash;
    const uint32_t bits = o.format == 0 ? 4 : 8, mask = o.format == 0 ? 15 : 255;
    if (o.format < 2) {
        key.palette_min = 0;
        key.palette_max = uint8_t(mask);
        if (c.ReducePaletteRange) {
            // Starting with lo at the top and hi at 0 lets the first index set both.
            uint32_t lo = mask, hi = 0;
            for (uint32_t row = 0; row < h; ++row)
                for (uint32_t col = 0; col < region.width; ++col) {
                    const uint16_t w = word_at(row, col);
                    for (uint32_t i = 0; i < tpw; ++i) {
                        const uint32_t index = (w >> (i * bits)) & mask;
                        lo = std::min(lo, index);
                        hi = std::max(hi, index);
                    }
                }
            // A palette cut at the edge of VRAM has fewer entries than the indices can reach, so
            // both ends are held to the last entry present.
            const uint32_t last = o.entry_count ? o.entry_count - 1u : 0u;
            hi = std::min(hi, last);
            lo = std::min(lo, last);
            key.palette_min = uint8_t(lo);
            key.palette_max = uint8_t(hi);
            key.palette_hash = hi < lo ? 0 : duck_texture_hash_words_le(o.palette.data(), hi - lo + 1);
        }
    }
    name = stem(key);
    // Tested before the picture is built, so a texture queued earlier costs only its name.
    if (name.empty() || pack.dump_history->names.count(name)) return false;
    image = std::make_shared<Image>();
    image->width = tw;
    image->height = h;
    image->pixels.resize(size_t(tw) * h * 4);
    uint8_t* p = image->pixels.data();
    for (uint32_t i = 0; i < h; ++i)
        for (uint32_t j = 0; j < tw; ++j, p += 4) {
            // The lowest bits are the leftmost texel: with 4-bit indices the word 0x4321 gives 1,
            // 2, 3, 4.
            const uint16_t word = word_at(i, j / tpw);
            const uint16_t colour =
                o.format < 2 ? o.palette[(word >> ((j % tpw) * bits)) & mask] : word;
            p[0] = c5to8(colour & 31);
            p[1] = c5to8((colour >> 5) & 31);
            p[2] = c5to8((colour >> 10) & 31);
            // Colour 0 is fully transparent. Bit 15 gives partial alpha, 143, only when the
            // texture was drawn semi-transparent; otherwise the texel is opaque.
            p[3] = c.DumpTextureForceAlphaChannel ? 255
                   : colour == 0                  ? 0
                   : (colour & 0x8000) && key.semi_transparent ? 143
                                                                : 255;
        }
    return true;
}

}  // namespace

namespace duck_pack {

// The callers hold the worker mutex, so the test and the start cannot be split by another caller.
void start_worker(DuckTexturePack& pack) {
    if (!pack.worker.thread.joinable()) pack.worker.thread = std::thread(worker_main, &pack.worker);
}

// Queues one dump per observation. With keep the observations stay, so later draws go on merging
// into them; without it they are dropped and their share of the pack's count is given back.
bool finalize_source(DuckTexturePack& pack, Source& source, bool keep) {
    if (source.pack != &pack) return true;
    for (const Observation& o : source.observations) {
        std::string name;
        std::shared_ptr<Image> image;
        // False here means filtered out or already dumped, which is no error.
        if (!build_dump(pack, source, o, name, image)) continue;
        const uint64_t bytes = image->pixels.size();
        Worker& w = pack.worker;
        std::unique_lock<std::mutex> lock(w.mutex);
        start_worker(pack);
        // The drawing thread waits here when the worker falls behind, which bounds the memory held
        // by pictures. An image larger than the byte limit is let in once no bytes are queued, or
        // it would wait for ever. An error ends the wait too.
        w.wake.wait(lock, [&] {
            return !w.error.empty() || !(w.dumps.size() > kMaxQueuedDumps ||
                                         (w.queued_dump_bytes > 0 && w.queued_dump_bytes + bytes > kMaxQueuedDumpBytes));
        });
        if (!w.error.empty()) {
            pack.dump_error = w.error;
            return false;
        }
        DumpHistory& history = *pack.dump_history;
        // The oldest name is forgotten first. Should its texture come up again it is queued again,
        // and write_dump then finds the existing file and leaves it.
        if (history.names.size() >= kMaxHistory) {
            history.names.erase(history.order.front());
            history.order.pop_front();
        }
        history.names.insert(name);
        history.order.push_back(name);
        w.queued_dump_bytes += bytes;
        w.dumps.push_back(Dump{pack.dump_dir / (name + ".png"), std::move(image)});
        ++pack.dumped_textures;
        w.wake.notify_one();
    }
    // Reached only when every observation was handled, so after an error the source stays dirty.
    source.dirty = false;
    if (!keep) {
        pack.observation_count -= source.observations.size();
        source.observations.clear();
    }
    return true;
}

}  // namespace duck_pack

extern "C" {

// Returns 1 when the draw recorded something new, 0 when it did not, and -1 with the error text
// filled in on failure.
int duck_texture_pack_dump_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semitransparent,
                                char* error, size_t error_size) {
    if (!pack || !query) return -1;
    try {
        const HdTextureDrawQuery& q = *query;
        Rect r;
        if (!draw_box(q, r)) return 0;
        {
            // The lock is confined to this block because recording may reach finalize_source,
            // which locks the same mutex.
            std::lock_guard<std::mutex> lock(pack->worker.mutex);
            if (!pack->worker.error.empty()) {
                error_text(error, error_size, pack->worker.error.c_str());
                return -1;
            }
        }
        // Comes before the 16-bit test, so sources count as used even when the draw itself is not
        // dumped.
        for (const Upload& u : pack->uploads)
            if (intersects(u.rect, r)) u.source->used = true;
        if (q.depth == duck_names::kC16 && !pack->config.DumpC16Textures) return 0;
        int result = 0;
        const bool semi = semitransparent != 0;
        if (pack->config.DumpTexturePages) {
            auto page = std::find_if(pack->page_sources.begin(), pack->page_sources.end(), [&](const PageSource& p) {
                // Direct 16-bit pages have no palette, so the palette position is part of a page's
                // identity only for the other depths.
                return p.format == q.depth && p.source->rect.x == q.page_x && p.source->rect.y == q.page_y &&
                       (q.depth == 2 || (p.clut_x == q.clut_x && p.clut_y == q.clut_y));
            });
            std::shared_ptr<Source> source;
            if (page != pack->page_sources.end()) {
                source = page->source;
            } else {
                // In words; each choice spans 256 texels, as with 64 words of four 4-bit texels.
                const uint32_t width = q.depth == 0 ? 64 : q.depth == 1 ? 128 : 256;
                source = capture_source(*pack, Rect{q.page_x, q.page_y, width, 256}, q.vram, true);
                if (source) pack->page_sources.push_back(PageSource{source, q.depth, q.clut_x, q.clut_y});
            }
            if (source) result = record_usage(*pack, *source, r, q, semi) ? 1 : 0;
        } else {
            // Snapshot the list: recording may finalize sources but never changes the uploads.
            const std::vector<Upload> uploads = pack->uploads;
            for (const Upload& u : uploads) {
                if (!intersects(u.rect, r)) continue;
                // Only the overlap is recorded: a draw at x 100..149 over an upload starting at
                // 120 and 64 wide gives x = 120 and width 30.
                const uint32_t x = std::max(r.x, u.rect.x), y = std::max(r.y, u.rect.y);
                const Rect part{x, y, std::min(r.x + r.width, u.rect.x + u.rect.width) - x,
                                std::min(r.y + r.height, u.rect.y + u.rect.height) - y};
                if (record_usage(*pack, *u.source, part, q, semi)) result = 1;
            }
        }
        // record_usage returns false for errors as well as for nothing new, so the error has to be
        // looked up here.
        if (!pack->dump_error.empty()) {
            error_text(error, error_size, pack->dump_error.c_str());
            return -1;
        }
        ++pack->draw_count;
        const auto now = std::chrono::steady_clock::now();
        // At most one checkpoint a second, and only on every 256th draw, keeps picture building
        // out of most draws.
        if (pack->draw_count % 256 == 0 && now >= pack->next_checkpoint) {
            if (duck_texture_pack_checkpoint_dumps(pack, error, error_size) < 0) return -1;
            pack->next_checkpoint = now + std::chrono::seconds(1);
        }
        return result;
    } catch (const std::exception& e) {
        error_text(error, error_size, e.what());
    } catch (...) {
        error_text(error, error_size, "texture dump allocation failed");
    }
    return -1;
}

// Dumps what changed since the last time but keeps the observations, so textures reach the disk
// while drawing goes on. It only queues the work and does not wait for the files.
int duck_texture_pack_checkpoint_dumps(DuckTexturePack* pack, char* error, size_t error_size) {
    if (!pack) return -1;
    bool ok = true;
    try {
        // The copy of the list keeps every source alive during the loop. finalize_source stands
        // before && ok so that one failure does not skip the rest.
        for (const auto& source : std::deque<std::shared_ptr<Source>>(pack->sources))
            if (source->dirty) ok = finalize_source(*pack, *source, true) && ok;
    } catch (const std::exception& e) {
        error_text(error, error_size, e.what());
        return -1;
    } catch (...) {
        error_text(error, error_size, "texture dump checkpoint allocation failed");
        return -1;
    }
    if (!ok) {
        error_text(error, error_size, pack->dump_error.c_str());
        return -1;
    }
    return 1;
}

// Unlike a checkpoint this takes clean sources too, drops their observations, and returns only
// when the worker has written all queued dumps.
int duck_texture_pack_flush_dumps(DuckTexturePack* pack, char* error, size_t error_size) {
    if (!pack) return -1;
    bool ok = true;
    try {
        for (const auto& source : std::deque<std::shared_ptr<Source>>(pack->sources))
            ok = finalize_source(*pack, *source, false) && ok;
    } catch (const std::exception& e) {
        error_text(error, error_size, e.what());
        return -1;
    } catch (...) {
        error_text(error, error_size, "texture dump finalization allocation failed");
        return -1;
    }
    Worker& w = pack->worker;
    std::unique_lock<std::mutex> lock(w.mutex);
    // Queued decodes are not waited for.
    w.wake.wait(lock, [&] { return w.dumps.empty() && !w.busy; });
    if (!w.error.empty()) {
        error_text(error, error_size, w.error.c_str());
        return -1;
    }
    if (!ok) {
        error_text(error, error_size, pack->dump_error.c_str());
        return -1;
    }
    return 1;
}

// Flushes first, so what was recorded so far is dumped under the old history. With a new history
// the same textures can be queued again, though files already on disk are kept.
void duck_texture_pack_reset_dump(DuckTexturePack* pack) {
    if (!pack) return;
    duck_texture_pack_flush_dumps(pack, nullptr, 0);
    pack->dump_history = std::make_shared<DumpHistory>();
    // Both errors are cleared after the flush, since the flush itself can set them.
    pack->dump_error.clear();
    std::lock_guard<std::mutex> lock(pack->worker.mutex);
    pack->worker.error.clear();
}

}  // extern "C"
