/*
 * Checks how ModPackageManager::read_manifest turns a TOML manifest on disk into a ModPackage, or
 * refuses it with a message. A test composes manifest text, usually from the fixture pieces
 * manifest() and kFeature plus its own entries, and read_text writes it into a temporary tree,
 * reads it back and returns the outcome, the error and the package together. The large tables pair
 * a text with the message it must produce, while other tests compare the package's fields with the
 * keys written. Files that an entry names, such as overlay payloads, must be in the tree before
 * the read that is expected to accept them.
 */
#include <fstream>
#include <limits>
#include <tuple>

#include <gtest/gtest.h>

#include "mods/mod_values.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::kFeature;
using modtest::manifest;

namespace {

// The outcome of one read. It is returned by value, so a result stays usable after a later
// read_text call has overwritten the manifest it came from.
struct Read {
    // The return value of read_manifest. It has no initializer, so read_text has to assign it
    // before a test looks at it.
    bool ok;
    // On refusal this holds the manifest's path, then ": ", then the broken rule. Tests build the
    // expected text the same way, so a change to that prefix breaks the exact comparisons below.
    std::string error;
    // Filled in by read_manifest. Tests that index its vectors first check ok or a size with an
    // ASSERT macro, because a failed ASSERT leaves the test before an index can run past the end.
    ModPackage package;
};

// Writes text under name and reads it back at once. With the default name, successive calls
// replace the same pkg/manifest.toml, so a whole table of cases can share one tree, while payload
// files written under pkg earlier stay there for manifests that refer to them. The directory of
// the manifest becomes the package root, so relative paths in the text are resolved against pkg.
Read read_text(const TempTree& tree, const std::string& text, const std::string& name = "pkg/manifest.toml")
{
    // write hands back the full path, and read_manifest repeats that path at the start of its
    // errors. This is why expected messages are built from tree.path() of the same relative name.
    const std::filesystem::path path = tree.write(name, text);
    Read r;
    r.ok = ModPackageManager::read_manifest(path, r.package, &r.error);
    return r;
}

// A verified 10-byte file resource of feature "f".
const std::string kResource10 = "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"file\"\nsize = 10\n"
                                "sha256 = \"" + std::string(64, 'a') + "\"\n";
// Option n of feature f, with values 0 to 300 and default 0. The maximum is above 255 so that a u8
// encoding cannot hold the range while u16le can. The leading newline puts the table header on a
// line of its own whatever text comes before, and the last line is complete, so another table can
// follow directly.
const std::string kInt =
    "\n[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 300\n"
    "default = 0\n";

// One refused manifest. The rows are aggregates filled in this order, so the three strings must
// not be swapped: a label, the whole text, then the expected rule.
struct Bad {
    const char* what;
    // The complete manifest, not just a body, because some rows need a different format version,
    // or leave out parts that manifest() would supply.
    std::string text;
    // The rule text without the path prefix. The loop adds the prefix, since the path depends on
    // the temporary tree and is not known when the table is built.
    std::string message;
};

}  // namespace

