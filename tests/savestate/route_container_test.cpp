// "PSXRTI3" containers written by an independent Python writer, read by the
// replay and route readers: accepted files and every refusal that matters.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/savestate/route_container.h"
#include "tests/config/temp_tree.h"

namespace {

const std::string kPin = "0123456789abcdef0123456789abcdef01234567";
const std::string kDigest = std::string(64, 'a');

std::string identity(const std::string& pin = kPin)
{
    return R"({"tag":2147483905,"kind":"text","value":")" + pin +
           R"("},{"tag":2147483906,"kind":"text","value":"SLUS_000.01"},)"
           R"({"tag":2147483908,"kind":"text","value":"SCPH1001"},{"tag":2147483909,"kind":"text","value":"hle"},)"
           R"({"tag":2147483907,"kind":"disc","digest_kind":2,"digest":")" +
           kDigest + R"("})";
}

std::string end_of(unsigned frames)
{
    return R"({"tag":2147483920,"kind":"marker","frame":)" + std::to_string(frames) +
           R"(,"marker":3},{"tag":2147483921,"kind":"checkpoint","frame":)" + std::to_string(frames) +
           R"(,"cycle":777})";
}

std::string anchor_replay(unsigned frames, const std::string& extra = "")
{
    return R"({"record_size":12,"frames":)" + std::to_string(frames) + R"(,"words":[65535,65519,65519],"entries":[)" +
           identity() + R"(,{"tag":769,"kind":"bytes","byte":66,"length":37},)"
           R"({"tag":770,"kind":"text","value":"cd_speed=1\n"},{"tag":771,"kind":"u32s","value":[1,0,1,2,3,4]},)"
           R"({"tag":2147484421,"kind":"text","value":"Demo"},)" +
           extra + end_of(frames) + "]}";
}

struct Reader {
    std::vector<DualShockStep> steps = std::vector<DualShockStep>(route_file::MAX_STEPS);
    std::vector<RouteMarker> markers = std::vector<RouteMarker>(256);
    std::vector<RouteCheckpoint> checkpoints = std::vector<RouteCheckpoint>(256);
    InputRouteHeader header{};
    ReplayExtensions ext{};

    // Null when accepted, else the reason.
    std::string read(const std::string& path)
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return "open";
        const char* r = input_route_v3_read_ex(f, &header, steps.data(), markers.data(), checkpoints.data(), &ext);
        std::fclose(f);
        return r ? r : "";
    }
};

class RouteContainer : public ::testing::Test {
protected:
    TempTree tree;

    std::string write(const std::string& spec, const std::string& name = "r.psxrpl")
    {
        const std::string json = tree.path(name + ".json").string(), out = tree.path(name).string();
        std::ofstream(json) << spec;
        const std::string cmd = "python3 '" ROUTE_WRITER "' container '" + out + "' '" + json + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << spec;
        return out;
    }
    // Writes every spec with one run of the writer; the paths in order.
    std::vector<std::string> write_all(const std::vector<std::string>& specs)
    {
        std::string cmd = "python3 '" ROUTE_WRITER "' container";
        std::vector<std::string> paths;
        for (size_t i = 0; i < specs.size(); ++i) {
            const std::string json = tree.path("c" + std::to_string(i) + ".json").string();
            paths.push_back(tree.path("c" + std::to_string(i) + ".psxrpl").string());
            std::ofstream(json) << specs[i];
            cmd += " '" + paths.back() + "' '" + json + "'";
        }
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return paths;
    }
};

TEST_F(RouteContainer, AcceptsAnAnchorReplayOfTheIndependentWriter)
{
    auto r = std::make_unique<Reader>();
    const std::string path = write(anchor_replay(3));
    ASSERT_EQ(r->read(path), "");
    EXPECT_EQ(r->header.frame_count, 3u);
    EXPECT_EQ(r->header.step_count, 2u);  // 0xFFFF, then 0xFFEF twice
    EXPECT_EQ(r->steps[1].count, 2u);
    EXPECT_EQ(r->steps[1].buttons, 0xFFEF);
    EXPECT_EQ(r->header.identity_present, 1u);
    EXPECT_STREQ(r->header.build_pin, kPin.c_str());
    EXPECT_STREQ(r->header.boot_mode, "hle");
    EXPECT_EQ(r->header.disc_digest_kind, 2);
    EXPECT_STREQ(r->ext.name, "Demo");
    EXPECT_STREQ(r->ext.settings, "cd_speed=1\n");
    EXPECT_EQ(r->ext.settings_length, 11u);
    EXPECT_EQ(r->ext.digest_count, 1u);
    ASSERT_EQ(r->ext.anchor_length, 37u);
    // The anchor offset points at the payload in the file.
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(r->ext.anchor_offset));
    std::string anchor(37, '\0');
    in.read(anchor.data(), 37);
    EXPECT_EQ(anchor, std::string(37, 'B'));
    EXPECT_EQ(r->checkpoints[0].cycle, 777u);
}

