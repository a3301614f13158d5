// The mod runtime while the game runs, on a real machine memory: entry writes
// behind their guards, the writes after a save-state load, plugin hooks,
// function overrides and the mods' snapshot block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_function_overrides.h"
#include "mods/mod_hooks.h"
#include "mods/mod_live_options.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_snapshots.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_service_functions.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/machine/machine.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/passes/render_pass_state.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "tests/mods/mod_fixtures.h"
#include "tests/support/child_exit.h"

using namespace LumivaneV4;

namespace {

// The fixture's start-up passes this address as the program's entry. The tests reach it through
// aliases as well: 0x00010000 and 0xA0010000 name the same physical memory as 0x80010000.
constexpr uint32_t kEntry = 0x80010000;

// Builds a manifest whose feature "f" is on by default, so a commit with empty selections still
// takes it into the plan. The body is pasted straight after the [[feature]] table and must
// therefore open a table of its own, or its keys would land in the feature. The version has to
// agree with the 1.0.0 folder that commit() writes to.
std::string package(const std::string& id, const std::string& body)
{
    return "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
           "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" + body;
}

// The address is pasted in unquoted as a TOML integer, so callers write it in decimal: 2147549200
// is 0x80010010, 2147549216 is 0x80010020. The other two are hex strings, so "0102" stands for the
// bytes 01 and 02, in memory order.
std::string patch(const std::string& address, const std::string& expected, const std::string& replace)
{
    return "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = " + address + "\nexpected = \"" + expected +
           "\"\nreplace = \"" + replace + "\"\n";
}

// Bytes go to rising addresses in the order given, so a little-endian word is spelled low byte
// first: {0x44, 0x33, 0x22, 0x11} reads back as 0x11223344.
void poke(uint32_t address, std::initializer_list<uint8_t> bytes)
{
    for (uint8_t b : bytes) psx_host_write_byte(address++, b);
}

std::vector<uint8_t> peek(uint32_t address, size_t n)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(psx_read_byte(address + uint32_t(i))));
    return out;
}

// The mod runtime, the plugin registries and the machine memory belong to the process, not to this
// object, so the fixture resets them on both sides of each test. A test registers its plugins
// first and calls commit() after that, because activation looks up the registrations of the
// plugins the plan names.
struct Runtime : ::testing::Test {
    TempTree tree;
    void SetUp() override
    {
        // Static, so that one zeroed image serves every test in the process and outlives the
        // fixture that handed out its pointer.
        static std::vector<uint8_t> bios(512 * 1024, 0);
        ASSERT_EQ(machine_memory_init(bios.data(), bios.size()), 1);
        mod_clear_plugins_for_tests();
        mod_snapshot_clear_for_tests();
        ModHostDiscServices host;
        // Reports success with an empty digest and opens no file, so plans with disc patches can
        // be built here without a disc image.
        host.content_sha256 = [](const std::string&, std::string& d, std::string*) {
            d.clear();
            return true;
        };
        mod_runtime_set_host_disc_services(host);
    }
    void TearDown() override
    {
        // An empty plan is installed and activated before the registrations are cleared. These two
        // calls empty the hook and override tables, so nothing active still refers to a plugin
        // when its registration goes.
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_runtime_activate_plugins();
        mod_clear_plugins_for_tests();
        mod_snapshot_clear_for_tests();
    }
    // One whole start-up: write the manifest, scan, commit the plan, activate its plugins. A
    // second call with the same id overwrites the manifest, while packages written under other ids
    // stay installed and join the new plan. An ASSERT that fails in here leaves this helper only;
    // the calling test goes on.
    void commit(const std::string& id, const std::string& body)
    {
        tree.write("mods/installed/" + id + "/1.0.0/manifest.toml", package(id, body));
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", kEntry, {}, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
        mod_runtime_activate_plugins();
        // A commit through this helper must activate cleanly. Tests that expect an activation
        // error therefore run the steps themselves.
        ASSERT_EQ(mod_runtime_activation_error(), nullptr);
    }
};

}  // namespace

TEST_F(Runtime, EntryWritesNeedEveryGuard)
{
    // Two patches in one plan: 01 02 becomes aa bb at 0x80010010, and 03 04 becomes cc dd at
    // 0x80010020. The pair shows that the guards are judged for the plan as a whole.
    const std::string two = patch("2147549200", "0102", "aabb") + patch("2147549216", "0304", "ccdd");
    commit("p", two);
    poke(0x80010010, {1, 2});
    // The second guard wants 03 04 and meets 09 first, so the report names 0x80010020. The first
    // patch's guard holds, yet its bytes stay 01 02 as well: one failed guard keeps back all the
    // writes.
    poke(0x80010020, {9, 4});
    testing::internal::CaptureStderr();
    mod_runtime_on_dispatch(0x00010000);  // the physical alias of the entry counts too
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rejected at 0x80010020 (expected-byte guard failed; booting unmodified)"), std::string::npos)
        << err;
    EXPECT_EQ(peek(0x80010010, 2), (std::vector<uint8_t>{1, 2}));

    // A state loaded over the rejected boot is checked again, not written blindly.
    poke(0x80010020, {3, 9});
    testing::internal::CaptureStderr();
    mod_runtime_on_savestate_loaded();
    // The report names the first byte that differs, not the start of the patch: 03 agrees at
    // 0x80010020, then 09 stands where 04 is wanted, at 0x80010021.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected after savestate restore at 0x80010021"),
              std::string::npos);
    EXPECT_EQ(peek(0x80010010, 2), (std::vector<uint8_t>{1, 2}));

    // Guards holding: applied once, at the entry only.
    commit("p", two);
    // 0x80010010 still holds 01 02 because nothing has been written so far, so this poke makes
    // both guards hold.
    poke(0x80010020, {3, 4});
    mod_runtime_on_dispatch(kEntry + 4);
    EXPECT_EQ(peek(0x80010010, 2), (std::vector<uint8_t>{1, 2}));
    // The marks are cleared after the pokes, so a mark found on the page later can only come from
    // the plan's own write.
    dirty_ram_pages_reset();
    ASSERT_EQ(dirty_ram_is_dirty(0x80010010), 0);
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(0xA0010000);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("lumivane: applied mod plan " + mod_runtime_fingerprint()),
              std::string::npos);
    EXPECT_EQ(peek(0x80010010, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(peek(0x80010020, 2), (std::vector<uint8_t>{0xCC, 0xDD}));
    EXPECT_EQ(dirty_ram_is_dirty(0x80010010), 1) << "the compiled code of the written page is no longer the game's";
    dirty_ram_pages_reset();
    EXPECT_EQ(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u) << "written: the entry hook is no longer needed";
    // The guard bytes are put back on purpose. With both guards holding again, the next dispatch
    // could write, so unchanged bytes prove the once-per-boot rule and not a failed guard.
    poke(0x80010010, {1, 2});
    poke(0x80010020, {3, 4});
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(peek(0x80010010, 2), (std::vector<uint8_t>{1, 2})) << "once per boot";
    // A plan installed again (as a netplay commit does, without a new start-up) writes at the next entry.
    poke(0x80010010, {1, 2});
    poke(0x80010020, {3, 4});
    std::string error;
    // Commit alone, without mod_runtime_initialize before it, arms the entry write again and sets
    // the listen bit that the first write had cleared.
    ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
    EXPECT_NE(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u) << "compiled code must call the entry hook again";
    testing::internal::CaptureStdout();
    mod_runtime_on_dispatch(kEntry);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(peek(0x80010010, 2), (std::vector<uint8_t>{0xAA, 0xBB}));

    // RAM of a state taken after the writes (their own bytes) or before (the guards) takes them again.
    static int savestate_calls = 0;
    // Static, because the callback is a lambda without captures, as a plain function pointer
    // needs, and such a lambda reaches only variables of static storage.
    static std::string savestate_caller;
    mod_register_savestate_plugin("test.saver", [] {
        ++savestate_calls;
        const ModResolution::Plugin* p = mod_runtime_state().current_plugin;
        savestate_caller = p ? p->id : "<none>";
    });
    // The dispatch above left aa bb and cc dd in RAM. The poke that follows turns the second
    // address back to its guard 03 04, so this load meets both accepted forms at once: the first
    // patch finds its own bytes, the second its expected ones.
    commit("p", two + "[[plugin]]\nfeature = \"f\"\nid = \"test.saver\"\n");
    poke(0x80010020, {3, 4});
    testing::internal::CaptureStdout();
    // No dispatch has run since the commit, so this load is the plan's first write. It has to
    // count as the entry write too, which the checks on the listen bit and main_writes_done
    // confirm.
    mod_runtime_on_savestate_loaded();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("reapplied mod plan"), std::string::npos);
    EXPECT_EQ(peek(0x80010020, 2), (std::vector<uint8_t>{0xCC, 0xDD}));
    EXPECT_EQ(savestate_calls, 1);
    EXPECT_EQ(savestate_caller, "test.saver") << "the plugin's services know who calls";
    EXPECT_EQ(mod_runtime_state().current_plugin, nullptr);
    EXPECT_EQ(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u) << "written by the load: the entry must not write again";
    EXPECT_TRUE(mod_runtime_state().main_writes_done);
    // A netplay plan of this player's own features writes nothing into the shared machine, after a load neither.
    poke(0x80010020, {3, 4});
    // The guard bytes 03 04 are in place, so a write would pass its check. The flag alone holds
    // back the write and the plugin's save-state callback, whose count stays at 1.
    mod_runtime_state().own_features_plan = true;
    mod_runtime_on_savestate_loaded();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(peek(0x80010020, 2), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(savestate_calls, 1);

    // A disc write's bytes are no proof for RAM, even at the same number as a main-program address.
    commit("p", patch("65600", "00", "11") +
                    "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 65600\nexpected = \"00\"\n"
                    "replace = \"33\"\n"
                    "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 65604\nexpected = \"00\"\n"
                    "replace = \"44\"\n");
    // 65600 is 0x10040 and 65604 is 0x10044. The 0x33 is the disc patch's replacement and neither
    // the 00 nor the 11 of the main-program patch, so the load must refuse it. The 0x77 fits
    // neither the guard nor the replacement of the disc patch at 65604, so a disc guard wrongly
    // applied to RAM would show.
    poke(0x00010040, {0x33, 0, 0, 0, 0x77});
    testing::internal::CaptureStderr();
    mod_runtime_on_savestate_loaded();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected after savestate restore at 0x00010040"),
              std::string::npos);
    EXPECT_EQ(peek(0x00010040, 1), (std::vector<uint8_t>{0x33}));
    // Nor are a disc write's guards RAM's: the main program's write goes in at the entry.
    poke(0x00010040, {0});
    testing::internal::CaptureStdout();
    // RAM now holds 00 at 0x10040, the main program's guard, and still 0x77 at 0x10044. The write
    // to 0x11 goes through only because the disc guard at the same number as 0x10044 takes no
    // part.
    mod_runtime_on_dispatch(kEntry);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(peek(0x00010040, 1), (std::vector<uint8_t>{0x11}));
    // A state whose RAM passes takes the main program's write after the load, and never a disc write's bytes.
    poke(0x00010040, {0, 0, 0, 0, 0x77});
    testing::internal::CaptureStdout();
    mod_runtime_on_savestate_loaded();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(peek(0x00010040, 5), (std::vector<uint8_t>{0x11, 0, 0, 0, 0x77}));
    // A plan of disc writes only has nothing to take again.
    commit("p", "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 65600\nexpected = \"00\"\n"
                "replace = \"33\"\n");
    testing::internal::CaptureStdout();
    mod_runtime_on_savestate_loaded();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("reapplied"), std::string::npos);
    EXPECT_EQ(peek(0x00010040, 5), (std::vector<uint8_t>{0x11, 0, 0, 0, 0x77}));

    // Without the entry address nothing is written at the entry, so compiled code need not call the hook.
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0, {}, &error)) << error;
    ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
    EXPECT_EQ(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u);

    // A sparse write changes only its fields' bytes; a state holding them passes the check again.
    const std::string sparse = "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 2147549232\n"
                               "expected = \"000000\"\nfields = [{offset = 1, replace = \"eeff\"}]\n";
    // The patch covers three bytes from 0x80010030, and its field starts one byte in. So 00 00 00
    // becomes 00 ee ff, and the 07 behind it lies outside the patch and must survive.
    commit("p", sparse);
    poke(0x80010030, {0, 0, 0, 7});
    mod_runtime_on_dispatch(kEntry);
    EXPECT_EQ(peek(0x80010030, 4), (std::vector<uint8_t>{0, 0xEE, 0xFF, 7}));
    // A fresh start over RAM that already holds 00 ee ff. The check has to accept the guard byte
    // for position 0, which no field covers, and the fields' own bytes for positions 1 and 2.
    commit("p", sparse);
    testing::internal::CaptureStdout();
    mod_runtime_on_savestate_loaded();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("reapplied mod plan"), std::string::npos);
}