// Each row is meant to break a rule and compares the complete error, so it also fixes which rule
// is judged first when a text breaks more than one. Moving a check inside the reader can therefore
// fail rows whose own rule did not change.
TEST(ModManifest, RejectedManifestsNameTheFileAndTheRule)
{
    // kFeature declares feature f and leaves its [[feature]] table open, so a key written straight
    // after F, such as vsync or channel, belongs to that feature. F + F declares f twice, which is
    // the duplicate case.
    const std::string F = kFeature;
    // An open patch table at raw offset 2350. Raw sectors hold 2352 bytes, so two bytes remain
    // before the boundary: three bytes "01 02 03" would end at 2353 and cross it. Rows append
    // expected and replace keys to finish the patch.
    const std::string disc_body = F + "\n[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 2350\n";
    // An open main_exe patch whose feature also has the integer option n from 0 to 300. It drives
    // the range checks: u8 fails because 300 is above 255, and u16le with addend -1 fails because
    // the minimum becomes -1.
    const std::string patch_main = F + kInt + "\n[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\n";
    // Index 18 is the end of "format_version = 1", so the replace call inserts ten zeros there and
    // yields 10000000000, more than 32 bits can hold. Some rows break two rules to pin their
    // order: an empty link name is reported before its ftp address, an unknown requirement key
    // before the unknown feature, and a patch's unknown owner before its missing target.
    const std::vector<Bad> cases = {
        {"version 0", manifest(0), "unsupported format_version"},
        {"version 12", manifest(12), "unsupported format_version"},
        {"huge version", manifest(1).replace(18, 0, "0000000000"), "unsupported format_version"},
        {"duplicate author link",
         manifest(1, "",
                  "[[author_link]]\nname = \"a\"\nurl = \"https://a\"\n[[author_link]]\nname = \"a\"\nurl = "
                  "\"https://b\"\n"),
         "empty or duplicate author link name"},
        {"empty author link name before its url", manifest(1, "", "[[author_link]]\nname = \"\"\nurl = \"ftp://a\"\n"),
         "empty or duplicate author link name"},
        {"author link scheme", manifest(1, "", "[[author_link]]\nname = \"a\"\nurl = \"ftp://a\"\n"),
         "author link URL must use http or https"},
        {"source url scheme", manifest(1, "source_url = \"HTTPS://x\""), "source URL must use http or https"},
        {"channel case", manifest(1, "channel = \"Stable\""), "channel must be stable, experimental or developer"},
        {"package id", manifest(1, "", "", "Pkg"), "invalid package id"},
        {"version text", manifest(1, "", "", "pkg", "1.2"), "invalid semantic version"},
        {"build suffix", manifest(1, "", "", "pkg", "1.2.3+b"), "invalid semantic version"},
        {"resolver case", manifest(1, "resolver = \"Declarative\""), "resolver must be declarative or builtin:<id>"},
        {"save compatibility", manifest(1, "save_compatibility = \"private\""),
         "save_compatibility must be shared or isolated"},
        {"prepare before 9", manifest(8, "prepare = \"prep\""),
         "media preparation requires format_version 9 and a valid provider id"},
        {"prepare id", manifest(11, "prepare = \"Prep\""),
         "media preparation requires format_version 9 and a valid provider id"},
        {"empty name", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"\"\n[[target]]\ngame_id = \"S\"\n",
         "package name is empty"},
        {"no target", "format_version = 1\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\ntarget = []\n",
         "package has no [[target]] entries"},
        {"empty game id", manifest(1, "", "[[target]]\ngame_id = \"\"\n"), "target game_id is empty"},
        {"dependency id", manifest(1, "", "[[dependency]]\nid = \"A\"\n"), "invalid dependency id"},
        {"second conflict", manifest(1, "conflicts = [\"ok\", \"Bad\"]"), "invalid conflict id"},
        // Features and options.
        {"no features", manifest(11, "feature = []"), "package has no [[feature]] entries"},
        {"duplicate feature", manifest(11, "", F + F), "invalid or duplicate feature id"},
        {"feature name", manifest(11, "", "[[feature]]\nid = \"f\"\nname = \"\"\n"), "feature name is empty"},
        {"vsync value", manifest(11, "", F + "vsync = \"on\"\n"), "feature vsync must be \"off\""},
        {"vsync before 11", manifest(10, "", F + "vsync = \"off\"\n"), "feature vsync requires format_version 11"},
        {"feature channel before 6", manifest(5, "", F + "channel = \"stable\"\n"),
         "per-feature channel requires format_version 6"},
        {"option owner",
         manifest(11, "", F + "[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"),
         "option references unknown feature"},
        {"duplicate option", manifest(11, "", F + kInt + kInt), "invalid or duplicate option id"},
        {"boolean default text",
         manifest(
             11, "",
             F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndefault = \"TRUE\"\n"),
         "boolean default must be true or false"},
        {"boolean default number",
         manifest(11, "",
                  F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndefault = 1\n"),
         "boolean default must be true or false"},
        {"integer step of zero",
         manifest(11, "",
                  F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
                      "step = 0\ndefault = 0\n"),
         "invalid integer bounds/default"},
        {"integer default off the step",
         manifest(11, "",
                  F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
                      "step = 3\ndefault = 10\n"),
         "invalid integer bounds/default"},
        {"choice default",
         manifest(11, "",
                  F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"choice\"\ndefault = "
                      "\"a\"\nchoice = []\n"),
         "choice default is not declared"},
        {"option type",
         manifest(11, "", F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"float\"\n"),
         "unknown option type"},
        {"disabled_by itself",
         manifest(
             11, "",
             F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndisabled_by = \"o\"\n"),
         "option disabled_by references itself"},
        {"disabled_by integer",
         manifest(
             11, "",
             F + kInt +
                 "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndisabled_by = \"n\"\n"),
         "option disabled_by must name a boolean option in the same feature"},
        // Constraints and requirements.
        {"constraints before 3", manifest(2, "", "[[constraint]]\nfeature = \"legacy\"\nkind = \"ordered_integer\"\n"),
         "constraints require format_version 3"},
        {"constraint defaults",
         manifest(11, "",
                  F + "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = "
                      "9\ndefault = 5\n"
                      "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = "
                      "9\ndefault = 3\n"
                      "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                      "options = [\"a\", \"b\"]\n"),
         "constraint defaults are invalid: Low must be less than or equal to High"},
        {"one ordered option",
         manifest(11, "",
                  F + kInt +
                      "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nonincreasing\"\n"
                      "options = [\"n\"]\n"),
         "ordered_integer requires at least two options"},
        {"requires_feature before 4",
         manifest(3, "",
                  F + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"),
         "requires_feature constraints require format_version 4"},
        {"requires_feature value alone",
         manifest(11, "",
                  F + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"
                      "requires_value = \"1\"\n"),
         "requires_feature option constraint requires both requires_option and requires_value"},
        {"constraint kind", manifest(11, "", F + "[[constraint]]\nfeature = \"f\"\nkind = \"excludes\"\n"),
         "unknown constraint kind"},
        {"requirement in a legacy package",
         manifest(7, "", "[[requirement]]\nfeature = \"legacy\"\npackage = \"b\"\nrequires_feature = \"g\"\n"),
         "requirements require explicit [[feature]] ownership"},
        {"requirement before 7",
         manifest(6, "", F + "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nrequires_feature = \"g\"\n"),
         "requirements require format_version 7"},
        {"requirement field", manifest(11, "", F + "[[requirement]]\nnote = \"x\"\nfeature = \"nope\"\n"),
         "requirement has unknown field: note"},
        {"requirement of an unknown feature",
         manifest(11, "", F + "[[requirement]]\nfeature = \"nope\"\npackage = \"b\"\nrequires_feature = \"g\"\n"),
         "requirement references unknown feature"},
        {"requirement of an invalid package id",
         manifest(11, "", F + "[[requirement]]\nfeature = \"f\"\npackage = \"B\"\nrequires_feature = \"g\"\n"),
         "requirement references an invalid id"},
        {"ordered direction",
         manifest(11, "",
                  F + kInt +
                      "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"up\"\n"
                      "options = [\"n\", \"n\"]\n"),
         "ordered_integer direction must be nondecreasing or nonincreasing"},
        {"requirement on itself",
         manifest(11, "", F + "[[requirement]]\nfeature = \"f\"\npackage = \"pkg\"\nrequires_feature = \"g\"\n"),
         "requirement names its own package; use a requires_feature [[constraint]] instead"},
        {"requirement condition",
         manifest(
             11, "",
             F + "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nrequires_feature = \"g\"\nwhen_option = \"n\"\n"),
         "requirement condition requires both when_option and when_value"},
        // Resources, overlays, plugins, derived discs.
        {"resources before 5", manifest(4, "", "[[resource]]\nid = \"r\"\nlabel = \"R\"\n"),
         "resources require format_version 5"},
        {"verified before 8", manifest(7, "", "[[resource]]\nid = \"r\"\nlabel = \"R\"\nformat = \"psx-disc\"\n"),
         "verified media requires format_version 8"},
        {"verified folder",
         manifest(11, "",
                  F +
                      "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"folder\"\nsize = 1\n"
                      "sha256 = \"" +
                      std::string(64, 'a') + "\"\n"),
         "invalid verified media identity or format"},
        {"verified file too big",
         manifest(11, "",
                  F +
                      "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsize = 536870913\n"
                      "sha256 = \"" +
                      std::string(64, 'a') + "\"\n"),
         "invalid verified media identity or format"},
        {"default outside the package",
         manifest(11, "",
                  F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"folder\"\ndefault = "
                      "\"../pack\"\n"),
         "resource default must be a safe package-relative file or folder"},
        {"hidden before 9",
         manifest(8, "", F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nhidden = true\n"),
         "source bindings require format_version 9"},
        {"shared source without input",
         manifest(11, "", F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nshared_source = \"s\"\n"),
         "shared_source requires an input resource and valid id"},
        {"input without preparer",
         manifest(11, "", F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\ninput_only = true\n"),
         "source inputs require a trusted preparer"},
        {"conditional resource before 10",
         manifest(
             9, "",
             F + kInt +
                 "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nwhen_option = \"n\"\nwhen_value = \"5\"\n"),
         "conditional resources require format_version 10"},
        {"overlay in a legacy package", manifest(11, "", "[[overlay]]\nfeature = \"legacy\"\n"),
         "disc overlays require explicit [[feature]] ownership"},
        {"overlay target alias", manifest(11, "", F + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n"),
         "overlay target must be disc_raw or disc_user"},
        {"overlay file and resource",
         manifest(
             11, "",
             F + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"a\"\nresource = \"r\"\n"),
         "overlay requires exactly one file or resource"},
        {"overlay owner", manifest(11, "", F + "[[overlay]]\nfeature = \"g\"\ntarget = \"disc_raw\"\n"),
         "overlay references unknown feature"},
        {"resource slice before 10",
         manifest(9, "", F + kResource10 + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\n"
                                           "resource = \"r\"\nsize = 10\n"),
         "resource overlays require format_version 10"},
        {"resource slice one byte past its end",
         manifest(11, "", F + kResource10 + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\n"
                                            "resource = \"r\"\nresource_offset = 1\nsize = 10\n"),
         "overlay resource slice is out of bounds"},
        {"resource slice one byte longer than it",
         manifest(11, "", F + kResource10 + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\n"
                                            "resource = \"r\"\nsize = 11\n"),
         "overlay resource slice is out of bounds"},
        {"overlay expected hash case",
         manifest(11, "",
                  F + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nfile = \"a\"\nsha256 = \"" +
                      std::string(64, 'a') + "\"\nexpected_sha256 = \"" + std::string(63, 'a') + "A\"\n"),
         "overlay hashes must be lowercase SHA-256"},
        {"plugin in a legacy package", manifest(11, "", "[[plugin]]\nid = \"p\"\n"),
         "plugins require explicit [[feature]] ownership"},
        {"plugin role", manifest(11, "", F + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"spectator\"\n"),
         "plugin netplay must be \"local_view\", \"input\", \"host_output\" or \"host_only\""},
        {"host_only before 11",
         manifest(10, "", F + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"host_only\"\n"),
         "plugin netplay = \"host_only\" requires format_version 11"},
        {"host_only feature with a patch",
         manifest(11, "",
                  F + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\nnetplay = \"host_only\"\n"
                      "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = "
                      "\"01\"\n"),
         "feature f: a netplay = \"host_only\" plugin's feature may contribute nothing but host_only plugins"},
        {"derived disc in a feature-style package", manifest(11, "", F + "[[derived_disc]]\n"),
         "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        {"derived disc kind",
         manifest(1, "",
                  "[[derived_disc]]\nkind = \"bsdiff\"\npatch = \"p\"\npatch_sha256 = \"\"\noutput_size = "
                  "1\noutput_sha256 = \"\"\n"),
         "derived_disc kind must be vcdiff"},
        // Patches.
        {"patch owner", manifest(11, "", F + "[[patch]]\nfeature = \"g\"\n"), "patch references unknown feature"},
        {"patch target case", manifest(11, "", F + "[[patch]]\nfeature = \"f\"\ntarget = \"DISC\"\n"),
         "patch target must be main_exe, disc_raw, or disc_user"},
        {"odd hex", manifest(11, "", disc_body + "expected = \"abc\"\nreplace = \"abc\"\n"),
         "patch expected must be non-empty hex"},
        {"not hex", manifest(11, "", disc_body + "expected = \"zz\"\nreplace = \"00\"\n"),
         "patch expected must be non-empty hex"},
        {"raw patch across a sector", manifest(11, "", disc_body + "expected = \"01 02 03\"\nreplace = \"040506\"\n"),
         "disc patch may not cross a sector boundary"},
        {"main_exe past 4 GiB",
         manifest(11, "",
                  F + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 4294967292\n"
                      "expected = \"0102030405\"\nreplace = \"0102030405\"\n"),
         "main_exe patch exceeds 32-bit guest address space"},
        {"replace and fields", manifest(11, "", disc_body + "expected = \"01\"\nreplace = \"02\"\nfields = []\n"),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"replace length", manifest(11, "", disc_body + "expected = \"01\"\nreplace = \"0203\"\n"),
         "patch expected/replace must be equal-length non-empty hex"},
        {"replace_from before 2",
         manifest(
             1, "",
             "[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace_from = {option = \"n\"}\n"),
         "replace_from requires format_version 2"},
        {"replace_from of an unknown option",
         manifest(11, "", patch_main + "expected = \"00\"\nreplace_from = {option = \"m\", encoding = \"u8\"}\n"),
         "replace_from must reference a same-feature integer option"},
        {"replace_from field",
         manifest(11, "", patch_main + "expected = \"00\"\nreplace_from = {option = \"n\", bogus = 1}\n"),
         "replace_from has unknown field: bogus"},
        {"u8 over 0..300",
         manifest(11, "", patch_main + "expected = \"00\"\nreplace_from = {option = \"n\", encoding = \"u8\"}\n"),
         "replace_from option range/addend does not fit encoding"},
        {"addend taking the minimum below zero",
         manifest(11, "",
                  patch_main + "expected = \"0000\"\nreplace_from = {option = \"n\", encoding = \"u16le\", addend = -1}\n"),
         "replace_from option range/addend does not fit encoding"},
        {"sparse addend taking the minimum below zero",
         manifest(11, "",
                  patch_main + "expected = \"0000\"\nfields = [{option = \"n\", encoding = \"u16le\", addend = -1}]\n"),
         "sparse dynamic field option range/addend does not fit encoding"},
        {"u16le at the last byte",
         manifest(11, "",
                  patch_main +
                      "expected = \"00000000\"\nreplace_from = {option = \"n\", encoding = \"u16le\", offset = 3}\n"),
         "replace_from value exceeds expected byte range"},
        {"fields before 4", manifest(3, "", disc_body + "expected = \"00\"\nfields = [{replace = \"01\"}]\n"),
         "sparse patch fields require format_version 4"},
        {"sparse field past the guard",
         manifest(11, "",
                  patch_main + "expected = \"00000000\"\nfields = [{option = \"n\", encoding = \"u16le\", offset = 3}]\n"),
         "sparse patch field exceeds expected guard"},
        {"literal field naming an option",
         manifest(11, "", patch_main + "expected = \"0000\"\nfields = [{replace = \"01\", option = \"n\"}]\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"overlapping fields",
         manifest(11, "",
                  patch_main + "expected = \"00000000\"\nfields = [{option = \"n\", encoding = \"u16le\"}, "
                               "{offset = 1, replace = \"ff\"}]\n"),
         "sparse patch fields overlap"},
        {"when_integer not selectable",
         manifest(
             11, "",
             F +
                 "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 20\n"
                 "step = 5\ndefault = 0\n" +
                 "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n"
                 "when_integer = {option = \"n\", op = \"eq\", value = 7}\n"),
         "when_integer equality value is not selectable"},
    };
    // One tree serves the whole table, and each row replaces the manifest of the row before. The
    // overlay file "a" is not created: the rows that name it are refused for their keys or for the
    // form of a hash, before the reader tries to open the payload.
    TempTree tree;
    for (const Bad& c : cases) {
        const Read r = read_text(tree, c.text);
        EXPECT_FALSE(r.ok) << c.what;
        // The whole string is compared, so a row also fails when another rule refuses the text
        // first. The manifest is printed with the label because it is put together from several
        // pieces and is hard to reconstruct from the table.
        EXPECT_EQ(r.error, tree.path("pkg/manifest.toml").string() + ": " + c.message) << c.what << "\n" << c.text;
    }
}

// The accepted side of the limits: a value that ends exactly on a boundary must be taken. Without
// these rows, a check that is one too strict would still pass the table of refusals above.
TEST(ModManifest, AcceptedEdgesOfTheRules)
{
    const std::string F = kFeature;
    // Ends in an open patch table for feature f, whose option n runs from 1 to 256. As it stands
    // 256 does not fit u8, but with addend -1 the written values run from 0 to 255 and do.
    const std::string patch = F +
                              "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 1\n"
                              "max = 256\ndefault = 1\n[[patch]]\nfeature = \"f\"\n";
    // Raw offset 2350 with two bytes covers 2350 and 2351, the last bytes of a 2352-byte sector.
    // User-data sectors hold 2048 bytes, so there 2350 is 302 bytes into the second sector and
    // three bytes fit easily. Address 4294967292 plus four bytes ends exactly at 4 GiB. Spaces and
    // underscores in hex are skipped, so "0 4 0 5" is the two bytes 04 05. A u16le field fills
    // bytes 0 and 1, so a literal at offset 2 touches it without overlapping.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"builtin resolver without an id", manifest(1, "resolver = \"builtin:\"")},
        {"non-text prepare is ignored", manifest(8, "prepare = 5")},
        {"user-data patch at 2350", manifest(11, "",
                                             F + "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2350\n"
                                                 "expected = \"010203\"\nreplace = \"040506\"\n")},
        {"raw patch ending on the sector", manifest(11, "",
                                                    F + "[[patch]]\nfeature = \"f\"\ntarget = \"disc\"\noffset = 2350\n"
                                                        "expected = \"01_02\"\nreplace = \"0 4 0 5\"\n")},
        {"main_exe at the top of 4 GiB",
         manifest(11, "",
                  F + "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"
                      "address = 4294967292\nexpected = \"01020304\"\nreplace = \"00000000\"\n")},
        {"u8 over 1..256 less one",
         manifest(11, "",
                  patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00\"\n"
                          "replace_from = {option = \"n\", encoding = \"u8\", addend = -1}\n")},
        {"adjacent sparse fields",
         manifest(11, "",
                  patch + "target = \"main_exe\"\naddress = 0\nexpected = \"00000000\"\n"
                          "fields = [{option = \"n\", encoding = \"u16le\"}, {offset = 2, replace = \"ffff\"}]\n")},
        {"same option id under two features",
         manifest(
             11, "",
             F + "[[feature]]\nid = \"g\"\nname = \"G\"\n[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n"
                 "type = \"boolean\"\n[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n")},
        {"requires_feature without an option",
         manifest(11, "", F + "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n")},
        {"resource slice from the start by default",
         manifest(11, "",
                  "disc_sha256 = \"" + std::string(64, 'd') + "\"\n" + F + kResource10 +
                      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nresource = \"r\"\n"
                      "size = 10\nsha256 = \"" +
                      std::string(64, 'b') + "\"\nexpected_sha256 = \"" + std::string(64, 'c') + "\"\n")},
        {"nonincreasing defaults",
         manifest(11, "",
                  F + "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"A\"\ntype = \"integer\"\nmin = 0\n"
                      "max = 9\ndefault = 5\n[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\n"
                      "type = \"integer\"\nmin = 0\nmax = 9\ndefault = 3\n[[constraint]]\nfeature = \"f\"\n"
                      "kind = \"ordered_integer\"\ndirection = \"nonincreasing\"\noptions = [\"a\", \"b\"]\n")},
        {"resource slice covering the whole resource",
         manifest(11, "",
                  "disc_sha256 = \"" + std::string(64, 'd') + "\"\n" + F + kResource10 +
                      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nresource = \"r\"\n"
                      "resource_offset = 0\nsize = 10\nsha256 = \"" +
                      std::string(64, 'b') + "\"\nexpected_sha256 = \"" + std::string(64, 'c') + "\"\n")},
        {"verified mode 2 disc at its limit",
         manifest(11, "",
                  F +
                      "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"psx-mode2\"\n"
                      "size = 1051200000\nsha256 = \"" +
                      std::string(64, 'a') + "\"\n")},
    };
    TempTree tree;
    // Two rows pass because a value is judged loosely: "builtin:" needs nothing after its colon,
    // and prepare = 5 in version 8 counts as absent because it is not text, so the version 9 rule
    // for prepare does not apply. The error is printed on failure, as it names the rule that was
    // too strict.
    for (const auto& [what, text] : cases) {
        const Read r = read_text(tree, text);
        EXPECT_TRUE(r.ok) << what << ": " << r.error;
    }
}

// A manifest without a [[feature]] table still yields one feature, so code working on features
// needs no separate path for such packages. The feature is made up from the package's own keys,
// and this test pins which keys it takes and which defaults apply.
TEST(ModManifest, MinimalManifestIsALegacyPackage)
{
    TempTree tree;
    // The third argument of manifest() is placed after its first [[target]] table, so a body may
    // open new tables such as this dependency. The dependency leaves out its version to show the
    // default.
    const Read r =
        read_text(tree, manifest(1, "author = \"Ann\"\ndescription = \"D\"\nsource_url = \"https://example.org\"",
                                 "[[dependency]]\nid = \"base\"\n"));
    ASSERT_TRUE(r.ok) << r.error;
    const ModPackage& p = r.package;
    ASSERT_EQ(p.features.size(), 1u);
    // The made-up feature has the fixed id "legacy". Manifests of this style can name it
    // explicitly, as the refusal table does with feature = "legacy".
    EXPECT_EQ(p.features[0].id, "legacy");
    // implicit separates the made-up feature from one declared in the file. Rules that demand
    // explicit [[feature]] ownership, such as those for overlays, plugins and requirements, refuse
    // a package of this kind.
    EXPECT_TRUE(p.features[0].implicit);
    EXPECT_EQ(p.features[0].name, "Pkg");
    EXPECT_EQ(p.features[0].author, "Ann");
    EXPECT_EQ(p.features[0].description, "D");
    EXPECT_EQ(p.features[0].group, "General");
    // Nothing is switched on by default: a feature has to say default_enabled = true, and a
    // made-up feature has no place to say it.
    EXPECT_FALSE(p.features[0].default_enabled);
    EXPECT_TRUE(p.options.empty());
    // The manifest gives a source_url but no source_name, so the name falls back to this text.
    // With an empty address the name stays empty, as PackageKeysFillTheirFields checks.
    EXPECT_EQ(p.source_name, "Project page");
    EXPECT_EQ(p.resolver, "declarative");
    EXPECT_EQ(p.save_compatibility, "shared");
    EXPECT_EQ(p.channel, ModChannel::Stable);
    // The root is the directory that holds the manifest, not the manifest itself. Payload paths of
    // overlays and derived discs are formed below it.
    EXPECT_EQ(p.root, tree.path("pkg"));
    ASSERT_EQ(p.dependencies.size(), 1u);
    // "*" is the default version range when a dependency gives none. Feature requirements use the
    // same default.
    EXPECT_EQ(p.dependencies[0].version, "*");
}

// Covers failures outside the reader's own value rules: a missing required key, text that is not
// TOML, and a file that cannot be opened. The wording of the first two is not pinned here, just
// the path prefix and a hint, so the test does not depend on a library's exact phrasing.
TEST(ModManifest, LibraryErrorsKeepThePathPrefix)
{
    TempTree tree;
    // The required keys are read before the version is judged.
    Read r = read_text(tree, "format_version = 99\nversion = \"1.0.0\"\nname = \"P\"\n");
    EXPECT_FALSE(r.ok);
    // rfind with position 0 can match at index 0 and nowhere else, so this is a "starts with" test
    // that does not search the rest of the string.
    EXPECT_EQ(r.error.rfind(tree.path("pkg/manifest.toml").string() + ": ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("id"), std::string::npos) << r.error;
    // Version 99 is unsupported too, so the absence of that message shows that the missing id
    // stopped the read first.
    EXPECT_EQ(r.error.find("unsupported"), std::string::npos) << r.error;

    // A key without a value is a syntax error, so no manifest rule gets to run. The error must
    // still begin with the path, or a user with several packages could not tell which file is
    // broken.
    r = read_text(tree, "format_version = \n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(tree.path("pkg/manifest.toml").string() + ": ", 0), 0u) << r.error;

    ModPackage p;
    std::string error;
    // read_manifest is called directly because read_text would create the file. The path shows up
    // twice in the expected error, once as the common prefix and once inside the "cannot open"
    // text.
    EXPECT_FALSE(ModPackageManager::read_manifest(tree.path("none/manifest.toml"), p, &error));
    EXPECT_EQ(error,
              tree.path("none/manifest.toml").string() + ": cannot open " + tree.path("none/manifest.toml").string());
}

// The TOML library overflows its stack on deep nesting and asserts on invalid
// UTF-8 in literal strings; such files must be refused before it sees them.
TEST(ModManifest, HostileTomlIsRefusedBeforeParsing)
{
    TempTree tree;
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";
    // The brackets are balanced, so depth is the one thing wrong with this text: 20000 levels
    // against a limit of 64. If the depth check moved behind the parser, this line could crash the
    // test program instead of failing an expectation.
    Read r = read_text(tree, "a = " + std::string(20000, '[') + std::string(20000, ']') + "\n");
    EXPECT_EQ(r.error, prefix + "arrays or tables nested deeper than 64 levels");
    // Bytes are counted from zero: "a = '" fills bytes 0 to 4, so the first bad byte, 0xff, is at
    // 5. That value cannot occur anywhere in UTF-8.
    r = read_text(tree, "a = '\xff\xfe'\n");
    EXPECT_EQ(r.error, prefix + "invalid UTF-8 at byte 5");
    // Three opening quotes fill bytes 4 to 6, which puts 0xc0 at byte 7. The pair c0 80 is an
    // overlong form of the zero character, so a check that only looks at lead and continuation
    // bits would let it pass.
    r = read_text(tree, "a = '''\xc0\x80'''\n");
    EXPECT_EQ(r.error, prefix + "invalid UTF-8 at byte 7");
    // Brackets inside strings and comments are not nesting.
    r = read_text(tree, manifest(1, "description = \"" + std::string(100, '[') + "\" # " + std::string(100, '{')));
    // Both runs hold 100 brackets, more than the 64 levels allowed, so a depth counter that
    // ignored quotes and comments would refuse this manifest.
    EXPECT_TRUE(r.ok) << r.error;
}

// Shows how the reader treats keys that are absent or have the wrong type: for the optional keys
// tried here the value falls back to its default and the manifest is still taken. Inheritance of
// the package channel and the text form of defaults are checked as well.
TEST(ModManifest, FeaturesOptionsAndDefaults)
{
    TempTree tree;
    // quick = "yes" and step = "3" carry the wrong type on purpose. Feature f states no channel
    // while g does, which separates the inherited value from the explicit one. The constraint asks
    // for choice "a" although the default of c is "b": the value must be one that the option can
    // take, not the one it starts with.
    const Read r = read_text(
        tree,
        manifest(11, "channel = \"experimental\"",
                 "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\nquick = \"yes\"\nvsync = \"off\"\n"
                 "author = \"Ann\"\nhidden = true\n"
                 "[[feature]]\nid = \"g\"\nname = \"G\"\nchannel = \"developer\"\n"
                 "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\ndefault = true\n"
                 "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\n"
                 "step = \"3\"\ndefault = 9\n"
                 "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"b\"\n"
                 "disabled_by = \"on\"\nchoice = [{value = \"a\", label = \"A\"}, {value = \"b\", label = \"B\"}]\n"
                 "[[constraint]]\nfeature = \"g\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"
                 "requires_option = \"c\"\nrequires_value = \"a\"\n"
                 "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\nrequires_feature = \"core\"\n"
                 "version = \"^2.0.0\"\n"));
    ASSERT_TRUE(r.ok) << r.error;
    const ModPackage& p = r.package;
    ASSERT_EQ(p.features.size(), 2u);
    EXPECT_TRUE(p.features[0].default_enabled);
    EXPECT_FALSE(p.features[0].quick);  // not a boolean: the default
    EXPECT_TRUE(p.features[0].vsync_off);
    EXPECT_EQ(p.features[0].author, "Ann");
    EXPECT_TRUE(p.features[0].hidden);
    EXPECT_FALSE(p.features[1].default_enabled);
    EXPECT_FALSE(p.features[1].hidden);
    // Inherited: f has no channel key, so it takes "experimental" from the package. The next line
    // shows that a feature's own key wins over that.
    EXPECT_EQ(p.features[0].channel, ModChannel::Experimental);
    EXPECT_EQ(p.features[1].channel, ModChannel::Developer);
    ASSERT_EQ(p.options.size(), 3u);
    // A boolean default written as a TOML boolean keeps its value.
    EXPECT_EQ(p.options[0].default_value, "true");
    // Defaults are kept as text for every option type, so the TOML integer 9 becomes "9". Code
    // that compares option values can then work on strings alone.
    EXPECT_EQ(p.options[1].default_value, "9");
    // The step was written as the text "3", which is not an integer, so the default step of 1
    // stays. The default value 9 is valid under either step, so this line is what tells the two
    // apart.
    EXPECT_EQ(p.options[1].step, 1);
    EXPECT_EQ(p.options[2].choices.size(), 2u);
    EXPECT_EQ(p.options[2].disabled_by, "on");
    ASSERT_EQ(p.constraints.size(), 1u);
    EXPECT_EQ(p.constraints[0].requires_feature, "f");
    EXPECT_EQ(p.constraints[0].requires_option, "c");
    EXPECT_EQ(p.constraints[0].requires_value, "a");
    ASSERT_EQ(p.feature_requirements.size(), 1u);
    EXPECT_EQ(p.feature_requirements[0].feature, "f");
    EXPECT_EQ(p.feature_requirements[0].package, "base");
    EXPECT_EQ(p.feature_requirements[0].requires_feature, "core");
    EXPECT_EQ(p.feature_requirements[0].version, "^2.0.0");
}

// Every feature, option, constraint and requirement key lands in its field.
TEST(ModManifest, FeatureKeysFillTheirFields)
{
    TempTree tree;
    // The integer options are chosen at their limits. For a, the default 1 lies 4 above the
    // minimum -3, exactly one step. For wide, the default -1 is also one step above the minimum:
    // -9223372036854775808 + 9223372036854775807 = -1. The ordering constraints hold for the
    // defaults too, with 5 >= 1 for b and a, and -1 <= 1 <= 5 for wide, a and b.
    Read r = read_text(
        tree,
        manifest(11, "channel = \"developer\"",
                 "[[feature]]\nid = \"f\"\nname = \"F\"\ndescription = \"Fd\"\ngroup = \"Looks\"\nquick = true\n"
                 "[[feature]]\nid = \"g.2\"\nname = \"G\"\nchannel = \"stable\"\n"
                 "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"A\"\ndescription = \"Ad\"\ngroup = \"Size\"\n"
                 "type = \"integer\"\nmin = -3\nmax = 13\nstep = 4\ndefault = 1\n"
                 "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"integer\"\nmin = 5\nmax = 5\n"
                 "default = 5\n"
                 "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\ndefault = \"true\"\n"
                 "[[option]]\nfeature = \"g.2\"\nid = \"on\"\nlabel = \"On2\"\ntype = \"boolean\"\n"
                 "[[option]]\nfeature = \"g.2\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"y\"\n"
                 "disabled_by = \"on\"\nchoice = [{value = \"x\", label = \"X\"}, {value = \"y\", label = \"Y\"}]\n"
                 "[[option]]\nfeature = \"f\"\nid = \"wide\"\nlabel = \"W\"\ntype = \"integer\"\n"
                 "min = -9223372036854775808\nmax = 9223372036854775807\nstep = 9223372036854775807\ndefault = -1\n"
                 "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nonincreasing\"\n"
                 "options = [\"b\", \"a\"]\n"
                 "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                 "options = [\"wide\", \"a\", \"b\"]\n"
                 "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g.2\"\n"
                 "[[requirement]]\nfeature = \"g.2\"\npackage = \"base\"\nrequires_feature = \"core\"\n"
                 "when = {c = \"x\"}\n"
                 "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\nrequires_feature = \"more\"\nversion = 2\n"
                 "when_option = \"on\"\nwhen_value = \"false\"\n"));
    ASSERT_TRUE(r.ok) << r.error;
    // p is a reference into r, and so are a and c below. Checks made through them have to come
    // before r is assigned again at the end of this test.
    const ModPackage& p = r.package;
    ASSERT_EQ(p.features.size(), 2u);
    EXPECT_EQ(p.features[0].id, "f");
    EXPECT_EQ(p.features[0].name, "F");
    EXPECT_EQ(p.features[0].description, "Fd");
    EXPECT_EQ(p.features[0].group, "Looks");
    EXPECT_TRUE(p.features[0].quick);
    EXPECT_FALSE(p.features[0].vsync_off);
    EXPECT_FALSE(p.features[0].implicit);
    // No channel key on f, so the package's "developer" applies, while g.2 overrides it with
    // "stable".
    EXPECT_EQ(p.features[0].channel, ModChannel::Developer);
    EXPECT_EQ(p.features[1].id, "g.2");
    EXPECT_EQ(p.features[1].group, "General");
    EXPECT_TRUE(p.features[1].author.empty());
    EXPECT_FALSE(p.features[1].quick);
    EXPECT_EQ(p.features[1].channel, ModChannel::Stable);

    ASSERT_EQ(p.options.size(), 6u);
    const ModOption& a = p.options[0];
    EXPECT_EQ(a.feature, "f");
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.label, "A");
    EXPECT_EQ(a.description, "Ad");
    EXPECT_EQ(a.group, "Size");
    EXPECT_EQ(a.type, ModOptionType::Integer);
    EXPECT_EQ(a.min, -3);
    EXPECT_EQ(a.max, 13);
    EXPECT_EQ(a.step, 4);
    EXPECT_EQ(a.default_value, "1");
    EXPECT_TRUE(a.disabled_by.empty());
    // A range of a single value is valid: minimum, maximum and default are all 5.
    EXPECT_EQ(p.options[1].min, 5);
    EXPECT_EQ(p.options[1].max, 5);
    EXPECT_EQ(p.options[1].default_value, "5");
    EXPECT_EQ(p.options[2].type, ModOptionType::Boolean);
    EXPECT_EQ(p.options[2].default_value, "true");
    EXPECT_EQ(p.options[2].group, "General");
    // Option ids are unique within a feature, not across the package. Both f and g.2 have an
    // option "on", so a lookup needs the feature as well as the id.
    EXPECT_EQ(p.options[3].feature, "g.2");
    EXPECT_EQ(p.options[3].label, "On2");
    // A boolean option without a default key starts as "false", not as an empty string.
    EXPECT_EQ(p.options[3].default_value, "false");
    const ModOption& c = p.options[4];
    EXPECT_EQ(c.type, ModOptionType::Choice);
    EXPECT_EQ(c.default_value, "y");
    // "on" is looked up in the option's own feature, g.2. The option of the same name in f plays
    // no part.
    EXPECT_EQ(c.disabled_by, "on");
    ASSERT_EQ(c.choices.size(), 2u);
    EXPECT_EQ(c.choices[0].value, "x");
    EXPECT_EQ(c.choices[0].label, "X");
    EXPECT_EQ(c.choices[1].value, "y");
    EXPECT_EQ(c.choices[1].label, "Y");
    // The smallest 64-bit value must survive parsing. The distance from it to the maximum does not
    // fit a signed 64-bit integer, so arithmetic on the bounds has to take care of overflow.
    EXPECT_EQ(p.options[5].min, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(p.options[5].default_value, "-1");

    ASSERT_EQ(p.constraints.size(), 3u);
    EXPECT_EQ(p.constraints[0].feature, "f");
    EXPECT_EQ(p.constraints[0].kind, ModConstraintKind::OrderedInteger);
    EXPECT_EQ(p.constraints[0].direction, ModOrderDirection::Nonincreasing);
    // The order written in the file is kept, since it carries the meaning: each option is compared
    // with the one after it.
    EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(p.constraints[1].direction, ModOrderDirection::Nondecreasing);
    EXPECT_EQ(p.constraints[1].options.size(), 3u);
    EXPECT_EQ(p.constraints[2].kind, ModConstraintKind::RequiresFeature);
    EXPECT_EQ(p.constraints[2].requires_feature, "g.2");
    // Without requires_option and requires_value, the constraint asks for the feature itself,
    // whatever its options are set to. The two keys must be given together or not at all.
    EXPECT_TRUE(p.constraints[2].requires_option.empty());
    EXPECT_TRUE(p.constraints[2].requires_value.empty());

    ASSERT_EQ(p.feature_requirements.size(), 2u);
    EXPECT_EQ(p.feature_requirements[0].feature, "g.2");
    EXPECT_EQ(p.feature_requirements[0].version, "*");
    // The when table and the pair when_option/when_value end up in the same conditions container.
    // This requirement uses the first form and the next one uses the second.
    EXPECT_EQ(p.feature_requirements[0].conditions, (ModConditions{{"c", "x"}}));
    EXPECT_EQ(p.feature_requirements[1].requires_feature, "more");
    EXPECT_EQ(p.feature_requirements[1].version, "*");  // not a text: the default
    EXPECT_EQ(p.feature_requirements[1].conditions, (ModConditions{{"on", "false"}}));

    // A legacy package's one feature takes the package's channel.
    r = read_text(tree, manifest(1, "channel = \"experimental\""));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.package.features.size(), 1u);
    EXPECT_EQ(r.package.features[0].channel, ModChannel::Experimental);
    EXPECT_TRUE(r.package.constraints.empty());
    EXPECT_TRUE(r.package.feature_requirements.empty());
}

// The refusals of the feature sections, each next to the value at its edge
// that is taken.
TEST(ModManifest, FeatureValuesAreCheckedAtTheirEdges)
{
    TempTree tree;
    // Here F declares f and g and leaves the table of g open, so the channel key in one row
    // belongs to g. Two features are needed to tell "unknown" from "known, but in another
    // feature".
    const std::string F = kFeature + "[[feature]]\nid = \"g\"\nname = \"G\"\n";
    // Builds an integer option from its varying parts. bounds is raw TOML lines without a final
    // newline and must contain min, max and default; step is added where a row tests it.
    const auto integer = [](const std::string& id, const std::string& bounds, const std::string& feature = "f") {
        return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"L\"\ntype = \"integer\"\n" +
               bounds + "\n";
    };
    // Options shared by the reference checks: integers a and b and the boolean on belong to f, and
    // the integer m belongs to g. A constraint of f that names m or on must fail, the first for
    // its feature and the second for its type. Equal defaults of 2 satisfy both ordering
    // directions.
    const std::string ab = integer("a", "min = 0\nmax = 9\ndefault = 2") + integer("b", "min = 0\nmax = 9\ndefault = 2") +
                           "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n" +
                           integer("m", "min = 0\nmax = 9\ndefault = 0", "g");
    // Stops right after "direction = ", so a row must continue with a quoted direction and then
    // its options list.
    const std::string ordered = "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = ";
    // Stops right after "requires_feature = ", so a row must continue with the quoted feature id
    // and may add the option pair behind it.
    const std::string needs = "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = ";
    // {body, message}; an empty message means the manifest is taken.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[[feature]]\nid = \"F\"\nname = \"F\"\n", "invalid or duplicate feature id"},
        {F + "channel = \"Stable\"\n", "channel must be stable, experimental or developer"},
        {F + integer("N", "min = 0\nmax = 0\ndefault = 0"), "invalid or duplicate option id"},
        {F + integer("n", "min = 0\nmax = 0\ndefault = 0") + integer("n", "min = 0\nmax = 0\ndefault = 0", "g"), ""},
        {F + integer("n", "min = 1\nmax = 0\ndefault = 0"), "invalid integer bounds/default"},
        {F + integer("n", "min = 0\nmax = 8\nstep = -4\ndefault = 0"), "invalid integer bounds/default"},
        {F + integer("n", "min = 0\nmax = 8\ndefault = -1"), "invalid integer bounds/default"},
        {F + integer("n", "min = 0\nmax = 8\ndefault = 9"), "invalid integer bounds/default"},
        {F + integer("n", "min = -3\nmax = 8\nstep = 4\ndefault = 0"), "invalid integer bounds/default"},
        {F + integer("n", "min = -3\nmax = 8\nstep = 4\ndefault = 5"), ""},
        {F + integer("n", "min = 0\nmax = 8\ndefault = 8"), ""},
        {F + "[[option]]\nfeature = \"f\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"x\"\n"
             "choice = [{value = \"X\", label = \"x\"}]\n",
         "choice default is not declared"},
        {F + ab + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndisabled_by = \"nope\"\n",
         "option disabled_by must name a boolean option in the same feature"},
        {F + ab + "[[option]]\nfeature = \"g\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndisabled_by = \"on\"\n",
         "option disabled_by must name a boolean option in the same feature"},
        {F + ab + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndisabled_by = \"on\"\n",
         ""},
        {F + ab + ordered + "\"nondecreasing\"\noptions = [\"a\", \"b\"]\n", ""},
        {F + ab + ordered + "\"nonincreasing\"\noptions = [\"a\", \"b\"]\n", ""},
        {F + ab + ordered + "\"Nondecreasing\"\noptions = [\"a\", \"b\"]\n",
         "ordered_integer direction must be nondecreasing or nonincreasing"},
        {F + ab + ordered + "\"nondecreasing\"\noptions = []\n", "ordered_integer requires at least two options"},
        {F + ab + ordered + "\"nondecreasing\"\noptions = [\"a\", \"m\"]\n",
         "ordered_integer must reference same-feature integer options"},
        {F + ab + ordered + "\"nondecreasing\"\noptions = [\"a\", \"on\"]\n",
         "ordered_integer must reference same-feature integer options"},
        {F + ab + ordered + "\"nondecreasing\"\noptions = [\"a\", \"b\", \"a\"]\n",
         "ordered_integer contains a duplicate option"},
        {F + ab + "[[constraint]]\nfeature = \"h\"\nkind = \"ordered_integer\"\n",
         "constraint references unknown feature"},
        {F + ab + needs + "\"h\"\n", "requires_feature references unknown feature"},
        {F + ab + needs + "\"g\"\nrequires_option = \"on\"\nrequires_value = \"true\"\n",
         "requires_feature references unknown option"},
        {F + ab + needs + "\"g\"\nrequires_option = \"m\"\nrequires_value = \"10\"\n",
         "requires_feature references invalid option value"},
        {F + ab + needs + "\"g\"\nrequires_option = \"m\"\nrequires_value = \"9\"\n", ""},
        {F + ab + needs + "\"g\"\nrequires_option = \"m\"\nrequires_value = 9\n",
         "requires_feature option constraint requires both requires_option and requires_value"},
        {F + "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\nrequires_feature = \"core\"\nversion = \"\"\n",
         "requirement version is empty"},
        {F + "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\nrequires_feature = \"Core\"\n",
         "requirement references an invalid id"},
        {F + ab + "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\nrequires_feature = \"core\"\n"
                  "when_option = \"m\"\nwhen_value = \"1\"\n",
         "requirement references unknown option"},
    };
    // Steps count from the minimum, as the rows with min = -3 and step = 4 show: the default 0 is
    // 3 above the minimum and is refused, while 5 is 8 above it and is taken. A number in
    // requires_value is not text and counts as missing, which is why the value 9 without quotes
    // reports the incomplete pair.
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";
    for (const auto& [body, message] : cases) {
        const Read r = read_text(tree, manifest(11, "", body));
        // An empty message marks a row that must be accepted. Both kinds share one table so that a
        // refused value stands beside the nearest accepted one.
        if (message.empty()) {
            EXPECT_TRUE(r.ok) << body << r.error;
        } else {
            EXPECT_FALSE(r.ok) << body;
            EXPECT_EQ(r.error, prefix + message) << body;
        }
    }
    // Versions 4 and 7 are the first to take a requires_feature constraint and
    // a requirement.
    Read r = read_text(tree, manifest(4, "", F + needs + "\"g\"\n"));
    // These two reads check the first accepted version. The refusals one version lower, 3 and 6,
    // are in RejectedManifestsNameTheFileAndTheRule; together they fix the exact limit.
    EXPECT_TRUE(r.ok) << r.error;
    r = read_text(tree, manifest(7, "", F + "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\nrequires_feature = \"c\"\n"));
    EXPECT_TRUE(r.ok) << r.error;
}

// An entry without a usable order key gets its index among the patches, which keeps file order as
// the default. An explicit order changes just its own entry and does not shift the numbers of
// those after it.
TEST(ModManifest, PatchOrderDefaultsToThePositionOfEachEntry)
{
    TempTree tree;
    std::string body = kFeature + "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
    // Writes four one-byte patches at offsets 0 to 3. Entry 2 sets order = -7, and entry 3 sets an
    // order that is not an integer together with a condition, so one loop covers the absent, valid
    // and unusable forms.
    for (int i = 0; i < 4; ++i)
        body += "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(i) +
                "\nexpected = \"00\"\nreplace = \"01\"\n" + (i == 2 ? "order = -7\n" : "") +
                (i == 3 ? "order = \"x\"\nwhen_option = \"on\"\nwhen_value = \"true\"\n" : "");
    const Read r = read_text(tree, manifest(4, "", body));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.package.patches.size(), 4u);
    EXPECT_EQ(r.package.patches[0].order, 0);
    EXPECT_EQ(r.package.patches[1].order, 1);
    // Negative orders are allowed, so this patch sorts ahead of entries that have their default
    // index.
    EXPECT_EQ(r.package.patches[2].order, -7);
    // "x" is not an integer, so the entry falls back to its index 3. The -7 before it has no
    // influence on that number.
    EXPECT_EQ(r.package.patches[3].order, 3);
    EXPECT_EQ(r.package.patches[1].target, ModPatchTarget::DiscUser);
    EXPECT_TRUE(r.package.patches[0].conditions.empty());
    EXPECT_EQ(r.package.patches[3].conditions, (ModConditions{{"on", "true"}}));
}

namespace {

// LUI/ORI pairs assembled by mipsel-linux-gnu-as: linked, ORI writing another
// register, ORI reading another register.
std::string assembled_pair(int which)
{
    // GUEST_DIR is set from outside this code and must name the directory that holds the assembled
    // file. The bytes are real assembler output, so the accepted encoding does not rest on
    // hand-made constants alone.
    const std::string bytes = TempTree::read(std::string(GUEST_DIR) + "/mods_lui_ori.bin");
    // A pair is two 4-byte instructions, so pair number which starts at byte which * 8; for which
    // = 2 that is bytes 16 to 23. substr throws if the start lies past the end of the data, which
    // shows up as a failed test.
    return modtest::hex(bytes.substr(size_t(which) * 8, 8));
}

// Builds a manifest with one main_exe patch and an option v that covers the full unsigned 32-bit
// range. address is decimal text and guard is hex for the expected bytes; form supplies the
// replace_from or fields line and must end with a newline. The version is a parameter because
// typed MIPS encodings are tied to it.
std::string mips_patch(int format_version, const std::string& address, const std::string& guard,
                       const std::string& form)
{
    return manifest(format_version, "",
                    kFeature +
                        "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\n"
                        "max = 4294967295\ndefault = 305419896\n[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"
                        "address = " +
                        address + "\nexpected = \"" + guard + "\"\n" + form);
}

}  // namespace

// A 32-bit constant is loaded by LUI for the upper half and ORI for the lower half. The typed
// encoding rewrites both immediates, which only makes sense if the two instructions work on the
// same register, so the guard bytes are examined while the manifest is read.
TEST(ModManifest, TypedMipsGuardsMustBeLinkedLuiOriPairs)
{
    TempTree tree;
    const std::string typed = "replace_from = {option = \"v\", encoding = \"mips_lui_ori_u32\"}\n";
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";
    // Confirms the binary file before it is used. In little-endian order these bytes are the words
    // 0x3c021234 and 0x34425678: LUI puts 0x1234 into the top of register 2, and ORI adds 0x5678.
    // The constant is 0x12345678, or 305419896, the default of option v.
    ASSERT_EQ(assembled_pair(0), "3412023c78564234");

    // 2147549184 is 0x80010000, a multiple of 4, and version 3 is the first that takes typed
    // encodings.
    Read r = read_text(tree, mips_patch(3, "2147549184", assembled_pair(0), typed));
    EXPECT_TRUE(r.ok) << r.error;
    // Pair 1 writes its ORI result to another register and pair 2 reads from another one. Either
    // break in the chain is reported with the same message.
    for (int broken : {1, 2}) {
        r = read_text(tree, mips_patch(3, "2147549184", assembled_pair(broken), typed));
        EXPECT_EQ(r.error, prefix + "typed MIPS encoding guard is not a linked LUI/ORI register pair") << broken;
    }
    // Two bytes further, at 0x80010002, the address is no multiple of 4. MIPS instructions sit on
    // 4-byte boundaries, so the guard cannot be a pair at that place even though its bytes are
    // right.
    r = read_text(tree, mips_patch(3, "2147549186", assembled_pair(0), typed));
    EXPECT_EQ(r.error, prefix +
                           "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at "
                           "offset zero without an addend");
    // replace_from itself is allowed from version 2, so this read gets past that rule and meets
    // the one for typed encodings, which needs version 3.
    r = read_text(tree, mips_patch(2, "2147549184", assembled_pair(0), typed));
    EXPECT_EQ(r.error, prefix + "typed MIPS encodings and omit_when_default require format_version 3");

    // A sparse MIPS field writes only the immediates, so its opcode bytes may
    // carry another field; its immediate bytes may not.
    const std::string guard = assembled_pair(0) + "00000000";
    // The literal at offset 2 writes bytes 2 and 3, which hold the register and opcode of LUI. The
    // typed field covers bytes 0, 1, 4 and 5, so nothing is written twice. The pair is judged on
    // the expected bytes, not on what the other field puts there.
    r = read_text(
        tree,
        mips_patch(4, "2147549184", guard,
                   "fields = [{option = \"v\", encoding = \"mips_lui_ori_u32\"}, {offset = 2, replace = \"0f3c\"}]\n"));
    EXPECT_TRUE(r.ok) << r.error;
    // Offset 1 is the upper byte of the LUI immediate, which the typed field writes, so the two
    // collide.
    r = read_text(
        tree,
        mips_patch(4, "2147549184", guard,
                   "fields = [{option = \"v\", encoding = \"mips_lui_ori_u32\"}, {offset = 1, replace = \"00\"}]\n"));
    EXPECT_EQ(r.error, prefix + "sparse patch fields overlap");
    r = read_text(tree, mips_patch(4, "2147549184", assembled_pair(1) + "00000000",
                                   "fields = [{option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n"));
    // The sparse form has one message for a wrong place, a broken pair and an addend, whereas
    // replace_from reports a bad pair separately from a bad place.
    EXPECT_EQ(r.error,
              prefix + "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
}

namespace {

// One instruction word as guard hex, little-endian: op, rs, rt, immediate.
std::string word(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm = 0x1234)
{
    // Packs the fields of a MIPS immediate instruction: 6 bits of opcode, two 5-bit registers and
    // 16 bits of immediate. word(0x0f, 0, 2) gives 0x3c021234. Nothing is masked, so imm must stay
    // below 0x10000 and each register below 32, or the bits spill into the next field.
    const uint32_t w = op << 26 | rs << 21 | rt << 16 | imm;
    // The lowest byte goes first because guards are written in memory order: 0x3c021234 becomes
    // 3412023c. Each char cast keeps just the low eight bits of the shifted word.
    return modtest::hex(std::string{char(w), char(w >> 8), char(w >> 16), char(w >> 24)});
}

}  // namespace

// The pair test reads the opcode and both register fields of each word, and
// the typed forms take only a whole aligned pair of the main executable.
TEST(ModManifest, TypedMipsGuardFieldsAndPlacesAreChecked)
{
    TempTree tree;
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";
    // The message for a guard with the wrong instructions in a replace_from patch. A place error
    // uses place_rule instead, which keeps the two causes apart.
    const std::string pair_rule = "typed MIPS encoding guard is not a linked LUI/ORI register pair";
    const std::string place_rule =
        "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
        "an addend";
    // The sparse form folds place, pair and addend errors into this one text, so the loop over
    // guards expects it for each bad pair.
    const std::string sparse_rule =
        "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend";
    // Primary opcodes of the instruction set. ADDIU serves as a near miss: it also takes a 16-bit
    // immediate, but it sign-extends it, so the two halves would not simply join.
    const uint32_t LUI = 0x0f, ORI = 0x0d, ADDIU = 0x09;
    const std::string typed = "replace_from = {option = \"v\", encoding = \"mips_lui_ori_u32\"}\n";
    const std::string sparse = "fields = [{option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n";
    // The first rows accept the smallest and the largest usable register and extreme immediates.
    // Register 0 is refused because it reads as zero whatever is written to it. Registers 18 and
    // 10 differ from 2 in a single bit, by 16 and by 8, so a comparison that dropped a high bit of
    // the register field would wrongly see them as equal.
    const std::vector<std::pair<std::string, std::string>> guards = {
        {word(LUI, 0, 2) + word(ORI, 2, 2), ""},
        {word(LUI, 0, 1, 0) + word(ORI, 1, 1, 0xffff), ""},
        {word(LUI, 0, 31) + word(ORI, 31, 31), ""},
        // A kseg0 constant: the immediate's top bit sits next to the register field.
        {word(LUI, 0, 2, 0x8001) + word(ORI, 2, 2, 0x8000), ""},
        {word(LUI, 0, 0) + word(ORI, 0, 0), pair_rule},
        {word(LUI, 1, 2) + word(ORI, 2, 2), pair_rule},
        {word(ADDIU, 0, 2) + word(ORI, 2, 2), pair_rule},
        {word(LUI, 0, 2) + word(ADDIU, 2, 2), pair_rule},
        {word(LUI, 0, 2) + word(ORI, 2, 18), pair_rule},
        {word(LUI, 0, 2) + word(ORI, 18, 2), pair_rule},
        {word(LUI, 0, 2) + word(ORI, 10, 2), pair_rule},
        {word(LUI, 0, 18) + word(ORI, 2, 18), pair_rule},
    };
    for (const auto& [guard, message] : guards) {
        // Each guard is tried in both forms, since the two share the rule but report it
        // differently.
        for (const std::string& form : {typed, sparse}) {
            const Read r = read_text(tree, mips_patch(4, "2147549184", guard, form));
            if (message.empty()) {
                EXPECT_TRUE(r.ok) << guard << " " << form << r.error;
            } else {
                // For a refused guard, replace_from yields the message from the table, and the
                // sparse form yields its combined message.
                EXPECT_EQ(r.error, prefix + (form == typed ? message : sparse_rule)) << guard << " " << form;
            }
        }
    }

    // A correct pair, so the rows below can fail for nothing but place, addend or overlap.
    const std::string pair = word(LUI, 0, 2) + word(ORI, 2, 2);
    // Option v stops at 4294967294 here, one below the 32-bit maximum. With addend 1 the result
    // still fits at 4294967295, so the addend rows are refused for having an addend at all and not
    // for their range. The text ends in an open patch table that each row completes.
    const std::string small_v =
        kFeature +
        "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\nmax = 4294967294\n"
        "default = 0\n[[patch]]\nfeature = \"f\"\n";
    // {body after the patch's feature, message}
    const std::vector<std::pair<std::string, std::string>> places = {
        {"target = \"disc_raw\"\noffset = 0\nexpected = \"" + pair + "\"\n" + typed, place_rule},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair + "00000000\"\n" + typed, place_rule},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair +
             "\"\nreplace_from = {option = \"v\", encoding = \"mips_lui_ori_u32\", addend = 1}\n",
         place_rule},
        {"target = \"disc_raw\"\noffset = 0\nexpected = \"" + pair + "\"\n" + sparse, sparse_rule},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair +
             "\"\nfields = [{option = \"v\", encoding = \"mips_lui_ori_u32\", addend = 1}]\n",
         sparse_rule},
        {"target = \"main_exe\"\naddress = 2\nexpected = \"" + pair + "\"\n" + sparse, sparse_rule},
        // The field's own place is what must be aligned, not the guard's start.
        {"target = \"main_exe\"\naddress = 3\nexpected = \"00" + pair +
             "\"\nfields = [{offset = 1, option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n",
         ""},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"00" + pair +
             "\"\nfields = [{offset = 1, option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n",
         sparse_rule},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair +
             "\"\nfields = [{offset = 8, option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n",
         sparse_rule},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair +
             "0000\"\nfields = [{offset = 4, option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n",
         sparse_rule},
        // The field writes bytes 0, 1, 4 and 5 only.
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair +
             "\"\nfields = [{option = \"v\", encoding = \"mips_lui_ori_u32\"}, {offset = 5, replace = \"00\"}]\n",
         "sparse patch fields overlap"},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair +
             "\"\nfields = [{option = \"v\", encoding = \"mips_lui_ori_u32\"}, {offset = 6, replace = \"4234\"}]\n",
         ""},
        {"target = \"main_exe\"\naddress = 0\nexpected = \"" + pair + "\"\nfields = [1]\n", "table"},
    };
    // The place of a field is the patch address plus the field offset. Address 3 with offset 1
    // gives 4 and is taken; address 0 with offset 1 gives 1 and is refused. The eight bytes must
    // also lie inside the guard: offset 4 in a 10-byte guard would end at 12. A literal at offset
    // 5 hits the ORI immediate, while offset 6 covers its register and opcode bytes and is free.
    for (const auto& [body, message] : places) {
        const Read r = read_text(tree, manifest(4, "", small_v + body));
        if (message.empty()) {
            EXPECT_TRUE(r.ok) << body << r.error;
        } else if (message == "table") {
            EXPECT_FALSE(r.ok) << body;
            // "table" is a marker and not a full message. A fields entry that is not a table is
            // refused in wording this test does not pin, so it just looks for the word.
            EXPECT_NE(r.error.find("table"), std::string::npos) << r.error;
        } else {
            EXPECT_EQ(r.error, prefix + message) << body;
        }
    }
}

