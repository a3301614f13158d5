#include "runtime/cpu/decoded_code.h"

#include <cstdlib>

namespace interp {

DecodedPage* g_decoded_ram[ram_watch::PAGES];
DecodedPage* g_decoded_rom[ROM_PAGES];

namespace {

// Entries start as the decode of 0xFFFFFFFF, so an entry is usable exactly
// when its word equals memory's: no separate "filled" test on the hot path.
void fill_blank(DecodedPage& page)
{
    const Decoded blank = decode(BLANK_WORD);
    for (Decoded& d : page.insn) d = blank;
}

// Where decodes go when no page can be allocated: entries are still only used
// for the word they hold, so sharing one page among all costs speed only.
DecodedPage* scratch_page()
{
    static DecodedPage* page = [] {
        static DecodedPage storage;
        fill_blank(storage);
        return &storage;
    }();
    return page;
}

}  // namespace

DecodedPage* table_for(DecodedPage** slot)
{
    if (*slot) return *slot;
    auto* page = static_cast<DecodedPage*>(std::malloc(sizeof(DecodedPage)));
    if (!page) return scratch_page();
    fill_blank(*page);
    *slot = page;
    return page;
}

const Decoded& decode_into_cache(uint32_t pc, uint32_t word)
{
    DecodedPage** slot;
    source_word(pc, slot);
    Decoded& d = table_for(slot)->insn[(pc >> 2) & (PAGE_WORDS - 1)];
    d = decode_at(pc, word);
    return d;
}

void forget_decoded(uint32_t pc)
{
    DecodedPage** slot;
    page_source(pc, slot);
    if (*slot) (*slot)->insn[(pc >> 2) & (PAGE_WORDS - 1)] = decode(BLANK_WORD);
}

}  // namespace interp