// Without the entry address the main program's patches cannot apply: the start
// names their features once per process (so in a child of its own).
TEST_F(Runtime, MainProgramPatchesWithoutTheEntryAreNamedOnce)
{
    // Together with "f" from package() this gives three features: f and g patch the main program,
    // d patches the disc. The expected message therefore names p/f and p/g and leaves out p/d.
    const std::string body = "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n"
                             "[[feature]]\nid = \"d\"\nname = \"D\"\ndefault_enabled = true\n" +
                             patch("2147549200", "01", "aa") +
                             "[[patch]]\nfeature = \"g\"\ntarget = \"main_exe\"\naddress = 2147549216\n"
                             "expected = \"02\"\nreplace = \"bb\"\n"
                             "[[patch]]\nfeature = \"d\"\ntarget = \"disc_user\"\noffset = 65600\n"
                             "expected = \"00\"\nreplace = \"33\"\n";
    // Runs a start up to the commit, without activation, and returns what it printed. The note
    // under test is printed within these two calls.
    auto start = [&](uint32_t entry) {
        std::string error;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", entry, {}, &error)) << error;
        EXPECT_TRUE(mod_runtime_commit({}, &error, true)) << error;
        return testing::internal::GetCapturedStdout();
    };
    // The order of the four starts matters, since the note comes once in a process. The two starts
    // that must stay silent go first; the third, without an entry and with main-program patches,
    // uses the note up; the fourth repeats it and must print nothing.
    EXPECT_EXIT(
        {
            const std::string note = "needs the game's entry address";
            tree.write("mods/installed/p/1.0.0/manifest.toml", package("p", "[[patch]]\nfeature = \"f\"\n"
                                                                          "target = \"disc_user\"\noffset = 65600\n"
                                                                          "expected = \"00\"\nreplace = \"33\"\n"));
            EXPECT_EQ(start(0).find(note), std::string::npos) << "no main-program patch";
            tree.write("mods/installed/p/1.0.0/manifest.toml", package("p", body));
            EXPECT_EQ(start(kEntry).find(note), std::string::npos) << "with the entry they apply";
            EXPECT_NE(start(0).find("lumivane: mod p/f, p/g needs the game's entry address (entry_pc in a game "
                                    "description, --game) to patch the main program; its patches are not applied\n"),
                      std::string::npos);
            EXPECT_EQ(start(0).find(note), std::string::npos) << "once";
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// Call log shared by the observers below. It lasts for the whole process, so a test clears it just
// before the calls it wants to check.
std::vector<std::string> g_calls;
void observe_a(CPUState*, uint32_t) { g_calls.push_back("a"); }
// Finishes the game's function from inside the hook. Hooks later in plan order at the same address
// are then skipped, and the caller continues at the return address in gpr[31].
void observe_b(CPUState* cpu, uint32_t)
{
    g_calls.push_back("b");
    psx_mod_finish_function(cpu);
}
void observe_c(CPUState*, uint32_t) { g_calls.push_back("c"); }

int original_runs = 0;
// Installed as the dispatcher's entry callback, so that an override's call to the original ends
// here and can be counted without any guest code running.
void count_original(CPUState*, uint32_t, uint32_t) { ++original_runs; }
// Returning 1 tells the dispatcher that the call is done. The original has already run inside,
// through func_override_call_original, and must not run a second time.
int override_calls_original(CPUState* cpu)
{
    EXPECT_EQ(psx_mod_function_entry_active(), 1) << "an override runs";
    func_override_call_original(cpu);
    return 1;
}

}  // namespace

TEST_F(Runtime, FunctionEntryHooksRunInPlanOrderUntilOneFinishes)
{
    mod_register_function_entry_plugin("test.a", 0x80012000, observe_a);
    mod_register_function_entry_plugin("test.b", 0x80012000, observe_b);
    mod_register_function_entry_plugin("test.c", 0x80012000, observe_c);
    // Plugins a and b give no order, while c asks for 1 and so comes last. As b finishes the
    // function, the expected log is a, b without c, although all three hooks count as installed.
    commit("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.a\"\n[[plugin]]\nfeature = \"f\"\nid = \"test.b\"\n"
                "[[plugin]]\nfeature = \"f\"\nid = \"test.c\"\norder = 1\n");
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 3);
    CPUState cpu{};
    cpu.gpr[31] = 0x80015554;
    g_calls.clear();
    // The hooks were registered at 0x80012000 and the call comes in at 0x00012000: matching is by
    // physical address. A result of 1 means the game's function must not run, and the program
    // counter already holds the return address.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x00012000), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cpu.pc, 0x80015554u);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
    EXPECT_EQ(psx_mod_finish_function(&cpu), 0);  // outside a hook

    // A later plan with fewer hooks at the address runs only its own.
    commit("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.c\"\n");
    // All three observers are still registered. The count follows the plan, which now names test.c
    // alone.
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 1);
    g_calls.clear();
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012000), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"c"}));
}

namespace {

uint32_t g_seen_word = 0, g_seen_half = 0, g_seen_byte = 0;
// Starts at -1, a value psx_mod_finish_function is not expected to give, so a hook that did not
// run cannot pass for one that was refused with 0.
int g_finish_result = -1;
std::string g_host_context;  // the plan record a hook ran for, on the CPU state it was given
// Reads first, then writes, then tries to finish. With 44 33 22 11 at 0x80012100 the word is
// 0x11223344, the half at +2 is 0x1122 and the byte at +1 is 0x33. If the writes take effect, the
// eight bytes end as EF BE AD DE EF BE EF 00.
void observe_and_write(CPUState* cpu, uint32_t)
{
    g_calls.push_back("host");
    g_seen_word = cpu->read_word(0x80012100);
    g_seen_half = cpu->read_half(0x80012102);
    g_seen_byte = cpu->read_byte(0x80012101);
    cpu->write_word(0x80012100, 0xDEADBEEF);
    cpu->write_half(0x80012104, 0xBEEF);
    cpu->write_byte(0x80012106, 0xEF);
    g_finish_result = psx_mod_finish_function(cpu);
    const RuntimeMods& r = mod_runtime_state();
    // Empty unless the runtime's context names both a plugin and the very CPU state this hook was
    // handed, so a single string checks both at once.
    g_host_context = r.current_plugin && r.current_cpu == cpu ? r.current_plugin->id : "";
}
int host_filter(CPUState*, uint32_t) { return 1; }

// The game CPU's own accessors: a host-output hook must never reach them.
std::vector<std::string> g_accesses;
// Each spy logs a two-letter tag and then forwards to the real accessor, so the game still reads
// and writes correctly while the log tells whether the CPU state's own function pointers were
// used.
uint32_t spy_read_word(uint32_t a) { return g_accesses.push_back("rw"), psx_read_word(a); }
uint32_t spy_read_half(uint32_t a) { return g_accesses.push_back("rh"), psx_read_half(a); }
uint32_t spy_read_byte(uint32_t a) { return g_accesses.push_back("rb"), psx_read_byte(a); }
void spy_write_word(uint32_t a, uint32_t v) { g_accesses.push_back("ww"), psx_write_word(a, v); }
void spy_write_half(uint32_t a, uint32_t v) { g_accesses.push_back("wh"), psx_write_half(a, v); }
void spy_write_byte(uint32_t a, uint32_t v) { g_accesses.push_back("wb"), psx_write_byte(a, v); }

}  // namespace