// Each patch key lands in its field, for every target and every form.
TEST(ModManifest, PatchKeysFillTheirFields)
{
    TempTree tree;
    // Option n exists in both f and g with different ranges, so a patch that names n must find the
    // one of its own feature. The last entry here is a patch of g, placed ahead of the others so
    // that it takes index 0 and the numbered patches below match their index in p.
    const std::string options =
        "[[feature]]\nid = \"g\"\nname = \"G\"\n"
        "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 2\nmax = 250\nstep = 4\n"
        "default = 2\n"
        "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n"
        "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n"
        "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\nmin = 0\nmax = 4294967295\n"
        "default = 0\n"
        "[[option]]\nfeature = \"g\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
        "[[patch]]\nfeature = \"g\"\ntarget = \"disc_raw\"\noffset = 0\nexpected = \"00\"\nreplace = \"01\"\n";
    // The limits are met exactly in several places. The u16le value at offset 3 ends at 5, the
    // length of its guard. Raw offset 7066 is 3 * 2352 + 10, inside the fourth sector, and
    // user-data offset 4096 starts the third 2048-byte sector. The MIPS field at offset 4 ends at
    // 12, the length of that guard.
    const std::string patches =
        // 1: a value from an option, at an offset inside a longer guard.
        "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 2147549188\nexpected = \"0102030405\"\n"
        "replace_from = {option = \"n\", encoding = \"u16le\", offset = 3, addend = 5, omit_when_default = true}\n"
        "when = {on = \"true\", b = \"false\"}\n"
        // 2: a raw sector patch in the fourth sector, shown for n >= 6.
        "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 7066\nexpected = \"aabb\"\nreplace = \"ccdd\"\n"
        "order = 9\nwhen_integer = {option = \"n\", op = \"ge\", value = 6}\n"
        // 3: literal and option fields of one user-data guard; the gap stays the guard's.
        "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nexpected = \"000000000000\"\n"
        "fields = [{replace = \"ff\"}, {offset = 2, option = \"n\", encoding = \"u16le\", addend = 1}, "
        "{offset = 4, option = \"n\", encoding = \"u8\"}, {offset = 5, replace = \"7f\"}]\n"
        "when_integer = {option = \"n\", op = \"ne\", value = 250}\n"
        // 4: "disc" is the raw target; a MIPS field behind four other bytes.
        "[[patch]]\nfeature = \"f\"\ntarget = \"disc\"\noffset = 2352\nexpected = \"11\"\nreplace = \"22\"\n"
        "when_option = \"on\"\nwhen_value = \"false\"\n"
        "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 2147549184\nexpected = \"00000000" +
        assembled_pair(0) + "\"\nfields = [{offset = 4, option = \"v\", encoding = \"mips_lui_ori_u32\"}]\n"
        "when_integer = {option = \"n\", op = \"lt\", value = 7}\n";
    // Version 4 is the lowest that allows sparse fields and when_integer, so this read also shows
    // that none of the keys used here needs a later one.
    const Read r = read_text(tree, manifest(4, "", kFeature + options + patches));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.package.patches.size(), 6u);
    const std::vector<ModPatch>& p = r.package.patches;

    EXPECT_EQ(p[0].feature, "g");
    EXPECT_EQ(p[0].order, 0);
    EXPECT_EQ(p[1].feature, "f");
    EXPECT_EQ(p[1].target, ModPatchTarget::MainExe);
    // 2147549188 in the manifest. Addresses are kept as written and are not made relative to the
    // start of the executable.
    EXPECT_EQ(p[1].address, 0x80010004u);
    EXPECT_EQ(p[1].expected, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The three ways to state new bytes exclude one another, so replace and fields stay empty when
    // replace_from is used. Code that applies patches can tell the form from which member is
    // filled.
    EXPECT_TRUE(p[1].replace.empty());
    EXPECT_TRUE(p[1].fields.empty());
    EXPECT_EQ(p[1].replace_from_option, "n");
    EXPECT_EQ(p[1].replace_from_encoding, ModValueEncoding::U16le);
    EXPECT_EQ(p[1].replace_from_offset, 3u);
    // The addend is added to the option's value before encoding. For n at its default 2 the value
    // would be 7, though omit_when_default is set on this patch.
    EXPECT_EQ(p[1].replace_from_addend, 5);
    EXPECT_TRUE(p[1].omit_when_default);
    EXPECT_EQ(p[1].conditions, (ModConditions{{"b", "false"}, {"on", "true"}}));
    // when_option and when_value repeat the first condition in order of option id, not in the
    // order written: the manifest lists on before b. The full set is in conditions.
    EXPECT_EQ(p[1].when_option, "b");
    EXPECT_EQ(p[1].when_value, "false");
    EXPECT_FALSE(p[1].has_when_integer);
    // The default order is the index among all patches of the package, whichever feature they
    // belong to, so the first patch of f gets 1 and not 0.
    EXPECT_EQ(p[1].order, 1);

    EXPECT_EQ(p[2].target, ModPatchTarget::DiscRaw);
    EXPECT_EQ(p[2].address, 7066u);
    EXPECT_EQ(p[2].replace, (std::vector<uint8_t>{0xcc, 0xdd}));
    EXPECT_TRUE(p[2].replace_from_option.empty());
    EXPECT_FALSE(p[2].omit_when_default);
    // An integer condition is held apart from the text conditions, so a patch with when_integer
    // can have an empty conditions container.
    EXPECT_TRUE(p[2].conditions.empty());
    EXPECT_TRUE(p[2].when_option.empty());
    EXPECT_TRUE(p[2].has_when_integer);
    EXPECT_EQ(p[2].when_integer_option, "n");
    EXPECT_EQ(p[2].when_integer_op, ModIntegerPredicateOp::Ge);
    EXPECT_EQ(p[2].when_integer_value, 6);
    EXPECT_EQ(p[2].order, 9);

    EXPECT_EQ(p[3].target, ModPatchTarget::DiscUser);
    EXPECT_EQ(p[3].address, 4096u);
    // Index 3, although the entry before it set order = 9. Explicit orders do not move the count.
    EXPECT_EQ(p[3].order, 3);
    ASSERT_EQ(p[3].fields.size(), 4u);
    // A field without an offset starts at the beginning of the guard.
    EXPECT_EQ(p[3].fields[0].offset, 0u);
    EXPECT_EQ(p[3].fields[0].replace, (std::vector<uint8_t>{0xff}));
    EXPECT_TRUE(p[3].fields[0].option.empty());
    // This field covers bytes 2 and 3. Byte 1 belongs to no field, which is allowed.
    EXPECT_EQ(p[3].fields[1].offset, 2u);
    EXPECT_TRUE(p[3].fields[1].replace.empty());
    EXPECT_EQ(p[3].fields[1].option, "n");
    EXPECT_EQ(p[3].fields[1].encoding, ModValueEncoding::U16le);
    EXPECT_EQ(p[3].fields[1].addend, 1);
    EXPECT_EQ(p[3].fields[2].offset, 4u);
    EXPECT_EQ(p[3].fields[2].encoding, ModValueEncoding::U8);
    EXPECT_EQ(p[3].fields[2].addend, 0);
    EXPECT_EQ(p[3].fields[3].offset, 5u);
    EXPECT_EQ(p[3].fields[3].replace, (std::vector<uint8_t>{0x7f}));
    EXPECT_EQ(p[3].when_integer_op, ModIntegerPredicateOp::Ne);
    // For eq and ne the value must be one the option can take: 250 is 2 + 62 * 4, the last step of
    // n.
    EXPECT_EQ(p[3].when_integer_value, 250);

    // The manifest says "disc", which is a second name for disc_raw in patches. Overlays do not
    // accept that short name.
    EXPECT_EQ(p[4].target, ModPatchTarget::DiscRaw);
    EXPECT_EQ(p[4].address, 2352u);
    EXPECT_EQ(p[4].conditions, (ModConditions{{"on", "false"}}));
    // With a single condition, the short pair and the container hold the same thing.
    EXPECT_EQ(p[4].when_option, "on");
    EXPECT_EQ(p[4].when_value, "false");
    EXPECT_FALSE(p[4].has_when_integer);

    ASSERT_EQ(p[5].fields.size(), 1u);
    EXPECT_EQ(p[5].fields[0].offset, 4u);
    EXPECT_EQ(p[5].fields[0].encoding, ModValueEncoding::MipsLuiOriU32);
    EXPECT_EQ(p[5].when_integer_op, ModIntegerPredicateOp::Lt);
    // 7 is not reachable from 2 in steps of 4, yet it is valid here: ordering operators just need
    // a value within the bounds, since a comparison with 7 still splits the range.
    EXPECT_EQ(p[5].when_integer_value, 7);
}