TEST_F(RouteContainer, AcceptsAPowerOnReplayWithoutCards)
{
    const std::string spec = R"({"record_size":12,"frames":2,"entries":[)" + identity() +
                             R"(,{"tag":774,"kind":"u32s","value":[0]},{"tag":775,"kind":"cards","mask":0},)"
                             R"({"tag":2147484424,"kind":"text","value":"platform=macos-x64\n"},)" +
                             end_of(2) + "]}";
    auto r = std::make_unique<Reader>();
    ASSERT_EQ(r->read(write(spec)), "");
    EXPECT_EQ(r->ext.power_on, 1u);
    EXPECT_EQ(r->ext.cards_present, 1u);
    EXPECT_EQ(r->ext.card_mask, 0u);
    EXPECT_STREQ(r->ext.product, "platform=macos-x64\n");
}

TEST_F(RouteContainer, RefusesWithTheFirstFailingCheck)
{
    struct Case {
        std::string spec, reason;
    };
    const std::string long_pin = kPin.substr(0, 39), upper_pin = "A" + kPin.substr(1);
    const auto with_settings = [](const std::string& text) {
        std::string spec = anchor_replay(3);
        const std::string was = R"("value":"cd_speed=1\n")";
        return spec.replace(spec.find(was), was.size(), R"("value":")" + text + "\"");
    };
    const auto with_boot = [](const std::string& mode) {
        std::string spec = anchor_replay(3);
        const std::string was = R"("value":"hle"})";
        return spec.replace(spec.find(was), was.size(), R"("value":")" + mode + "\"}");
    };
    const auto with_name = [](const std::string& name) {
        std::string spec = anchor_replay(3);
        const std::string was = R"("value":"Demo")";
        return spec.replace(spec.find(was), was.size(), R"("value":")" + name + "\"");
    };
    const auto with_digests = [](const std::string& words) {
        std::string spec = anchor_replay(3);
        const std::string was = "[1,0,1,2,3,4]";
        return spec.replace(spec.find(was), was.size(), words);
    };
    // The replay with its END entries replaced.
    const auto with_end = [](const std::string& end) {
        std::string spec = anchor_replay(3);
        return spec.replace(spec.find(end_of(3)), end_of(3).size(), end);
    };
    const std::vector<Case> cases = {
        {R"({"extra":1,)" + anchor_replay(3).substr(1), "file size"},
        {R"({"short":1,)" + anchor_replay(3).substr(1), "file size"},
        {anchor_replay(3, R"({"tag":2147483649,"kind":"text","value":"hello","pad":"000100"},)"), "extension padding"},
        {anchor_replay(3, R"({"tag":2147487744,"kind":"text","value":"skip me"},)"), ""},
        {anchor_replay(3, R"({"tag":2147484159,"kind":"text","value":"x"},)"), "unsupported identity/marker tag"},
        {anchor_replay(3, R"({"tag":2457,"kind":"text","value":"x"},)"), "unsupported mandatory extension tag"},
        {anchor_replay(3, R"({"tag":774,"kind":"u32s","value":[0]},{"tag":775,"kind":"cards","mask":0},)"),
         "replay has an anchor and a power-on start"},
        {R"({"record_size":12,"frames":3,"entries":[)" + identity(upper_pin) + "," + end_of(3) + "]}", "pin hex"},
        {R"({"record_size":12,"frames":3,"entries":[)" + identity(long_pin) + "," + end_of(3) + "]}", "pin length"},
        {R"({"record_size":12,"frames":3,"entries":[)" + identity() + "," + end_of(3) + "]}", "replay anchor missing"},
        {anchor_replay(3).replace(anchor_replay(3).find(R"("length":37)"), 11, R"("length":0)"), "replay anchor length"},
        {anchor_replay(3).replace(anchor_replay(3).find(R"("length":37)"), 11, R"("length":1)"), ""},
        {anchor_replay(9, R"({"tag":2147483920,"kind":"marker","frame":5,"marker":1},)"
                          R"({"tag":2147483920,"kind":"marker","frame":5,"marker":2},)"),
         "marker order"},
        {with_settings("x"), ""},
        {with_settings(std::string(4096, 'x')), ""},
        {with_settings(std::string(4097, 'x')), "replay settings length"},
        {with_settings("tab\\there"), "replay settings byte"},
        {with_settings("\\tfirst"), "replay settings byte"},
        {with_settings("a b=~\\n"), ""},
        {with_settings("a\\u007f"), "replay settings byte"},
        {with_name("N"), ""},
        {with_name("A B~"), ""},
        {with_name("\\u001fN"), "replay name byte"},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":"a b~\n"},)"), ""},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":"\tp"},)"), "replay product byte"},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":"p\u007f"},)"), "replay product byte"},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":"p"},)"), ""},
        {R"({"record_size":12,"frames":4000001,"records":false,"entries":[]})", "frame count"},
        {R"({"record_size":8,"frames":2,"entries":[)" + identity() + "," + end_of(2) + "]}",
         "digital records not admitted"},
        {R"({"version":2,)" + anchor_replay(3).substr(1), "header identity"},
        {with_boot("lle"), ""},
        {with_boot("hle-calls"), ""},
        {with_boot("hle-boot"), ""},
        {with_boot("hle-"), "boot mode"},
        {anchor_replay(3, R"({"tag":513,"kind":"hex","value":"0100000001"},)"), "port record size"},
        {anchor_replay(3, R"({"tag":513,"kind":"hex","value":"0100000002"},)"), ""},
        {anchor_replay(3, R"({"tag":514,"kind":"hex","value":"020000000100000003010000"},)"),
         "console events length"},
        {anchor_replay(3, R"({"tag":514,"kind":"hex","value":"010000000400000003010000"},)"),
         "console event frame/reserved/order"},
        {anchor_replay(3, R"({"tag":514,"kind":"hex","value":"010000000100000003010100"},)"),
         "console event frame/reserved/order"},
        {anchor_replay(3, R"({"tag":514,"kind":"hex","value":"020000000200000003010000010000000301000)"
                          R"(0"},)"),
         "console event frame/reserved/order"},
        {anchor_replay(3, R"({"tag":515,"kind":"hex","value":"00000000"},)"), "disc set length"},
        {anchor_replay(3, R"({"tag":516,"kind":"u32s","value":[1,3999999]},)"), "capacity admission"},
        {anchor_replay(3, R"({"tag":516,"kind":"u32s","value":[2,4000000]},)"), "capacity admission"},
        {anchor_replay(3, R"({"tag":516,"kind":"u32s","value":[1,4000000]},)"), ""},
        {with_name(std::string(96, 'n')), ""},
        {with_name(std::string(97, 'n')), "replay name length"},
        {with_name("a\u007f"), "replay name byte"},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":")" + std::string(1024, 'p') + "\"},"), ""},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":")" + std::string(1025, 'p') + "\"},"),
         "replay product length"},
        {anchor_replay(3, R"({"tag":2147484424,"kind":"text","value":"a\tb"},)"), "replay product byte"},
        {with_digests("[4,0,1,2,3,4]"), "replay digests length"},
        {with_digests("[1,0,1,2,3]"), "replay digests length"},
        {with_digests("[0]"), ""},
        {R"({"record_size":12,"frames":2,"entries":[)" + identity() +
             R"(,{"tag":774,"kind":"u32s","value":[0]},{"tag":775,"kind":"cards","mask":4},)" + end_of(2) + "]}",
         "replay cards length"},
        {R"({"record_size":12,"frames":2,"entries":[)" + identity() +
             R"(,{"tag":774,"kind":"u32s","value":[0]},)" + end_of(2) + "]}",
         "replay cards missing"},
        {R"({"record_size":16,"frames":1,"records":false,"extra":16,"entries":[]})", "record size"},
        {with_end(R"({"tag":2147483920,"kind":"marker","frame":2,"marker":3},)"
                  R"({"tag":2147483921,"kind":"checkpoint","frame":2,"cycle":1})"),
         "replay END marker missing"},
        {with_end(R"({"tag":2147483920,"kind":"marker","frame":3,"marker":1},)"
                  R"({"tag":2147483921,"kind":"checkpoint","frame":3,"cycle":1})"),
         "replay END marker missing"},
        {with_end(R"({"tag":2147483920,"kind":"marker","frame":2,"marker":1},)"
                  R"({"tag":2147483921,"kind":"checkpoint","frame":2,"cycle":1},)"
                  R"({"tag":2147483920,"kind":"marker","frame":3,"marker":3})"),
         "replay END checkpoint missing"},
    };
    std::vector<std::string> specs;
    for (const Case& c : cases) specs.push_back(c.spec);
    const std::vector<std::string> paths = write_all(specs);
    auto r = std::make_unique<Reader>();
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(r->read(paths[i]), cases[i].reason) << cases[i].spec.substr(0, 120);
}