// Three settings for one plan: in a match, in a local-view render within a match, and outside a
// match. The same hook may merely look in the first, and may write and finish the function in the
// other two.
TEST_F(Runtime, InAMatchOnlyHostOutputObserversSeeEntriesAndCannotWrite)
{
    mod_register_function_entry_plugin("test.host", 0x80012000, observe_and_write);
    mod_register_function_entry_plugin("test.a", 0x80012000, observe_a);
    mod_register_function_entry_plugin("test.host", 0x80012010, observe_c);  // the next address
    mod_register_function_filter_plugin("test.host", 0x80012020, host_filter);
    // Only test.host declares netplay = "host_output". test.a makes no such promise, so in a match
    // its hook at the same address is skipped.
    commit("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.host\"\nnetplay = \"host_output\"\n"
                "[[plugin]]\nfeature = \"f\"\nid = \"test.a\"\n");
    poke(0x80012100, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0});
    mod_runtime_state().own_features_plan = true;
    CPUState cpu{};
    // The CPU state gets the spies in place of the normal accessors. Had the hook been given this
    // state itself during the match, its reads and writes would show up in g_accesses.
    cpu.read_word = spy_read_word;
    cpu.write_word = spy_write_word;
    cpu.read_half = spy_read_half;
    cpu.write_half = spy_write_half;
    cpu.read_byte = spy_read_byte;
    cpu.write_byte = spy_write_byte;
    cpu.gpr[31] = 0x80015554;
    cpu.pc = 0x80012000;
    g_calls.clear();
    g_accesses.clear();
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x00012000), 0) << "the call is never taken over";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"host"}));
    EXPECT_EQ(g_seen_word, 0x11223344u);
    EXPECT_EQ(g_seen_half, 0x1122u);
    EXPECT_EQ(g_seen_byte, 0x33u);
    EXPECT_TRUE(g_accesses.empty()) << "the hook ran on a copy with side-effect-free accessors";
    EXPECT_EQ(g_finish_result, 0) << "a host-output hook cannot finish the game's function";
    EXPECT_EQ(g_host_context, "test.host");
    // The hook did call its write functions, yet the bytes are as poked: in a match its writes go
    // nowhere.
    EXPECT_EQ(peek(0x80012100, 8), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));
    EXPECT_EQ(cpu.pc, 0x80012000u);
    EXPECT_EQ(psx_mod_host_output_scope(), 0);
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x00012020), 0) << "a host-output plugin's filter does not run";
    EXPECT_EQ(cpu.pc, 0x80012000u);

    // A local-view render of the match runs only on this machine: there the hooks run as outside a match.
    render_pass::g_session.local_scope = 1;
    g_calls.clear();
    g_finish_result = -1;
    // The flag for the match is still set; local_scope alone turns the hook back into a normal
    // one. test.a stays out of the log because test.host comes first and finishes the function.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x00012000), 1) << "the hook finishes the game's function";
    EXPECT_EQ(g_calls, (std::vector<std::string>{"host"}));
    EXPECT_EQ(g_finish_result, 1);
    EXPECT_EQ(cpu.pc, 0x80015554u);
    render_pass::g_session.local_scope = 0;
    cpu.pc = 0x80012000;
    // The bytes are put back and the access log is emptied, so that what the next check finds
    // comes from the call outside the match and not from the local-scope one.
    poke(0x80012100, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0});
    g_accesses.clear();

    mod_runtime_state().own_features_plan = false;
    g_calls.clear();
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x00012000), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"host"}));
    EXPECT_EQ(peek(0x80012100, 8), (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xBE, 0xEF, 0}))
        << "outside a match it is a normal hook";
    EXPECT_EQ(g_accesses, (std::vector<std::string>{"rw", "rh", "rb", "ww", "wh", "wb"}));
    EXPECT_EQ(g_finish_result, 1);
}

// An override is armed by the plan, checks the game's code at each call, and leaves when the plan
// does. The function is called through the hook pointer, as the dispatcher would do it.
TEST_F(Runtime, OverridesKeepTheirGuardsAndRunTheOriginalOnce)
{
    psx_dispatch_set_entries(nullptr, count_original);
    poke(0x80013000, {0x21, 0x10, 0x00, 0x00});  // addu v0, zero, zero
    // The four bytes poked above, read as a little-endian word: 21 10 00 00 gives 0x00001021. The
    // override may run only while memory holds this word.
    const uint32_t guard = 0x00001021;
    // The name has two parts around the colon: the id of the plugin that owns the override, then a
    // name of its own. Both must be non-empty, as the two refusals below show. The last argument
    // is the cycle credit, read back as 200 further down.
    ASSERT_EQ(psx_mod_register_function_override("test.ovr:speed", 0x80013000, override_calls_original, &guard, 1, 200),
              1);
    EXPECT_EQ(psx_mod_register_function_override(":x", 0x80013000, override_calls_original, nullptr, 0, 0), 0);
    EXPECT_EQ(psx_mod_register_function_override("x:", 0x80013000, override_calls_original, nullptr, 0, 0), 0);
    commit("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.ovr\"\n");
    ASSERT_EQ(func_override_count(), 1);
    ASSERT_NE(g_psx_func_override_hook, nullptr);

    CPUState cpu{};
    cpu.gpr[31] = 0x80010100;
    const uint64_t before = psx_get_cycle_count();
    EXPECT_EQ(g_psx_func_override_hook(&cpu, 0x00013000), 1);
    EXPECT_EQ(original_runs, 1);
    EXPECT_EQ(cpu.gpr[31], 0x80010100u);
    // A lower bound, not an exact value: the credit of 200 must have been charged, and other work
    // during the call may add to it.
    EXPECT_GE(psx_get_cycle_count() - before, 200u);

    poke(0x80013000, {0, 0, 0, 0});  // the game's code differs: its own function runs
    // The word in memory is now 0 and no longer matches the guard, so the hook answers 0 and the
    // game's own function is to run. This counts as a miss, not as a call.
    EXPECT_EQ(g_psx_func_override_hook(&cpu, 0x00013000), 0);
    uint64_t calls = 0, misses = 0;
    int32_t guards = 0, credit = 0;
    ASSERT_EQ(func_override_get_ex(0, nullptr, 0, nullptr, &calls, &misses, &guards, &credit), 1);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(misses, 1u);
    EXPECT_EQ(credit, 200);

    // Duplicates by physical address, and the package entries go with the next activation.
    EXPECT_EQ(func_override_add("direct", 0xA0013000, override_calls_original, 0), FUNC_OVERRIDE_DUPLICATE);
    EXPECT_EQ(func_override_add("bad", 0x80014000, nullptr, 0), FUNC_OVERRIDE_INVALID);
    // Installing an empty plan and activating it removes the package's override. The hook pointer
    // goes back to null, so the dispatcher has nothing left to call.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    mod_runtime_activate_plugins();
    EXPECT_EQ(func_override_count(), 0);
    EXPECT_EQ(g_psx_func_override_hook, nullptr);
    // The dispatcher's callback is process-wide, so it is taken out before the next test.
    psx_dispatch_set_entries(nullptr, nullptr);
}

namespace {

std::vector<std::string> g_replaced;
// The return value is the decision: 1 says the call was handled, 0 passes it on to the game's
// function. The log is written in both cases, so a refusal can be told from a callback that was
// not reached.
int replace_a(CPUState*, uint32_t) { return g_replaced.push_back("a"), 1; }
int replace_b(CPUState*, uint32_t) { return g_replaced.push_back("b"), 1; }
int replace_declines(CPUState*, uint32_t) { return g_replaced.push_back("no"), 0; }

}  // namespace

// Replacements are set directly, without a package or a plan, so this test clears the table itself
// at the start and again at the end.
TEST_F(Runtime, FunctionReplacementsHandleCallsByPhysicalAddress)
{
    psx_mod_clear_function_replacements();
    g_replaced.clear();
    CPUState cpu{};
    cpu.gpr[31] = 0x80010200;
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 0) << "empty table";
    // Two addresses are refused: 0, and one that is not a multiple of four. Instructions are
    // word-aligned, so no function can start at 0x80014002.
    EXPECT_EQ(psx_mod_set_function_replacement(0, replace_a), 0);
    EXPECT_EQ(psx_mod_set_function_replacement(0x80014002, replace_a), 0);
    ASSERT_EQ(psx_mod_set_function_replacement(0x80014000, replace_a), 1);
    ASSERT_EQ(psx_mod_set_function_replacement(0x80015000, replace_declines), 1);
    ASSERT_EQ(psx_mod_set_function_replacement(0x80016000, replace_b), 1);

    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0xA0014000), 1) << "any alias of the address";
    EXPECT_EQ(cpu.pc, 0x80010200u) << "execution goes on at the return address";
    // Set to 0 so that a declined call which still moved the program counter would be noticed.
    cpu.pc = 0;
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80015000), 0) << "a replacement that declines";
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80017000), 0);

    // Setting again replaces the callback; removing the first moves the last into its place.
    ASSERT_EQ(psx_mod_set_function_replacement(0x00014000, replace_b), 1);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 1);
    // The table holds 14000, 15000 and 16000 in that order. Taking out the first moves the last
    // into its slot, and the three tries that follow check every address: the removed one is gone,
    // the moved one and the one in the middle are still found.
    EXPECT_EQ(psx_mod_set_function_replacement(0x80014000, nullptr), 1);
    EXPECT_EQ(psx_mod_set_function_replacement(0x80014000, nullptr), 1) << "removing nothing";
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 0);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80016000), 1);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80015000), 0);
    // One entry for each callback reached: a at the first address, the refusal, b after it
    // replaced a, then b at 0x80016000 and the refusal again. Tries that found no entry leave no
    // trace.
    EXPECT_EQ(g_replaced, (std::vector<std::string>{"a", "no", "b", "b", "no"}));

    // The table holds 64.
    psx_mod_clear_function_replacements();
    // Fills the table with the 64 word addresses from 0x80020000 to 0x800200FC. A new address is
    // refused after that, but changing one already in the table needs no free slot and still
    // works.
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(psx_mod_set_function_replacement(0x80020000 + 4 * i, replace_a), 1);
    EXPECT_EQ(psx_mod_set_function_replacement(0x80030000, replace_a), 0);
    EXPECT_EQ(psx_mod_set_function_replacement(0x80020000, replace_b), 1) << "a known address still changes";
    psx_mod_clear_function_replacements();
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80020000), 0);
}

