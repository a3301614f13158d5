/*
 * Turns a disc serial into a key of four letters, a dash and five digits, or just the upper-cased
 * input when its letters and digits have another shape.
 */
#include <cctype>

#include "runtime/disc/disc_keys.h"

namespace LumivaneV4 {

std::string disc_roster_serial_key(const std::string& serial)
{
    std::string t;
    for (char c : serial)
        if (std::isalnum(static_cast<unsigned char>(c))) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A fifth letter is dropped and so is anything after the digits: "abcde-123.45x" gives
    // "ABCD-12345".
    const size_t letters = t.size() >= 5 && std::isalpha(static_cast<unsigned char>(t[4])) ? 5 : 4;
    bool qualifies = t.size() >= letters + 5;
    for (size_t i = 0; qualifies && i < letters + 5; ++i)
        qualifies = i < letters ? std::isalpha(static_cast<unsigned char>(t[i])) != 0
                                : std::isdigit(static_cast<unsigned char>(t[i])) != 0;
    if (qualifies) return t.substr(0, 4) + "-" + t.substr(letters, 5);
    std::string out = serial;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace LumivaneV4
