/*
 * Decides which file to mount for a picked path and which data file lies behind it.
 * resolve_disc_path first fills the result with the picked path, then lets resolve_cue or
 * resolve_image overwrite it: an unusable cue sheet gives way to a binary image, and a binary
 * image gives way to a usable cue sheet that names it. CHD files and unknown extensions pass
 * through unchanged. Problems end up as text in note, not as an error code.
 */
#include "runtime/disc/disc_path_resolution.h"

#include <system_error>
#include <vector>

#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_files.h"

namespace LumivaneV4 {
namespace fs = std::filesystem;
using PS1::is_existing_file;

namespace {

const char* const kImageExtensions[] = {".bin", ".img", ".iso", ".car"};

std::string quoted(const fs::path& p) { return "\"" + p.filename().string() + "\""; }

bool has_image_extension(const fs::path& p)
{
    for (const char* ext : kImageExtensions)
        if (path_has_extension_ci(p, ext)) return true;
    return false;
}

bool is_folder(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec) && !ec;
}

// Entries of a folder in the file system's order; errors end the listing quietly.
std::vector<fs::path> folder_entries(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        out.push_back(it->path());
        // The error_code form is needed because ++ can throw when the folder fails partway
        // through.
        it.increment(ec);
    }
    return out;
}

// The picked image counts as named by the player, so its owner may reach it from elsewhere.
bool cue_owns(const fs::path& cue, const fs::path& image)
{
    const CueSheet sheet = parse_cue_sheet(cue, image);
    if (!sheet.usable()) return false;
    for (const CueFileRef& f : sheet.files)
        if (same_file_path(f.path, image)) return true;
    return false;
}

// An index past the end of the file list means no data file was found, and the fallback is
// returned.
fs::path data_file_of(const CueSheet& sheet, const fs::path& fallback)
{
    const uint64_t i = sheet.data_file_index();
    return i < sheet.files.size() ? fs::path(sheet.files[i].path) : fallback;
}

// Goes from the closest match to the loosest: the sheet's data file, then another existing binary
// file it names, then an image sharing the cue's name. An empty path means nothing was found.
fs::path find_fallback(const fs::path& cue, const CueSheet& sheet)
{
    const uint64_t di = sheet.data_file_index();
    if (di < sheet.files.size() && sheet.files[di].binary && sheet.files[di].exists) return sheet.files[di].path;
    for (const CueFileRef& f : sheet.files)
        if (f.binary && f.exists) return f.path;
    for (const char* ext : kImageExtensions) {
        fs::path sibling = cue;
        sibling.replace_extension(ext);
        if (is_existing_file(sibling)) return sibling;
    }
    const fs::path dir = cue.parent_path();
    // The loop above tries lower-case extensions only; this scan ignores their case, so on a
    // case-sensitive file system it still finds game.BIN beside game.cue.
    if (is_folder(dir))
        for (const fs::path& e : folder_entries(dir))
            if (e.stem() == cue.stem() && has_image_extension(e)) return e;
    return {};
}

void resolve_cue(DiscPathResolution& r)
{
    const fs::path& cue = r.requested;
    const CueSheet sheet = parse_cue_sheet(cue);
    if (sheet.usable()) {
        r.via_cue = true;
        // mount_path is left alone because resolve_disc_path already set it to the cue.
        r.data_path = data_file_of(sheet, r.requested);
        return;
    }
    const fs::path fallback = find_fallback(cue, sheet);
    const std::string head = "The cue sheet " + quoted(cue);
    if (!fallback.empty()) {
        r.mount_path = r.data_path = absolute_or_self(fallback);
        r.fell_back_to_binary = true;
        r.note = head + " does not resolve to a usable BINARY payload; falling back to " + quoted(fallback) +
                 ". CD audio tracks described by the cue will not be available.";
        return;
    }
    // From here on mount_path still names the unusable cue, and only note tells the caller. The
    // first cause that fits wins: a sheet with both a WAVE file and a missing file reports the
    // WAVE.
    if (!sheet.valid) {
        r.note = head + " could not be read.";
    } else if (sheet.has_non_binary_file()) {
        r.note = head + " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and "
                        "cannot be mounted.";
    } else if (!sheet.files.empty()) {
        std::string list;
        for (const CueFileRef& f : sheet.files) {
            if (f.exists) continue;
            if (!list.empty()) list += ", ";
            list += "\"" + f.name + "\"";
        }
        r.note = head + " references files that are not next to it: " + list + ".";
    } else {
        r.note = head + " names no FILE.";
    }
}

void resolve_image(DiscPathResolution& r)
{
    const fs::path& image = r.requested;
    fs::path owner;
    fs::path sibling = image;
    sibling.replace_extension(".cue");
    // A matching name is not enough: the sheet must also be usable and list this image, or the
    // folder scan goes on looking.
    if (is_existing_file(sibling) && cue_owns(sibling, image)) owner = sibling;
    const fs::path dir = image.parent_path();
    if (owner.empty() && is_folder(dir)) {
        for (const fs::path& e : folder_entries(dir)) {
            // The same-named cue was already tried above. If several other sheets own the image,
            // the first in the file system's order is taken.
            if (!path_has_extension_ci(e, ".cue") || same_file_path(e, sibling) || !cue_owns(e, image)) continue;
            owner = e;
            break;
        }
    }
    if (owner.empty()) return;
    const CueSheet sheet = parse_cue_sheet(owner, image);
    r.mount_path = absolute_or_self(owner);
    r.data_path = data_file_of(sheet, r.requested);
    r.via_cue = r.redirected_to_cue = true;
    // A single-track sheet is switched to without a note; redirected_to_cue is set either way.
    if (sheet.tracks.size() > 1)
        r.note = "Mounting " + quoted(owner) + " instead of " + quoted(image) + " so the disc's " +
                 std::to_string(sheet.tracks.size()) + " tracks (including CD audio) are available.";
}

}  // namespace

// When fs::absolute fails the input comes back as it was, so callers have no error to handle.
fs::path absolute_or_self(const fs::path& path)
{
    if (path.has_root_directory()) return path;
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs;
}

DiscPathResolution resolve_disc_path(const fs::path& path)
{
    DiscPathResolution r;
    if (path.empty()) return r;
    r.requested = absolute_or_self(path);
    // These defaults are what a caller gets when no later step applies, so each resolver writes
    // only what it changes.
    r.mount_path = r.data_path = r.requested;
    if (path_has_extension_ci(path, ".chd")) return r;
    if (path_has_extension_ci(path, ".cue")) resolve_cue(r);
    else if (has_image_extension(path)) resolve_image(r);
    return r;
}

}  // namespace LumivaneV4