namespace {

// The state that the counter provider saves and loads: four bytes copied as they are. Its validate
// callback looks at the length and no more, so any four-byte payload passes.
uint32_t g_counter = 0;
uint32_t counter_size() { return 4; }
int counter_write(uint8_t* d, uint32_t n)
{
    std::memcpy(d, &g_counter, n);
    return 1;
}
int counter_validate(const uint8_t*, uint32_t n) { return n == 4; }
void counter_read(const uint8_t* p, uint32_t) { std::memcpy(&g_counter, p, 4); }
// A provider with no data of its own. Its record still appears in the block and must validate with
// a length of 0.
uint32_t empty_size() { return 0; }
int empty_write(uint8_t*, uint32_t) { return 1; }
int empty_validate(const uint8_t*, uint32_t n) { return n == 0; }
void empty_read(const uint8_t*, uint32_t) {}
int not_ready() { return 0; }
int g_loaded_calls = 0;
void count_loaded(const uint8_t*, uint32_t) { ++g_loaded_calls; }
// Does nothing, but has to be a function other than count_loaded: observers are told once per
// callback, so sharing one would hide which registrations were used.
void other_loaded(const uint8_t*, uint32_t) {}

}  // namespace

// Follows the snapshot block from registration through capture, validation and loading to the
// limits of the tables. A provider takes part when a package of the same id is in the active plan.
TEST_F(Runtime, SnapshotBlocksCarryTheActiveProviders)
{
    // The first member is the version written into the record, 2 here and 1 for the other
    // provider. q is registered before p below, so that the order by name in the block cannot be
    // mistaken for registration order.
    const PSXModSnapshotProvider p{2, counter_size, counter_write, counter_validate, counter_read, nullptr};
    const PSXModSnapshotProvider q{1, empty_size, empty_write, empty_validate, empty_read, nullptr};
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.q", &q), 1);
    ASSERT_EQ(psx_mod_register_snapshot_provider("snap.p", &p), 1);
    EXPECT_EQ(psx_mod_register_snapshot_provider("snap.p", &q), 0);
    EXPECT_EQ(psx_mod_register_snapshot_guard("snap.g", nullptr, 2, nullptr), 0);

    // No package active: nothing to write, and an image without the block fits.
    uint8_t* block = nullptr;
    uint32_t size = 0;
    // With no provider active the capture succeeds and leaves the pointer null, so a caller has to
    // treat a null block with result 1 as "nothing to store", not as a failure.
    EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(psx_mod_snapshot_layout_cookie(), 0u);
    // A 16-byte header alone: the magic, a 1 in byte 4 and zeros elsewhere. Byte 8 holds the
    // number of records, so this header announces none.
    const uint8_t no_records[16] = {'M', 'S', 'N', 'P', 1};  // a block holds at least one record
    EXPECT_EQ(psx_mod_snapshot_validate(no_records, sizeof no_records), 0);

    // The commit below writes the manifest for snap.p only. This one is put in place beforehand so
    // that the same scan finds both packages and both providers become active.
    tree.write("mods/installed/snap.q/1.0.0/manifest.toml", package("snap.q", ""));
    commit("snap.p", "");
    ASSERT_NE(psx_mod_snapshot_layout_cookie(), 0u);
    g_counter = 0x12345678;
    ASSERT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
    // The header takes 16 bytes. Each record has 12 bytes of its own header, then the id, then the
    // payload: 12 + 6 + 4 for snap.p and 12 + 6 + 0 for snap.q, 56 bytes in all.
    ASSERT_EQ(size, 16u + 12 + 6 + 4 + 12 + 6);
    EXPECT_EQ(std::memcmp(block, "MSNP", 4), 0);
    EXPECT_EQ(std::memcmp(block + 16 + 12, "snap.p", 6), 0);  // name order, not registration order
    // The caller owns the captured block and releases it with std::free. It is copied first
    // because the checks below alter and reuse the bytes.
    std::vector<uint8_t> good(block, block + size);
    std::free(block);

    // Cleared so that the value found after the read must have come from the block.
    g_counter = 0;
    ASSERT_EQ(psx_mod_snapshot_validate(good.data(), size), 1);
    psx_mod_snapshot_read(good.data(), size);
    EXPECT_EQ(g_counter, 0x12345678u);

    // Observers hear of a loaded image once per callback; the table holds 64.
    EXPECT_EQ(psx_mod_register_snapshot_loaded_observer("", count_loaded), 0);
    EXPECT_EQ(psx_mod_register_snapshot_loaded_observer("snap.p", nullptr), 0);
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.p", count_loaded), 1);
    EXPECT_EQ(psx_mod_register_snapshot_loaded_observer("snap.p", count_loaded), 0);
    ASSERT_EQ(psx_mod_register_snapshot_loaded_observer("snap.q", count_loaded), 1);
    // Two observers are registered already, so i runs from 2 to 63 and adds 62 more. That fills
    // the 64 places, and the next registration must fail.
    for (int i = 2; i < 64; ++i)
        ASSERT_EQ(psx_mod_register_snapshot_loaded_observer(("snap.o" + std::to_string(i)).c_str(), other_loaded), 1);
    EXPECT_EQ(psx_mod_register_snapshot_loaded_observer("snap.full", other_loaded), 0);
    psx_mod_snapshot_notify_loaded(good.data(), size);
    // snap.p and snap.q are both active and both registered count_loaded, yet one loaded image
    // raises the counter by 1, not by 2.
    EXPECT_EQ(g_loaded_calls, 1);

    std::vector<uint8_t> bad = good;
    // Byte 16 is the first after the header, where the version of the first record begins. That
    // record belongs to snap.p, whose provider declared 2.
    bad[16] = 3;  // a version the provider does not write
    EXPECT_EQ(psx_mod_snapshot_validate(bad.data(), size), 0);
    bad = good;
    // A single byte too many makes the block invalid: the records must fill the given size
    // exactly.
    bad.push_back(0);
    EXPECT_EQ(psx_mod_snapshot_validate(bad.data(), size + 1), 0);

    // A guard that is not ready holds off state images.
    ASSERT_EQ(psx_mod_register_snapshot_guard("snap.p.wait", not_ready, 0, nullptr), 1);
    // The guard is tied to a package of its own id, so the package has to be installed before the
    // commit for the guard to count. With it active, both the ready check and the capture answer
    // 0.
    tree.write("mods/installed/snap.p.wait/1.0.0/manifest.toml", package("snap.p.wait", ""));
    commit("snap.p", "");
    EXPECT_EQ(psx_mod_snapshot_ready(), 0);
    EXPECT_EQ(psx_mod_snapshot_capture(&block, &size), 0);

    // Blocks of one record and of a full registry's 64 load back; a 65th registration is refused.
    mod_snapshot_clear_for_tests();
    for (const int providers : {1, 64}) {
        // The first round registers snap.r100 and the second keeps it, so the second starts at i =
        // 1 and adds snap.r101 to snap.r163, which makes 64. The manifests pile up in the tree,
        // and each commit scans them all.
        for (int i = providers == 1 ? 0 : 1; i < providers; ++i) {
            const std::string id = "snap.r" + std::to_string(100 + i);
            ASSERT_EQ(psx_mod_register_snapshot_provider(id.c_str(), &q), 1);
            tree.write("mods/installed/" + id + "/1.0.0/manifest.toml", package(id, ""));
        }
        commit("snap.r100", "");
        ASSERT_EQ(psx_mod_snapshot_capture(&block, &size), 1);
        const std::vector<uint8_t> records(block, block + size);
        std::free(block);
        // Byte 8 of the header is the record count. Packages from earlier in the test are still
        // installed, but their providers were cleared, so they add no records.
        EXPECT_EQ(records[8], providers);
        EXPECT_EQ(psx_mod_snapshot_validate(records.data(), size), 1) << providers;
    }
    EXPECT_EQ(psx_mod_register_snapshot_provider("snap.full", &q), 0);
}

namespace {

// What each plugin callback saw: its name, the plan record's id and the CPU
// state the hook context named while it ran.
struct Seen {
    std::string who;
    std::string plugin;
    // The state named by the runtime's context, not the one passed to the callback. It stays null
    // when the callback did not hand its own state to note().
    const CPUState* cpu;
    bool activating;
};
std::vector<Seen> g_seen;

// The cpu argument works as a switch only: when it is non-null, the context's current_cpu is
// recorded. Comparing that with the state a test passed in then proves that the context was set
// correctly.
void note(const char* who, const CPUState* cpu = nullptr)
{
    const RuntimeMods& r = mod_runtime_state();
    g_seen.push_back(
        {who, r.current_plugin ? r.current_plugin->id : "", cpu ? r.current_cpu : nullptr, r.activating_plugins});
}

std::vector<std::string> seen_names()
{
    std::vector<std::string> out;
    for (const Seen& s : g_seen) out.push_back(s.who);
    return out;
}

// The plugins are listed as b, a but ordered 2 and 1, so a check for "a before b" tells plan order
// from the order in the manifest.
const std::string kTwoPlugins = "[[plugin]]\nfeature = \"f\"\nid = \"test.b\"\norder = 2\n"
                                "[[plugin]]\nfeature = \"f\"\nid = \"test.a\"\norder = 1\n";
// Adds c in third place. It is built from the constant above, so it must stay below it in this
// file: namespace-scope objects are initialized in the order of their definitions.
const std::string kThreePlugins = kTwoPlugins + "[[plugin]]\nfeature = \"f\"\nid = \"test.c\"\norder = 3\n";

// n counts stereo frames, so 2 * n samples are changed. This hook adds and pcm_b doubles, and the
// two do not commute: silence gives (0 + 100) * 2 = 200 in plan order but 0 * 2 + 100 = 100 the
// other way round.
void pcm_a(int16_t* s, uint32_t n)
{
    note("pcm.a");
    for (uint32_t i = 0; i < 2 * n; ++i) s[i] = int16_t(s[i] + 100);
}
void pcm_b(int16_t* s, uint32_t n)
{
    note("pcm.b");
    for (uint32_t i = 0; i < 2 * n; ++i) s[i] = int16_t(s[i] * 2);
}
// Belongs to a plugin that no plan names. If it ran all the same, the mixed sample would be off by
// at least 1000.
void pcm_x(int16_t* s, uint32_t n)
{
    for (uint32_t i = 0; i < 2 * n; ++i) s[i] = int16_t(s[i] + 1000);
}

// One rendered block of silence through the sound processor's overlay: the
// first left sample that reaches the output.
int16_t first_mixed_sample()
{
    // Drops whatever was rendered before, so the frame popped below was mixed under the hooks in
    // force now. The clock is then moved by hand, which gives spu_catch_up a stretch of time to
    // render.
    spu_output_flush();
    psx_cycle_count += 768 * 4;
    spu_catch_up();
    uint32_t frame = 0;
    // A result of -1 means that no frame came out. The tests expect 0, 100 or 200, so a missing
    // frame cannot pass for silence.
    if (spu_output_pop(&frame, 1) != 1) return -1;
    spu_output_flush();
    // The left sample sits in the low 16 bits of the frame. The cast back to int16_t keeps its
    // sign.
    return int16_t(frame & 0xFFFF);
}

}  // namespace

