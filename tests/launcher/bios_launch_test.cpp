#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "launcher/bios_launch.h"
#include "launcher/bios_paths.h"
#include "launcher/launch_state.h"
#include "runtime/bus/hash.h"
#include "runtime/native/code_modules.h"
#include "tests/core_modules/module_fixture.h"
#include "tests/launcher/launch_fixtures.h"
#include "tests/support/block_device.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

void no_dispatch(CPUState*, uint32_t) {}
void no_call(CPUState*, uint32_t, uint32_t) {}

std::string image_bytes(size_t size, int seed)
{
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = char((i * 31 + size_t(seed)) >> 3);
    return b;
}

// Bytes of the given size whose CRC32 is `crc`.
std::string bytes_with_crc(size_t size, uint32_t crc)
{
    const std::vector<uint8_t> bytes = module_test::bytes_with_crc(size, crc);
    return std::string(bytes.begin(), bytes.end());
}

const std::string kOpenBios = image_bytes(0x80000, 1);
const std::string kRetail = image_bytes(0x80000, 2);

BiosImageInfo info_for(const std::string& bytes, const char* id, uint32_t bundled)
{
    return {0, 0, 0, 0, 0, uint32_t(bytes.size()), crc32_compute(bytes.data(), bytes.size()), 0, "", id, bundled, 0};
}

const BiosImageInfo kOpenInfo = info_for(kOpenBios, "OPENBIOS", 1);
const BiosImageInfo kRetailInfo = info_for(kRetail, "SCPH-1001", 0);
const BiosBackend kOpen = {&kOpenInfo, no_dispatch, no_call, nullptr, 0, nullptr, 0, nullptr};
const BiosBackend kRetailBackend = {&kRetailInfo, no_dispatch, no_call, nullptr, 0, nullptr, 0, nullptr};

// A build's registry and an installation folder with the included image. The
// test runs from the tree's top, so a "bios/" folder in the folder the test
// program was started from is not mistaken for the installation's.
struct Install {
    TempTree tree;
    std::string exe;
    std::filesystem::path previous_dir = std::filesystem::current_path();
    Install(std::initializer_list<const BiosBackend*> backends)
    {
        std::filesystem::current_path(tree.root());
        psx_bios_registry_reset_for_tests();
        for (const BiosBackend* b : backends) psx_bios_register(b);
        exe = tree.write("app/brinefall_2", "").string();
        tree.write("app/bios/openbios.bin", kOpenBios);
        s_openbios_allowed = 1;
    }
    ~Install()
    {
        std::filesystem::current_path(previous_dir);
        psx_bios_registry_reset_for_tests();
        s_openbios_allowed = 1;
    }
};

// A BIOS module toolchain beside the program whose builder always fails.
void install_failing_toolchain(const TempTree& tree, const std::string& app)
{
    const fs::path python = tree.write(app + "/overlay_toolchain/python/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);
    tree.write(app + "/overlay_toolchain/bios_module_build.py", "#!/bin/sh\necho 'error: no toolkit here'\nexit 3\n");
    tree.write(app + "/overlay_toolchain/lumivane-bios", "");
    tree.write(app + "/overlay_toolchain/tcc/tcc", "");
}

}  // namespace

TEST(BiosLaunch, SetupHostAlwaysAsksForTheRebuild)
{
    Install install({});
    PlayerMessages messages;
    const fs::path retail = install.tree.write("SCPH1001.BIN", kRetail);
    EXPECT_TRUE(launcher::resolve_bios_for_runtime(retail.c_str(), install.exe.c_str(), true).empty());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Setup host — finish Generate & rebuild");
    EXPECT_TRUE(boxes()[0].text.starts_with("This executable is the first-run setup host (no game/BIOS code linked)."));
}

TEST(BiosLaunch, MismatchNamesSizeCrcAndTheAcceptedImages)
{
    Install install({&kOpen, &kRetailBackend});
    s_openbios_allowed = 0;
    PlayerMessages messages;
    const std::string big = image_bytes(1 << 20, 3);
    const fs::path file = install.tree.write("big.bin", big);
    EXPECT_TRUE(launcher::resolve_bios_for_runtime(file.c_str(), install.exe.c_str(), true).empty());
    ASSERT_EQ(boxes().size(), 1u);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", crc32_compute(big.data(), big.size()));
    EXPECT_EQ(boxes()[0].title, "BIOS Mismatch");
    EXPECT_EQ(boxes()[0].text, std::string("That BIOS (1048576 bytes, CRC32 ") + crc +
                                   ") is not an image this build was compiled from.\n\nThis build accepts: SCPH-1001 "
                                   "(512 KB)\n\nThe compiled-in code would execute against mismatched data and crash.");

    // The registered retail image is taken and made active.
    boxes().clear();
    const fs::path good = install.tree.write("dumps/scph1001.bin", kRetail);
    EXPECT_EQ(launcher::resolve_bios_for_runtime(good.c_str(), install.exe.c_str(), true), good);
    EXPECT_EQ(psx_bios_active, &kRetailBackend);
    EXPECT_TRUE(boxes().empty());
}

