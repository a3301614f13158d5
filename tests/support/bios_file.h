#pragma once
// Test helper: powers the machine's memory on with the BIOS image in a file.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/machine/machine.h"

namespace test_support {

inline std::vector<uint8_t> read_file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support

// 1 when the file holds a BIOS image the memory takes.
inline int machine_memory_init_file(const std::string& path)
{
    const std::vector<uint8_t> bytes = test_support::read_file_bytes(path);
    return machine_memory_init(bytes.data(), bytes.size());
}
