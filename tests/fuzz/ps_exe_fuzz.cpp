/*
 * Copies the input into a vector and runs the PS1 executable parser over it.
 */
#include <vector>

#include "setup/ps1_exe_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    (void)Lumivane::PS1ExeParser::parse_buffer(bytes, error);
    return 0;
}