TEST(BiosLaunch, MismatchFallsBackToTheIncludedImage)
{
    Install install({&kOpen, &kRetailBackend});
    PlayerMessages messages;
    const fs::path file = install.tree.write("odd.bin", image_bytes(1000, 4));
    EXPECT_EQ(launcher::resolve_bios_for_runtime(file.c_str(), install.exe.c_str(), true),
              install.tree.path("app/bios/openbios.bin"));
    EXPECT_EQ(psx_bios_active, &kOpen);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "BIOS Mismatch");

    // A named BIOS that does not exist is said to be missing, not passed over in silence.
    boxes().clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(launcher::resolve_bios_for_runtime("/nowhere/SCPH1001.BIN", install.exe.c_str(), true),
              install.tree.path("app/bios/openbios.bin"));
    const std::string missing = testing::internal::GetCapturedStderr();
    EXPECT_NE(missing.find("lumivane: --bios /nowhere/SCPH1001.BIN does not exist; running the bundled BIOS "
                           "(OPENBIOS) instead\n"),
              std::string::npos)
        << missing;

    // Only the included backend and no toolchain: the player's BIOS is not
    // consulted, and the player is told which BIOS runs instead and why.
    Install only_open({&kOpen});
    boxes().clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(launcher::resolve_bios_for_runtime(file.c_str(), only_open.exe.c_str(), true),
              only_open.tree.path("app/bios/openbios.bin"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lumivane: --bios " + file.string() +
                       " is not used: this build runs only the BIOS it ships with; running the bundled BIOS "
                       "(OPENBIOS) instead\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(boxes().empty());

    // The included image missing: its own message.
    fs::remove(only_open.tree.path("app/bios/openbios.bin"));
    EXPECT_TRUE(launcher::resolve_bios_for_runtime(nullptr, only_open.exe.c_str(), false).empty());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Bundled BIOS Missing");
    EXPECT_EQ(boxes()[0].text,
              "This build ships its own BIOS (OPENBIOS), but the bundled image is missing or does not "
              "match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.");
}

// Skipping the intro needs the BIOS's shell entry: the bundled image without
// one is said to play its intro; a BIOS file chosen is judged by the start.
TEST(BiosLaunch, BootSkipUnavailableWithoutAShellEntry)
{
    {
        Install install({&kOpen});
        EXPECT_STREQ(launcher::bios_boot_skip_unavailable(""),
                     "Not with the bundled OpenBIOS: it has no shell entry to skip to, so its own intro always plays.");
        EXPECT_EQ(launcher::bios_boot_skip_unavailable("/dumps/scph1001.bin"), nullptr);
    }
    BiosImageInfo anchored = kOpenInfo;
    anchored.shell_entry_phys = 0x80030000;
    const BiosBackend with_shell = {&anchored, no_dispatch, no_call, nullptr, 0, nullptr, 0, nullptr};
    Install install({&with_shell});
    EXPECT_EQ(launcher::bios_boot_skip_unavailable(""), nullptr);
    EXPECT_EQ(launcher::bios_boot_skip_unavailable(nullptr), nullptr);
    // No bundled image at all: nothing to say either.
    Install retail_only({&kRetailBackend});
    EXPECT_EQ(launcher::bios_boot_skip_unavailable(nullptr), nullptr);
    EXPECT_EQ(launcher::bios_boot_skip_unavailable(""), nullptr);
}

// The accepted images are the build's own backends but the bundled one, in
// registry order, and with a toolchain the known images not among them.
TEST(BiosLaunch, AcceptedImagesListTheBackendsAndWhatTheToolchainCanBuild)
{
    BiosImageInfo second_info = info_for(image_bytes(0x40000, 11), "SCPH-5501", 0);
    const BiosBackend second = {&second_info, no_dispatch, no_call, nullptr, 0, nullptr, 0, nullptr};
    Install install({&kRetailBackend, &kOpen, &second});
    EXPECT_EQ(launcher::bios_accepted_images(), "SCPH-1001 (512 KB), SCPH-5501 (256 KB)");
    s_bios_exe_dir = install.tree.path("app");
    install_failing_toolchain(install.tree, "app");
    EXPECT_EQ(launcher::bios_accepted_images(),
              "SCPH-1001 (512 KB), SCPH-5501 (256 KB), SCPH-5500 (512 KB, built on first use), SCPH-5552 (512 KB, "
              "built on first use)");
    s_bios_exe_dir.clear();

    // A file that is not there is named with what could be learnt of it: nothing.
    PlayerMessages messages;
    EXPECT_FALSE(launcher::validate_bios_for_launch(install.tree.path("gone.bin")));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text.rfind("That BIOS (0 bytes, CRC32 00000000) is not an image", 0), 0u) << boxes()[0].text;
}

