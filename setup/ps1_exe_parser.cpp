/*
 * Turns the bytes of a PS-X EXE into a PS1Executable whose header and program agree, and can later
 * shorten that program for static analysis. A file goes through a size-bounded read into
 * parse_buffer, which checks the header, copies the declared program bytes, decodes the guard
 * length and then validates the whole. Failures are told by the return value, not by the error
 * text: an entry point outside the image leaves a warning in error although parsing succeeds.
 * Nothing here clears error on success, so callers should pass it in empty.
 */
#include "setup/ps1_exe_parser.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/file_read.h"

namespace Lumivane {

namespace {

constexpr uint32_t kRamWindow = 0x800000;
// The segment, hole and offset masks split an address without overlap: 3 bits of segment, 6 bits
// that must be zero, 23 bits of offset into the 8 MiB window.
constexpr uint32_t kRamOffsetMask = 0x7FFFFF;
constexpr uint32_t kSegmentMask = 0xE0000000;
constexpr uint32_t kRamHoleMask = 0x1F800000;  // bits 23-28: beyond 8 MiB of RAM
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint32_t kKseg0 = 0x80000000;
constexpr uint32_t kKseg1 = 0xA0000000;
constexpr char kMagic[] = "PS-X EXE";
constexpr char kGuardMagic[] = "PSXRGRD1";
constexpr uint32_t kGuardMax = 4096;
constexpr uint32_t kPage = 4096;

// Accepts the same 8 MiB through its three segment views. 0x80010000 passes; 0x80800000 fails
// because bit 23 is set, and 0xC0010000 fails because its segment is none of the three.
bool in_main_ram(uint32_t addr)
{
    const uint32_t seg = addr & kSegmentMask;
    return (addr & kRamHoleMask) == 0 && (seg == 0 || seg == kKseg0 || seg == kKseg1);
}

const char* segment_name(uint32_t addr)
{
    // Callers pass addresses that in_main_ram has accepted, so whatever is neither KUSEG nor KSEG1
    // must be KSEG0.
    if (addr < 0x20000000) return "KUSEG";
    return (addr & kSegmentMask) == kKseg1 ? "KSEG1" : "KSEG0";
}

}  // namespace

// Header words are little-endian whatever the host: bytes 00 00 01 80 give 0x80010000. The offset
// is not checked, so it must leave four bytes inside the header, at most 2044.
uint32_t PS1ExeHeader::word(size_t offset) const
{
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
           uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

void PS1ExeHeader::set_word(size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

bool PS1ExeParser::validate_header(const PS1ExeHeader& h, std::string& error)
{
    // Eight bytes are compared, without the terminator of kMagic, since the header field need not
    // end in a zero. The message limits its read of the field for the same reason.
    if (std::memcmp(h.bytes.data() + PS1ExeHeader::kMagicOffset, kMagic, 8) != 0) {
        const char* magic = reinterpret_cast<const char*>(h.bytes.data());
        error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'",
                            std::string(magic, strnlen(magic, 8)));
        return false;
    }
    const uint32_t t_addr = h.t_addr(), t_size = h.t_size(), pc0 = h.pc0();
    if (!in_main_ram(t_addr)) {
        error = fmt::format("Invalid load address 0x{:08X}. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
                            "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF", t_addr);
        return false;
    }
    if (t_size == 0) {
        error = "Invalid file size: 0 bytes";
        return false;
    }
    // This limit comes before the sum below, which then stays under 16 MiB and cannot wrap.
    if (t_size > kRamWindow) {
        error = fmt::format("Suspicious file size: {} bytes (> 8 MiB main-RAM window)", t_size);
        return false;
    }
    // An image may end exactly at the top of the window: load offset 0x10000 with size 0x7F0000
    // gives 0x800000 and passes, while four bytes more fail.
    if ((t_addr & kRamOffsetMask) + t_size > kRamWindow) {
        error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x{:08X})", t_addr,
                            t_addr + t_size, (t_addr & kSegmentMask) + kRamWindow);
        return false;
    }
    if (!in_main_ram(pc0)) {
        error = fmt::format("Invalid entry point 0x{:08X}. Must be in main RAM (KUSEG, KSEG0 or KSEG1)", pc0);
        return false;
    }
    if ((pc0 & kSegmentMask) != (t_addr & kSegmentMask)) {
        error = fmt::format("Entry point 0x{:08X} ({}) and load address 0x{:08X} ({}) are in different segments; "
                            "an image has one link segment",
                            pc0, segment_name(pc0), t_addr, segment_name(t_addr));
        return false;
    }
    // With both addresses in one segment, plain comparison is meaningful. For a load address of
    // 0x80010000 and size 0x800, entry 0x800107FC is inside and 0x80010800 gets the warning. The
    // result is still true, because the entry code may be loaded later.
    if (pc0 < t_addr || pc0 - t_addr >= t_size) {
        error = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                            "This may indicate overlay-based loading.",
                            pc0, t_addr, t_addr + t_size);
    }
    return true;
}

