/*
 * Holds the game's disc roster as shared globals and answers questions about a chosen image from
 * it. disc_roster_index places the image in the roster, and disc_roster_expected_serial turns that
 * place into the serial the disc must carry. When no single serial is expected,
 * disc_roster_judge_serial can weigh the disc against the whole list, using the serial that
 * serial_for_list_judgement finds.
 */
#include "launcher/disc_roster.h"

#include <algorithm>
#include <cctype>

#include "runtime/disc/disc_files.h"

namespace fs = std::filesystem;

NetplayDiscExpect g_netplay_disc_expect{};
std::unordered_map<std::string, std::string> g_disc_serials, g_disc_netplay_fps;
std::vector<std::string> g_disc_metadata_roster, g_route_disc_serials, g_route_disc_netplay_fps;
// Disc numbers count from 1, while roster indexes count from 0.
std::vector<int> g_program_discs;

namespace LumivaneV4 {

// A function-local static is built on first use, so the list is ready even if another file's
// static initialiser fills it. Callers get the list itself, not a copy.
std::vector<std::string>& required_disc_sha256()
{
    static std::vector<std::string> list;
    return list;
}

std::vector<std::string>& required_disc_fps()
{
    static std::vector<std::string> list;
    return list;
}

namespace {

std::string upper_stem(const fs::path& p)
{
    return PS1::ascii_upper(p.stem().string());
}

bool is_key_form(const std::string& key)
{
    // "ABCD-12345" has this form: ten characters with the hyphen fifth.
    return key.size() == 10 && key[4] == '-';
}

}  // namespace

std::string disc_roster_key(fs::path path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
    // Dropping the extension gives "game.cue" and "game.bin" in one folder the same key.
    abs.replace_extension();
    return abs.native();
}

int32_t disc_roster_index(const std::vector<std::string>& roster, const fs::path& disc)
{
    if (disc.empty()) return -1;
    const std::string key = disc_roster_key(disc);
    for (size_t i = 0; i < roster.size(); ++i)
        if (disc_roster_key(roster[i]) == key) return int32_t(i);
    const std::string stem = upper_stem(disc);
    int32_t found = -1;
    for (size_t i = 0; i < roster.size(); ++i) {
        if (upper_stem(roster[i]) != stem) continue;
        // A second entry with the same stem makes the place ambiguous. With {a/game.cue,
        // b/game.cue}, "c/game.bin" gives -1, while "a/game.bin" was already found by its key.
        if (found >= 0) return -1;
        found = int32_t(i);
    }
    return found;
}

std::string disc_roster_serial_list(const std::vector<std::string>& serials)
{
    std::string out;
    for (const std::string& s : serials) {
        if (s.empty()) continue;
        if (!out.empty()) out += ", ";
        const std::string key = disc_roster_serial_key(s);
        // A serial whose key lacks the usual form is shown as it was written.
        out += is_key_form(key) ? key : s;
    }
    return out;
}

int disc_roster_judge_serial(const std::vector<std::string>& serials, uint64_t roster_count, const std::string& serial)
{
    // A list shorter than the roster, or one with a blank in it, is incomplete, so a mismatch
    // would prove nothing.
    if (serials.empty() || serials.size() < roster_count) return 0;
    if (std::any_of(serials.begin(), serials.end(), [](const std::string& s) { return s.empty(); })) return 0;
    // Against a complete list, a disc without a serial counts as a wrong one.
    if (serial.empty()) return 2;
    const std::string key = disc_roster_serial_key(serial);
    for (const std::string& s : serials)
        if (disc_roster_serial_key(s) == key) return 1;
    return 2;
}

std::string disc_roster_expected_serial(const std::vector<std::string>& roster, const std::vector<std::string>& serials,
                                        const std::vector<int>& program_discs, const fs::path& disc,
                                        const std::string& default_serial)
{
    if (serials.empty()) return default_serial;
    const int32_t i = disc_roster_index(roster, disc);
    // A roster disc that is not among the program discs takes the default serial, even when the
    // list has an entry for it. An empty program list switches this rule off.
    if (!program_discs.empty() && i >= 0 &&
        std::find(program_discs.begin(), program_discs.end(), i + 1) == program_discs.end())
        return default_serial;
    if (i >= 0 && size_t(i) < serials.size() && !serials[size_t(i)].empty()) return serials[size_t(i)];
    // Empty means that no single serial is expected, which lets validate_disc_image fall back to
    // the list for a disc outside the roster.
    return {};
}

std::string disc_roster_wrong_disc_sentence(const std::string& disc_serial, const std::string& needed)
{
    if (!disc_serial.empty() && !needed.empty())
        return "This disc is " + disc_serial + ". This build needs " + needed + ".";
    if (!disc_serial.empty()) return "This disc is " + disc_serial + ". This build is made for another disc.";
    if (!needed.empty()) return "No serial was found on this disc. This build needs " + needed + ".";
    return {};
}

}  // namespace LumivaneV4

namespace launcher {

std::string serial_for_list_judgement(const std::string& disc, const LumivaneV4::DiscIdentity& identity)
{
    // The search below is only for a readable disc outside the roster that showed no boot serial
    // and was identified without an expected one. In other cases the boot serial is returned as it
    // is, possibly empty.
    if (!identity.boot_serial.empty() || identity.serial_expected || !identity.image_opened ||
        !identity.has_iso_header || g_route_disc_serials.empty() ||
        LumivaneV4::disc_roster_index(g_disc_metadata_roster, disc) != -1)
        return identity.boot_serial;
    for (const std::string& serial : g_route_disc_serials) {
        if (serial.empty()) continue;
        // Identifies the disc again with each listed serial as the expected one, and the first
        // match in list order wins.
        const LumivaneV4::DiscIdentity again = LumivaneV4::identify_disc(disc, serial, 0, false, false, nullptr);
        if (again.serial_match) {
            return PS1::ascii_upper(serial);
        }
    }
    return {};
}

}  // namespace launcher
