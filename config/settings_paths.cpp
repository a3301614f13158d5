/*
 * Turns absolute paths into ones relative to a settings folder, maps pad-mode words to numbers and
 * back, and sets one boolean in the [controller] table of a TOML file. The edit works on lines:
 * the text is read and split, the flag's line is replaced or inserted, and the rebuilt text is
 * written only after edit_keeps_meaning has parsed the old and new texts and compared them. The
 * small line helpers treat leading spaces and tabs as insignificant. The install root is only
 * stored here; relative_to_folder works with the root its caller passes.
 */
#include "config/settings_paths.h"

#include <vector>

#include "config/config_values.h"
#include "config/toml_guard.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

fs::path g_user_settings_install_root;

void set_user_settings_install_root(const fs::path& root)
{
    g_user_settings_install_root = root;
}

namespace {

// Looks at the whole first component, so "../a" matches but a folder named "..a" does not.
bool starts_with_dotdot(const fs::path& p)
{
    return !p.empty() && *p.begin() == "..";
}

// Gives line.size() for an empty or blank line, so callers compare the result with the size before
// indexing.
size_t first_non_blank(const std::string& line)
{
    const size_t at = line.find_first_not_of(" \t");
    return at == std::string::npos ? line.size() : at;
}

bool is_section_line(const std::string& line)
{
    const size_t at = first_non_blank(line);
    return at < line.size() && line[at] == '[';
}

// Text after the first ']' is ignored, so "[controller] # pads" matches. "[[controller]]" does
// not, because the name cut out of it is "[controller".
bool is_controller_header(const std::string& line)
{
    if (!is_section_line(line)) return false;
    const size_t open = line.find('[');
    const size_t close = line.find(']');
    if (close == std::string::npos || close <= open + 1) return false;
    return line.substr(open + 1, close - open - 1) == "controller";
}

bool is_comment(const std::string& line)
{
    const size_t at = first_non_blank(line);
    return at < line.size() && line[at] == '#';
}

// Returns false in every case, so a caller can record the reason and leave in one statement; error
// may be null.
bool fail_edit(std::string* error, const std::string& why)
{
    if (error) *error = why;
    return false;
}

// The line edit works on text, so before anything is written the result is
// read back as TOML: it must load, hold the flag, and differ from the file as
// it was in that flag only. A table spelled another way ([ controller ],
// ["controller"], dotted keys) or a header line inside a multi-line string
// would otherwise give a broken or silently unchanged file.
bool edit_keeps_meaning(const std::string& before, const std::string& after, bool header_found,
                        const std::string& name, const std::string& key, bool value, std::string* error)
{
    const std::string unchanged = name + " was not changed: ";
    TomlDocument old_doc = parse_toml_text(before, name);
    if (!old_doc.ok()) return fail_edit(error, unchanged + "it does not load as it is.\n" + old_doc.error);
    TomlDocument new_doc = parse_toml_text(after, name);
    const std::string cannot = unchanged + "its [controller] table is written in a way this editor cannot change "
                                           "(write it as a plain [controller] header line and try again).";
    if (!new_doc.ok()) return fail_edit(error, cannot + "\n" + new_doc.error);
    toml::value& old_root = old_doc.value;
    toml::value& new_root = new_doc.value;
    if (!old_root.is_table() || !new_root.is_table()) return fail_edit(error, cannot);
    const bool had_table = old_root.contains("controller");
    // The table exists but no plain header line was found, so the edit appended a second
    // [controller].
    if (had_table && !header_found) return fail_edit(error, cannot);
    if (!new_root.contains("controller") || !new_root.at("controller").is_table()) return fail_edit(error, cannot);
    toml::table& controller = new_root.as_table().at("controller").as_table();
    const auto it = controller.find(key);
    if (it == controller.end() || !it->second.is_boolean() || it->second.as_boolean() != value)
        return fail_edit(error, cannot);
    // From here the flag is taken out of both documents, so that whatever still differs is an
    // unwanted change.
    controller.erase(it);
    if (had_table && old_root.at("controller").is_table()) old_root.as_table().at("controller").as_table().erase(key);
    // A table that the edit itself added is dropped once empty, or the roots would differ by it.
    // This has to follow the erase above.
    if (!had_table && controller.empty()) new_root.as_table().erase("controller");
    if (!(old_root == new_root)) return fail_edit(error, cannot);
    return true;
}

// The key must be followed by blanks and '=', so a search for "tap" does not match "tap_delay =
// 1".
bool sets_key(const std::string& line, const std::string& key)
{
    size_t at = first_non_blank(line);
    if (line.compare(at, key.size(), key) != 0) return false;
    at += key.size();
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() && line[at] == '=';
}

}  // namespace

