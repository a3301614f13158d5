// Translation table files as translators write them, loaded from a folder.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/bus/text_services.h"
#include "runtime/text/text_xlate_internal.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

// One table with accepted and refused elements of several kinds. The first two entries share a
// source and the third has only German text. Of the patches, x = 1022 with w = 2 ends exactly at
// 1024, x = 1023 goes one past it, and the third has three bytes, which make no whole halfwords.
constexpr const char* kTables = R"(
[[entry]]
src_hex = "82b182f182c982bf82cd"
en = "Hello"
fr = "Bonjour"

[[entry]]
src_hex = "82b182f182c982bf82cd"
en = "Hi"
fr = "Salut"

[[entry]]
src_hex = "82a082a2"
de = "only German"

[[entry]]
src_hex = "82a482a6"
en = "In place"
ram_addr = 0x80100000

[[glyph_label]]
addr = 0x80101000
src_hex = "82a082a2"
en = "HP"

[[vram_patch]]
src_hex = "01000200"
en_hex = "03000400"
x = 1022
y = 0
w = 2
h = 1

[[vram_patch]]
src_hex = "01000200"
en_hex = "03000400"
x = 1023
y = 0
w = 2
h = 1

[[vram_patch]]
src_hex = "010002"
en_hex = "030004"
x = 0
y = 0
w = 1
h = 1

[[msg_sep]]
addr = 0x80102000
)";

TEST(XlateTables, LoadLineCountsWhatEachFileGave)
{
    TablesDir d;
    d.write("main.toml", kTables);
    d.write("broken.toml", "[[entry]\nsrc_hex = \"8140\"\n");
    d.write("notes.txt", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"x\"\n");
    d.write("upper.TOML", "[[entry]]\nsrc_hex = \"82a0\"\nen = \"x\"\n");
    const std::string line = load_tables(d, "en");
    EXPECT_EQ(line, "[xlate] loaded 3 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s) in " +
                        d.dir() + " (lang=en apply=on)\n");
    // The later of two entries with one source wins; the German-only entry has no English text.
    EXPECT_NE(debug("stats").find("\"table_entries\":2,"), std::string::npos) << debug("stats");
}

// A native language still loads the strings and in-place messages, but drops labels and patches
// and leaves the dispatch hook uninstalled.
TEST(XlateTables, NativeLanguageLoadsStringsOnlyAndAppliesNothing)
{
    TablesDir d;
    d.write("main.toml", kTables);
    EXPECT_EQ(load_tables(d, "jp"), "[xlate] loaded 3 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace from 1 file(s) in " +
                                 d.dir() + " (lang=jp apply=off)\n");
    EXPECT_EQ(g_text_dispatch_hook, nullptr);
    // A change of language alone installs the hook once something is to be applied.
    ::testing::internal::CaptureStderr();
    text_xlate_set_language("en");
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(g_text_dispatch_hook, nullptr);
    // Still three entries: Bonjour, Salut and the in-place text, which has no French and falls
    // back to English.
    EXPECT_EQ(load_tables(d, "fr"), "[xlate] loaded 3 entries + 1 glyph-labels + 1 vram-patches + 1 msg-inplace from 1 file(s) in " +
                                 d.dir() + " (lang=fr apply=on)\n");
    // "off" and the empty code are native too (the last load line is the language's own).
    for (const char* lang : {"off", ""}) {
        const std::string out = load_tables(d, lang);
        // Switching to these codes can log more than one load line, so only the text from the last
        // one on is compared.
        const std::string last = out.substr(out.rfind("[xlate] loaded"));
        EXPECT_EQ(last, "[xlate] loaded 3 entries + 0 glyph-labels + 0 vram-patches + 1 msg-inplace from 1 file(s) in " +
                            d.dir() + " (lang=" + lang + " apply=off)\n");
    }
}

