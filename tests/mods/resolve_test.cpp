/*
 * Tests how mod packages become a plan for one game image: which packages are admitted, in what
 * order, how option values turn into patch bytes, how conflicting items are settled and how the
 * plan is fingerprinted. Full-path tests write package text into a temporary tree, scan it into a
 * ModPackageManager and call resolve. Narrower ones build structs by hand and call
 * collect_patch_writes, check_plan or plan_fingerprint_text directly. Errors are mostly compared
 * as one joined text, which pins their wording, number and order. The plan's package list points
 * into the manager, so the manager must outlive its use.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_resolve_steps.h"
#include "mods/mod_values.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::put_package;
using modtest::scanned;
using modtest::shell;

namespace {

// Sixty-four hex digits, the length of a SHA-256 digest. Targets that should match carry this
// string, and targets meant to miss use the same length filled with another digit.
const std::string kDisc(64, 'd');
const std::string kGame = "SLUS_000.00";

// A feature-style package targeting the game and the disc.
std::string package(const std::string& id, const std::string& body, const std::string& top = "",
                    const std::string& version = "1.0.0")
{
    // The top text goes in ahead of the [[target]] header because a key after a table header
    // belongs to that table; conflicts and resolver are package-level keys. The body comes last
    // and brings its own headers.
    return "format_version = 11\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"N\"\n" + top +
           "\n[[target]]\ngame_id = \"" + kGame + "\"\ndisc_sha256 = \"" + kDisc + "\"\n" + body;
}

// Enabled by default, so a package with this body takes part in the plan without any stored
// selection.
const std::string kOn = "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";

// The address is pasted in unquoted, so callers pass a decimal number as text, while expected is a
// quoted hex string. The form argument supplies the closing lines (replace, replace_from or
// fields) and must end in a newline, because callers append further tables directly after it.
std::string patch(const std::string& address, const std::string& expected, const std::string& form,
                  const std::string& feature = "f", const std::string& target = "main_exe")
{
    // An executable patch is placed by address and a disc patch by offset; the key has to agree
    // with the target.
    const std::string where = target == "main_exe" ? "address" : "offset";
    return "[[patch]]\nfeature = \"" + feature + "\"\ntarget = \"" + target + "\"\n" + where + " = " + address +
           "\nexpected = \"" + expected + "\"\n" + form;
}

// The executable digest is left empty, so a target that names one does not match through this
// helper. The plan keeps pointers into the manager: with a temporary manager, read only the lists
// held by value, such as writes and errors, and not packages.
ModResolution resolve(const ModPackageManager& m)
{
    return m.resolve(kGame, "", kDisc, false);
}

// Each entry ends in a newline, so an empty list gives an empty string and one comparison checks
// the number, order and wording of the errors together.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// A failed resolve gives back no partial content. Errors and diagnostics are left out of this
// check because they outlive the failure: the collision test further down reads four diagnostics
// from a plan that failed.
void expect_failed_plan_is_empty(const ModResolution& plan)
{
    EXPECT_FALSE(plan.ok);
    EXPECT_TRUE(plan.fingerprint.empty());
    EXPECT_TRUE(plan.packages.empty() && plan.writes.empty() && plan.overlays.empty() && plan.plugins.empty() &&
                plan.resources.empty() && plan.selections.empty() && plan.derived_discs.empty());
}

// The plugin and built-in resolver registries are reached through free functions and are shared by
// the whole test process. The fixture empties them on both sides of a test, so neither an earlier
// nor a later test sees foreign registrations.
struct Plugins : ::testing::Test {
    // Does nothing, since resolving only asks whether an id is registered.
    static void vblank() {}
    void SetUp() override
    {
        // Clearing has to come before registering, or it would wipe the two ids added below.
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
        mod_register_vblank_plugin("test.plug", vblank);
        mod_register_vblank_plugin("test.other", vblank);
    }
    void TearDown() override
    {
        mod_clear_plugins_for_tests();
        mod_clear_builtin_resolvers_for_tests();
    }
};

// Package "p" with one enabled feature "f" that holds a single integer option.
ModPackage integer_option_package(const std::string& option, const std::string& default_value)
{
    // Built in memory rather than parsed, so a test can pair it with selection values that are not
    // well-formed integers and see how the later steps treat them.
    ModPackage p;
    p.id = "p";
    p.features = {modtest::make_feature("f", "F", true)};
    ModOption o;
    o.feature = "f";
    o.id = option;
    o.type = ModOptionType::Integer;
    o.default_value = default_value;
    p.options = {o};
    return p;
}

}  // namespace

// With nothing installed the plan still succeeds and still has a fingerprint: the digest of the
// single line source_disc=, the disc digest and a newline. The disc is therefore part of the
// identity of an unmodded game too.
TEST(ModResolve, EmptyCatalogIsTheDiscAlone)
{
    TempTree tree;
    const ModResolution plan = scanned(tree).resolve(kGame, "", kDisc, false);
    EXPECT_TRUE(plan.ok);
    EXPECT_TRUE(plan.errors.empty() && plan.packages.empty() && plan.writes.empty());
    EXPECT_EQ(plan.fingerprint, fingerprint_text("source_disc=" + kDisc + "\n"));
}

// Puts one failure of each kind into a single tree and resolves once, which shows that a failing
// check does not stop the later ones. The failing packages are then switched off and the remainder
// has to resolve.
TEST(ModResolve, AdmissionAndPackageChecks)
{
    TempTree tree;
    // The game pattern "*" matches, but the target also names an executable digest. The first
    // resolve passes an empty one, so this package is refused; the second passes 64 times 'e' and
    // it is admitted.
    const std::string exe_target = "format_version = 11\nid = \"exe\"\nversion = \"1.0.0\"\nname = \"N\"\n"
                                   "[[target]]\ngame_id = \"*\"\nexe_sha256 = \"" + std::string(64, 'e') + "\"\n" + kOn;
    put_package(tree, "installed", "exe", "1.0.0", exe_target);
    // Its only feature is off by default, so the package counts as not enabled even though it is
    // installed. That is what the dependency of "user" on it reports.
    put_package(tree, "installed", "off", "1.0.0", package("off", "[[feature]]\nid = \"f\"\nname = \"F\"\n"));
    put_package(tree, "installed", "pinned", "1.0.0", package("pinned", kOn));
    // One package with three broken relations: lib is installed as 1.0.0 but ^2.0.0 is asked for,
    // off is not enabled, and lib is also listed as a conflict. Failing the version check does not
    // spare lib from the conflict check, so lib appears in two messages.
    put_package(tree, "installed", "user", "1.0.0",
                package("user", kOn + "[[dependency]]\nid = \"lib\"\nversion = \"^2.0.0\"\n"
                                      "[[dependency]]\nid = \"off\"\n",
                        "conflicts = [\"lib\"]"));
    put_package(tree, "installed", "lib", "1.0.0", package("lib", kOn));
    // Two packages that need each other. The cycle is reported once, under cyc-a, and not again
    // for cyc-b.
    put_package(tree, "installed", "cyc-a", "1.0.0", package("cyc-a", kOn + "[[dependency]]\nid = \"cyc-b\"\n"));
    put_package(tree, "installed", "cyc-b", "1.0.0", package("cyc-b", kOn + "[[dependency]]\nid = \"cyc-a\"\n"));
    put_package(tree, "installed", "built", "1.0.0", package("built", kOn, "resolver = \"builtin:none.here\""));
    ModPackageManager m = scanned(tree);
    // A stored version that is not installed is an error; resolve does not fall back to the
    // installed 1.0.0.
    m.selections["pinned"].version = "9.0.0";
    m.selections["off"].features["f"].values["junk"] = "x";  // disabled feature: nothing checked

    const ModResolution plan = resolve(m);
    // The messages come in passes. Admission is first (exe, pinned), then the checks on admitted
    // packages (built, then the relations of user), and the cycle search is last. Within a pass
    // the packages follow id order, so "built" stands after "pinned" only because it belongs to a
    // later pass.
    EXPECT_EQ(joined(plan.errors), "package does not target this game/image: exe\n"
                                   "selected package/version is not installed: pinned\n"
                                   "built: built-in resolver is unavailable: none.here\n"
                                   "user requires lib ^2.0.0\n"
                                   "user requires enabled package off\n"
                                   "user conflicts with lib\n"
                                   "dependency cycle includes cyc-a\n");
    expect_failed_plan_is_empty(plan);

    // A target naming an executable digest matches only that digest.
    std::string error;
    // Disabling the only feature of a package takes the package out of the plan, and its
    // dependencies, conflicts and resolver are no longer checked. What stays enabled is exe, lib
    // and pinned.
    for (const char* id : {"user", "cyc-a", "cyc-b", "built"}) ASSERT_TRUE(m.set_feature_enabled(id, "f", false, &error)) << id;
    // Without a stored selection the version is free again, so the installed 1.0.0 is used.
    m.selections.erase("pinned");
    const ModResolution with_exe = m.resolve(kGame, std::string(64, 'e'), kDisc, false);
    EXPECT_TRUE(with_exe.ok) << joined(with_exe.errors);
    // Stops the test here on a mismatch, because the next line indexes the list.
    ASSERT_EQ(with_exe.packages.size(), 3u);  // exe, lib, pinned at its newest version
    EXPECT_EQ(with_exe.packages[0]->id, "exe");
}

// By id alone "a" would come before "z". The dependency turns that round, so a package is placed
// after what it builds on.
TEST(ModResolve, DependenciesComeFirst)
{
    TempTree tree;
    // The installed z is 1.2.0, which satisfies >=1.0.0, so only the ordering is under test here.
    put_package(tree, "installed", "a", "1.0.0", package("a", kOn + "[[dependency]]\nid = \"z\"\nversion = \">=1.0.0\"\n"));
    put_package(tree, "installed", "z", "1.2.0", package("z", kOn, "", "1.2.0"));
    const ModPackageManager m = scanned(tree);  // the plan points into it
    const ModResolution plan = resolve(m);
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    ASSERT_EQ(plan.packages.size(), 2u);
    EXPECT_EQ(plan.packages[0]->id, "z");
    EXPECT_EQ(plan.packages[1]->id, "a");
    EXPECT_EQ(plan.selections.size(), 0u);  // nothing stored, nothing switched on implicitly
}

// Follows one manager through several states: first refused targets, a failed constraint and a bad
// value together, then the same tree with those mended, and finally a game that no target names
// directly.
TEST(ModResolve, AdmissionTargetsStoredValuesAndOrder)
{
    TempTree tree;
    // Unlike package(), this takes the target tables as text, so a package can have several
    // targets or one that misses on purpose.
    auto targeted = [](const std::string& id, const std::string& targets, const std::string& body) {
        return "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n" + targets + body;
    };
    const std::string any = "[[target]]\ngame_id = \"*\"\n";
    // An integer option limited to 0 to 9. The values 10 and 9 stored further down are the first
    // one outside the range and the last one inside it.
    const std::string integer = "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\n"
                                "max = 9\ndefault = 1\n";
    // Only the second target matches; the first names another disc.
    put_package(tree, "installed", "second", "1.0.0",
                targeted("second",
                         "[[target]]\ngame_id = \"" + kGame + "\"\ndisc_sha256 = \"" + std::string(64, 'e') + "\"\n" +
                             any,
                         kOn));
    // Fails on the game id alone, since it names no digests.
    put_package(tree, "installed", "other-game", "1.0.0",
                targeted("other-game", "[[target]]\ngame_id = \"SLUS_999.99\"\n", kOn));
    // The game id matches and only the disc digest differs, so every key a target names has to
    // agree.
    put_package(tree, "installed", "other-disc", "1.0.0",
                targeted("other-disc", "[[target]]\ngame_id = \"" + kGame + "\"\ndisc_sha256 = \"" +
                                           std::string(64, 'e') + "\"\n", kOn));
    // Its constraint fails: g is off.
    put_package(tree, "installed", "constrained", "1.0.0",
                targeted("constrained", any,
                         kOn + "[[feature]]\nid = \"g\"\nname = \"Gee\"\n[[constraint]]\nfeature = \"f\"\n"
                               "kind = \"requires_feature\"\nrequires_feature = \"g\"\n"));
    // Two features with the same kind of option, one on and one off. This separates the stored
    // values that are checked from those that are ignored.
    put_package(tree, "installed", "valued", "1.0.0",
                targeted("valued", any,
                         kOn + integer + "[[feature]]\nid = \"g\"\nname = \"G\"\n"
                               "[[option]]\nfeature = \"g\"\nid = \"w\"\nlabel = \"W\"\ntype = \"integer\"\nmin = 0\n"
                               "max = 9\ndefault = 1\n"));
    // Format 1 without any [[feature]] table. The option then belongs to a feature called legacy,
    // as the message legacy/legacy shows, and the package is switched and valued through the
    // selection itself rather than through its features map. It starts switched off.
    put_package(tree, "installed", "legacy", "1.0.0",
                "format_version = 1\nid = \"legacy\"\nversion = \"1.0.0\"\nname = \"L\"\n" + any +
                    "[[option]]\nid = \"speed\"\nlabel = \"S\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n");
    ModPackageManager m = scanned(tree);
    // One above the maximum of 9.
    m.selections["valued"].features["f"].values["v"] = "10";
    m.selections["valued"].features["g"].values["w"] = "junk";  // g is off: not checked
    m.selections["legacy"].values["speed"] = "x";                // the legacy package is off: not active

    ModResolution plan = m.resolve(kGame, "", kDisc, false);
    // Admission errors come first, in id order, then the feature checks. The constraint message
    // uses the name of the required feature, "Gee", and not its id "g". Nothing is said about w or
    // speed, whose owners are off.
    EXPECT_EQ(joined(plan.errors), "package does not target this game/image: other-disc\n"
                                   "package does not target this game/image: other-game\n"
                                   "constrained/f: requires Gee to be enabled\n"
                                   "valued/f: invalid value for v\n");
    expect_failed_plan_is_empty(plan);

    std::string error;
    ASSERT_TRUE(m.set_feature_enabled("other-game", "f", false, &error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("other-disc", "f", false, &error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("constrained", "f", false, &error)) << error;
    // The maximum itself is allowed. The junk value of g stays in the selection and still raises
    // no error.
    m.selections["valued"].features["f"].values["v"] = "9";
    // Enabling the package is enough to bring the stored "x" under the value check, so the next
    // resolve reports that one error.
    m.selections["legacy"].enabled = true;
    plan = m.resolve(kGame, "", kDisc, false);
    EXPECT_EQ(joined(plan.errors), "legacy/legacy: invalid value for speed\n");

    // A package enabled and valid takes part; "*" matches a game without digests.
    m.selections["legacy"].values["speed"] = "3";
    // No target names ANY_GAME, and the digests are empty. The packages with "*" targets still
    // match, while other-game and other-disc are off and so their targets are not held against
    // them.
    plan = m.resolve("ANY_GAME", "", "", false);
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    std::string ids;
    for (const ModPackage* p : plan.packages) ids += p->id + " ";
    // None of these has a dependency, so plain id order remains.
    EXPECT_EQ(ids, "legacy second valued ");
    // The plan carries the stored selection along, so a reader of the plan can see the value that
    // was resolved.
    EXPECT_EQ(plan.selections.at("legacy").values.at("speed"), "3");
    EXPECT_EQ(plan.fingerprint.size(), 64u);
}

// Pins the walk order where id order and dependency order mix. Starting at a, its requirements are
// taken as gone, m, z, although they are declared as z, m, gone. Before z is placed its own
// requirement q goes in, then a follows, and k comes last because nothing needs it.
TEST(ModResolve, RequiredPackagesAreVisitedInIdOrder)
{
    TempTree tree;
    put_package(tree, "installed", "a", "1.0.0",
                package("a", kOn + "[[dependency]]\nid = \"z\"\n[[dependency]]\nid = \"m\"\n[[dependency]]\nid = \"gone\"\n"
                                   "version = \"^1.0.0\"\n"));
    put_package(tree, "installed", "z", "1.0.0", package("z", kOn + "[[dependency]]\nid = \"q\"\n"));
    put_package(tree, "installed", "m", "1.0.0", package("m", kOn));
    put_package(tree, "installed", "q", "1.0.0", package("q", kOn));
    put_package(tree, "installed", "k", "1.0.0", package("k", kOn));
    ModPackageManager m = scanned(tree);
    ModResolution plan = resolve(m);
    // A package that is absent altogether gets the "requires enabled package" wording even though
    // the dependency has a version range. The wording with the range is for a package that is
    // present in the wrong version.
    EXPECT_EQ(joined(plan.errors), "a requires enabled package gone\n");
    expect_failed_plan_is_empty(plan);

    // Version 1.5.0 satisfies ^1.0.0. The tree has to be scanned again for the manager to know the
    // new package.
    put_package(tree, "installed", "gone", "1.5.0", package("gone", kOn, "", "1.5.0"));
    m = scanned(tree);
    plan = resolve(m);
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    std::string ids;
    for (const ModPackage* p : plan.packages) ids += p->id + " ";
    EXPECT_EQ(ids, "gone m q z a k ");
}

// Feeds option values through collect_patch_writes for a patch that takes its bytes from an
// option. The number is parsed, the addend is added, and the result is encoded little-endian into
// a copy of the guard at the given offset.
TEST(ModResolve, OptionValuesBecomeBytes)
{
    // One row sets up one patch. The guard holds the bytes expected at the target, and a write
    // replaces a range of exactly that length.
    struct Case {
        const char* what;
        std::string value;
        ModValueEncoding encoding;
        std::vector<uint8_t> guard;
        int64_t addend;
        bool omit_when_default;
        std::string expected;  // hex of the write, "none", or the error
        uint64_t at = 0;       // the value's byte offset inside the guard
    };
    // The largest signed 64-bit value: adding 1 overflows the sum itself, before any check against
    // the width of the encoding.
    const std::string max = "9223372036854775807";
    // Without the newline that joined() adds, so the loop below appends one for rows that expect
    // this error.
    const std::string fail = "p/f: could not encode replace_from option v";
    // 4660 is 0x1234, so at offset 2 of five 09 bytes the result is 09 09 34 12 09. For the MIPS
    // pair 305419896 is 0x12345678: the high half goes into bytes 0 and 1 as 34 12, the low half
    // into bytes 4 and 5 as 78 56, and the other four guard bytes stay. A result equal to the
    // guard is dropped, except with omit_when_default, which drops the default value only, so "0"
    // is then written as 00.
    const std::vector<Case> cases = {
        {"u8", "7", ModValueEncoding::U8, {0}, 0, false, "07"},
        {"leading zeros", "007", ModValueEncoding::U8, {0}, 0, false, fail},
        {"u16le top", "65535", ModValueEncoding::U16le, {0, 0}, 0, false, "ffff"},
        {"u16le over", "65536", ModValueEncoding::U16le, {0, 0}, 0, false, fail},
        {"negative result", "0", ModValueEncoding::U32le, {0, 0, 0, 0}, -1, false, fail},
        {"addend overflow", max, ModValueEncoding::U32le, {0, 0, 0, 0}, 1, false, fail},
        {"default omitted", "1", ModValueEncoding::U8, {0}, 0, true, "none"},
        {"non-default equal to the guard", "0", ModValueEncoding::U8, {0}, 0, true, "00"},
        {"equal to the guard", "0", ModValueEncoding::U8, {0}, 0, false, "none"},
        {"u8 top", "255", ModValueEncoding::U8, {0}, 0, false, "ff"},
        {"u8 over", "256", ModValueEncoding::U8, {0}, 0, false, fail},
        {"u32le top", "4294967295", ModValueEncoding::U32le, {0, 0, 0, 0}, 0, false, "ffffffff"},
        {"u32le over", "4294967296", ModValueEncoding::U32le, {0, 0, 0, 0}, 0, false, fail},
        {"addend underflow", "-9223372036854775808", ModValueEncoding::U32le, {0, 0, 0, 0}, -1, false, fail},
        // without the check the sum would wrap to exactly 0, inside every range
        {"addend underflow to zero", "-9223372036854775808", ModValueEncoding::U8, {9},
         std::numeric_limits<int64_t>::min(), false, fail},
        {"positive addend", "5", ModValueEncoding::U8, {0}, 2, false, "07"},
        {"negative addend", "5", ModValueEncoding::U8, {0}, -2, false, "03"},
        {"inside the guard", "4660", ModValueEncoding::U16le, {9, 9, 9, 9, 9}, 0, false, "0909341209", 2},
        {"past the guard", "1", ModValueEncoding::U16le, {9, 9}, 0, false, fail, 1},
        {"mips halves", "305419896", ModValueEncoding::MipsLuiOriU32, {1, 2, 3, 4, 5, 6, 7, 8}, 0, false,
         "3412030478560708"},
    };
    for (const Case& c : cases) {
        // The option's default is "1", which is why the omitted row uses the value 1 and its
        // neighbour uses 0.
        ModPackage p = integer_option_package("v", "1");
        ModPatch patch;
        patch.feature = "f";
        patch.expected = c.guard;
        patch.replace_from_option = "v";
        patch.replace_from_encoding = c.encoding;
        patch.replace_from_addend = c.addend;
        patch.replace_from_offset = c.at;
        patch.omit_when_default = c.omit_when_default;
        p.patches = {patch};
        ModSelection s;
        // Stored straight into the selection, past the setters and the value checks of resolve, so
        // the encoding step has to refuse bad numbers such as "007" by itself.
        s.features["f"].values["v"] = c.value;
        ModResolution plan;
        collect_patch_writes(p, s, plan);
        // "none" stands for neither a write nor an error; the next line replaces it with the hex
        // bytes when a write was made.
        std::string got = plan.errors.empty() ? "none" : joined(plan.errors);
        if (!plan.writes.empty()) got = modtest::hex(std::string(plan.writes[0].replace.begin(), plan.writes[0].replace.end()));
        EXPECT_EQ(got, c.expected == fail ? fail + "\n" : c.expected) << c.what;
    }

    // An option the package lacks has no default to omit, and its empty value encodes to nothing.
    ModPackage p;
    p.id = "p";
    p.features = {modtest::make_feature("f", "F", true)};
    ModPatch patch;
    patch.feature = "f";
    patch.expected = {0};
    patch.replace_from_option = "gone";
    // This flag must not turn the missing option into a silent skip: the error is still expected.
    patch.omit_when_default = true;
    p.patches = {patch};
    ModResolution plan;
    collect_patch_writes(p, ModSelection{}, plan);
    EXPECT_EQ(joined(plan.errors), "p/f: could not encode replace_from option gone\n");
    EXPECT_TRUE(plan.writes.empty());
}

// Gives nine patches to one package and expects four writes. The others fall away without an
// error, for a feature that is off or unknown, a condition that does not hold, or bytes that match
// the guard already.
TEST(ModResolve, PatchSelectionAndSparseFields)
{
    ModPackage p;
    p.id = "p";
    p.features = {modtest::make_feature("f", "F", true)};
    // A choice option whose value is "fast". One patch below tests it as an integer and another
    // compares it with "slow", so both are skipped.
    ModOption mode;
    mode.feature = "f";
    mode.id = "mode";
    mode.type = ModOptionType::Choice;
    mode.default_value = "fast";
    p.options = {mode};
    // A one-byte patch from 00 to 01. Since the bytes are the same each time, the address
    // identifies a patch in the result and the order value decides its place.
    auto literal = [](uint64_t address, int64_t order) {
        ModPatch w;
        w.feature = "f";
        w.address = address;
        w.expected = {0};
        w.replace = {1};
        w.order = order;
        return w;
    };
    ModPatch unchanged = literal(0x40, 0);  // a sparse patch whose fields all equal the guard
    unchanged.replace.clear();
    unchanged.expected = {0xAA, 0xBB};
    // The field sits at offset 1, where the guard already holds BB, so nothing is left to write.
    // Its entries are the offset, the literal bytes, the option name, the encoding and the addend.
    unchanged.fields = {{1, {0xBB}, "", ModValueEncoding::U8, 0}};
    ModPatch sparse = literal(0x50, 0);
    sparse.replace.clear();
    sparse.expected = {0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0};
    // Listed with offset 4 ahead of offset 0 to show the sorting. In the second field AA equals
    // the guard and 22 does not; the field is kept whole, so the result is AA 22 and not 22 alone.
    sparse.fields = {{4, {0x11}, "", ModValueEncoding::U8, 0}, {0, {0xAA, 0x22}, "", ModValueEncoding::U8, 0}};
    ModPatch guarded = literal(0x60, 0);  // the option is no integer: skipped silently
    guarded.has_when_integer = true;
    guarded.when_integer_option = "mode";
    ModPatch conditional = literal(0x70, 0);
    conditional.conditions = {{"mode", "slow"}};
    p.features.push_back(modtest::make_feature("off", "Off", false));
    ModPatch disabled = literal(0x80, 0);  // its feature is off
    disabled.feature = "off";
    ModPatch orphan = literal(0x90, 0);  // its feature is none of the package's
    orphan.feature = "nope";
    p.patches = {literal(0x10, 5), literal(0x20, -3), literal(0x30, 5), unchanged, sparse, guarded, conditional,
                 disabled, orphan};
    ModResolution plan;
    // The empty selection leaves every feature and option at its default.
    collect_patch_writes(p, ModSelection{}, plan);
    EXPECT_TRUE(plan.errors.empty()) << joined(plan.errors);
    std::vector<uint64_t> order;
    for (const auto& w : plan.writes) order.push_back(w.offset);
    // Lower order values go first: 0x20 has -3, 0x50 has 0, and 0x10 and 0x30 both have 5 and keep
    // the order in which they were declared. The patch at 0x40 also has order 0 but changes
    // nothing and is gone.
    EXPECT_EQ(order, (std::vector<uint64_t>{0x20, 0x50, 0x10, 0x30}));
    const ModResolution::Write& w = plan.writes[1];
    // An empty replace together with fields is how a sparse write is told from a whole one.
    EXPECT_TRUE(w.replace.empty());
    ASSERT_EQ(w.fields.size(), 2u);  // sorted by offset
    EXPECT_EQ(w.fields[0].offset, 0u);
    EXPECT_EQ(w.fields[0].bytes, (std::vector<uint8_t>{0xAA, 0x22}));
    EXPECT_EQ(w.fields[1].offset, 4u);
}

// Runs each pair of numbers through six operators. A condition that does not hold drops the patch
// without an error.
TEST(ModResolve, IntegerConditionsCompareSigned)
{
    // v is the option's value, x the condition's; each row lists the ops that hold.
    const ModIntegerPredicateOp ops[] = {ModIntegerPredicateOp::Eq, ModIntegerPredicateOp::Ne,
                                         ModIntegerPredicateOp::Lt, ModIntegerPredicateOp::Le,
                                         ModIntegerPredicateOp::Gt, ModIntegerPredicateOp::Ge};
    struct Case {
        std::string v;
        int64_t x;
        std::string holds;  // one letter per op: eq ne lt le gt ge
    };
    // The row "-1" against 0 would come out the other way round under an unsigned comparison. The
    // row with the smallest and the largest 64-bit values would go wrong if the comparison
    // subtracted them, because the difference does not fit.
    const std::vector<Case> cases = {
        {"4", 5, "-YYY--"},
        {"5", 5, "Y--Y-Y"},
        {"6", 5, "-Y--YY"},
        {"-1", 0, "-YYY--"},
        {"-9223372036854775808", 9223372036854775807, "-YYY--"},
        {"05", 5, "------"},  // no canonical integer: skipped whatever the operator
    };
    for (const Case& c : cases) {
        // The index picks both the operator and the letter in holds, so the ops array and those
        // strings have to stay in the same order.
        for (size_t i = 0; i < 6; ++i) {
            ModPackage p = integer_option_package("n", "0");
            ModPatch w;
            w.feature = "f";
            w.expected = {0};
            w.replace = {1};
            w.has_when_integer = true;
            w.when_integer_option = "n";
            w.when_integer_op = ops[i];
            w.when_integer_value = c.x;
            p.patches = {w};
            ModSelection s;
            s.features["f"].values["n"] = c.v;
            ModResolution plan;
            collect_patch_writes(p, s, plan);
            // Holds for "05" as well. A condition on a malformed number is just not met, whereas
            // encoding a malformed number into bytes is an error.
            EXPECT_TRUE(plan.errors.empty());
            EXPECT_EQ(plan.writes.size(), c.holds[i] == 'Y' ? 1u : 0u) << c.v << " op " << i << " " << c.x;
        }
    }
}

// The same encodings as for a whole patch, but here the value goes into single fields of a sparse
// patch, and each field that matches the guard is dropped on its own.
TEST(ModResolve, SparseOptionFieldsEncodeIntoTheGuard)
{
    struct Case {
        const char* what;
        std::string value;
        std::vector<ModPatchField> fields;
        std::string expected;  // "offset=hex " per field, "none", or the error
    };
    // Ends in a newline already, unlike the constant of the same name in the whole-patch test, so
    // it is compared without any change.
    const std::string fail = "p/f: could not encode sparse field option v\n";
    using E = ModValueEncoding;
    // 6 with addend 1 gives 07 at offset 3. One MIPS field yields two output fields, since the
    // halves lie four bytes apart: 0x12345678 becomes 34 12 at 0 and 78 56 at 4. With 305397760,
    // which is 0x12340000, the low half equals the zero guard bytes and only the field at 0
    // remains. 170 is 0xAA, the first guard byte, so it is dropped at offset 0.
    const std::vector<Case> cases = {
        {"u8 with an addend", "6", {{3, {}, "v", E::U8, 1}}, "3=07 "},
        {"u8 with a negative addend", "9", {{3, {}, "v", E::U8, -2}}, "3=07 "},
        {"u8 top", "255", {{0, {}, "v", E::U8, 0}}, "0=ff "},
        {"u8 over", "256", {{0, {}, "v", E::U8, 0}}, fail},
        {"u16le", "4660", {{2, {}, "v", E::U16le, 0}}, "2=3412 "},
        {"u32le top", "4294967295", {{4, {}, "v", E::U32le, 0}}, "4=ffffffff "},
        {"u32le over", "4294967296", {{4, {}, "v", E::U32le, 0}}, fail},
        {"negative", "0", {{0, {}, "v", E::U8, -1}}, fail},
        {"addend overflow", "9223372036854775807", {{0, {}, "v", E::U32le, 1}}, fail},
        {"addend underflow", "-9223372036854775808", {{0, {}, "v", E::U32le, -1}}, fail},
        {"addend underflow to zero", "-9223372036854775808", {{0, {}, "v", E::U8, std::numeric_limits<int64_t>::min()}},
         fail},
        {"not canonical", "+7", {{0, {}, "v", E::U8, 0}}, fail},
        {"mips halves", "305419896", {{0, {}, "v", E::MipsLuiOriU32, 0}}, "0=3412 4=7856 "},
        {"mips low half equal to the guard", "305397760", {{0, {}, "v", E::MipsLuiOriU32, 0}}, "0=3412 "},
        {"equal to the guard is dropped", "170", {{0, {}, "v", E::U8, 0}, {1, {0x01}, "", E::U8, 0}}, "1=01 "},
        {"all equal to the guard", "170", {{0, {}, "v", E::U8, 0}}, "none"},
        // the first failure stops the walk and no write is made
        {"failure after a field", "256", {{1, {0x01}, "", E::U8, 0}, {0, {}, "v", E::U8, 0}}, fail},
        {"one message for two failing fields", "256", {{0, {}, "v", E::U8, 0}, {1, {}, "v", E::U8, 0}}, fail},
        {"sorted by offset", "1", {{5, {0x02}, "", E::U8, 0}, {1, {}, "v", E::U8, 0}}, "1=01 5=02 "},
        // the guard's end: an empty field there changes nothing, one past it is kept for the plan checks to refuse
        {"empty field at the guard's end", "0", {{8, {}, "", E::U8, 0}}, "none"},
        {"empty field past the guard", "0", {{9, {}, "", E::U8, 0}}, "9= "},
    };
    for (const Case& c : cases) {
        ModPackage p = integer_option_package("v", "0");
        ModPatch w;
        w.feature = "f";
        w.address = 0x80010000;
        // Starts with AA and is zero after that, so a value of 170 at offset 0 and a zero
        // half-word further on both count as unchanged.
        w.expected = {0xAA, 0, 0, 0, 0, 0, 0, 0};
        w.fields = c.fields;
        p.patches = {w};
        ModSelection s;
        s.features["f"].values["v"] = c.value;
        ModResolution plan;
        collect_patch_writes(p, s, plan);
        std::string got = plan.errors.empty() ? "none" : joined(plan.errors);
        // The write has to carry the patch's full guard and address even where only one byte
        // changes, because the guard is what later steps compare.
        if (!plan.writes.empty()) {
            const ModResolution::Write& out = plan.writes[0];
            EXPECT_TRUE(out.replace.empty()) << c.what;
            EXPECT_EQ(out.guard, w.expected) << c.what;
            EXPECT_EQ(out.offset, 0x80010000u) << c.what;
            EXPECT_EQ(out.package + "/" + out.feature, "p/f") << c.what;
            got.clear();
            for (const auto& f : out.fields)
                got += std::to_string(f.offset) + "=" + modtest::hex(std::string(f.bytes.begin(), f.bytes.end())) + " ";
        }
        // Either one write or one error, and neither for "none". This also catches a failing row
        // that leaves a partial write behind next to its error.
        EXPECT_EQ(plan.writes.size() + plan.errors.size(), got == "none" ? 0u : 1u) << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// Calls check_plan on hand-made lists. The first item to claim a byte keeps it; a later one that
// disagrees is removed and reported, and a later exact duplicate is removed silently.
TEST(ModResolve, PlanChecksKeepTheEarlierOfConflictingItems)
{
    using W = ModResolution::Write;
    using O = ModResolution::Overlay;
    auto bytes = [](const std::string& text) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(parse_hex_bytes(text, out)) << text;
        return out;
    };
    // A write that owns each byte it covers. Rows may pass lengths that do not match, because
    // check_plan is expected to refuse those.
    auto whole = [&](const std::string& package, uint64_t offset, const std::string& guard, const std::string& replace,
                     ModPatchTarget target = ModPatchTarget::MainExe) {
        W w;
        w.target = target;
        w.offset = offset;
        w.guard = bytes(guard);
        w.replace = bytes(replace);
        w.package = package;
        w.feature = "f";
        return w;
    };
    // Starts from a whole write with an empty replacement and adds the fields. It stays on the
    // executable target; rows that need a sparse write elsewhere change the target of the result.
    auto sparse = [&](const std::string& package, uint64_t offset, const std::string& guard,
                      const std::vector<std::pair<uint64_t, std::string>>& fields) {
        W w = whole(package, offset, guard, "");
        for (const auto& [at, text] : fields) w.fields.push_back({at, text.empty() ? std::vector<uint8_t>{} : bytes(text)});
        return w;
    };
    // An overlay has no guard of its own. Its expected digest is set here because two overlays
    // with equal bytes are duplicates only if that digest is equal too.
    auto overlay = [&](const std::string& package, uint64_t offset, const std::string& data,
                       const std::string& expected = "", ModPatchTarget target = ModPatchTarget::DiscUser) {
        O o;
        o.target = target;
        o.offset = offset;
        o.bytes = bytes(data);
        o.expected_sha256 = expected;
        o.package = package;
        o.feature = "f";
        return o;
    };
    // Raw sectors hold 2352 bytes and user data 2048, and the boundary depends on the target. Two
    // raw bytes at 2350 end exactly at 2352 and pass, while at 2351 they cross. In user data, two
    // bytes at 4095 cross 4096, while one byte at 2047 still fits.
    const auto user = ModPatchTarget::DiscUser, raw = ModPatchTarget::DiscRaw;
    struct Case {
        const char* what;
        std::vector<W> writes;
        std::vector<O> overlays;
        std::string errors;
        std::string kept;  // the packages of the kept writes, then '|', then those of the kept overlays
    };
    // For writes whose own shape is wrong, before any comparison with others. The rows that expect
    // it therefore use package b, and nothing is kept.
    const std::string invalid = "b/f: resolver emitted invalid write\n";
    // Ranges in messages are half-open and start at the first byte in conflict. With 01 02 03 at
    // 0x100 and 02 09 at 0x101, the byte at 0x101 agrees and 0x102 does not, giving 0x102-0x103.
    // Guards are compared over the whole shared range, including bytes a sparse write does not
    // own. Overlaps that agree without being identical keep both items.
    const std::vector<Case> cases = {
        {"identical whole writes", {whole("a", 0x100, "0000", "0101"), whole("b", 0x100, "0000", "0101")}, {}, "", "a|"},
        {"identical sparse writes",
         {sparse("a", 0x100, "00000000", {{1, "11"}}), sparse("b", 0x100, "00000000", {{1, "11"}})}, {}, "", "a|"},
        {"sparse fields writing different bytes",
         {sparse("a", 0x100, "00000000", {{1, "11"}}), sparse("b", 0x100, "00000000", {{1, "12"}})}, {},
         "b/f collides at main_exe:0x101-0x102 with a/f\n", "a|"},
        {"sparse fields at different offsets",
         {sparse("a", 0x100, "00000000", {{1, "11"}}), sparse("b", 0x100, "00000000", {{2, "11"}})}, {}, "", "ab|"},
        {"one more sparse field agreeing",
         {sparse("a", 0x100, "00000000", {{1, "11"}}), sparse("b", 0x100, "00000000", {{1, "11"}, {3, "22"}})}, {},
         "", "ab|"},
        {"the second field collides",
         {sparse("a", 0x100, "00000000", {{0, "11"}, {3, "33"}}), whole("b", 0x100, "00000000", "11000034")}, {},
         "b/f collides at main_exe:0x103-0x104 with a/f\n", "a|"},
        {"overlapping whole writes agreeing",
         {whole("a", 0x100, "000000", "010203"), whole("b", 0x101, "0000", "0203")}, {}, "", "ab|"},
        {"overlapping whole writes differing",
         {whole("a", 0x100, "000000", "010203"), whole("b", 0x101, "0000", "0209")}, {},
         "b/f collides at main_exe:0x102-0x103 with a/f\n", "a|"},
        {"guards differing beyond the owned bytes",
         {sparse("a", 0x100, "0000", {{0, "11"}}), whole("b", 0x101, "01", "05")}, {},
         "b/f has an incompatible guard at main_exe:0x101-0x102 with a/f\n", "a|"},
        {"the first differing guard byte",
         {whole("a", 0xff0, "000000", "010101"), whole("b", 0xff1, "0102", "0101")}, {},
         "b/f has an incompatible guard at main_exe:0xff1-0xff2 with a/f\n", "a|"},
        {"sparse and whole sharing a guard, owning different bytes",
         {sparse("a", 0x100, "00000000", {{0, "11"}}), whole("b", 0x102, "0000", "0505")}, {}, "", "ab|"},
        {"different targets never meet", {whole("a", 0x100, "00", "01"), whole("b", 0x100, "ff", "02", user)}, {}, "",
         "ab|"},
        {"the third against the first", {whole("a", 0x100, "00", "01"), whole("b", 0x200, "00", "01"),
                                          whole("c", 0x100, "00", "02")},
         {}, "c/f collides at main_exe:0x100-0x101 with a/f\n", "ab|"},
        // a dropped write is not compared further: one message each
        {"one message for two collisions",
         {whole("a", 0x100, "00", "01"), whole("b", 0x101, "00", "01"), whole("c", 0x100, "0000", "0202")}, {},
         "c/f collides at main_exe:0x100-0x101 with a/f\n", "ab|"},
        {"one message for two guard conflicts",
         {whole("a", 0x100, "00", "01"), whole("b", 0x101, "00", "01"), whole("c", 0x100, "ffff", "0000")}, {},
         "c/f has an incompatible guard at main_exe:0x100-0x101 with a/f\n", "ab|"},
        {"empty guard", {whole("b", 0x100, "", "")}, {}, invalid, "|"},
        {"short replacement", {whole("b", 0x100, "0000", "01")}, {}, invalid, "|"},
        {"long replacement", {whole("b", 0x100, "00", "0101")}, {}, invalid, "|"},
        {"sparse with a replacement", {[&] { W w = sparse("b", 0x100, "0000", {{0, "11"}}); w.replace = {1, 1}; return w; }()},
         {}, invalid, "|"},
        {"empty field", {sparse("b", 0x100, "0000", {{0, ""}})}, {}, invalid, "|"},
        {"overlapping fields", {sparse("b", 0x100, "000000", {{0, "1111"}, {1, "22"}})}, {}, invalid, "|"},
        {"fields out of order", {sparse("b", 0x100, "000000", {{2, "11"}, {0, "22"}})}, {}, invalid, "|"},
        {"field past the guard", {sparse("b", 0x100, "000000", {{2, "1111"}})}, {}, invalid, "|"},
        {"field beyond the guard", {sparse("b", 0x100, "000000", {{4, "11"}})}, {}, invalid, "|"},
        {"adjacent fields to the guard's end", {sparse("b", 0x100, "000000", {{0, "11"}, {1, "2233"}})}, {}, "", "b|"},
        {"raw write to a sector's end", {whole("b", 2350, "0000", "0101", raw)}, {}, "", "b|"},
        {"raw write across a sector", {whole("b", 2351, "0000", "0101", raw)}, {},
         "b/f: disc write at disc_raw offset 2351 crosses a sector boundary\n", "|"},
        {"user write across a sector", {whole("b", 4095, "0000", "0101", user)}, {},
         "b/f: disc write at disc_user offset 4095 crosses a sector boundary\n", "|"},
        {"user write inside a raw-sized sector", {whole("b", 2047, "00", "01", user)}, {}, "", "b|"},
        {"overlay repeating a write", {whole("a", 0x10, "0000", "0102", user)}, {overlay("c", 0x11, "02")}, "", "a|c"},
        {"overlay differing from a write", {whole("a", 0x10, "0000", "0102", user)}, {overlay("c", 0x0f, "000103")},
         "c/f collides at disc_user:0x11-0x12 with a/f\n", "a|"},
        {"overlay on the other image", {whole("a", 0x10, "0000", "0102", user)}, {overlay("c", 0x10, "09", "", raw)}, "",
         "a|c"},
        {"overlay against a dropped write",
         {whole("a", 0x10, "00", "01", user), whole("b", 0x10, "00", "02", user)}, {overlay("c", 0x10, "01")},
         "b/f collides at disc_user:0x10-0x11 with a/f\n", "a|c"},
        {"overlay beside a sparse write's field",
         {[&] { W w = sparse("a", 0x10, "000000", {{2, "07"}}); w.target = user; return w; }()},
         {overlay("c", 0x10, "0900")}, "", "a|c"},
        {"one message for an overlay against two writes",
         {whole("a", 0x10, "00", "01", user), whole("b", 0x11, "00", "01", user)}, {overlay("c", 0x10, "0202")},
         "c/f collides at disc_user:0x10-0x11 with a/f\n", "ab|"},
        {"an overlay dropped for a write meets no overlay", {whole("a", 0x10, "00", "01", user)},
         {overlay("c", 0x11, "05"), overlay("d", 0x10, "0209")}, "d/f collides at disc_user:0x10-0x11 with a/f\n",
         "a|c"},
        {"duplicate overlays", {}, {overlay("c", 0x10, "0102", "e"), overlay("d", 0x10, "0102", "e")}, "", "|c"},
        {"same bytes, another expected digest", {}, {overlay("c", 0x10, "0102", "e"), overlay("d", 0x10, "0102", "x")}, "",
         "|cd"},
        {"overlapping overlays agreeing", {}, {overlay("c", 0x10, "0102"), overlay("d", 0x11, "0203")}, "", "|cd"},
        {"overlapping overlays differing", {}, {overlay("c", 0x10, "0102"), overlay("d", 0x11, "0903")},
         "d/f collides at disc_user:0x11-0x12 with c/f\n", "|c"},
        {"overlays on two images", {}, {overlay("c", 0x10, "01"), overlay("d", 0x10, "02", "", raw)}, "", "|cd"},
        {"the third overlay against the first", {},
         {overlay("c", 0x10, "01"), overlay("d", 0x20, "01"), overlay("e", 0x10, "02")},
         "e/f collides at disc_user:0x10-0x11 with c/f\n", "|cd"},
    };
    for (const Case& c : cases) {
        ModResolution plan;
        plan.writes = c.writes;
        plan.overlays = c.overlays;
        // Works on the plan in place: it removes the losing items from the lists and appends to
        // errors and diagnostics.
        check_plan(plan);
        std::string kept;
        for (const W& w : plan.writes) kept += w.package;
        kept += "|";
        for (const O& o : plan.overlays) kept += o.package;
        EXPECT_EQ(joined(plan.errors), c.errors) << c.what;
        EXPECT_EQ(kept, c.kept) << c.what;
        // Only messages that name a second party contain " with ". Malformed writes and sector
        // crossings concern one item, so they add an error but no diagnostic.
        size_t collisions = 0;
        for (const std::string& e : plan.errors) collisions += e.find(" with ") != std::string::npos;
        EXPECT_EQ(plan.diagnostics.size(), collisions) << c.what;
    }

    // A collision's diagnostic names both sides and the byte.
    ModResolution plan;
    plan.writes = {whole("a", 0x100, "00", "01"), whole("b", 0x100, "00", "02")};
    // Given another feature than the second write, so that the check on the joined names can tell
    // the two sides apart.
    plan.writes[0].feature = "g";
    check_plan(plan);
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    const ModResolution::Diagnostic& d = plan.diagnostics[0];
    EXPECT_EQ(d.message, "b/f collides at main_exe:0x100-0x101 with a/g");
    EXPECT_EQ(d.subject, "main_exe:0x100-0x101");
    EXPECT_EQ(d.package + d.feature + d.related_package + d.related_feature, "bfag");
}

// Two rules of check_plan that involve no byte ranges: a plugin id belongs to one package and
// feature, and a plan has at most one provider of a derived disc.
TEST(ModResolve, PlanChecksOfPluginsAndDerivedDiscs)
{
    auto plugin = [](const std::string& id, const std::string& package, const std::string& feature) {
        ModResolution::Plugin p;
        p.id = id;
        p.package = package;
        p.feature = feature;
        return p;
    };
    ModResolution plan;
    // The second entry repeats the first exactly and disappears without a message. The fourth has
    // the same package but another feature, which is already a collision, and the fifth comes from
    // another package. One x and one y remain.
    plan.plugins = {plugin("x", "a", "f"), plugin("x", "a", "f"), plugin("y", "a", "f"), plugin("x", "a", "g"),
                    plugin("y", "b", "f")};
    check_plan(plan);
    EXPECT_EQ(joined(plan.errors), "a/g collides at plugin:x with a/f\nb/f collides at plugin:y with a/f\n");
    ASSERT_EQ(plan.plugins.size(), 2u);
    EXPECT_EQ(plan.plugins[0].id + plan.plugins[1].id, "xy");
    ASSERT_EQ(plan.diagnostics.size(), 2u);
    const ModResolution::Diagnostic& d = plan.diagnostics[1];
    EXPECT_EQ(d.subject, "plugin:y");
    EXPECT_EQ(d.package + d.feature + d.related_package + d.related_feature, "bfaf");

    // One provider is accepted. Two or three give a single message that lists them all, rather
    // than one message for each pair.
    for (size_t n = 1; n <= 3; ++n) {
        ModResolution discs;
        for (size_t i = 0; i < n; ++i) {
            discs.derived_discs.push_back({});
            discs.derived_discs.back().package = std::string(1, char('p' + i));
        }
        check_plan(discs);
        EXPECT_EQ(joined(discs.errors), n == 1 ? ""
                                        : n == 2 ? "more than one derived-disc provider is active: p, q\n"
                                                 : "more than one derived-disc provider is active: p, q, r\n");
        // There is no earlier and later side here, so the conflict appears as an error only.
        EXPECT_TRUE(discs.diagnostics.empty());
    }
}


// A plan that fails its checks after collecting content (two derived-disc
// providers) keeps none of it: not the derived discs, not another package's
// overlay or resource.
TEST(ModResolve, AFailedPlanDropsTheContentItCollected)
{
    TempTree tree;
    // Only the form of a digest, not the digest of the one-byte patch file. The first plan below
    // is ok with it, so the test needs no real patch.
    const std::string h(64, 'b');
    for (const std::string id : {"d1", "d2"}) {
        tree.write("mods/installed/" + id + "/1.0.0/p.vcdiff", "x");
        put_package(tree, "installed", id, "1.0.0",
                    "format_version = 1\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"D\"\n[[target]]\n"
                    "game_id = \"" + kGame + "\"\n[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + h +
                        "\"\noutput_size = 10\noutput_sha256 = \"" + h + "\"\n");
    }
    // The payload has to exist before the package is resolved, and the digest in the package text
    // is computed from the same two bytes.
    tree.write("mods/installed/o/1.0.0/ov.bin", "\x01\x02");
    tree.write("mods/installed/o/1.0.0/res.bin", "r");
    put_package(tree, "installed", "o", "1.0.0",
                package("o", kOn + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 16\n"
                                   "file = \"ov.bin\"\nsha256 = \"" + fingerprint_text("\x01\x02") + "\"\n"
                                   "[[resource]]\nfeature = \"f\"\nid = \"res\"\nlabel = \"R\"\ndefault = \"res.bin\"\n"));
    ModPackageManager m = scanned(tree);
    // These format 1 packages start switched off and join only through the selection.
    m.selections["d1"].enabled = true;
    ModResolution plan = resolve(m);
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    // The three counts prove that content was really collected, so the empty lists of the second
    // plan mean it was dropped and not just absent.
    EXPECT_EQ(plan.derived_discs.size(), 1u);
    EXPECT_EQ(plan.overlays.size(), 1u);
    EXPECT_EQ(plan.resources.size(), 1u);
    m.selections["d2"].enabled = true;
    plan = resolve(m);
    EXPECT_EQ(joined(plan.errors), "more than one derived-disc provider is active: d1, d2\n");
    expect_failed_plan_is_empty(plan);
}
// Every kind of line of the fingerprint text, against the text written out by hand.
TEST(ModResolve, FingerprintTextListsWhatDefinesThePlan)
{
    // Builds options for named features, so that several features of one package can have options
    // listed in mixed order.
    auto option = [](const std::string& feature, const std::string& id, const std::string& default_value) {
        ModOption o;
        o.feature = feature;
        o.id = id;
        o.type = ModOptionType::Integer;
        o.default_value = default_value;
        return o;
    };
    ModPackage a;
    a.id = "a";
    a.version = "1.2.0";
    // f takes its default, while g and k have stored switches that reverse theirs. h is host-only
    // and must leave no trace in the text.
    a.features = {modtest::make_feature("f", "F", true), modtest::make_feature("g", "G", false),
                  modtest::make_feature("h", "H", true), modtest::make_feature("k", "K", true)};
    a.features[2].host_only = true;
    // The options of g stand apart and as x, then w. The text groups them under their feature and
    // keeps this order, so it sorts neither by name nor by position across features.
    a.options = {option("g", "x", "1"), option("f", "y", "2"), option("h", "z", "3"), option("g", "w", "4")};
    ModPackage b;  // host-only features only: no lines of its own
    b.id = "b";
    b.version = "3.0.0";
    b.features = {modtest::make_feature("n", "N", true)};
    b.features[0].host_only = true;
    ModPackage c;  // no selection entry: defaults
    c.id = "c";
    c.version = "0.1.0";
    c.features = {modtest::make_feature("m", "M", false)};
    c.options = {option("m", "q", "9")};
    ModPackage legacy;
    legacy.id = "l";
    legacy.version = "2.0.0";
    legacy.features = {modtest::make_feature("legacy", "L", false)};
    // An implicit feature takes its state from the selection's own enabled flag and values. It is
    // off by default here, and the text shows it enabled because the selection for "l" is.
    legacy.features[0].implicit = true;
    legacy.options = {option("legacy", "s", "5"), option("legacy", "t", "6")};

    std::map<std::string, ModSelection> selections;
    // The stored switch overrides the default, which is off. Only x has a stored value, so the
    // text shows x=7 beside the default w=4.
    selections["a"].features["g"] = {true, true, {{"x", "7"}}, {}};
    selections["a"].features["k"] = {false, true, {}, {}};
    selections["a"].features["h"] = {false, true, {{"z", "8"}}, {}};
    selections["l"].enabled = true;
    // Only t is stored, so s falls back to its default 5.
    selections["l"].values["t"] = "60";

    ModResolution plan;
    // Pointers to the locals above, which therefore have to live until the last call that reads
    // the plan.
    plan.packages = {&a, &b, &c, &legacy};
    ModResolution::Write whole;
    whole.offset = 0x80010a00;
    whole.guard = {0x0a, 0xff};
    whole.replace = {0x01, 0x00};
    whole.package = "a";
    whole.feature = "f";
    // The copy keeps the guard, package and feature. Without a replacement it is printed as a
    // sparse line: the guard, then each owned field as offset=bytes with a comma after it.
    ModResolution::Write sparse = whole;
    sparse.target = ModPatchTarget::DiscUser;
    sparse.offset = 0;
    sparse.replace.clear();
    sparse.fields = {{0, {0xbe}}, {0x1c, {0xef, 0x01}}};
    ModResolution::Write raw = whole;
    raw.target = ModPatchTarget::DiscRaw;
    // Offsets are printed as hex without a prefix, so 4704 appears as 1260. In the same way the
    // overlays below show 0x930 as 930 and 17 as 11.
    raw.offset = 4704;
    plan.writes = {whole, sparse, raw};
    ModResolution::Overlay raw_overlay;
    raw_overlay.offset = 0x930;
    raw_overlay.sha256 = "s1";
    raw_overlay.expected_sha256 = "e1";
    raw_overlay.package = "c";
    raw_overlay.feature = "m";
    ModResolution::Overlay user_overlay = raw_overlay;
    user_overlay.target = ModPatchTarget::DiscUser;
    user_overlay.offset = 17;
    // An empty expected digest leaves its place in the line, which is why two colons stand
    // together in s1::c:m.
    user_overlay.expected_sha256.clear();
    plan.overlays = {raw_overlay, user_overlay};
    // The second entry, the path of the patch file, is missing from the text: the file is
    // identified by its digest, so moving it does not change the fingerprint. The output size is
    // printed in decimal, unlike the offsets.
    plan.derived_discs = {{"xdelta", "/somewhere/p.xdelta", "ps", 123456789012, "os", "a"}};
    ModResolution::Plugin host, shared;
    host.id = "h.plug";
    host.package = "b";
    host.feature = "n";
    // A host-only plugin adds no line, just like a host-only feature.
    host.host_only = true;
    shared.id = "s.plug";
    shared.package = "a";
    shared.feature = "f";
    plan.plugins = {host, shared};
    ModResolution::Resource unverified, verified;
    unverified.package = "a";
    unverified.feature = "f";
    unverified.id = "manual";
    unverified.path = "/home/p/manual.pdf";
    unverified.format = "file";
    // Without loaded bytes a resource counts as unverified and is identified by its path; this
    // digest and the format are left out of its line.
    unverified.sha256 = "ignored";
    verified = unverified;
    verified.id = "rom";
    verified.path = "/home/p/rom.bin";
    verified.format = "psx-mode2";
    verified.sha256 = "rs";
    // The presence of bytes marks the resource as verified. Its line then gives the format, the
    // byte count and the digest in place of the path, so the same content found elsewhere yields
    // the same text.
    verified.bytes = std::make_shared<const std::vector<uint8_t>>(2352);
    plan.resources = {unverified, verified};

    EXPECT_EQ(plan_fingerprint_text(plan, selections, "DISC"),
              "source_disc=DISC\n"
              "a@1.2.0\n"
              "feature:f=enabled\n"
              "feature:f:y=2\n"
              "feature:g=enabled\n"
              "feature:g:x=7\n"
              "feature:g:w=4\n"
              "feature:k=disabled\n"
              "c@0.1.0\n"
              "feature:m=disabled\n"
              "feature:m:q=9\n"
              "l@2.0.0\n"
              "feature:legacy=enabled\n"
              "feature:legacy:s=5\n"
              "feature:legacy:t=60\n"
              "main_exe@80010a00:0aff>0100:a:f\n"
              "sparse_disc_user@0:guard=0aff:owned=0=be,1c=ef01,:a:f\n"
              "disc_raw@1260:0aff>0100:a:f\n"
              "disc_raw_overlay@930:s1:e1:c:m\n"
              "disc_user_overlay@11:s1::c:m\n"
              "derived_disc:xdelta:ps:123456789012:os:a\n"
              "plugin:s.plug:a:f\n"
              "resource:a:f:manual=/home/p/manual.pdf\n"
              "resource:a:f:rom=psx-mode2:2352:rs\n");

    // A host-only feature's switch and values are not part of it.
    const std::string before = plan_fingerprint_text(plan, selections, "DISC");
    // Flips the switch of h, changes its stored value and turns n off. All of that belongs to
    // host-only features, so the text has to stay identical.
    selections["a"].features["h"] = {true, true, {{"z", "1"}}, {}};
    selections["b"].features["n"] = {false, true, {}, {}};
    EXPECT_EQ(plan_fingerprint_text(plan, selections, "DISC"), before);
}

// Checks the MIPS encoding with a disassembler instead of hand-written bytes alone. It needs
// mipsel-linux-gnu-objdump on the path.
TEST(ModResolve, MipsImmediatesDisassemble)
{
    TempTree tree;
    // The first eight bytes of an assembled guest file, two instructions, serve as the guard. Only
    // their immediates are replaced, so the opcode and register bits have to survive.
    const std::string pair = modtest::hex(TempTree::read(std::string(GUEST_DIR) + "/mods_lui_ori.bin").substr(0, 8));
    put_package(tree, "installed", "p", "1.0.0",
                package("p", kOn +
                                 "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\n"
                                 "max = 4294967295\ndefault = 195948557\n" +
                                 patch("2147549184", pair,
                                       "replace_from = {option = \"v\", encoding = \"mips_lui_ori_u32\"}\n")));
    // The manager is a temporary, so only writes, errors and ok are read from this plan.
    const ModResolution plan = resolve(scanned(tree));
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    ASSERT_EQ(plan.writes.size(), 1u);
    const ModResolution::Write& w = plan.writes[0];
    // The default 195948557 is 0x0BADF00D. Read as little-endian words the bytes are 3c020bad and
    // 3442f00d, so the high half 0bad sits in the lui and the low half f00d in the ori.
    EXPECT_EQ(modtest::hex(std::string(w.replace.begin(), w.replace.end())), "ad0b023c0df04234");
    tree.write("pair.bin", std::string(w.replace.begin(), w.replace.end()));
    // The -D option is needed because a raw binary has no section marked as code, and -EL selects
    // the little-endian reading.
    ASSERT_EQ(shell("mipsel-linux-gnu-objdump -D -b binary -m mips:3000 -EL '" + tree.path("pair.bin").string() +
                    "' > '" + tree.path("pair.txt").string() + "'"),
              0);
    const std::string listing = TempTree::read(tree.path("pair.txt"));
    EXPECT_NE(listing.find("lui\tv0,0xbad"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ori\tv0,v0,0xf00d"), std::string::npos) << listing;
}

// Runs collisions through the full path from package text. The losing side is the package that
// comes later in plan order, here b against a and c against b.
TEST_F(Plugins, CollisionsAreReportedAgainstTheEarlierItem)
{
    TempTree tree;
    // The same patch in a and b, at 0x80010000. Identical writes are merged silently, so it must
    // not show up among the errors.
    const std::string same = patch("2147549184", "00000000", "replace = \"01000000\"\n");
    tree.write("mods/installed/b/1.0.0/ov.bin", "\x07\x07");
    // Offset 2049 is 0x801, the second byte of a's two-byte write at 2048. The bytes are 07
    // against 05, so they differ there, and the overlay's next byte at 0x802 is free.
    const std::string overlay = "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2049\nfile = \"ov.bin\"\n"
                                "sha256 = \"" + fingerprint_text("\x07\x07") + "\"\n";
    put_package(tree, "installed", "a", "1.0.0",
                package("a", kOn + same + patch("2147549200", "0000", "replace = \"0101\"\n") +
                                 patch("2048", "0000", "replace = \"0505\"\n", "f", "disc_user") +
                                 "[[plugin]]\nfeature = \"f\"\nid = \"test.plug\"\n"));
    // Its patch at 0x80010011 overlaps the last byte of a's patch at 0x80010010, with 02 against
    // 01. The patch at 0x80010074 meets nothing in a and is kept, so c collides with it later.
    put_package(tree, "installed", "b", "1.0.0",
                package("b", kOn + same + patch("2147549201", "0000", "replace = \"0201\"\n") +
                                 patch("2147549300", "ff", "replace = \"01\"\n") + overlay +
                                 "[[plugin]]\nfeature = \"f\"\nid = \"test.plug\"\n"));
    // Writes the same byte as b does, but expects 00 where b expects ff. The two cannot both hold
    // for one image, so this is refused as a guard conflict although the results agree.
    put_package(tree, "installed", "c", "1.0.0", package("c", kOn + patch("2147549300", "00", "replace = \"01\"\n")));
    const ModResolution plan = resolve(scanned(tree));
    // Plugins are checked first, then writes, then overlays, and the diagnostics follow the same
    // order.
    EXPECT_EQ(joined(plan.errors), "b/f collides at plugin:test.plug with a/f\n"
                                   "b/f collides at main_exe:0x80010011-0x80010012 with a/f\n"
                                   "c/f has an incompatible guard at main_exe:0x80010074-0x80010075 with b/f\n"
                                   "b/f collides at disc_user:0x801-0x802 with a/f\n");
    ASSERT_EQ(plan.diagnostics.size(), 4u);
    EXPECT_EQ(plan.diagnostics[0].subject, "plugin:test.plug");
    EXPECT_EQ(plan.diagnostics[3].subject, "disc_user:0x801-0x802");
    EXPECT_EQ(plan.diagnostics[3].related_package, "a");
    expect_failed_plan_is_empty(plan);
}

// Overlays meet one another only on the same image: the raw sectors and the
// user data are different byte spaces.
TEST_F(Plugins, OverlaysCollideOnlyOnTheirOwnTarget)
{
    TempTree tree;
    // Writes the payload file as a side effect and returns the matching table, so the digest in
    // the text fits the file.
    auto overlay = [&](const std::string& id, const std::string& target, const std::string& bytes) {
        tree.write("mods/installed/" + id + "/1.0.0/ov.bin", bytes);
        return "[[overlay]]\nfeature = \"f\"\ntarget = \"" + target + "\"\noffset = 16\nfile = \"ov.bin\"\n"
               "sha256 = \"" + fingerprint_text(bytes) + "\"\n";
    };
    put_package(tree, "installed", "a", "1.0.0", package("a", kOn + overlay("a", "disc_raw", "\x01\x02")));
    put_package(tree, "installed", "b", "1.0.0", package("b", kOn + overlay("b", "disc_user", "\x03\x04")));
    ModResolution plan = resolve(scanned(tree));
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    EXPECT_EQ(plan.overlays.size(), 2u);

    // Same target and offset as a. The first bytes agree and the second ones differ, 05 against
    // 02, so the range starts at 0x11 and not at 0x10. b has other bytes at the same offset but on
    // the user image, and it is not named.
    put_package(tree, "installed", "c", "1.0.0", package("c", kOn + overlay("c", "disc_raw", "\x01\x05")));
    plan = resolve(scanned(tree));
    EXPECT_EQ(joined(plan.errors), "c/f collides at disc_raw:0x11-0x12 with a/f\n");
}

// One package with an overlay, a plugin and three resources, and a failure for each except the
// optional resource without a path. Afterwards the causes are repaired under the same manager.
TEST_F(Plugins, ContentFailuresNameTheirEntry)
{
    TempTree tree;
    tree.write("mods/installed/p/1.0.0/ov.bin", "payload");
    put_package(tree, "installed", "p", "1.0.0",
                package("p", kOn +
                                 "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"ov.bin\"\n"
                                 "sha256 = \"" + fingerprint_text("payload") + "\"\n"
                                 "[[plugin]]\nfeature = \"f\"\nid = \"test.missing\"\n"
                                 "[[resource]]\nfeature = \"f\"\nid = \"rom\"\nlabel = \"R\"\nrequired = true\n"
                                 "[[resource]]\nfeature = \"f\"\nid = \"extra\"\nlabel = \"E\"\n"
                                 "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"D\"\nsize = 3\nsha256 = \"" +
                                 fingerprint_text("abc") + "\"\n"));
    ModPackageManager m = scanned(tree);
    // Same length as before, so only the digest can reveal the change. It has to happen after the
    // scan to count as a change to an installed package.
    tree.write("mods/installed/p/1.0.0/ov.bin", "PAYLOAD");  // edited after installation
    std::string error;
    // "abd" has the required size of 3, so the size check passes and the message is the one about
    // the digest.
    ASSERT_TRUE(m.set_feature_resource_path("p", "f", "donor", tree.write("donor", "abd").string(), &error)) << error;
    ModResolution plan = resolve(m);
    EXPECT_EQ(joined(plan.errors), "p/f: overlay payload changed after installation\n"
                                   "p/f: trusted plugin is unavailable: test.missing\n"
                                   "p/f: required resource not selected: rom\n"
                                   "p/f: donor: donor SHA-256 does not match\n");

    // Mended, the plan carries the verified bytes, shared by its copies.
    tree.write("mods/installed/p/1.0.0/ov.bin", "payload");
    // The stored path stays the same and only the content is corrected; resolve reads the file
    // anew each time.
    tree.write("donor", "abc");
    // The manager is not scanned again, so the plugin id is looked up in the registry during
    // resolve.
    mod_register_vblank_plugin("test.missing", vblank);
    ASSERT_TRUE(m.set_feature_resource_path("p", "f", "rom", tree.write("rom", "r").string(), &error)) << error;
    plan = resolve(m);
    ASSERT_TRUE(plan.ok) << joined(plan.errors);
    ASSERT_EQ(plan.resources.size(), 2u);  // the optional one without a path adds nothing
    EXPECT_EQ(plan.resources[0].id, "rom");
    // This resource names no digest, so there is nothing to verify and the plan holds only its
    // path.
    EXPECT_EQ(plan.resources[0].bytes, nullptr);
    const ModResolution copy = plan;
    ASSERT_NE(plan.resources[1].bytes, nullptr);
    // Comparing the raw pointers shows that copying a plan shares the loaded bytes instead of
    // duplicating them.
    EXPECT_EQ(copy.resources[1].bytes.get(), plan.resources[1].bytes.get());
    EXPECT_EQ(std::string(plan.resources[1].bytes->begin(), plan.resources[1].bytes->end()), "abc");
}

// The fingerprint text written out by a Python script from the fixture's own
// values, hashed there, against the plan's.
TEST_F(Plugins, FingerprintMatchesAnIndependentBuild)
{
    TempTree tree;
    tree.write("mods/installed/a/1.0.0/ov.bin", "overlay bytes");
    // The option lives feeds a whole patch and a sparse field, so its value has to turn up in
    // three places of the fingerprint text: the option line, the executable write and the sparse
    // write.
    put_package(tree, "installed", "a", "1.0.0",
                package("a", kOn +
                                 "[[option]]\nfeature = \"f\"\nid = \"lives\"\nlabel = \"L\"\ntype = \"integer\"\n"
                                 "min = 0\nmax = 255\ndefault = 3\n" +
                                 patch("2147549184", "00000000", "replace = \"01000000\"\n") +
                                 patch("2147549200", "00", "replace_from = {option = \"lives\", encoding = \"u8\"}\n") +
                                 patch("100", "aabbccdd",
                                       "fields = [{offset = 1, replace = \"ee\"}, {offset = 3, option = \"lives\", "
                                       "encoding = \"u8\"}]\n",
                                       "f", "disc_user") +
                                 "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 5000\nfile = \"ov.bin\"\n"
                                 "sha256 = \"" + fingerprint_text("overlay bytes") + "\"\n"
                                 "[[plugin]]\nfeature = \"f\"\nid = \"test.plug\"\n"
                                 "[[resource]]\nfeature = \"f\"\nid = \"manual\"\nlabel = \"M\"\n"));
    put_package(tree, "installed", "b", "2.0.0",
                "format_version = 1\nid = \"b\"\nversion = \"2.0.0\"\nname = \"B\"\n[[target]]\ngame_id = \"*\"\n"
                "[[option]]\nid = \"speed\"\nlabel = \"S\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n");
    ModPackageManager m = scanned(tree);
    std::string error;
    const std::string manual = tree.write("manual.pdf", "m").string();
    // Stores 7 over the default 3, so a fingerprint built from defaults would not match.
    ASSERT_TRUE(m.set_feature_option("a", "f", "lives", "7", &error)) << error;
    ASSERT_TRUE(m.set_feature_resource_path("a", "f", "manual", manual, &error)) << error;
    ASSERT_TRUE(m.set_enabled("b", true, &error)) << error;
    ASSERT_TRUE(m.set_option("b", "speed", "2", &error)) << error;
    const ModResolution plan = resolve(m);
    ASSERT_TRUE(plan.ok) << joined(plan.errors);

    // Uses the same values as the fixture but formats them in Python. The offsets 100 and 5000 go
    // through %x and become 64 and 1388. The number 7 here has to stay equal to the value stored
    // for lives above, and the overlay digest is taken from the file itself.
    const std::string script =
        "import hashlib, sys\n"
        "disc, overlay, manual = sys.argv[1], sys.argv[2], sys.argv[3]\n"
        "lives = 7\n"
        "lines = ['source_disc=' + disc,\n"
        "         'a@1.0.0', 'feature:f=enabled', 'feature:f:lives=%d' % lives,\n"
        "         'b@2.0.0', 'feature:legacy=enabled', 'feature:legacy:speed=2',\n"
        "         'main_exe@%x:00000000>01000000:a:f' % 0x80010000,\n"
        "         'main_exe@%x:00>%02x:a:f' % (0x80010010, lives),\n"
        "         'sparse_disc_user@%x:guard=aabbccdd:owned=1=ee,3=%02x,:a:f' % (100, lives),\n"
        "         'disc_raw_overlay@%x:%s::a:f' % (5000, hashlib.sha256(open(overlay, 'rb').read()).hexdigest()),\n"
        "         'plugin:test.plug:a:f',\n"
        "         'resource:a:f:manual=' + manual]\n"
        "print(hashlib.sha256(''.join(l + '\\n' for l in lines).encode()).hexdigest())\n";
    tree.write("fingerprint.py", script);
    // Needs python3 on the path. The file names are quoted for the shell, and a non-zero exit
    // stops the test before the output is read.
    ASSERT_EQ(shell("python3 '" + tree.path("fingerprint.py").string() + "' " + kDisc + " '" +
                    tree.path("mods/installed/a/1.0.0/ov.bin").string() + "' '" + manual + "' > '" +
                    tree.path("fp.txt").string() + "'"),
              0);
    // The script's print ends its line with a newline, so one is added to the plan's side as well.
    EXPECT_EQ(plan.fingerprint + "\n", TempTree::read(tree.path("fp.txt")));

    // A changed path of an unverified resource changes the fingerprint.
    ASSERT_TRUE(m.set_feature_resource_path("a", "f", "manual", tree.write("other.pdf", "m").string(), &error));
    EXPECT_NE(resolve(m).fingerprint, plan.fingerprint);
}

// Whether a caller must hash the disc before resolving: only when an enabled
// package's matching targets all name a disc (or it builds a derived disc).
TEST(ModResolve, DiscDigestIsNeededOnlyWhenEveryMatchingTargetNamesADisc)
{
    // The first is the executable passed in each query; the second belongs to targets that must be
    // ignored when the question is decided.
    const std::string exe(64, 'e'), other_exe(64, 'f');
    // An empty argument leaves its key out of the table, which makes the target accept any digest
    // there.
    auto target = [](const std::string& game, const std::string& exe_digest, const std::string& disc) {
        return "[[target]]\ngame_id = \"" + game + "\"\n" +
               (exe_digest.empty() ? "" : "exe_sha256 = \"" + exe_digest + "\"\n") +
               (disc.empty() ? "" : "disc_sha256 = \"" + disc + "\"\n");
    };
    struct Case {
        const char* name;
        std::string targets;
        bool enabled;
        bool needed;
    };
    // A target first has to match the game and the executable. If one matching target asks for no
    // disc, the digest cannot change the outcome and is not needed. In the row with the open
    // target for another executable, that target drops out and the one naming a disc decides.
    const Case cases[] = {
        {"one target names a disc, another takes any", target(kGame, "", kDisc) + target("*", "", ""), true, false},
        {"every matching target names a disc", target(kGame, "", kDisc) + target("*", "", kDisc), true, true},
        {"only another game's target names a disc", target("SLES_000.00", "", kDisc) + target(kGame, "", ""), true,
         false},
        {"no target matches the game", target("SLES_000.00", "", kDisc), true, false},
        {"the named disc belongs to this executable", target(kGame, exe, kDisc), true, true},
        {"the named disc belongs to another executable", target(kGame, other_exe, kDisc) + target(kGame, "", ""),
         true, false},
        {"the open target belongs to another executable", target(kGame, other_exe, "") + target(kGame, "", kDisc),
         true, true},
        {"the package is switched off", target(kGame, "", kDisc), false, false},
    };
    for (const Case& c : cases) {
        TempTree tree;
        put_package(tree, "installed", "p", "1.0.0",
                    "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"N\"\n" + c.targets +
                        "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = " + (c.enabled ? "true" : "false") +
                        // A later feature switched off leaves the package on.
                        "\n[[feature]]\nid = \"g\"\nname = \"G\"\n");
        // The query takes no disc digest, since its purpose is to tell whether one must be
        // computed.
        EXPECT_EQ(scanned(tree).needs_disc_digest(kGame, exe), c.needed) << c.name;
    }

    // A derived disc is built from the disc's bytes, whatever the targets say.
    TempTree tree;
    // The target takes any game and names no disc, so the target rule alone would say no. The
    // answer can become yes only because of the derived disc.
    put_package(tree, "installed", "d", "1.0.0",
                "format_version = 1\nid = \"d\"\nversion = \"1.0.0\"\nname = \"D\"\n[[target]]\ngame_id = \"*\"\n"
                "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" + kDisc + "\"\noutput_size = 4\n"
                "output_sha256 = \"" + kDisc + "\"\n");
    tree.write("mods/installed/d/1.0.0/disc.vcdiff", "patch");
    ModPackageManager m = scanned(tree);
    EXPECT_FALSE(m.needs_disc_digest(kGame, exe)) << "not enabled";
    std::string error;
    ASSERT_TRUE(m.set_enabled("d", true, &error)) << error;
    EXPECT_TRUE(m.needs_disc_digest(kGame, exe));
    // The package is still enabled, but the selected 2.0.0 is not installed, so no package content
    // is left that would need the digest.
    m.selections["d"].version = "2.0.0";
    EXPECT_FALSE(m.needs_disc_digest(kGame, exe)) << "no version in use";
}