// Every malformed patch value is refused with the rule it breaks; the values
// at the edges of each rule are taken.
TEST(ModManifest, PatchValuesAreCheckedAtTheirEdges)
{
    TempTree tree;
    // Options for the value checks: n has 2, 6, 10 and so on up to 250; k has 1, 5 and 9; s has
    // each value from 0 to 9; on is boolean; and m belongs to the other feature. The text ends in
    // an open patch table of f that a row completes.
    const std::string head =
        kFeature +
        "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 2\nmax = 250\nstep = 4\n"
        "default = 2\n"
        "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n"
        "[[feature]]\nid = \"g\"\nname = \"G\"\n"
        "[[option]]\nfeature = \"g\"\nid = \"m\"\nlabel = \"M\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
        "[[option]]\nfeature = \"f\"\nid = \"k\"\nlabel = \"K\"\ntype = \"integer\"\nmin = 1\nmax = 9\nstep = 4\n"
        "default = 1\n"
        "[[option]]\nfeature = \"f\"\nid = \"s\"\nlabel = \"S\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
        "[[patch]]\nfeature = \"f\"\n";
    // A four-byte guard at address 0. Its length decides the offset rows: a u16le value at offset
    // 2 ends at 4 and fits, while offset 5 starts past the end of the guard.
    const std::string main4 = "target = \"main_exe\"\naddress = 0\nexpected = \"00000000\"\n";
    // A complete literal patch that breaks off after "when_integer = ", so each row supplies
    // nothing but the condition table.
    const std::string when = main4 + "replace = \"01020304\"\nwhen_integer = ";
    // {version, body, message}; an empty message means the manifest is taken.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {4, "target = \"main_exe\"\naddress = -1\nexpected = \"00\"\nreplace = \"01\"\n", "patch address is negative"},
        {4, "target = \"disc_user\"\noffset = -1\nexpected = \"00\"\nreplace = \"01\"\n", "patch offset is negative"},
        {4, "target = \"disc_raw\"\noffset = 0\nexpected = \"00\"\nreplace = \"01\"\n", ""},
        {4, "target = \"main_exe\"\naddress = 4294967296\nexpected = \"00\"\nreplace = \"01\"\n",
         "main_exe patch exceeds 32-bit guest address space"},
        {4, "target = \"main_exe\"\naddress = 4294967297\nexpected = \"00\"\nreplace = \"01\"\n",
         "main_exe patch exceeds 32-bit guest address space"},
        {4, "target = \"main_exe\"\naddress = 4294967295\nexpected = \"00\"\nreplace = \"01\"\n", ""},
        {4, "target = \"disc_raw\"\noffset = 10101763080192\nexpected = \"00\"\nreplace = \"01\"\n",
         "disc patch LBA exceeds runtime index range"},
        {4, "target = \"disc_raw\"\noffset = 10101763080191\nexpected = \"00\"\nreplace = \"01\"\n", ""},
        {4, "target = \"disc_user\"\noffset = 8796093022208\nexpected = \"00\"\nreplace = \"01\"\n",
         "disc patch LBA exceeds runtime index range"},
        {4, "target = \"disc_user\"\noffset = 2047\nexpected = \"0000\"\nreplace = \"0101\"\n",
         "disc patch may not cross a sector boundary"},
        {4, "target = \"disc_user\"\noffset = 2049\nexpected = \"00\"\nreplace = \"01\"\n", ""},
        {4, "target = \"disc_raw\"\noffset = 2353\nexpected = \"00\"\nreplace = \"01\"\nreplace_from = {}\n",
         "patch requires exactly one of replace, replace_from, or fields"},
        {4, "target = \"disc_raw\"\noffset = 0\nexpected = \"00\"\n",
         "patch requires exactly one of replace, replace_from, or fields"},
        {4, main4 + "replace = \"0102030\"\n", "patch expected/replace must be equal-length non-empty hex"},
        {4, "target = \"disc_raw\"\noffset = 0\nexpected = \" \"\nreplace = \"\"\n", "patch expected must be non-empty hex"},
        // replace_from
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u16le\", offset = -1}\n",
         "replace_from offset must not be negative"},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u24le\"}\n", "replace_from encoding is unsupported"},
        {4, main4 + "replace_from = {option = \"m\", encoding = \"u8\"}\n",
         "replace_from must reference a same-feature integer option"},
        {4, main4 + "replace_from = {option = \"on\", encoding = \"u8\"}\n",
         "replace_from must reference a same-feature integer option"},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u16le\", offset = 2}\n", ""},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u16le\", offset = 5}\n",
         "replace_from value exceeds expected byte range"},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u8\", addend = 5}\n", ""},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u8\", addend = 6}\n",
         "replace_from option range/addend does not fit encoding"},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u8\", addend = -2}\n", ""},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u8\", addend = -3}\n",
         "replace_from option range/addend does not fit encoding"},
        {4, main4 + "replace_from = {option = \"n\", encoding = \"u32le\", addend = 9223372036854775800}\n",
         "replace_from option range/addend does not fit encoding"},
        {2, main4 + "replace_from = {option = \"n\", encoding = \"u8\", omit_when_default = true}\n",
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {2, main4 + "replace_from = {option = \"n\", encoding = \"u8\", omit_when_default = \"yes\"}\n", ""},
        // sparse fields
        {4, main4 + "fields = []\n", "sparse patch fields must not be empty"},
        {4, main4 + "fields = [{replace = \"01\", size = 1}]\n", "sparse patch field has unknown field: size"},
        {4, main4 + "fields = [{offset = -1, replace = \"01\"}]\n", "sparse patch field offset must not be negative"},
        {4, main4 + "fields = [{offset = 3, replace = \"01\"}]\n", ""},
        {4, main4 + "fields = [{offset = 3, replace = \"0102\"}]\n", "sparse patch field exceeds expected guard"},
        {4, main4 + "fields = [{offset = 5, replace = \"01\"}]\n", "sparse patch field exceeds expected guard"},
        {4, main4 + "fields = [{replace = \"\"}]\n", "sparse patch literal field must be non-empty hex"},
        {4, main4 + "fields = [{replace = \"0g\"}]\n", "sparse patch literal field must be non-empty hex"},
        {4, main4 + "fields = [{}]\n",
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {4, main4 + "fields = [{option = \"n\"}]\n", "sparse dynamic field requires option and encoding"},
        {4, main4 + "fields = [{encoding = \"u8\"}]\n", "sparse dynamic field requires option and encoding"},
        {4, main4 + "fields = [{addend = 1}]\n", "sparse dynamic field requires option and encoding"},
        {4, main4 + "fields = [{option = \"n\", encoding = \"U8\"}]\n", "sparse dynamic field encoding is unsupported"},
        {4, main4 + "fields = [{option = \"m\", encoding = \"u8\"}]\n",
         "sparse dynamic field must reference a same-feature integer option"},
        {4, main4 + "fields = [{option = \"n\", encoding = \"u8\", addend = 6}]\n",
         "sparse dynamic field option range/addend does not fit encoding"},
        {4, main4 + "fields = [{option = \"n\", encoding = \"u8\", addend = 5}, {offset = 1, replace = \"01\"}]\n",
         ""},
        {4, main4 + "fields = [{offset = 2, replace = \"01\"}, {offset = 1, replace = \"0102\"}]\n",
         "sparse patch fields overlap"},
        // when_integer
        {3, when + "{option = \"n\", op = \"eq\", value = 2}\n", "when_integer requires format_version 4"},
        {4, when + "{option = \"n\", op = \"eq\", value = 2, feature = \"f\"}\n",
         "when_integer has unknown field: feature"},
        {4, when + "{option = \"n\", op = \"EQ\", value = 2}\n", "when_integer op must be eq, ne, lt, le, gt, or ge"},
        {4, when + "{option = \"m\", op = \"eq\", value = 2}\n",
         "when_integer must reference a same-feature integer option"},
        {4, when + "{option = \"n\", op = \"le\", value = 1}\n", "when_integer value is outside option bounds"},
        {4, when + "{option = \"n\", op = \"gt\", value = 251}\n", "when_integer value is outside option bounds"},
        {4, when + "{option = \"n\", op = \"eq\", value = 2}\n", ""},
        {4, when + "{option = \"n\", op = \"ne\", value = 250}\n", ""},
        {4, when + "{option = \"n\", op = \"ne\", value = 7}\n", "when_integer equality value is not selectable"},
        {4, when + "{option = \"n\", op = \"gt\", value = 7}\n", ""},
        {4, when + "{option = \"k\", op = \"eq\", value = 5}\n", ""},
        {4, when + "{option = \"k\", op = \"eq\", value = 7}\n", "when_integer equality value is not selectable"},
        {4, when + "{option = \"s\", op = \"eq\", value = 3}\n", ""},
        {4, when + "5\n", "table"},
    };
    // Sector numbers must fit in 32 bits. 10101763080192 is 2352 * 2^32, the first byte of a
    // sector that no longer fits, and one byte less is the last one allowed. For user data the
    // same limit is 2048 * 2^32 = 8796093022208.
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";
    // With n up to 250, u8 takes an addend of 5 (255) but not 6 (256), and with a minimum of 2 it
    // takes -2 (0) but not -3 (-1). The addend 9223372036854775800 would overflow a signed 64-bit
    // sum with 250, so the range check must detect that instead of wrapping around to a small
    // number.
    for (const auto& [version, body, message] : cases) {
        const Read r = read_text(tree, manifest(version, "", head + body));
        // Selectable values count from the minimum: 5 is valid for k because 5 - 1 is a multiple
        // of 4, though 5 itself is not. For n, 7 is refused with ne and taken with gt. Overlap is
        // found whatever the order of the fields: offset 2 listed before a two-byte field at
        // offset 1 still collides on byte 2.
        if (message.empty()) {
            EXPECT_TRUE(r.ok) << body << r.error;
        } else if (message == "table") {
            EXPECT_FALSE(r.ok) << body;
            // when_integer = 5 is no table at all. The exact text of that refusal is not pinned,
            // so just the word is searched for.
            EXPECT_NE(r.error.find("table"), std::string::npos) << r.error;
        } else {
            EXPECT_FALSE(r.ok) << body;
            EXPECT_EQ(r.error, prefix + message) << body;
        }
    }
}