// A folder that is gone empties every table and counter, and says nothing.
TEST(XlateTables, MissingFolderEmptiesEverything)
{
    TablesDir d;
    d.write("main.toml", kTables);
    load_tables(d, "en");
    text_xlate::Overlay& o = text_xlate::overlay();
    // Every load marks the capture records that now have a translation.
    std::vector<uint8_t> src;
    text_xlate::hex_to_bytes("82b182f182c982bf82cd", src);
    // Capture records are keyed by the hash of the source bytes, so a record for a known table
    // entry can be planted without running any capture.
    const uint64_t captured = text_xlate::source_hash(src.data(), uint32_t(src.size()));
    text_xlate::hex_to_bytes("82a082a2", src);
    const uint64_t untranslated = text_xlate::source_hash(src.data(), uint32_t(src.size()));
    {
        std::lock_guard<std::mutex> lock(o.mtx);
        o.inv[captured] = text_xlate::CapRec{};
        o.inv[untranslated] = text_xlate::CapRec{};
        // Set wrongly on purpose: this source has German text only, so a load for English must
        // clear the mark, not just leave it alone.
        o.inv[untranslated].xl = true;
    }
    debug("reload");
    EXPECT_TRUE(o.inv.at(captured).xl);
    EXPECT_FALSE(o.inv.at(untranslated).xl);
    ASSERT_EQ(o.glyph_pending.load(), 1);
    ASSERT_EQ(o.vram_patch_n.load(), 1);
    ASSERT_EQ(o.msg_inplace_pending.load(), 1);
    ASSERT_EQ(o.msg_sep_pending.load(), 1);
    ASSERT_NE(g_text_dispatch_hook, nullptr);
    ::testing::internal::CaptureStderr();
    text_xlate_init((d.base() + "/gone").c_str(), "en");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the reply and ignores the rest.
    EXPECT_EQ(debug("stats").rfind("{\"lang\":\"en\",\"apply\":false,\"capture\":false,\"table_entries\":0,", 0), 0u);
    EXPECT_EQ(o.glyph_labels.size() + o.vram_patches.size() + o.msg_inplace.size() + o.msg_seps.size(), 0u);
    EXPECT_EQ(o.glyph_pending.load(), 0);
    EXPECT_EQ(o.vram_patch_n.load(), 0);
    EXPECT_EQ(o.msg_inplace_pending.load(), 0);
    EXPECT_EQ(o.msg_sep_pending.load(), 0);
    EXPECT_FALSE(o.inv.at(captured).xl);
    EXPECT_EQ(g_text_dispatch_hook, nullptr);
    {
        // The overlay outlives this test, so the two planted records are taken out again.
        std::lock_guard<std::mutex> lock(o.mtx);
        o.inv.erase(captured);
        o.inv.erase(untranslated);
    }
    // A folder removed while the game runs: the next reload removes the hook too.
    load_tables(d, "en");
    ASSERT_NE(g_text_dispatch_hook, nullptr);
    // Only the translations folder goes; the overlay still remembers the path, and the reload
    // finds nothing there.
    std::filesystem::remove_all(d.dir());
    EXPECT_EQ(debug("reload"), "{\"reloaded\":true,\"entries\":0}");
    EXPECT_EQ(g_text_dispatch_hook, nullptr);
}

// Separators alone are something to apply.
TEST(XlateTables, SeparatorsAloneArmTheOverlay)
{
    TablesDir d;
    d.write("s.toml", "[[msg_sep]]\naddr = 0x80102000\n");
    EXPECT_EQ(load_tables(d, "en"), "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " +
                                 d.dir() + " (lang=en apply=on)\n");
}

// Unlike a missing folder, an existing one without tables still prints the load line, with no
// files and apply off.
TEST(XlateTables, FolderWithoutTablesLeavesTheOverlayOff)
{
    TablesDir d;
    d.write("readme.txt", "nothing here");
    EXPECT_EQ(load_tables(d, "en"), "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s) in " +
                                 d.dir() + " (lang=en apply=off)\n");
}

// The 5 stops the file: the entry before it stays loaded and is applied, the one after it is lost,
// and the file itself is not counted.
TEST(XlateTables, ElementThatIsNotATableEndsItsFileKeepingWhatCameBefore)
{
    TablesDir d;
    d.write("mixed.toml", "entry = [{src_hex = \"82a082a2\", en = \"A\"}, 5, {src_hex = \"82a482a6\", en = \"B\"}]\n");
    EXPECT_EQ(load_tables(d, "en"), "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s) in " +
                                 d.dir() + " (lang=en apply=on)\n");
    // The same for every kind of element.
    for (const char* key : {"glyph_label", "vram_patch", "msg_sep"}) {
        // Takes over d's folder, as both are named after the same test, so bad.toml is the only
        // table there.
        TablesDir k;
        k.write("bad.toml", std::string("entry = [{src_hex = \"82a0\", en = \"x\"}]\n") + key + " = [5]\n");
        EXPECT_NE(load_tables(k, "en").find(" from 0 file(s) "), std::string::npos) << key;
    }
}