TEST_F(Runtime, OnlyPlanPluginsActivateAndHearVblanksAndSoundInPlanOrder)
{
    for (const char* id : {"test.a", "test.b", "test.x"}) {
        // All three ids share one callback, so the log cannot tell them apart by name. The plugin
        // id recorded by note() comes from the runtime's context and is what the checks rely on.
        static const auto activate = [] { note("act"); };
        static const auto vblank = [] { note("vbl"); };
        ASSERT_TRUE(mod_register_activation_plugin(id, activate));
        ASSERT_TRUE(mod_register_vblank_plugin(id, vblank));
    }
    ASSERT_TRUE(mod_register_pcm_plugin("test.a", pcm_a));
    ASSERT_TRUE(mod_register_pcm_plugin("test.b", pcm_b));
    ASSERT_TRUE(mod_register_pcm_plugin("test.x", pcm_x));
    spu_init();
    g_seen.clear();
    commit("p", kTwoPlugins);
    // Two calls, not three: test.x is registered like the others, but the plan does not name it.
    ASSERT_EQ(g_seen.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g_seen[i].who, "act");
        EXPECT_EQ(g_seen[i].plugin, i == 0 ? "test.a" : "test.b");
        EXPECT_TRUE(g_seen[i].activating) << "the disc services are open only while plugins activate";
    }
    EXPECT_FALSE(mod_runtime_state().activating_plugins);
    EXPECT_EQ(mod_runtime_state().current_plugin, nullptr) << "the context is restored after each call";

    g_seen.clear();
    const uint64_t vblanks = mod_runtime_vblank_count();
    mod_runtime_on_vblank();
    EXPECT_EQ(mod_runtime_vblank_count(), vblanks + 1);
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].plugin, "test.a");
    EXPECT_EQ(g_seen[1].plugin, "test.b");
    EXPECT_FALSE(g_seen[0].activating);

    // Sound blocks pass a's hook, then b's: (0 + 100) * 2; x is not in the plan.
    g_seen.clear();
    EXPECT_EQ(first_mixed_sample(), 200);
    ASSERT_FALSE(g_seen.empty());
    EXPECT_EQ(g_seen[0].who, "pcm.a");
    EXPECT_EQ(g_seen[0].plugin, "test.a");
    EXPECT_EQ(g_seen[1].plugin, "test.b");

    // A player's own features in a match hear no VBlanks; the count still moves.
    mod_runtime_state().own_features_plan = true;
    g_seen.clear();
    // The count goes from vblanks + 1 to vblanks + 2 although no plugin hears the call, so
    // anything timed by this counter keeps running in a match.
    mod_runtime_on_vblank();
    EXPECT_EQ(mod_runtime_vblank_count(), vblanks + 2);
    EXPECT_TRUE(g_seen.empty());
    mod_runtime_state().own_features_plan = false;

    // No plan: VBlanks are counted, nothing is called and the sound passes
    // untouched.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    mod_runtime_on_vblank();
    EXPECT_EQ(mod_runtime_vblank_count(), vblanks + 3);
    // Activating the empty plan takes the sound overlay away, and the sample after it is 0, not
    // 200.
    mod_runtime_activate_plugins();
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(first_mixed_sample(), 0);

    // A plan of one plugin without a sound hook installs no overlay.
    commit("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.a\"\n");
    // Only a's hook is left in the plan, so silence comes out as 0 + 100.
    EXPECT_EQ(first_mixed_sample(), 100);
    g_seen.clear();
    ASSERT_TRUE(mod_register_activation_plugin("test.quiet", [] { note("quiet"); }));
    commit("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.quiet\"\n");
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"quiet"}));
    // test.quiet registered no sound hook. The 100 from the plan before it is gone, so the overlay
    // did not outlast its plan.
    EXPECT_EQ(first_mixed_sample(), 0);
}

namespace {

constexpr uint32_t kGuestFn = 0x8F000400;  // guest functions live outside RAM
constexpr uint32_t kHooked = 0x80012500;
constexpr uint32_t kLoad = 0x80012600;
constexpr uint32_t kWord = 0x8C820010;  // lw v0, 16(a0)

// Host code run in place of a guest function. It leaves its result in gpr[2], the register for
// return values, and the dispatcher moves the program counter to the return address.
void guest_fn(CPUState* cpu, uint32_t)
{
    note("guest", cpu);
    cpu->gpr[2] = 77;
}
// Expects the program counter to match the address it is told, then spoils both the counter and
// gpr[0], which reads as zero on this processor. The dispatcher must undo both before the
// instruction itself runs.
void instr_a(CPUState* cpu, uint32_t address)
{
    note("instr.a");
    EXPECT_EQ(address, cpu->pc);
    cpu->pc += 8;  // breaks the contract: the dispatcher puts it back
    cpu->gpr[0] = 5;
}
void instr_b(CPUState*, uint32_t) { note("instr.b"); }
void instr_b4(CPUState*, uint32_t) { note("instr.b4"); }
void instr_x(CPUState*, uint32_t) { note("instr.x"); }
void instr_other_word(CPUState*, uint32_t) { note("instr.other"); }
uint32_t addr_a(const CPUState*, uint32_t, uint32_t word, uint32_t effective)
{
    EXPECT_EQ(word, kWord);
    note("addr.a");
    return effective + 0x10;
}
uint32_t addr_b(const CPUState*, uint32_t, uint32_t, uint32_t effective)
{
    note("addr.b");
    return effective + 0x20;
}
// An offset of 0x102 is not a multiple of four, so the resulting address does not suit a word load
// such as kWord.
uint32_t addr_misaligned(const CPUState*, uint32_t, uint32_t, uint32_t effective)
{
    note("addr.bad");
    return effective + 0x102;
}
uint32_t addr_x(const CPUState*, uint32_t, uint32_t, uint32_t effective) { return effective + 0x4000; }

// The counter may hold counts from earlier work in the process, so tests compare it before and
// after rather than with a fixed number.
uint64_t bad_alignments() { return modtest::mod_counter("mod.memory_address.bad_alignment"); }

}  // namespace