TEST(BiosLaunch, ArgumentOfAnEarlierRunDefersToBiosCfg)
{
    Install install({&kOpen, &kRetailBackend});
    s_openbios_allowed = 0;
    PlayerMessages messages(true, true);
    const fs::path good = install.tree.write("app/bios/SCPH1001.BIN", kRetail);
    const fs::path odd = install.tree.write("odd.bin", image_bytes(1000, 4));
    ASSERT_TRUE(launcher::write_cached_path(install.exe.c_str(), "bios.cfg", good));
    EXPECT_EQ(launcher::resolve_bios_for_runtime(odd.c_str(), install.exe.c_str(), false), good);

    // Nothing chosen and no fallback: the prompt on standard error, no player message.
    fs::remove(install.tree.path("app/bios.cfg"));
    const unsigned before = s_player_message_seq;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(launcher::resolve_bios_for_runtime("", install.exe.c_str(), false).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_player_message_seq, before);
    EXPECT_NE(err.find("Lumivane — PlayStation BIOS needed: Lumivane requires a PlayStation BIOS."), std::string::npos);
    EXPECT_NE(err.find("lumivane: headless — cannot prompt for 'Lumivane — Step 1 of 2: select PlayStation BIOS "
                       "(SCPH-1001 (512 KB))'.\n  Supply it on the command line:  --bios <path>"),
              std::string::npos)
        << err;
}

