/*
 * Drives the plugin registry through its C++ functions and its C entry points, and checks which
 * ids, addresses and callbacks are taken and what the queries, the invocations and the manifest
 * audit then report. The registry is shared by the whole process, so the fixture empties it before
 * each test and the plugins again afterwards; within a test, registrations add up and later checks
 * rely on earlier ones. Callbacks that do nothing serve where acceptance alone matters, and two
 * counters show which callbacks really ran.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mods/mod_plugin_registry.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;

namespace {

// Raised by count_activation. It outlives a test, so a test sets it to zero just before the calls
// it wants to count.
int activations = 0;
void count_activation() { ++activations; }
// Distinct from count_activation on purpose: if a refused second registration replaced the first,
// invoking the id would leave the counter unchanged and the check would fail.
void other_callback() {}
void observe(CPUState*, uint32_t) {}
int filter(CPUState*, uint32_t) { return 1; }
void instruction(CPUState*, uint32_t) {}
uint32_t redirect(const CPUState*, uint32_t, uint32_t, uint32_t effective) { return effective; }

struct Registry : ::testing::Test {
    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        // Resolvers are emptied by a call of their own, and only here; TearDown leaves them to the
        // next SetUp.
        mod_clear_builtin_resolvers_for_tests();
    }
    void TearDown() override { mod_clear_plugins_for_tests(); }
};

}  // namespace

// Every registration takes the same ids.
TEST_F(Registry, IdRules)
{
    struct Case {
        std::string id;
        bool ok;
    };
    // A guest function address takes one owner across all ids, so the address moves on by 4 for
    // each case. With a fixed address the second good id would be refused for its address and not
    // for its id.
    uint32_t guest = 0x8F000000;
    // 96 characters is the longest id taken. Capitals, spaces and slashes are refused anywhere, a
    // full stop at either end only, and a digit may come first.
    for (const Case& c : std::vector<Case>{{std::string(96, 'a'), true},
                                           {std::string(97, 'a'), false},
                                           {"", false},
                                           {"Psx.rewind", false},
                                           {"psx rewind", false},
                                           {"psx/rewind", false},
                                           {".psx", false},
                                           {"psx.", false},
                                           {"psx.8mb-ram", true},
                                           {"under_score", true},
                                           {"7", true}}) {
        // Registered first, so that the next check shows this one callback making the id known,
        // before the override marker could do the same.
        EXPECT_EQ(mod_register_vblank_plugin(c.id, other_callback), c.ok) << c.id;
        EXPECT_EQ(mod_plugin_registered(c.id), c.ok) << c.id;
        EXPECT_EQ(mod_register_function_override_marker(c.id), c.ok) << c.id;
        // Entry and filter hooks of one id may not share an address, hence 0x80010000 here and
        // 0x80010100 for the filter. The instruction and memory hooks below sit on separate words
        // for the same reason.
        EXPECT_EQ(mod_register_function_entry_plugin(c.id, 0x80010000, observe), c.ok) << c.id;
        EXPECT_EQ(mod_register_function_filter_plugin(c.id, 0x80010100, filter), c.ok) << c.id;
        EXPECT_EQ(mod_register_guest_function_plugin(c.id, guest, observe), c.ok) << c.id;
        guest += 4;
        EXPECT_EQ(mod_register_instruction_plugin(c.id, 0x80010000, 0, instruction), c.ok) << c.id;
        EXPECT_EQ(mod_register_memory_address_plugin(c.id, 0x80010004, 0x8C820000, redirect), c.ok) << c.id;
        EXPECT_EQ(mod_register_builtin_resolver(c.id, [](const ModPackage&, const ModSelection&,
                                                         const ModBuiltinResolverContext&,
                                                         std::vector<ModResolution::Write>&,
                                                         std::vector<std::string>&) { return true; }),
                  c.ok)
            << c.id;
    }
    // The id is a plain pointer in the C entry points, so null can be passed and has to come back
    // as 0.
    EXPECT_EQ(psx_mod_register_activation_plugin(nullptr, count_activation), 0);
}

// The ids p, q, m and o gather records through the whole test, and the last check lists them. A
// registration added in between may have to be added there too.
TEST_F(Registry, OneRecordHoldsEveryKindAndTheFirstRegistrationStays)
{
    EXPECT_TRUE(mod_register_activation_plugin("p", count_activation));
    // The same kind under the same id is refused even with another callback, while the vblank
    // callback on the next line joins the record because its kind is still free.
    EXPECT_FALSE(mod_register_activation_plugin("p", other_callback));
    EXPECT_TRUE(mod_register_vblank_plugin("p", other_callback));
    EXPECT_FALSE(mod_register_pcm_plugin("p", nullptr));
    activations = 0;
    mod_invoke_activation_plugin("p");
    // An id without a record is passed over quietly, so the count stays at the one call made for
    // "p".
    mod_invoke_activation_plugin("unknown");
    EXPECT_EQ(activations, 1);

    // Entry hooks compare physical addresses within one id.
    EXPECT_TRUE(mod_register_function_entry_plugin("p", 0x80010000, observe));
    // 0x80010000, 0x00010000 and 0xA0010000 all reach physical 0x00010000, so both filters collide
    // with the entry hook of "p". The id "q" may still hook that address.
    EXPECT_FALSE(mod_register_function_filter_plugin("p", 0x00010000, filter));
    EXPECT_FALSE(mod_register_function_filter_plugin("p", 0xA0010000, filter));
    EXPECT_TRUE(mod_register_function_filter_plugin("q", 0x80010000, filter));
    EXPECT_FALSE(mod_register_function_entry_plugin("p", 0, observe));
    EXPECT_EQ(psx_mod_register_function_filter_plugin("r", 0x80020000, nullptr), 0);
    // The refused filters left nothing behind: the entry hook is the one hook of "p".
    EXPECT_EQ(mod_function_entry_hooks("p").size(), 1u);

    // Guest functions: their own physical window, one owner per address.
    EXPECT_TRUE(mod_register_guest_function_plugin("p", 0x8F000000, observe));
    // The address is kept in physical form: 0x8F000000 without its top three bits is 0x0F000000.
    // That is why "q" is refused below under the other spelling.
    EXPECT_EQ(mod_guest_functions("p").at(0).pc, 0x0F000000u);
    EXPECT_FALSE(mod_register_guest_function_plugin("q", 0x0F000000, observe));
    // The first two lie just outside the window on either side. 0xCF000100 would fall inside it,
    // at 0x0F000100, if its top bits were simply masked off, so the segment has to be checked
    // first. The last is not on a word boundary.
    for (uint32_t bad : {0x8EFFFFFCu, 0x10000000u, 0xC0000000u, 0xCF000100u, 0x8F000002u})
        EXPECT_FALSE(mod_register_guest_function_plugin("q", bad, observe)) << std::hex << bad;

    // Instruction and memory-address hooks below 8 MiB.
    EXPECT_TRUE(mod_register_instruction_plugin("p", 0x807FFFFC, 0, instruction));
    EXPECT_FALSE(mod_register_instruction_plugin("q", 0x80800000, 0, instruction));
    EXPECT_FALSE(mod_register_instruction_plugin("q", 0xC0000000, 0, instruction)) << "no physical alias past KSEG1";
    EXPECT_FALSE(mod_register_instruction_plugin("q", 0x80010002, 0, instruction)) << "whole words only";
    // The shift puts 0x27, and then 0x2F, into the top six bits, the opcode field of a MIPS
    // instruction. The words taken below carry 0x23 and 0x2B there.
    EXPECT_FALSE(mod_register_memory_address_plugin("m", 0x80001000, 0x27u << 26, redirect));
    EXPECT_FALSE(mod_register_memory_address_plugin("m", 0x80001000, 0x2Fu << 26, redirect));
    EXPECT_TRUE(mod_register_memory_address_plugin("m", 0x80001000, 0x8C820000, redirect));
    // One address may hold several memory hooks as long as the expected instruction word differs.
    // The next line repeats a word at the same physical address and is refused.
    EXPECT_TRUE(mod_register_memory_address_plugin("m", 0x80001000, 0xAC820000, redirect));
    EXPECT_FALSE(mod_register_memory_address_plugin("m", 0x00001000, 0x8C820000, redirect));
    EXPECT_FALSE(mod_register_memory_address_plugin("m", 0x80800000, 0x8C820000, redirect));
    EXPECT_FALSE(mod_register_memory_address_plugin("m", 0x80001002, 0x8C820000, redirect));
    // An instruction hook cannot join memory hooks on the same word. Both kinds share one list,
    // which is why mod_instruction_hooks counts the two memory hooks of "m".
    EXPECT_FALSE(mod_register_instruction_plugin("m", 0x80001000, 0, instruction));
    EXPECT_EQ(mod_instruction_hooks("m").size(), 2u);

    // The override marker alone makes an id runnable but not listed.
    EXPECT_TRUE(mod_register_function_override_marker("o"));
    EXPECT_FALSE(mod_register_function_override_marker("o"));
    EXPECT_TRUE(mod_plugin_registered("o"));
    // Sorted by id and not by time of registration: "m" came after "p" and "q". The refused "r"
    // left no record to list.
    EXPECT_EQ(mod_registered_plugin_ids(), (std::vector<std::string>{"m", "p", "q"}));
}

TEST_F(Registry, PreparersAndResolversKeepTheFirst)
{
    auto resolver = [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>&, std::vector<std::string>&) { return true; };
    EXPECT_TRUE(mod_register_builtin_resolver("r", resolver));
    EXPECT_FALSE(mod_register_builtin_resolver("r", resolver));
    EXPECT_FALSE(mod_register_builtin_resolver("s", nullptr));
    // The callback is good here, so the capital letter alone is the reason for the refusal; the
    // same goes for "Prep" below.
    EXPECT_FALSE(mod_register_builtin_resolver("S", resolver));
    EXPECT_FALSE(mod_register_media_preparer("prep", nullptr, nullptr));
    EXPECT_FALSE(mod_register_media_preparer(
        "Prep", [](const ModPrepareContext&, std::map<std::string, std::string>&, std::string&) { return true; },
        nullptr));
}

TEST_F(Registry, AuditComparesManifestsWithRegisteredIds)
{
    TempTree tree;
    tree.write("mods/a/manifest.toml",
               modtest::manifest(11, "", modtest::kFeature + "[[plugin]]\nfeature = \"f\"\nid = \"psx.seen\"\n", "a"));
    // Stands for a manifest that cannot be read: it must show up among the errors and not in the
    // manifest count.
    tree.write("mods/bad/manifest.toml", "format_version = 99\n");
    tree.write("mods/a/readme.txt", "not a manifest");  // other files of a package are not read
    tree.mkdir("mods/c/manifest.toml");                   // nor is a folder of that name
    tree.mkdir("empty");
    mod_register_vblank_plugin("psx.seen", other_callback);
    mod_register_vblank_plugin("psx.unseen", other_callback);
    // An id with nothing but a marker is not a listed plugin, so the audit must not report it as
    // undeclared although no manifest names it.
    mod_register_function_override_marker("psx.marker");

    // The second root is a plain file, which gives an error of its own and does not stop the audit
    // of the first.
    ModPluginAudit audit = mod_audit_registered_plugins({tree.path("mods"), tree.write("file", "")});
    EXPECT_EQ(audit.manifests, 1u);
    EXPECT_EQ(audit.declared, (std::vector<std::string>{"psx.seen"}));
    EXPECT_EQ(audit.undeclared, (std::vector<std::string>{"psx.unseen"}));
    ASSERT_EQ(audit.errors.size(), 2u);
    // rfind with position 0 compares the start of the text only, so the wording after the path
    // stays open.
    EXPECT_EQ(audit.errors[0].rfind(tree.path("mods/bad/manifest.toml").string() + ": ", 0), 0u) << audit.errors[0];
    EXPECT_EQ(audit.errors[1], tree.path("file").string() + ": not a directory");

    // An empty folder declares nothing, so both listed ids turn up as undeclared, in sorted order.
    audit = mod_audit_registered_plugins({tree.path("empty")});
    EXPECT_EQ(audit.manifests, 0u);
    EXPECT_TRUE(audit.declared.empty());
    EXPECT_EQ(audit.undeclared, (std::vector<std::string>{"psx.seen", "psx.unseen"}));
}

namespace {

int invoked = 0;
void count_invoked() { ++invoked; }
void pcm(int16_t*, uint32_t) {}

}  // namespace

// Native code registers through the C entry points: a null id or callback is
// refused, the first registration of a kind stays, and any one kind of callback
// makes the id a listed plugin.
TEST_F(Registry, CEntryPointsRegisterEachKindOnce)
{
    // The lambdas capture nothing and so convert to plain function pointers. Each fixes the
    // address and callback of its kind and leaves the id open, so one loop can try null, first and
    // second registration on all of them.
    struct Kind {
        const char* id;
        int (*add)(const char* id);
    };
    const Kind kinds[] = {
        {"k.activation", [](const char* id) { return psx_mod_register_activation_plugin(id, count_invoked); }},
        {"k.reset", [](const char* id) { return psx_mod_register_session_reset_plugin(id, count_invoked); }},
        {"k.vblank", [](const char* id) { return psx_mod_register_vblank_plugin(id, count_invoked); }},
        {"k.pcm", [](const char* id) { return psx_mod_register_pcm_plugin(id, pcm); }},
        {"k.savestate", [](const char* id) { return psx_mod_register_savestate_plugin(id, count_invoked); }},
        {"k.entry", [](const char* id) { return psx_mod_register_function_entry_plugin(id, 0x80010000, observe); }},
        {"k.filter", [](const char* id) { return psx_mod_register_function_filter_plugin(id, 0x80010000, filter); }},
        {"k.guest", [](const char* id) { return psx_mod_register_guest_function_plugin(id, 0x8F000000, observe); }},
        {"k.instruction", [](const char* id) { return psx_mod_register_instruction_plugin(id, 0x80010000, 0, instruction); }},
        {"k.memory",
         [](const char* id) { return psx_mod_register_memory_address_plugin(id, 0x80010000, 0x8C820000, redirect); }},
    };
    std::vector<std::string> ids;
    for (const Kind& k : kinds) {
        EXPECT_EQ(k.add(nullptr), 0) << k.id;
        // Shows that the id was unknown until now, so that its later presence is the work of this
        // one kind.
        EXPECT_FALSE(mod_plugin_registered(k.id)) << k.id;
        EXPECT_EQ(k.add(k.id), 1) << k.id;
        EXPECT_EQ(k.add(k.id), 0) << k.id << ": the first registration stays";
        EXPECT_TRUE(mod_plugin_registered(k.id)) << k.id;
        ids.push_back(k.id);
    }
    // The registry lists ids in sorted order, while the table above is ordered by kind.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(mod_registered_plugin_ids(), ids);
    // "k.other" is a well-formed id, so each refusal here comes from the address 0 or the null
    // callback. The last check shows that none of them left an empty record under the id.
    EXPECT_EQ(psx_mod_register_function_entry_plugin("k.other", 0, observe), 0);
    EXPECT_EQ(psx_mod_register_function_entry_plugin("k.other", 0x80010000, nullptr), 0);
    EXPECT_EQ(psx_mod_register_function_filter_plugin("k.other", 0, filter), 0);
    EXPECT_EQ(psx_mod_register_activation_plugin("k.other", nullptr), 0);
    EXPECT_EQ(psx_mod_register_session_reset_plugin("k.other", nullptr), 0);
    EXPECT_EQ(psx_mod_register_vblank_plugin("k.other", nullptr), 0);
    EXPECT_EQ(psx_mod_register_savestate_plugin("k.other", nullptr), 0);
    EXPECT_EQ(psx_mod_register_guest_function_plugin("k.other", 0x8F001000, nullptr), 0);
    EXPECT_EQ(psx_mod_register_instruction_plugin("k.other", 0x80010000, 0, nullptr), 0);
    EXPECT_EQ(psx_mod_register_memory_address_plugin("k.other", 0x80010000, 0x8C820000, nullptr), 0);
    EXPECT_FALSE(mod_plugin_registered("k.other"));

    // Each kind is called through its own id only.
    invoked = 0;
    // Each id named here holds count_invoked, but for another kind than the one invoked. A mix-up
    // of kinds would therefore raise the counter.
    mod_invoke_activation_plugin("k.vblank");
    mod_invoke_vblank_plugin("k.savestate");
    mod_invoke_savestate_plugin("k.activation");
    mod_invoke_vblank_plugin("nonesuch");
    mod_invoke_savestate_plugin("nonesuch");
    EXPECT_EQ(invoked, 0);
    mod_invoke_activation_plugin("k.activation");
    mod_invoke_vblank_plugin("k.vblank");
    mod_invoke_savestate_plugin("k.savestate");
    EXPECT_EQ(invoked, 3);
    // This call names no id and reaches the session reset callbacks alone, which takes the count
    // from 3 to 4.
    mod_reset_plugin_sessions();
    EXPECT_EQ(invoked, 4) << "only the reset plugin";
    EXPECT_EQ(mod_pcm_callback("k.pcm"), &pcm);
    EXPECT_EQ(mod_pcm_callback("k.vblank"), nullptr);
    EXPECT_EQ(mod_pcm_callback("nonesuch"), nullptr);
    EXPECT_EQ(mod_guest_functions("k.guest").size(), 1u);
    EXPECT_TRUE(mod_guest_functions("k.entry").empty());
    EXPECT_EQ(mod_instruction_hooks("k.instruction").size(), 1u);
    EXPECT_TRUE(mod_instruction_hooks("nonesuch").empty());
    EXPECT_TRUE(mod_function_entry_hooks("nonesuch").empty());
}
