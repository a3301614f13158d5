#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "setup_fixture.h"

using namespace setup_test;
using setup_host::g_state;

namespace {

struct Progress {
    std::vector<std::pair<std::string, float>> notes;
    static void cb(void* ctx, const char* text, float fraction)
    {
        static_cast<Progress*>(ctx)->notes.push_back({text ? text : "(null)", fraction});
    }
};

struct RunResult {
    int ok;
    std::string message;
};

// Runs a toolkit stand-in: a shell script with the given body.
RunResult run_script(const Tree& t, const std::string& body, Progress* progress = nullptr)
{
    const std::string script = t.write("toolkit.sh", "#!/bin/sh\n" + body, true);
    const char* argv[] = {script.c_str(), nullptr};
    char message[256] = {};
    const int ok = setup_host::run_cli_posix(argv, progress ? Progress::cb : nullptr, progress, message, sizeof message,
                                             "lumivane generate");
    return {ok, message};
}

}  // namespace

TEST(ToolkitRunner, FailureMessages)
{
    Tree t;
    struct Case {
        const char* body;
        const char* message;
        long exit_code;
    };
    const Case cases[] = {
        {"echo starting\necho 'still going'\nexit 2\n", "lumivane generate failed (exit 2): still going", 2},
        {"echo 'Traceback (most recent call last):'\necho '  in module x'\nexit 2\n",
         "lumivane generate failed (exit 2): Traceback (most recent call last):", 2},
        {"exit 2\n", "lumivane generate failed (exit 2).", 2},
        {"exit 3\n", "Disc verification failed (wrong dump).", 3},
        {"echo '{\"event\":\"error\",\"message\":\"not this game\",\"refused_given_disc\":true}'\n"
         "echo '{\"event\":\"error\",\"message\":\"\"}'\nexit 3\n",
         "Disc verification failed: not this game", 3},
        {"echo '{\"event\":\"error\",\"message\":\"bad \\u00e9\"}'\necho '{\"event\":\"log\"}'\nexit 5\n",
         "lumivane generate failed (exit 5): bad \xC3\xA9", 5},
        // Killed by a signal: counted as exit 1.
        {"echo 'about to stop'\nkill -9 $$\n", "lumivane generate failed (exit 1): about to stop", 1},
    };
    for (const Case& c : cases) {
        const RunResult r = run_script(t, c.body);
        EXPECT_EQ(r.ok, 0) << c.body;
        EXPECT_EQ(r.message, c.message) << c.body;
        EXPECT_EQ(g_state.cli_last_exit_code, c.exit_code) << c.body;
    }
    EXPECT_EQ(run_script(t, "echo '{\"event\":\"error\",\"message\":\"x\",\"refused_given_disc\":true}'\nexit 3\n").ok, 0);
    EXPECT_EQ(g_state.cli_refused_given_disc, 1);

    const char* missing[] = {"/nonexistent/toolkit", nullptr};
    char message[128] = {};
    EXPECT_EQ(setup_host::run_cli_posix(missing, nullptr, nullptr, message, sizeof message, "lumivane rebuild"), 0);
    EXPECT_STREQ(message, "Failed to spawn lumivane rebuild: No such file or directory");
}

TEST(ToolkitRunner, ProgressAndResultEvents)
{
    Tree t;
    Env env;
    env.set("LUMIVANE_TOOLCHAIN_DIR", nullptr);
    fs::create_directories(t.path("tc/bin"));
    Progress p;
    const RunResult r = run_script(t,
                             "echo '{\"event\":\"phase\",\"phase\":\"disc\",\"message\":\"Reading\"}'\n"
                             "echo '{\"event\":\"phase\",\"phase\":\"emit\",\"pct\":0.5}'\n"
                             "echo '{\"event\":\"phase\",\"message\":\"\",\"pct\": 0.25}'\n"
                             "echo '{\"event\":\"log\",\"message\":\"note\"}'\n"
                             "echo '{\"event\":\"result\",\"toolchain_bin\":\"" + t.path("tc/bin") + "\"}'\n",
                             &p);
    EXPECT_EQ(r.ok, 1);
    const std::vector<std::pair<std::string, float>> want = {
        {"Reading", -1.0f}, {"emit", 0.5f}, {"(null)", 0.25f}, {"note", -1.0f}};
    EXPECT_EQ(p.notes, want);
    EXPECT_EQ(g_state.cli_toolchain_bin, t.path("tc/bin"));
    EXPECT_STREQ(std::getenv("LUMIVANE_TOOLCHAIN_DIR"), t.path("tc").c_str());
}

TEST(ToolkitRunner, JsonStringValues)
{
    struct Case {
        const char* line;
        const char* value;  // null: not found
    };
    const Case cases[] = {
        {R"({"message":"a\u00e9b"})", "a\xC3\xA9" "b"},
        {R"({"message":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
        {R"({"message":"x\ud83dy"})", "x?y"},
        {R"({"message":"tab\there\n"})", "tab here "},
        {R"({"message":"q\"uote\\"})", "q\"uote\\"},
        {R"({"message":"\uzz"})", "uzz"},
        {R"({"message": "spaced"})", nullptr},
        {R"({"message":""})", nullptr},
        {R"({"other":"x"})", nullptr},
    };
    for (const Case& c : cases) {
        std::string out;
        const bool found = setup_host::json_get_string(c.line, "message", out, 64);
        EXPECT_EQ(found, c.value != nullptr) << c.line;
        if (c.value) {
            EXPECT_EQ(out, c.value) << c.line;
        }
    }
    std::string out;
    EXPECT_TRUE(setup_host::json_get_string(R"({"message":"abcdef"})", "message", out, 4));
    EXPECT_EQ(out, "abc");
}

TEST(ToolkitRunner, LoopBreakerNoteWindow)
{
    Tree t;
    t.make_project(false);
    t.write("generated/DEMO.EXE_dispatch.c", "");
    t.write("bios.cfg", "/dumps/SCPH1001.BIN\n");  // a retail BIOS chosen: its backend is looked for too
    setup_host::codegen_state_reset();
    g_state.cfg = &kCodegenConfig;
    g_state.project_root = t.path();
    const long long stamp = static_cast<long long>(std::time(nullptr)) - 30000;
    t.write(".lumivane_last_generate", std::to_string(stamp) + "\n");
    const char* note = setup_host::loop_breaker_note_at(stamp + 21600);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note),
              "A Generate completed here recently, yet the launcher still cannot find "
              "generated/SCUS_907.31_dispatch.c and the BIOS backends under lumivane/generated/. generated/ contains: "
              "DEMO.EXE_dispatch.c. Running Generate again will very likely loop — please report this to the port "
              "maintainer: the project's boot-EXE names disagree.");
    EXPECT_EQ(setup_host::loop_breaker_note_at(stamp + 21601), nullptr);
    EXPECT_EQ(setup_host::loop_breaker_note_at(stamp - 1), nullptr);  // a stamp in the future
    // Sources present: no note.
    t.make_project(true);
    EXPECT_EQ(setup_host::loop_breaker_note_at(stamp + 10), nullptr);
}