// Covers three tables built at activation: guest functions by address, and instruction and address
// hooks by address and instruction word. Registrations run against plan order and address order on
// purpose, so a table that was not sorted would fail.
TEST_F(Runtime, GuestFunctionsInstructionAndAddressHooksMatchAddressAndWord)
{
    ASSERT_TRUE(mod_register_guest_function_plugin("test.a", kGuestFn, guest_fn));
    ASSERT_TRUE(mod_register_guest_function_plugin("test.b", kGuestFn - 0x100, guest_fn));  // after a's in plan order
    ASSERT_TRUE(mod_register_instruction_plugin("test.b", kHooked, kWord, instr_b));
    ASSERT_TRUE(mod_register_instruction_plugin("test.b", kHooked + 4, kWord, instr_b4));
    ASSERT_TRUE(mod_register_instruction_plugin("test.a", kHooked, kWord, instr_a));
    // Same address as the hooks of a and b but for another instruction word. It stays silent until
    // the code in memory changes to that word.
    ASSERT_TRUE(mod_register_instruction_plugin("test.c", kHooked, kWord + 1, instr_other_word));
    ASSERT_TRUE(mod_register_instruction_plugin("test.x", kHooked, kWord, instr_x));
    ASSERT_TRUE(mod_register_memory_address_plugin("test.b", kLoad, kWord, addr_b));
    ASSERT_TRUE(mod_register_memory_address_plugin("test.a", kLoad, kWord, addr_a));
    ASSERT_TRUE(mod_register_memory_address_plugin("test.b", kLoad + 4, kWord, addr_misaligned));
    ASSERT_TRUE(mod_register_memory_address_plugin("test.a", kHooked, kWord, addr_a));  // beside instruction hooks
    ASSERT_TRUE(mod_register_memory_address_plugin("test.x", kLoad, kWord, addr_x));
    commit("p", kThreePlugins);
    EXPECT_EQ(g_psx_mod_guest_functions, 2);
    // Four instruction hooks (two of b, one each of a and c) and four address hooks (two of b, two
    // of a). The two of test.x are registered but not in the plan.
    EXPECT_EQ(g_psx_mod_instruction_hooks, 8) << "instruction and address hooks of the plan's plugins";
    // A hook runs only where memory holds the word it was registered for, so the word is stored,
    // low byte first, at all four hooked addresses.
    for (uint32_t a : {kHooked, kHooked + 4, kLoad, kLoad + 4}) {
        const uint32_t w = kWord;
        poke(a, {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
    }

    CPUState cpu{};
    cpu.gpr[31] = 0x80019990;
    // Guest functions: any direct-segment alias, the return address taken.
    g_seen.clear();
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0xAF000400), 1);
    EXPECT_EQ(cpu.pc, 0x80019990u);
    EXPECT_EQ(cpu.gpr[2], 77u);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].plugin, "test.a");
    EXPECT_EQ(g_seen[0].cpu, &cpu);
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, kGuestFn - 0x100), 1) << "the table is in address order";
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].plugin, "test.b");
    // Takes the second call out of the log again, so that the size of 1 checked below proves that
    // the refused calls ran nothing.
    g_seen.pop_back();
    cpu.pc = 0;
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0xCF000400), 0) << "not a direct segment";
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0x8F000404), 0);
    EXPECT_EQ(psx_mod_dispatch_guest_function(nullptr, kGuestFn), 0);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_seen.size(), 1u);

    // Instruction hooks run in plan order where both words agree; the PC and r0
    // are put back.
    g_seen.clear();
    cpu.pc = kHooked;
    psx_mod_instruction(&cpu, kHooked, kWord);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"instr.a", "instr.b"}));
    EXPECT_EQ(g_seen[0].plugin, "test.a");
    EXPECT_EQ(cpu.pc, kHooked);
    EXPECT_EQ(cpu.gpr[0], 0u);
    g_seen.clear();
    psx_mod_instruction(&cpu, kHooked + 4, kWord);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"instr.b4"}));
    EXPECT_EQ(psx_mod_memory_address(&cpu, kHooked, kWord, 0x80100000), 0x80100010u);
    g_seen.clear();
    // Another alias of the same code.
    cpu.pc = 0xA0012500;
    // The program counter was set to the same alias first, because instr_a expects it to equal the
    // address passed in.
    psx_mod_instruction(&cpu, 0xA0012500, kWord);
    EXPECT_EQ(g_seen.size(), 2u);
    g_seen.clear();
    // The decoded word is not the one in memory.
    psx_mod_instruction(&cpu, kHooked, kWord + 1);
    psx_mod_instruction(&cpu, 0xC0012500, kWord);
    psx_mod_instruction(nullptr, kHooked, kWord);
    EXPECT_TRUE(g_seen.empty());
    const uint32_t w1 = kWord + 1;
    // The code at the hooked address is now kWord + 1. The call with the old word runs nothing,
    // since memory disagrees, and the call with the new word reaches the hook of c alone.
    poke(kHooked, {uint8_t(w1), uint8_t(w1 >> 8), uint8_t(w1 >> 16), uint8_t(w1 >> 24)});  // the game's new code
    psx_mod_instruction(&cpu, kHooked, kWord);
    psx_mod_instruction(&cpu, kHooked, kWord + 1);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"instr.other"})) << "only the hook of the word in memory";

    // Address hooks chain in plan order; one that misaligns is overruled and
    // counted.
    g_seen.clear();
    // The hooks are chained, each one getting the address the last one returned: 0x80100000 + 0x10
    // from a, then + 0x20 from b, gives 0x80100030.
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad, kWord, 0x80100000), 0x80100030u);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"addr.a", "addr.b"}));
    EXPECT_EQ(g_seen[0].plugin, "test.a");
    EXPECT_EQ(g_seen[1].plugin, "test.b");
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad, kWord, 0x80100004), 0x80100034u);
    const uint64_t bad = bad_alignments();
    // The hook asks for 0x80100102, which is no word address, so the original address is used and
    // the refusal counted. The second call, to 0x80100106, goes the same way, which makes two.
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad + 4, kWord, 0x80100000), 0x80100000u);
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad + 4, kWord, 0x80100004), 0x80100004u);
    EXPECT_EQ(bad_alignments(), bad + 2);
    g_seen.clear();
    // From here each call has one mismatch: the word, the segment, a null state, then the bytes in
    // memory. Every one must hand the effective address back unchanged and call no hook.
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad, kWord + 4, 0x80100000), 0x80100000u);
    EXPECT_EQ(psx_mod_memory_address(&cpu, 0xC0012600, kWord, 0x80100000), 0x80100000u);
    EXPECT_EQ(psx_mod_memory_address(nullptr, kLoad, kWord, 0x80100000), 0x80100000u);
    poke(kLoad, {1, 2, 3, 4});
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad, kWord, 0x80100000), 0x80100000u);
    EXPECT_TRUE(g_seen.empty());

    // A player's own features in a match run none of them.
    const uint32_t w = kWord;
    // The hooked words are restored so that all the other conditions hold again. What stops the
    // hooks below is then the match flag alone.
    poke(kLoad, {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
    poke(kHooked, {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
    mod_runtime_state().own_features_plan = true;
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, kGuestFn), 0);
    psx_mod_instruction(&cpu, kHooked, kWord);
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad, kWord, 0x80100000), 0x80100000u);
    EXPECT_TRUE(g_seen.empty());
    mod_runtime_state().own_features_plan = false;
    // Works again without a new activation: the flag is looked at on each call, and the tables
    // were kept while it was set.
    EXPECT_EQ(psx_mod_memory_address(&cpu, kLoad, kWord, 0x80100000), 0x80100030u);

    // A new activation builds the tables afresh.
    commit("p", kThreePlugins);
    // The same counts as the first time, so entries are replaced and not added to those of the
    // activation before.
    EXPECT_EQ(g_psx_mod_guest_functions, 2);
    EXPECT_EQ(g_psx_mod_instruction_hooks, 8);

    // No plan: the tables are empty.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_psx_mod_guest_functions, 0);
    EXPECT_EQ(g_psx_mod_instruction_hooks, 0);
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, kGuestFn), 0);
}

namespace {

int filter_declines(CPUState* cpu, uint32_t)
{
    note("decline", cpu);
    return 0;
}
// Returns 2 rather than 1: any non-zero answer takes the call, and psx_mod_function_entry still
// reports 1.
int filter_takes(CPUState* cpu, uint32_t)
{
    note("take", cpu);
    return 2;
}
void observe_late(CPUState* cpu, uint32_t) { note("late", cpu); }

const ModFunctionEntryContext g_inner{};  // the context outside every hook
ModFunctionEntryContext g_outer_saved{};
CPUState g_other_cpu{};
// Runs as a hook of test.a and enters two more hooked functions from inside itself. Each nested
// entry must give back this hook's CPU state, plugin and finish mark. After that it swaps the
// context by hand, as an interrupt handler does with its save and restore.
void observe_nested(CPUState* cpu, uint32_t)
{
    note("outer", cpu);
    EXPECT_EQ(psx_mod_function_entry_active(), 1);
    EXPECT_EQ(psx_mod_finish_function(&g_other_cpu), 0) << "another CPU state";
    // Saved before this hook finishes anything, so the test can check afterwards that the context
    // had depth 1, this CPU state, plugin test.a and no finish mark.
    g_mod_services.mod_runtime_function_entry_context_save(&g_outer_saved);
    const RuntimeMods& r = mod_runtime_state();
    // A nested entry restores this hook's context when it returns.
    EXPECT_EQ(psx_mod_function_entry(cpu, 0x80012800), 1);
    EXPECT_EQ(r.current_cpu, cpu);
    EXPECT_FALSE(r.current_function_finished) << "the inner hook's finish stays with it";
    EXPECT_EQ(psx_mod_finish_function(cpu), 1);
    EXPECT_EQ(psx_mod_function_entry(cpu, 0x80012880), 0) << "a nested hook starts unfinished";
    EXPECT_TRUE(r.current_function_finished) << "and leaves this hook's finish alone";
    EXPECT_EQ(psx_mod_function_replacement_depth(), 0) << "what the nested hook left behind is undone";
    // What an interrupt runs between a save and a restore leaves the context as it was.
    ModFunctionEntryContext saved{};
    // Taken after the finish, so the mark is part of what must come back. This copy is restored at
    // the end of the excursion below.
    g_mod_services.mod_runtime_function_entry_context_save(&saved);
    EXPECT_EQ(saved.function_finished, 1);
    g_mod_services.mod_runtime_function_entry_context_save(nullptr);
    g_mod_services.mod_runtime_function_entry_context_restore(nullptr);
    g_mod_services.mod_runtime_function_entry_context_restore(&g_inner);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
    EXPECT_EQ(r.current_cpu, nullptr);
    EXPECT_EQ(r.current_plugin, nullptr);
    EXPECT_FALSE(r.current_function_finished);
    EXPECT_EQ(psx_mod_finish_function(cpu), 0);
    // Has a CPU state but no plugin, which shows that a matching CPU state is not enough for a
    // finish to be accepted.
    const ModFunctionEntryContext no_plugin{0, 0, nullptr, cpu, 0};
    g_mod_services.mod_runtime_function_entry_context_restore(&no_plugin);
    EXPECT_EQ(psx_mod_finish_function(cpu), 0) << "only a plugin finishes a function";
    // The second member is the replacement depth. With no hook running, a depth of 1 by itself
    // makes the runtime report that a function is being handled.
    const ModFunctionEntryContext in_replacement{0, 1, nullptr, nullptr, 0};
    g_mod_services.mod_runtime_function_entry_context_restore(&in_replacement);
    EXPECT_EQ(psx_mod_function_entry_active(), 1) << "a function replacement runs";
    // Must come before the return: the finish mark in this copy is what makes the outer
    // psx_mod_function_entry answer 1.
    g_mod_services.mod_runtime_function_entry_context_restore(&saved);
    EXPECT_TRUE(r.current_function_finished);
    ASSERT_NE(r.current_plugin, nullptr);
    EXPECT_EQ(r.current_plugin->id, "test.a");
    EXPECT_EQ(psx_mod_function_replacement_depth(), 0);
}
// Leaves a replacement depth behind, as a callback cut short by an exception would.
void observe_plain(CPUState* cpu, uint32_t)
{
    note("plain", cpu);
    psx_mod_function_replacement_restore_depth(3);
}
void observe_inner(CPUState* cpu, uint32_t)
{
    note("inner", cpu);
    EXPECT_EQ(psx_mod_finish_function(cpu), 1);
}

}  // namespace

