// The overlay autocompiler: runs the configured compile command as a child
// process in its own process group at low priority, follows its output on a
// watch thread, judges the run by the compile tool's result line, backs off
// after failures and makes the overlay loader rescan after every run.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "setup/overlay_capture/overlay_capture.h"
#include "platform/coverage_flush.h"
#include "platform/file_read.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "platform/host_span.h"

// Turns a configured shell command into overlay code in the background, one run at a time. A
// request forks the child and starts a thread that reads the child's pipe, sorts its lines into
// results and failure classes, reaps it and marks the run done. The main thread must then poll:
// that joins the thread, adds up the result, has the loader seal and rescan, and either clears or
// lengthens the wait before the next request. The state lives in one object, whose output lock
// covers the text and the child's pid while the thread runs. Configuration comes before requests,
// and shutdown stops a run still going.
extern char** environ;

namespace {

constexpr size_t COMMAND_MAX = 8191;
// Only the newest bytes are kept, which also limits how far back the poll can search for a result
// line.
constexpr size_t OUTPUT_MAX = 8192;
// A longer line is not classified at all; it counts as a parse failure, and that alone makes the
// run a failed one.
constexpr size_t LINE_MAX_CHARS = 1023;
constexpr int CLASS_CAP = 8;

// A run goes from IDLE to RUNNING in the request, to DONE in the watch thread and back to IDLE in
// the poll. DONE means the child has ended but its result has not been taken in, so a new request
// is still refused.
enum RunState : int { IDLE = 0, RUNNING = 1, DONE = 2 };

// Failures grouped by the name in brackets. The two texts come from the first failure of the
// class; later ones only raise the count.
struct FailureClass {
    std::string name, first, first_error;
    uint32_t count = 0;
};

// The seen flag tells a reported result of all zeros from a run that printed no result line.
struct ShardResult {
    uint32_t ok = 0, failed = 0, skipped = 0;
    bool seen = false;
};

struct Autocompile {
    std::string command, working_folder, cache_root, capture_store;
    bool configured_once = false;
    // The child's environment, built once at configure time: the process's own
    // environment is never changed from a worker thread.
    std::vector<std::string> child_env;
    // Atomic because the watch thread sets it to DONE as its last act, while the main thread tests
    // it without the lock.
    std::atomic<int> state{IDLE};
    std::atomic<int> exit_code{-1};
    std::mutex output_lock;
    // Nonzero from the fork until the child has been reaped; zero tells shutdown that there is
    // nothing to signal.
    pid_t child = 0;
    std::thread watch;
    // Set while the thread still has to be joined. Assigning a new thread over a joinable one
    // would end the process.
    bool watch_live = false;
    std::string output;
    std::string line;
    bool line_overflow = false;
    // Lines of this run that were too long or left unfinished. Any such line makes the poll count
    // a failure, even with exit code 0.
    int parse_failures = 0;
    ShardResult result;
    uint32_t units_compiled = 0, units_failed = 0, units_skipped = 0, runs_with_result = 0;
    uint32_t runs = 0, fails = 0, rescans = 0, stopped_at_quit = 0, consecutive = 0;
    // Steady-clock milliseconds before which requests are refused; zero means no wait.
    uint64_t retry_not_before = 0;
    int64_t run_started = 0;  // wall seconds: libraries written since are this run's
    bool reported_broken = false;
    std::vector<FailureClass> classes;
    // These counts and the classes run on across runs; a new request does not clear them.
    uint32_t fail_lines = 0, fail_lines_unnamed = 0;
    bool classes_full_printed = false;
    // Error text gathered since the last compile error line, held until a SHARD FAIL line claims
    // it.
    std::string pending_error;
    bool collecting = false;
    // Windows the running compile left out for want of an entry (under the
    // output lock), and those of the last run taken in.
    std::vector<uint32_t> no_entry, last_no_entry;
    uint32_t runs_taken_in = 0;
};

Autocompile& ac()
{
    // Never deleted, so no destructor runs at exit on a thread that is still joinable, which would
    // call std::terminate.
    static Autocompile* a = new Autocompile;
    return *a;
}

// The steady clock keeps the back-off unaffected when the wall clock is set.
uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The degraded reason sits in static storage and is published by a flag, so a
// crash signal handler can read it without touching the heap.
char s_degraded[600];
std::atomic<bool> s_degraded_set{false};

// The first reason wins and stays until the test reset, so a pointer handed out earlier keeps
// pointing at unchanged text. The text is written before the release store, so whoever sees the
// flag also sees the whole reason.
void set_degraded(const std::string& reason)
{
    if (s_degraded_set.load(std::memory_order_acquire)) return;
    std::snprintf(s_degraded, sizeof s_degraded, "%s", reason.c_str());
    s_degraded_set.store(true, std::memory_order_release);
}

bool is_name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u" at the start, then only
// name=number tokens.
bool parse_result_line(const char* s, ShardResult* out)
{
    unsigned ok, failed, skipped;
    int used = 0;
    // %n does not count towards the 3 conversions; it gives the place where the numbers end. The
    // strncmp is needed because a blank in a scanf format matches any amount of white space, even
    // none.
    if (std::sscanf(s, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &ok, &failed, &skipped, &used) != 3 ||
        std::strncmp(s, "PSX_SHARD_RESULT ok=", 20) != 0)
        return false;
    const char* p = s + used;
    // Checks the rest token by token. "... skipped=0 ms=42" passes, while "skipped=0x" fails at
    // once because the number is not followed by a blank, and "ms=4.2" fails at the dot. The
    // output is written only after the whole line has passed.
    for (;;) {
        if (*p && *p != ' ' && *p != '\t' && *p != '\r') return false;
        while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
        if (!*p) break;
        const char* name = p;
        while (is_name_char(*p)) ++p;
        if (p == name || *p != '=') return false;
        ++p;
        if (!std::isdigit((unsigned char)*p)) return false;
        while (std::isdigit((unsigned char)*p)) ++p;
    }
    *out = {ok, failed, skipped, true};
    return true;
}

// Takes a line that the caller has already matched against "SHARD FAIL [", with the output lock
// held. "SHARD FAIL [link] a.c" counts under the class "link"; names are cut to 31 characters, so
// longer ones that agree up to there share a class.
void shard_fail_line(Autocompile& a, const char* text)
{
    const char* open = text + std::strlen("SHARD FAIL [");
    const char* close = std::strchr(open, ']');
    // Without a closing bracket or a name, the line is not counted and the pending error stays for
    // the next failure line.
    if (!close || close == open) return;
    const std::string name(open, std::min<size_t>(size_t(close - open), 31));
    ++a.fail_lines;
    bool known = false;
    for (FailureClass& c : a.classes)
        if (c.name == name) {
            ++c.count;
            known = true;
        }
    if (!known) {
        if (a.classes.size() < CLASS_CAP) {
            FailureClass c;
            c.name = name;
            c.count = 1;
            c.first = std::string(text).substr(0, 239);
            c.first_error = a.pending_error.substr(0, 239);
            // Printed once per class name, since the classes outlive the run; repeats in later
            // runs only add to the count.
            std::fprintf(stderr, "lumivane: overlay compile: a unit failed and runs interpreted: %s%s%s\n",
                         c.first.c_str(), c.first_error.empty() ? "" : " | ", c.first_error.c_str());
            a.classes.push_back(std::move(c));
        } else {
            ++a.fail_lines_unnamed;
            if (!a.classes_full_printed) {
                a.classes_full_printed = true;
                std::fprintf(stderr,
                             "lumivane: overlay compile: more than %d failure classes; later classes are counted, not "
                             "named\n",
                             CLASS_CAP);
            }
        }
    }
    // The error text belongs to this failure alone; left in place, it would be attached to the
    // next one too.
    a.pending_error.clear();
    a.collecting = false;
}

// Sorts one finished line and empties the line buffer. The compile tool's order matters here:
// error text has to come before the SHARD FAIL line it explains.
void complete_line(Autocompile& a)
{
    // Only the first 1023 characters were kept, so judging the line by them could mistake its
    // meaning.
    if (a.line_overflow) {
        ++a.parse_failures;
    } else {
        const char* text = a.line.c_str();
        while (*text == ' ' || *text == '\t') ++text;
        unsigned window = 0;
        if (std::strncmp(text, "SHARD FAIL [", 12) == 0) {
            // The window number is read as hexadecimal: "window 1c" is stored as 28.
            shard_fail_line(a, text);
        } else if (std::sscanf(text, "SHARD SKIP [no-entry] window %x", &window) == 1) {
            a.no_entry.push_back(window);
        } else if (std::strncmp(text, "COMPILE ERROR", 13) == 0 || std::strncmp(text, "TCC COMPILE ERROR", 17) == 0) {
            // Keeps what follows the first colon: "COMPILE ERROR: a.c:3: bad" gives "a.c:3: bad".
            // With nothing after it, the text stays empty and the next nonblank line fills it.
            const char* colon = std::strchr(text, ':');
            std::string rest;
            if (colon) {
                ++colon;
                while (*colon == ' ' || *colon == '\t') ++colon;
                rest = colon;
            }
            a.pending_error = rest.substr(0, 239);
            a.collecting = true;
        } else if (a.collecting && *text) {
            // A line replaces the pending text if that is empty, or if this line is the first to
            // contain "error". So a note gives way to "a.c:3: error: x", and a second error line
            // changes nothing.
            if (a.pending_error.empty() ||
                (a.pending_error.find("error") == std::string::npos && std::strstr(text, "error")))
                a.pending_error = std::string(text).substr(0, 239);
        }
        ShardResult r;
        // Parses the raw line, not the one with leading blanks skipped, so an indented result line
        // is not accepted here. A later valid line replaces an earlier one.
        if (parse_result_line(a.line.c_str(), &r)) a.result = r;
    }
    a.line.clear();
    a.line_overflow = false;
}

// Called with the output lock held. A read may end in the middle of a line, so the unfinished part
// stays in a.line until a later call brings its newline.
void feed(Autocompile& a, const char* data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const char c = data[i];
        // Dropped from the line for matching, but still present in the raw output below.
        if (c == '\r') continue;
        if (c == '\n') {
            complete_line(a);
        } else if (a.line.size() < LINE_MAX_CHARS) {
            a.line += c;
        } else {
            a.line_overflow = true;
        }
    }
    a.output.append(data, n);
    // Drops from the front: 8192 bytes held plus 1024 new ones make 9216, so the oldest 1024 go.
    if (a.output.size() > OUTPUT_MAX) a.output.erase(0, a.output.size() - OUTPUT_MAX);
}

