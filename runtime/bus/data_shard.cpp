/*
 * Records which bytes a guest call reads and writes. Each noted access is turned into an index,
 * flagged byte by byte in the maps, and its page is listed so that clearing can find it again. The
 * first access that cannot be reproduced poisons the recording, after which further notes do
 * nothing until the touched state is cleared.
 */
#include "runtime/bus/data_shard.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/memory.h"

namespace data_shard {

Recorder rec;

bool maps_ready()
{
    if (rec.rd_flag) return true;
    rec.rd_flag = static_cast<uint8_t*>(std::calloc(INDEX_SPACE, 1));
    rec.wr_flag = static_cast<uint8_t*>(std::calloc(INDEX_SPACE, 1));
    rec.rd_orig = static_cast<uint8_t*>(std::calloc(INDEX_SPACE, 1));
    if (rec.rd_flag && rec.wr_flag && rec.rd_orig) return true;
    // All three maps exist or none does, so testing rd_flag alone is enough on later calls.
    std::free(rec.rd_flag), std::free(rec.wr_flag), std::free(rec.rd_orig);
    rec.rd_flag = rec.wr_flag = rec.rd_orig = nullptr;
    return false;
}

void clear_touched()
{
    for (uint32_t i = 0; i < rec.npages; ++i) {
        const uint32_t page = rec.pages[i];
        // The last page is short: page 2048 starts at 0x800000 and only the 0x400 scratchpad bytes
        // follow. The rd_orig bytes may stay, as they count only where rd_flag is set.
        const uint32_t start = page << 12, len = std::min<uint32_t>(4096, INDEX_SPACE - start);
        std::memset(rec.rd_flag + start, 0, len);
        std::memset(rec.wr_flag + start, 0, len);
        rec.page_touched[page] = 0;
    }
    rec.npages = 0;
    rec.bytes_touched = 0;
    rec.poisoned = 0;
}

void poison(Poison why)
{
    // Only the first cause is counted for a recording.
    if (!g_ds_recording || rec.poisoned) return;
    rec.poisoned = 1;
    ++rec.captures_poisoned;
    rec.last_poison_key = rec.armed_key;
    ++rec.poison_counts[why];
}

uint8_t live_byte(uint32_t index)
{
    if (index >= SCRATCH_BASE) return memory_get_scratchpad_ptr()[index - SCRATCH_BASE];
    return g_psx_ram[index & g_psx_ram_mask];
}

}  // namespace data_shard

namespace {

using namespace data_shard;

// The index of a guest address; false for BIOS and above (ignored) and for
// device registers (poisoned).
bool index_of(uint32_t address, uint32_t* index, bool* ignored)
{
    // Dropping the segment bits makes 0x80010000 and 0xA0010000 the same index, 0x10000;
    // scratchpad address 0x1F800010 becomes 0x800010.
    const uint32_t phys = address & 0x1FFFFFFF;
    *ignored = false;
    if (phys < psxmem::RAM_WINDOW) {
        *index = phys & g_psx_ram_mask;
        return true;
    }
    if (phys >= 0x1F800000 && phys < 0x1F800400) {
        *index = SCRATCH_BASE + (phys - 0x1F800000);
        return true;
    }
    if (phys >= 0x1FC00000) {
        *ignored = true;
        return false;
    }
    poison(POISON_MMIO);
    return false;
}

bool touch(uint32_t index)
{
    const uint32_t page = index >> 12;
    // The page is listed before the budget check, so even the byte that exceeds the budget is
    // cleared later.
    if (!rec.page_touched[page]) {
        rec.page_touched[page] = 1;
        rec.pages[rec.npages++] = page;
    }
    if (++rec.bytes_touched > BUDGET) {
        poison(POISON_BUDGET);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint32_t g_ds_recording = 0;
static const uint8_t kNoException = 0;
// Points at a constant zero from the start, so the notes can dereference it without a null test.
const uint8_t* g_ds_exception_flag = &kNoException;

void ds_note_read(uint32_t address, int width)
{
    if (!g_ds_recording || rec.poisoned || !rec.rd_flag || *g_ds_exception_flag) return;
    uint32_t index;
    bool ignored;
    if (!index_of(address, &index, &ignored)) return;
    for (int i = 0; i < width; ++i, ++index) {
        // A byte already written is the call's own output, not an input; one already read keeps
        // its first value.
        if (index >= INDEX_SPACE || rec.rd_flag[index] || rec.wr_flag[index]) continue;
        rec.rd_flag[index] = 1;
        rec.rd_orig[index] = live_byte(index);
        if (!touch(index)) return;
    }
}

void ds_note_write(uint32_t address, int width)
{
    if (!g_ds_recording || rec.poisoned || !rec.wr_flag || *g_ds_exception_flag) return;
    uint32_t index;
    bool ignored;
    if (!index_of(address, &index, &ignored)) return;
    for (int i = 0; i < width; ++i, ++index) {
        // An earlier read does not matter here: such a byte is both input and output, and counts
        // twice towards the budget.
        if (index >= INDEX_SPACE || rec.wr_flag[index]) continue;
        rec.wr_flag[index] = 1;
        if (!touch(index)) return;
    }
}

void ds_note_dma_write(void) { poison(POISON_DMA); }
void ds_note_thread_switch(void) { poison(POISON_THREAD); }
void ds_note_mmio(void) { poison(POISON_MMIO); }

}  // extern "C"
