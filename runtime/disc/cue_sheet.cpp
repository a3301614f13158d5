/*
 * Turns the text of a cue sheet into a list of data files and a list of tracks, and maps the names
 * in it to paths on this host. parse_cue_sheet walks the lines once: FILE appends a file, TRACK
 * opens a pending track, and INDEX 01 completes that track and ties it to the latest file. Names
 * go through resolve_cue_relative_file, which turns down those outside the sheet's folder. The
 * CueSheet queries work on the finished lists and do not touch the disk again.
 */
#include "runtime/disc/cue_sheet.h"

#include "platform/file_read.h"
#include "runtime/disc/disc_files.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace LumivaneV4 {
namespace fs = std::filesystem;
using PS1::ascii_upper;
using PS1::path_exists;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Next whitespace-delimited word starting at pos; pos moves past it.
std::string next_word(const std::string& s, size_t& pos)
{
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    size_t start = pos;
    while (pos < s.size() && !is_blank(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

// mm:ss:ff as frames; false for negative fields or a value beyond 32 bits.
bool msf_frames(int mm, int ss, int ff, int32_t& out)
{
    if (mm < 0 || ss < 0 || ff < 0) return false;
    // A second holds 75 frames, so 00:02:00 gives 150. The sum is taken in 64 bits because a large
    // mm would overflow 32 before the range check.
    int64_t v = (static_cast<int64_t>(mm) * 60 + ss) * 75 + ff;
    if (v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// True for a rooted name and for one with a ".." part anywhere, even if it climbs back in, as
// a/../b does.
bool names_outside(const fs::path& name)
{
    if (name.has_root_directory() || name.has_root_name()) return true;
    for (const fs::path& part : name)
        if (part == "..") return true;
    return false;
}

}  // namespace

// Needs at least one file, and each must be declared BINARY and have been found on disk. Tracks
// are not looked at, so a usable sheet may still have none.
bool CueSheet::usable() const
{
    if (!valid || files.empty()) return false;
    for (const CueFileRef& f : files)
        if (!f.binary || !f.exists) return false;
    return true;
}

bool CueSheet::has_non_binary_file() const
{
    for (const CueFileRef& f : files)
        if (!f.binary) return true;
    return false;
}

// The file of the first data track with an index in range. 0 also stands for "no such track", even
// when files is empty, so check files before indexing with it.
uint64_t CueSheet::data_file_index() const
{
    for (const CueTrackRef& t : tracks)
        if (!t.audio && t.file_index < files.size()) return t.file_index;
    return 0;
}

bool path_has_extension_ci(const fs::path& path, const std::string& extension)
{
    return ascii_upper(path.extension().string()) == ascii_upper(extension);
}

bool same_file_path(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    // fs::equivalent asks the file system, so a link and its target match; it fails on missing
    // paths, hence the tests before it. The fallback compares text only: a/./b equals a/b, but a
    // relative path does not equal its absolute form.
    if (path_exists(a) && path_exists(b) && fs::equivalent(a, b, ec) && !ec) return true;
    return a.lexically_normal() == b.lexically_normal();
}

fs::path resolve_cue_relative_file(const fs::path& directory, const std::string& name, const fs::path& allowed)
{
    // POSIX takes a backslash as part of a file name. Converting first also lets names_outside see
    // the parts of a name such as ..\x.bin.
    std::string fixed = name;
    for (char& c : fixed)
        if (c == '\\') c = '/';
    fs::path rel(fixed);
    fs::path candidate = rel.has_root_directory() ? rel : directory / rel;
    // A sheet may only reach files beside or below itself, unless the player picked that very file.
    if (names_outside(rel) && (allowed.empty() || !same_file_path(candidate, allowed))) return {};
    if (path_exists(candidate)) return candidate;

    fs::path parent = candidate.parent_path();
    std::error_code ec;
    if (parent.empty() || !fs::is_directory(parent, ec)) return candidate;
    // Only the last component is matched without regard to case. If the sheet says Game.bin and
    // the disk has GAME.BIN, the spelling on disk is returned.
    const std::string want = ascii_upper(candidate.filename().string());
    fs::directory_iterator it(parent, ec), end;
    while (!ec && it != end) {
        if (ascii_upper(it->path().filename().string()) == want) return it->path();
        it.increment(ec);
    }
    // The path that was not found still goes back, so the sheet lists it with exists = false; a
    // refused name gives an empty path instead.
    return candidate;
}

CueSheet parse_cue_sheet(const fs::path& path, const fs::path& allowed)
{
    CueSheet sheet;
    // A sheet of 99 tracks is a few kilobytes; the cap keeps a huge file or a FIFO from being read at all.
    constexpr uint64_t kCueMaxBytes = 1u << 20;
    std::string text;
    if (psx::read_file_bounded(path, kCueMaxBytes, text, nullptr) != psx::FileReadStatus::Ok) return sheet;
    std::istringstream in(text);
    // valid means that the text could be read, not that it made sense: a sheet with no known
    // keyword is valid with empty lists.
    sheet.valid = true;
    const fs::path base = path.parent_path();

    int current = -1;   // track whose INDEX 01 is still to come
    int emitted = -1;   // track whose INDEX 01 was the last one taken
    int32_t index0 = 0;
    bool has_index0 = false;
    int32_t pregap = 0;
    bool audio = false;
    uint32_t sector_size = 0;

    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Keywords are matched in the upper-case copy, while file names keep their case from line.
        // Both have the same length, so pos fits either.
        const std::string up = ascii_upper(line);
        size_t pos = 0;
        const std::string keyword = next_word(up, pos);

        if (keyword == "FILE") {
            // Only a line whose keyword is FILE names a file: a REM that mentions one does not.
            current = emitted = -1;
            index0 = 0;
            has_index0 = false;
            pregap = 0;
            while (pos < line.size() && is_blank(line[pos])) ++pos;
            std::string name;
            if (pos < line.size() && line[pos] == '"') {
                size_t close = line.find('"', pos + 1);
                if (close == std::string::npos) continue;
                name = line.substr(pos + 1, close - pos - 1);
                pos = close + 1;
            } else {
                name = next_word(line, pos);
                if (name.empty()) continue;
            }
            CueFileRef ref;
            ref.name = name;
            ref.binary = ascii_upper(next_word(line, pos)) == "BINARY";
            fs::path resolved = resolve_cue_relative_file(base, name, allowed);
            ref.path = resolved.string();
            ref.exists = !resolved.empty() && PS1::is_existing_file(resolved);
            sheet.files.push_back(std::move(ref));
            continue;
        }

        int a = 0, b = 0, c = 0, d = 0;
        char mode[32] = {};
        if (keyword == "TRACK") {
            // %31s leaves room for the terminator in mode. TRACK 02 MODE2/2352 gives a = 2, and
            // the number after the slash becomes the sector size.
            if (std::sscanf(up.c_str(), " TRACK %d %31s", &a, mode) != 2) continue;
            current = a;
            emitted = -1;
            index0 = 0;
            has_index0 = false;
            pregap = 0;
            std::string m(mode);
            audio = m.find("AUDIO") != std::string::npos;
            sector_size = 0;
            if (audio) {
                sector_size = 2352;
            } else if (size_t slash = m.find('/'); slash != std::string::npos) {
                long n = std::strtol(m.c_str() + slash + 1, nullptr, 10);
                if (n == 2048 || n == 2336 || n == 2352) sector_size = static_cast<uint32_t>(n);
            }
        } else if (keyword == "PREGAP") {
            int32_t frames = 0;
            // PREGAP applies to the pending track, so it counts only between TRACK and INDEX 01.
            // POSTGAP follows INDEX 01 and edits the track just added.
            if (current > 0 && std::sscanf(up.c_str(), " PREGAP %d:%d:%d", &a, &b, &c) == 3 &&
                msf_frames(a, b, c, frames))
                pregap = frames;
        } else if (keyword == "POSTGAP") {
            int32_t frames = 0;
            if (emitted >= 0 && !sheet.tracks.empty() && sheet.tracks.back().number == emitted &&
                std::sscanf(up.c_str(), " POSTGAP %d:%d:%d", &a, &b, &c) == 3 && msf_frames(a, b, c, frames))
                sheet.tracks.back().postgap = frames;
        } else if (keyword == "INDEX") {
            int32_t frames = 0;
            if (current <= 0 || sheet.files.empty()) continue;
            if (std::sscanf(up.c_str(), " INDEX %d %d:%d:%d", &a, &b, &c, &d) != 4 || !msf_frames(b, c, d, frames))
                continue;
            if (a == 0) {
                index0 = frames;
                // Tells an INDEX 00 at 00:00:00 from no INDEX 00 at all.
                has_index0 = true;
            } else if (a == 1) {
                CueTrackRef t;
                t.number = current;
                t.audio = audio;
                t.file_index = sheet.files.size() - 1;
                t.index1 = frames;
                t.index0 = index0;
                t.has_index0 = has_index0;
                t.pregap = pregap;
                t.sector_size = sector_size;
                sheet.tracks.push_back(t);
                // Closes the track: a second INDEX 01 before the next TRACK finds current at -1
                // and adds no duplicate, while emitted lets POSTGAP reach this entry.
                emitted = current;
                current = -1;
            }
        }
    }
    return sheet;
}

}  // namespace LumivaneV4
