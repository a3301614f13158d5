// The launcher hooks against toolkit stand-ins: the exact generate command,
// the refused disc, the disc and BIOS files, and the toolchain tests.
#include <cstring>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/bus/hash.h"
#include "setup_fixture.h"

using namespace setup_test;
using setup_host::g_state;

namespace {

// A toolkit that records its arguments, one a line, then acts as told by $TOOLKIT_ACT.
constexpr const char* kRecordingToolkit = R"(import os, sys
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "argv.txt"), "w") as f:
    f.write("\n".join(sys.argv[1:]) + "\n")
act = os.environ.get("TOOLKIT_ACT", "")
if act == "refuse":
    print('{"event":"error","message":"this disc boots OTHER.EXE","refused_given_disc":true}')
    sys.exit(3)
print('{"event":"result","stem":"x"}')
)";

// Reports a good disc whatever path it is given, so any refused verdict seen in a test must come
// from the host's wrapper around it. The serials and track count reappear in the note text that
// the refusal test compares.
int verify_ok(const char*, TolvikLauncherCDiscVerify* out)
{
    std::strcpy(out->serial, "SCUS-90731");
    std::strcpy(out->needed_serial, "SCUS-90731");
    out->track_count = 2;
    out->verdict = TOLVIK_VERDICT_OK;
    return 1;
}

// Shared by all tests in the process, so a test that counts notes has to clear it first.
std::vector<std::string> s_notes;
void note(const char* row, const char* text)
{
    s_notes.push_back(std::string(row) + ": " + text);
}

// Sets up one launcher session in a temporary project. The constructor prepares folder,
// environment and global state before applying the setup, and tests then act through the hooks
// left in info. Only one should exist at a time, as the working folder and g_state belong to the
// whole process.
struct Wizard {
    Tree tree;
    Env env;
    TolvikLauncherCGameInfo info{};
    // The setup also writes its choices into the working folder: keep them in the tree.
    std::filesystem::path old_cwd = std::filesystem::current_path();
    Wizard()
    {
        // old_cwd is a member initializer, so the previous folder is already saved when this line
        // changes it.
        std::filesystem::current_path(tree.path());
        tree.make_project(false);
        tree.write("lumivane/lumivane_cli.py", kRecordingToolkit);
        // The variables are set before the setup is applied, so that it resolves its paths inside
        // the tree. Those set to null are removed, which keeps the developer's own settings out of
        // the tests.
        env.set("BRINEFALL_2_PROJECT_ROOT", tree.path().c_str());
        env.set("BRINEFALL_2_FORCE_SETUP", nullptr);
        env.set("BRINEFALL_2_BUILD_DIR", nullptr);
        env.set("TOOLKIT_ACT", nullptr);
        // g_state outlives each test, so whatever an earlier one staged, refused or resolved is
        // dropped here.
        setup_host::codegen_state_reset();
        // Static, so that its address stays valid after the constructor returns.
        static const CodegenLauncherServices services{nullptr, note};
        codegen_host_install_launcher_services(&services);
        // Must be assigned before the apply call, which puts host_disc_verify into the same field
        // and passes checks on to the function it found there.
        info.disc_verify = verify_ok;
        psx_game_codegen_setup_apply(&info);
    }
    // The destructor body runs before the members are destroyed, so the process has left the
    // tree's folder by the time tree goes away.
    ~Wizard() { std::filesystem::current_path(old_cwd); }
    int generate(const std::string& disc, std::string& message)
    {
        // Zeroed buffers make message an empty string if the hook writes nothing.
        char result[512] = {}, msg[256] = {};
        const int ok = info.prepare_generate(disc.c_str(), result, sizeof result, msg, sizeof msg, nullptr, nullptr);
        message = msg;
        return ok;
    }
};

