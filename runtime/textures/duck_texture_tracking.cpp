// DuckStation-layout upload and copy tracking: snapshots of what the game wrote
// into VRAM (sources, hashed once) and the VRAM rectangles that still show them.
#include <algorithm>

#include "runtime/textures/duck_texture_pack_internal.h"

using namespace duck_pack;

namespace {

// Smallest rectangle around both: {0, 0, 64, 16} and {0, 16, 64, 16} give {0, 0, 64, 32}.
Rect united(const Rect& a, const Rect& b) {
    if (a.empty()) return b;
    const uint32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x + a.width, b.x + b.width) - x, std::max(a.y + a.height, b.y + b.height) - y};
}

// A page is 256 texels wide. At 4, 2 or 1 texels per word that makes 64, 128 or 256 words.
uint32_t page_words(uint32_t format) { return format == 0 ? 64 : format == 1 ? 128 : 256; }

// The span is clipped at VRAM's right edge: 256 entries starting at x 900 leave 124 words. A start
// at 1024 or beyond gives an empty span, which touches nothing.
Rect palette_span(uint32_t format, uint32_t clut_x, uint32_t clut_y) {
    const uint32_t entries = format == 0 ? 16 : 256;
    return {clut_x, clut_y, std::min(entries, clut_x < 1024 ? 1024 - clut_x : 0), 1};
}

Rect match_page_rect(const MatchCache& m) {
    return {m.query.page_x, m.query.page_y, page_words(m.query.depth), 256};
}

// A write to a palette counts as well as one to the texels, since either changes how the page
// looks. Formats from 2 up have no palette to check.
bool page_source_touched(const PageSource& ps, const Rect& piece) {
    if (intersects(ps.source->rect, piece)) return true;
    for (const Observation& o : ps.source->observations)
        if (o.format < 2 && intersects(Rect{o.clut_x, o.clut_y, o.entry_count, 1}, piece)) return true;
    return false;
}

// The same test for a cached match, which takes the page and palette positions from its query.
bool match_touched(const MatchCache& m, const Rect& piece) {
    if (intersects(match_page_rect(m), piece)) return true;
    return m.query.depth < 2 && intersects(palette_span(m.query.depth, m.query.clut_x, m.query.clut_y), piece);
}

// Must run before a source leaves pack.sources, or an upload or page record would go on using a
// snapshot that is no longer counted.
void remove_source_references(DuckTexturePack& pack, const Source* s) {
    std::erase_if(pack.uploads, [&](const Upload& u) { return u.source.get() == s; });
    std::erase_if(pack.page_sources, [&](const PageSource& p) { return p.source.get() == s; });
}

}  // namespace

namespace duck_pack {

// Copies a rectangle out of VRAM into a new source, evicting the oldest sources until it fits. The
// rectangle must lie inside VRAM, as it is not checked here.
std::shared_ptr<Source> capture_source(DuckTexturePack& pack, const Rect& rect, const uint16_t* vram, bool page) {
    const uint64_t bytes = uint64_t(rect.width) * rect.height * 2;
    if (bytes > pack.hash_cache_bytes) {
        pack.dump_error = "upload snapshot exceeds bounded authoring budget";
        return nullptr;
    }
    // Uploads are limited separately from sources because splits can give one source many uploads.
    while (pack.snapshot_bytes + bytes > pack.hash_cache_bytes || pack.uploads.size() >= kMaxTracked ||
           pack.sources.size() >= kMaxTracked) {
        if (pack.sources.empty()) return nullptr;
        std::shared_ptr<Source> oldest = pack.sources.front();
        // An old source is let go just when it has been finalized. Otherwise the new capture is
        // refused.
        if (!finalize_source(pack, *oldest, false)) return nullptr;
        remove_source_references(pack, oldest.get());
        pack.snapshot_bytes -= oldest->pixels.size() * 2;
        pack.sources.pop_front();
        // Cached matches may rest on the uploads just removed.
        pack.match_cache.clear();
    }
    auto source = std::make_shared<Source>();
    source->rect = rect;
    source->page = page;
    source->pack = &pack;
    source->pixels.resize(size_t(rect.width) * rect.height);
    // VRAM rows are 1024 words apart, so a rectangle at (64, 2) starts at word 2112.
    for (uint32_t r = 0; r < rect.height; ++r)
        std::copy_n(vram + size_t(rect.y + r) * 1024 + rect.x, rect.width,
                    source->pixels.begin() + ptrdiff_t(size_t(r) * rect.width));
    // The whole VRAM is exactly 1048576 bytes, so a rectangle inside it is within the hashing
    // limit.
    source->hash = source->pixels.size() * 2 > 1048576
                       ? 0
                       : duck_texture_hash_words_le(source->pixels.data(), source->pixels.size());
    pack.snapshot_bytes += bytes;
    pack.sources.push_back(source);
    return source;
}

// Releases sources that no upload or page record refers to. The pointers are sorted once so that
// each source can be looked up by binary search.
void retire_unused(DuckTexturePack& pack) {
    std::vector<const Source*> in_use;
    for (const Upload& u : pack.uploads) in_use.push_back(u.source.get());
    for (const PageSource& p : pack.page_sources) in_use.push_back(p.source.get());
    std::sort(in_use.begin(), in_use.end());
    for (auto it = pack.sources.begin(); it != pack.sources.end();) {
        Source& s = **it;
        if (std::binary_search(in_use.begin(), in_use.end(), &s)) {
            ++it;
            continue;
        }
        if (finalize_source(pack, s, false)) {
            pack.snapshot_bytes -= s.pixels.size() * 2;
            it = pack.sources.erase(it);
        } else {
            // The source stays in the list and is tried again on the next call. An error already
            // recorded is not overwritten.
            if (pack.dump_error.empty()) pack.dump_error = "texture dump could not be finalized";
            ++it;
        }
    }
}

}  // namespace duck_pack

