#include "config/settings_paths.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "config/config_values.h"
#include "platform/atomic_write.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

fs::path g_user_settings_install_root;

void set_user_settings_install_root(const fs::path& root)
{
    g_user_settings_install_root = root;
}

namespace {

bool starts_with_dotdot(const fs::path& p)
{
    return !p.empty() && *p.begin() == "..";
}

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
    const fs::path cfolder = fs::weakly_canonical(folder, ec);
    if (ec) return path;
    const fs::path cpath = fs::weakly_canonical(path, ec);
    if (ec) return path;
    const fs::path rel = cpath.lexically_relative(cfolder);
    if (rel.empty() || rel.has_root_directory()) return path;
    if (!starts_with_dotdot(rel)) return rel;
    if (root.empty()) return path;
    const fs::path croot = fs::weakly_canonical(root, ec);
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

const char* pad_mode_to_string(int32_t mode)
{
    if (mode == 2) return "digital";
    if (mode == 3) return "negcon";
    return "analog";
}

bool upsert_game_toml_controller_bool(const fs::path& path, const char* key_text, bool value)
{
    if (!key_text || !key_text[0]) return false;
    const std::string key = key_text;
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            if (in.bad()) return false;
            text = s.str();
        } else {
            // Only a missing file starts empty: one that exists but cannot be
            // read must not be replaced by a near-empty one.
            std::error_code ec;
            if (fs::exists(fs::symlink_status(path, ec)) || (ec && ec != std::errc::no_such_file_or_directory))
                return false;
        }
    }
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
        size_t end = header + 1;
        while (end < lines.size() && !is_section_line(lines[end])) ++end;
        bool replaced = false;
        for (size_t i = header + 1; i < end && !replaced; ++i) {
            if (is_comment(lines[i])) continue;
            if (sets_key(lines[i], key)) {
                lines[i] = new_line;
                replaced = true;
            }
        }
        if (!replaced) {
            size_t after = header;
            for (size_t i = header + 1; i < end; ++i)
                if (first_non_blank(lines[i]) < lines[i].size()) after = i;
            lines.insert(lines.begin() + long(after) + 1, new_line);
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i) out += '\n';
            out += lines[i];
        }
        if (!text.empty() && text.back() == '\n') out += '\n';
    }
    return psx::atomic_write_file(path, out, nullptr);
}

}  // namespace LumivaneV4
