/*
 * Runs small shell scripts in place of the toolkit through run_cli_posix and checks what the host
 * makes of their output lines and exit status: the return value, the message buffer, the progress
 * callbacks and the fields of g_state. run_script writes such a script into a temporary Tree and
 * runs it, and Progress records the callbacks. Other tests call the JSON string reader, the Python
 * lookup and the check for a repeated Generate directly. g_state and the process environment
 * outlive a single test, so tests set the fields they compare against beforehand and change
 * variables through Env, which puts them back.
 */
#include <csignal>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "setup_fixture.h"

using namespace setup_test;
using setup_host::g_state;

namespace {

// Records callback calls in order, so that a test can compare the whole sequence with a list. A
// null text is stored as "(null)", because a std::string cannot be built from a null pointer and
// the tests need to tell null from empty.
struct Progress {
    std::vector<std::pair<std::string, float>> notes;
    // ctx must be the Progress whose address went to run_cli_posix together with this function;
    // run_script passes the two as a pair.
    static void cb(void* ctx, const char* text, float fraction)
    {
        static_cast<Progress*>(ctx)->notes.push_back({text ? text : "(null)", fraction});
    }
};

// The return value (1 for success, 0 for failure) with a copy of the message, which outlives the
// local buffer it was read from.
struct RunResult {
    int ok;
    std::string message;
};

// Runs a toolkit stand-in: a shell script with the given body.
RunResult run_script(const Tree& t, const std::string& body, Progress* progress = nullptr)
{
    // Every call overwrites the same toolkit.sh, so a test can run many bodies in turn in one
    // Tree. The body has no "set -e": the script ends with its explicit exit, or else with the
    // status of its last command.
    const std::string script = t.write("toolkit.sh", "#!/bin/sh\n" + body, true);
    const char* argv[] = {script.c_str(), nullptr};
    // Zeroed, so a run that writes no message gives an empty string rather than stray bytes.
    char message[256] = {};
    // Without a Progress both the callback and its context are null, which is also how the
    // runner's path without a callback gets exercised.
    const int ok = setup_host::run_cli_posix(argv, progress ? Progress::cb : nullptr, progress, message, sizeof message,
                                             "lumivane generate");
    return {ok, message};
}

}  // namespace

// A failure reads "<label> failed (exit N)", followed by a detail if the output gave one. Exit 3
// has its own wording, "Disc verification failed", with "(wrong dump)" standing in when there is
// no detail.
TEST(ToolkitRunner, FailureMessages)
{
    Tree t;
    struct Case {
        const char* body;
        const char* message;
        long exit_code;
    };
    // The first script prints no error word, so its last line is the detail. In the second the
    // Traceback line counts as an error text and wins over the line after it. In the fifth an
    // error event with an empty message does not replace "not this game", and in the sixth a log
    // event without a message leaves the decoded "bad é" in place.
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
    // The last script of the loop carried no refusal, so the mark is checked on a run of its own
    // whose error event sets it.
    EXPECT_EQ(run_script(t, "echo '{\"event\":\"error\",\"message\":\"x\",\"refused_given_disc\":true}'\nexit 3\n").ok, 0);
    EXPECT_EQ(g_state.cli_refused_given_disc, 1);

    // A program that cannot be started also returns 0, but the message then has the system's error
    // text after the label instead of an exit status.
    const char* missing[] = {"/nonexistent/toolkit", nullptr};
    char message[128] = {};
    EXPECT_EQ(setup_host::run_cli_posix(missing, nullptr, nullptr, message, sizeof message, "lumivane rebuild"), 0);
    EXPECT_STREQ(message, "Failed to spawn lumivane rebuild: No such file or directory");
}

// Follows events from the script's output to the callback, and a result event to g_state and the
// environment.
TEST(ToolkitRunner, ProgressAndResultEvents)
{
    Tree t;
    Env env;
    // Unset first, so that the value found at the end must come from this run; Env also remembers
    // what was there and restores it.
    env.set("LUMIVANE_TOOLCHAIN_DIR", nullptr);
    // The folder has to exist before the run, because a result that does not name a folder is
    // ignored.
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
    // The note's text is the message, else the phase name, else null, and a missing pct is
    // reported as -1. So the second event gives "emit" with 0.5, and the third, with an empty
    // message and no phase, gives a null text with 0.25. The result event makes no note.
    const std::vector<std::pair<std::string, float>> want = {
        {"Reading", -1.0f}, {"emit", 0.5f}, {"(null)", 0.25f}, {"note", -1.0f}};
    EXPECT_EQ(p.notes, want);
    EXPECT_EQ(g_state.cli_toolchain_bin, t.path("tc/bin"));
    // The variable gets the parent of the reported folder: for tc/bin it is tc.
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
    // The size includes the terminating NUL, so 4 leaves room for three characters. A value cut
    // short still counts as found.
    EXPECT_TRUE(setup_host::json_get_string(R"({"message":"abcdef"})", "message", out, 4));
    EXPECT_EQ(out, "abc");
}