extern "C" {

// Forgets what a VRAM write has overwritten. The write is cut into pieces at the VRAM edges, and
// uploads overlapped by a piece are dropped or reduced to their remaining parts.
void duck_texture_pack_invalidate(DuckTexturePack* pack, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (!pack || w == 0 || h == 0) return;
    // A write larger than VRAM in either direction cannot be wrapped into four pieces, so tracking
    // is reset instead.
    if (w > 1024 || h > 512) {
        duck_texture_pack_reset_tracking(pack);
        return;
    }
    x %= 1024;
    y %= 512;
    const uint32_t wa = std::min(w, 1024 - x), ha = std::min(h, 512 - y);
    // For x 1000, y 0, width 64 and height 16, wa is 24. The pieces are {1000, 0, 24, 16} and {0,
    // 0, 40, 16}, and the other two have height 0 and are ignored.
    const Rect pieces[4] = {{x, y, wa, ha}, {0, y, w - wa, ha}, {x, 0, wa, h - ha}, {0, 0, w - wa, h - ha}};
    auto touched = [&](const Rect& piece) {
        for (const Upload& u : pack->uploads)
            if (intersects(u.rect, piece)) return true;
        for (const PageSource& p : pack->page_sources)
            if (page_source_touched(p, piece)) return true;
        for (const RectHash& r : pack->hash_cache)
            if (intersects(Rect{r.x, r.y, r.w, r.h}, piece)) return true;
        for (const MatchCache& m : pack->match_cache)
            if (match_touched(m, piece)) return true;
        return false;
    };
    // A write that hits nothing tracked or cached leaves the revision unchanged, so callers need
    // not redo their work.
    if (std::none_of(std::begin(pieces), std::end(pieces), touched)) return;
    ++pack->revision;
    bool changed = false;
    const int32_t max_splits = pack->config.MaxVRAMWriteSplits;
    for (const Rect& piece : pieces) {
        if (piece.empty()) continue;
        if (std::any_of(pack->uploads.begin(), pack->uploads.end(),
                        [&](const Upload& u) { return intersects(u.rect, piece); })) {
            std::vector<Upload> next;
            for (Upload& u : pack->uploads) {
                if (!intersects(u.rect, piece)) {
                    // Keeps the rebuilt list within kMaxTracked, even when earlier splits have
                    // made it grow.
                    if (next.size() <= kMaxTracked - 1) next.push_back(std::move(u));
                    else changed = true;
                    continue;
                }
                changed = true;
                // The limit of kMaxTracked - 3 leaves room for the four parts a split can add:
                // from 8188 uploads the list reaches 8192 at most.
                if (u.splits >= max_splits || contains(piece, u.rect) || next.size() >= kMaxTracked - 3) continue;
                const Rect r = u.rect;
                // The left and right parts are limited to the rows shared with the piece, so the
                // four parts do not overlap. Cutting {16, 16, 32, 32} out of {0, 0, 64, 64} leaves
                // {0, 0, 64, 16} above, {0, 48, 64, 16} below, {0, 16, 16, 32} left and {48, 16,
                // 16, 32} right.
                const uint32_t top = std::max(r.y, piece.y), bottom = std::min(r.y + r.height, piece.y + piece.height);
                // Parts share the source, so no pixels are copied. The source keeps its full
                // rectangle and hash.
                auto add = [&](Rect part) {
                    if (!part.empty()) next.push_back(Upload{u.source, part, u.splits + 1});
                };
                if (piece.y > r.y) add({r.x, r.y, r.width, piece.y - r.y});
                if (piece.y + piece.height < r.y + r.height)
                    add({r.x, piece.y + piece.height, r.width, r.y + r.height - (piece.y + piece.height)});
                if (piece.x > r.x) add({r.x, top, piece.x - r.x, bottom - top});
                if (piece.x + piece.width < r.x + r.width)
                    add({piece.x + piece.width, top, r.x + r.width - (piece.x + piece.width), bottom - top});
            }
            pack->uploads = std::move(next);
        }
        const size_t pages = pack->page_sources.size();
        // Page records are dropped whole; unlike uploads they are not split.
        std::erase_if(pack->page_sources, [&](const PageSource& p) { return page_source_touched(p, piece); });
        if (pack->page_sources.size() != pages) changed = true;
        std::erase_if(pack->hash_cache, [&](const RectHash& r) { return intersects(Rect{r.x, r.y, r.w, r.h}, piece); });
        std::erase_if(pack->match_cache, [&](const MatchCache& m) { return match_touched(m, piece); });
    }
    // A source can lose its last reference just when an upload or page record went away.
    if (changed) retire_unused(*pack);
}

// Call this after the write, because the snapshot is read from the VRAM passed in. Returns 1 when
// the upload is tracked.
int duck_texture_pack_track_upload(DuckTexturePack* pack, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                                   const uint16_t* vram, uint64_t vram_words) {
    if (!pack) return 0;
    // Comes before the checks below because even an upload that cannot be tracked has overwritten
    // older content.
    duck_texture_pack_invalidate(pack, x, y, w, h);
    if (!vram || vram_words < kVramWords || w == 0 || h == 0 || x + w > 1024 || y + h > 512) return 0;
    const Rect r{x, y, w, h};
    // Joins an image sent in strips into one source. Given a height limit of 16 or more, a 64x16
    // upload at y 0 followed by one at y 16 becomes a single 64x32 source. The limit applies to
    // the new strip, not to the joined size.
    if (!pack->uploads.empty()) {
        const Upload& last = pack->uploads.back();
        const Rect& s = last.source->rect;
        const bool below = s.x == x && s.width == w && s.y + s.height == y &&
                           h <= pack->config.MaxVRAMWriteCoalesceHeight;
        const bool beside = s.y == y && s.height == h && s.x + s.width == x &&
                            w <= pack->config.MaxVRAMWriteCoalesceWidth;
        // No splits means the earlier strip is still intact in VRAM, so the joined rectangle can
        // be read from there in one go.
        if (last.splits == 0 && !last.source->used && (below || beside)) {
            // Computed before the pop, since last and s refer to objects that the next two lines
            // may destroy.
            const Rect u = united(s, r);
            pack->uploads.pop_back();
            // Releases the old strip's snapshot first, so its bytes are available to the joined
            // one.
            retire_unused(*pack);
            auto source = capture_source(*pack, u, vram, false);
            if (!source) return 0;
            pack->uploads.push_back(Upload{source, u, 0});
            // A query cached before this upload might now give another result.
            pack->match_cache.clear();
            return 1;
        }
    }
    auto source = capture_source(*pack, r, vram, false);
    if (!source) return 0;
    pack->uploads.push_back(Upload{source, r, 0});
    pack->match_cache.clear();
    return 1;
}

// Flushes first because pending dumps are built from the sources cleared below.
void duck_texture_pack_reset_tracking(DuckTexturePack* pack) {
    if (!pack) return;
    const int flushed = duck_texture_pack_flush_dumps(pack, nullptr, 0);
    pack->uploads.clear();
    pack->page_sources.clear();
    pack->copy_updates.clear();
    pack->copy_pending = false;
    // After a failed flush the sources and their totals are kept together, so their data is not
    // lost and the byte count still fits the list.
    if (flushed >= 0) {
        pack->sources.clear();
        pack->snapshot_bytes = 0;
        pack->observation_count = 0;
    }
    pack->hash_cache.clear();
    pack->match_cache.clear();
    ++pack->revision;
}

// Call this before VRAM changes. It finalizes overlapped sources when copies are converted to
// writes, and records which uploads to capture again.
int duck_texture_pack_begin_copy(DuckTexturePack* pack, uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy,
                                 uint32_t w, uint32_t h, const uint16_t* vram, uint64_t vram_words) {
    if (!pack || !vram || vram_words < kVramWords) return 0;
    // Discards whatever a previous begin call without a matching end left behind.
    pack->copy_updates.clear();
    pack->copy_pending = false;
    if (w == 0 || h == 0 || sx + w > 1024 || sy + h > 512 || dx + w > 1024 || dy + h > 512) {
        // A copy that crosses a VRAM edge is not followed further, but its destination is still
        // overwritten.
        duck_texture_pack_invalidate(pack, dx, dy, w, h);
        return 0;
    }
    if (pack->config.ConvertCopiesToWrites) {
        const Rect d{dx, dy, w, h};
        for (const Upload& u : pack->uploads) {
            if (!intersects(u.rect, d)) continue;
            if (!finalize_source(*pack, *u.source, false)) return 0;
            // Uploads that overlap the destination partly are not recorded; the invalidation below
            // cuts or drops them.
            if (contains(u.rect, d)) pack->copy_updates.push_back(CopyUpdate{u.source->rect, u.rect, u.splits});
        }
        // Recorded uploads are removed before the invalidation, which would otherwise split them
        // and leave parts beside the newly captured one.
        std::erase_if(pack->uploads, [&](const Upload& u) { return contains(u.rect, d); });
    }
    duck_texture_pack_invalidate(pack, dx, dy, w, h);
    // Set even when no upload was recorded, so the end call still raises the revision.
    pack->copy_pending = true;
    return 1;
}

// Call this once VRAM holds the copied data, since the recorded rectangles are captured from it.
int duck_texture_pack_end_copy(DuckTexturePack* pack, const uint16_t* vram, uint64_t vram_words) {
    if (!pack || vram_words < kVramWords || !vram || !pack->copy_pending) return 0;
    pack->copy_pending = false;
    for (const CopyUpdate& c : pack->copy_updates) {
        // The full source rectangle is captured, even if the upload shows just a part of it.
        auto source = capture_source(*pack, c.source_rect, vram, false);
        if (!source) {
            pack->copy_updates.clear();
            return 0;
        }
        pack->uploads.push_back(Upload{source, c.upload_rect, c.splits});
    }
    pack->copy_updates.clear();
    pack->match_cache.clear();
    ++pack->revision;
    return 1;
}

// Replaces this pack's tracking with a copy of another's. The copy is built in local variables
// first, so a failure before the assignments leaves the present uploads in place.
int duck_texture_pack_copy_tracking(DuckTexturePack* pack, DuckTexturePack* from) {
    if (!pack || !from) return 0;
    if (pack == from) return 1;
    try {
        std::vector<Upload> uploads = from->uploads;
        std::vector<PageSource> page_sources = from->page_sources;
        std::deque<std::shared_ptr<Source>> queue;
        std::unordered_map<const Source*, std::shared_ptr<Source>> clones;
        uint64_t total_bytes = 0, total_observations = 0;
        const bool same_root = pack->root == from->root;
        auto clone_of = [&](const std::shared_ptr<Source>& s) {
            // Each source is cloned once and the clone reused, which keeps split uploads sharing
            // one snapshot. Sources without an upload or page record are not carried over.
            auto& slot = clones[s.get()];
            if (!slot) {
                slot = std::make_shared<Source>(*s);
                slot->pack = pack;
                // Another root has its own dump folder, so the copied observations count as not
                // yet written there.
                if (!same_root && !slot->observations.empty()) slot->dirty = true;
                queue.push_back(slot);
                total_bytes += slot->pixels.size() * 2;
                total_observations += slot->observations.size();
            }
            return slot;
        };
        for (Upload& u : uploads) u.source = clone_of(u.source);
        for (PageSource& p : page_sources) p.source = clone_of(p.source);
        if (total_bytes > pack->hash_cache_bytes) return 0;
        // The present sources are about to be replaced, so their pending dumps are written first.
        // The copy is given up if that fails.
        if (duck_texture_pack_flush_dumps(pack, nullptr, 0) < 0) return 0;
        pack->uploads = std::move(uploads);
        pack->page_sources = std::move(page_sources);
        pack->sources = std::move(queue);
        pack->snapshot_bytes = total_bytes;
        pack->observation_count = total_observations;
        if (same_root) pack->dump_history = from->dump_history;
    } catch (...) {
        return 0;
    }
    pack->copy_updates.clear();
    pack->copy_pending = false;
    // Cached hashes and matches describe the tracking that was just replaced.
    pack->hash_cache.clear();
    pack->match_cache.clear();
    ++pack->revision;
    return 1;
}

}  // extern "C"