// A key of the wrong type reads as its default, and a root key that holds no
// array is passed over: the rest of the file still loads and counts.
TEST(XlateTables, WrongTypesReadAsTheirDefaults)
{
    TablesDir d;
    d.write("typed.toml", R"(
glyph_label = 5
vram_patch = "not an array"
entry = [
  {src_hex = 5, en = "A"},
  {src_hex = "82a0", en = 1},
  {src_hex = "82a2", en = "B", ram_addr = "80100000", term = 3},
  {src_hex = "82a4", en = "C", fr = 1},
  {src_hex = "82a6"},
]
msg_sep = [{addr = "x"}, {addr = 0x80102000}]
)");
    // A syntax error drops the whole file, including the complete entry before it. That differs
    // from an element of the wrong type, which keeps what came earlier.
    d.write("broken.toml", "[[entry]]\nsrc_hex = \"82a8\"\nen = \"D\"\n[[entry\n");
    EXPECT_EQ(load_tables(d, "en"), "[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 "
                                    "file(s) in " + d.dir() + " (lang=en apply=on)\n");
    EXPECT_NE(debug("stats").find("\"table_entries\":2,"), std::string::npos) << debug("stats");
    EXPECT_EQ(text_xlate::overlay().msg_seps.size(), 1u) << "a separator address that is no integer is 0";
    // A language key that is not a string does not fall back to "en"; a
    // missing one does.
    EXPECT_EQ(load_tables(d, "fr"), "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 "
                                    "file(s) in " + d.dir() + " (lang=fr apply=on)\n");
}

// Four source bytes give a width of 4. The second label asks for 3, less than its source, and is
// refused, so the reply lists a single label with its quotes escaped.
TEST(XlateTables, GlyphLabelWidthDefaultsToItsSourceLength)
{
    TablesDir d;
    d.write("g.toml", R"(
[[glyph_label]]
addr = 0x80101000
src_hex = "82a082a2"
en = "Say \"hi\""

[[glyph_label]]
addr = 0x80101010
src_hex = "82a082a2"
width = 3
en = "too narrow"
)");
    load_tables(d, "en");
    EXPECT_EQ(debug("glyph"), R"([{"addr":"80101000","width":4,"patched":false,"en":"Say \"hi\""}])");
}