// The note appears when a recent Generate left its stamp but the expected sources are still
// absent. The time to judge by is passed in, so both ends of the window can be tested to the
// second.
TEST(ToolkitRunner, LoopBreakerNoteWindow)
{
    Tree t;
    t.make_project(false);
    // A source under another name, so the folder exists and is not empty, yet lacks the file the
    // host looks for. The note must list this name.
    t.write("generated/DEMO.EXE_dispatch.c", "");
    t.write("bios.cfg", "/dumps/SCPH1001.BIN\n");  // a retail BIOS chosen: its backend is looked for too
    setup_host::codegen_state_reset();
    // Set after the reset, so the config and the project folder are the ones given here.
    g_state.cfg = &kCodegenConfig;
    g_state.project_root = t.path();
    const long long stamp = static_cast<long long>(std::time(nullptr)) - 30000;
    t.write(".lumivane_last_generate", std::to_string(stamp) + "\n");
    // 21600 seconds is six hours, and the limit is inclusive: at stamp + 21600 there is still a
    // note, one second later there is none.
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
    // Well inside the window, so it is the presence of the sources that silences the note, not the
    // age of the stamp.
    EXPECT_EQ(setup_host::loop_breaker_note_at(stamp + 10), nullptr);
}

// The detail is the last error text if there was one, otherwise the last text of any kind. An
// error text is a plain line holding one of the error words, or the message of an error event.
TEST(ToolkitRunner, LastTextAndErrorText)
{
    Tree t;
    struct Case {
        const char* body;
        const char* message;
    };
    // Each error word marks a plain line; an error event's message is an error text even without one.
    const Case cases[] = {
        {"echo 'x rror y'\necho last\nexit 2\n", "lumivane generate failed (exit 2): x rror y"},
        {"echo 'it ailed'\necho last\nexit 2\n", "lumivane generate failed (exit 2): it ailed"},
        {"echo 'FAILED'\necho last\nexit 2\n", "lumivane generate failed (exit 2): FAILED"},
        {"echo 'a fatal one'\necho last\nexit 2\n", "lumivane generate failed (exit 2): a fatal one"},
        {"echo 'Fatal'\necho last\nexit 2\n", "lumivane generate failed (exit 2): Fatal"},
        {"echo 'FAILURE ERROR'\necho last\nexit 2\n", "lumivane generate failed (exit 2): last"},
        {"echo '{\"event\":\"error\",\"message\":\"no words\"}'\necho later\nexit 4\n",
         "lumivane generate failed (exit 4): no words"},
        // A log event's message is a text but no error text; a JSON line without a message gives no text.
        {"echo '{\"event\":\"log\",\"message\":\"logged\"}'\necho '{\"event\":\"log\"}'\nexit 4\n",
         "lumivane generate failed (exit 4): logged"},
        {"echo '{\"event\": \"error\",\"message\":\"spaced kind\"}'\necho after\nexit 4\n",
         "lumivane generate failed (exit 4): after"},
        // Blank lines and line ends are no text.
        {"printf 'kept\\r\\n\\r\\n\\n'\nexit 4\n", "lumivane generate failed (exit 4): kept"},
        {"echo '{\"event\":\"error\",\"message\":\"wrong disc\"}'\necho 'later rror'\nexit 3\n",
         "Disc verification failed: later rror"},
        {"echo plain\nexit 3\n", "Disc verification failed: plain"},
    };
    // The words are matched as case-sensitive fragments: "rror" fits both "Error" and "error",
    // while "FAILURE ERROR" matches nothing and loses to "last". A later error text replaces an
    // earlier one, so "later rror" wins over the event's "wrong disc". With a space after the
    // colon the event is not taken for an error, and the line after it is used.
    for (const Case& c : cases) {
        const RunResult r = run_script(t, c.body);
        EXPECT_EQ(r.ok, 0) << c.body;
        EXPECT_EQ(r.message, c.message) << c.body;
    }
    // The refusal mark needs an error event that says true.
    const char* not_refused[] = {
        "echo '{\"event\":\"log\",\"message\":\"x\",\"refused_given_disc\":true}'\nexit 3\n",
        "echo '{\"event\":\"error\",\"message\":\"x\",\"refused_given_disc\":false}'\nexit 3\n",
    };
    for (const char* body : not_refused) {
        EXPECT_EQ(run_script(t, body).ok, 0);
        EXPECT_EQ(g_state.cli_refused_given_disc, 0) << body;
        EXPECT_EQ(g_state.cli_last_exit_code, 3);
    }
    // A run that succeeds leaves the message alone and records exit 0; a refusal mark is still kept.
    char message[32] = "untouched";
    // Prints an error word and an error event but ends with status 0, which shows that the exit
    // status decides success and the output does not.
    const std::string ok = t.write("ok.sh",
                                   "#!/bin/sh\necho 'failed'\n"
                                   "echo '{\"event\":\"error\",\"message\":\"x\",\"refused_given_disc\":true}'\n",
                                   true);
    const char* argv[] = {ok.c_str(), nullptr};
    EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message, sizeof message, "l"), 1);
    EXPECT_STREQ(message, "untouched");
    EXPECT_EQ(g_state.cli_last_exit_code, 0);
    EXPECT_EQ(g_state.cli_refused_given_disc, 1);
    // A missing program resets what the last run left.
    const char* missing[] = {"/nonexistent/toolkit", nullptr};
    // -1 stands for no exit status at all, as opposed to the 0 recorded by the successful run just
    // before.
    EXPECT_EQ(setup_host::run_cli_posix(missing, nullptr, nullptr, message, sizeof message, "l"), 0);
    EXPECT_EQ(g_state.cli_last_exit_code, -1);
    EXPECT_EQ(g_state.cli_refused_given_disc, 0);
    // The program is looked for on the search path.
    const char* on_path[] = {"sh", "-c", "echo nope; exit 6", nullptr};
    EXPECT_EQ(setup_host::run_cli_posix(on_path, nullptr, nullptr, message, sizeof message, "l"), 0);
    EXPECT_STREQ(message, "l failed (exit 6): nope");
}

