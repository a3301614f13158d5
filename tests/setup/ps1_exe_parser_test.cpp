/*
 * Feeds PS-X EXE images to the parser and compares the parsed fields or the exact error text with
 * what is expected. Most images are built in memory by make_exe, whose header words and real byte
 * count are chosen separately, so a test can make the two disagree; one test reads a real
 * executable from disk instead. The checks go from whole files, through header rules, entry
 * warnings and the zero-filled region, to the analysis guard and the bound that cuts a parsed
 * image. Several cases break more than one rule at once, so their expected messages also pin the
 * order in which the checks run.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "setup/ps1_exe_parser.h"
#include <unistd.h>

using Lumivane::PS1ExeHeader;
using Lumivane::PS1ExeParser;
using Lumivane::PS1Executable;

namespace {

// GUEST_DIR has to be a string literal supplied by the build, since it is passed to the
// std::string constructor.
const std::string kGuestExe = std::string(GUEST_DIR) + "/sum_words.exe";

std::vector<uint8_t> read_all(const std::string& path)
{
    // Binary mode and stream-buffer iterators keep every byte, whitespace included. A file that
    // fails to open gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t word_at(const std::vector<uint8_t>& b, size_t off)
{
    // Bytes are joined little-endian. The top byte is cast first because a uint8_t promotes to
    // int, and shifting 0x80 left by 24 would reach the sign bit. The caller must keep off + 3
    // inside the vector.
    return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | uint32_t(b[off + 3]) << 24;
}

void put_word(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    // The inverse of word_at, low byte first: 0x80010000 is stored as 00 00 01 80.
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// A minimal executable: header plus t_size bytes of program.
std::vector<uint8_t> make_exe(uint32_t t_addr, uint32_t pc0, uint32_t t_size, size_t program_bytes)
{
    // program_bytes sets how much is really there, while t_size is only what the header claims.
    // Passing 8 and 4 gives a truncated file, 4 and 104 one with trailing bytes. All other header
    // bytes stay zero, so the image has no zero-filled region and no guard.
    std::vector<uint8_t> b(PS1ExeHeader::kSize + program_bytes, 0);
    std::memcpy(b.data(), "PS-X EXE", 8);
    put_word(b, PS1ExeHeader::kPc0Offset, pc0);
    put_word(b, PS1ExeHeader::kTAddrOffset, t_addr);
    put_word(b, PS1ExeHeader::kTSizeOffset, t_size);
    return b;
}

}  // namespace

TEST(PS1ExeParser, ReadsTheToolchainsExecutable)
{
    std::string error;
    const auto exe = PS1ExeParser::parse_file(kGuestExe, error);
    ASSERT_TRUE(exe) << error;
    const std::vector<uint8_t> raw = read_all(kGuestExe);
    // The entry point is decoded again from the raw file at a literal offset, so a wrong offset
    // constant in the header class would show up here.
    EXPECT_EQ(exe->header.pc0(), word_at(raw, 0x10));
    EXPECT_EQ(exe->header.t_addr(), 0x80010000u);
    // Equality holds only if the file ends exactly where the header says the program ends, because
    // the parser drops trailing bytes.
    EXPECT_EQ(exe->program.size(), raw.size() - 2048);
    EXPECT_EQ(0, std::memcmp(exe->header.bytes.data(), raw.data(), 2048));
    EXPECT_EQ(exe->analysis_guard_bytes, 0u);
}

TEST(PS1ExeParser, FileErrors)
{
    std::string error;
    EXPECT_FALSE(PS1ExeParser::parse_file("/nonexistent/x.exe", error));
    EXPECT_EQ(error, "Failed to open file: /nonexistent/x.exe");

    // The process id keeps test processes that share one temporary folder from overwriting each
    // other's files.
    const std::string small = ::testing::TempDir() + std::to_string(::getpid()) + "-small.exe";
    {
        // The inner scope closes the stream, which flushes it, before the parser opens the same
        // path.
        std::ofstream out(small, std::ios::binary);
        // 2048 + 3 = 2051 bytes, one short of a header plus a single 4-byte instruction.
        const std::vector<uint8_t> b = make_exe(0x80010000, 0x80010000, 4, 3);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    EXPECT_FALSE(PS1ExeParser::parse_file(small, error));
    EXPECT_EQ(error, "File too small: 2051 bytes (minimum 2052 bytes)");
    {
        std::ofstream out(small, std::ios::binary | std::ios::trunc);
        const std::vector<uint8_t> b = make_exe(0x80010000, 0x80010000, 4, 4);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    EXPECT_TRUE(PS1ExeParser::parse_file(small, error)) << "2052 bytes are enough: " << error;

    // A folder, a FIFO and a file larger than RAM can hold are refused before any read.
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-exe-folder";
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(PS1ExeParser::parse_file(dir, error));
    EXPECT_EQ(error, dir + " is a folder, not a file");
    const std::string fifo = ::testing::TempDir() + std::to_string(::getpid()) + "-exe-fifo";
    // mkfifo fails if the name already exists, so a leftover from an earlier run with the same
    // process id is removed first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears. The parser must therefore look at
    // the file type first, or this test would hang.
    EXPECT_FALSE(PS1ExeParser::parse_file(fifo, error));
    EXPECT_EQ(error, fifo + " is a FIFO (named pipe), not a file");
    const std::string huge = ::testing::TempDir() + std::to_string(::getpid()) + "-huge.exe";
    { std::ofstream touch(huge); }
    // Growing the file by resize writes no data, so on file systems with sparse files it takes
    // almost no disk space. The limit in the message is 8 MiB of RAM plus the header: 8388608 +
    // 2048 = 8390656.
    std::filesystem::resize_file(huge, 2ull << 30);
    EXPECT_FALSE(PS1ExeParser::parse_file(huge, error));
    EXPECT_EQ(error, huge + " is 2147483648 bytes, more than the 8390656 it can be");
    std::filesystem::remove(huge);
    std::filesystem::remove(fifo);
}

TEST(PS1ExeParser, HeaderChecks)
{
    // t_size is the size the header declares and program the number of bytes that follow it. The
    // error text is compared whole, so a change of wording in the parser has to be made here too.
    struct Case {
        const char* what;
        uint32_t t_addr, pc0, t_size;
        size_t program;
        const char* error;  // null: parses
    };
    // Ends are exclusive: 0x807FF000 + 0x1000 = 0x80800000 just fits, while 0x2000 more bytes
    // reach 0x80801000. The "large" case supplies only 4 bytes, so the size limit must be tested
    // before the length mismatch. In "segments" and "kuseg entry" both addresses name the same
    // physical byte, 0x10000, and are still refused.
    const Case cases[] = {
        {"smallest", 0x80010000, 0x80010000, 4, 4, nullptr},
        {"segments", 0x80010000, 0xA0010000, 4, 4,
         "Entry point 0xA0010000 (KSEG1) and load address 0x80010000 (KSEG0) are in different segments; an image "
         "has one link segment"},
        {"ending at the top of RAM", 0x807FF000, 0x807FF000, 0x1000, 0x1000, nullptr},
        {"overflow", 0x807FF000, 0x807FF000, 0x2000, 0x2000,
         "Load region overflows RAM: 0x807FF000-0x80801000 (beyond 0x80800000)"},
        {"load address", 0x1F000000, 0x1F000000, 4, 4,
         "Invalid load address 0x1F000000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
         "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
        {"zero size", 0x80010000, 0x80010000, 0, 4, "Invalid file size: 0 bytes"},
        {"large", 0x00000000, 0x00000000, 0x800004, 4, "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"},
        {"entry", 0x80010000, 0x1F000000, 4, 4,
         "Invalid entry point 0x1F000000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
        {"short", 0x80010000, 0x80010000, 8, 4,
         "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2052"},
        {"kuseg entry", 0x80010000, 0x00010000, 4, 4,
         "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different segments; an image "
         "has one link segment"},
        {"whole RAM", 0x80000000, 0x80000000, 0x800000, 0x800000, nullptr},
    };
    // Segments other than KUSEG, KSEG0 and KSEG1 hold no RAM, though their low bits would.
    for (uint32_t seg : {0x20000000u, 0x40000000u, 0x60000000u, 0xC0000000u, 0xE0000000u}) {
        std::string error;
        // The entry point stays in KSEG0, so these images also mix segments. The load address must
        // be judged first for the expected message to appear.
        EXPECT_FALSE(PS1ExeParser::parse_buffer(make_exe(seg | 0x10000, 0x80010000, 4, 4), error)) << std::hex << seg;
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // rest of the message is covered by the "load address" case.
        EXPECT_EQ(error.rfind(fmt::format("Invalid load address 0x{:08X}.", seg | 0x10000), 0), 0u) << error;
    }
    for (const Case& c : cases) {
        std::string error;
        const auto exe = PS1ExeParser::parse_buffer(make_exe(c.t_addr, c.pc0, c.t_size, c.program), error);
        if (c.error) {
            EXPECT_FALSE(exe) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        } else {
            EXPECT_TRUE(exe) << c.what << ": " << error;
            // The parser also reports warnings through the error string on success, so a clean
            // parse has to leave it empty.
            EXPECT_EQ(error, "") << c.what << ": an entry at the load address is inside";
        }
    }
    // Only the first eight bytes are the magic.
    {
        std::vector<uint8_t> b = make_exe(0x80010000, 0x80010000, 4, 4);
        b[8] = 'X';
        std::string error;
        EXPECT_TRUE(PS1ExeParser::parse_buffer(b, error)) << error;
    }
    std::vector<uint8_t> bad = make_exe(0x80010000, 0x80010000, 4, 4);
    std::memcpy(bad.data(), "PS-Y EXE", 8);
    std::string error;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(bad, error));
    EXPECT_EQ(error, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-Y EXE'");
    // The magic is still wrong here, yet the size message is expected: length is checked before
    // any header content.
    bad.resize(2051);
    EXPECT_FALSE(PS1ExeParser::parse_buffer(bad, error));
    EXPECT_EQ(error, "Buffer too small: 2051 bytes (minimum 2052 bytes)");

    auto exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 8, 8), error);
    ASSERT_TRUE(exe);
    // validate() compares the program held in memory with the header, a mismatch that can arise
    // when a caller changes the image after parsing.
    exe->program.resize(6);
    EXPECT_FALSE(exe->validate(error));
    EXPECT_EQ(error, "Code data size mismatch: header specifies 8 bytes, got 6");
    // The header is checked again.
    exe->program.resize(8);
    std::memcpy(exe->header.bytes.data(), "PS-Y EXE", 8);
    EXPECT_FALSE(exe->validate(error));
    EXPECT_EQ(error, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-Y EXE'");
}

TEST(PS1ExeParser, EntryOutsideImageWarnsAndTrailingBytesAreIgnored)
{
    std::string error;
    ::testing::internal::CaptureStderr();
    // 2048 + 104 = 2152 bytes on disc against 2048 + 4 declared, which leaves 100 trailing bytes.
    // They cause a note on stderr, not a failure, and are dropped from the program.
    auto exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010004, 4, 104), error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lumivane: PS-X EXE is 2152 bytes on disc; header declares 2052 (2048 + 4). Using the header-declared "
              "program length and ignoring 100 trailing bytes.\n");
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->program.size(), 4u);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 4, 4), error));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no trailing bytes, no note";
    // Cleared so that the text compared below can come only from the next call.
    error.clear();
    exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010004, 4, 104), error);
    // The loaded range excludes its end, so with 4 bytes loaded at 0x80010000 an entry at
    // 0x80010004 is just outside. The parse succeeds and the warning arrives in the error string,
    // so callers can't take a non-empty string for failure.
    EXPECT_EQ(error, "Warning: Entry point 0x80010004 is outside loaded range [0x80010000, 0x80010004). This may "
                     "indicate overlay-based loading.");
}

TEST(PS1ExeParser, ZeroInitialisedRegion)
{
    std::vector<uint8_t> b = make_exe(0x80010000, 0x80010000, 16, 16);
    // The code covers [0x80010000, 0x80010010) and the region starts at 0x80010008. This non-zero
    // byte at offset 0 lies before the region and does no harm.
    b[2048] = 1;
    put_word(b, PS1ExeHeader::kBAddrOffset, 0x80010008);
    put_word(b, PS1ExeHeader::kBSizeOffset, 0x100);
    std::string error;
    EXPECT_TRUE(PS1ExeParser::parse_buffer(b, error)) << error;
    // Offset 12 is address 0x8001000C, inside the shared bytes 8 to 15. Clearing the region at
    // startup would wipe this byte, so the image is refused.
    b[2048 + 12] = 1;
    EXPECT_FALSE(PS1ExeParser::parse_buffer(b, error));
    EXPECT_EQ(error, "BSS section [0x80010008, 0x80010108) overlaps non-zero code/data [0x80010000, 0x80010010)");
    // The region now also covers both non-zero bytes, but starting before the code is reported
    // first.
    put_word(b, PS1ExeHeader::kBAddrOffset, 0x8000FFF0);
    EXPECT_FALSE(PS1ExeParser::parse_buffer(b, error));
    EXPECT_EQ(error, "BSS section [0x8000FFF0, 0x800100F0) begins before code [0x80010000, 0x80010010)");
    // A region that starts right after the code is not checked against it.
    put_word(b, PS1ExeHeader::kBAddrOffset, 0x80010010);
    EXPECT_TRUE(PS1ExeParser::parse_buffer(b, error)) << error;
    // A region that starts with the code over zero bytes is not before it.
    b[2048 + 12] = 0;
    b[2048] = 0;
    put_word(b, PS1ExeHeader::kBAddrOffset, 0x80010000);
    EXPECT_TRUE(PS1ExeParser::parse_buffer(b, error)) << error;
}

TEST(PS1ExeParser, AnalysisGuard)
{
    PS1ExeHeader h;
    std::memcpy(h.bytes.data() + PS1ExeHeader::kGuardMagicOffset, "PSXRGRD1", 8);
    h.set_word(PS1ExeHeader::kGuardBytesOffset, 4096);
    // A guard must leave at least one 4-byte instruction in front of it: 4100 - 4096 = 4 is
    // enough, 4099 - 4096 = 3 is not. An unacceptable guard is read as 0, not reported as an
    // error.
    EXPECT_EQ(Lumivane::decode_analysis_guard_bytes(h, 4100), 4096u);
    EXPECT_EQ(Lumivane::decode_analysis_guard_bytes(h, 4099), 0u);
    // 6 is within the limits but not a multiple of 4.
    h.set_word(PS1ExeHeader::kGuardBytesOffset, 6);
    EXPECT_EQ(Lumivane::decode_analysis_guard_bytes(h, 4100), 0u);
    h.set_word(PS1ExeHeader::kGuardBytesOffset, 4100);
    EXPECT_EQ(Lumivane::decode_analysis_guard_bytes(h, 8192), 0u) << "at most 4096 bytes";
    h.set_word(PS1ExeHeader::kGuardBytesOffset, 4);
    EXPECT_EQ(Lumivane::decode_analysis_guard_bytes(h, 8), 4u);
    PS1ExeHeader plain;
    plain.set_word(PS1ExeHeader::kGuardBytesOffset, 4096);
    EXPECT_EQ(Lumivane::decode_analysis_guard_bytes(plain, 8192), 0u) << "no guard without its magic";
    // The parser keeps what the header's guard says.
    std::vector<uint8_t> b = make_exe(0x80010000, 0x80010000, 8192, 8192);
    std::memcpy(b.data() + PS1ExeHeader::kGuardMagicOffset, "PSXRGRD1", 8);
    put_word(b, PS1ExeHeader::kGuardBytesOffset, 4096);
    std::string error;
    const auto exe = PS1ExeParser::parse_buffer(b, error);
    ASSERT_TRUE(exe) << error;
    EXPECT_EQ(exe->analysis_guard_bytes, 4096u);
}

TEST(PS1ExeParser, StaticAnalysisBound)
{
    // size_after is expected of both the header word and the program length, which must stay equal
    // whether the bound is applied or refused.
    struct Case {
        uint32_t n;
        bool ok;
        uint32_t size_after;
        const char* error;
    };
    // The image is 0x1800 bytes, which rounds up to 0x2000 at 4 KiB pages. A smaller page-aligned
    // n cuts it, while its own size or the rounded size is accepted without changing anything.
    // 0x1004 is a multiple of 4 but not of a page, 0x1002 is neither, and each gets its own
    // message.
    const Case cases[] = {
        {0x1000, true, 0x1000, ""},
        {0x1800, true, 0x1800, ""},
        {0x2000, true, 0x1800, ""},
        {0x3000, false, 0x1800,
         "game.text_size 0x3000 exceeds PS-X EXE size 0x1800 and is not its canonical page-rounded reservation"},
        {0x1004, false, 0x1800, "truncated game.text_size 0x1004 must be 4 KiB page-aligned"},
        {0, false, 0x1800, "game.text_size must be nonzero"},
        {0x1002, false, 0x1800, "game.text_size 0x1002 is not instruction-aligned"},
    };
    for (const Case& c : cases) {
        std::string error;
        // Parsed anew for each case because a successful cut changes the image in place.
        auto exe = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 0x1800, 0x1800), error);
        ASSERT_TRUE(exe);
        exe->analysis_guard_bytes = 8;
        error.clear();
        EXPECT_EQ(Lumivane::apply_static_analysis_bound(*exe, c.n, error), c.ok) << c.n;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(exe->header.t_size(), c.size_after);
        EXPECT_EQ(exe->program.size(), c.size_after);
        // A cut removes the tail, so the guard length that described it must drop to 0.
        if (c.n == 0x1000) {
            EXPECT_EQ(exe->analysis_guard_bytes, 0u);
        }
    }
    // A reservation that ends exactly at the top of RAM fits; a page-aligned image has no larger reservation.
    {
        std::string error;
        // 0x807FE000 + 0x2000 = 0x80800000, the first address past RAM, which is allowed as an
        // exclusive end.
        auto top = PS1ExeParser::parse_buffer(make_exe(0x807FE000, 0x807FE000, 0x1800, 0x1800), error);
        ASSERT_TRUE(top) << error;
        EXPECT_TRUE(Lumivane::apply_static_analysis_bound(*top, 0x2000, error)) << error;
        auto aligned = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 0x2000, 0x2000), error);
        ASSERT_TRUE(aligned) << error;
        EXPECT_FALSE(Lumivane::apply_static_analysis_bound(*aligned, 0x3000, error));
    }
    // A cut rewrites the size word whole (its low byte too) and nothing after it.
    {
        // 0x1804 has a non-zero low byte, so a cut that rewrote only the upper bytes would leave
        // 0x1004 instead of 0x1000. The marker in the next word shows a write that runs too far.
        std::vector<uint8_t> b = make_exe(0x80010000, 0x80010000, 0x1804, 0x1804);
        put_word(b, PS1ExeHeader::kTSizeOffset + 4, 0x11223344);
        std::string error;
        auto exe = PS1ExeParser::parse_buffer(b, error);
        ASSERT_TRUE(exe) << error;
        ASSERT_TRUE(Lumivane::apply_static_analysis_bound(*exe, 0x1000, error)) << error;
        EXPECT_EQ(exe->header.t_size(), 0x1000u);
        EXPECT_EQ(exe->header.word(PS1ExeHeader::kTSizeOffset + 4), 0x11223344u);
    }

    // The page-rounded reservation of a size one byte into its last page.
    std::string error;
    auto odd = PS1ExeParser::parse_buffer(make_exe(0x80010000, 0x80010000, 0x1001, 0x1001), error);
    ASSERT_TRUE(odd) << error;
    EXPECT_TRUE(Lumivane::apply_static_analysis_bound(*odd, 0x2000, error)) << error;
    EXPECT_EQ(odd->header.t_size(), 0x1001u);

    struct Placed {
        uint32_t t_addr, pc0, n;
        size_t payload;
        const char* error;
    };
    // The first case ends at 0x80801000; 0x3000 is no valid reservation either, so the RAM limit
    // is checked before that rule. The next two put the entry exactly at the exclusive end of the
    // cut and one instruction below its start.
    const Placed placed[] = {
        {0x807FE000, 0x807FE000, 0x3000, 0x1800, "game.text_size 0x3000 extends past PS1 RAM"},
        {0x80010000, 0x80011000, 0x1000, 0x1800, "game.text_size 0x1000 excludes entry_pc 0x80011000"},
        {0x80010000, 0x8000FFFC, 0x1000, 0x1800, "game.text_size 0x1000 excludes entry_pc 0x8000FFFC"},
        {0x80010000, 0x80010000, 0x1000, 0x17FC, "cannot apply analysis bound: EXE payload is 6140 bytes, header is 6144"},
    };
    for (const Placed& c : placed) {
        std::string error;
        auto exe = PS1ExeParser::parse_buffer(make_exe(c.t_addr, c.pc0, 0x1800, 0x1800), error);
        ASSERT_TRUE(exe) << error;
        // Shortened after parsing, since the parser itself refuses a program shorter than its
        // header says: 0x17FC is 6140 and 0x1800 is 6144. For the other cases this changes
        // nothing.
        exe->program.resize(c.payload);
        EXPECT_FALSE(Lumivane::apply_static_analysis_bound(*exe, c.n, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(exe->header.t_size(), 0x1800u);
    }
}