// Owns the read end of the pipe and the duty to reap the child. Reading stops when the last holder
// of the write end closes it, which may be a process the command started, and only then is the
// child waited for.
void watch_thread(int fd, pid_t pid)
{
    pthread_setname_np(pthread_self(), "overlay-compile");
    Autocompile& a = ac();
    char buf[1024];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Taken after the read has returned, so other threads are not shut out while the child is
        // silent.
        std::lock_guard<std::mutex> lock(a.output_lock);
        feed(a, buf, size_t(n));
    }
    close(fd);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // Stays -1 if the wait fails. A signal is reported the way shells do it: 128 plus its number,
    // so SIGKILL gives 137.
    int code = -1;
    if (w == pid) {
        if (WIFEXITED(status))
            code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            code = 128 + WTERMSIG(status);
    }
    {
        std::lock_guard<std::mutex> lock(a.output_lock);
        // Output that does not end in a newline counts as a parse failure, so the poll treats the
        // run as failed even if it can still read a result from that text.
        if (!a.line.empty() || a.line_overflow) ++a.parse_failures;
        if (a.child == pid) a.child = 0;
    }
    // Stored before DONE, so a poll that sees DONE also sees this run's exit code.
    a.exit_code = code;
    a.state = DONE;
}

// Doubles the wait with every failure in a row: 1000 ms after the first, 2000 after the second,
// 256000 after the ninth. The tenth would be 512000 and is held at 300000. The limits on the
// counter and the exponent keep the shift from overflowing.
void note_failure(Autocompile& a)
{
    ++a.fails;
    if (a.consecutive <= 30) ++a.consecutive;
    const uint32_t exponent = std::min<uint32_t>(a.consecutive - 1, 18);
    a.retry_not_before = now_ms() + std::min<uint64_t>(1000ull << exponent, 300000);
    // Warns at the third failure in a row, and once only: a later good run resets the count of
    // failures but not this flag.
    if (a.consecutive >= 3 && !a.reported_broken) {
        a.reported_broken = true;
        char reason[600];
        std::snprintf(reason, sizeof reason,
                      "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to "
                      "native code, so overlay execution stays in the interpreter. Check [runtime] "
                      "overlay_autocompile_cmd in game.toml: every path in it must resolve from the process working "
                      "directory.",
                      a.consecutive, a.exit_code.load());
        set_degraded(reason);
        std::string tail;
        {
            std::lock_guard<std::mutex> lock(a.output_lock);
            tail = a.output.size() > 8191 ? a.output.substr(a.output.size() - 8191) : a.output;
        }
        if (tail.empty()) tail = "    (no output captured)\n";
        std::printf("lumivane: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                    "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                    "  frame times will be far worse than this build is capable of.\n"
                    "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                    "  process working directory, and the recompiler and tools/compile_overlays.py it names must "
                    "exist.\n"
                    "  Last compiler output:\n%s%s",
                    a.consecutive, a.exit_code.load(), tail.c_str(), tail.back() == '\n' ? "" : "\n");
        std::fflush(stdout);
    }
}