// Two limits apply one after the other: the stored text holds at most 479 bytes, then the caller's
// buffer cuts the finished message. Neither cut may leave part of a UTF-8 character behind.
TEST(ToolkitRunner, TextsAreCutOnWholeCharacters)
{
    Tree t;
    // The last text keeps at most 479 bytes and never half a character: 477 letters and then one character of
    // 1 to 4 bytes; only what fits whole in the 479 is kept.
    const std::string pad(477, 'a');
    // ch follows the 477 letters and kept is what must survive of it. A two-byte character ends
    // exactly at 479 and stays; a three-byte one would need 480 and is dropped whole; after an
    // extra "b" just one byte is left, too little for a two-byte character.
    struct Case {
        std::string ch, kept;
    } cases[] = {
        {"bc", "bc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", ""},
        {"\xF0\x9F\x98\x80", ""},
        {"b\xC3\xA9", "b"},
        {"b\xE2\x82\xAC", "b"},
        {"\xE0\xA0\x80", ""},
        {"b\xC0\x80", "b"},
    };
    for (const Case& c : cases) {
        // Large enough for the 19-byte prefix and 479 bytes of text, so the cut seen here is that
        // of the stored text and not of this buffer.
        char message[1024] = {};
        const std::string script = t.write("cut.sh", "#!/bin/sh\nprintf '%s\\n' '" + pad + c.ch + "'\nexit 2\n", true);
        const char* argv[] = {script.c_str(), nullptr};
        EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message, sizeof message, "g"), 0);
        EXPECT_EQ(std::string(message), "g failed (exit 2): " + pad + c.kept) << c.ch.size();
        // The same text as a JSON error event's message.
        const std::string json = t.write(
            "cut.sh", "#!/bin/sh\nprintf '%s\\n' '{\"event\":\"error\",\"message\":\"" + pad + c.ch + "\"}'\nexit 2\n",
            true);
        EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message, sizeof message, "g"), 0);
        EXPECT_EQ(std::string(message), "g failed (exit 2): " + pad + c.kept) << c.ch.size();
    }
    // The message buffer's own cut: "g failed (exit 2): " is 19 bytes, then the detail.
    struct Buffer {
        // The size passed to the runner, including the NUL. With 23, "ab" and a two-byte character
        // would take 19 + 4 = 23 bytes and leave no room for the NUL, so the character goes; with
        // 24 it fits. A size of 1 holds just the NUL.
        size_t size;
        std::string detail, want;
    } buffers[] = {
        {22, "ab\xC3\xA9", "g failed (exit 2): ab"},
        {23, "ab\xC3\xA9", "g failed (exit 2): ab"},
        {24, "ab\xC3\xA9", "g failed (exit 2): ab\xC3\xA9"},
        {24, "a\xE2\x82\xAC", "g failed (exit 2): a\xE2\x82\xAC"},
        {23, "a\xE2\x82\xAC", "g failed (exit 2): a"},
        {25, "a\xF0\x9F\x98\x80", "g failed (exit 2): a\xF0\x9F\x98\x80"},
        {24, "a\xF0\x9F\x98\x80", "g failed (exit 2): a"},
        {1, "abc", ""},
    };
    for (const Buffer& b : buffers) {
        const std::string script = t.write("cut.sh", "#!/bin/sh\nprintf '%s\\n' '" + b.detail + "'\nexit 2\n", true);
        const char* argv[] = {script.c_str(), nullptr};
        // Four guard bytes lie behind the size given to the runner, so a write past it would hit
        // the vector's own memory and show as a lost 'Z'.
        std::vector<char> message(b.size + 4, 'Z');
        EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message.data(), b.size, "g"), 0);
        EXPECT_EQ(std::string(message.data()), b.want) << b.size;
        EXPECT_EQ(message[b.size], 'Z') << "nothing past the buffer";
    }
    // A text that is only half a character leaves no detail.
    {
        // Octal 303 is the byte C3, which starts a two-byte character, and the line ends before
        // the second byte.
        const std::string half = t.write("cut.sh", "#!/bin/sh\nprintf '\\303\\n'\nexit 2\n", true);
        const char* argv[] = {half.c_str(), nullptr};
        char message[64] = {};
        EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message, sizeof message, "g"), 0);
        EXPECT_STREQ(message, "g failed (exit 2).");
    }
    // No buffer: nothing is written, the run still fails.
    const std::string script = t.write("cut.sh", "#!/bin/sh\nexit 2\n", true);
    const char* argv[] = {script.c_str(), nullptr};
    char one[1] = {'Z'};
    // A size of 0 must leave even a valid buffer untouched. The call below is the reverse case, a
    // null buffer with a size that is not 0.
    EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, one, 0, "g"), 0);
    EXPECT_EQ(one[0], 'Z');
    EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, nullptr, 64, "g"), 0);
}