fs::path relative_to_folder(const fs::path& path, const fs::path& folder, const fs::path& root)
{
    if (path.empty() || folder.empty() || !path.has_root_directory()) return path;
    std::error_code ec;
    // lexically_relative compares components only, so both paths are resolved first. Errors go to
    // ec, and the path is then returned as it came.
    const fs::path cfolder = fs::weakly_canonical(folder, ec);
    if (ec) return path;
    const fs::path cpath = fs::weakly_canonical(path, ec);
    if (ec) return path;
    const fs::path rel = cpath.lexically_relative(cfolder);
    if (rel.empty() || rel.has_root_directory()) return path;
    if (!starts_with_dotdot(rel)) return rel;
    if (root.empty()) return path;
    const fs::path croot = fs::weakly_canonical(root, ec);
    // Only a folder directly below the root may use "..". With root /g and folder /g/cfg,
    // /g/discs/a.bin gives "../discs/a.bin", while /other/a.bin stays absolute.
    if (ec || cfolder.parent_path() != croot) return path;
    const fs::path in_root = cpath.lexically_relative(croot);
    if (in_root.empty() || in_root.has_root_directory() || starts_with_dotdot(in_root)) return path;
    return rel;
}

int32_t pad_mode_from_settings_string(const std::string& text, int32_t fallback)
{
    const std::string mode = lower_ascii(text);
    if (mode == "analog" || mode == "hybrid") return 1;
    if (mode == "digital") return 2;
    if (mode == "negcon") return 3;
    return fallback;
}

// Not an exact inverse of the parser: "hybrid" is read as 1 and comes back as "analog", as does
// any number other than 2 or 3.
const char* pad_mode_to_string(int32_t mode)
{
    if (mode == 2) return "digital";
    if (mode == 3) return "negcon";
    return "analog";
}

bool upsert_game_toml_controller_bool(const fs::path& path, const char* key_text, bool value, std::string* error)
{
    if (!key_text || !key_text[0]) return fail_edit(error, "no key to set");
    const std::string key = key_text;
    std::string text, read_error;
    // Only a missing file starts empty: one that exists but cannot be read
    // must not be replaced by a near-empty one.
    const psx::FileReadStatus read = psx::read_file_bounded(path, kTomlMaxBytes, text, &read_error);
    if (read != psx::FileReadStatus::Ok && read != psx::FileReadStatus::Missing)
        return fail_edit(error, path.string() + " was not changed: " + read_error);
    const std::string new_line = key + " = " + (value ? "true" : "false");

    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // An index equal to lines.size() means that no header was found.
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (is_controller_header(lines[i])) {
            header = i;
            break;
        }

    std::string out;
    if (header == lines.size()) {
        out = text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += "\n[controller]\n" + new_line + "\n";
    } else {
        // One past the section's last line: the next line that starts with '[' or the end of the
        // file.
        size_t end = header + 1;
        while (end < lines.size() && !is_section_line(lines[end])) ++end;
        bool replaced = false;
        for (size_t i = header + 1; i < end && !replaced; ++i) {
            if (is_comment(lines[i])) continue;
            if (sets_key(lines[i], key)) {
                // The whole line is replaced, including its indentation and any comment after the
                // value.
                lines[i] = new_line;
                replaced = true;
            }
        }
        if (!replaced) {
            // The new line goes after the section's last non-blank line, keeping the gap before
            // the next section. With the header at 4, a key at 5, a blank at 6 and the next header
            // at 7, it is inserted at 6.
            size_t after = header;
            for (size_t i = header + 1; i < end; ++i)
                if (first_non_blank(lines[i]) < lines[i].size()) after = i;
            lines.insert(lines.begin() + long(after) + 1, new_line);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out += '\n';
            out += lines[i];
        }
        // The split leaves no empty last element for a final newline, so it is put back here if
        // the file had one.
        if (!text.empty() && text.back() == '\n') out += '\n';
    }
    // The header test still holds after an insertion, which only makes lines longer; when no
    // header was found, lines is unchanged and the two stay equal.
    if (!edit_keeps_meaning(text, out, header < lines.size(), path.string(), key, value, error)) return false;
    std::string write_error;
    if (!psx::atomic_write_file(path, out, &write_error))
        return fail_edit(error, path.string() + " could not be written: " + write_error);
    return true;
}

}  // namespace LumivaneV4
