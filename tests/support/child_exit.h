#pragma once
// Ends a test's child process (the body of EXPECT_EXIT) with its result.
// std::_Exit skips the coverage counters' own exit handler, so a coverage
// build flushes them first; elsewhere the symbol is absent and nothing runs.
#include <cstdlib>

#include <gtest/gtest.h>

extern "C" void __gcov_dump(void) __attribute__((weak));

[[noreturn]] inline void exit_child(bool failed = ::testing::Test::HasFailure())
{
    if (__gcov_dump) __gcov_dump();
    std::_Exit(failed ? 1 : 0);
}