TEST(ToolkitRunner, OutputPipeAndDescriptors)
{
    // The child counts its descriptors that name the same pipe as its standard output: only 1 and 2 may.
    Tree t;
    // $$ stays the script's own process id inside $(...), so the links read are those of the
    // script's shell and not of the readlink process. A further copy of the pipe's write end would
    // raise the count above 2. The check needs a system with /proc.
    const RunResult r = run_script(t,
                                   "t=$(readlink /proc/$$/fd/1); n=0\n"
                                   "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = \"$t\" ] && n=$((n+1)); done\n"
                                   "echo \"fds $n\"\nexit 2\n");
    EXPECT_EQ(r.message, "lumivane generate failed (exit 2): fds 2");
    // Standard error reaches the pipe too.
    EXPECT_EQ(run_script(t, "echo 'on error' >&2\nexit 2\n").message, "lumivane generate failed (exit 2): on error");

    // A program that cannot be spawned leaves no descriptor open in the host.
    auto open_fds = [] {
        // The listing may include the descriptor that the iteration itself holds open. That is the
        // same in both counts, so comparing them is still sound.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_fds();
    const char* missing[] = {"/nonexistent/toolkit", nullptr};
    char message[64] = {};
    EXPECT_EQ(setup_host::run_cli_posix(missing, nullptr, nullptr, message, sizeof message, "l"), 0);
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(run_script(t, "exit 0\n").ok, 1);
    // The same check after a run that did start: the host must have closed its end of the output
    // pipe as well.
    EXPECT_EQ(open_fds(), before);
}

TEST(ToolkitRunner, WaitThatFails)
{
    // With SIGCHLD ignored the system reaps the child itself, so the wait for it fails.
    Tree t;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    // The setting holds for the whole process, so it is put back right after the run and before
    // the checks; otherwise later tests could not wait for their children either.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    const RunResult r = run_script(t, "echo done\nexit 0\n");
    ::sigaction(SIGCHLD, &old, nullptr);
    // The script ended with 0, but its status could not be collected, so the run counts as failed
    // and the recorded exit code is -1.
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.message, "waitpid failed: No child processes");
    EXPECT_EQ(g_state.cli_last_exit_code, -1);
}

