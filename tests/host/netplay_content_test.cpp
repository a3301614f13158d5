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
        // The ends of each digit range, in either case; what is no digit counts as 0.
        {"every kind of digit", std::string(56, '0') + "9aAfF-z1", 0x9999, false, std::string(56, '0') + "f6af6998"},
    };
    for (const Case& c : cases) {
        const std::string got = host::netplay_content_with_cycles(c.fingerprint, c.scale, c.batch);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(got.c_str()[got.size()], '\0') << c.what << ": nothing is written past the last digit";
    }
}