// Every entry's own refusals, repeats of entries that may appear once, and the
// header and record fields, each in a replay that is otherwise valid.
TEST_F(RouteContainer, RefusesMalformedAndRepeatedEntries)
{
    struct Case {
        std::string spec, reason;
    };
    const auto edit = [](std::string spec, const std::string& was, const std::string& now) {
        const size_t at = spec.find(was);
        EXPECT_NE(at, std::string::npos) << was;
        return at == std::string::npos ? spec : spec.replace(at, was.size(), now);
    };
    const std::string good = anchor_replay(3);
    const auto with = [](const std::string& entries) { return anchor_replay(3, entries); };
    const auto hex_entry = [](uint32_t tag, const std::string& hex) {
        return R"({"tag":)" + std::to_string(tag) + R"(,"kind":"hex","value":")" + hex + "\"},";
    };
    const auto text_entry = [](uint32_t tag, const std::string& text) {
        return R"({"tag":)" + std::to_string(tag) + R"(,"kind":"text","value":")" + text + "\"},";
    };
    const auto marker = [](unsigned frame, unsigned kind) {
        return R"({"tag":2147483920,"kind":"marker","frame":)" + std::to_string(frame) + R"(,"marker":)" +
               std::to_string(kind) + "},";
    };
    const auto checkpoint = [](unsigned frame, unsigned reserved = 0) {
        return R"({"tag":2147483921,"kind":"checkpoint","frame":)" + std::to_string(frame) + R"(,"cycle":5,"reserved":)" +
               std::to_string(reserved) + "},";
    };
    const std::string serial = R"("value":"SLUS_000.01")";
    const std::string disc_entry = R"({"tag":2147483907,"kind":"disc","digest_kind":2,"digest":")" + kDigest + R"("})";
    const std::string disc32 = std::string(64, 'a');
    const std::string one_disc = hex_entry(515, "01000000" "01000000" + disc32);
    // A power-on replay with the given cards entry.
    const auto power_on = [&](const std::string& cards) {
        return R"({"record_size":12,"frames":2,"entries":[)" + identity() + R"(,{"tag":774,"kind":"u32s","value":[0]},)" +
               cards + end_of(2) + "]}";
    };
    std::string markers_257;
    for (unsigned f = 1; f <= 257; ++f) markers_257 += marker(f, 1);

    const std::vector<Case> cases = {
        // Identity texts and the disc digest.
        {with(text_entry(2147483906, "AGAIN")), "duplicate identity tag"},
        {with(text_entry(2147483905, kPin)), "duplicate identity tag"},
        {with(text_entry(2147483908, "AGAIN")), "duplicate identity tag"},
        {with(text_entry(2147483909, "hle")), "duplicate identity tag"},
        {with(disc_entry + ","), "duplicate identity tag"},
        {edit(good, serial, R"("value":"")"), "identity text length"},
        {edit(good, serial, R"("value":")" + std::string(127, 's') + "\""), ""},
        {edit(good, serial, R"("value":")" + std::string(128, 's') + "\""), "identity text length"},
        {edit(good, serial, R"("value":"a\tb")"), "identity text byte"},
        {edit(good, serial, R"("value":"a\u007fb")"), "identity text byte"},
        {edit(good, serial, R"("value":" ~")"), ""},
        {edit(good, R"("digest_kind":2)", R"("digest_kind":1)"), ""},
        {edit(good, R"("digest_kind":2)", R"("digest_kind":3)"), "disc digest kind"},
        {edit(good, R"("digest_kind":2)", R"("digest_kind":0)"), "disc digest kind"},
        {edit(good, disc_entry, R"({"tag":2147483907,"kind":"hex","value":"02000100)" + disc32 + "\"}"),
         "disc digest kind"},
        {edit(good, disc_entry, R"({"tag":2147483907,"kind":"hex","value":"02000000)" + disc32.substr(2) + "\"}"),
         "disc digest length"},
        {edit(good, R"({"tag":2147483908,"kind":"text","value":"SCPH1001"},)", ""), "partial identity"},
        {edit(good, disc_entry + ",", ""), "partial identity"},
        // Markers and checkpoints.
        {with(marker(1, 0)), "marker kind"},
        {with(marker(1, 4)), "marker kind"},
        {with(marker(1, 2)), ""},
        {with(hex_entry(2147483920, "0100000001000100")), "marker kind"},
        {with(hex_entry(2147483920, "01000000")), "marker length"},
        {with(marker(4, 1)), "marker frame"},
        {with(marker(2, 1) + marker(1, 1)), "marker order"},
        {anchor_replay(300, markers_257), "marker capacity"},
        {with(hex_entry(2147483921, "0100000000000000")), "checkpoint length"},
        {with(marker(2, 1) + checkpoint(2, 1)), "checkpoint reserved"},
        {with(marker(2, 1) + checkpoint(4)), "checkpoint frame"},
        {with(marker(2, 1) + checkpoint(2) + checkpoint(2)), "checkpoint order"},
        {with(marker(1, 1) + checkpoint(2)), "checkpoint without marker"},
        {with(marker(1, 1) + checkpoint(1) + marker(2, 2) + checkpoint(2)), ""},
        // Port layout, console events, disc set and capacity admission.
        {with(hex_entry(513, "0100000002") + hex_entry(513, "0100000002")), "duplicate port layout"},
        {with(hex_entry(513, "0300000002")), "port layout"},
        {with(hex_entry(513, "0101000002")), "port layout"},
        {with(hex_entry(513, "010000000202")), "port layout"},
        {with(hex_entry(513, "0100000003")), "port device"},
        {with(hex_entry(513, "020000000101")), "declared port layout not supported"},
        {with(hex_entry(514, "00000000")), ""},
        {with(hex_entry(514, "0100000001000000" "01000000")), "console events require disc set"},
        {with(one_disc + hex_entry(514, "00000000")), ""},
        {with(one_disc + hex_entry(514, "00000000") + hex_entry(514, "00000000")), "duplicate console events"},
        {with(one_disc + hex_entry(514, "0100000001000000" "00000000")), "console event kind"},
        {with(one_disc + hex_entry(514, "0100000001000000" "05010000")), "console event kind"},
        {with(one_disc + hex_entry(514, "0100000001000000" "04010000")), ""},
        {with(one_disc + hex_entry(514, "0100000001000000" "02000000")), ""},
        {with(one_disc + hex_entry(514, "0100000001000000" "02010000")), "console event disc"},
        {with(one_disc + hex_entry(514, "0100000001000000" "03010001")), "console event frame/reserved/order"},
        {with(one_disc + hex_entry(514, "0200000001000000" "0301000001000000" "03010000")), ""},
        {with(one_disc + hex_entry(514, "01010000")), "console events length"},
        {with(one_disc + one_disc), "duplicate disc set"},
        {with(hex_entry(515, "01000000" "03000000" + disc32)), "disc set kind/reserved"},
        {with(hex_entry(515, "01000000" "01000100" + disc32)), "disc set kind/reserved"},
        {with(hex_entry(515, "02000000" "01000000" + disc32)), "disc set length"},
        {with(hex_entry(515, "09000000")), "disc set length"},
        {with(hex_entry(516, "0100000000093D00") + hex_entry(516, "0100000000093D00")), "duplicate capacity admission"},
        {with(hex_entry(516, "01000000")), "capacity admission"},
        // The replay's own entries.
        {with(text_entry(2147484421, "Again")), "duplicate replay name"},
        {with(text_entry(2147484424, "a=1") + text_entry(2147484424, "a=1")), "duplicate replay product"},
        {with(R"({"tag":769,"kind":"bytes","byte":1,"length":4},)"), "duplicate replay anchor"},
        {with(text_entry(770, "x=1")), "duplicate replay settings"},
        {with(hex_entry(771, "00000000")), "duplicate replay digests"},
        {with(text_entry(2147484424, "")), "replay product length"},
        {edit(good, R"("value":"cd_speed=1\n")", R"("value":"")"), "replay settings length"},
        {edit(good, R"("value":"Demo")", R"("value":"")"), "replay name length"},
        {edit(good, R"("value":"Demo")", R"("value":"a\u0080b")"), ""},
        {edit(good, R"("value":"Demo")", R"("value":"a\u001fb")"), "replay name byte"},
        {with(hex_entry(2147484420, "0200010000000000FFFFFFFF")), ""},
        {with(hex_entry(2147484420, "0200010000000000FFFFFFFF") + hex_entry(2147484420, "0200010000000000FFFFFFFF")),
         "duplicate replay thumbnail"},
        {with(hex_entry(2147484420, "0000010000000000")), "replay thumbnail length"},
        {with(hex_entry(2147484420, "0100000000000000")), "replay thumbnail length"},
        {with(hex_entry(2147484420, "0200010000000000")), "replay thumbnail length"},
        {with(hex_entry(2147484420, "010001")), "replay thumbnail length"},
        {power_on(R"({"tag":775,"kind":"cards","mask":3},)"), ""},
        {power_on(R"({"tag":775,"kind":"cards","mask":1},{"tag":775,"kind":"cards","mask":1},)"),
         "duplicate replay cards"},
        {power_on(R"({"tag":775,"kind":"hex","value":"03000000"},)"), "replay cards length"},
        {power_on(R"({"tag":775,"kind":"hex","value":"0000"},)"), "replay cards length"},
        {edit(power_on(R"({"tag":775,"kind":"cards","mask":0},)"), R"("value":[0]})", R"("value":[1]})"),
         "replay power-on vblank"},
        {edit(power_on(R"({"tag":775,"kind":"cards","mask":0},)"), R"("value":[0]})", R"("value":[0,0]})"),
         "replay power-on length"},
        {edit(power_on(R"({"tag":775,"kind":"cards","mask":0},)"), R"({"tag":774,"kind":"u32s","value":[0]},)",
              R"({"tag":774,"kind":"u32s","value":[0]},{"tag":774,"kind":"u32s","value":[0]},)"),
         "duplicate replay power-on"},
        // Header fields, the extension area's framing, and the records.
        {R"({"flags":1,)" + good.substr(1), "flags"},
        {R"({"record_size":12,"frames":0,"records":false,"entries":[]})", "frame count"},
        {R"({"extension_size":2,)" + good.substr(1), "extension size"},
        {R"({"record_size":12,"frames":1,"extension_size":4,"records":false,"extra":16,"entries":[]})",
         "short extension entry"},
        {R"({"record_size":12,"frames":1,"extension_size":8,"short":4,"entries":[)"
         R"({"tag":2147487744,"kind":"text","value":"abcd"}]})",
         "extension length"},
        {R"({"record_patch":[[12,"05000000"]],)" + good.substr(1), "record sequence/button/reserved"},
        {R"({"record_patch":[[10,"02"]],)" + good.substr(1), "record sequence/button/reserved"},
        {R"({"record_patch":[[10,"01"]],)" + good.substr(1), ""},
        {R"({"record_patch":[[11,"01"]],)" + good.substr(1), "record sequence/button/reserved"},
        {R"({"record_patch":[[30,"01"]],)" + good.substr(1), ""},
    };
    std::vector<std::string> specs;
    for (const Case& c : cases) specs.push_back(c.spec);
    const std::vector<std::string> paths = write_all(specs);
    auto r = std::make_unique<Reader>();
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(r->read(paths[i]), cases[i].reason) << i << ": " << cases[i].spec.substr(0, 160);
}