// Shows where a long output line is split, seen through which piece ends up as the detail.
TEST(ToolkitRunner, LongLinesAreReadInPieces)
{
    Tree t;
    // 16383 bytes are one piece; the rest of the line is a piece of its own and the last text.
    const std::string head(16383, 'h');
    const std::string script =
        t.write("long.sh", "#!/bin/sh\nprintf '%s%s\\n' '" + head + "' 'tail piece'\nexit 2\n", true);
    const char* argv[] = {script.c_str(), nullptr};
    char message[64] = {};
    EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message, sizeof message, "g"), 0);
    EXPECT_STREQ(message, "g failed (exit 2): tail piece");
    // The leading 'c' marks the start of the line, so the message shows that the kept text is the
    // beginning of the piece. The path is unchanged, so argv still fits.
    t.write("long.sh", "#!/bin/sh\nprintf '%s\\n' 'c" + head.substr(1) + "'\nexit 2\n", true);
    EXPECT_EQ(setup_host::run_cli_posix(argv, nullptr, nullptr, message, sizeof message, "g"), 0);
    // The buffer holds 63 characters and the NUL. The prefix takes 19 and the 'c' one, which
    // leaves 64 - 21 = 43 letters.
    EXPECT_EQ(std::string(message), "g failed (exit 2): c" + std::string(sizeof message - 21, 'h'))
        << "a line of exactly 16383 bytes and its line end leave no piece behind";
}

