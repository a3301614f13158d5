/*
 * Opens the input as a CHD image and reads up to its first eight hunks, turning away hunk sizes of
 * zero or above 1 MiB.
 */
#include <vector>

#include "runtime/disc/chd_file.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FuzzFile file(data, size, ".chd");
    PS1::ChdFile chd;
    if (chd.open(file.path()) != PS1::ChdError::None) return 0;
    if (chd.hunk_bytes() == 0 || chd.hunk_bytes() > (1u << 20)) return 0;
    std::vector<uint8_t> hunk(chd.hunk_bytes());
    for (uint32_t i = 0; i < chd.hunk_count() && i < 8; ++i) (void)chd.read_hunk(i, hunk.data());
    return 0;
}