// Makes the standard CRC-32 of data equal target by setting its last four bytes.
void force_crc32(std::vector<uint8_t>& data, uint32_t target)
{
    // The register after everything but the last four bytes, without the final inversion. data
    // must hold at least four bytes, or the subtraction wraps around.
    const uint32_t before = crc32_update(0xFFFFFFFFu, data.data(), data.size() - 4);
    // A standard CRC-32 is the inverted register, so the register has to end as ~target.
    uint32_t r = ~target;
    // Runs the CRC backwards for 32 bits. A forward step shifts right, leaving the top bit 0, and
    // then XORs the polynomial, whose top bit is 1, only if the bit shifted out was 1. A set top
    // bit therefore shows that the XOR took place: undo it, shift left and put the 1 back.
    for (int i = 0; i < 32; ++i) r = (r & 0x80000000u) ? ((r ^ 0xEDB88320u) << 1) | 1 : r << 1;
    // Feeding a word into the register equals XORing it in and then feeding 32 zero bits. The XOR
    // of the wanted and the current register is thus the word to append, low byte first.
    const uint32_t word = r ^ before;
    for (int i = 0; i < 4; ++i) data[data.size() - 4 + i] = uint8_t(word >> (8 * i));
}

}  // namespace

TEST(SetupActions, ApplyWiresTheLauncherRecord)
{
    Wizard s;
    EXPECT_EQ(s.info.setup_mode, 1);
    EXPECT_EQ(s.info.force_setup, 1);
    EXPECT_EQ(s.info.setup_needs_generate, 1);
    // Apply has replaced the verify_ok that the constructor put here.
    EXPECT_EQ(s.info.disc_verify, &host_disc_verify);
    EXPECT_EQ(s.info.auto_build_after_generate, 1);
    EXPECT_STREQ(s.info.generate_button_label, "Generate & rebuild…");
    EXPECT_EQ(s.info.disc_count, 0);  // one disc: no roster
    // With no build folder named in the environment, the default lies under the project root.
    EXPECT_EQ(g_state.build_dir, s.tree.path("build-release"));

    // A disc set: one path a line, a bracket inside a quoted path does not end it.
    s.tree.write("game.toml", "[game]\nname = \"x\" # discs = [\"no\"]\ndiscs = [\n  \"disc1].cue\",\n"
                              "  \"/abs/disc2.cue\" # two\n]\n[other]\ndiscs = [\"no\"]\n");
    // The file holds two decoys: a discs list inside a comment and one under another table.
    // Neither may be counted. The relative entry is joined to the project root, the absolute one
    // is kept as written, and disc numbers start at 1.
    TolvikLauncherCGameInfo multi{};
    psx_game_codegen_setup_apply(&multi);
    ASSERT_EQ(multi.disc_count, 2);
    EXPECT_STREQ(multi.discs[0].default_path, s.tree.path("disc1].cue").c_str());
    EXPECT_STREQ(multi.discs[1].default_path, "/abs/disc2.cue");
    EXPECT_EQ(multi.discs[1].number, 2);
    EXPECT_EQ(multi.persist_setup_discs, &host_persist_setup_discs_record);
}

TEST(SetupActions, GenerateCommandLine)
{
    Wizard s;
    // The space in the path shows that it reaches the toolkit as one argument. The 16-byte file is
    // no real BIOS image, so an explicit choice is taken without checking its contents.
    const std::string bios = s.tree.write("dumps/my bios.bin", std::string(16, 'b'));
    s.info.persist_setup(nullptr, "/discs/game.cue", bios.c_str(), nullptr, nullptr);
    std::string message;
    ASSERT_EQ(s.generate("/discs/game.cue", message), 1) << message;
    std::string python;
    ASSERT_TRUE(setup_host::find_python(python));
    const std::string root = s.tree.path();
    // The toolkit writes one argument a line, so this compares order as well as content. The BIOS
    // stem is SCPH1001 although the chosen file has another name.
    EXPECT_EQ(Tree::read(s.tree.path("argv.txt")),
              "generate\n--project-root\n" + root + "\n--config\n" + root + "/game.toml\n--disc\n/discs/game.cue\n"
              "--bios\n" + bios + "\n--bios-stem\nSCPH1001\n--gen-marker\nSCUS_907.31_dispatch.c\n--json-progress\n");
    EXPECT_TRUE(fs::exists(s.tree.path(".lumivane_last_generate")));
    EXPECT_EQ(Tree::read(s.tree.path("bios.cfg")), bios + "\n");

    // The wizard chose no BIOS: none is passed, and the files are gone.
    s.info.persist_setup(nullptr, "/discs/game.cue", "", nullptr, nullptr);
    ASSERT_EQ(s.generate("/discs/game.cue", message), 1) << message;
    // The toolkit rewrites argv.txt on each run, so this sees only the latest command. Searching
    // for "--bios" rules out "--bios-stem" as well.
    EXPECT_EQ(Tree::read(s.tree.path("argv.txt")).find("--bios"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.tree.path("bios.cfg")));

    EXPECT_EQ(s.generate("", message), 0);
    EXPECT_EQ(message, "No disc selected.");
}

