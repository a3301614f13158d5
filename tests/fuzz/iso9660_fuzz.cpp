// A disc image as the CD-ROM and the launcher read it: the volume, SYSTEM.CNF and a file by name.
#include <vector>

#include "runtime/disc/disc_image_reader.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FuzzFile file(data, size, ".iso");
    PS1::ISOReader disc;
    if (!disc.Open(file.path())) return 0;
    std::vector<uint8_t> out(64 * 1024);
    (void)disc.ReadFile("SYSTEM.CNF", out.data(), out.size());
    PS1::ISOFileEntry entry;
    if (disc.FindFile("DATA/MOVIE.STR", entry)) (void)disc.ReadFile("DATA/MOVIE.STR", out.data(), out.size());
    return 0;
}
