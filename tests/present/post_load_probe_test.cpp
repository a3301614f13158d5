// The post-load probe's step lines, stall reports and address lists.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "present/post_load_probe.h"

namespace {

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(PostLoadProbe, LinesFollowTheFilterAndTheProbeEndsWithDone)
{
    post_load_probe_reset();
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    testing::internal::CaptureStderr();
    post_load_probe_arm();
    // No GPU commands run here, so every step is a stall step and prints.
    for (int i = 0; i < 300; ++i) post_load_probe_step(0, 1);
    post_load_probe_step(0, 1);  // disarmed: nothing
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("PSX_POST_LOAD_PROBE");
    post_load_probe_reset();
    EXPECT_EQ(count(err, "post_load_probe #"), 300);
    EXPECT_NE(err.find("post_load_probe #1: live="), std::string::npos);
    EXPECT_NE(err.find(" turbo=0 reached=1 "), std::string::npos);
    EXPECT_EQ(count(err, "STALL_END"), 0);
    EXPECT_NE(err.find("post_load_probe DONE: n=300 "), std::string::npos);
    EXPECT_LT(err.find("post_load_probe #300:"), err.find("DONE"));
}

TEST(PostLoadProbe, AddressListsHoldEightAndSaturate)
{
    ProbePcList list{};
    for (uint32_t pc = 1; pc <= 9; ++pc) probe_pc_note(&list, pc);
    EXPECT_EQ(list.used, 8) << "a ninth address is dropped";
    probe_pc_note(&list, 3);
    EXPECT_EQ(list.n[2], 2u);
    list.n[0] = 0xFFFFFFFFu;
    probe_pc_note(&list, 1);
    EXPECT_EQ(list.n[0], 0xFFFFFFFFu);
}

}  // namespace
