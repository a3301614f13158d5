#include <cstdio>
#include <cstdlib>

#include "host/start_sequence.h"
#include "platform/coverage_flush.h"
#include "runtime/bus/halt.h"

int main(int argc, char** argv)
{
    const int status = host::run_main(argc, argv);
    // A halt leaves the machine by a long jump: what the frames it skipped
    // owned is abandoned mid-way, so the process ends here with the halt's
    // status instead of running destructors over that state.
    if (psx_halt_pending()) {
        psx_halt_exit_reports_run();
        std::fflush(nullptr);
        platform::flush_coverage();
        std::_Exit(status);
    }
    return status;
}