TEST(SetupActions, RefusedDiscIsMarkedAtTheNextCheck)
{
    Wizard s;
    // The toolkit process inherits this variable and answers with an error event and exit status
    // 3.
    s.env.set("TOOLKIT_ACT", "refuse");
    s_notes.clear();
    std::string message;
    EXPECT_EQ(s.generate("/discs/other.cue", message), 0);
    EXPECT_EQ(message, "Disc verification failed: this disc boots OTHER.EXE");

    TolvikLauncherCDiscVerify v{};
    // The path is written with backslashes here but had slashes in the generate call, so the
    // remembered refusal must match whichever separator is used. verify_ok still reports a good
    // disc; the wrapper changes the verdict.
    EXPECT_EQ(s.info.disc_verify("\\discs\\other.cue", &v), 1);
    EXPECT_EQ(v.verdict, TOLVIK_VERDICT_REFUSED);
    ASSERT_EQ(s_notes.size(), 1u);
    EXPECT_EQ(s_notes[0], "disc: verdict=refused serial=SCUS-90731 expected=SCUS-90731 tracks=2; setup refused the "
                          "selected disc");
    // Another disc forgets the refusal.
    EXPECT_EQ(s.info.disc_verify("/discs/good.cue", &v), 1);
    EXPECT_EQ(v.verdict, TOLVIK_VERDICT_OK);
    // Checking the good disc in between cleared the memory, so even the path that was refused
    // passes now.
    EXPECT_EQ(s.info.disc_verify("/discs/other.cue", &v), 1);
    EXPECT_EQ(v.verdict, TOLVIK_VERDICT_OK);

    // A successful generate after a refusal forgets it too.
    EXPECT_EQ(s.generate("/discs/other.cue", message), 0);
    s.env.set("TOOLKIT_ACT", nullptr);
    EXPECT_EQ(s.generate("/discs/other.cue", message), 1);
    EXPECT_EQ(s.info.disc_verify("/discs/other.cue", &v), 1);
    EXPECT_EQ(v.verdict, TOLVIK_VERDICT_OK);
}