// Events with missing, malformed or overlong members. They may lose a value or be ignored, but the
// run itself still succeeds.
TEST(ToolkitRunner, EventsAndTheirMembers)
{
    Tree t;
    Env env;
    env.set("LUMIVANE_TOOLCHAIN_DIR", "/before");
    // Marker values here and in the variable above: both must survive the first run, whose result
    // events name a missing folder and a plain file.
    g_state.cli_toolchain_bin = "/kept";
    Progress p;
    const std::string long_msg(300, 'm');
    const RunResult r = run_script(
        t,
        "echo '{\"event\":\"phase\",\"phase\":\"p\",\"message\":\"M\",\"pct\":0.75}'\n"
        "echo '{\"event\":\"phase\",\"pct\":\"half\"}'\n"
        "echo '{\"event\":\"phase\",\"phase\":\"q\",\"pct\":x}'\n"
        "echo '{\"event\":\"phase\",\"phase\":\"r\",\"pct\":  1e0}'\n"
        "echo '{\"a\":5,\"event\":\"phase\",\"phase\":\"s\"}'\n"
        "echo '{\"event\":\"phase\",\"phase\":\"t\",\"pct\":3}'\n"
        "echo '{\"event\":\"phase\",\"phase\":\"" + std::string(70, 'p') + "\"}'\n"
        "echo '{\"event\":\"phase\",\"message\":\"" + long_msg + "\"}'\n"
        "echo '{\"event\":\"log\",\"message\":\"\"}'\n"
        "echo '{\"event\":\"error\",\"message\":\"shown\"}'\n"
        "echo '{\"event\":\"other\",\"message\":\"not shown\"}'\n"
        "echo '{\"event\":\"result\",\"toolchain_bin\":\"" + t.path("no/such/bin") + "\"}'\n"
        "echo '{\"event\":\"result\",\"toolchain_bin\":\"" + t.write("file/bin", "") + "\"}'\n"
        "echo '{\"event\":\"log\",\"toolchain_bin\":\"" + t.path() + "\"}'\n"
        "echo 'plain text is no event'\n",
        &p);
    EXPECT_EQ(r.ok, 1);
    // Nine notes come from fifteen lines. A pct that is no number gives -1, spaces and an exponent
    // are accepted, and 3 is passed on without clamping. A phase name is cut to 63 characters and
    // a message to 239. An empty log message, an unknown event, the result events and plain text
    // make no note.
    const std::vector<std::pair<std::string, float>> want = {
        {"M", 0.75f}, {"(null)", -1.0f}, {"q", -1.0f}, {"r", 1.0f}, {"s", -1.0f}, {"t", 3.0f}, {std::string(63, 'p'), -1.0f},
        {std::string(239, 'm'), -1.0f}, {"shown", -1.0f}};
    EXPECT_EQ(p.notes, want);
    EXPECT_EQ(g_state.cli_toolchain_bin, "/kept") << "only a result naming a folder is taken";
    EXPECT_STREQ(std::getenv("LUMIVANE_TOOLCHAIN_DIR"), "/before");

    // Without a callback the result is still taken, and replaces the variable.
    fs::create_directories(t.path("tc2/bin"));
    EXPECT_EQ(run_script(t, "echo '{\"event\":\"phase\",\"phase\":\"p\"}'\n"
                            "echo '{\"event\":\"result\",\"toolchain_bin\":\"" + t.path("tc2/bin") + "\"}'\n")
                  .ok,
              1);
    EXPECT_EQ(g_state.cli_toolchain_bin, t.path("tc2/bin"));
    EXPECT_STREQ(std::getenv("LUMIVANE_TOOLCHAIN_DIR"), t.path("tc2").c_str());
    // A null callback must be accepted; the check is simply that the call returns.
    setup_host::progress_note(nullptr, nullptr, "no callback", 0.5f);

    // The folder's path is read up to 1399 characters: one of 1400 is cut and so names no folder.
    auto folder_of_length = [&](size_t n) {
        // Each pass adds a slash and a name of at most 200 characters, which keeps single names
        // below the usual 255-byte limit while the path grows to n. The letter differs between odd
        // and even n on purpose: with the same letter, the path of 1400 cut by one character would
        // name the folder of 1399 made just before.
        std::string f = t.path();
        while (f.size() < n) f += "/" + std::string(std::min<size_t>(200, n - f.size() - 1), n % 2 ? 'b' : 'c');
        fs::create_directories(f);
        return f;
    };
    for (size_t n : {1399u, 1400u}) {
        // Set again for each length, so that the accepted path of the first round cannot pass for
        // the result of the second.
        g_state.cli_toolchain_bin = "/kept";
        const std::string bin = folder_of_length(n);
        ASSERT_EQ(bin.size(), n);
        EXPECT_EQ(run_script(t, "echo '{\"event\":\"result\",\"toolchain_bin\":\"" + bin + "\"}'\n").ok, 1);
        EXPECT_EQ(g_state.cli_toolchain_bin, n == 1399 ? bin : "/kept") << n;
    }
}