TEST_F(Runtime, FiltersDeclineOrTakeTheCallAndNestedHooksKeepTheirContext)
{
    // The hook below reaches save and restore through the g_mod_services table, so the table has
    // to be filled before any hook runs.
    mod_runtime_install_services();
    ASSERT_TRUE(mod_register_function_filter_plugin("test.a", 0x80012700, filter_declines));
    ASSERT_TRUE(mod_register_function_filter_plugin("test.b", 0x80012700, filter_takes));
    ASSERT_TRUE(mod_register_function_entry_plugin("test.c", 0x80012700, observe_late));
    ASSERT_TRUE(mod_register_function_entry_plugin("test.a", 0x80012780, observe_nested));
    ASSERT_TRUE(mod_register_function_entry_plugin("test.b", 0x80012800, observe_inner));
    ASSERT_TRUE(mod_register_function_entry_plugin("test.c", 0x80012880, observe_plain));
    ASSERT_TRUE(mod_register_function_filter_plugin("test.a", 0x80012900, filter_declines));
    // The VBlank callback runs with a plugin in the context but without a CPU state, so a finish
    // must be refused for any state it offers, null included.
    ASSERT_TRUE(mod_register_vblank_plugin("test.a", [] {
        CPUState any{};
        EXPECT_EQ(psx_mod_finish_function(&any), 0) << "no CPU state in a VBlank call";
        EXPECT_EQ(psx_mod_finish_function(nullptr), 0);
        note("vbl");
    }));
    commit("p", kThreePlugins);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 7);

    CPUState cpu{};
    cpu.gpr[31] = 0x80017770;
    g_seen.clear();
    // a's filter answers 0 and the search goes on; b's filter takes the call and ends it before
    // c's observer is reached.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x00012700), 1);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"decline", "take"})) << "c's observer comes after b's filter";
    EXPECT_EQ(g_seen[1].plugin, "test.b");
    EXPECT_EQ(g_seen[1].cpu, &cpu);
    EXPECT_EQ(cpu.pc, 0x80017770u);

    // Set to the function's own address, so the check afterwards shows that a declined call leaves
    // the program counter alone.
    cpu.pc = 0x80012900;
    g_seen.clear();
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012900), 0) << "a declining filter lets the function run";
    EXPECT_EQ(cpu.pc, 0x80012900u);
    EXPECT_EQ(psx_mod_function_entry(nullptr, 0x80012700), 0);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"decline"}));

    g_seen.clear();
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012780), 1);
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"outer", "inner", "plain"}));
    EXPECT_EQ(g_seen[1].plugin, "test.b");
    EXPECT_EQ(g_outer_saved.hook_depth, 1);
    EXPECT_EQ(g_outer_saved.cpu, &cpu);
    EXPECT_EQ(static_cast<const ModResolution::Plugin*>(g_outer_saved.current_plugin)->id, "test.a");
    EXPECT_EQ(g_outer_saved.function_finished, 0);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
    EXPECT_EQ(mod_runtime_state().current_cpu, nullptr);

    g_seen.clear();
    mod_runtime_on_vblank();
    EXPECT_EQ(seen_names(), (std::vector<std::string>{"vbl"}));
}

namespace {

// Answers with 2 and sets the flag to 1, values that differ from the 0 and 0 of a request nobody
// handles.
int disc_provider(uint32_t* change_now)
{
    note("disc");
    *change_now = 1;
    return 2;
}

}  // namespace

TEST_F(Runtime, DiscRequestsReachTheProviderOnlyOnceTheGameRuns)
{
    // Whether the game has started is a process-wide flag. The test switches it both ways and puts
    // this value back at its end.
    const int32_t started = fntrace_is_game_started();
    ASSERT_TRUE(mod_register_activation_plugin("test.a", [] {}));
    ASSERT_TRUE(mod_register_activation_plugin("test.b", [] { psx_mod_set_disc_request_provider(disc_provider); }));
    // The same setter called from a VBlank. It has no effect there, which is checked once the
    // provider has been cleared further down.
    ASSERT_TRUE(mod_register_vblank_plugin("test.b", [] { psx_mod_set_disc_request_provider(disc_provider); }));
    commit("p", kTwoPlugins);
    // Any value but 0 will do: a refused request must write 0 here, and only a starting value
    // other than 0 can show that.
    uint32_t now = 7;
    g_seen.clear();
    fntrace_restore_game_started(0);
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    EXPECT_EQ(now, 0u);
    fntrace_restore_game_started(1);
    EXPECT_EQ(mod_runtime_disc_request(nullptr), 0);
    EXPECT_EQ(mod_runtime_disc_request(&now), 2);
    EXPECT_EQ(now, 1u);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].plugin, "test.b") << "the provider acts for the plugin that set it";
    mod_runtime_state().own_features_plan = true;
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    EXPECT_EQ(now, 0u);
    mod_runtime_state().own_features_plan = false;

    // A plan reset drops the provider's plan.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    commit("p", kTwoPlugins);
    EXPECT_EQ(mod_runtime_disc_request(&now), 2);
    // The log entry of each later successful request is removed again, so the final size of 1
    // proves that the refused ones did not reach the provider.
    g_seen.pop_back();
    // Mods cleared for a vanilla netplay session: the provider set offline no longer answers.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_runtime_clear_for_netplay(nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    commit("p", kTwoPlugins);
    EXPECT_EQ(mod_runtime_disc_request(&now), 2);
    g_seen.pop_back();

    // Outside activation a provider is not taken, not even from a plugin's own VBlank; a null one clears it.
    psx_mod_set_disc_request_provider(nullptr);
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    // Runs b's VBlank, which tries to set the provider. The request after it still gets 0, since a
    // provider is taken during activation only.
    mod_runtime_on_vblank();
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    // Nor in a match's own-features plan.
    mod_runtime_state().own_features_plan = true;
    // b's activation would set the provider in a normal plan. With the match flag on during the
    // activation, the request afterwards still finds none, even though the flag is off by then.
    mod_runtime_activate_plugins();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    psx_mod_set_disc_request_provider(nullptr);
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    psx_mod_set_disc_request_provider(disc_provider);
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    EXPECT_EQ(g_seen.size(), 1u);
    fntrace_restore_game_started(started);
}

TEST_F(Runtime, AnOverrideThatCannotBeArmedStopsActivation)
{
    // Counts activation and VBlank calls of test.b together, so one number shows whether the
    // plugin was reached in either way.
    static int activations = 0;
    ASSERT_EQ(psx_mod_register_function_override("test.a:arm", 0x80013400, override_calls_original, nullptr, 0, 0), 1);
    ASSERT_TRUE(mod_register_activation_plugin("test.b", [] { ++activations; }));
    ASSERT_TRUE(mod_register_function_entry_plugin("test.b", 0x80013500, observe_a));
    ASSERT_TRUE(mod_register_vblank_plugin("test.b", [] { ++activations; }));
    commit("p", kTwoPlugins);
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(func_override_count(), 1);

    // A match's own-features plan refuses every override (registration error 2).
    mod_runtime_state().own_features_plan = true;
    // Activates the plan that has just worked, now under the match flag. The override cannot be
    // armed, and arming comes before the plugins' entry points, so none of them runs.
    mod_runtime_activate_plugins();
    const char* error = mod_runtime_activation_error();
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Cannot arm function override test.a:arm (registration error 2)");
    EXPECT_EQ(mod_runtime_state().last_error, error);
    EXPECT_FALSE(mod_runtime_state().plan.ok);
    EXPECT_EQ(psx_mod_feature_active("p", "f"), 0) << "its plugins are still listed, but none runs";
    EXPECT_EQ(activations, 1) << "no activation entry point runs";
    EXPECT_EQ(func_override_count(), 0);
    EXPECT_EQ(g_psx_func_override_hook, nullptr);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
    mod_runtime_state().own_features_plan = false;
    // The match flag is off again here, so the silence comes from plan.ok being false.
    mod_runtime_on_vblank();
    EXPECT_EQ(activations, 1) << "a plan that is not valid reaches no plugin";

    commit("p", kTwoPlugins);
    EXPECT_EQ(mod_runtime_activation_error(), nullptr);
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 1);

    // A second override at the same address: the first, already armed, goes with it.
    ASSERT_EQ(psx_mod_register_function_override("test.dup:same", 0xA0013400, override_calls_original, nullptr, 0, 0),
              1);
    // Written out by hand instead of through commit(), which would fail on the activation error
    // expected here. 0xA0013400 is the physical address of test.a:arm under another alias, and
    // order 3 puts the duplicate behind it.
    tree.write("mods/installed/p/1.0.0/manifest.toml",
               package("p", kTwoPlugins + "[[plugin]]\nfeature = \"f\"\nid = \"test.dup\"\norder = 3\n"));
    std::string message;
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", kEntry, {}, &message)) << message;
    ASSERT_TRUE(mod_runtime_commit({}, &message, true)) << message;
    mod_runtime_activate_plugins();
    EXPECT_STREQ(mod_runtime_activation_error(), "Cannot arm function override test.dup:same (registration error 3)");
    // The first override had been armed before the second failed. A failed activation leaves none
    // behind, so the game does not run with half a plan.
    EXPECT_EQ(func_override_count(), 0);
    EXPECT_EQ(activations, 2);
}