TEST(SetupActions, DiscAndBiosFiles)
{
    Wizard s;
    // A working folder apart from the project root and the executable's folder makes the three
    // places where choices are written distinct.
    const std::string cwd = s.tree.path("work");
    fs::create_directories(cwd);
    fs::create_directories(s.tree.path("build-release"));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd);
    g_state.exe_path = s.tree.path("build-release/brinefall_2");

    // The missing second disc is written as an empty line, so the third path stays on line three
    // and keeps its disc number.
    const char* discs[] = {"/d/one.cue", nullptr, "/d/three.cue"};
    s.info.persist_setup_discs = host_persist_setup_discs_record;
    host_persist_setup_discs(nullptr, discs, 3, nullptr);
    EXPECT_EQ(g_state.wizard_disc_count, 3);
    for (const char* place : {"disc.cfg", "work/disc.cfg", "build-release/disc.cfg"})
        EXPECT_EQ(Tree::read(s.tree.path(place)), "/d/one.cue\n\n/d/three.cue\n") << place;
    // A set of empty entries, or one too long for the joined text, leaves the files as they were.
    const std::string fits(8238, 'x'), too_long(8239, 'y');
    const char* empty_set[] = {nullptr, ""};
    const char* long_set[] = {too_long.c_str()};
    const char* fitting_set[] = {fits.c_str()};
    host_persist_setup_discs(nullptr, empty_set, 2, nullptr);
    // A set with no usable entry counts as no discs, although its length was given as 2.
    EXPECT_EQ(g_state.wizard_disc_count, 0);
    host_persist_setup_discs(nullptr, long_set, 1, nullptr);
    EXPECT_EQ(Tree::read(s.tree.path("disc.cfg")), "/d/one.cue\n\n/d/three.cue\n");
    host_persist_setup_discs(nullptr, fitting_set, 1, nullptr);
    EXPECT_EQ(Tree::read(s.tree.path("disc.cfg")), fits + "\n");

    // A retail BIOS in the project's "bios" folder is adopted; one with another CRC is passed over.
    std::vector<uint8_t> image(524288, 0x5A);
    // Right name and size but the wrong CRC. The next file's name differs only in case, so on a
    // case-sensitive file system both exist and only the contents can tell them apart.
    s.tree.write("bios/SCPH1001.BIN", std::string(image.begin(), image.end()));
    force_crc32(image, 0x37157331);
    const std::string good = s.tree.write("bios/scph1001.bin", std::string(image.begin(), image.end()));
    std::string out;
    // Nothing has been chosen yet, so the folder search supplies the image. Its path is then
    // written to the three places, as if it had been picked by hand.
    EXPECT_TRUE(setup_host::resolve_bios_arg(out));
    EXPECT_EQ(out, good);
    for (const char* place : {"bios.cfg", "work/bios.cfg", "build-release/bios.cfg"})
        EXPECT_EQ(Tree::read(s.tree.path(place)), good + "\n") << place;

    // A "bios.cfg" naming a missing file stops the search.
    g_state.wizard_bios.clear();
    for (const char* place : {"work/bios.cfg", "build-release/bios.cfg"}) fs::remove(s.tree.path(place));
    s.tree.write("bios.cfg", "/gone/bios.bin\n");
    EXPECT_FALSE(setup_host::resolve_bios_arg(out));
    EXPECT_EQ(out, "");

    // No BIOS chosen: every place loses its file and nothing is searched.
    host_persist_setup(nullptr, nullptr, "");
    EXPECT_FALSE(fs::exists(s.tree.path("bios.cfg")));
    // The matching image could still be found here; an explicit choice of no BIOS outranks it.
    EXPECT_FALSE(setup_host::resolve_bios_arg(out));
    fs::current_path(old_cwd);
}

TEST(SetupActions, ToolchainReadiness)
{
    Tree t;
    Env env;
    // Each stub exits with success. There is no cc or gcc among them.
    for (const char* tool : {"cmake", "python3", "ninja", "clang", "c++"}) t.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n", true);
    // Replaces the whole search path, so tools installed on the machine can't affect the result.
    env.set("PATH", t.path("bin").c_str());
    EXPECT_FALSE(setup_host::host_system_toolchain_ready());  // no developer tools (no system linker)
    t.write("bin/ld", "#!/bin/sh\nexit 0\n", true);
    EXPECT_TRUE(setup_host::host_system_toolchain_ready());  // clang stands in for cc and gcc
    // ninja is still present but now fails, so readiness depends on running the tools, not just
    // finding them.
    t.write("bin/ninja", "#!/bin/sh\nexit 1\n", true);
    EXPECT_FALSE(setup_host::host_system_toolchain_ready());

    struct Case {
        const char* have;
        const char* need;
        bool ok;
    };
    // Parts compare as numbers, so 9 is below 14, and a leading v or V is ignored. A missing part
    // isn't taken as zero: "1.0" does not meet "1.0.0", while extra parts do no harm. "2.x" fails
    // although 2 is above 1, and an empty requirement is not met by anything tried here.
    for (const Case& c : {Case{"1.0.14", "v1.0.14", true}, Case{"1.0", "1.0.0", false}, Case{"1.0.14.1", "1.0.14", true},
                          Case{"1.0.9", "1.0.14", false}, Case{"V2", "1.9.9", true},
                          Case{"2.x", "1.0", false}, Case{"2.0", "", false}})
        EXPECT_EQ(setup_host::toolchain_version_meets(c.have, c.need), c.ok) << c.have << " vs " << c.need;

    // A versioned subfolder's bin is found; two variables naming one cache search it once.
    t.write("cache/offline/cmake-3.28/bin/cmake", "", true);
    // Clears any toolchain folder remembered from an earlier test.
    setup_host::codegen_state_reset();
    env.set("TERVASK_TOOLCHAIN_DIR", nullptr);
    env.set("LUMIVANE_TOOLCHAIN_DIR", nullptr);
    env.set("TOOLCHAIN_DIR", nullptr);
    env.set("QDR_TOOLCHAIN_DIR", nullptr);
    env.set("TERVASK_TOOLCHAIN_CACHE", t.path("cache").c_str());
    env.set("TERVASK_DATA_HOME", nullptr);
    env.set("XDG_DATA_HOME", nullptr);
    // The remaining variables are removed and the home folder points into the tree, so a toolchain
    // cache of the user running the test can't be picked up.
    env.set("HOME", t.path("home").c_str());
    EXPECT_TRUE(setup_host::resolve_toolchain_bin());
    EXPECT_EQ(g_state.toolchain_bin, t.path("cache/offline/cmake-3.28/bin"));
}

