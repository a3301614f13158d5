// Internal-resolution codes, supersampling texts, the scale rule and the
// live-change bits of the video settings record.
#include <gtest/gtest.h>

#include <string>

#include "config/ir_presets.h"
#include "present/video_settings.h"

namespace {

// Feeds tables of texts, codes and records to the video settings functions and compares the
// results. A resolution is one integer: 2 to 8640 is a height in lines, 1 is native, -1 matches
// the display, -2 is automatic, and -100 - n is the multiplier n. The parser, the labels and the
// scale rule must agree on these codes. The earlier tests work on values they pass in, while the
// last goes through the shared g_video record and therefore resets it before and after.
TEST(VideoSettings, ResolutionTextsParseAndLabel)
{
    // Refused rows expect code 0, the value it starts with. A bare "1" is refused although 1 is
    // the native code, so native can only be chosen by its word.
    const struct {
        const char* text;
        int ok, code;
    } cases[] = {{"720P", 1, 720}, {"4K", 1, 2160}, {"2", 1, 2},   {"8640", 1, 8640}, {"Display", 1, -1},
                 {"1x", 1, -101},  {"native", 1, 1}, {"1", 0, 0},  {"8641", 0, 0},    {"12a", 0, 0},
                 {"", 0, 0}};
    for (const auto& c : cases) {
        int code = 0;
        EXPECT_EQ(psx_ir_parse(c.text, &code), c.ok) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
    EXPECT_STREQ(psx_ir_label_for(-101), "1x (Native)");
    EXPECT_STREQ(psx_ir_label_for(-2), "Auto");
    EXPECT_STREQ(psx_ir_label_for(2160), "4K");
    // 900 is a height the parser takes, but no preset has it. A caller that shows a label must be
    // ready for a null one.
    EXPECT_EQ(psx_ir_label_for(900), nullptr);
    EXPECT_EQ(psx_ir_label_for(0), nullptr);
}

// Every preset by its key in either case, and the label back from its code.
TEST(VideoSettings, EveryPresetParsesAndLabelsItsCode)
{
    // The multipliers run without a gap from -101 for 1x to -132 for 32x; "7X", for example, gives
    // -107.
    for (int n = 1; n <= 32; ++n) {
        const std::string key = std::to_string(n) + "x";
        for (const std::string& text : {key, std::to_string(n) + "X"}) {
            int code = 0;
            ASSERT_EQ(psx_ir_parse(text.c_str(), &code), 1) << text;
            EXPECT_EQ(code, -100 - n) << text;
        }
        const char* label = psx_ir_label_for(-100 - n);
        // This has to stop the test, because building a std::string from a null label below would
        // be undefined.
        ASSERT_NE(label, nullptr) << n;
        EXPECT_EQ(std::string(label), n == 1 ? "1x (Native)" : key);
    }
    const struct {
        const char *text, *label;
        int code;
    } named[] = {{"NATIVE", "Native", 1},      {"720p", "720p", 720},    {"1080P", "1080p", 1080},
                 {"1440p", "1440p", 1440},     {"4k", "4K", 2160},       {"5K", "5K", 2880},
                 {"8k", "8K", 4320},           {"display", "Match display", -1}, {"AUTO", "Auto", -2}};
    for (const auto& p : named) {
        int code = 0;
        ASSERT_EQ(psx_ir_parse(p.text, &code), 1) << p.text;
        EXPECT_EQ(code, p.code) << p.text;
        const char* label = psx_ir_label_for(p.code);
        ASSERT_NE(label, nullptr) << p.code;
        EXPECT_STREQ(label, p.label) << p.code;
        const PsxIrPreset* found = psx_ir_preset_find(p.text);
        ASSERT_NE(found, nullptr) << p.text;
        EXPECT_EQ(found->code, p.code);
    }
    // Codes with no label: between the presets and past them.
    for (int code : {-133, -100, -99, -3, 0, 2, 719, 721, 8640})
        EXPECT_EQ(psx_ir_label_for(code), nullptr) << code;
    // Texts that are neither a preset nor a height of 2..8640; a key's prefix or extension is not the key.
    int code = 77;
    // 77 is no row's answer, so finding it afterwards shows that a refused text leaves the output
    // alone. The eleven nines do not fit 32 bits and must not wrap into the range.
    for (const char* text : {"0", "1", "08641", "99999999999", "1x0", "4kk", "4", "-2", " 720", "720 "}) {
        const int ok = psx_ir_parse(text, &code);
        // "4" is the exception in this list: it begins the key "4K" but is also a valid height of
        // 4. Its success overwrites code, so 77 is put back for the rows that follow.
        if (std::string(text) == "4") {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(code, 4);
            code = 77;
            continue;
        }
        EXPECT_EQ(ok, 0) << text;
        EXPECT_EQ(code, 77) << text;
    }
    // Leading zeros do not count towards the limit: this is 8640, while "08641" above is one too
    // many.
    EXPECT_EQ(psx_ir_parse("08640", &code), 1);
    EXPECT_EQ(code, 8640);
    EXPECT_EQ(psx_ir_parse("1999", &code), 1) << "every digit counts, 9 too";
    EXPECT_EQ(code, 1999);
    // A null text or a null output is answered with 0, the same as a text that does not parse.
    EXPECT_EQ(psx_ir_parse(nullptr, &code), 0);
    EXPECT_EQ(psx_ir_parse("720p", nullptr), 0);
    EXPECT_EQ(psx_ir_preset_find("1"), nullptr);
    EXPECT_EQ(psx_ir_preset_find("1xx"), nullptr);
    EXPECT_EQ(psx_ir_preset_find(""), nullptr);
}

TEST(VideoSettings, SupersampleTexts)
{
    // Factors become thousandths from 1000 to 4000, and 0 means refused. Digits after the third
    // are dropped, not rounded: "1.2345" gives 1234, and "4.0001" becomes 4000 and passes where
    // "4.001" is 4001 and fails. "4294967297" is 2^32 + 1, which would pass as 1 if it wrapped at
    // 32 bits.
    const struct {
        const char* text;
        int milli;
    } cases[] = {{"1.5x", 1500}, {"2", 2000}, {"4.0001", 4000}, {"1.25X", 1250}, {"1.2345", 1234},
                 {"1.", 1000},   {"1x", 1000}, {"4", 4000},     {"3.999", 3999},  {"1.05", 1050},
                 {"0.9", 0},     {"4.5", 0},  {"1.5 ", 0},      {"x2", 0}, {"101", 0}, {"4.001", 0},
                 {"0.999", 0},   {"", 0},      {"01.5", 1500}, {".5", 0},     {"4294967297", 0},     {"1.5xx", 0},     {"100", 0}, {"1000000000000", 0}};
    for (const auto& c : cases) EXPECT_EQ(psx_ss_parse_milli(c.text), c.milli) << '"' << c.text << '"';
    EXPECT_EQ(psx_ss_parse_milli(nullptr), 0);
}

TEST(VideoSettings, ScaleFromCodeLinesDisplayAndSupersampling)
{
    // Supersampling multiplies the height before the one rounding: 1620 / 240 = 6.75 gives 7,
    // while 1.5 times the already rounded 5 would give 8. max limits the scale itself, but
    // match_max limits the display height: 1080 / 240 = 4.5, so 5.
    const struct {
        int code, lines, display, max, ss, match_max, scale;
    } cases[] = {
        {1080, 240, 0, 32, 1000, 0, 5},    // ceil(1080 / 240)
        {1080, 240, 0, 32, 1500, 0, 7},    // ceil(1620 / 240)
        {-104, 480, 0, 32, 1000, 0, 4},    // a multiplier ignores the lines
        {-1, 240, 2160, 32, 1000, 0, 9},   // match display
        {-1, 240, 2160, 4, 1000, 0, 4},    // capped by the renderer's maximum
        {-1, 240, 2160, 32, 1000, 1080, 5},  // capped by the match maximum
        {-2, 240, 2160, 32, 1000, 0, 9},   // automatic counts as match display
        {200, 240, 0, 32, 1000, 0, 1},     // below the reference lines
        {1, 240, 0, 32, 1000, 0, 1},
        {720, 0, 0, 32, 1000, 0, 3},       // no reference lines: 240
    };
    for (const auto& c : cases)
        EXPECT_EQ(psx_resolve_internal_scale_ss_cap(c.code, c.lines, c.display, c.max, c.ss, c.match_max), c.scale)
            << c.code << " " << c.lines << " " << c.display << " " << c.ss;
}

TEST(VideoSettings, LiveChangeAndRestartBits)
{
    PsxHostVideoSettings a{0, 0, 1, 1080, 4, 0, 0, 1000};
    PsxHostVideoSettings b = a;
    EXPECT_EQ(psx_host_video_live_changes(&a, &b), 0);
    b.fullscreen = 1;
    b.frame_generation = 1;
    b.supersample = 1500;
    // Three changed fields give three bits, 193 in all. Comparing the whole value also catches a
    // bit that should not be set.
    EXPECT_EQ(psx_host_video_live_changes(&a, &b), 1 | 64 | 128);
    EXPECT_EQ(psx_host_video_restart_bits(&a, &b), 0);
    EXPECT_EQ(psx_host_video_restart_bits_backend(&a, &b, 1), 0);
    // With 0 as the last argument the same change needs a relaunch. Bit 2 is also what
    // psx_video_apply_live returns in the next test for a resolution it cannot change live.
    EXPECT_EQ(psx_host_video_restart_bits_backend(&a, &b, 0), 2);
    b.renderer = 2;
    b.scale = 2;
    b.present_thread = 1;
    // With renderer, scale and present_thread changed as well, all three restart bits are set: 1 +
    // 2 + 4.
    EXPECT_EQ(psx_host_video_restart_bits(&a, &b), 7);
    EXPECT_EQ(psx_host_video_live_changes(nullptr, &b), 0);
    EXPECT_EQ(psx_host_video_restart_bits(&a, nullptr), 0);
}

// Without a renderer that changes scale live, a resolution change keeps the
// applied value and asks for a relaunch.
TEST(VideoSettings, ResolutionChangeWithoutLiveRendererNeedsRelaunch)
{
    video_settings_reset();
    g_video.internal_res = 720;
    g_video.scale = 3;
    PsxHostVideoSettings boot{};
    // The record is filled from g_video, so changing one field of a copy makes a request that
    // differs in that field alone.
    psx_video_current(&boot);
    EXPECT_EQ(boot.internal_resolution, 720);
    EXPECT_EQ(boot.scale, 3);

    PsxHostVideoSettings wanted = boot;
    wanted.internal_resolution = 1080;
    testing::internal::CaptureStdout();
    EXPECT_EQ(psx_video_apply_live(&wanted), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: internal resolution change needs a relaunch (live change unavailable)\n"),
              std::string::npos);
    EXPECT_EQ(g_video.scale, 3);
    // The two flags start at -1, which is neither answer, so the 0 and 1 expected below must have
    // been written by the call.
    int ir = 0, ss = 0, capable = -1, failed = -1;
    psx_video_resolution_applied(&ir, &ss, &capable, &failed);
    EXPECT_EQ(ir, 720);
    EXPECT_EQ(ss, 1000);
    EXPECT_EQ(capable, 0);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(psx_video_apply_live(nullptr), 0);

    // Choosing dynamic resolution turns it on; a fixed resolution turns it off again.
    testing::internal::CaptureStdout();
    wanted.internal_resolution = -2;
    psx_video_apply_live(&wanted);
    EXPECT_TRUE(g_video.dynres);
    // g_video.internal_res takes the chosen code although no renderer changed its scale, whereas
    // psx_video_resolution_applied above still reported 720.
    EXPECT_EQ(g_video.internal_res, -2);
    wanted.internal_resolution = 1080;
    psx_video_apply_live(&wanted);
    EXPECT_FALSE(g_video.dynres);
    EXPECT_EQ(g_video.internal_res, 1080);
    // Ends the capture begun before the two changes and drops its text; a capture left open would
    // swallow later output and make the next CaptureStdout fail.
    testing::internal::GetCapturedStdout();
    video_settings_reset();
}

}  // namespace
