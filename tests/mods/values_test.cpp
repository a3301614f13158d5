/*
 * Checks the text and file rules of the mod code: ids, versions, hex bytes, digests, web
 * addresses, archive names, size-limited reads, option values and conditions. Most tests run rows
 * of accepted and refused texts through one function and stream the text, so a failing row names
 * itself. Refused rows often sit one character outside an allowed range, and several tests also
 * pin what a refusal leaves in the output. The file test differs: it grows and cuts one sparse
 * file in place, so its steps depend on their order.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "mods/mod_values.h"
#include "mods/mod_zip.h"
#include "tests/config/temp_tree.h"

using namespace LumivaneV4;

TEST(ModValues, IdRule)
{
    // The dot is barred only at the two ends, so a..b passes, while a hyphen or underscore may
    // stand first, last or alone.
    for (const char* id : {"a", "a.b", "a..b", "-x", "_", "x-", "psx.hd-textures", "0"})
        EXPECT_TRUE(valid_mod_id(id)) << id;
    // Backtick and { border a to z in ASCII, / and : border the digits, and a comma and ^ come
    // just before the hyphen and underscore, so a range check off by one fails here.
    for (const char* id : {"", ".a", "a.", "A", "a b", "a/b", "é", "a{", "a~", "a`", "a/", "a:", "a,", "a^"})
        EXPECT_FALSE(valid_mod_id(id)) << id;
    // The length limit is 96 and includes 96 itself.
    EXPECT_TRUE(valid_mod_id(std::string(96, 'a')));
    EXPECT_FALSE(valid_mod_id(std::string(97, 'a')));
}

TEST(ModValues, SemanticVersions)
{
    const ModSemver v = parse_semver("1.2.3-beta.1");
    EXPECT_TRUE(v.valid);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.patch, 3);
    EXPECT_EQ(v.prerelease, "beta.1");
    // Looser than the semantic version standard: an empty prerelease after the hyphen is accepted,
    // and so are leading zeros, which makes 002 read as 2.
    EXPECT_TRUE(parse_semver("1.2.3-").valid);
    EXPECT_EQ(parse_semver("01.002.3").minor, 2);
    // The long number is one above the largest int64_t, so overflow must make the version invalid
    // instead of wrapping. Build metadata after a plus is refused too.
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.3.", "1..3", "v1.2.3", "1.2.3+b", "9223372036854775808.0.0", ""})
        EXPECT_FALSE(parse_semver(bad).valid) << bad;
    // A cut of a longer text ends where the cut does, not at the next non-digit.
    const ModSemver cut = parse_semver(std::string_view("1.2.34").substr(0, 5));
    EXPECT_TRUE(cut.valid);
    // The view holds 1.2.3 although a 4 follows in memory. A parser that ran on to the terminator
    // would give 34.
    EXPECT_EQ(cut.patch, 3);

    struct Order {
        const char *a, *b;
        int sign;
    };
    // Two versions compare by number, so 1.10.0 is above 1.9.0, and a prerelease sorts below its
    // release. Prerelease parts compare as text: beta.10 is below beta.2 because 1 sorts before 2.
    // If a side lacks three parts, the whole texts are compared, which puts 1.2 above 1.10.0.
    for (const Order& o : std::vector<Order>{{"1.2.3-rc.1", "1.2.3", -1},
                                             {"1.10.0", "1.9.0", 1},
                                             {"01.2.3", "1.2.3", 0},
                                             {"1.0.0-beta.10", "1.0.0-beta.2", -1},
                                             {"1.2", "1.10.0", 1},
                                             {"1.0", "1.0.0", -1},
                                             {"1.2", "1.2", 0},
                                             {"1.10.0", "1.2", -1},
                                             {"1.2.3", "1.2.3-rc.1", 1},
                                             {"1.0.0-a", "1.0.0-a", 0}}) {
        const int c = compare_semver(o.a, o.b);
        // Only the sign of the comparison matters; this reduces it to -1, 0 or 1.
        EXPECT_EQ((c > 0) - (c < 0), o.sign) << o.a << " vs " << o.b;
    }

    struct Req {
        const char *version, *requirement;
        bool ok;
    };
    // An empty requirement and * accept even a text that is no version. The caret asks for the
    // same major number and no lower version, so ^0.2.0 takes 0.9.0. There is no = operator:
    // =1.0.0 is matched as it stands and fails. In ">= 1.0.0" the bound keeps its blank and is no
    // version, so texts are compared, and 0.1.0 wins because a blank sorts before 0.
    for (const Req& r : std::vector<Req>{{"0.0.1", "", true},
                                         {"x", "*", true},
                                         {"1.0.0-rc.1", ">=1.0.0", false},
                                         {"1.0.0", ">=1.0.0", true},
                                         {"1.0.0", "<=1.0.0", true},
                                         {"1.0.1", "<1.0.0", false},
                                         {"1.0.1", "<=1.0.0", false},
                                         {"0.9.9", "<=1.0.0", true},
                                         {"1.0.0", "<1.0.0", false},
                                         {"0.9.0", "<1.0.0", true},
                                         {"1.0.0-rc.1", "<1.0.0", true},
                                         {"2.0.0", ">1.0.0", true},
                                         {"1.0.0", ">1.0.0", false},
                                         {"1.0.1", ">1.0.0", true},
                                         {"1.9.9", "^1.2.0", true},
                                         {"1.1.0", "^1.2.0", false},
                                         {"2.0.0", "^1.2.0", false},
                                         {"0.9.0", "^0.2.0", true},
                                         {"1.2", "^0.0.0", false},  // a caret needs both texts to be versions
                                         {"0.1.0", "^0.1", false},
                                         {"0.1.0", ">= 1.0.0", true},  // against a bound beginning with a blank
                                         {"1.0.0", "=1.0.0", false},
                                         {"1.0.0", "1.0.0", true}})
        EXPECT_EQ(version_satisfies(r.version, r.requirement), r.ok) << r.version << " " << r.requirement;
}

TEST(ModValues, TextFormats)
{
    std::vector<uint8_t> bytes;
    // Digits come in pairs of either case, with blanks or underscores between the pairs.
    EXPECT_TRUE(parse_hex_bytes("DE ad_BE\tef", bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    // An odd digit leaves half a byte, and the x of a 0x prefix is not a hex digit; both refuse
    // the whole text.
    EXPECT_FALSE(parse_hex_bytes("abc", bytes));
    EXPECT_FALSE(parse_hex_bytes("0x12", bytes));
    EXPECT_TRUE(parse_hex_bytes("", bytes));
    // Empty text is a success with no bytes, so the four bytes from the first call must be gone.
    EXPECT_TRUE(bytes.empty());
    // Every blank byte separates; the digit ranges end where they should.
    EXPECT_TRUE(parse_hex_bytes("01\n23\v45\f67\r89 aF_Af\t09", bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAF, 0xAF, 0x09}));
    // These characters border the three digit ranges 0 to 9, A to F and a to f. The last two rows
    // put the bad one first in its pair.
    for (const char* bad : {"0g", "0G", "0/", "0:", "0@", "0`", "g0", ":0"}) {
        EXPECT_FALSE(parse_hex_bytes(bad, bytes)) << bad;
        // Eight is the count left by the last successful call.
        EXPECT_EQ(bytes.size(), 8u) << bad;  // a refused text leaves the output alone
    }

    struct Encoding {
        const char* name;
        ModValueEncoding encoding;
        uint64_t width, max;
    };
    // The MIPS form is 8 bytes wide because a 32-bit value is split over two 4-byte instructions,
    // lui for the upper 16 bits and ori for the lower 16. Its maximum is therefore the same as
    // that of u32le.
    for (const Encoding& row : {Encoding{"u8", ModValueEncoding::U8, 1, 255},
                                Encoding{"u16le", ModValueEncoding::U16le, 2, 65535},
                                Encoding{"u32le", ModValueEncoding::U32le, 4, 4294967295u},
                                Encoding{"mips_lui_ori_u32", ModValueEncoding::MipsLuiOriU32, 8, 4294967295u}}) {
        // Starts on a value other than the expected one, so a parser that returns true without
        // writing its output fails.
        ModValueEncoding parsed = row.encoding == ModValueEncoding::U8 ? ModValueEncoding::U32le : ModValueEncoding::U8;
        EXPECT_TRUE(parse_value_encoding(row.name, parsed)) << row.name;
        EXPECT_EQ(parsed, row.encoding) << row.name;
        EXPECT_EQ(value_encoding_width(row.encoding), row.width) << row.name;
        EXPECT_EQ(value_encoding_max(row.encoding), row.max) << row.name;
    }
    const std::pair<const char*, ModIntegerPredicateOp> ops[] = {
        {"eq", ModIntegerPredicateOp::Eq}, {"ne", ModIntegerPredicateOp::Ne}, {"lt", ModIntegerPredicateOp::Lt},
        {"le", ModIntegerPredicateOp::Le}, {"gt", ModIntegerPredicateOp::Gt}, {"ge", ModIntegerPredicateOp::Ge}};
    for (const auto& [name, op] : ops) {
        // The same trick: eq starts from Ge and the other names start from Eq.
        ModIntegerPredicateOp parsed = op == ModIntegerPredicateOp::Eq ? ModIntegerPredicateOp::Ge : ModIntegerPredicateOp::Eq;
        EXPECT_TRUE(parse_integer_predicate_op(name, parsed)) << name;
        EXPECT_EQ(parsed, op) << name;
    }
    ModIntegerPredicateOp op = ModIntegerPredicateOp::Lt;
    // Names must match exactly, in lower case and without a trailing blank, and a refused name
    // leaves the output at Lt.
    for (const char* bad : {"EQ", "==", "", "eq "}) EXPECT_FALSE(parse_integer_predicate_op(bad, op)) << bad;
    EXPECT_EQ(op, ModIntegerPredicateOp::Lt);

    ModValueEncoding e = ModValueEncoding::U8;
    EXPECT_TRUE(parse_value_encoding("u32le", e));
    EXPECT_EQ(e, ModValueEncoding::U32le);
    // Both refusals must leave the U32le of the successful call in place. A 16-bit name without
    // its byte order is not known.
    EXPECT_FALSE(parse_value_encoding("U8", e));
    EXPECT_FALSE(parse_value_encoding("u16", e));
    EXPECT_EQ(e, ModValueEncoding::U32le);

    const std::string sha(64, 'a');
    EXPECT_TRUE(valid_sha256_text(sha));
    // One upper-case digit is enough to refuse a digest, so digests can be compared as plain text.
    EXPECT_FALSE(valid_sha256_text(std::string(63, 'a') + "A"));
    EXPECT_FALSE(valid_sha256_text(std::string(63, 'a')));
    EXPECT_FALSE(valid_sha256_text(std::string(65, 'a')));
    // 32 + 16 + 16 makes the 64 characters, built from the edge digits 0, 9 and f.
    EXPECT_TRUE(valid_sha256_text(std::string(32, '0') + std::string(16, '9') + std::string(16, 'f')));
    // The bad character comes last, so a check that stops before the 64th position would miss it.
    for (char c : {'/', ':', '`', 'g', 'F', ' '}) EXPECT_FALSE(valid_sha256_text(std::string(63, '0') + c)) << c;
    // The well-known SHA-256 test value for abc, which also pins the lower-case output.
    EXPECT_EQ(fingerprint_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // This looser check looks for a lower-case scheme and does not ask for a host.
    EXPECT_TRUE(valid_web_url("http://"));
    EXPECT_FALSE(valid_web_url("HTTP://x"));
    // The reader accepts a bare scheme; nothing may open a link without a host.
    for (const char* url : {"https://example.org", "http://example.org:8080/x?y", "https://u@host"})
        EXPECT_TRUE(openable_web_url(url)) << url;
    // An @ after the ? or # belongs to the query or fragment and does not spoil the host h; two @
    // signs before the path are accepted as well.
    for (const char* url : {"http://h?q@x", "http://h#@x", "http://a@b@host/p"}) EXPECT_TRUE(openable_web_url(url)) << url;
    // A port or a user name alone is no host. Blanks and control bytes are refused even in the
    // path, as the last row shows.
    for (const char* url : {"http://", "https:///path", "http://:80/", "https://user@/x", "https://a b", "ftp://x",
                            "http://u@:80", "http://?x", "http://#x", "http://a\x7f", "http://a\x01", "http://a/\x1f"})
        EXPECT_FALSE(openable_web_url(url)) << url;
}

TEST(ModValues, PackageRelativePaths)
{
    // Climbing is fine while the name stays below its root, so a/../b passes. A colon means a
    // drive only after a single letter; 1, @, [, backtick and { lie just outside the letter
    // ranges.
    for (const char* p : {"a/b.bin", "a/../b", "a\\b", "a//b", "1:x", "@:x", "[:x", "`:x", "{:x", "ab:", "a"})
        EXPECT_TRUE(safe_archive_name(p)) << p;
    // a/../../b goes down one level and up two, which leaves the root. a/.. and . name the root
    // itself and no file in it, so they are refused as well.
    for (const char* p : {"/a", "\\a", "C:x", "a:x", "A:x", "z:x", "Z:x", "a:", "../a", "a/..", ".", "a/", "a/../../b", ""})
        EXPECT_FALSE(safe_archive_name(p)) << p;
    EXPECT_TRUE(safe_archive_name(std::string(512, 'a')));
    EXPECT_FALSE(safe_archive_name(std::string(513, 'a')));
    // The explicit length of 7 keeps the zero byte and what follows it. C file calls would stop at
    // that byte and see only a/.. there.
    EXPECT_FALSE(safe_archive_name(std::string("a/..\0/b", 7)));
    // A one-letter name is only what it is given, not a drive with what follows it in memory.
    EXPECT_TRUE(safe_archive_name(std::string_view("a:x", 1)));

    // One name of the store: a version such as 1.0.0-rc.1 is one, anything that separates or climbs is not.
    for (const char* p : {"1.0.0", "1.0.0-rc.1", "1.0.0-..", "...", "a b", "caf\xc3\xa9"})
        EXPECT_TRUE(plain_path_component(p)) << p;
    // Dots are barred only as the whole name . or .., so three dots passed above. Tab and 0x7f are
    // control bytes, while the bytes of a UTF-8 letter are allowed.
    for (const char* p : {"", ".", "..", "a/b", "/a", "a\\b", "1.0.0-x/../..", "a\tb", "a\x7f"})
        EXPECT_FALSE(plain_path_component(p)) << p;
    EXPECT_FALSE(plain_path_component(std::string("a\0b", 3)));
    // The limit is 255 bytes, the usual longest file name on Linux file systems.
    EXPECT_TRUE(plain_path_component(std::string(255, 'a')));
    EXPECT_FALSE(plain_path_component(std::string(256, 'a')));
}

TEST(ModValues, ReadFileLimit)
{
    TempTree tree;
    std::vector<uint8_t> out;
    std::string error;
    // Starts empty; truncate then sets the size without writing data, so the large file takes
    // almost no disk space.
    const std::filesystem::path big = tree.write("big.bin", "");
    // One byte over the limit, as a sparse file: refused before any byte is read.
    ASSERT_EQ(truncate(big.c_str(), off_t(kModFileReadLimit) + 1), 0);
    EXPECT_FALSE(read_file(big, out, &error));
    EXPECT_EQ(error, "archive is too large");
    EXPECT_FALSE(read_file(tree.path("none"), out, &error));
    EXPECT_EQ(error, "cannot open " + tree.path("none").string());
    // Exactly the limit is read whole.
    ASSERT_EQ(truncate(big.c_str(), off_t(kModFileReadLimit)), 0);
    ASSERT_TRUE(read_file(big, out, &error)) << error;
    EXPECT_EQ(out.size(), kModFileReadLimit);
    // Swapping with an empty vector gives the memory back, whereas clear would keep the full
    // capacity for the rest of the test.
    std::vector<uint8_t>().swap(out);
    // Over the limit again, because the loop over refused files below expects big.bin to fail.
    ASSERT_EQ(truncate(big.c_str(), off_t(kModFileReadLimit) + 1), 0);
    // A device node in a package is not a file to read (made only where the test may make one).
    const std::filesystem::path device = tree.path("disk");
    // Making a device node needs privileges. Where mknod fails these checks are skipped, and the
    // list below leaves the node out as well.
    if (mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        EXPECT_FALSE(read_file(device, out, &error));
        EXPECT_EQ(error, "cannot open " + device.string());
    }
    // A null error pointer is allowed.
    EXPECT_TRUE(read_file(tree.write("small", "xyz"), out, nullptr));
    EXPECT_EQ(out.size(), 3u);

    // An archive is read piece by piece, with the same refusals; one cut
    // short after it opened gives a read error for what it no longer has.
    std::vector<std::string> refused = {"big.bin", "none"};
    if (std::filesystem::exists(device)) refused.push_back("disk");
    for (const std::string& name : refused) {
        ZipFile archive;
        std::string archive_error;
        EXPECT_FALSE(archive.open(tree.path(name), &archive_error));
        EXPECT_FALSE(read_file(tree.path(name), out, &error));
        // Opening an archive and reading a file must refuse with the same text, so a user sees one
        // message whichever way was taken.
        EXPECT_EQ(archive_error, error) << name;
    }
    ASSERT_EQ(truncate(big.c_str(), off_t(kModFileReadLimit)), 0);
    {
        // The inner scope closes this archive before descriptors are counted below.
        ZipFile at_limit;
        ASSERT_TRUE(at_limit.open(big, &error)) << error;
        EXPECT_EQ(at_limit.size(), kModFileReadLimit);
    }
    const std::filesystem::path small = tree.write("small", "xyz");
    // Opening again or going away closes the file; a failed open leaves nothing to read.
    const auto open_files = [] {
        // Counts the entries of /proc/self/fd. The iterator holds a descriptor of its own while it
        // runs, but that adds one to each count and cancels out in the comparisons.
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    const size_t files = open_files();
    {
        ZipFile reopened;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(reopened.open(small, nullptr));
        // Three opens in a row must hold one descriptor, not three.
        EXPECT_EQ(open_files(), files + 1);
        EXPECT_FALSE(reopened.open(tree.path("none"), nullptr));
        // The failed open has dropped the earlier archive too, so its old size is gone.
        EXPECT_EQ(reopened.size(), 0u);
        // Opened once more so that the destructor has a file to close before the last count.
        ASSERT_TRUE(reopened.open(small, nullptr));
    }
    EXPECT_EQ(open_files(), files);
    ZipFile archive;
    ASSERT_TRUE(archive.open(small, nullptr));
    ASSERT_EQ(archive.size(), 3u);
    uint8_t bytes[3];
    ASSERT_TRUE(archive.read(0, 3, bytes, nullptr));
    EXPECT_EQ(std::string(bytes, bytes + 3), "xyz");
    // The archive keeps the size of 3 it had when opened, while the file now has one byte. Reading
    // that byte works; reading three must fail instead of returning a short result.
    ASSERT_EQ(truncate(small.c_str(), 1), 0);
    EXPECT_TRUE(archive.read(0, 1, bytes, &error));
    EXPECT_FALSE(archive.read(0, 3, bytes, &error));
    EXPECT_EQ(error, "cannot read " + small.string());
}

TEST(ModValues, OptionValuesAndOrderedIntegers)
{
    ModOption n;
    n.feature = "f";
    n.id = "n";
    n.label = "Count";
    n.type = ModOptionType::Integer;
    n.max = 10;
    n.step = 5;
    for (const char* v : {"0", "5", "10"}) EXPECT_TRUE(valid_option_value(n, v)) << v;
    // 05, +5, a leading blank and -0 are other spellings of numbers in range. They are refused so
    // that a value has one text; 3 is off the step and 15 is over the maximum.
    for (const char* v : {"3", "05", "+5", " 5", "15", "-0", ""}) EXPECT_FALSE(valid_option_value(n, v)) << v;
    ModOption from_negative = n;
    from_negative.min = -4;
    from_negative.step = 3;
    // Steps count from the minimum, not from zero: -4, -1, 2, 5, 8. So 0 is refused, being 4 above
    // the minimum, and 11 would be on a step but exceeds 10.
    for (const char* v : {"-4", "-1", "2", "8"}) EXPECT_TRUE(valid_option_value(from_negative, v)) << v;
    for (const char* v : {"-5", "0", "11"}) EXPECT_FALSE(valid_option_value(from_negative, v)) << v;
    ModOption no_step = n;
    no_step.step = 0;  // never read from a manifest (steps are at least 1), but must not divide by zero
    EXPECT_FALSE(valid_option_value(no_step, "0"));
    ModOption flag = n;
    flag.type = ModOptionType::Boolean;
    for (const char* v : {"true", "false"}) EXPECT_TRUE(valid_option_value(flag, v)) << v;
    for (const char* v : {"True", "1", "0", ""}) EXPECT_FALSE(valid_option_value(flag, v)) << v;
    int64_t parsed = 0;
    EXPECT_FALSE(parse_canonical_int64("007", parsed));
    // The number is written although the text is refused for its zeros, so callers must go by the
    // result and not by the output.
    EXPECT_EQ(parsed, 7);
    // The smallest int64_t has a magnitude one above the largest, so a parser that negates at the
    // end would overflow on it.
    EXPECT_TRUE(parse_canonical_int64("-9223372036854775808", parsed));
    // Only the text given is read, not what follows it in memory.
    EXPECT_TRUE(parse_canonical_int64(std::string_view("123", 2), parsed));
    EXPECT_EQ(parsed, 12);
    EXPECT_FALSE(parse_canonical_int64("9223372036854775808", parsed));

    ModPackage p;
    for (const char* id : {"a", "b", "c"}) {
        ModOption o = n;
        o.id = id;
        o.label = std::string("L") + id;
        p.options.push_back(o);
    }
    ModConstraint k;
    k.feature = "f";
    k.options = {"a", "b", "c"};
    const std::map<std::string, std::string> values = {{"a", "1"}, {"b", "1"}, {"c", "2"}};
    // The lookup refers to the map above, and at throws for an id that is not in it.
    const ModValueLookup lookup = [&](const std::string& id) { return values.at(id); };
    std::string message;
    // The direction is still the default, which accepts 1, 1, 2: values may rise or stay equal.
    EXPECT_TRUE(constraint_satisfied(p, k, lookup, &message));
    k.direction = ModOrderDirection::Nonincreasing;
    EXPECT_FALSE(constraint_satisfied(p, k, lookup, &message));
    // a and b are equal and pass; b is 1 and c is 2, so that pair fails. The message uses the
    // labels, not the ids.
    EXPECT_EQ(message, "Lb must be greater than or equal to Lc");
    k.options = {"a", "zz"};
    const ModValueLookup text = [](const std::string& id) { return id == "a" ? std::string("1") : std::string("x"); };
    EXPECT_FALSE(constraint_satisfied(p, k, text, &message));
    // zz gives x, which is no integer, so no order can be checked.
    EXPECT_EQ(message, "constraint references a non-integer value");
}

TEST(ModValues, Conditions)
{
    ModOption mode;
    mode.feature = "f";
    mode.id = "mode";
    mode.type = ModOptionType::Choice;
    mode.choices = {{"a", "A"}, {"b", "B"}};
    const std::vector<ModOption> options = {mode};
    // Returns the text of the exception, or an empty string on success. Parsing is inside the try,
    // so a mistake in the TOML text would also show up as a failed comparison.
    auto read = [&](const std::string& text, ModConditions& out) -> std::string {
        try {
            std::istringstream in(text);
            read_conditions(toml::parse(in, "t.toml"), options, "f", out, "patch");
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    ModConditions c;
    EXPECT_EQ(read("when_option = \"mode\"\nwhen_value = \"a\"\nwhen = {mode = \"a\"}\n", c), "");
    // The pair form and the table form state the same condition, and the result is one entry
    // instead of a conflict.
    EXPECT_EQ(c, (ModConditions{{"mode", "a"}}));
    // Cleared between cases so that nothing an earlier one stored can affect the next.
    c.clear();
    EXPECT_EQ(read("when_option = \"mode\"\nwhen_value = \"a\"\nwhen = {mode = \"b\"}\n", c),
              "patch has conflicting conditions for mode");
    c.clear();
    EXPECT_EQ(read("when_option = \"mode\"\n", c), "patch condition requires both when_option and when_value");
    c.clear();
    EXPECT_EQ(read("when = {other = \"a\"}\n", c), "patch references unknown option");
    c.clear();
    // c is not among the choices a and b; the value is checked against the option itself.
    EXPECT_EQ(read("when = {mode = \"c\"}\n", c), "patch condition has invalid option value");
}
