#pragma once
// Reader of the console's PS-X EXE boot programs: a 2048-byte header followed
// by the image that is copied to main RAM.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Lumivane {

struct PS1ExeHeader {
    static constexpr size_t kSize = 2048;
    static constexpr size_t kMagicOffset = 0x000;
    static constexpr size_t kPc0Offset = 0x010;
    static constexpr size_t kGp0Offset = 0x014;
    static constexpr size_t kTAddrOffset = 0x018;
    static constexpr size_t kTSizeOffset = 0x01C;
    static constexpr size_t kBAddrOffset = 0x028;
    static constexpr size_t kBSizeOffset = 0x02C;
    static constexpr size_t kSAddrOffset = 0x030;
    static constexpr size_t kSSizeOffset = 0x034;
    static constexpr size_t kSavedSpOffset = 0x038;
    static constexpr size_t kGuardMagicOffset = 0x7E0;
    static constexpr size_t kGuardBytesOffset = 0x7E8;

    std::array<uint8_t, kSize> bytes{};

    uint32_t word(size_t offset) const;
    void set_word(size_t offset, uint32_t value);
    uint32_t pc0() const { return word(kPc0Offset); }
    uint32_t t_addr() const { return word(kTAddrOffset); }
    uint32_t t_size() const { return word(kTSizeOffset); }
    uint32_t b_addr() const { return word(kBAddrOffset); }
    uint32_t b_size() const { return word(kBSizeOffset); }
};
static_assert(sizeof(PS1ExeHeader) == PS1ExeHeader::kSize);

struct PS1Executable {
    PS1ExeHeader header;
    std::vector<uint8_t> program;
    uint32_t analysis_guard_bytes = 0;

    bool validate(std::string& error) const;
};

class PS1ExeParser {
public:
    static constexpr size_t kMinimumSize = PS1ExeHeader::kSize + 4;

    static std::optional<PS1Executable> parse_file(const std::string& path, std::string& error);
    static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& buffer, std::string& error);
    static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

// Length of the analysis guard the toolkit may record in the header, 0 when none.
uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t program_size);

// Narrows the program size that static analysis considers ("game.text_size").
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t analysed_size, std::string& error);

}  // namespace Lumivane