// Must run at most once per run; a result with all zeros still counts as a run with a result.
void add_totals(Autocompile& a, const ShardResult& r)
{
    a.units_compiled += r.ok;
    a.units_failed += r.failed;
    a.units_skipped += r.skipped;
    ++a.runs_with_result;
}

void kill_group(pid_t pid, int sig)
{
    // A pid of 0 would signal this process's own group, and -1 would reach far beyond the child.
    if (pid <= 0) return;
    // The negative pid addresses the whole group, so the shell's own children get the signal too.
    // If there is no such group, the child alone is tried.
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

// Copies this process's environment without the names set here and then adds them, so an inherited
// value cannot compete with ours. The paths are read now: autocompile_set_cache_paths has to come
// before autocompile_configure to take effect.
void build_child_env(Autocompile& a)
{
    a.child_env.clear();
    static const char* const kOwn[] = {"PSX_OVERLAY_CACHE_DIR=", "PSX_OVERLAY_CAPTURES=", "PSX_OVERLAY_LIVE_AUTOCOMPILE=",
                                       "PSX_OVERLAY_FLAVOR=", "PSX_OVERLAY_ARCH_ABI="};
    for (char** e = environ; e && *e; ++e) {
        bool ours = false;
        for (const char* k : kOwn) ours = ours || std::strncmp(*e, k, std::strlen(k)) == 0;
        if (!ours) a.child_env.emplace_back(*e);
    }
    if (!a.cache_root.empty()) a.child_env.push_back("PSX_OVERLAY_CACHE_DIR=" + a.cache_root);
    if (!a.capture_store.empty()) a.child_env.push_back("PSX_OVERLAY_CAPTURES=" + a.capture_store);
    a.child_env.push_back("PSX_OVERLAY_LIVE_AUTOCOMPILE=1");
    a.child_env.push_back("PSX_OVERLAY_FLAVOR=0");
    a.child_env.push_back(std::string("PSX_OVERLAY_ARCH_ABI=") + overlay::ARCH);
}

int provider_configured() { return autocompile_configured(); }
int provider_request() { return autocompile_request(); }
int provider_busy() { return autocompile_busy(); }
void provider_poll() { autocompile_poll_main(); }
const CodeProvider s_gcc{"gcc", provider_configured, provider_request, provider_busy, provider_poll};

// Text for a JSON string: control and non-ASCII bytes escaped, carriage returns dropped.
std::string json_escape(const std::string& s)
{
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            continue;
        else if (c == '"' || c == '\\')
            out += '\\', out += char(c);
        else if (c < 0x20 || c >= 0x80)
            std::snprintf(buf, sizeof buf, "\\u%04x", c), out += buf;
        else
            out += char(c);
    }
    return out;
}