// A file overlay carries its payload inside the package, so the reader can open and hash it while
// reading the manifest. The test starts from a valid overlay and then spoils one thing at a time.
TEST(ModManifest, OverlayPayloadsAreCheckedAgainstTheirHashes)
{
    TempTree tree;
    const std::string payload = "new disc bytes";
    tree.write("pkg/data/p.bin", payload);
    // The empty file exists so that "payload is empty" can be told apart from "cannot open".
    tree.write("pkg/empty.bin", "");
    // fingerprint_text yields the hash in the form the manifest expects; the first read, which
    // uses it, would fail otherwise.
    const std::string good = fingerprint_text(payload);
    // Has no table header of its own. It has to follow game_id directly so that it lands in the
    // [[target]] table.
    const std::string disc = "disc_sha256 = \"" + std::string(64, 'd') + "\"\n";
    // Writes out the manifest head itself so that target_keys can be put straight into the single
    // target, or left empty to remove its disc hash. The offset 4704 is 2 * 2352, the start of the
    // third raw sector.
    auto overlay = [&](const std::string& file, const std::string& sha, const std::string& target_keys) {
        return "format_version = 11\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = \"G\"\n" +
               target_keys + kFeature +
               "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 4704\nfile = \"" + file +
               "\"\nsha256 = \"" + sha + "\"\n";
    };
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";

    Read r = read_text(tree, overlay("data/p.bin", good, disc));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.package.overlays.size(), 1u);
    // The manifest gives no size for a file overlay, so the size is taken from the payload that
    // was read.
    EXPECT_EQ(r.package.overlays[0].payload_size, payload.size());
    // The relative path is resolved against the package root, so later code can open the file
    // without knowing where the manifest was.
    EXPECT_EQ(r.package.overlays[0].path, tree.path("pkg/data/p.bin"));

    // The declared hash is well formed but belongs to other bytes, so the comparison with the
    // file's content is what fails.
    r = read_text(tree, overlay("data/p.bin", fingerprint_text("other bytes"), disc));
    EXPECT_EQ(r.error, prefix + "overlay payload checksum failed");
    // The hash does not match an empty file either, so this also shows that emptiness is reported
    // ahead of the checksum.
    r = read_text(tree, overlay("empty.bin", good, disc));
    EXPECT_EQ(r.error, prefix + "overlay payload is empty");
    r = read_text(tree, overlay("missing.bin", good, disc));
    EXPECT_EQ(r.error, prefix + "cannot open " + tree.path("pkg/missing.bin").string());
    // The path is refused for leaving the package, before an attempt to open it: the message is
    // about the path and not about a missing file.
    r = read_text(tree, overlay("../p.bin", good, disc));
    EXPECT_EQ(r.error, prefix + "overlay file path is unsafe");
    // The overlay itself is fine, but its target names no disc hash. Replacing disc bytes is tied
    // to one exact image, so each target has to identify it.
    r = read_text(tree, overlay("data/p.bin", good, ""));
    EXPECT_EQ(r.error, prefix + "feature disc overlays require an exact disc_sha256 on every [[target]]");
}

