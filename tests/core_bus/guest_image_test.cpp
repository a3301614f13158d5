// Loads a compiled guest program into RAM through the bus and checks every
// word against objdump's view of the same ELF.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_fixture.h"

namespace {

using bus_test::Bus;

std::map<uint32_t, uint32_t> objdump_words(const std::string& elf, const std::string& sections)
{
    std::map<uint32_t, uint32_t> words;
    const std::string cmd = "mipsel-linux-gnu-objdump -s " + sections + " " + elf + " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return words;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        // " 80010000 3c1d801f 37bdff00 ..." : address, then up to four groups of bytes in memory order
        std::istringstream in(line);
        std::string addr_text;
        if (!(in >> addr_text) || addr_text.size() != 8 || addr_text.find_first_not_of("0123456789abcdef") != std::string::npos)
            continue;
        uint32_t addr = uint32_t(std::stoul(addr_text, nullptr, 16));
        std::string group;
        for (int g = 0; g < 4 && (in >> group); ++g) {
            if (group.size() != 8 || group.find_first_not_of("0123456789abcdef") != std::string::npos) break;
            uint32_t w = 0;
            for (int b = 0; b < 4; ++b) w |= uint32_t(std::stoul(group.substr(2 * b, 2), nullptr, 16)) << (8 * b);
            words[addr] = w;
            addr += 4;
        }
    }
    pclose(p);
    return words;
}

TEST_F(Bus, GuestProgramLoadsThroughTheBusWordForWord)
{
    const std::string dir = GUEST_DIR;
    std::ifstream bin(dir + "/sum_words.bin", std::ios::binary);
    ASSERT_TRUE(bin) << "missing " << dir << "/sum_words.bin";
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(bin), {}};
    ASSERT_GE(image.size(), 16u);

    const uint32_t base = 0x80010000;
    for (size_t i = 0; i + 4 <= image.size(); i += 4) {
        const uint32_t w = image[i] | image[i + 1] << 8 | image[i + 2] << 16 | uint32_t(image[i + 3]) << 24;
        psx_write_word(base + uint32_t(i), w);
    }

    const auto words = objdump_words(dir + "/sum_words.elf", "-j .text -j .rodata -j .data");
    ASSERT_FALSE(words.empty()) << "objdump printed nothing";
    size_t checked = 0;
    for (const auto& [addr, w] : words) {
        if (addr + 4 > base + image.size()) continue;  // a partial trailing group
        EXPECT_EQ(psx_read_word(addr), w) << std::hex << addr;
        EXPECT_EQ(psx_read_word(addr + 0x20000000), w) << "uncached alias " << std::hex << addr;
        ++checked;
    }
    EXPECT_GE(checked, image.size() / 4 - 1);
    // The program's first instruction sets up the stack: lui sp, 0x801f.
    EXPECT_EQ(psx_read_word(base) >> 16, 0x3C1Du);
}

// The project's own boot ROM, as built: the bus serves its code at the reset
// vector through every segment alias, and the checksum covers the whole image.
TEST_F(Bus, BuiltBootRomIsServedAtTheResetVector)
{
    const std::string dir = std::string(GUEST_DIR) + "/../bios";
    std::ifstream rom(dir + "/openbios.bin", std::ios::binary);
    ASSERT_TRUE(rom) << "missing " << dir << "/openbios.bin";
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(rom), {}};
    ASSERT_EQ(image.size(), 524288u);
    machine_memory_init_file((dir + "/openbios.bin"));

    const auto words = objdump_words(dir + "/openbios.elf", "-j .text -j .rodata");
    ASSERT_FALSE(words.empty());
    for (const auto& [addr, w] : words) {
        EXPECT_EQ(psx_read_word(addr), w) << std::hex << addr;
        EXPECT_EQ(psx_read_word(addr & 0x1FFFFFFF), w) << std::hex << addr;
        uint32_t fetched = 0;
        EXPECT_EQ(memory_peek_instruction_word(addr, &fetched), 1);
        EXPECT_EQ(fetched, w);
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 4)
        sum += image[i] | image[i + 1] << 8 | image[i + 2] << 16 | uint32_t(image[i + 3]) << 24;
    EXPECT_EQ(memory_get_bios_checksum(), sum);
}

}  // namespace