// Route reader: capacity admission and step capacity at their edges.
TEST_F(RouteContainer, RouteReaderCapacities)
{
    std::vector<DigitalStep> digital(route_file::MAX_STEPS_ADMITTED);
    auto markers = std::make_unique<RouteMarker[]>(256);
    auto checkpoints = std::make_unique<RouteCheckpoint[]>(256);
    auto read = [&](const std::string& spec, InputRouteHeader* h) {
        const std::string path = write(spec, "route.bin");
        FILE* f = std::fopen(path.c_str(), "rb");
        uint32_t nm = 0, nc = 0;
        const char* r = input_route_v3_read_impl_capacity(f, h, digital.data(), nullptr, nullptr, markers.get(), &nm,
                                                          checkpoints.get(), &nc);
        std::fclose(f);
        return std::string(r ? r : "");
    };
    InputRouteHeader h{};
    EXPECT_EQ(read(R"({"record_size":8,"frames":1000000,"entries":[]})", &h), "");
    EXPECT_EQ(h.step_count, 1u);  // a million identical records are one step
    EXPECT_EQ(read(R"({"record_size":8,"frames":1000001,"entries":[]})", &h), "long route lacks capacity admission");
    EXPECT_EQ(read(R"({"record_size":8,"frames":65536,"words":[1,2],"entries":[]})", &h), "");
    EXPECT_EQ(h.step_count, 65536u);
    EXPECT_EQ(read(R"({"record_size":8,"frames":65537,"words":[1,2],"entries":[]})", &h), "step capacity");
    EXPECT_EQ(read(R"({"record_size":8,"frames":65537,"words":[1,2],"entries":[)"
                   R"({"tag":516,"kind":"u32s","value":[1,4000000]}]})",
                   &h),
              "");
    // A declared one-pad layout, and console events that name a disc only when they change it.
    auto entries = [](const std::string& list) { return R"({"record_size":8,"frames":3,"entries":[)" + list + "]}"; };
    const std::string discs = R"({"tag":515,"kind":"hex","value":"0100000001000000)" + std::string(64, 'a') + R"("},)";
    auto event = [&](const std::string& kind_disc) {
        return entries(discs + R"({"tag":514,"kind":"hex","value":"0100000002000000)" + kind_disc + R"(0000"})");
    };
    EXPECT_EQ(read(entries(R"({"tag":513,"kind":"hex","value":"0100000001"})"), &h), "");
    EXPECT_EQ(h.port1_device, route_file::DEVICE_DIGITAL);
    EXPECT_EQ(read(entries(R"({"tag":513,"kind":"hex","value":"01000000"})"), &h), "port layout length");
    // Two pads are read only by a caller that gives the two-pad step array.
    EXPECT_EQ(read(R"({"record_size":12,"frames":3,"entries":[{"tag":513,"kind":"hex","value":"020000000101"}]})", &h),
              "declared port layout not supported");
    EXPECT_EQ(read(event("0301"), &h), "");
    EXPECT_EQ(h.event_count, 1u);
    EXPECT_EQ(read(event("0300"), &h), "console event disc");
    EXPECT_EQ(read(event("0101"), &h), "console event disc");
    EXPECT_EQ(read(event("0302"), &h), "console event disc index");
    // Routes refuse the END marker kind that replays carry.
    EXPECT_EQ(read(R"({"record_size":8,"frames":3,"entries":[{"tag":2147483920,"kind":"marker","frame":3,"marker":3}]})",
                   &h),
              "marker kind");
}