TEST(XlateTables, GlyphLabelWiderThanGuestRamIsRefusedNamingItsLine)
{
    TablesDir d;
    d.write("t.toml", "[[glyph_label]]\naddr=0x80100000\nsrc_hex=\"00\"\nen=\"Z\"\nwidth=4294967295\n"
                      "[[glyph_label]]\naddr=0x80100010\nsrc_hex=\"00\"\nen=\"Z\"\nwidth=-2\n"
                      "[[glyph_label]]\naddr=0x80100020\nsrc_hex=\"00\"\nen=\"Z\"\nwidth=8388608\n"
                      // Labels without an address or a source are passed over before their width is read.
                      "[[glyph_label]]\nsrc_hex=\"00\"\nen=\"Z\"\nwidth=4294967295\n"
                      "[[glyph_label]]\naddr=0x80100030\nen=\"Z\"\nwidth=4294967295\n");
    const std::string err = load_tables(d, "en");
    // Looks for a further width message after the one for -2, which the last two labels would
    // cause. If the -2 message were absent this would pass unnoticed, so its presence is checked
    // separately below.
    EXPECT_EQ(err.find("glyph label width", err.find("width -2 is negative")), std::string::npos) << err;
    EXPECT_NE(err.find("t.toml line 5: glyph label width 4294967295 is larger than guest RAM (8388608 bytes); the "
                       "label is ignored\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("t.toml line 10: glyph label width -2 is negative"), std::string::npos) << err;
    EXPECT_EQ(debug("glyph"), R"([{"addr":"80100020","width":8388608,"patched":false,"en":"Z"}])");
}

// Decoding goes pair by pair and stops at the first pair that is not hex, keeping the bytes before
// it. A lone last digit is dropped: "abc" gives 0xAB.
TEST(XlateTables, HexDecoding)
{
    struct Case {
        const char* hex;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"82a0zz82", {0x82, 0xA0}}, {"abc", {0xAB}}, {"a", {}}, {"", {}}, {"0A0b", {0x0A, 0x0B}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        text_xlate::hex_to_bytes(c.hex, out);
        EXPECT_EQ(out, c.bytes) << c.hex;
    }
    // Every character against the hex digits, first and second in a pair; the
    // same vector is reused, so each decode starts empty.
    std::vector<uint8_t> out = {0x55};
    for (int ch = 1; ch < 256; ++ch) {
        const char c = char(ch);
        // Where char is signed, codes above 127 become negative and fail all three ranges, so they
        // count as non-digits either way.
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const uint8_t v = digit ? uint8_t(std::stoi(std::string(1, c), nullptr, 16)) : 0;
        // As first digit the character gives the high half, so '7' with '0' is 0x70. Below it is
        // the second digit after '1', giving 0x17. A bad character in either place yields no byte
        // at all.
        text_xlate::hex_to_bytes(std::string{c, '0'}, out);
        EXPECT_EQ(out, digit ? std::vector<uint8_t>{uint8_t(v << 4)} : std::vector<uint8_t>{}) << ch;
        text_xlate::hex_to_bytes(std::string{'1', c}, out);
        EXPECT_EQ(out, digit ? std::vector<uint8_t>{uint8_t(0x10 | v)} : std::vector<uint8_t>{}) << ch;
    }
    std::vector<uint16_t> half;
    // Halfwords are read low byte first, so the bytes 34 12 become 0x1234.
    text_xlate::hex_to_halfwords("3412cdab", half);
    EXPECT_EQ(half, (std::vector<uint16_t>{0x1234, 0xABCD}));
    // Three bytes give an empty result, not one halfword with a rest. Patches with odd pixel data
    // are refused because of this.
    text_xlate::hex_to_halfwords("341256", half);
    EXPECT_TRUE(half.empty());
}

// "FFFF" is recognised but the mixed-case "Ffff" is not. Unknown text and values that are no
// string fall back to the zero terminator.
TEST(XlateTables, TerminatorKinds)
{
    TablesDir d;
    d.write("t.toml", R"(
[[entry]]
src_hex = "8140"
en = "a"
term = "FFFF"
ram_addr = 0x80100000
[[entry]]
src_hex = "8141"
en = "a"
term = "Ffff"
ram_addr = 0x80100010
[[entry]]
src_hex = "8142"
en = "a"
term = "none"
ram_addr = 0x80100020
[[entry]]
src_hex = "8143"
en = "a"
term = 2
ram_addr = 0x80100030
)");
    load_tables(d, "en");
    // The messages are expected in file order, so the indexes below match the tables above.
    const auto& m = text_xlate::overlay().msg_inplace;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].term, text_xlate::TERM_FFFF);
    EXPECT_EQ(m[1].term, text_xlate::TERM_NUL);
    EXPECT_EQ(m[2].term, text_xlate::TERM_NONE);
    EXPECT_EQ(m[3].term, text_xlate::TERM_NUL);
}

// With no bytes the seed comes back unchanged, and a null pointer is fine at length 0. For one
// byte the XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1.
TEST(XlateTables, SourceHashIsFnv1aFromTheOverlaySeed)
{
    EXPECT_EQ(text_xlate::source_hash(nullptr, 0), 0x14650fb0739d0383ull);
    const uint8_t a = 'a';
    EXPECT_EQ(text_xlate::source_hash(&a, 1), (0x14650fb0739d0383ull ^ 'a') * 0x100000001b3ull);
}

}  // namespace

namespace {

// The whole load line for one file that holds only the given text.
std::string line_for(const std::string& text, const char* lang = "en")
{
    TablesDir d;
    d.write("one.toml", text);
    const std::string line = load_tables(d, lang);
    const std::string tail = " in " + d.dir();
    const size_t at = line.find(tail);
    // Without the folder name the whole log is returned, so a failed comparison shows what was
    // printed.
    return at == std::string::npos ? line : line.substr(0, at);
}

}  // namespace

