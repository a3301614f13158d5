/*
 * Checks configuration text before the TOML library parses it, and turns the parser's exceptions
 * into a status and message. A file is read with a size limit and then takes the same path as text
 * in memory: the UTF-8 check, the nesting scan, then the parse. The scanner makes one pass without
 * recursion, keeping open brackets on its own stack, so deep input cannot exhaust the call stack
 * here.
 */
#include "platform/toml_guard.h"

#include <sstream>
#include <vector>

#include "platform/file_read.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Follows the text as far as nesting goes: strings and comments are skipped,
// keys are counted part by part, and every array or inline table opens one
// level below the value it belongs to. What the TOML library would nest, this
// counts; a syntax error it would refuse anyway may be counted loosely.
class DepthScanner {
public:
    explicit DepthScanner(std::string_view text) : t_(text) {}

    // The deepest level reached, stopping as soon as `limit` is passed; line is where.
    int scan(int limit, size_t& line)
    {
        // True until the first non-blank character of a line outside all brackets. It tells a
        // table header from an array, since both start with the same bracket.
        bool line_start = true;
        // The helpers leave i_ on the last character they consumed, because this loop's increment
        // steps past it.
        for (i_ = 0; i_ < t_.size() && deepest_ <= limit; ++i_) {
            const char c = t_[i_];
            if (c == '\n') {
                ++line_;
                // Inside an open bracket a newline ends nothing, so the mode and key count carry
                // over to the next line.
                if (stack_.empty()) {
                    mode_ = Mode::Key;
                    key_parts_ = 0;
                    line_start = true;
                }
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') continue;
            const bool first = line_start;
            line_start = false;
            if (c == '#') {
                skip_to_line_end();
            } else if (c == '"' || c == '\'') {
                skip_string(c);
            } else if (c == '[' && first && stack_.empty()) {
                header();
            } else if (c == '[' || c == '{') {
                open(c == '{');
            } else if (c == ']' || c == '}') {
                // A stray closing bracket finds the stack empty and is passed over; refusing it is
                // left to the parser.
                if (!stack_.empty()) stack_.pop_back();
                mode_ = Mode::Value;
            } else if (c == ',') {
                // In an inline table a comma leads to another key; in an array the next item is
                // still a value.
                if (!stack_.empty() && stack_.back().table) begin_key();
            } else if (c == '.' && mode_ == Mode::Key) {
                // The dot completes one key part, which is itself a table. With a.b.c = 1 at the
                // root, the two dots reach levels 1 and 2.
                reach(table_depth() + ++key_parts_);
            } else if (c == '=' && mode_ == Mode::Key) {
                // The last key part has no dot after it, hence the extra one: a.b.c = 1 puts its
                // value at 0 + 2 + 1 = 3, or at 5 under the header [x.y].
                value_depth_ = table_depth() + key_parts_ + 1;
                reach(value_depth_);
                mode_ = Mode::Value;
            }
        }
        line = line_;
        return deepest_;
    }

private:
    enum class Mode { Key, Value };
    // A bracket not yet closed, with the level of the container it opened.
    struct Open {
        bool table;
        int depth;
    };

    void reach(int depth)
    {
        if (depth > deepest_) deepest_ = depth;
    }
    int table_depth() const { return stack_.empty() ? header_depth_ : stack_.back().depth; }
    void begin_key()
    {
        mode_ = Mode::Key;
        key_parts_ = 0;
    }

    void open(bool table)
    {
        // A container right after an equals sign takes the level already computed for that value,
        // while one inside an array lies one below the array. For a = [[1]] the brackets get
        // levels 1 and 2.
        int depth = value_depth_;
        if (!stack_.empty() && !stack_.back().table) depth = stack_.back().depth + 1;
        else if (mode_ == Mode::Key) depth = table_depth() + key_parts_ + 1;
        stack_.push_back({table, depth});
        reach(depth);
        if (table) begin_key();
        else mode_ = Mode::Value;
    }

    // [a.b.c] or [[a.b.c]]: the header's tables, and the keys below them one further.
    void header()
    {
        // Starts at 1 because a name without dots is already one table. Brackets are not counted,
        // so [a.b] and [[a.b]] both give 2.
        int parts = 1;
        while (i_ + 1 < t_.size() && t_[i_ + 1] != '\n') {
            const char c = t_[++i_];
            if (c == '"' || c == '\'') {
                skip_string(c);
            } else if (c == '.') {
                ++parts;
            } else if (c == '#') {
                skip_to_line_end();
                break;
            }
        }
        // Header names start from the root, so this replaces the previous header's depth instead
        // of adding to it.
        header_depth_ = parts;
        reach(parts);
        begin_key();
    }

    void skip_to_line_end()
    {
        while (i_ + 1 < t_.size() && t_[i_ + 1] != '\n') ++i_;
    }

    // From the opening quote at i_ to the last character of the string.
    void skip_string(char q)
    {
        // Only double-quoted strings have escapes; in a single-quoted one a backslash is plain
        // text and cannot hide the closing quote.
        const bool basic = q == '"';
        if (i_ + 2 < t_.size() && t_[i_ + 1] == q && t_[i_ + 2] == q) {
            for (i_ += 3; i_ < t_.size(); ++i_) {
                if (t_[i_] == '\n') ++line_;
                if (basic && t_[i_] == '\\') {
                    // The escaped character is skipped unseen, so a newline there must be counted
                    // here to keep line numbers right.
                    if (i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++line_;
                    ++i_;
                    continue;
                }
                if (t_[i_] != q) continue;
                size_t run = 0;
                while (i_ + run < t_.size() && t_[i_ + run] == q) ++run;
                if (run >= 3) {
                    // Up to two quotes before the closing three belong to the string.
                    i_ += (run > 5 ? 5 : run) - 1;
                    return;
                }
                // One or two quotes are content here; this moves to the last of them and the loop
                // goes on after it.
                i_ += run - 1;
            }
            return;
        }
        for (++i_; i_ < t_.size() && t_[i_] != q; ++i_) {
            if (t_[i_] == '\n') {
                --i_;  // an unterminated string ends at its line; the newline is the main loop's
                return;
            }
            if (basic && t_[i_] == '\\' && i_ + 1 < t_.size() && t_[i_ + 1] != '\n') ++i_;
        }
    }

    std::string_view t_;
    size_t i_ = 0;
    size_t line_ = 1;
    Mode mode_ = Mode::Key;
    int key_parts_ = 0;
    // Level of the table named by the latest header, 0 before the first one.
    int header_depth_ = 0;
    // Level for a container that opens as the value of the latest key.
    int value_depth_ = 1;
    int deepest_ = 0;
    std::vector<Open> stack_;
};

TomlDocument failed(TomlReadStatus status, std::string error)
{
    TomlDocument doc;
    doc.status = status;
    doc.error = std::move(error);
    return doc;
}

// Unreadable shares the final return, which also gives any unlisted value a result.
TomlReadStatus from_file_status(psx::FileReadStatus s)
{
    switch (s) {
    case psx::FileReadStatus::Ok: return TomlReadStatus::Ok;
    case psx::FileReadStatus::Missing: return TomlReadStatus::Missing;
    case psx::FileReadStatus::NotAFile: return TomlReadStatus::NotAFile;
    case psx::FileReadStatus::TooLarge: return TomlReadStatus::TooLarge;
    case psx::FileReadStatus::Unreadable: break;
    }
    return TomlReadStatus::Unreadable;
}

}  // namespace

bool toml_text_is_safe(std::string_view text, const std::string& name, std::string& error)
{
    // Comes before the scan and the parse, so both see only well-formed UTF-8. The offset equals
    // the text size when nothing is wrong.
    const size_t bad = psx::utf8_invalid_offset(text);
    if (bad != text.size()) {
        size_t line = 1;
        // Adds one for each newline before the bad byte, giving a line number that starts at 1.
        for (size_t i = 0; i < bad; ++i) line += text[i] == '\n';
        error = name + ": line " + std::to_string(line) + " is not valid UTF-8 text (byte " + std::to_string(bad) +
                "); TOML files must be saved as UTF-8";
        return false;
    }
    size_t line = 0;
    // Exactly 64 levels pass; the scan stops at the 65th, so line names the place that went over.
    if (DepthScanner(text).scan(kTomlMaxDepth, line) > kTomlMaxDepth) {
        error = name + ": line " + std::to_string(line) + " nests arrays, tables or dotted keys more than " +
                std::to_string(kTomlMaxDepth) + " levels deep";
        return false;
    }
    return true;
}

TomlDocument parse_toml_text(std::string_view text, const std::string& name)
{
    std::string error;
    if (!toml_text_is_safe(text, name, error)) return failed(TomlReadStatus::Invalid, std::move(error));
    // The handlers run from specific to general: a syntax error is also a std::exception and would
    // lose its own wording if that handler came first.
    try {
        std::istringstream in{std::string(text)};
        TomlDocument doc;
        doc.value = toml::parse(in, name);
        doc.status = TomlReadStatus::Ok;
        return doc;
    } catch (const toml::syntax_error& e) {
        return failed(TomlReadStatus::Invalid, "TOML syntax error in " + name + ": " + e.what());
    } catch (const std::exception& e) {
        return failed(TomlReadStatus::Invalid, name + ": " + e.what());
    } catch (...) {
        return failed(TomlReadStatus::Invalid, name + ": could not be parsed");
    }
}

TomlDocument read_toml_file(const fs::path& path, uint64_t max_bytes)
{
    std::string text, error;
    const psx::FileReadStatus read = psx::read_file_bounded(path, max_bytes, text, &error);
    if (read != psx::FileReadStatus::Ok) return failed(from_file_status(read), std::move(error));
    return parse_toml_text(text, path.string());
}

}  // namespace LumivaneV4