// A derived disc refers to a patch file in the package. The same manifest is read before and after
// that file appears, so its presence is the one difference between refusal and acceptance.
TEST(ModManifest, DerivedDiscsNeedTheirPatchFile)
{
    TempTree tree;
    // One well-formed hash is used for both the patch and the output.
    const std::string h = std::string(64, 'b');
    const std::string text = manifest(1, "",
                                      "[[derived_disc]]\npatch = \"d/p.vcdiff\"\npatch_sha256 = \"" + h +
                                          "\"\noutput_size = 10\noutput_sha256 = \"" + h + "\"\n");
    Read r = read_text(tree, text);
    EXPECT_EQ(r.error, tree.path("pkg/manifest.toml").string() +
                           ": derived_disc patch asset is missing: " + tree.path("pkg/d/p.vcdiff").string());
    // The content "x" does not hash to 64 times 'b', yet the next read succeeds. Reading a
    // manifest checks that the patch file is there and that the hash has the right form, but does
    // not compare the two.
    tree.write("pkg/d/p.vcdiff", "x");
    r = read_text(tree, text);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.package.derived_discs[0].path, tree.path("pkg/d/p.vcdiff"));
}

// A feature is marked host_only when its plugins are. The option in this manifest shows that
// options do not count as a contribution that would break the rule, unlike patches, overlays,
// resources and requirements.
TEST(ModManifest, HostOnlyPluginFeaturesAreMarked)
{
    TempTree tree;
    const Read r =
        read_text(tree, manifest(11, "",
                                 kFeature + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n"
                                            "type = \"boolean\"\n[[plugin]]\nfeature = \"f\"\nid = \"psx.x\"\n"
                                            "netplay = \"host_only\"\n"));
    ASSERT_TRUE(r.ok) << r.error;
    // The mark is derived from the plugins; the feature table has no key for it here.
    EXPECT_TRUE(r.package.features[0].host_only);
    EXPECT_TRUE(r.package.plugins[0].host_only);
    EXPECT_EQ(r.package.plugins[0].order, 0);
}

// Every package-level key lands in its own field, in file order, and the
// version read is the one written at both ends of the supported range.
TEST(ModManifest, PackageKeysFillTheirFields)
{
    TempTree tree;
    // Goes ahead of the first table, where TOML puts package-level keys. resolver,
    // save_compatibility and channel use values other than their defaults, so a key that was
    // dropped would show up as a wrong value. There is no final newline, because manifest() goes
    // on from here.
    const std::string top =
        "author = \"Ann\"\ndescription = \"D\"\nlicense = \"MIT\"\nsource_name = \"Home\"\n"
        "source_url = \"http://example.org/p\"\nresolver = \"builtin:tex\"\nsave_compatibility = \"isolated\"\n"
        "channel = \"experimental\"\nconflicts = [\"old-pkg\", \"other\"]\nprepare = \"prep\"";
    // The body begins with bare keys on purpose: it continues the [[target]] table that manifest()
    // has just opened, so both hashes belong to the first target. The second target then shows
    // that they do not carry over.
    const std::string body = "disc_sha256 = \"" + std::string(64, 'd') + "\"\nexe_sha256 = \"" + std::string(64, 'e') +
                             "\"\n[[target]]\ngame_id = \"SLES_000.01\"\n[[author_link]]\nname = \"site\"\n"
                             "url = \"https://a.example\"\n[[author_link]]\nname = \"mirror\"\nurl = \"http://b.example\"\n"
                             "[[dependency]]\nid = \"base\"\nversion = \">=1.2.0\"\n[[dependency]]\nid = \"base\"\n";
    // Version 11 is the newest accepted here, and the package version has a prerelease part. Build
    // metadata such as "+b" is refused in the first table, while "-rc.1" is fine.
    Read r = read_text(tree, manifest(11, top, body, "my-pkg", "2.3.4-rc.1"));
    ASSERT_TRUE(r.ok) << r.error;
    const ModPackage& p = r.package;
    EXPECT_EQ(p.format_version, 11);
    EXPECT_EQ(p.id, "my-pkg");
    EXPECT_EQ(p.version, "2.3.4-rc.1");
    EXPECT_EQ(p.name, "Pkg");
    EXPECT_EQ(p.author, "Ann");
    EXPECT_EQ(p.description, "D");
    EXPECT_EQ(p.license, "MIT");
    EXPECT_EQ(p.source_name, "Home");  // kept when given
    EXPECT_EQ(p.source_url, "http://example.org/p");
    EXPECT_EQ(p.resolver, "builtin:tex");
    EXPECT_EQ(p.save_compatibility, "isolated");
    EXPECT_EQ(p.channel, ModChannel::Experimental);
    EXPECT_EQ(p.prepare, "prep");
    // Kept in the order written, like the author links, targets and dependencies below.
    EXPECT_EQ(p.conflicts, (std::vector<std::string>{"old-pkg", "other"}));
    ASSERT_EQ(p.author_links.size(), 2u);
    EXPECT_EQ(p.author_links[0].name, "site");
    EXPECT_EQ(p.author_links[0].url, "https://a.example");
    EXPECT_EQ(p.author_links[1].name, "mirror");
    EXPECT_EQ(p.author_links[1].url, "http://b.example");
    ASSERT_EQ(p.targets.size(), 2u);
    // The id that manifest() writes for its own target. The keys at the start of the body landed
    // in the same entry.
    EXPECT_EQ(p.targets[0].game_id, "SLUS_000.00");
    EXPECT_EQ(p.targets[0].disc_sha256, std::string(64, 'd'));
    EXPECT_EQ(p.targets[0].exe_sha256, std::string(64, 'e'));
    EXPECT_EQ(p.targets[1].game_id, "SLES_000.01");
    // An absent hash is an empty string. That is accepted here because the package has no disc
    // overlays, which would require it on each target.
    EXPECT_EQ(p.targets[1].disc_sha256, "");
    EXPECT_EQ(p.targets[1].exe_sha256, "");
    ASSERT_EQ(p.dependencies.size(), 2u);  // the same id twice is accepted
    EXPECT_EQ(p.dependencies[0].id, "base");
    EXPECT_EQ(p.dependencies[0].version, ">=1.2.0");
    EXPECT_EQ(p.dependencies[1].version, "*");

    // The other end of the range, version 1. An empty source_url also passes the rule that demands
    // http or https.
    r = read_text(tree, manifest(1, "channel = \"developer\"\nsource_url = \"\""));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.package.format_version, 1);
    EXPECT_EQ(r.package.channel, ModChannel::Developer);
    EXPECT_EQ(r.package.source_name, "");  // an empty address names no page
    EXPECT_TRUE(r.package.author_links.empty());
    EXPECT_TRUE(r.package.conflicts.empty());
    // Version 9 is the first that accepts prepare; the refusal at 8 is in the first table.
    r = read_text(tree, manifest(9, "channel = \"stable\"\nprepare = \"prep\""));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.package.channel, ModChannel::Stable);
    EXPECT_EQ(r.package.prepare, "prep");
    // Reading into a package that held another one starts from the defaults.
    ModPackage reused = p;
    std::string error;
    ASSERT_TRUE(ModPackageManager::read_manifest(tree.write("min/manifest.toml", manifest(1)), reused, &error)) << error;
    EXPECT_EQ(reused.author, "");
    EXPECT_EQ(reused.resolver, "declarative");
    EXPECT_EQ(reused.save_compatibility, "shared");
    EXPECT_EQ(reused.channel, ModChannel::Stable);
    EXPECT_EQ(reused.targets.size(), 1u);
    EXPECT_TRUE(reused.dependencies.empty());
    EXPECT_EQ(reused.root, tree.path("min"));
}