// Each acceptance rule of a glyph label and of a VRAM patch, one broken at a time.
TEST(XlateTables, EachAcceptanceRuleOfLabelsAndPatches)
{
    struct Case {
        const char* element;
        bool accepted;
    };
    // The undecodable source "zz" appears twice. With width = 2 given, the label cannot fail for
    // lack of width, so the empty source alone must refuse it.
    const Case labels[] = {
        {"addr = 0x80101000\nsrc_hex = \"82a0\"\nen = \"HP\"", true},
        {"src_hex = \"82a0\"\nen = \"HP\"", false},
        {"addr = 0x80101000\nen = \"HP\"", false},
        {"addr = 0\nsrc_hex = \"82a0\"\nen = \"HP\"", false},
        {"addr = \"80101000\"\nsrc_hex = \"82a0\"\nen = \"HP\"", false},
        {"addr = 0x80101000\nsrc_hex = \"zz\"\nen = \"HP\"", false},
        {"addr = 0x80101000\nsrc_hex = \"zz\"\nen = \"HP\"\nwidth = 2", false},
        {"addr = 0x80101000\nsrc_hex = \"82a0\"", false},
        {"addr = 0x80101000\nsrc_hex = \"82a0\"\nen = \"HP\"\nwidth = 0", false},
        {"addr = 0x80101000\nsrc_hex = \"82a0\"\nen = \"HP\"\nwidth = 1", false},
        {"addr = 0x80101000\nsrc_hex = \"82a0\"\nen = \"HP\"\nwidth = 2", true},
        {"addr = 0x80101000\nsrc_hex = \"82a0\"\nen = \"HP\"\nwidth = 8388608", true},
    };
    for (const Case& c : labels)
        EXPECT_EQ(line_for(std::string("[[glyph_label]]\n") + c.element + "\n"),
                  std::string("[xlate] loaded 0 entries + ") + (c.accepted ? "1" : "0") +
                      " glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)")
            << c.element;

    const std::string pixels = "src_hex = \"01000200\"\nen_hex = \"03000400\"\n";
    // The cases that omit w or h use 2 for the other, so a default of 1 would fit the two
    // halfwords exactly. They are refused because the key is missing, not because the size is
    // wrong.
    const Case patches[] = {
        {"x = 0\ny = 0\nw = 2\nh = 1", true},
        {"y = 0\nw = 2\nh = 1", false},
        {"x = 0\nw = 2\nh = 1", false},
        {"x = 0\ny = 0\nh = 2", false},
        {"x = 0\ny = 0\nw = 2", false},
        {"x = -1\ny = 0\nw = 2\nh = 1", false},
        {"x = 0\ny = -1\nw = 2\nh = 1", false},
        {"x = 1022\ny = 511\nw = 2\nh = 1", true},
        {"x = 1023\ny = 0\nw = 2\nh = 1", false},
        {"x = 0\ny = 0\nw = 1\nh = 2", true},
        {"x = 0\ny = 511\nw = 1\nh = 2", false},
        {"x = 0\ny = 0\nw = 4\nh = 1", false},
        {"x = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"0100\"", false},
        {"x = 0\ny = 0\nw = 2\nh = 1\nen_hex = \"030004\"", false},
    };
    for (const Case& c : patches) {
        // Elements that bring their own src_hex or en_hex get only the opposite key added; the
        // others get both.
        std::string element = c.element;
        // A later key of the same name would be a TOML error: the odd replacement replaces the even one.
        const std::string source = element.find("en_hex") != std::string::npos ? "src_hex = \"01000200\"\n"
                                   : element.find("src_hex") != std::string::npos ? "en_hex = \"03000400\"\n"
                                                                                 : pixels;
        EXPECT_EQ(line_for("[[vram_patch]]\n" + source + element + "\n"),
                  std::string("[xlate] loaded 0 entries + 0 glyph-labels + ") + (c.accepted ? "1" : "0") +
                      " vram-patches + 0 msg-inplace from 1 file(s)")
            << c.element;
    }
    // An empty patch is no patch, even with empty pixels.
    EXPECT_EQ(line_for("[[vram_patch]]\nsrc_hex = \"\"\nen_hex = \"\"\nx = 0\ny = 0\nw = 0\nh = 1\n"),
              "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)");
    EXPECT_EQ(line_for("[[vram_patch]]\nsrc_hex = \"\"\nen_hex = \"\"\nx = 0\ny = 0\nw = 1\nh = 0\n"),
              "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)");
    // The language's own replacement first, else English's; neither: no patch.
    EXPECT_EQ(line_for("[[vram_patch]]\nsrc_hex = \"0100\"\nfr_hex = \"0300\"\nen_hex = \"03\"\nx = 0\ny = 0\nw = 1\nh = 1\n",
                       "fr"),
              "[xlate] loaded 0 entries + 0 glyph-labels + 1 vram-patches + 0 msg-inplace from 1 file(s)");
    EXPECT_EQ(line_for("[[vram_patch]]\nsrc_hex = \"0100\"\nx = 0\ny = 0\nw = 1\nh = 1\n"),
              "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)");
}