TEST(ToolkitRunner, JsonEscapesAndBounds)
{
    struct Case {
        const char* line;
        const char* value;  // null: not found
    };
    const Case cases[] = {
        {R"({"message":"\u0041\u007a\u00C9\u07FF"})", "Az\xC3\x89\xDF\xBF"},
        {R"({"message":"\u0080\u0800\uFFFF"})", "\xC2\x80\xE0\xA0\x80\xEF\xBF\xBF"},
        {R"({"message":"\ud800\udc00\uDBFF\uDFFF"})", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {R"({"message":"\ud7ff\ue000"})", "\xED\x9F\xBF\xEE\x80\x80"},
        {R"({"message":"\udc00|\udfff|\udbff"})", "?|?|?"},
        {R"({"message":"\ud83d\u0041"})", "?A"},
        {R"({"message":"\ud83d\udbff"})", "??"},
        {R"({"message":"\ud83d\ue000"})", "?\xEE\x80\x80"},
        {R"({"message":"\ud83d\\ude00"})", "?\\ude00"},
        {R"({"message":"\u0001\u001f\u0020"})", "   "},
        {R"({"message":"\b\f\n\r\t\/\a"})", "     /a"},
        {R"({"message":"\u00g0"})", "u00g0"},
        {R"({"message":"\u00G0\u0:00\u0/00\u0@00\u0`00"})", "u00G0u0:00u0/00u0@00u0`00"},
        {R"({"message":"\u00aF\u00Af"})", "\xC2\xAF\xC2\xAF"},
        {R"({"message":"\a0041\ud83d\xde00\ud83dxude00"})", "a0041?xde00?xude00"},
        {R"({"message":"end\)", "end"},
        {R"({"message":"open)", "open"},
        {R"({"message":"first"},{"message":"second"})", "first"},
        {R"({"xmessage":"x","message":"y"})", "y"},
    };
    for (const Case& c : cases) {
        std::string out;
        const bool found = setup_host::json_get_string(c.line, "message", out, 64);
        EXPECT_EQ(found, c.value != nullptr) << c.line;
        if (c.value) {
            EXPECT_EQ(out, c.value) << c.line;
        }
    }
    // A control byte after a backslash is a space.
    std::string out;
    EXPECT_TRUE(setup_host::json_get_string(std::string("{\"m\":\"a\\\x01" "b\"}"), "m", out, 64));
    EXPECT_EQ(out, "a b");
    // Copying stops before a character that does not fit with the NUL.
    struct Fit {
        // "a" and the two-byte character need three bytes and the NUL, so size 3 gives just "a"
        // and size 4 gives both. Sizes 0 and 1 leave no room for a character and count as not
        // found.
        size_t size;
        const char* want;
    } fits[] = {{1, nullptr}, {2, "a"}, {3, "a"}, {4, "a\xC3\xA9"}, {5, "a\xC3\xA9" "b"}, {0, nullptr}};
    for (const Fit& f : fits) {
        const bool found = setup_host::json_get_string(R"({"m":"a\u00e9bc"})", "m", out, f.size);
        EXPECT_EQ(found, f.want != nullptr) << f.size;
        EXPECT_EQ(out, f.want ? f.want : "") << f.size;
    }
    // The pattern (quoted name, colon, quote) is at most 95 characters.
    const std::string name92(92, 'n'), name91(91, 'n');
    EXPECT_FALSE(setup_host::json_get_string("{\"" + name92 + "\":\"v\"}", name92.c_str(), out, 8));
    EXPECT_TRUE(setup_host::json_get_string("{\"" + name91 + "\":\"v\"}", name91.c_str(), out, 8));
    EXPECT_EQ(out, "v");
    // A failed lookup must clear out, so a caller cannot take an older value for a new one.
    out = "stale";
    EXPECT_FALSE(setup_host::json_get_string("{}", "m", out, 8));
    EXPECT_EQ(out, "");
}

// TERVASK_PYTHON comes before PYTHON, and after both the search path is tried for python3 and then
// python.
TEST(ToolkitRunner, FindPython)
{
    Tree t;
    Env env;
    const std::string a = t.write("a/py", "", true), b = t.write("b/py", "", true);
    fs::create_directories(t.path("dir"));
    std::string out;
    // A null pointer unsets the variable, while "" sets it to empty; an empty value is passed over
    // just like a missing one. A variable yields the path it holds, the search path just the bare
    // program name.
    struct Case {
        const char* tervask;
        const char* python;
        std::string want;
    } cases[] = {
        {a.c_str(), b.c_str(), a},
        {"", b.c_str(), b},
        {t.path("dir").c_str(), b.c_str(), b},
        {t.path("none").c_str(), b.c_str(), b},
        {nullptr, b.c_str(), b},
        {nullptr, "", "python3"},
        {nullptr, t.path("dir").c_str(), "python3"},
    };
    // write returns the full path of the new python3, and substr cuts it down to its folder. PATH
    // then holds that folder alone, so an interpreter installed on the machine cannot affect the
    // result.
    env.set("PATH", t.write("bin/python3", "#!/bin/sh\n", true).substr(0, t.path("bin").size()).c_str());
    for (const Case& c : cases) {
        env.set("TERVASK_PYTHON", c.tervask);
        env.set("PYTHON", c.python);
        EXPECT_TRUE(setup_host::find_python(out));
        EXPECT_EQ(out, c.want);
    }
    // With both variables gone, the search path alone decides from here on.
    env.set("PYTHON", nullptr);
    env.set("TERVASK_PYTHON", nullptr);
    fs::remove(t.path("bin/python3"));
    t.write("bin/python", "#!/bin/sh\n", true);
    EXPECT_TRUE(setup_host::find_python(out));
    EXPECT_EQ(out, "python");
    fs::remove(t.path("bin/python"));
    // With neither name on the path the lookup fails and must also empty the string.
    out = "stale";
    EXPECT_FALSE(setup_host::find_python(out));
    EXPECT_EQ(out, "");
}
