// The content fingerprint both peers of a match compare, with the guest cycle
// scale folded into its last eight digits.
#include <gtest/gtest.h>

#include <string>

#include "host/session.h"

TEST(NetplayContent, GuestCycleWordFoldsIntoTheLastEightDigits)
{
    const std::string zeros(64, '0');
    const std::string plan = std::string(56, 'a') + "0123ABCD";
    struct Case {
        const char* what;
        std::string fingerprint;
        uint32_t scale;
        bool batch;
        std::string want;
    } cases[] = {
        {"scale 4 into the default", "", 4, false, std::string(56, '0') + "6c000004"},
        {"batch profile bit", zeros, 4, true, std::string(56, '0') + "6c010004"},
        {"scale below 2 counts as none", zeros, 1, false, std::string(56, '0') + "6c000000"},
        {"a 63-digit fingerprint gives way to the default", std::string(63, 'f'), 2, false,
         std::string(56, '0') + "6c000002"},
        // Each digit is its exclusive-or with the word's digit, written in lower case.
        {"the plan's own digits", plan, 3, false, std::string(56, 'a') + "6d23abce"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::netplay_content_with_cycles(c.fingerprint, c.scale, c.batch), c.want) << c.what;
}
