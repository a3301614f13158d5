/*
 * Gathers what is needed to write down the code that ran in a stretch of RAM, as private copies or
 * as a view of live memory. snapshot_create copies RAM and the evidence bitmaps and derives the
 * page bitmap from its own copy, while live_view points at the live buffers. Both lead to a
 * SnapshotView, which owns nothing and is valid only while its buffers live. clear_page_evidence
 * wipes the live bits, so whatever is to be kept must be copied or written before it runs.
 */
#include "setup/overlay_capture/capture_snapshot.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/native/dirty_ram.h"

namespace overlay_capture {

bool page_ran_code(const uint8_t* exec, uint32_t page)
{
    const uint8_t* p = exec + page * dirty_ram::PAGE_PC_BYTES;
    for (uint32_t i = 0; i < dirty_ram::PAGE_PC_BYTES; ++i)
        if (p[i]) return true;
    return false;
}

namespace {

// One bit per RAM page that ran code in [lo, hi) (one page more on each side
// with widen, so a routine straddling the border keeps its neighbour).
void window_pages(const uint8_t* exec, uint32_t lo, uint32_t hi, bool widen, std::vector<uint32_t>& pages)
{
    const uint32_t ram = memory_get_ram_bytes();
    const uint32_t ram_pages = ram >> 12;
    pages.assign((ram_pages + 31) / 32, 0);
    hi = std::min(hi, ram);
    if (lo >= hi) return;
    uint32_t last = (hi - 1) >> 12, first = lo >> 12;
    // Both sides are bounded: [0x10000, 0x11000) is page 16 and widens to 15 through 17, while
    // page 0 and the last RAM page gain nothing on their outer side.
    if (widen && last + 1 < ram_pages) ++last;
    if (widen && lo >= 4096) --first;
    for (uint32_t p = first; p <= last; ++p)
        if (page_ran_code(exec, p)) pages[p >> 5] |= 1u << (p & 31);
}

}  // namespace

SnapshotView CaptureSnapshot::view() const
{
    const size_t plane = seg.size() / 3;
    return {ram.data(),   uint32_t(ram.size()),
            exec.data(),  dispatch.data(),
            {seg.data(), seg.data() + plane, seg.data() + 2 * plane},
            pages.data(), uint32_t(pages.size())};
}

std::unique_ptr<CaptureSnapshot> snapshot_create(uint32_t lo, uint32_t hi)
{
    try {
        auto s = std::make_unique<CaptureSnapshot>();
        const uint32_t ram = memory_get_ram_bytes();
        s->ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + ram);
        s->dispatch.assign(g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_dispatch_pc_bitmap + dirty_ram::PC_BITMAP_BYTES);
        s->seg.resize(3 * size_t(dirty_ram::PC_BITMAP_BYTES));
        for (int i = 0; i < 3; ++i)
            std::memcpy(s->seg.data() + size_t(i) * dirty_ram::PC_BITMAP_BYTES, g_dirty_ram_dispatch_seg_bitmap[i],
                        dirty_ram::PC_BITMAP_BYTES);
        s->exec.assign(g_dirty_ram_exec_pc_bitmap, g_dirty_ram_exec_pc_bitmap + dirty_ram::PC_BITMAP_BYTES);
        window_pages(s->exec.data(), lo, hi, true, s->pages);
        // Taken last, so a failed copy uses up no number.
        s->sequence = next_sequence();
        return s;
    } catch (...) {
        return nullptr;
    }
}

SnapshotView live_view(uint32_t lo, uint32_t hi, bool widen, std::vector<uint32_t>& pages)
{
    // Has to run before pages.data() is read, since assign may move the buffer. The caller keeps
    // pages alive as long as the view.
    window_pages(g_dirty_ram_exec_pc_bitmap, lo, hi, widen, pages);
    return {memory_get_ram_ptr(),
            memory_get_ram_bytes(),
            g_dirty_ram_exec_pc_bitmap,
            g_dirty_ram_dispatch_pc_bitmap,
            {g_dirty_ram_dispatch_seg_bitmap[0], g_dirty_ram_dispatch_seg_bitmap[1], g_dirty_ram_dispatch_seg_bitmap[2]},
            pages.data(),
            uint32_t(pages.size())};
}

// Works on whole pages with last_page included; page numbers past the bitmaps are cut off by the
// loop condition.
void clear_page_evidence(uint32_t first_page, uint32_t last_page)
{
    for (uint32_t p = first_page; p <= last_page && p < dirty_ram::PAGES; ++p) {
        const size_t at = size_t(p) * dirty_ram::PAGE_PC_BYTES;
        std::memset(g_dirty_ram_exec_pc_bitmap + at, 0, dirty_ram::PAGE_PC_BYTES);
        std::memset(g_dirty_ram_dispatch_pc_bitmap + at, 0, dirty_ram::PAGE_PC_BYTES);
        for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) std::memset(plane + at, 0, dirty_ram::PAGE_PC_BYTES);
        ram_exec_page_forget(p);
    }
}

}  // namespace overlay_capture