bool PS1Executable::validate(std::string& error) const
{
    if (!PS1ExeParser::validate_header(header, error)) return false;
    const uint32_t t_addr = header.t_addr(), t_size = header.t_size();
    if (program.size() != t_size) {
        error = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", t_size, program.size());
        return false;
    }
    const uint32_t b_addr = header.b_addr(), b_size = header.b_size();
    if (b_size == 0) return true;
    // Segment bits are dropped so that views of the same memory compare equal: code at 0x80010000
    // and BSS at 0x00012000 are 0x2000 bytes apart.
    const uint32_t code_start = t_addr & kPhysicalMask;
    const uint32_t code_end = code_start + t_size;
    const uint32_t bss_start = b_addr & kPhysicalMask;
    // BSS that starts at or after the end of the image cannot overlap it. With code at 0x10000 and
    // size 0x2000, a start of 0x12000 passes here.
    if (bss_start >= code_end) return true;
    if (bss_start < code_start) {
        error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", b_addr,
                            b_addr + b_size, t_addr, t_addr + t_size);
        return false;
    }
    for (uint32_t i = bss_start - code_start; i < t_size; ++i) {
        if (program[i] != 0) {
            error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                                b_addr, b_addr + b_size, t_addr, t_addr + t_size);
            return false;
        }
    }
    return true;
}

uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t program_size)
{
    if (std::memcmp(header.bytes.data() + PS1ExeHeader::kGuardMagicOffset, kGuardMagic, 8) != 0) return 0;
    const uint32_t g = header.word(PS1ExeHeader::kGuardBytesOffset);
    // Any malformed guard counts as no guard, not as an error. The length must be a nonzero
    // multiple of 4, at most 4096, and leave at least one word of program: with 8 program bytes a
    // guard of 4 is kept and one of 8 gives 0.
    if (g == 0 || g > kGuardMax || g % 4 != 0) return 0;
    return uint64_t(g) + 4 <= program_size ? g : 0;
}

std::optional<PS1Executable> PS1ExeParser::parse_buffer(const std::vector<uint8_t>& buffer, std::string& error)
{
    // The minimum guarantees a full header for the copy below, plus one instruction word.
    if (buffer.size() < kMinimumSize) {
        error = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", buffer.size());
        return std::nullopt;
    }
    PS1Executable exe;
    std::memcpy(exe.header.bytes.data(), buffer.data(), PS1ExeHeader::kSize);
    if (!validate_header(exe.header, error)) return std::nullopt;
    const uint32_t t_size = exe.header.t_size();
    const uint64_t declared = uint64_t(PS1ExeHeader::kSize) + t_size;
    if (buffer.size() < declared) {
        error = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}", declared,
                            t_size, buffer.size());
        return std::nullopt;
    }
    // Extra bytes after the declared program are tolerated with a notice on stderr. Copying them
    // too would make the program longer than t_size, and validate would refuse it.
    if (buffer.size() > declared) {
        std::fputs(fmt::format("lumivane: PS-X EXE is {} bytes on disc; header declares {} (2048 + {}). Using the "
                               "header-declared program length and ignoring {} trailing bytes.\n",
                               buffer.size(), declared, t_size, buffer.size() - declared)
                       .c_str(),
                   stderr);
    }
    exe.program.assign(buffer.begin() + PS1ExeHeader::kSize, buffer.begin() + declared);
    exe.analysis_guard_bytes = decode_analysis_guard_bytes(exe.header, t_size);
    // Keep a header warning: validate() below would overwrite it with nothing.
    std::string warning = error;
    if (!exe.validate(error)) return std::nullopt;
    if (error.empty()) error = warning;
    return exe;
}

