// The replacement-texture commands over a real socket: switching the session
// the player chose, reloading it, and the reports of uploads and movies.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Drives the hd_textures, hd_uploads and fmv_hd commands and checks both their replies and the
// texture session behind them. That session belongs to the whole process, so it is shut down
// before and after each test, and a test that needs a pack builds a temporary folder and
// configures it directly. Later requests then change the session step by step, so in the long
// switching test each expectation depends on the requests before it.
class TextureCommands : public PolledDebugServer {
protected:
    void SetUp() override { gpu_hd_textures_shutdown(); }
    void TearDown() override { gpu_hd_textures_shutdown(); }
    // The members are spliced in after the id, so they must begin with a comma: ,"dump":1 asks
    // with dump set to 1, and an empty string asks for the report alone.
    static json hd(const std::string& members)
    {
        const std::string reply = ask("{\"cmd\":\"hd_textures\",\"id\":3" + members + "}");
        // Parsing without exceptions turns a malformed reply into a discarded value, so the check
        // below can print the raw text.
        const json j = json::parse(reply, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << reply;
        return j;
    }
};

TEST_F(TextureCommands, SwitchesNeedAPackAndValuesOfZeroOrOne)
{
    // No pack is configured here either, so these errors also show that the values are checked
    // before the pack is looked for.
    for (const char* members : {",\"replacements\":2", ",\"replacements\":-2", ",\"dump\":-2", ",\"dump\":2"})
        EXPECT_EQ(hd(members)["error"], "replacements and dump must be 0 or 1") << members;
    for (const char* members : {",\"reload\":1", ",\"replacements\":1", ",\"dump\":0"})
        EXPECT_EQ(hd(members)["error"], "no texture pack is configured; enable the mod and click Play") << members;
    const json report = hd("");
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["root"], "");
    EXPECT_EQ(report["active"], false);
    EXPECT_EQ(report["backend"], "software");
    EXPECT_EQ(report["replacement_backend_supported"], false);
    // -1 counts as not given: it is accepted even without a pack, where 0 or 1 would be refused.
    EXPECT_EQ(hd(",\"replacements\":-1,\"dump\":-1")["ok"], true);
}

TEST_F(TextureCommands, SwitchesApplyToThePackInForce)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "brinefall-hd-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    const std::filesystem::path pack = ::mkdtemp(tmpl.data());
    std::FILE* config = std::fopen((pack / "config.yaml").c_str(), "w");
    // An option the pack reader does not know is named in the diagnostic, which shows which
    // version of the file was last read.
    std::fputs("wobble: true\n", config);
    std::fclose(config);
    char message[256];
    // Starts with replacements on and dumping off.
    ASSERT_EQ(gpu_hd_textures_configure(pack.c_str(), 1, 0, message, sizeof message), 1) << message;
    // What the pack says now shows only once it is read again.
    config = std::fopen((pack / "config.yaml").c_str(), "w");
    std::fputs("wobble: true\nflutter: true\n", config);
    std::fclose(config);

    // A dump switch alone leaves replacements as they are, and does not read the pack again; a
    // replacements switch keeps the dump setting.
    json r = hd(",\"dump\":1");
    EXPECT_EQ(r["replacements"], true) << r.dump();
    EXPECT_EQ(r["dump"], true);
    // Asks the texture code itself, so a reply that merely echoed the request would not pass.
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);
    // Flutter is already in the file but not named here, so the switch did not read the pack
    // again.
    EXPECT_EQ(r["diagnostic"], "unsupported config.yaml option: wobble");
    r = hd(",\"replacements\":0");
    EXPECT_EQ(r["replacements"], false) << r.dump();
    EXPECT_EQ(r["dump"], true);
    EXPECT_EQ(r["root"], pack.string());
    // With replacements off, a dump switch or a reload alone leaves them off, and a reload keeps the dump setting.
    r = hd(",\"dump\":0");
    EXPECT_EQ(r["replacements"], false) << r.dump();
    EXPECT_EQ(r["dump"], false);
    r = hd(",\"reload\":1");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["replacements"], false);
    EXPECT_EQ(r["dump"], false);
    // Both options are named now, so the reload did read the changed file.
    EXPECT_EQ(r["diagnostic"], "unsupported config.yaml option: wobble; unsupported config.yaml option: flutter");
    r = hd(",\"replacements\":1");
    EXPECT_EQ(r["replacements"], true) << r.dump();
    EXPECT_EQ(r["dump"], false) << "a replacements switch alone keeps the dump off";
    EXPECT_EQ(hd(",\"dump\":1")["dump"], true);
    r = hd(",\"replacements\":1,\"dump\":0");
    EXPECT_EQ(r["replacements"], true) << r.dump();
    EXPECT_EQ(r["dump"], false);
    // Both in one request: the pack is read again and the new dump setting still holds afterwards.
    r = hd(",\"dump\":1,\"reload\":1");
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["dump"], true);
    EXPECT_EQ(r["active"], true);
    EXPECT_EQ(hd(",\"reload\":1")["ok"], true);

    // Once the folder is gone, switching or reloading reports why.
    std::filesystem::remove_all(pack);
    const json reload = hd(",\"reload\":1");
    EXPECT_EQ(reload["ok"], false) << reload.dump();
    // The wording is left open; the reply only has to give some reason.
    EXPECT_FALSE(reload["error"].get<std::string>().empty());
    const json configure = hd(",\"replacements\":1");
    EXPECT_EQ(configure["ok"], false) << configure.dump();
    EXPECT_FALSE(configure["error"].get<std::string>().empty());
}