TEST(BiosPaths, PathFilesRoundTrip)
{
    TempTree tree;
    const std::string exe = tree.write("app/brinefall_2", "").string();
    // CR LF endings removed; a relative line anchors on the executable's folder.
    tree.write("app/bios.cfg", "bios/x.bin\r\nignored\n");
    EXPECT_EQ(launcher::read_cached_path(exe.c_str(), "bios.cfg"), tree.path("app/bios/x.bin"));
    tree.write("app/bios.cfg", "\n");
    EXPECT_TRUE(launcher::read_cached_path(exe.c_str(), "bios.cfg").empty());
    EXPECT_TRUE(launcher::read_cached_path(exe.c_str(), "disc.cfg").empty());
    // A device or FIFO in a path file's place is refused at once, never read without end or waited on.
    std::filesystem::create_symlink("/dev/zero", tree.path("app/disc.cfg"));
    EXPECT_TRUE(launcher::read_cached_path(exe.c_str(), "disc.cfg").empty());
    ASSERT_EQ(::mkfifo(tree.path("app/rom.cfg").c_str(), 0600), 0);
    EXPECT_TRUE(launcher::read_cached_path(exe.c_str(), "rom.cfg").empty());
    std::filesystem::remove(tree.path("app/disc.cfg"));
    std::filesystem::remove(tree.path("app/rom.cfg"));

    ASSERT_TRUE(launcher::write_cached_path(exe.c_str(), "bios.cfg", tree.path("app/bios/SCPH1001.BIN")));
    EXPECT_EQ(TempTree::read(tree.path("app/bios.cfg")), "bios/SCPH1001.BIN\n");
    ASSERT_TRUE(launcher::write_cached_path(exe.c_str(), "bios.cfg", tree.path("dumps/SCPH1001.BIN")));
    EXPECT_EQ(TempTree::read(tree.path("app/bios.cfg")), tree.path("dumps/SCPH1001.BIN").string() + "\n");
    ASSERT_TRUE(launcher::write_cached_path(exe.c_str(), "bios.cfg", ""));
    EXPECT_EQ(TempTree::read(tree.path("app/bios.cfg")), "\n");
    // Replaced through a sibling: nothing else is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree.path("app"))) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(BiosPaths, LooseNamesFindImagesByModelToken)
{
    TempTree tree;
    const std::string exe = tree.write("inst/app/brinefall_2", "").string();
    const fs::path lower = tree.write("inst/app/bios/scph1001.bin", "x");
    tree.write("inst/app/bios/scph1001.img", "x");
    EXPECT_EQ(LumivaneV4::resolve_bios_rom(tree.path("inst/app/bios/SCPH1001.BIN")), lower);
    // "SCPH-1001" has the token 1001, which "scph1001.bin" (SCPH1001) does not carry.
    EXPECT_EQ(LumivaneV4::resolve_bios_rom(tree.path("inst/app/bios/SCPH-1001.BIN")),
              tree.path("inst/app/bios/SCPH-1001.BIN"));
    // Found in the "bios" sub-folder of the named folder.
    EXPECT_EQ(LumivaneV4::resolve_bios_rom(tree.path("inst/app/SCPH1001.rom")), lower);
    EXPECT_TRUE(LumivaneV4::bios_name_matches("A/SCPH1001.ROM", "scph1001"));
    EXPECT_FALSE(LumivaneV4::bios_name_matches("A/SCPH1001.img", "SCPH1001"));
    // The model token is what follows the last dash, in capitals.
    const std::pair<const char*, const char*> tokens[] = {{"SCPH-1001.BIN", "1001"}, {"a-b-scph5501.bin", "SCPH5501"},
                                                          {"d/scph1001.bin", "SCPH1001"}, {"x-.bin", ""},
                                                          {"-5502.rom", "5502"}, {"ab-c", "C"}};
    for (const auto& [file, token] : tokens) EXPECT_EQ(LumivaneV4::bios_model_token(file), token) << file;
    EXPECT_TRUE(LumivaneV4::bios_name_matches("A/bios-scph7001.bin", "SCPH7001"));
    // No token matches nothing, not even a name without one.
    EXPECT_FALSE(LumivaneV4::bios_name_matches("A/x-.bin", ""));
    EXPECT_FALSE(LumivaneV4::bios_name_matches("A/x.bin", ""));
    // A name that exists is taken as it is, even with a look-alike beside it; a folder is not a BIOS.
    const fs::path img = tree.write("inst/dumps/scph1001.img", "x");
    const fs::path beside = tree.write("inst/dumps/scph1001.bin", "x");
    EXPECT_EQ(LumivaneV4::resolve_bios_rom(img), img);
    const fs::path folder = tree.mkdir("inst/dumps/SCPH1001.BIN");
    EXPECT_EQ(LumivaneV4::resolve_bios_rom(folder), beside);
    fs::remove(beside);
    tree.mkdir("inst/dumps/scph1001.rom");
    EXPECT_EQ(LumivaneV4::resolve_bios_rom(tree.path("inst/dumps/x-scph1001.bin")), tree.path("inst/dumps/x-scph1001.bin"))
        << "a folder carrying the token is passed over";

    // A bare name: found above the executable's folder, or returned unchanged.
    const fs::path above = tree.write("inst/SCPH5501.BIN", "y");
    EXPECT_EQ(launcher::resolve_bios_path("SCPH5501.BIN", exe.c_str()), above);
    EXPECT_EQ(launcher::resolve_bios_path("nowhere.bin", exe.c_str()), fs::path("nowhere.bin"));
    // No exact name anywhere: each folder upward is searched by model token, "bios" included.
    const fs::path by_token = tree.write("inst/bios/scph5502.bin", "z");
    EXPECT_EQ(launcher::resolve_bios_path("SCPH5502.BIN", exe.c_str()), by_token);
    EXPECT_TRUE(launcher::resolve_bios_path("", exe.c_str()).empty());
    // Last, a "lumivane-v4" folder above the program's.
    const fs::path nested = tree.write("lumivane-v4/SCPH9003.BIN", "w");
    EXPECT_EQ(launcher::resolve_bios_path("SCPH9003.BIN", exe.c_str()), nested);
}

TEST(BiosPaths, RetailImageNearTheInstallation)
{
    TempTree tree;
    psx_bios_registry_reset_for_tests();
    const std::string exe = tree.write("inst/app/brinefall_2", "").string();
    // The exact SCPH-1001 check cannot be met by a made-up file: a 512 KiB file
    // with another CRC is passed over.
    tree.write("inst/app/bios/SCPH1001.BIN", image_bytes(0x80000, 9));
    EXPECT_TRUE(launcher::discover_retail_bios_near(exe.c_str()).empty());
    // Without registered backends only SCPH-1001 itself qualifies: 512 KiB with its CRC32, not a byte more or less.
    constexpr uint32_t kScph1001Crc = 0x37157331u;
    const std::string scph1001 = bytes_with_crc(0x80000, kScph1001Crc);
    ASSERT_EQ(crc32_compute(scph1001.data(), scph1001.size()), kScph1001Crc);
    for (const size_t size : {size_t(0x80000 - 1), size_t(0x80000 + 1)}) {
        const std::string near = bytes_with_crc(size, kScph1001Crc);
        ASSERT_EQ(crc32_compute(near.data(), near.size()), kScph1001Crc);
        tree.write("inst/app/bios/SCPH1001.BIN", near);
        EXPECT_TRUE(launcher::discover_retail_bios_near(exe.c_str()).empty()) << size;
    }
    const fs::path found = tree.write("inst/app/bios/SCPH1001.BIN", scph1001);
    EXPECT_EQ(launcher::discover_retail_bios_near(exe.c_str()), fs::weakly_canonical(found));
    // Found in a folder above the program's, in each of the places looked at.
    fs::remove(found);
    const fs::path above = tree.write("inst/system/scph-1001.bin", scph1001);
    EXPECT_EQ(launcher::discover_retail_bios_near(exe.c_str()), fs::weakly_canonical(above));
    fs::remove(above);
    const fs::path nested = tree.write("lumivane-v4/bios/SCPH-1001.BIN", scph1001);
    EXPECT_EQ(launcher::discover_retail_bios_near(exe.c_str()), fs::weakly_canonical(nested));
    fs::remove(nested);
    EXPECT_TRUE(launcher::discover_retail_bios_near(exe.c_str()).empty());
    // A program started by a relative name searches from its absolute folder, up to the top.
    const fs::path top = tree.write("bios/SCPH1001.BIN", scph1001);
    const fs::path previous = fs::current_path();
    fs::current_path(tree.root());
    const fs::path from_relative = launcher::discover_retail_bios_near("inst/app/brinefall_2");
    fs::current_path(previous);
    EXPECT_EQ(from_relative, fs::weakly_canonical(top));
    fs::remove(top);

    // With registered backends the registry identifies it, skipping the included image.
    Install install({&kOpen, &kRetailBackend});
    // Size and CRC must both match: the retail image's CRC on a file of another size is no retail image.
    const fs::path same_crc = install.tree.write("same_crc.bin", bytes_with_crc(1000, kRetailInfo.crc32));
    EXPECT_EQ(launcher::bios_backend_for_file(same_crc, nullptr, nullptr), nullptr);
    install.tree.write("app/SCPH1001.BIN", kOpenBios);
    EXPECT_TRUE(launcher::discover_retail_bios_near(install.exe.c_str()).empty());
    const fs::path retail = install.tree.write("firmware/scph-1001.bin", kRetail);
    EXPECT_EQ(launcher::discover_retail_bios_near(install.exe.c_str()), fs::weakly_canonical(retail));
}

TEST(BiosPaths, ImageFileIsReadWholeOnceWithItsErrors)
{
    TempTree tree;
    std::vector<uint8_t> bytes;
    std::string error;
    const fs::path exact = tree.write("exact.bin", kRetail);
    ASSERT_TRUE(launcher::read_bios_image(exact, bytes, error));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kRetail);
    // A longer file is read whole, so its identity covers every byte.
    const fs::path longer = tree.write("long.bin", kRetail + "tail");
    ASSERT_TRUE(launcher::read_bios_image(longer, bytes, error));
    EXPECT_EQ(bytes.size(), kRetail.size() + 4);

    const fs::path shorter = tree.write("short.bin", kRetail.substr(1));
    EXPECT_FALSE(launcher::read_bios_image(shorter, bytes, error));
    EXPECT_EQ(error, "BIOS file " + shorter.string() + " is 524287 bytes (expected 524288)");
    EXPECT_TRUE(bytes.empty()) << "nothing of a short file is kept";
    EXPECT_FALSE(launcher::read_bios_image("/nonexistent/bios.bin", bytes, error));
    EXPECT_EQ(error, "cannot open BIOS file: /nonexistent/bios.bin");
    EXPECT_TRUE(bytes.empty());

    // What is not a BIOS file is refused before it is read: a folder, a FIFO
    // (which would block the open for ever) and a file far too large (sparse
    // here, so the test itself stays small).
    const fs::path folder = tree.mkdir("folder");
    const fs::path fifo = tree.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = tree.write("huge.bin", "");
    fs::resize_file(huge, 2ull << 30);
    const std::pair<fs::path, std::string> refused[] = {
        {folder, folder.string() + " is a folder, not a file"},
        {fifo, fifo.string() + " is a FIFO (named pipe), not a file"},
        {huge, huge.string() + " is 2147483648 bytes, more than the 16777216 it can be"},
    };
    for (const auto& [path, why] : refused) {
        EXPECT_FALSE(launcher::read_bios_image(path, bytes, error));
        EXPECT_EQ(error, "cannot use BIOS file: " + why);
        uint32_t crc = 1;
        uint64_t size = 0;
        EXPECT_EQ(launcher::bios_backend_for_file(path, &crc, &size), nullptr) << path;
        EXPECT_EQ(crc, 1u) << "nothing of it is read";
    }
    // The size of a file refused for its size is still reported.
    uint64_t size = 0;
    EXPECT_EQ(launcher::bios_backend_for_file(huge, nullptr, &size), nullptr);
    EXPECT_EQ(size, 2ull << 30);
    const fs::path empty = tree.write("empty.bin", "");
    size = 7;
    uint32_t crc = 1;
    EXPECT_EQ(launcher::bios_backend_for_file(empty, &crc, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(crc, 1u) << "an empty file is not read";
    // One byte and exactly the 16 MiB limit are read (and so given a CRC).
    const fs::path one = tree.write("one.bin", "A");
    EXPECT_EQ(launcher::bios_backend_for_file(one, &crc, &size), nullptr);
    EXPECT_EQ(crc, crc32_compute("A", 1));
    EXPECT_EQ(size, 1u);
    const fs::path limit = tree.write("limit.bin", "");
    fs::resize_file(limit, 16u << 20);
    crc = 1;
    EXPECT_EQ(launcher::bios_backend_for_file(limit, &crc, &size), nullptr);
    EXPECT_NE(crc, 1u);
    EXPECT_EQ(size, 16u << 20);
}

// A BIOS that exists but cannot be read as a file is refused with the reason;
// with the included image allowed that one runs instead, and a BIOS the
// player named now is said to be replaced, and why.
TEST(BiosLaunch, ABiosThatCannotBeUsedIsRefusedOrReplaced)
{
    Install install({&kOpen, &kRetailBackend});
    const fs::path folder = install.tree.mkdir("dumps/SCPH1001.BIN");
    const std::string why = folder.string() + " is a folder, not a file";
    {
        s_openbios_allowed = 0;
        PlayerMessages messages;
        EXPECT_TRUE(launcher::resolve_bios_for_runtime(folder.c_str(), install.exe.c_str(), true).empty());
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "BIOS Not Usable");
        EXPECT_EQ(boxes()[0].text, why + ".");
    }
    {
        s_openbios_allowed = 1;
        PlayerMessages messages;
        testing::internal::CaptureStderr();
        EXPECT_EQ(launcher::resolve_bios_for_runtime(folder.c_str(), install.exe.c_str(), true),
                  install.tree.path("app/bios/openbios.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("lumivane: --bios " + folder.string() + " cannot be used (" + why +
                           "); running the bundled BIOS (OPENBIOS) instead\n"),
                  std::string::npos)
            << err;
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "BIOS Not Usable");
        EXPECT_EQ(psx_bios_active, &kOpen);
    }
    {
        // Named by an earlier run's bios.cfg: refused the same, with nothing said about a --bios.
        ASSERT_TRUE(launcher::write_cached_path(install.exe.c_str(), "bios.cfg", folder));
        PlayerMessages messages;
        testing::internal::CaptureStderr();
        EXPECT_EQ(launcher::resolve_bios_for_runtime(nullptr, install.exe.c_str(), false),
                  install.tree.path("app/bios/openbios.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("--bios"), std::string::npos) << err;
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "BIOS Not Usable");
    }
    {
        // A BIOS of another build, named now: the mismatch, then the included image and why.
        const fs::path odd = install.tree.write("odd.bin", image_bytes(0x80000, 5));
        PlayerMessages messages;
        testing::internal::CaptureStderr();
        EXPECT_EQ(launcher::resolve_bios_for_runtime(odd.c_str(), install.exe.c_str(), true),
                  install.tree.path("app/bios/openbios.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("lumivane: --bios " + odd.string() +
                           " is not an image this build accepts; running the bundled BIOS (OPENBIOS) instead\n"),
                  std::string::npos)
            << err;
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "BIOS Mismatch");
    }
    // A block device is no BIOS file, though a disc image may be one.
    if (const std::string dev = empty_block_device(); !dev.empty()) {
        s_openbios_allowed = 0;
        PlayerMessages messages;
        EXPECT_TRUE(launcher::resolve_bios_for_runtime(dev.c_str(), install.exe.c_str(), true).empty());
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "BIOS Not Usable");
        EXPECT_EQ(boxes()[0].text, dev + " is a block device, not a file.");
        s_openbios_allowed = 1;
    }
}

