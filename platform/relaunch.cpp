/*
 * Starts the program again by handing the running process over to execv, and separately flattens
 * an argument list into one command-line string. The relaunch stops timers, clears the signal
 * mask, builds its vector and flushes before the exec. Joining calls the quoting function twice
 * per argument, once to measure and once to write.
 */
#include "platform/relaunch.h"

#include <limits.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool needs_quotes(const char* arg)
{
    // An empty argument has to appear as a quoted pair, or it would vanish from the command line.
    if (!*arg) return true;
    for (const char* p = arg; *p; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '"') return true;
    return false;
}

// The running program's path; macOS asks _NSGetExecutablePath, Linux reads /proc.
bool executable_path(char* buffer, size_t size)
{
    const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    // readlink cuts silently and adds no terminator, so a result that fills the buffer counts as
    // failure.
    if (n <= 0 || size_t(n) >= size - 1) return false;
    buffer[n] = 0;
    return true;
}

}  // namespace

extern "C" {

size_t psx_win_cmdline_quote(const char* arg, char* dst, size_t size)
{
    if (!arg) arg = "";
    size_t p = 0;
    // Counts characters that no longer fit too, so the return value is the full length even with a
    // null dst.
    auto put = [&](char c) {
        if (dst && p + 1 < size) dst[p] = c;
        ++p;
    };
    if (!needs_quotes(arg)) {
        for (const char* s = arg; *s; ++s) put(*s);
    } else {
        put('"');
        // Backslashes matter only before a quote: a run of n becomes 2n+1 before an inner quote,
        // 2n before the closing one, and stays n elsewhere.
        for (const char* s = arg;; ++s) {
            size_t slashes = 0;
            while (*s == '\\') ++slashes, ++s;
            if (*s == '"') {
                for (size_t i = 0; i < 2 * slashes + 1; ++i) put('\\');
                put('"');
            } else if (!*s) {
                for (size_t i = 0; i < 2 * slashes; ++i) put('\\');
                break;
            } else {
                for (size_t i = 0; i < slashes; ++i) put('\\');
                put(*s);
            }
        }
        put('"');
    }
    if (dst && size > 0) dst[p < size - 1 ? p : size - 1] = 0;
    return p;
}

char* psx_win_cmdline_join(int argc, const char* const* argv)
{
    // Each argument reserves one extra character for its separator. For a and b c that is 1 + 2 +
    // 6 = 9, while the finished string needs 8 with its terminator.
    size_t total = 1;
    for (int i = 0; i < argc; ++i) total += psx_win_cmdline_quote(argv[i], nullptr, 0) + 1;
    char* out = static_cast<char*>(std::malloc(total));
    if (!out) return nullptr;
    size_t at = 0;
    for (int i = 0; i < argc; ++i) {
        at += psx_win_cmdline_quote(argv[i], out + at, total - at);
        if (i + 1 < argc) out[at++] = ' ';
    }
    out[at] = 0;
    return out;
}

void psx_relaunch_self(int argc, char** argv) { psx_relaunch_self_with(argc, argv, nullptr, 0); }

void psx_relaunch_self_with(int argc, char** argv, const char* const* extra, int extra_count)
{
    if (!argv || !argv[0]) return;
    char path[4096];
    const char* exe = executable_path(path, sizeof path) ? path : argv[0];
    // Interval timers and the signal mask survive execv, while handlers do not, so a leftover
    // timer could kill the new program.
    const itimerval zero{};
    setitimer(ITIMER_REAL, &zero, nullptr);
    setitimer(ITIMER_VIRTUAL, &zero, nullptr);
    setitimer(ITIMER_PROF, &zero, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    bool failed = false;
    char** vector = relaunch_argument_vector(argc, argv, extra, extra_count, &failed);
    if (failed) return;
    // execv discards whatever stdio still holds in its buffers.
    std::fflush(nullptr);
    execv(exe, vector ? vector : argv);
    std::free(vector);
}

}  // extern "C"

char** relaunch_argument_vector(int argc, char** argv, const char* const* extra, int extra_count, bool* failed)
{
    *failed = false;
    if (!extra || extra_count <= 0) return nullptr;
    if (argc < 0) argc = 0;
    // calloc zeroes the extra slot, which is the terminating null; the strings themselves stay
    // borrowed.
    char** vector = static_cast<char**>(std::calloc(size_t(argc) + size_t(extra_count) + 1, sizeof(char*)));
    if (!vector) {
        *failed = true;
        return nullptr;
    }
    for (int i = 0; i < argc; ++i) vector[i] = argv[i];
    for (int i = 0; i < extra_count; ++i) vector[argc + i] = const_cast<char*>(extra[i]);
    return vector;
}