const char* state_name(int s) { return s == RUNNING ? "running" : s == DONE ? "done" : "idle"; }

}  // namespace

extern "C" {

// Only stores the paths, cut to 511 characters; the child sees them after the next
// autocompile_configure. Null counts as empty.
int autocompile_set_cache_paths(const char* cache_root, const char* capture_store)
{
    Autocompile& a = ac();
    a.cache_root = std::string(cache_root ? cache_root : "").substr(0, 511);
    a.capture_store = std::string(capture_store ? capture_store : "").substr(0, 511);
    return 1;
}

// Returns 0 only for a command that is too long. A null or empty command returns 1 but leaves
// autocompile switched off, as autocompile_configured looks at the command itself.
int autocompile_configure(const char* command, const char* working_folder)
{
    Autocompile& a = ac();
    const std::string cmd = command ? command : "";
    a.working_folder = std::string(working_folder ? working_folder : "").substr(0, 511);
    if (cmd.size() > COMMAND_MAX) {
        std::fprintf(stderr,
                     "lumivane: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile "
                     "DISABLED. Shorten the command (an @file for long --force-interior lists) instead of relying on "
                     "truncation.\n",
                     cmd.size(), COMMAND_MAX);
        a.command.clear();
        return 0;
    }
    a.command = cmd;
    a.configured_once = true;
    build_child_env(a);
    // The command's interpreter: a first token with a slash must name an executable.
    std::string token;
    if (!cmd.empty() && cmd[0] != ' ' && cmd[0] != '\t') {
        if (cmd[0] == '"' || cmd[0] == '\'') {
            const size_t end = cmd.find(cmd[0], 1);
            // With quotes, the token runs to the matching one, so "/opt/my tools/python" stays
            // whole despite its blank; without a closing quote the rest of the command is taken.
            token = cmd.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        } else {
            token = cmd.substr(0, cmd.find_first_of(" \t"));
        }
    }
    if (token.size() > 1023) token.resize(1023);
    // A bare name is looked up by the shell through PATH, so there is no file to check here.
    if (token.empty() || token.find('/') == std::string::npos) return 1;
    // A failed check warns and sets the degraded reason, but the command stays configured and
    // requests will still run it.
    if (access(token.c_str(), X_OK) != 0) {
        set_degraded("overlay autocompile interpreter \"" + token +
                     "\" is missing or not executable; every compile run will fail and overlay execution will stay in "
                     "the interpreter.");
        std::printf("lumivane: overlay autocompile interpreter '%s' is missing or not executable \xE2\x80\x94 every "
                    "compile run will fail.\n",
                    token.c_str());
    } else {
        std::printf("lumivane: overlay autocompile interpreter: %s\n", token.c_str());
    }
    return 1;
}

int autocompile_configured(void) { return ac().command.empty() ? 0 : 1; }
// A finished run still counts as busy until autocompile_poll_main has taken it in.
int autocompile_busy(void) { return ac().state != IDLE ? 1 : 0; }

// Returns 1 only if a child was started. A refused request is not queued, so the caller has to ask
// again after the current run or the back-off.
int autocompile_request(void)
{
    Autocompile& a = ac();
    if (a.command.empty() || a.state != IDLE) return 0;
    HostSpanScope span(HOST_SPAN_AC_REQUEST);
    if (a.retry_not_before && now_ms() < a.retry_not_before) return 0;
    {
        // Clears what the last run left, so that its result line or output cannot be taken for
        // this run's.
        std::lock_guard<std::mutex> lock(a.output_lock);
        a.output.clear();
        a.line.clear();
        a.line_overflow = false;
        a.parse_failures = 0;
        a.result = {};
        a.no_entry.clear();
    }
    a.exit_code = -1;
    // A second's margin: file times and this clock need not tick together.
    a.run_started = int64_t(std::time(nullptr)) - 1;
    // Everything the child needs is prepared before the fork: after it, the
    // child only calls async-signal-safe functions.
    std::vector<char*> envp;
    // These pointers lead into the child_env strings, which must stay unchanged until the fork has
    // given the child its own copy.
    for (std::string& e : a.child_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell_cmd = a.command;
    char sh[] = "sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, shell_cmd.data(), nullptr};
    const std::string folder = a.working_folder;
    int fds[2];
    // Close-on-exec keeps the pipe ends out of other programs; a stray copy of the write end would
    // hold back the end of output. The dup2 copies in the child do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        // A run that could not start also counts as a failure, so the next request waits rather
        // than trying again at once.
        note_failure(a);
        return 0;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        note_failure(a);
        return 0;
    }
    if (pid == 0) {
        setpgid(0, 0);
        setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 10);
        // Exit code 126 stands for a working folder that cannot be entered, 127 for a shell that
        // cannot be started. _exit leaves out exit handlers and the stdio buffers inherited from
        // the parent.
        if (!folder.empty() && chdir(folder.c_str()) != 0) {
            platform::flush_coverage();
            _exit(126);
        }
        const int null_fd = open("/dev/null", O_RDONLY);
        // Standard input reads as empty, so a command that asks for input does not wait on the
        // terminal.
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve("/bin/sh", argv, envp.data());
        platform::flush_coverage();
        _exit(127);
    }
    // Done in the child as well: whichever side runs first, the group exists before the parent
    // goes on to signal it.
    setpgid(pid, pid);
    // The parent's copy has to go, or the watch thread would never see the end of the output.
    close(fds[1]);
    {
        std::lock_guard<std::mutex> lock(a.output_lock);
        a.child = pid;
    }
    // Set before the thread starts. Set afterwards, it could overwrite the DONE of a child that
    // ended quickly, and the run would never be taken in.
    a.state = RUNNING;
    ++a.runs;
    try {
        a.watch = std::thread(watch_thread, fds[0], pid);
    } catch (...) {
        // Without a watch thread nobody would drain or reap the child, so it is killed and reaped
        // here. The run stays in the count of runs and is also noted as failed.
        kill_group(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[0]);
        {
            std::lock_guard<std::mutex> lock(a.output_lock);
            a.child = 0;
        }
        a.state = IDLE;
        note_failure(a);
        return 0;
    }
    a.watch_live = true;
    return 1;
}