// Every key of the resource, overlay, plugin and derived-disc entries lands in
// its own field; absent keys keep their defaults and orders follow the entries.
TEST(ModManifest, MediaKeysFillTheirFields)
{
    TempTree tree;
    const std::string payload = "overlay payload";
    // The payload must exist before the read because the overlay's hash and size are checked
    // against it. The default folder data/pack of a resource is not created, as its presence is
    // not checked here.
    tree.write("pkg/data/p.bin", payload);
    // Distinct fillers let a mixed-up hash show itself: two fields that were swapped would differ
    // in their letter. They are well-formed hashes of nothing in particular.
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), e(64, 'e');
    // Starts with the disc hash for the open target, which the overlays need. The input_only
    // resource further down needs the prepare key passed at the read. The resource id "disc" is
    // used under f and g with different formats, so the overlays of g must find g's 10-byte file
    // and not f's disc image.
    const std::string body =
        "disc_sha256 = \"" + std::string(64, 'd') + "\"\n" + kFeature +
        "[[feature]]\nid = \"g\"\nname = \"G\"\n[[feature]]\nid = \"h\"\nname = \"H\"\n" + kInt +
        "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n"
        // Resources: every key; a folder with a default; one id under a second feature; nothing optional.
        "[[resource]]\nfeature = \"f\"\nid = \"disc\"\nlabel = \"Disc\"\ndescription = \"D\"\n"
        "file_patterns = \"*.bin;*.cue\"\nfile_description = \"Disc image\"\ntexture_game_id = \"SLUS_123\"\n"
        "format = \"psx-mode2\"\nrequired = true\nsize = 1051200000\nsha256 = \"" + a + "\"\n"
        "shared_source = \"base-disc\"\ninput_only = true\nhidden = true\nwhen = {n = \"5\"}\n"
        "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\ndefault = \"data/pack\"\n"
        "when_option = \"b\"\nwhen_value = \"true\"\n"
        "[[resource]]\nfeature = \"g\"\nid = \"disc\"\nlabel = \"Blob\"\nsize = 10\nsha256 = \"" + b + "\"\n"
        "[[resource]]\nfeature = \"g\"\nid = \"plain\"\nlabel = \"Plain\"\n"
        // Overlays: a file overlay with every key; two slices of g's verified resource.
        "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4704\nfile = \"data/p.bin\"\nsha256 = \"" +
        fingerprint_text(payload) + "\"\nexpected_sha256 = \"" + c + "\"\nwhen_option = \"n\"\nwhen_value = \"5\"\n"
        "order = 7\n"
        "[[overlay]]\nfeature = \"g\"\ntarget = \"disc_raw\"\noffset = 0\nresource = \"disc\"\nresource_offset = 2\n"
        "size = 8\nsha256 = \"" + b + "\"\nexpected_sha256 = \"" + e + "\"\n"
        "when_feature = {package = \"other\", feature = \"x\", enabled = false}\n"
        "[[overlay]]\nfeature = \"g\"\ntarget = \"disc_raw\"\noffset = 9\nresource = \"disc\"\nsize = 10\n"
        "sha256 = \"" + b + "\"\nexpected_sha256 = \"" + e + "\"\n"
        "when_feature = {package = \"pkg\", feature = \"f\", enabled = true}\n"
        // Plugins: each netplay role, none, and a feature of host_only plugins only.
        "[[plugin]]\nfeature = \"f\"\nid = \"psx.a\"\nnetplay = \"local_view\"\norder = 3\nwhen = {b = \"true\"}\n"
        "[[plugin]]\nfeature = \"f\"\nid = \"psx.b\"\nnetplay = \"input\"\n"
        "[[plugin]]\nfeature = \"g\"\nid = \"psx.c\"\nnetplay = \"host_output\"\n"
        "[[plugin]]\nfeature = \"g\"\nid = \"psx.d\"\nnetplay = \"\"\n"
        "[[plugin]]\nfeature = \"h\"\nid = \"psx.e\"\nnetplay = \"host_only\"\n"
        "[[plugin]]\nfeature = \"h\"\nid = \"psx.e\"\nnetplay = \"host_only\"\n";
    Read r = read_text(tree, manifest(11, "prepare = \"prep\"", body));
    ASSERT_TRUE(r.ok) << r.error;
    // p and the references taken from it below point into r, so these checks have to stay ahead of
    // the second read into r.
    const ModPackage& p = r.package;

    ASSERT_EQ(p.resources.size(), 4u);
    const ModResource& disc = p.resources[0];
    EXPECT_EQ(disc.feature, "f");
    // Condition values are compared as text, so the integer 5 appears as "5".
    EXPECT_EQ(disc.conditions, (ModConditions{{"n", "5"}}));
    EXPECT_EQ(disc.id, "disc");
    EXPECT_EQ(disc.label, "Disc");
    EXPECT_EQ(disc.description, "D");
    EXPECT_EQ(disc.file_patterns, "*.bin;*.cue");
    EXPECT_EQ(disc.file_description, "Disc image");
    EXPECT_EQ(disc.texture_game_id, "SLUS_123");
    EXPECT_EQ(disc.format, "psx-mode2");
    EXPECT_TRUE(disc.required);
    EXPECT_EQ(disc.size, 1051200000);
    EXPECT_EQ(disc.sha256, a);
    EXPECT_EQ(disc.shared_source, "base-disc");
    EXPECT_TRUE(disc.input_only);
    EXPECT_TRUE(disc.hidden);
    // An input cannot have a default path, so this member stays empty for it.
    EXPECT_EQ(disc.default_path, "");
    const ModResource& pack = p.resources[1];
    EXPECT_EQ(pack.format, "folder");
    EXPECT_EQ(pack.default_path, "data/pack");
    EXPECT_EQ(pack.conditions, (ModConditions{{"b", "true"}}));
    // Size 0 and an empty hash mark a resource that is not verified. Both are safe as markers
    // because a verified resource must have a positive size and a full hash.
    EXPECT_EQ(pack.size, 0);
    EXPECT_EQ(pack.sha256, "");
    EXPECT_FALSE(pack.input_only);
    EXPECT_FALSE(pack.hidden);
    EXPECT_EQ(p.resources[2].feature, "g");
    EXPECT_EQ(p.resources[2].id, "disc");
    // "file" is the format when none is given, here for a resource that is verified through its
    // size and hash.
    EXPECT_EQ(p.resources[2].format, "file");
    EXPECT_EQ(p.resources[2].size, 10);
    const ModResource& plain = p.resources[3];
    EXPECT_EQ(plain.label, "Plain");
    EXPECT_EQ(plain.format, "file");
    EXPECT_FALSE(plain.required);
    EXPECT_EQ(plain.size, 0);
    EXPECT_TRUE(plain.sha256.empty() && plain.description.empty() && plain.file_patterns.empty() &&
                plain.file_description.empty() && plain.texture_game_id.empty() && plain.conditions.empty());

    ASSERT_EQ(p.overlays.size(), 3u);
    const ModOverlay& file = p.overlays[0];
    EXPECT_EQ(file.feature, "f");
    EXPECT_EQ(file.target, ModPatchTarget::DiscUser);
    EXPECT_EQ(file.offset, 4704u);
    EXPECT_EQ(file.path, tree.path("pkg/data/p.bin"));
    EXPECT_EQ(file.resource, "");
    // resource and resource_offset have no meaning for a file overlay and keep their defaults,
    // while path is filled. For a slice it is the other way round.
    EXPECT_EQ(file.resource_offset, 0u);
    EXPECT_EQ(file.sha256, fingerprint_text(payload));
    EXPECT_EQ(file.expected_sha256, c);
    EXPECT_EQ(file.payload_size, payload.size());
    EXPECT_EQ(file.conditions, (ModConditions{{"n", "5"}}));
    EXPECT_FALSE(file.has_when_feature);
    EXPECT_EQ(file.order, 7);
    const ModOverlay& slice = p.overlays[1];
    EXPECT_EQ(slice.feature, "g");
    EXPECT_EQ(slice.target, ModPatchTarget::DiscRaw);
    EXPECT_EQ(slice.offset, 0u);
    // A slice has no file in the package. Its bytes come from a resource that is supplied
    // separately, so the path stays empty.
    EXPECT_EQ(slice.path, std::filesystem::path());
    EXPECT_EQ(slice.resource, "disc");
    // The slice starts at byte 2 and is 8 bytes long, so it ends at 10, the exact size of the
    // resource.
    EXPECT_EQ(slice.resource_offset, 2u);
    EXPECT_EQ(slice.payload_size, 8u);
    EXPECT_EQ(slice.sha256, b);
    EXPECT_EQ(slice.expected_sha256, e);
    EXPECT_TRUE(slice.has_when_feature);
    // when_feature can name a feature of another package, and that package need not be known while
    // this manifest is read.
    EXPECT_EQ(slice.when_feature_package, "other");
    EXPECT_EQ(slice.when_feature_feature, "x");
    EXPECT_FALSE(slice.when_feature_enabled);
    // The default order is the index among the overlays. The overlay before it has order 7, which
    // does not affect the count.
    EXPECT_EQ(slice.order, 1);
    EXPECT_EQ(p.overlays[2].offset, 9u);
    // Without resource_offset a slice starts at byte 0; here it covers all 10 bytes.
    EXPECT_EQ(p.overlays[2].resource_offset, 0u);
    EXPECT_EQ(p.overlays[2].payload_size, 10u);
    EXPECT_TRUE(p.overlays[2].when_feature_enabled);
    // A package may also name itself in when_feature. That differs from [[requirement]], which
    // refuses its own package id.
    EXPECT_EQ(p.overlays[2].when_feature_package, "pkg");
    EXPECT_EQ(p.overlays[2].order, 2);

    ASSERT_EQ(p.plugins.size(), 6u);
    // The expected result for one plugin. The four flags have the same type, so their order in the
    // table must follow this declaration.
    struct Role {
        const char *feature, *id;
        int64_t order;
        bool local_view, input, host_output, host_only;
    };
    // One netplay text sets one flag, and an empty text sets none. Except for the explicit 3 of
    // the first entry, the orders are the entries' own indexes. The same plugin id twice in a
    // feature is accepted, as the last two rows show.
    const Role roles[] = {{"f", "psx.a", 3, true, false, false, false},  {"f", "psx.b", 1, false, true, false, false},
                          {"g", "psx.c", 2, false, false, true, false},  {"g", "psx.d", 3, false, false, false, false},
                          {"h", "psx.e", 4, false, false, false, true}, {"h", "psx.e", 5, false, false, false, true}};
    for (size_t i = 0; i < 6; ++i) {
        const ModPlugin& g = p.plugins[i];
        const Role& want = roles[i];
        EXPECT_EQ(g.feature, want.feature) << i;
        EXPECT_EQ(g.id, want.id) << i;
        EXPECT_EQ(g.order, want.order) << i;
        EXPECT_EQ(g.netplay_local_view, want.local_view) << i;
        EXPECT_EQ(g.netplay_input, want.input) << i;
        EXPECT_EQ(g.netplay_host_output, want.host_output) << i;
        EXPECT_EQ(g.host_only, want.host_only) << i;
    }
    EXPECT_EQ(p.plugins[0].conditions, (ModConditions{{"b", "true"}}));
    EXPECT_TRUE(p.plugins[1].conditions.empty());
    ASSERT_EQ(p.features.size(), 3u);
    // f has plugins of other roles and further entries, and g likewise. Only h, which consists of
    // nothing but host_only plugins, gets the mark.
    EXPECT_FALSE(p.features[0].host_only);
    EXPECT_FALSE(p.features[1].host_only);
    EXPECT_TRUE(p.features[2].host_only);

    // Derived discs of a legacy package, conditions read against its own options.
    tree.write("pkg/d/a.vcdiff", "a");
    tree.write("pkg/d/b.vcdiff", "b");
    // No [[feature]] table here, because derived discs are refused in packages that declare
    // features. The options need no feature key for the same reason: they belong to the made-up
    // feature.
    const std::string legacy =
        "[[option]]\nid = \"hard\"\nlabel = \"Hard\"\ntype = \"boolean\"\n"
        "[[option]]\nid = \"easy\"\nlabel = \"Easy\"\ntype = \"boolean\"\n"
        "[[derived_disc]]\npatch = \"d/a.vcdiff\"\npatch_sha256 = \"" + a + "\"\noutput_size = 737280000\n"
        "output_sha256 = \"" + b + "\"\nwhen_option = \"hard\"\nwhen_value = \"true\"\nwhen = {easy = \"false\"}\n"
        "[[derived_disc]]\nkind = \"vcdiff\"\npatch = \"d/b.vcdiff\"\npatch_sha256 = \"" + c + "\"\n"
        "output_size = 1\noutput_sha256 = \"" + e + "\"\n";
    r = read_text(tree, manifest(11, "", legacy));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.package.derived_discs.size(), 2u);
    const ModDerivedDisc& d = r.package.derived_discs[0];
    // The first entry leaves kind out and the second writes "vcdiff", so this line checks the
    // default.
    EXPECT_EQ(d.kind, "vcdiff");
    EXPECT_EQ(d.path, tree.path("pkg/d/a.vcdiff"));
    EXPECT_EQ(d.patch_sha256, a);
    EXPECT_EQ(d.output_size, 737280000);
    EXPECT_EQ(d.output_sha256, b);
    // The pair when_option/when_value and the when table may stand together, and their conditions
    // are merged.
    EXPECT_EQ(d.conditions, (ModConditions{{"easy", "false"}, {"hard", "true"}}));
    EXPECT_EQ(d.when_option, "easy");  // the first condition by option id
    EXPECT_EQ(d.when_value, "false");
    const ModDerivedDisc& plain_disc = r.package.derived_discs[1];
    EXPECT_EQ(plain_disc.path, tree.path("pkg/d/b.vcdiff"));
    EXPECT_EQ(plain_disc.patch_sha256, c);
    EXPECT_EQ(plain_disc.output_size, 1);
    EXPECT_EQ(plain_disc.output_sha256, e);
    EXPECT_TRUE(plain_disc.conditions.empty());
    // Without conditions the short pair stays empty, so an empty when_option means that the entry
    // is unconditional.
    EXPECT_EQ(plain_disc.when_option, "");
    EXPECT_EQ(plain_disc.when_value, "");
    EXPECT_TRUE(r.package.resources.empty() && r.package.overlays.empty() && r.package.plugins.empty());
}

