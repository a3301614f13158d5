// The boot plan in-process: a compiled BIOS whose kernel-bless table is larger
// than the runtime holds refuses the start as a build defect.
#include <vector>

#include <gtest/gtest.h>

#include "config/session_settings.h"
#include "host/session.h"
#include "host/start_refusal.h"
#include "netplay/netplay.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/kernel_bless.h"

namespace {

// Empty bodies fill the two function slots of a backend, so the tests can activate one with no
// guest code behind it.
void no_dispatch(CPUState*, uint32_t) {}
void no_dispatch_call(CPUState*, uint32_t, uint32_t) {}

// Only the id differs between the test images. The log lines quote it, so the checks below can
// tell which image a message is about.
BiosImageInfo image_with_id(const char* id) { return {0, 0, 0, 0, 0, 0x80000, 0x1234, 0, "", id, 0, 0}; }

}  // namespace

// Runs the plan at the limit and one row past it: 16384 rows give -1 and no recorded refusal,
// 16385 give 1 and a refusal.
TEST(SessionBootPlan, KernelBlessTableSizeDecidesTheStart)
{
    const BiosImageInfo image = image_with_id("BIG-TABLE");
    host::HostCommandLine cl;
    host::GameDescriptionValues game;
    host::Session s;
    s.cl = &cl;
    s.game = &game;
    // One table serves both passes. It has the larger size, so the row count given to the backend
    // never exceeds the rows behind the pointer.
    const std::vector<KernelBodyRow> table(KBLESS_MAX_ENTRIES + 1);
    for (const uint32_t rows : {KBLESS_MAX_ENTRIES, KBLESS_MAX_ENTRIES + 1}) {
        // The refusal is kept outside the session, so it is cleared before each pass; the null
        // check below must see this pass's result alone.
        psx_start_refusal_reset();
        const BiosBackend backend = {&image, no_dispatch, no_dispatch_call, table.data(), rows, nullptr, 0, nullptr};
        ASSERT_TRUE(psx_bios_activate(&backend));
        testing::internal::CaptureStderr();
        const int status = host::session_boot_plan(s);
        const std::string err = testing::internal::GetCapturedStderr();
        if (rows <= KBLESS_MAX_ENTRIES) {
            EXPECT_EQ(status, -1) << err;
            EXPECT_EQ(host::start_refusal_current(), nullptr);
        } else {
            EXPECT_EQ(status, 1);
            // The counts are spelled out in the text, so a change to KBLESS_MAX_ENTRIES needs a
            // change here too.
            EXPECT_NE(err.find("lumivane: FATAL: kernel-bless table of BIG-TABLE has 16385 rows; the runtime holds "
                               "16384 (PSX_KBLESS_MAX_ENTRIES, VKDN-306)\n"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("lumivane: start refused (build_defect)\n"), std::string::npos) << err;
            // An ASSERT, because the next line reads through this pointer.
            ASSERT_NE(host::start_refusal_current(), nullptr);
            EXPECT_STREQ(host::start_refusal_current()->title, "This build cannot start");
        }
    }
    psx_bios_registry_reset_for_tests();
    psx_start_refusal_reset();
}

// The game and the player ask for opposite things, so the log lines show whose choices were used.
// Without a match the player's fast boot is tried; in a match the game's high-level kernel calls
// are.
TEST(SessionBootPlan, NetplayMatchBootsWithTheGamesOwnSwitches)
{
    const BiosImageInfo image = image_with_id("SMALL");
    const BiosBackend backend = {&image, no_dispatch, no_dispatch_call, nullptr, 0, nullptr, 0, nullptr};
    ASSERT_TRUE(psx_bios_activate(&backend));
    host::HostCommandLine cl;
    host::GameDescriptionValues game;
    game.bios_hle = true;  // the title's own: kernel calls at high level, keep the intro
    game.bios_hle_keep_intro = true;
    game.entry_pc = 0x80010000;
    PsxNetplayConfig netplay{};
    host::Session s;
    s.cl = &cl;
    s.game = &game;
    s.settings = LumivaneV4::session_config_defaults();
    s.settings.bios_hle = s.settings.keep_intro = false;
    s.settings.fast_boot = true;  // the player's own choice
    const char settled[] = "lumivane: Netplay: this match uses the game's own BIOS setting.\n";
    for (const bool match : {false, true}) {
        netplay.enabled = match ? 1 : 0;
        // The pointer is set in both passes, so the enabled flag alone makes the difference.
        s.netplay = &netplay;
        testing::internal::CaptureStdout();
        EXPECT_EQ(host::session_boot_plan(s), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        // Comparing with match checks both ways: the line must appear in a match and be absent
        // otherwise.
        EXPECT_EQ(out.find(settled) != std::string::npos, match) << out;
        // The image has no DeliverEvent anchor: asking for kernel calls at high level says so.
        EXPECT_EQ(out.find("kernel-call tier unavailable on SMALL") != std::string::npos, match) << out;
        // Only the player's fast boot asks to skip the shell, which this image cannot.
        EXPECT_EQ(out.find("BIOS boot-skip unavailable on SMALL") != std::string::npos, !match) << out;
    }
    // The active backend and the refusal outlast the session object, so both are cleared for the
    // next test.
    psx_bios_registry_reset_for_tests();
    psx_start_refusal_reset();
}