// The two older route forms and a route of two digital pads: steps merged from
// equal records, and each form's header and record refusals.
TEST_F(RouteContainer, OlderFormsAndTwoPadRoutes)
{
    std::vector<DigitalStep> digital(route_file::MAX_STEPS);
    std::vector<DualShockStep> dual(route_file::MAX_STEPS);
    std::vector<TwoPadStep> two(route_file::MAX_STEPS);
    InputRouteHeader h{};
    const auto open = [&](const std::string& spec) { return std::fopen(write(spec, "old.bin").c_str(), "rb"); };
    const auto v1 = [&](const std::string& spec) {
        FILE* f = open(spec);
        const char* r = input_route_v1_read(f, &h, digital.data());
        std::fclose(f);
        return std::string(r ? r : "");
    };
    const auto v2 = [&](const std::string& spec) {
        FILE* f = open(spec);
        const char* r = input_route_v2_read(f, &h, dual.data());
        std::fclose(f);
        return std::string(r ? r : "");
    };
    const auto route = [&](const std::string& spec, bool with_two) {
        FILE* f = open(spec);
        RouteMarker markers[4];
        RouteCheckpoint* checkpoints = nullptr;
        uint32_t nm = 0, nc = 0;
        const char* r = input_route_v3_read_impl_capacity(f, &h, digital.data(), nullptr, with_two ? two.data() : nullptr,
                                                          markers, &nm, checkpoints, &nc);
        std::fclose(f);
        return std::string(r ? r : "");
    };

    ASSERT_EQ(v1(R"({"legacy":1,"record_size":8,"frames":4,"words":[7,7,9,7],"entries":[]})"), "");
    EXPECT_EQ(h.frame_count, 4u);
    ASSERT_EQ(h.step_count, 3u);
    EXPECT_EQ(digital[0].count, 2u);
    EXPECT_EQ(digital[0].buttons, 7);
    EXPECT_EQ(digital[1].buttons, 9);
    EXPECT_EQ(digital[2].count, 1u);
    const std::pair<std::string, std::string> v1_cases[] = {
        {R"({"legacy":1,"version":2,"record_size":8,"frames":1,"entries":[]})", "header identity"},
        {R"({"legacy":1,"record_size":12,"frames":1,"entries":[]})", "header identity"},
        {R"({"legacy":2,"record_size":8,"frames":1,"entries":[]})", "header identity"},
        {R"({"legacy":1,"record_size":8,"frames":0,"entries":[]})", "frame count"},
        {R"({"legacy":1,"record_size":8,"frames":1,"flags":1,"entries":[]})", "frame count"},
        {R"({"legacy":1,"record_size":8,"frames":1000001,"records":false,"entries":[]})", "frame count"},
        {R"({"legacy":1,"record_size":8,"frames":2,"extra":1,"entries":[]})", "trailing bytes/read error"},
        {R"({"legacy":1,"record_size":8,"frames":2,"record_patch":[[8,"03000000"]],"entries":[]})",
         "record sequence/reserved"},
        {R"({"legacy":1,"record_size":8,"frames":2,"record_patch":[[15,"01"]],"entries":[]})",
         "record sequence/reserved"},
        {R"({"legacy":1,"record_size":8,"frames":2,"record_patch":[[6,"01"]],"entries":[]})",
         "record sequence/reserved"},
    };
    for (const auto& [spec, reason] : v1_cases) EXPECT_EQ(v1(spec), reason) << spec;
    EXPECT_EQ(v1(R"({"legacy":1,"record_size":8,"frames":3,"short":1,"entries":[]})"), "short record");

    ASSERT_EQ(v2(R"({"legacy":2,"record_size":12,"frames":3,"words":[5,5,6],"record_patch":[[30,"01"]],"entries":[]})"),
              "");
    ASSERT_EQ(h.step_count, 2u);
    EXPECT_EQ(dual[0].count, 2u);
    EXPECT_EQ(dual[1].buttons, 6);
    EXPECT_EQ(dual[1].analog, 0);
    EXPECT_EQ(v2(R"({"legacy":2,"record_size":12,"frames":3,"words":[5,5,5],"record_patch":[[34,"01"]],"entries":[]})"),
              "");
    ASSERT_EQ(h.step_count, 2u) << "an analog flag of its own makes a step";
    EXPECT_EQ(dual[1].analog, 1);
    EXPECT_EQ(v2(R"({"legacy":2,"record_size":12,"frames":0,"entries":[]})"), "frame count/reserved");
    EXPECT_EQ(v2(R"({"legacy":2,"record_size":12,"frames":1,"flags":2,"entries":[]})"), "frame count/reserved");
    EXPECT_EQ(v2(R"({"legacy":2,"record_size":12,"frames":1,"record_patch":[[10,"02"]],"entries":[]})"),
              "record sequence/button/reserved");

    const std::string layout = R"("entries":[{"tag":513,"kind":"hex","value":"020000000101"}]})";
    ASSERT_EQ(route(R"({"record_size":12,"frames":4,"two_pads":1,"words":[1,1,3,3],"words2":[5,6,6,6],)" + layout, true),
              "");
    EXPECT_EQ(h.port_count, 2);
    ASSERT_EQ(h.step_count, 3u);
    EXPECT_EQ(two[0].count, 1u);
    EXPECT_EQ(two[1].port1, 1);
    EXPECT_EQ(two[1].port2, 6);
    EXPECT_EQ(two[2].count, 2u);
    EXPECT_EQ(two[2].port1, 3);
    EXPECT_EQ(route(R"({"record_size":12,"frames":2,"two_pads":1,"words":[1],"words2":[5],"record_patch":[[12,"09000000"]],)" + layout, true),
              "two-port record sequence");
    EXPECT_EQ(route(R"({"record_size":12,"frames":2,"two_pads":1,"words":[1],"words2":[5],"record_patch":[[18,"01"]],)" + layout, true),
              "two-port record reserved");
    EXPECT_EQ(route(R"({"record_size":12,"frames":2,"two_pads":1,"words":[1],"words2":[5],"record_patch":[[23,"01"]],)" + layout, true),
              "two-port record reserved");
    EXPECT_EQ(route(R"({"record_size":12,"frames":2,"entries":[]})", true), "DualShock records not admitted");
}

TEST(RouteCheckpointHash, PagesAreFnv1a64)
{
    std::vector<uint8_t> ram(route_file::RAM_HASHED, 0);
    ram[4096] = 1;
    auto cp = std::make_unique<RouteCheckpoint>();
    route_checkpoint_compute(cp.get(), 5, 99, ram.data());
    uint64_t h = 0xCBF29CE484222325ull;
    for (int i = 0; i < 4096; ++i) h = (h ^ 0) * 0x100000001B3ull;
    EXPECT_EQ(cp->page_hash[0], h);
    EXPECT_NE(cp->page_hash[1], h);
    EXPECT_EQ(cp->frame, 5u);
    EXPECT_EQ(cp->cycle, 99u);
}

}  // namespace
