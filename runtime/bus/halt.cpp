#include "runtime/bus/halt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/diag_services.h"

namespace {

constexpr int MAX_CATCHERS = 8;
std::jmp_buf* s_catchers[MAX_CATCHERS];
int s_catcher_count;

int s_pending;
int s_status;
char s_reason[512];

constexpr int kExitReports = 8;
void (*s_exit_reports[kExitReports])(void);
int s_exit_report_count;

[[noreturn]] void unwind(int status, const char* reason)
{
    // The first halt is the one the host reports.
    if (!s_pending) {
        s_pending = 1;
        s_status = status;
        std::snprintf(s_reason, sizeof s_reason, "%s", reason ? reason : "(fatal)");
    }
    if (s_catcher_count > 0) std::longjmp(*s_catchers[s_catcher_count - 1], PSX_HALT_JUMP);
    // No catcher means the host started guest code without one: nothing can
    // report the halt, so stop here rather than run on in a broken state.
    std::fprintf(stderr, "lumivane runtime: halt outside any catcher (status %d)\n", status);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" {

void psx_halt(int status, const char* reason)
{
    g_diag_services.psx_fatal_halt(reason ? reason : "(fatal)");
    unwind(status, reason);
}

void psx_halt_silent(int status, const char* reason) { unwind(status, reason); }

int psx_halt_pending(void) { return s_pending; }
int psx_halt_status(void) { return s_status; }
const char* psx_halt_reason(void) { return s_reason; }

void psx_halt_exit_report_add(void (*report)(void))
{
    if (!report || s_exit_report_count == kExitReports) return;
    s_exit_reports[s_exit_report_count++] = report;
}

void psx_halt_exit_reports_run(void)
{
    // In the exit handlers' order, newest first, and once.
    while (s_exit_report_count > 0) s_exit_reports[--s_exit_report_count]();
}

void psx_halt_clear(void)
{
    s_pending = 0;
    s_status = 0;
    s_reason[0] = 0;
}

void psx_halt_push_catcher(std::jmp_buf* buffer)
{
    if (s_catcher_count < MAX_CATCHERS) s_catchers[s_catcher_count++] = buffer;
}

void psx_halt_pop_catcher(void)
{
    if (s_catcher_count > 0) --s_catcher_count;
}

int psx_run_catching_halts(void (*fn)(void* arg), void* arg)
{
    std::jmp_buf buffer;
    const int depth = s_catcher_count;
    psx_halt_push_catcher(&buffer);
    if (setjmp(buffer) != 0) {
        s_catcher_count = depth;
        return s_status;
    }
    fn(arg);
    s_catcher_count = depth;
    return 0;
}

}  // extern "C"
