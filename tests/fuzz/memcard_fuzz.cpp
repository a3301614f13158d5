// A card file as the player may hand it over: loaded into slot 1, read back
// frame by frame and summarised for the card manager. With
// BRINEFALL_FUZZ_SEED_DIR set, the start writes a freshly formatted card there.
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "runtime/devices/sio/memcard.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* dir = std::getenv("BRINEFALL_FUZZ_SEED_DIR"))
        (void)memcard_format_file((std::string(dir) + "/formatted.mcd").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzFile card(data, size, ".mcd");
    MemcardSummary summary{};
    (void)memcard_summary_path(card.path().c_str(), &summary);
    const MemcardInitOptions options{card.path().c_str(), 1, nullptr, 0};
    if (memcard_init_slots(nullptr, &options) == 0 && memcard_is_present(0)) {
        uint8_t frame[MEMCARD_FRAME_BYTES];
        for (int32_t f = 0; f < int32_t(MEMCARD_FRAMES); f += 97) (void)memcard_read_sector(0, f, frame);
    }
    (void)memcard_rebind_path(0, nullptr);
    return 0;
}
