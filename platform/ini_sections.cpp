/*
 * Splits INI text into lines and recognises section headers, so that a writer can carry over the
 * sections it does not own. ini_other_sections builds on ini_lines and ini_section_name; ini_read
 * supplies the text and tells an absent file from one that must not be replaced.
 */
#include "platform/ini_sections.h"

#include <cctype>

#include "platform/file_read.h"

namespace psx {

IniSource ini_read(const std::filesystem::path& path, std::string& text)
{
    switch (read_file_bounded(path, kIniMaxBytes, text, nullptr)) {
    case FileReadStatus::Ok: return IniSource::Read;
    case FileReadStatus::Missing: return IniSource::Missing;
    // Too large, not a file and failed reads are one case: content exists that the caller has not
    // seen.
    default: return IniSource::Unreadable;
    }
}

std::vector<std::string> ini_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // A final line end adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool ini_section_name(std::string_view line, std::string* name)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '[') return false;
    const size_t close = line.find(']', i + 1);
    // Without a closing bracket the rest of the line is the name, so "[ pad" gives "pad". Text
    // after the bracket is ignored.
    std::string_view inner = line.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.front()))) inner.remove_prefix(1);
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.remove_suffix(1);
    if (name) name->assign(inner);
    return true;
}

std::string ini_other_sections(std::string_view text, bool keep_preamble,
                               const std::function<bool(const std::string& name)>& owned)
{
    std::string kept, name;
    // Changes only at a header and then holds for the lines below it, header included. Repeated
    // sections are each judged by name.
    bool keep = keep_preamble;
    for (std::string& line : ini_lines(text)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (ini_section_name(line, &name)) keep = !owned(name);
        if (keep) kept += line + "\n";
    }
    return kept;
}

}  // namespace psx