// Takes in one finished run and does nothing in any other state, so it can be called over and over
// from the main thread. The loader and the back-off are touched here rather than in the watch
// thread.
void autocompile_poll_main(void)
{
    Autocompile& a = ac();
    if (!a.configured_once || a.state != DONE) return;
    if (a.watch_live) {
        // After the join nothing else writes the result, so it can be read below without the lock.
        a.watch.join();
        a.watch_live = false;
    }
    ShardResult r = a.result;
    if (r.seen) {
        add_totals(a, r);
    } else {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(a.output_lock);
            out = a.output;
        }
        // Second chance for a result line the line parser did not accept, such as one with no
        // newline at the end or with text before it on the same line.
        const size_t at = out.rfind("PSX_SHARD_RESULT");
        if (at != std::string::npos) {
            // If no newline follows, find gives npos, and the difference is still huge; the limit
            // of 255 then decides the length.
            std::string line = out.substr(at, std::min<size_t>(out.find('\n', at) - at, 255));
            if (parse_result_line(line.c_str(), &r)) {
                a.result = r;
                add_totals(a, r);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(a.output_lock);
        // Copied because the next request clears no_entry, while this list has to last until
        // another run is taken in.
        a.last_no_entry = a.no_entry;
    }
    ++a.runs_taken_in;
    a.state = IDLE;
    // What this run compiled becomes loadable: its digest goes into its manifest.
    overlay_loader_seal_new_libraries(a.run_started);
    overlay_loader_rescan();
    ++a.rescans;
    // Exit code 0 alone is not success: "ok=5 failed=1" with exit code 0 still counts as a failure
    // and starts the back-off.
    if (a.exit_code == 0 && r.seen && r.failed == 0 && a.parse_failures == 0) {
        a.consecutive = 0;
        a.retry_not_before = 0;
    } else {
        note_failure(a);
    }
}

// Stops a running child and waits for its watch thread. It neither seals nor rescans, so libraries
// from a run that was not polled are not handed to the loader here.
void autocompile_shutdown(void)
{
    Autocompile& a = ac();
    if (!a.configured_once) return;
    // Read before the signals go out, because the watch thread will change it to DONE when the
    // child ends.
    const int was = a.state;
    pid_t child;
    {
        std::lock_guard<std::mutex> lock(a.output_lock);
        child = a.child;
    }
    if (child > 0) {
        kill_group(child, SIGTERM);
        // Gives the child up to 30 times 100 ms, about 3 seconds, to end on SIGTERM before SIGKILL
        // follows.
        for (int i = 0; i < 30 && a.state == RUNNING; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (a.state == RUNNING) kill_group(child, SIGKILL);
    }
    if (a.watch_live) {
        a.watch.join();
        a.watch_live = false;
    }
    a.state = IDLE;
    if (was == RUNNING) ++a.stopped_at_quit;
    // Covers a run stopped halfway and one that ended without a poll. The state is IDLE by now, so
    // a later poll cannot add the same result again.
    if (was != IDLE && a.result.seen) add_totals(a, a.result);
}

// Null means that no problem has been recorded; otherwise the text is static and must not be
// freed.
const char* autocompile_degraded_reason(void)
{
    return s_degraded_set.load(std::memory_order_acquire) ? s_degraded : nullptr;
}


int autocompile_report_json(char* buffer, int size)
{
    // Three bytes are the least that holds the fallback "{}" with its terminator.
    if (!buffer || size < 3) return 0;
    Autocompile& a = ac();
    std::unique_lock<std::mutex> lock(a.output_lock, std::try_to_lock);
    const bool consistent = lock.owns_lock() || !a.configured_once;
    uint32_t compiled = a.units_compiled, failed = a.units_failed, skipped = a.units_skipped;
    uint32_t with_result = a.runs_with_result;
    // A run not yet taken in is added to local copies only. The poll adds it to the real totals
    // later and sets IDLE, so it is not reported twice.
    if (a.state != IDLE && a.result.seen) {
        compiled += a.result.ok;
        failed += a.result.failed;
        skipped += a.result.skipped;
        ++with_result;
    }
    std::string text;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"configured\":%d,\"consistent\":%d,\"state\":\"%s\",\"runs\":%u,\"runs_failed\":%u,"
                  "\"runs_with_result\":%u,\"units_attempted\":%u,\"units_compiled\":%u,\"units_failed\":%u,"
                  "\"units_skipped\":%u,\"fail_lines\":%u,\"runs_stopped_at_quit\":%u,\"failure_classes_max\":%d,"
                  "\"failure_text_max\":%d,\"fail_lines_in_unnamed_classes\":%u,\"failure_classes\":[",
                  autocompile_configured(), consistent ? 1 : 0, state_name(a.state), a.runs, a.fails, with_result,
                  compiled + failed, compiled, failed, skipped, a.fail_lines, a.stopped_at_quit, int(CLASS_CAP), 239,
                  a.fail_lines_unnamed);
    text += buf;
    for (size_t i = 0; i < a.classes.size(); ++i) {
        const FailureClass& c = a.classes[i];
        text += (i ? "," : "");
        text += "{\"class\":\"" + json_escape(c.name) + "\",\"count\":" + std::to_string(c.count) +
                ",\"first\":\"" + json_escape(c.first) + "\",\"first_error\":\"" + json_escape(c.first_error) + "\"}";
    }
    const std::string tail = a.output.size() > 2000 ? a.output.substr(a.output.size() - 2000) : a.output;
    text += "],\"output_tail_max\":2000,\"output_tail\":\"" + json_escape(tail) + "\"}";
    // A report that does not fit is replaced by an empty object, so the caller never gets JSON cut
    // off in the middle.
    if (text.size() + 1 > size_t(size)) {
        std::memcpy(buffer, "{}", 3);
        return 2;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return int(text.size());
}

// Here shard_ok, shard_fail and shard_skipped describe the latest run, while shard_fail_total sums
// up the runs whose results were added.
int autocompile_status_json(char* buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    Autocompile& a = ac();
    std::string tail;
    if (a.configured_once) {
        std::lock_guard<std::mutex> lock(a.output_lock);
        tail = a.output.size() > 900 ? a.output.substr(a.output.size() - 900) : a.output;
    }
    const uint64_t now = now_ms();
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge wait
    // once the time has passed.
    const uint64_t retry = a.retry_not_before > now ? a.retry_not_before - now : 0;
    const int n = std::snprintf(
        buffer, size_t(size),
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":0,"
        "\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,\"publish_prepare_fail\":0,"
        "\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,\"publish_prepare_total_us\":0,"
        "\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,\"output_tail\":\"%s\"}",
        s_degraded_set.load() ? 1 : 0, json_escape(autocompile_degraded_reason() ? s_degraded : "").c_str(), autocompile_configured(), state_name(a.state),
        a.runs, a.fails, a.rescans, a.exit_code.load(), a.consecutive, (unsigned long long)retry, a.result.ok,
        a.result.failed, a.result.skipped, a.units_failed, a.result.seen ? 1 : 0, json_escape(tail).c_str());
    // snprintf returns the length the full text would need, so the result is held to what the
    // buffer contains: with 100 bytes, at most 99.
    return n < 0 ? 0 : std::min(n, size - 1);
}

// The search runs once and its answer is kept, so later changes to PATH are not seen.
int autocompile_toolchain_available(void)
{
    static const int answer = [] {
        const char* path = std::getenv("PATH");
        if (!path || !*path) return 0;
        std::string all = path;
        size_t start = 0;
        // The start may equal the length: "/usr/bin:" has a last, empty entry, which is then
        // skipped like other empty ones.
        while (start <= all.size()) {
            const size_t end = all.find(':', start);
            const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!dir.empty() && dir.size() <= 479) {
                for (const char* cc : {"gcc", "cc", "clang"}) {
                    const std::string file = dir + "/" + cc;
                    if (FILE* f = psx::fopen_file_for_reading(file.c_str(), false, nullptr)) {
                        std::fclose(f);
                        return 1;
                    }
                }
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return 0;
    }();
    return answer;
}

// Returns 0 only for a proven mismatch. Missing arguments, header, name or number all count as a
// pass, because none of them shows that the toolchain is stale.
int autocompile_check_toolchain_hash(const char* header_folder, uint32_t expected)
{
    if (!header_folder || !*header_folder || expected == 0) return 1;
    const std::string path = std::string(header_folder) + "/overlay_codegen_hash.h";
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return 1;
    char buf[1024];
    // Leaves one byte for the terminator, so the name is searched for in the first 1023 bytes of
    // the header.
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* at = std::strstr(buf, "PSX_OVERLAY_CODEGEN_HASH");
    if (!at) return 1;
    at += std::strlen("PSX_OVERLAY_CODEGEN_HASH");
    char* end = nullptr;
    // Base 0 accepts both decimal and 0x notation; if end has not moved, there was no number to
    // compare.
    const unsigned long v = std::strtoul(at, &end, 0);
    if (end == at) return 1;
    if (uint32_t(v) == expected) return 1;
    char reason[600];
    std::snprintf(reason, sizeof reason,
                  "stale overlay toolchain: %s names codegen hash 0x%08lx but this runtime was built with 0x%08x, so "
                  "compiled shards would land in a cache directory the runtime never reads and every overlay would "
                  "stay interpreted. Restage overlay_toolchain/ from the framework this runtime was built against "
                  "(lumivane_cli.py rebuild, or tools/release_stage.py).",
                  path.c_str(), v, expected);
    set_degraded(reason);
    return 0;
}

int code_provider_init(const char* backend, int gcc_available)
{
    return overlay_backend_resolve(backend, gcc_available);
}

const CodeProvider* code_provider_active(void) { return &s_gcc; }

// The values are filled in by position, so their order must match the fields of
// AutocompileRunStats. The wait is given as milliseconds left, not as a point in time.
void autocompile_get_stats(AutocompileRunStats* out)
{
    if (!out) return;
    Autocompile& a = ac();
    const uint64_t now = now_ms();
    *out = {a.runs,          a.fails,          a.rescans,         a.stopped_at_quit, a.consecutive, a.exit_code.load(),
            a.result.ok,     a.result.failed,  a.result.skipped,  a.result.seen ? 1 : 0, a.parse_failures,
            a.retry_not_before > now ? a.retry_not_before - now : 0, a.units_compiled, a.units_failed,
            a.units_skipped};
}

// Keeps the cache paths and the child's environment; the next autocompile_configure builds that
// environment from the same paths again unless new ones are set.
void autocompile_reset_for_tests(void)
{
    Autocompile& a = ac();
    if (a.watch_live) {
        // Comes first because the thread writes the fields cleared below. The child is not
        // signalled, so this waits until the command ends by itself.
        a.watch.join();
        a.watch_live = false;
    }
    a.command.clear();
    a.working_folder.clear();
    a.configured_once = false;
    a.state = IDLE;
    a.exit_code = -1;
    a.child = 0;
    a.output.clear();
    a.line.clear();
    a.line_overflow = false;
    a.parse_failures = 0;
    a.result = {};
    a.units_compiled = a.units_failed = a.units_skipped = a.runs_with_result = 0;
    a.runs = a.fails = a.rescans = a.stopped_at_quit = a.consecutive = 0;
    a.retry_not_before = 0;
    a.reported_broken = false;
    s_degraded_set.store(false, std::memory_order_release);
    s_degraded[0] = '\0';
    a.classes.clear();
    a.fail_lines = a.fail_lines_unnamed = 0;
    a.classes_full_printed = false;
    a.pending_error.clear();
    a.collecting = false;
    a.no_entry.clear();
    a.last_no_entry.clear();
    a.runs_taken_in = 0;
}

}  // extern "C"

namespace overlay_capture {

// Rises once for every polled run, good or failed, after its list of windows is in place, so a
// changed count means a newer list. A run ended by shutdown is not counted.
uint32_t autocompile_runs_taken_in() { return ac().runs_taken_in; }

// Returns a copy, read without the lock, so it belongs on the thread that polls.
std::vector<uint32_t> autocompile_last_no_entry_windows() { return ac().last_no_entry; }

}  // namespace overlay_capture