// An image already read is judged by its bytes, not by the file it names.
TEST(BiosLaunch, AnImageInMemoryIsJudgedByItsBytes)
{
    Install install({&kOpen, &kRetailBackend});
    PlayerMessages messages;
    const std::vector<uint8_t> retail(kRetail.begin(), kRetail.end());
    const fs::path other = install.tree.write("other.bin", image_bytes(0x80000, 6));
    EXPECT_TRUE(launcher::validate_bios_for_launch(other, &retail));
    EXPECT_EQ(psx_bios_active, &kRetailBackend);
    EXPECT_TRUE(boxes().empty());

    const std::string odd_bytes = image_bytes(2048, 7);
    const std::vector<uint8_t> odd(odd_bytes.begin(), odd_bytes.end());
    const fs::path good = install.tree.write("good.bin", kRetail);
    EXPECT_FALSE(launcher::validate_bios_for_launch(good, &odd));
    ASSERT_EQ(boxes().size(), 1u);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", crc32_compute(odd.data(), odd.size()));
    EXPECT_EQ(boxes()[0].text.rfind(std::string("That BIOS (2048 bytes, CRC32 ") + crc + ")", 0), 0u) << boxes()[0].text;
}

// With a toolchain beside the program, the retail images this build has no
// backend for are accepted, to be built on first use: the player is told
// before the build, and told why when it fails.
TEST(BiosLaunch, AKnownImageWithoutABackendIsBuiltWithTheToolchain)
{
    Install install({&kOpen});
    install_failing_toolchain(install.tree, "app");
    s_bios_exe_dir = install.tree.path("app");
    const std::string scph1001 = bytes_with_crc(0x80000, 0x37157331u);
    ASSERT_EQ(crc32_compute(scph1001.data(), scph1001.size()), 0x37157331u);
    const fs::path dump = install.tree.write("dumps/SCPH1001.BIN", scph1001);

    EXPECT_EQ(launcher::bios_accepted_images(),
              "SCPH-1001 (512 KB, built on first use), SCPH-5500 (512 KB, built on first use), SCPH-5501 (512 KB, "
              "built on first use), SCPH-5552 (512 KB, built on first use)");
    {
        PlayerMessages messages;
        EXPECT_FALSE(launcher::validate_bios_for_launch(dump));
        ASSERT_EQ(boxes().size(), 2u);
        EXPECT_EQ(boxes()[0].kind, launcher::PlayerBoxKind::Info);
        EXPECT_EQ(boxes()[0].title, "Preparing your BIOS");
        EXPECT_EQ(boxes()[0].text, "SCPH-1001 is not part of this build, so it will be compiled from your own image now. "
                                   "This happens once and can take a minute; the game starts when it finishes.");
        EXPECT_EQ(boxes()[1].title, "BIOS Not Prepared");
        const std::string& text = boxes()[1].text;
        const std::string head = "Could not build a backend for this BIOS: ";
        const std::string tail =
            "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled OpenBIOS.";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        ASSERT_GT(text.size(), head.size() + tail.size()) << "the builder's reason is named";
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
    {
        // A module already in the cache (here one that does not load): no notice before the rebuild.
        char cache[1400];
        ASSERT_TRUE(psx_bios_module_cache_path(s_bios_exe_dir.c_str(), "SCPH1001", 0x37157331u, cache, sizeof cache));
        fs::create_directories(fs::path(cache).parent_path());
        std::ofstream(cache) << "not a module";
        PlayerMessages messages;
        EXPECT_FALSE(launcher::validate_bios_for_launch(dump));
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "BIOS Not Prepared");
    }
    {
        // A hidden window shows neither box, but the notice is still written out.
        PlayerMessages messages;
        g_hidden_window = 1;
        fs::remove_all(install.tree.path("app/cache"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(launcher::validate_bios_for_launch(dump));
        const std::string err = testing::internal::GetCapturedStderr();
        g_hidden_window = 0;
        EXPECT_TRUE(boxes().empty());
        EXPECT_NE(err.find("BIOS Not Prepared: Could not build a backend for this BIOS: "), std::string::npos) << err;
    }
    {
        // Started headless: no box either.
        PlayerMessages messages(true, true);
        fs::remove_all(install.tree.path("app/cache"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(launcher::validate_bios_for_launch(dump));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(boxes().empty());
        EXPECT_NE(err.find("Preparing your BIOS: SCPH-1001 is not part of this build"), std::string::npos) << err;
    }
    // The same image is a retail BIOS found near the installation, and the player's choice is consulted;
    // a 512 KiB file of no known image is not.
    install.tree.write("app/bios/SCPH1001.BIN", image_bytes(0x80000, 12));
    EXPECT_TRUE(launcher::discover_retail_bios_near(install.exe.c_str()).empty());
    const fs::path near = install.tree.write("app/bios/SCPH1001.BIN", scph1001);
    EXPECT_EQ(launcher::discover_retail_bios_near(install.exe.c_str()), fs::weakly_canonical(near));
    fs::remove(near);
    {
        // The start learns the program's folder itself.
        s_bios_exe_dir.clear();
        PlayerMessages messages;
        testing::internal::CaptureStderr();
        EXPECT_EQ(launcher::resolve_bios_for_runtime(dump.c_str(), install.exe.c_str(), true),
                  install.tree.path("app/bios/openbios.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(" is not an image this build accepts; running the bundled BIOS (OPENBIOS) instead"),
                  std::string::npos)
            << err;
    }
    // Without the toolchain none of that: only the bundled image is named, and the file is a mismatch.
    fs::remove_all(install.tree.path("app/overlay_toolchain"));
    EXPECT_EQ(launcher::bios_accepted_images(), "(this build ships its own BIOS)");
    EXPECT_TRUE(launcher::discover_retail_bios_near(install.exe.c_str()).empty());
    const fs::path unknown = install.tree.write("app/bios/SCPH1001.BIN", image_bytes(0x80000, 12));
    EXPECT_TRUE(launcher::discover_retail_bios_near(install.exe.c_str()).empty());
    fs::remove(unknown);
    PlayerMessages messages;
    EXPECT_FALSE(launcher::validate_bios_for_launch(dump));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "BIOS Mismatch");
    s_bios_exe_dir.clear();
}

// A program started for the first time allows the bundled OpenBIOS.
TEST(BiosLaunch, OpenBiosIsAllowedAtPowerOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            psx_bios_registry_reset_for_tests();
            psx_bios_register(&kOpen);
            TempTree tree;
            std::filesystem::current_path(tree.root());
            const std::string exe = tree.write("app/brinefall_2", "").string();
            const fs::path included = tree.write("app/bios/openbios.bin", kOpenBios);
            g_headless = 1;
            const fs::path chosen = launcher::resolve_bios_for_runtime(nullptr, exe.c_str(), false);
            std::fflush(nullptr);
            std::_Exit(chosen == included ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The included image must be where the build expects it and be the image the
// build was made with; the message names the image and where it was looked for.
TEST(BiosLaunch, TheIncludedImageMustBeThereAndMatch)
{
    {
        Install install({&kOpen});
        install.tree.write("app/bios/openbios.bin", kRetail);
        PlayerMessages messages;
        EXPECT_TRUE(launcher::resolve_bios_for_runtime(nullptr, install.exe.c_str(), false).empty());
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "Bundled BIOS Missing");
    }
    BiosImageInfo unnamed = kOpenInfo;
    unnamed.image_id = nullptr;
    const BiosBackend unnamed_backend = {&unnamed, no_dispatch, no_call, nullptr, 0, nullptr, 0, nullptr};
    Install install({&unnamed_backend});
    fs::remove(install.tree.path("app/bios/openbios.bin"));
    const std::string saved_rel = s_bundled_bios_rel;
    s_bundled_bios_rel.clear();
    PlayerMessages messages;
    EXPECT_TRUE(launcher::resolve_bios_for_runtime(nullptr, install.exe.c_str(), false).empty());
    s_bundled_bios_rel = saved_rel;
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].text,
              "This build ships its own BIOS (), but the bundled image is missing or does not match.\n\nExpected next "
              "to the executable:\n(default path)\n\nReinstall or rebuild.");
}

// Asked for a BIOS it cannot find, the program explains what is needed in a
// box when it has a window, and says on standard error how to supply it: a
// program without a window cannot prompt at all.
TEST(BiosLaunch, ThePromptForABiosFollowsTheWindow)
{
    Install install({&kOpen, &kRetailBackend});
    s_openbios_allowed = 0;
    struct Row {
        bool headless, hidden, box;
        const char* line;
    };
    const Row rows[] = {
        {true, false, false, "lumivane: headless — cannot prompt for '"},
        {false, true, false, "lumivane: headless — cannot prompt for '"},
        {true, true, false, "lumivane: headless — cannot prompt for '"},
        {false, false, true, "lumivane: no graphical file picker on this platform — '"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.headless << r.hidden);
        PlayerMessages messages(true, r.headless);
        g_hidden_window = r.hidden;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(launcher::resolve_bios_for_runtime(nullptr, install.exe.c_str(), false).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        g_hidden_window = 0;
        EXPECT_NE(err.find(r.line), std::string::npos) << err;
        ASSERT_EQ(boxes().size(), r.box ? 1u : 0u);
        if (r.box) {
            EXPECT_EQ(boxes()[0].kind, launcher::PlayerBoxKind::Info);
            EXPECT_EQ(boxes()[0].title, "Lumivane — PlayStation BIOS needed");
        }
    }
    // No bundled image: even with OpenBIOS allowed there is nothing to fall back on, so the player is asked.
    {
        Install retail_only({&kRetailBackend});
        s_openbios_allowed = 1;
        PlayerMessages messages(true, true);
        const unsigned before = s_player_message_seq;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(launcher::resolve_bios_for_runtime(nullptr, retail_only.exe.c_str(), false).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s_player_message_seq, before) << err;
        EXPECT_NE(err.find("lumivane: headless — cannot prompt for '"), std::string::npos) << err;
    }
}

// Only a name given now counts as the player's choice: a one-letter name is
// one, no name or an empty one is not (and nothing is said about a --bios).
// Without the included image as a fallback the named file is judged even when
// the build has no other backend.
TEST(BiosLaunch, TheNameGivenNowIsThePlayersChoice)
{
    Install install({&kOpen, &kRetailBackend});
    s_openbios_allowed = 1;
    install.tree.write("x", kRetail);
    {
        PlayerMessages messages;
        EXPECT_EQ(launcher::resolve_bios_for_runtime("x", install.exe.c_str(), true),
                  fs::absolute(install.tree.path("x")));
        EXPECT_EQ(psx_bios_active, &kRetailBackend);
    }
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        PlayerMessages messages;
        testing::internal::CaptureStderr();
        EXPECT_EQ(launcher::resolve_bios_for_runtime(name, install.exe.c_str(), true),
                  install.tree.path("app/bios/openbios.bin"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("--bios"), std::string::npos) << err;
    }
    {
        // Named now but missing, with no fallback: no word of a bundled BIOS running instead.
        s_openbios_allowed = 0;
        PlayerMessages messages(true, true);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(launcher::resolve_bios_for_runtime("/nowhere/SCPH1001.BIN", install.exe.c_str(), true).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("instead"), std::string::npos) << err;
    }
    Install only_open({&kOpen});
    s_openbios_allowed = 0;
    const fs::path copy = only_open.tree.write("dumps/openbios-copy.bin", kOpenBios);
    PlayerMessages messages;
    EXPECT_EQ(launcher::resolve_bios_for_runtime(copy.c_str(), only_open.exe.c_str(), true), copy);
    EXPECT_TRUE(boxes().empty());
}

// A name that exists from the folder the program was started in is taken from
// there, made absolute; no name at all is none.
TEST(BiosPaths, ANameFoundFromTheStartingFolderIsMadeAbsolute)
{
    TempTree tree;
    const std::string exe = tree.write("inst/app/brinefall_2", "").string();
    const fs::path here = tree.write("work/mine.bin", "x");
    const fs::path previous = fs::current_path();
    fs::current_path(tree.path("work"));
    const fs::path found = launcher::resolve_bios_path("mine.bin", exe.c_str());
    // A name that is not there is looked for by its model token from there too.
    const fs::path by_token = tree.write("work/bios/scph7001.bin", "y");
    const fs::path token_found = launcher::resolve_bios_path("SCPH7001.BIN", exe.c_str());
    fs::current_path(previous);
    EXPECT_EQ(found, here);
    EXPECT_EQ(token_found, by_token);
    EXPECT_TRUE(launcher::resolve_bios_path(nullptr, exe.c_str()).empty());
}

// A build that succeeds gives the backend the start then runs.
TEST(BiosLaunch, AModuleBuiltOnFirstUseIsActivated)
{
    Install install({&kOpen});
    const std::string app = "app";
    const fs::path python = install.tree.write(app + "/overlay_toolchain/python/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    fs::permissions(python, fs::perms::owner_all);
    fs::copy_file(fs::path(SOURCE_DIR) / "tests/core_modules/fixtures/fake_builder.sh",
                  install.tree.path(app + "/overlay_toolchain/bios_module_build.py"));
    install.tree.write(app + "/overlay_toolchain/lumivane-bios", "");
    install.tree.write(app + "/overlay_toolchain/tcc/tcc", "");
    setenv("FAKE_BUILDER_LOG", install.tree.path("builder.log").c_str(), 1);
    setenv("FAKE_BUILDER_MODULE", (std::string(MODULE_DIR) + "/mod_good.so").c_str(), 1);
    s_bios_exe_dir = install.tree.path(app);
    const fs::path dump = install.tree.write("dumps/SCPH1001.BIN", bytes_with_crc(0x80000, 0x37157331u));
    PlayerMessages messages(true, true);
    EXPECT_TRUE(launcher::validate_bios_for_launch(dump));
    ASSERT_NE(psx_bios_active, nullptr);
    EXPECT_NE(psx_bios_active, &kOpen);
    EXPECT_STREQ(psx_bios_active->image->image_id, "SCPH1001");
    unsetenv("FAKE_BUILDER_LOG");
    unsetenv("FAKE_BUILDER_MODULE");
    s_bios_exe_dir.clear();
}