TEST(SetupActions, ChosenBiosIsKeptInEveryPlaceAndFoundFromEach)
{
    Wizard s;
    fs::create_directories(s.tree.path("work"));
    fs::create_directories(s.tree.path("out"));
    fs::create_directories(s.tree.path("build-release"));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(s.tree.path("work"));
    g_state.exe_path = s.tree.path("build-release/brinefall_2");
    // Set apart from the executable's folder here, which gives four distinct places instead of
    // three. The empty prefix in the loop below stands for the project root.
    g_state.build_dir = s.tree.path("out");
    g_state.exe_basename = "brinefall_2";

    const std::string bios = s.tree.write("mine/bios.bin", "image");
    host_persist_setup(nullptr, "/d/one.cue", bios.c_str());
    for (const char* place : {"", "work/", "build-release/", "out/"}) {
        EXPECT_EQ(Tree::read(s.tree.path(std::string(place) + "bios.cfg")), bios + "\n") << place;
        EXPECT_EQ(Tree::read(s.tree.path(std::string(place) + "disc.cfg")), "/d/one.cue\n") << place;
    }
    std::string out;
    EXPECT_TRUE(setup_host::resolve_bios_arg(out));
    EXPECT_EQ(out, bios) << "the staged choice";

    // With nothing staged, each place the product reads answers on its own.
    g_state.wizard_bios.clear();
    // The explicit flag is dropped along with the path, so the resolver sees no choice at all, not
    // a choice of no BIOS.
    g_state.wizard_bios_explicit = false;
    const char* places[] = {"bios.cfg", "build-release/bios.cfg", "work/bios.cfg", "out/bios.cfg"};
    for (const char* only : {"bios.cfg", "build-release/bios.cfg", "work/bios.cfg"}) {
        // All four files are removed before one is written, so no copy from the first step or an
        // earlier pass can give the answer.
        for (const char* place : places) fs::remove(s.tree.path(place));
        // The trailing blanks and the carriage return must be trimmed, or the path would name no
        // existing file.
        s.tree.write(only, bios + " \t\r\n");
        EXPECT_TRUE(setup_host::resolve_bios_arg(out)) << only;
        EXPECT_EQ(out, bios) << only;
    }

    // Nothing chosen anywhere and no retail image: no BIOS.
    for (const char* place : places) fs::remove(s.tree.path(place));
    EXPECT_FALSE(setup_host::resolve_bios_arg(out));
    EXPECT_EQ(out, "");

    // The retail search walks up from the project root to its parents.
    std::vector<uint8_t> image(524288, 0x5A);
    force_crc32(image, 0x37157331);
    // The image lies two levels above the new project root: from deep/a/b the search has to pass
    // deep/a and reach deep, whose "bios" folder holds it.
    const std::string retail = s.tree.write("deep/bios/SCPH1001.BIN", std::string(image.begin(), image.end()));
    fs::create_directories(s.tree.path("deep/a/b"));
    g_state.project_root = s.tree.path("deep/a/b");
    EXPECT_TRUE(setup_host::resolve_bios_arg(out));
    EXPECT_EQ(out, retail);
    fs::current_path(old_cwd);
}
