/*
 * Dumps gcov's counters on request; without BRINEFALL_COVERAGE the function body is empty.
 */
#include "platform/coverage_flush.h"

#ifdef BRINEFALL_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace platform {

void flush_coverage()
{
#ifdef BRINEFALL_COVERAGE
    __gcov_dump();
#endif
}

}  // namespace platform