// The resource, overlay, plugin and derived-disc rules at their edges: each
// row is refused with its message, taken (empty message), or refused by the
// TOML library for a missing key (a message beginning with '~' names the key).
TEST(ModManifest, MediaValuesAreCheckedAtTheirEdges)
{
    TempTree tree;
    // Accepted rows need real files: p.bin backs the file overlays and d.vcdiff the derived discs.
    // Both live as long as the tree, and only the manifest is rewritten between rows.
    tree.write("pkg/p.bin", "x");
    tree.write("pkg/d.vcdiff", "d");
    // F and G each leave their feature table open. Rows put tables in varying order, even a
    // resource ahead of the feature that owns it, which works because entries are looked up by
    // section and not by their position in the text.
    const std::string F = kFeature, G = "[[feature]]\nid = \"g\"\nname = \"G\"\n";
    // upper differs from a in the last character alone, so a check that looks at the start of a
    // hash, or ignores case, would miss it.
    const std::string a(64, 'a'), upper = std::string(63, 'a') + "A";
    // Belongs at the start of a body or right after a game_id, where a [[target]] table is still
    // open.
    const std::string D = "disc_sha256 = \"" + std::string(64, 'd') + "\"\n";
    // Feature f with one resource r whose table is left open. keys may be empty, which gives a
    // plain, unverified file.
    auto res = [&](const std::string& keys) {
        return F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n" + keys;
    };
    // A resource with both size and hash. Its table stays open as well, so a row can append
    // default or input_only to it.
    auto verified = [&](const std::string& format, const std::string& size) {
        return res("format = \"" + format + "\"\nsize = " + size + "\nsha256 = \"" + a + "\"\n");
    };
    // A raw overlay at offset 0 that still needs its payload. It carries no feature declaration,
    // so a row has to supply F or res() ahead of it.
    auto ov = [&](const std::string& keys) {
        return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\n" + keys;
    };
    // The hash is computed from the same "x" that was written to p.bin, because file payloads
    // really are hashed during the read.
    const std::string file = "file = \"p.bin\"\nsha256 = \"" + fingerprint_text("x") + "\"\n";
    // For slices, made-up hashes are enough: the resource is not at hand while the manifest is
    // read, so just their form can be judged.
    const std::string hashes = "sha256 = \"" + std::string(64, 'b') + "\"\nexpected_sha256 = \"" + a + "\"\n";
    // Covers the whole of kResource10, from byte 0 to 10. It leaves out resource_offset so that
    // one row can put its own ahead of it.
    const std::string slice = "resource = \"r\"\nsize = 10\n" + hashes;
    // The table is attached to a valid file overlay, so a refusal must come from when_feature
    // itself.
    auto when_feature = [&](const std::string& table) { return ov(file + "when_feature = {" + table + "}\n"); };
    // A plugin p of feature f. An empty keys leaves the netplay role out.
    auto plug = [&](const std::string& keys) { return "[[plugin]]\nfeature = \"f\"\nid = \"p\"\n" + keys; };
    const std::string host_only = plug("netplay = \"host_only\"\n");
    // The rule works per feature and in both directions: a host_only plugin is refused beside an
    // ordinary one whichever comes first. A patch in feature g does not affect f, which is the
    // accepted row of this group.
    const std::string host_rule =
        "feature f: a netplay = \"host_only\" plugin's feature may contribute nothing but host_only plugins";
    // Leaves its table open, so a row can append a condition. size is text so that zero and
    // negative numbers can be written as they are.
    auto derived = [&](const std::string& patch, const std::string& patch_sha, const std::string& size,
                       const std::string& output_sha) {
        return "[[derived_disc]]\npatch = \"" + patch + "\"\npatch_sha256 = \"" + patch_sha + "\"\noutput_size = " +
               size + "\noutput_sha256 = \"" + output_sha + "\"\n";
    };
    const std::string prep = "prepare = \"prep\"";
    // Names the parts of a case, which are too many to keep apart in a tuple. top goes to the
    // package-level keys and body behind the first target.
    struct Row {
        const char* what;
        int version;
        // message has three forms: empty for a manifest that is taken, '~' plus a key name for a
        // missing key, and otherwise the complete rule text without the path.
        std::string top, body, message;
    };
    // A disc format, a size or a hash on its own makes a resource verified, and then both size and
    // hash are required. Folders cannot be verified. The size must be at least 1 and at most
    // 536870912 bytes for file and psx-disc, while psx-mode2 goes up to 1051200000.
    const std::string verified_bad = "invalid verified media identity or format";
    // Covers hidden, input_only and shared_source. The version is judged ahead of what the keys
    // mean: shared_source without an input gives this message at version 8 and the next one at
    // version 9.
    const std::string bindings = "source bindings require format_version 9";
    // shared_source makes sense for an input alone. hidden is no substitute for input_only, and
    // the id must be lower case.
    const std::string shared = "shared_source requires an input resource and valid id";
    // The path may not be absolute or leave the package, and discs, inputs and shared sources may
    // have no default at all. Acceptance does not depend on the file: data/f.bin and pack are not
    // in the tree. A shared source with a default gets this message, so the default is judged
    // before the binding.
    const std::string default_bad = "resource default must be a safe package-relative file or folder";
    // Used for a resource that is unknown, owned by another feature, unverified, a disc format or
    // an input. Bounds can be checked only against a known size, which is why an unverified
    // resource will not do.
    const std::string slice_bad = "overlay requires a verified same-feature file resource";
    // For the 10-byte resource a slice needs an offset of at least 0, a size of at least 1 and an
    // end of at most 10. Offset 9 with size 1 ends exactly at 10 and is taken.
    const std::string bounds = "overlay resource slice is out of bounds";
    // Both ids follow the usual lower-case form. An unknown key is reported ahead of them, and
    // with zeta and alpha present the message names alpha, although zeta is written first.
    const std::string wf_id = "overlay when_feature references an invalid id";
    const std::string derived_hash = "derived_disc hashes must be lowercase SHA-256";
    // Each target needs the hash, not just the first, and it has to be in lower case to count as
    // exact.
    const std::string targets = "feature disc overlays require an exact disc_sha256 on every [[target]]";
    // Most groups pair a refused value with the accepted one next to it, and a version limit with
    // the last refused version. A new row should keep its other keys valid, because the first
    // broken rule decides the message.
    const std::vector<Row> rows = {
        // Verified resources.
        {"a disc format makes the resource verified", 11, "", res("format = \"psx-disc\"\n"), "~size"},
        {"a hash alone makes it verified", 11, "", res("sha256 = \"" + a + "\"\n"), "~size"},
        {"a size alone makes it verified", 11, "", res("size = 1\n"), "~sha256"},
        {"verified at 8", 8, "", verified("file", "1"), ""},
        {"mode 2 one byte past its limit", 11, "", verified("psx-mode2", "1051200001"), verified_bad},
        {"file at 512 MiB", 11, "", verified("file", "536870912"), ""},
        {"disc at 512 MiB", 11, "", verified("psx-disc", "536870912"), ""},
        {"disc one byte past 512 MiB", 11, "", verified("psx-disc", "536870913"), verified_bad},
        {"n64 rom of one byte", 11, "", verified("n64-rom", "1"), ""},
        {"verified size 0", 11, "", verified("file", "0"), verified_bad},
        {"verified size -1", 11, "", verified("file", "-1"), verified_bad},
        {"verified hash upper case", 11, "", res("size = 1\nsha256 = \"" + upper + "\"\n"), verified_bad},
        {"verified hash short", 11, "", res("size = 1\nsha256 = \"" + std::string(63, 'a') + "\"\n"), verified_bad},
        {"verified directory", 11, "", verified("directory", "1"), verified_bad},
        // Defaults.
        {"file default", 11, "", res("default = \"data/f.bin\"\n"), ""},
        {"directory default", 11, "", res("format = \"directory\"\ndefault = \"pack\"\n"), ""},
        {"disc default", 11, "", verified("psx-disc", "1") + "default = \"d.bin\"\n", default_bad},
        {"absolute default", 11, "", res("format = \"folder\"\ndefault = \"/pack\"\n"), default_bad},
        {"input default", 11, prep, res("input_only = true\ndefault = \"d.bin\"\n"), default_bad},
        {"shared source default", 11, "", res("shared_source = \"s\"\ndefault = \"d.bin\"\n"), default_bad},
        // Source bindings.
        {"hidden at 9", 9, "", res("hidden = true\n"), ""},
        {"input at 9", 9, prep, res("input_only = true\n"), ""},
        {"input at 8", 8, "", res("input_only = true\n"), bindings},
        {"shared source alone at 8", 8, "", res("shared_source = \"s\"\n"), bindings},
        {"shared source alone at 9", 9, "", res("shared_source = \"s\"\n"), shared},
        {"shared input source", 9, prep, res("input_only = true\nshared_source = \"base-disc\"\n"), ""},
        {"shared source id case", 9, prep, res("input_only = true\nshared_source = \"S\"\n"), shared},
        {"shared source of a hidden resource", 9, "", res("hidden = true\nshared_source = \"s\"\n"), shared},
        // Owner, id, label, format.
        {"resource of an unknown feature", 11, "",
         F + "[[resource]]\nfeature = \"g\"\nid = \"r\"\nlabel = \"R\"\n", "resource references unknown feature"},
        {"resource id case", 11, "", F + "[[resource]]\nfeature = \"f\"\nid = \"R\"\nlabel = \"R\"\n",
         "invalid or duplicate resource id"},
        {"resource id twice in a feature", 11, "", res("") + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"S\"\n",
         "invalid or duplicate resource id"},
        {"resource id under two features", 11, "",
         res("") + G + "[[resource]]\nfeature = \"g\"\nid = \"r\"\nlabel = \"S\"\n", ""},
        {"empty label", 11, "", F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n",
         "resource label is empty"},
        {"unknown format", 11, "", res("format = \"iso\"\n"), "unsupported resource format"},
        {"legacy resource", 5, "", "[[resource]]\nid = \"r\"\nlabel = \"R\"\n", ""},
        {"conditional resource at 10", 10, "", kInt + res("when_option = \"n\"\nwhen_value = \"5\"\n"), ""},
        // Overlays.
        {"negative overlay offset", 11, "",
         D + F + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\n" + file, "overlay offset is negative"},
        {"overlay without payload", 11, "", D + F + ov(hashes), "overlay requires exactly one file or resource"},
        {"user-data file overlay", 11, "",
         D + F + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\n" + file, ""},
        {"empty expected hash", 11, "", D + F + ov(file + "expected_sha256 = \"\"\n"), ""},
        {"payload hash upper case", 11, "", D + F + ov("file = \"p.bin\"\nsha256 = \"" + upper + "\"\n"),
         "overlay hashes must be lowercase SHA-256"},
        {"slice of an unknown resource", 11, "", D + kResource10 + F + ov("resource = \"x\"\nsize = 1\n" + hashes),
         slice_bad},
        {"slice of another feature's resource", 11, "",
         D + F + G + kResource10 + "[[overlay]]\nfeature = \"g\"\ntarget = \"disc_raw\"\noffset = 0\n" + slice,
         slice_bad},
        {"slice of an unverified resource", 11, "", D + res("") + ov(slice), slice_bad},
        {"slice of a verified disc", 11, "", D + verified("psx-disc", "10") + ov(slice), slice_bad},
        {"slice of an input", 11, prep,
         D + verified("file", "10") + "input_only = true\n" + ov(slice), slice_bad},
        {"slice from -1", 11, "", D + F + kResource10 + ov("resource_offset = -1\n" + slice), bounds},
        {"empty slice", 11, "", D + F + kResource10 + ov("resource = \"r\"\nsize = 0\n" + hashes), bounds},
        {"negative slice", 11, "", D + F + kResource10 + ov("resource = \"r\"\nsize = -1\n" + hashes), bounds},
        {"slice at 10", 10, "", D + F + kResource10 + ov(slice), ""},
        {"slice of a one-byte resource", 11, "",
         D + verified("file", "1") + ov("resource = \"r\"\nsize = 1\n" + hashes), ""},
        {"last byte of the resource", 11, "",
         D + F + kResource10 + ov("resource = \"r\"\nresource_offset = 9\nsize = 1\n" + hashes), ""},
        {"slice without its stock hash", 11, "",
         D + F + kResource10 + ov("resource = \"r\"\nsize = 10\nsha256 = \"" + a + "\"\n"),
         "resource overlay requires expected_sha256"},
        {"overlay condition", 11, "", D + F + kInt + ov(file + "when_option = \"n\"\nwhen_value = \"301\"\n"),
         "overlay condition has invalid option value"},
        {"when_feature at 3", 3, "", D + F + when_feature("package = \"a\", feature = \"b\", enabled = true"),
         "overlay when_feature requires format_version 4"},
        {"when_feature at 4", 4, "", D + F + when_feature("package = \"a\", feature = \"b\", enabled = true"), ""},
        {"when_feature extra keys", 11, "",
         D + F + when_feature("package = \"a\", feature = \"b\", enabled = true, zeta = 1, alpha = 2"),
         "overlay when_feature has unknown field: alpha"},
        {"when_feature package case", 11, "", D + F + when_feature("package = \"A\", feature = \"b\", enabled = true"),
         wf_id},
        {"when_feature feature case", 11, "", D + F + when_feature("package = \"a\", feature = \"B\", enabled = true"),
         wf_id},
        {"when_feature without enabled", 11, "", D + F + when_feature("package = \"a\", feature = \"b\""), "~enabled"},
        {"second target without a disc hash", 11, "", D + "[[target]]\ngame_id = \"X\"\n" + F + ov(file), targets},
        {"disc hash upper case", 11, "", "disc_sha256 = \"" + upper + "\"\n" + F + ov(file), targets},
        {"two targets with disc hashes", 11, "", D + "[[target]]\ngame_id = \"X\"\n" + D + F + ov(file), ""},
        // Plugins.
        {"plugins at 4", 4, "", F + plug(""), "plugins require format_version 5"},
        {"plugins at 5", 5, "", F + plug(""), ""},
        {"plugin of an unknown feature", 11, "", F + "[[plugin]]\nfeature = \"g\"\nid = \"p\"\n",
         "plugin references unknown feature"},
        {"plugin id case", 11, "", F + "[[plugin]]\nfeature = \"f\"\nid = \"P\"\n", "invalid plugin id"},
        {"plugin role case", 11, "", F + plug("netplay = \"Input\"\n"),
         "plugin netplay must be \"local_view\", \"input\", \"host_output\" or \"host_only\""},
        {"plugin condition", 11, "", F + plug("when = {x = \"1\"}\n"), "plugin references unknown option"},
        {"host_only beside another plugin", 11, "", F + host_only + plug("netplay = \"input\"\n"), host_rule},
        {"host_only after another plugin", 11, "", F + plug("") + host_only, host_rule},
        {"host_only with an overlay", 11, "", D + F + ov(file) + host_only, host_rule},
        {"host_only with a resource", 11, "", res("") + host_only, host_rule},
        {"host_only with a requirement", 11, "",
         F + "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nrequires_feature = \"g\"\n" + host_only, host_rule},
        {"host_only beside a feature with a patch", 11, "",
         G + "[[patch]]\nfeature = \"g\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n" + F +
             host_only,
         ""},
        // Derived discs.
        {"derived disc patch outside", 1, "", derived("../d.vcdiff", a, "1", a), "derived_disc patch path is unsafe"},
        {"derived patch hash case", 1, "", derived("d.vcdiff", upper, "1", a), derived_hash},
        {"derived output hash short", 1, "", derived("d.vcdiff", a, "1", std::string(63, 'a')), derived_hash},
        {"derived size 0", 1, "", derived("d.vcdiff", a, "0", a), "derived_disc output_size must be positive"},
        {"derived size -1", 1, "", derived("d.vcdiff", a, "-1", a), "derived_disc output_size must be positive"},
        {"derived size 1", 1, "", derived("d.vcdiff", a, "1", a), ""},
        {"derived condition", 1, "", derived("d.vcdiff", a, "1", a) + "when = {x = \"1\"}\n",
         "derived_disc references unknown option"},
        {"derived without its patch hash", 1, "",
         "[[derived_disc]]\npatch = \"d.vcdiff\"\noutput_size = 1\noutput_sha256 = \"" + a + "\"\n", "~patch_sha256"},
    };
    const std::string prefix = tree.path("pkg/manifest.toml").string() + ": ";
    for (const Row& row : rows) {
        const Read r = read_text(tree, manifest(row.version, row.top, row.body));
        // The empty check must come first, since the next branch reads the first character of the
        // message.
        if (row.message.empty()) {
            EXPECT_TRUE(r.ok) << row.what << ": " << r.error;
        } else if (row.message[0] == '~') {
            EXPECT_FALSE(r.ok) << row.what;
            // A missing key is reported in wording that is not pinned here. The test asks for
            // three things instead: the path prefix, the name of the key and the absence of
            // another rule's text.
            EXPECT_EQ(r.error.rfind(prefix, 0), 0u) << row.what << ": " << r.error;
            // substr(1) drops the '~' marker, so "~size" searches for "size".
            EXPECT_NE(r.error.find(row.message.substr(1)), std::string::npos) << row.what << ": " << r.error;
            // Shows that the missing key was noticed by itself, and was not read as zero or empty
            // and then refused by the verified-media rule.
            EXPECT_EQ(r.error.find(verified_bad), std::string::npos) << row.what << ": " << r.error;
        } else {
            EXPECT_FALSE(r.ok) << row.what;
            EXPECT_EQ(r.error, prefix + row.message) << row.what;
        }
    }
}