// Stands in for the OpenGL renderer with only a name filled in. It has static storage, so the
// lambda that returns its address needs no capture.
const GpuBackend s_gl_table = [] {
    GpuBackend t{};
    t.name = "fake";
    return t;
}();

TEST_F(TextureCommands, ReportsNameTheRendererAndItsUploadsAndMovies)
{
    const GpuServices saved = g_gpu_services;
    g_gpu_services.gl_backend_get = [] { return &s_gl_table; };
    gr_set_backend(1);
    const json gl = hd("");
    // The reply is already in hand, so the software renderer and the saved services go back before
    // any check is made.
    gr_set_backend(0);
    g_gpu_services = saved;
    // The name reported is that of the chosen renderer, not the "fake" held in the table.
    EXPECT_EQ(gl["backend"], "opengl") << gl.dump();
    EXPECT_EQ(gl["replacement_backend_supported"], true);

    EXPECT_EQ(ask("{\"cmd\":\"hd_uploads\",\"id\":4,\"x\":10,\"y\":20}"), "{\"id\":4,\"ok\":true,\"count\":0,\"uploads\":[]}\n");
    char state[512] = "";
    // More than two characters means more than an empty object. The next check drops the opening
    // brace and joins the rest after "ok":true, so at least one member has to follow the comma.
    ASSERT_GT(gl_renderer_fmv_hd_debug_json(state, int32_t(sizeof state)), 2);
    ASSERT_EQ(state[0], '{');
    EXPECT_EQ(ask("{\"cmd\":\"fmv_hd\",\"id\":5}"), "{\"id\":5,\"ok\":true," + std::string(state + 1) + "\n");
}

// A numbered-image pack tracks each upload; asked without a point, the
// uploads under VRAM's first pixel are listed.
TEST_F(TextureCommands, UploadsAreListedUnderTheVramPointAsked)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "brinefall-hd-XXXXXX").string();
    const std::filesystem::path pack = ::mkdtemp(tmpl.data());
    // The file is empty; its name alone, two groups of eight hex digits, makes this a
    // numbered-image pack.
    std::fclose(std::fopen((pack / "12345678-9ABCDEF0.png").c_str(), "w"));
    char message[256];
    // Keeps whatever configuring prints out of the test's own output; the captured text is thrown
    // away.
    testing::internal::CaptureStdout();
    ASSERT_EQ(gpu_hd_textures_configure(pack.c_str(), 1, 0, message, sizeof message), 1) << message;
    testing::internal::GetCapturedStdout();
    std::vector<uint16_t> vram(1024 * 512, 0x1234);
    gpu_hd_textures_bind_vram(vram.data());
    gpu_hd_textures_track_upload(0, 0, 1, 1, vram.data());
    // Covers x 5 to 6 on row 7, so the point (6, 7) asked below is its last pixel, and (0, 0) lies
    // outside it.
    gpu_hd_textures_track_upload(5, 7, 2, 1, vram.data());
    const json corner = json::parse(ask("{\"cmd\":\"hd_uploads\",\"id\":6}"), nullptr, false);
    const json at = json::parse(ask("{\"cmd\":\"hd_uploads\",\"x\":6,\"y\":7}"), nullptr, false);
    // The texture code must let go of this memory before the vector is freed. Both this and
    // removing the folder come before the ASSERT lines, which would leave the test early on
    // failure.
    gpu_hd_textures_bind_vram(nullptr);
    std::filesystem::remove_all(pack);
    ASSERT_EQ(corner["count"], 1) << corner.dump();
    EXPECT_EQ(corner["uploads"][0]["rect"], json({0, 0, 1, 1}));
    ASSERT_EQ(at["count"], 1) << at.dump();
    EXPECT_EQ(at["uploads"][0]["rect"], json({5, 7, 2, 1}));
}

}  // namespace