namespace {

void game_observe(CPUState* cpu, uint32_t) { note("game.observe", cpu); }
void game_observe2(CPUState* cpu, uint32_t) { note("game.observe2", cpu); }
int game_decline(CPUState* cpu, uint32_t)
{
    note("game.decline", cpu);
    return 0;
}
int game_filter(CPUState* cpu, uint32_t)
{
    note("game.filter", cpu);
    return 1;
}

// The game's own hooks last for the process, so they are registered in a
// fresh copy of the test program; `probe` is the offline probe's setting
// (null: not set).
void game_hooks_in_a_fresh_process(const char* probe, bool run)
{
    // The body that runs in the child process. It registers the game's hooks, adds a plan with
    // hooks at the same two addresses, and checks who runs at each.
    const auto rules = [&] {
        if (probe) {
            setenv("PSX_GAME_FILTER_OFFLINE_PROBE", probe, 1);
        } else {
            unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
        }
        // A zero address and a null callback are refused for entries and filters alike, and the
        // refusals add nothing to the hook count.
        EXPECT_EQ(psx_game_register_netplay_function_entry(0, game_observe), 0);
        EXPECT_EQ(psx_game_register_netplay_function_entry(0x80012A00, nullptr), 0);
        EXPECT_EQ(psx_game_register_netplay_function_filter(0, game_filter), 0);
        EXPECT_EQ(psx_game_register_netplay_function_filter(0x80012A00, nullptr), 0);
        EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
        // Registered out of address order; at one address they keep their order.
        EXPECT_EQ(psx_game_register_netplay_function_filter(0x80012B00, game_filter), 1);
        EXPECT_EQ(psx_game_register_netplay_function_entry(0x80012A00, game_observe), 1);
        EXPECT_EQ(psx_game_register_netplay_function_entry(0xA0012A00, game_observe), 1) << "the same hook";
        EXPECT_EQ(psx_game_register_netplay_function_entry(0x80012A00, game_observe2), 1);
        EXPECT_EQ(psx_game_register_netplay_function_filter(0x80012A00, game_decline), 1);
        EXPECT_EQ(psx_game_register_netplay_function_filter(0x80012A00, game_filter), 1);
        // Five hooks from six accepted calls: registering game_observe again through 0xA0012A00
        // succeeds, but it is the same physical address and callback and adds none.
        EXPECT_EQ(g_psx_mod_function_entry_hooks, 5);
        mod_register_function_filter_plugin("test.a", 0x80012A00, filter_declines);
        mod_register_function_entry_plugin("test.a", 0x80012B00, observe_b);
        std::string error;
        TempTree tree;
        tree.write("mods/installed/p/1.0.0/manifest.toml",
                   package("p", "[[plugin]]\nfeature = \"f\"\nid = \"test.a\"\n"));
        EXPECT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", kEntry, {}, &error)) << error;
        EXPECT_TRUE(mod_runtime_commit({}, &error, true)) << error;
        mod_runtime_activate_plugins();
        EXPECT_EQ(g_psx_mod_function_entry_hooks, 7) << "the plan's hooks and the game's";

        CPUState cpu{};
        cpu.gpr[31] = 0x80016660;
        cpu.pc = 0x80012A00;
        g_seen.clear();
        EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012A00), run ? 1 : 0);
        // The plugin's filter comes first and declines. With the probe on, the game's four hooks
        // follow in registration order until game_filter takes the call; with it off they are
        // skipped, although they still count as installed.
        const std::vector<std::string> after_plugins =
            run ? std::vector<std::string>{"decline", "game.observe", "game.observe2", "game.decline", "game.filter"}
                : std::vector<std::string>{"decline"};
        EXPECT_EQ(seen_names(), after_plugins);
        EXPECT_EQ(cpu.pc, run ? 0x80016660u : 0x80012A00u);
        if (run) {
            EXPECT_EQ(g_seen[1].plugin, "") << "the game's hooks run outside any plugin's context";
        }
        // An address between the hooked ones runs nothing.
        g_seen.clear();
        cpu.pc = 0x80012A80;
        EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012A80), 0);
        EXPECT_EQ(cpu.pc, 0x80012A80u);
        EXPECT_TRUE(g_seen.empty());
        // A plugin that finishes the call keeps the game's hooks from running.
        g_calls.clear();
        // observe_b finishes the call, so the game's filter at this address is not reached. The
        // result is 1 with the probe on or off, since the plugin alone decides it.
        EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012B00), 1);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"b"}));
        EXPECT_TRUE(g_seen.empty());
        // The game's hooks survive a reset of the plan.
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        // The plan's two hooks are gone and the game's five remain, straight after the reset and
        // without another activation.
        EXPECT_EQ(g_psx_mod_function_entry_hooks, 5);
    };
    EXPECT_EXIT(
        {
            rules();
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST_F(Runtime, GameNetplayHooksRunAfterThePluginsOnlyForTheOfflineProbe)
{
    // The setting must be exactly "1". "11" starts with the same character and must not switch the
    // probe on, and neither does a variable that is not set.
    game_hooks_in_a_fresh_process("1", true);
    game_hooks_in_a_fresh_process("11", false);
    game_hooks_in_a_fresh_process(nullptr, false);
}

TEST_F(Runtime, EachActivationClearsWhatTheLastSessionLeft)
{
    // Static because the callbacks are lambdas without captures. scene_asks shows whether the old
    // scene predicate is still being called.
    static int host_resets = 0, session_resets = 0, activations = 0, scene_asks = 0;
    mod_runtime_set_activation_reset_hook([] { ++host_resets; });
    ASSERT_TRUE(mod_register_session_reset_plugin("test.b", [] { ++session_resets; }));
    ASSERT_TRUE(mod_register_activation_plugin("test.a", [] {
        ++activations;
        // Each activation sets the selector to its own number, so a reading of 2 after the second
        // one can be neither a leftover nor a default.
        psx_mod_set_immediate_selector(0, uint32_t(activations));
        // These settings are made by the first activation only. If any of them is still in force
        // after the second, the reset missed it, since nobody has set it again.
        if (activations == 1) {
            psx_mod_set_guest_cycle_scale_gate(1);
            psx_mod_set_main_ram_8mb(1);
            psx_mod_set_disc_request_provider(disc_provider);
            psx_mod_set_function_replacement(0x80014000, replace_a);
            gpu_ws_set_native_scene_predicate([] { return ++scene_asks, 1; });
        }
    }));
    ASSERT_TRUE(mod_register_guest_function_plugin("test.b", kGuestFn, guest_fn));
    ASSERT_TRUE(mod_register_function_entry_plugin("test.b", 0x80012000, observe_a));
    const int32_t started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    commit("p", kTwoPlugins);
    ASSERT_EQ(activations, 1);
    EXPECT_EQ(psx_mod_immediate_select(0), 1u) << "selectors are set while plugins activate";
    psx_mod_set_immediate_selector(0, 9);
    EXPECT_EQ(psx_mod_immediate_select(0), 1u) << "and only then";
    uint32_t now = 0;
    EXPECT_EQ(mod_runtime_disc_request(&now), 2);
    CPUState cpu{};
    cpu.gpr[31] = 0x80010200;
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 1);
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(scene_asks, 1);
    char message[256];
    std::filesystem::create_directories(tree.path("dumps"));
    ASSERT_EQ(gpu_hd_textures_configure(tree.path("dumps").c_str(), 0, 1, message, sizeof message), 1) << message;
    ASSERT_EQ(gpu_hd_textures_active(), 1);

    // The same plan activated again: the host's and the plugins' resets run, and
    // what the first session's plugins set is gone before they run again.
    const int hosts = host_resets, sessions = session_resets;
    // Nothing is committed in between: activating the same plan again has to clear the old session
    // by itself.
    mod_runtime_activate_plugins();
    gpu_ws_present_native_43();
    EXPECT_EQ(scene_asks, 1) << "the scene predicate is gone";
    // Back to 4:3, as the widescreen setting is process-wide and not part of what an activation
    // resets here.
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(gpu_hd_textures_active(), 0) << "the texture-pack session is gone";
    EXPECT_EQ(activations, 2);
    EXPECT_EQ(psx_mod_immediate_select(0), 2u);
    EXPECT_EQ(host_resets, hosts + 1);
    EXPECT_EQ(session_resets, sessions + 1);
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 0);
    PsxGuestCycleScaleState gate{};
    psx_guest_cycle_scale_snapshot(&gate);
    EXPECT_EQ(gate.mod_gate_open, 0u) << "a gated cycle scale waits for this session's mods";
    // Carries out a pending RAM size request, if there is one. The first activation asked for 8
    // MB, so a size of 2 MB shows that the request was dropped and not merely postponed.
    psx_ram_apply_size_request();
    EXPECT_EQ(memory_get_ram_bytes(), 2u * 1024 * 1024) << "the last session's RAM size request is gone";
    // The tables are built again from the same plan: one guest function and one entry hook, not
    // two of each.
    EXPECT_EQ(g_psx_mod_guest_functions, 1);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 1);

    // A new plan's installation, before any activation, drops the same.
    activations = 0;
    // With the counter back at 0 this activation takes the first-time branch again, so there are
    // leftovers for the next step to clear. The two ASSERTs after it make sure that they exist.
    mod_runtime_activate_plugins();
    ASSERT_EQ(mod_runtime_disc_request(&now), 2);
    ASSERT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 1);
    std::string error;
    // Only a commit, with no activation behind it. The old provider, the replacement and both
    // tables must be gone already, so nothing of the old plan can run in between.
    ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 0);
    EXPECT_EQ(g_psx_mod_guest_functions, 0);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);

    // A start-up that finds no mods folder drops them as well, and the last session's plans.
    activations = 0;
    mod_runtime_activate_plugins();
    ASSERT_EQ(mod_runtime_disc_request(&now), 2);
    ASSERT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 1);
    ASSERT_EQ(g_psx_mod_function_entry_hooks, 1);
    ASSERT_TRUE(mod_runtime_last_plan().ok);
    mod_runtime_set_session_plan_fp(std::string(64, 'a'));
    // The start-up fails for want of a folder, but it clears the old session first. A caller that
    // ignores the result is left with no mods rather than with the last ones.
    EXPECT_FALSE(mod_runtime_initialize({}, "G", 0x80010000, {}, &error));
    EXPECT_EQ(mod_runtime_disc_request(&now), 0);
    EXPECT_EQ(psx_mod_try_function_replacement(&cpu, 0x80014000), 0);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 0);
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    EXPECT_EQ(g_psx_mod_guest_functions, 0);
    EXPECT_FALSE(mod_runtime_last_plan().ok);
    EXPECT_TRUE(mod_runtime_last_plan().packages.empty());
    // The reset hook, the started flag and the selectors outlive the fixture, which does not touch
    // them, so they are put back here.
    mod_runtime_set_activation_reset_hook(nullptr);
    fntrace_restore_game_started(started);
    psx_mod_immediate_reset();
}
