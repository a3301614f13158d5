// A player's BIOS that this build did not compile in, but that is one of the
// known retail images, in the real program: the compile toolchain beside the
// program builds its native code once (the player is told first), the next
// start finds it built, and a build that fails is explained before the start
// falls back to the bundled BIOS.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/bus/hash.h"
#include "tests/session/program_run.h"

namespace {

namespace fs = std::filesystem;

// The test ROM as a 512 KiB image whose last four bytes make its CRC-32 the given one.
void write_image_with_crc(const fs::path& to, uint32_t crc)
{
    std::ifstream in(std::string(GUEST_DIR) + "/rom_routines.bin", std::ios::binary);
    std::vector<uint8_t> rom{std::istreambuf_iterator<char>(in), {}};
    rom.resize(512 * 1024, 0);
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    // Walk back from the wanted register to the table indices of the last four steps.
    uint32_t reg = ~crc;
    uint8_t index[4];
    for (int i = 3; i >= 0; --i) {
        uint32_t k = 0;
        while ((table[k] >> 24) != (reg >> 24)) ++k;
        index[i] = uint8_t(k);
        reg = (reg ^ table[k]) << 8;
    }
    reg = ~crc32_compute(rom.data(), rom.size() - 4);
    for (int i = 0; i < 4; ++i) {
        rom[rom.size() - 4 + size_t(i)] = uint8_t((reg ^ index[i]) & 0xFF);
        reg = (reg >> 8) ^ table[index[i]];
    }
    std::ofstream(to, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), std::streamsize(rom.size()));
}

}  // namespace

TEST(BiosModuleRun, AKnownImageIsPreparedOnceAndAFailedBuildIsExplained)
{
    TempTree tree;
    const fs::path program = copy_program(tree);
    // The toolchain of the toolkit's BIOS builder, compiling with gcc.
    const fs::path tools = tree.mkdir("bin/overlay_toolchain");
    const fs::path built = fs::path(PROGRAM_PATH).parent_path() / "overlay_toolchain";
    fs::create_directories(tools / "python/bin");
    fs::create_symlink(fs::read_symlink(built / "python/bin/python3"), tools / "python/bin/python3");
    fs::create_symlink(fs::path(SOURCE_DIR) / "toolkit/bios_module_build.py", tools / "bios_module_build.py");
    fs::create_symlink(fs::path(SOURCE_DIR) / "toolkit/lumivane-bios", tools / "lumivane-bios");
    fs::create_directory_symlink(built / "include", tools / "include");
    tree.write("bin/overlay_toolchain/compiler.txt", "/usr/bin/gcc\n");

    const fs::path scph5501 = tree.path("scph5501.bin");
    write_image_with_crc(scph5501, 0x8D8CB7E4);
    ASSERT_EQ(crc32_compute(TempTree::read(scph5501).data(), 512 * 1024), 0x8D8CB7E4u);
    const std::string run = "--headless --no-launcher --disc '" DEMO_DISC_DIR "/demo.cue' --bios ";
    const std::string preparing =
        "Preparing your BIOS: SCPH-5501 is not part of this build, so it will be compiled from your own image now. "
        "This happens once and can take a minute; the game starts when it finishes.\n";

    ProgramResult r = run_program(tree, run + "'" + scph5501.string() + "'", "PSX_EXIT_AFTER_FRAMES=3", program.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(preparing), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("PSX_BIOS_MODULE_PUBLISHED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("image=SCPH5501\n"), std::string::npos) << r.out;

    r = run_program(tree, run + "'" + scph5501.string() + "'", "PSX_EXIT_AFTER_FRAMES=3", program.string());
    EXPECT_EQ(r.err.find("Preparing your BIOS"), std::string::npos) << "built once: " << r.err;
    EXPECT_EQ(r.out.find("PSX_BIOS_MODULE_PUBLISHED"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("image=SCPH5501\n"), std::string::npos) << r.out;

    // Save states made on it keep apart from the bundled BIOS's: the start makes their folder under the cards.
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    for (const bool own : {true, false}) {
        const fs::path cards = tree.path(own ? "cards-own" : "cards-bundled");
        r = run_program(tree,
                        "--headless --no-launcher --disc '" DEMO_DISC_DIR "/demo.cue' --game game.toml --memcard-dir '" +
                            cards.string() + "'" + (own ? " --bios '" + scph5501.string() + "'" : std::string()),
                        "PSX_EXIT_AFTER_FRAMES=3", program.string());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(fs::is_directory(cards / "scph1001"), own) << r.out << r.err;
        EXPECT_EQ(fs::is_directory(cards / "openbios"), !own) << r.out << r.err;
    }

    // Another known image with a compiler that fails: the player learns why, then plays on the bundled BIOS.
    tree.write("bin/overlay_toolchain/compiler.txt", "/bin/false\n");
    const fs::path scph5500 = tree.path("scph5500.bin");
    write_image_with_crc(scph5500, 0xFF3EEB8C);
    r = run_program(tree, run + "'" + scph5500.string() + "'", "PSX_EXIT_AFTER_FRAMES=3", program.string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Preparing your BIOS: SCPH-5500 is not part of this build"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("BIOS Not Prepared: Could not build a backend for this BIOS: bios_module_build.py exited "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled OpenBIOS.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("image=BRINEFALL-BOOT\n"), std::string::npos) << r.out;
}
