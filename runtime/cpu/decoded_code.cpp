#include "runtime/cpu/decoded_code.h"

#include <cstdlib>

namespace interp {

DecodedPage* g_decoded_ram[ram_watch::PAGES];
DecodedPage* g_decoded_rom[ROM_PAGES];

const Decoded& decode_into_cache(uint32_t pc, uint32_t word)
{
    DecodedPage** page;
    source_word(pc, page);
    if (!*page) {
        // Allocation failure only costs speed: the word is decoded each time.
        *page = static_cast<DecodedPage*>(std::calloc(1, sizeof(DecodedPage)));
        if (!*page) {
            static thread_local Decoded fallback;
            fallback = decode(word);
            return fallback;
        }
    }
    Decoded& d = (*page)->insn[(pc >> 2) & (PAGE_WORDS - 1)];
    d = decode(word);
    return d;
}

void decoded_cache_clear(void)
{
    for (DecodedPage*& p : g_decoded_ram) {
        std::free(p);
        p = nullptr;
    }
    for (DecodedPage*& p : g_decoded_rom) {
        std::free(p);
        p = nullptr;
    }
}

}  // namespace interp
