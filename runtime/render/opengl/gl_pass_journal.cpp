// The decision for a VRAM write made during a render pass outside its
// rectangle, and the journal that lets the restore undo such writes.
#include <cstdlib>
#include <cstring>

#include "runtime/render/opengl/gl_passes.h"

namespace {

constexpr int32_t kEntries = 64;

bool inside(int32_t x, int32_t y, int32_t w, int32_t h, int32_t rx, int32_t ry, int32_t rw, int32_t rh)
{
    return x >= rx && y >= ry && x + w <= rx + rw && y + h <= ry + rh;
}

}  // namespace

extern "C" {

// Clips the rectangle in place and returns 0 when the write needs no saving, 1 when the clipped
// rectangle must first go to render_pass_journal_add, and 2 when it cannot be undone because
// journaling is off or the journal is full. An area counts as saved only if a single entry covers
// it, so a write across two entries is saved again.
int32_t render_pass_vram_policy(const RenderPassJournal* journal, int32_t pass_x, int32_t pass_y, int32_t pass_w,
                                int32_t pass_h, int32_t limit_w, int32_t limit_h, int32_t journaling, int32_t* x,
                                int32_t* y, int32_t* w, int32_t* h)
{
    if (*w <= 0 || *h <= 0) return 0;
    if (*x < 0) {
        *w += *x;
        *x = 0;
    }
    if (*y < 0) {
        *h += *y;
        *y = 0;
    }
    if (*x + *w > limit_w) *w = limit_w - *x;
    if (*y + *h > limit_h) *h = limit_h - *y;
    if (*w <= 0 || *h <= 0) return 0;
    if (inside(*x, *y, *w, *h, pass_x, pass_y, pass_w, pass_h)) return 0;
    if (!journaling || !journal) return 2;
    for (int32_t i = 0; i < journal->count; ++i)
        if (inside(*x, *y, *w, *h, journal->x[i], journal->y[i], journal->w[i], journal->h[i])) return 0;
    if (journal->count > kEntries - 1) return 2;
    if (journal->count == kEntries - 1) {
        // The last free entry saves the whole surface so nothing later needs another.
        *x = 0, *y = 0, *w = limit_w, *h = limit_h;
    }
    return 1;
}

// Copies the pixels as they are before the write and returns the entry's index, or -1 with no
// entry added. The rectangle must already be clipped, since it is not checked against the surface.
// Buffers only grow and are reused after a rollback.
int32_t render_pass_journal_add(RenderPassJournal* journal, const uint16_t* vram, int32_t stride, int32_t x,
                                int32_t y, int32_t w, int32_t h)
{
    if (!journal || !vram || w <= 0 || h <= 0 || journal->count >= kEntries) return -1;
    const int32_t i = journal->count;
    const uint32_t need = uint32_t(w) * uint32_t(h);
    if (journal->capacity[i] < need) {
        auto* grown = static_cast<uint16_t*>(std::realloc(journal->buffer[i], size_t(need) * 2));
        if (!grown) return -1;
        journal->buffer[i] = grown;
        journal->capacity[i] = need;
    }
    for (int32_t r = 0; r < h; ++r)
        std::memcpy(journal->buffer[i] + size_t(r) * size_t(w), vram + size_t(y + r) * size_t(stride) + size_t(x),
                    size_t(w) * 2);
    journal->x[i] = x, journal->y[i] = y, journal->w[i] = w, journal->h[i] = h;
    journal->count = i + 1;
    return i;
}

// Entries are undone newest first because they may overlap: if entry 0 saved A and entry 1 saved
// the B written over it, the last copy must put back A. The buffers are kept for the next pass.
void render_pass_journal_rollback(RenderPassJournal* journal, uint16_t* vram, int32_t stride)
{
    if (!journal) return;
    for (int32_t i = journal->count - 1; i >= 0 && vram; --i)
        for (int32_t r = 0; r < journal->h[i]; ++r)
            std::memcpy(vram + size_t(journal->y[i] + r) * size_t(stride) + size_t(journal->x[i]),
                        journal->buffer[i] + size_t(r) * size_t(journal->w[i]), size_t(journal->w[i]) * 2);
    journal->count = 0;
}

// Unlike the rollback this restores no pixels and gives the buffers back; capacity returns to 0 so
// that a later add allocates again.
void render_pass_journal_free(RenderPassJournal* journal)
{
    if (!journal) return;
    for (int32_t i = 0; i < kEntries; ++i) {
        std::free(journal->buffer[i]);
        journal->buffer[i] = nullptr;
        journal->capacity[i] = 0;
    }
    journal->count = 0;
}

}  // extern "C"
