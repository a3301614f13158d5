/*
 * Gives the input to the cue sheet parser, then to the disc reader under the same path.
 */
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_image_reader.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const FuzzFile file(data, size, ".cue");
    (void)LumivaneV4::parse_cue_sheet(file.path());
    PS1::ISOReader disc;
    (void)disc.Open(file.path());
    return 0;
}