std::optional<PS1Executable> PS1ExeParser::parse_file(const std::string& path, std::string& error)
{
    // The header and the largest program RAM can hold; nothing larger is an executable.
    constexpr uint64_t kMaximumSize = PS1ExeHeader::kSize + kRamWindow;
    std::vector<uint8_t> buffer;
    std::string why;
    const psx::FileReadStatus read = psx::read_file_bounded(path, kMaximumSize, buffer, &why);
    if (read == psx::FileReadStatus::Missing) {
        error = fmt::format("Failed to open file: {}", path);
        return std::nullopt;
    }
    if (read == psx::FileReadStatus::Unreadable) {
        // The read status does not tell a failed open from a failed read, so the file is opened
        // once more just to choose the message.
        std::FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
        error = f ? std::string("Failed to read file") : fmt::format("Failed to open file: {}", path);
        if (f) std::fclose(f);
        return std::nullopt;
    }
    if (read != psx::FileReadStatus::Ok) {
        error = why;
        return std::nullopt;
    }
    if (buffer.size() < kMinimumSize) {
        error = fmt::format("File too small: {} bytes (minimum 2052 bytes)", buffer.size());
        return std::nullopt;
    }
    return parse_buffer(buffer, error);
}

// Every refusal returns before the first write, so a failed call leaves exe as it was. A true
// result does not imply a change: a bound equal to t_size, or to t_size rounded up to a page, is
// accepted with nothing to cut.
bool apply_static_analysis_bound(PS1Executable& exe, uint32_t n, std::string& error)
{
    const uint32_t t_addr = exe.header.t_addr(), t_size = exe.header.t_size(), pc0 = exe.header.pc0();
    if (n == 0) {
        error = "game.text_size must be nonzero";
        return false;
    }
    if (n % 4 != 0) {
        error = fmt::format("game.text_size 0x{:X} is not instruction-aligned", n);
        return false;
    }
    if (uint64_t(t_addr & kPhysicalMask) + n > kRamWindow) {
        error = fmt::format("game.text_size 0x{:X} extends past PS1 RAM", n);
        return false;
    }
    // The smaller of the two sizes counts, since a rounded-up bound adds no program bytes. With
    // load address 0x80010000 and entry 0x80011000, a bound of 0x1000 is refused because the entry
    // is the first address past it.
    if (pc0 < t_addr || uint64_t(pc0) >= uint64_t(t_addr) + std::min(n, t_size)) {
        error = fmt::format("game.text_size 0x{:X} excludes entry_pc 0x{:08X}", n, pc0);
        return false;
    }
    if (n > t_size) {
        // A bound above the program size must be exactly the next page boundary: for t_size 0x1234
        // that is 0x2000, while 0x3000 is refused.
        const uint64_t rounded = (uint64_t(t_size) + kPage - 1) / kPage * kPage;
        if (n == rounded) return true;
        error = fmt::format("game.text_size 0x{:X} exceeds PS-X EXE size 0x{:X} and is not its canonical "
                            "page-rounded reservation",
                            n, t_size);
        return false;
    }
    if (n == t_size) return true;
    if (n % kPage != 0) {
        error = fmt::format("truncated game.text_size 0x{:X} must be 4 KiB page-aligned", n);
        return false;
    }
    if (exe.program.size() != t_size) {
        error = fmt::format("cannot apply analysis bound: EXE payload is {} bytes, header is {}", exe.program.size(),
                            t_size);
        return false;
    }
    // Header size and program length change together, or validate would report a mismatch. The
    // guard length was checked against the old size, so it is dropped.
    exe.header.set_word(PS1ExeHeader::kTSizeOffset, n);
    exe.program.resize(n);
    exe.analysis_guard_bytes = 0;
    return true;
}

}  // namespace Lumivane
