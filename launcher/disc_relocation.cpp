/*
 * Reads the table that maps a recorded disc roster onto local image files and accepts it only as a
 * whole. load checks the four header lines, then each row in roster order, then that nothing
 * follows. The caller supplies the digest function, and the paths gathered on the way reach the
 * output only after the last check.
 */
#include "launcher/disc_relocation.h"
#include "platform/file_read.h"

#include <algorithm>
#include <fstream>

namespace psx_tas_disc_relocation {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kMaxTableBytes = 67200;
constexpr size_t kMaxDiscs = 8;
constexpr size_t kMaxPathBytes = 4095;
constexpr const char* kMagic = "PSX-ROSTER-RELOCATION-1";

// A carriage return is refused as well, because getline strips only the line feed.
bool path_field_ok(const std::string& f)
{
    return !f.empty() && f.size() <= kMaxPathBytes && f.find_first_of("\r\n") == std::string::npos;
}

// One line without its line feed; false at the end of the file.
bool next_line(std::istream& in, std::string& line)
{
    return bool(std::getline(in, line));
}

}  // namespace

bool hex64(const std::string& text)
{
    // Upper-case digits fail, so the later comparison with the computed digest can be a plain
    // string comparison.
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool load(const fs::path& table, const std::string& first_binding, const std::string& second_binding,
          const std::vector<std::string>& roster, const std::string& expected_first_local,
          const std::function<std::string(const fs::path&)>& digest, std::vector<std::string>& out)
{
    std::error_code ec;
    const uintmax_t size = fs::file_size(table, ec);
    if (ec || size > kMaxTableBytes) return false;
    if (roster.empty() || roster.size() > kMaxDiscs) return false;
    if (!hex64(first_binding) || !hex64(second_binding) || expected_first_local.empty()) return false;

    std::istringstream in = psx::bounded_stream(table);
    if (!in) return false;
    std::string line;
    // The header is four lines: the magic, the two bindings and the number of rows, each matched
    // exactly as text.
    if (!next_line(in, line) || line != kMagic) return false;
    if (!next_line(in, line) || line != first_binding) return false;
    if (!next_line(in, line) || line != second_binding) return false;
    if (!next_line(in, line) || line != std::to_string(roster.size())) return false;

    std::vector<std::string> result, recorded;
    for (size_t i = 1; i <= roster.size(); ++i) {
        if (!next_line(in, line)) return false;
        // Three tabs make four fields: row number, digest, recorded path and local path. A NUL is
        // refused because C file functions would end the path there.
        if (std::count(line.begin(), line.end(), '\t') != 3 || line.find('\0') != std::string::npos) return false;
        std::vector<std::string> f;
        size_t from = 0;
        // The tab count above guarantees that each of these searches finds a tab.
        for (int k = 0; k < 3; ++k) {
            const size_t tab = line.find('\t', from);
            f.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        f.push_back(line.substr(from));
        // Compared as text, so row 1 must read "1" and "01" is refused.
        if (f[0] != std::to_string(i) || !hex64(f[1])) return false;
        if (!path_field_ok(f[2]) || !path_field_ok(f[3])) return false;
        // Folding is purely lexical, so "a/./b.cue" equals "a/b.cue" without touching the disk.
        const std::string was = fs::path(f[2]).lexically_normal().string();
        const fs::path local = fs::u8path(f[3]).lexically_normal();
        if (was != fs::path(roster[i - 1]).lexically_normal().string() || !local.is_absolute()) return false;
        // Neither a recorded path nor a local image may serve two rows.
        if (std::find(recorded.begin(), recorded.end(), was) != recorded.end()) return false;
        if (std::find(result.begin(), result.end(), local.string()) != result.end()) return false;
        // Images are hashed only after every textual check of their row passed.
        if (digest(local) != f[1]) return false;
        recorded.push_back(was);
        result.push_back(local.string());
    }
    // Nothing may follow the last row: the stream must be at its end.
    if (in.peek() != std::char_traits<char>::eof()) return false;
    // The roster was checked to be non-empty, so front() exists here.
    if (result.front() != fs::path(expected_first_local).lexically_normal().string()) return false;
    // The only write to the output, which keeps it untouched on each refusal above.
    out = std::move(result);
    return true;
}

}  // namespace psx_tas_disc_relocation
