/*
 * Builds the JSON text of debug replies and reads checked values out of requests. Text from
 * outside passes through json_quoted before it enters a reply, while the append helpers add
 * formatted pieces to a growing string. Member readers tell an absent value from a bad one where
 * the caller needs that, and leave the output alone unless the value is good. Paths are tested
 * first as text and then against the real file system, so that links cannot lead out of the
 * working folder.
 */
#include "diagnostics/debug_reply.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "diagnostics/debug_server.h"

std::string json_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Through unsigned char, so bytes of 0x80 and up do not compare as negative and fall under
        // the control characters; they are copied as they are, which keeps UTF-8 text whole.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// The limit counts the escaped text without its two quotes. Bytes are dropped from the source and
// the rest quoted anew, so an escape is never cut in half: a"b with limit 3 escapes to four
// characters, loses the b, and then fits.
std::string json_quoted_within(const char* text, size_t limit)
{
    std::string s = text ? text : "";
    std::string q = json_quoted(s);
    while (q.size() - 2 > limit && !s.empty()) {
        s.resize(s.size() - 1);
        q = json_quoted(s);
    }
    return q;
}

void debug_reply_error(int id, const char* text)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":%s}", id, json_quoted(text ? text : "").c_str());
}

namespace {

bool resolves_inside(std::string_view path)
{
    // The text alone is not enough: a link among the folders (or the file
    // itself) may lead elsewhere. What exists of the path is resolved, links
    // followed, and must stay below the working folder.
    namespace fs = std::filesystem;
    std::error_code ec;
    // The working folder is resolved too, because the result is compared with a resolved path; a
    // link above it would otherwise make inside paths look foreign.
    const fs::path cwd = fs::canonical(fs::current_path(ec), ec);
    if (ec) return false;
    // The weak form accepts a tail that does not exist yet, as with an output file about to be
    // created.
    fs::path real = fs::weakly_canonical(cwd / fs::path(path), ec);
    if (ec) return false;
    // A link whose target does not exist yet is not resolved above: follow
    // it by hand, as a write through it would.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(real, ec)); ++hops) {
        const fs::path next = fs::read_symlink(real, ec);
        if (ec) return false;
        // A relative link target counts from the folder holding the link, not from the working
        // folder.
        real = fs::weakly_canonical(next.is_absolute() ? next : real.parent_path() / next, ec);
        if (ec) return false;
    }
    // Compared by path component: from "/w", "/w/out" gives "out" and passes, "/other" gives
    // "../other" and fails, and a file named "..x" is not mistaken for a step up.
    const fs::path rel = real.lexically_relative(cwd);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// The cheap text checks refuse absolute paths, a leading tilde and any ".." segment before the
// disk is touched, even where the ".." would stay inside.
bool debug_path_is_relative_inside(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.front() == '~') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return resolves_inside(path);
}

namespace {

std::string path_too_long(size_t size) { return "path too long (at most " + std::to_string(size - 1) + " bytes)"; }

}  // namespace

// Returns an empty string when the member is absent or fits, else the error text. The terminator
// needs a byte, so with size 512 a path of 511 bytes fits and one of 512 does not.
std::string debug_path_overflow(const char* request, const char* key, size_t size)
{
    std::string whole(std::strlen(request) + 1, '\0');
    if (!json_get_str(request, key, whole.data(), int(whole.size())) || std::strlen(whole.c_str()) < size) return {};
    return path_too_long(size);
}

// On false the error reply has already been sent, so the caller just returns. The last check runs
// after the copy, so out may hold a refused path then and must not be used.
bool debug_output_path(int id, const char* request, const char* fallback, char* out, size_t size, const char* key)
{
    // Read whole first: a path cut to fit would name another file.
    std::string whole(std::strlen(request) + 1, '\0');
    if (!json_get_str(request, key, whole.data(), int(whole.size()))) {
        if (!fallback) {
            debug_reply_error(id, "missing path");
            return false;
        }
        // The fallback goes through the same length and folder checks as a path from the request.
        whole = fallback;
    }
    // The buffer was as long as the request; cut it to the text so that size() is the real length.
    whole.resize(std::strlen(whole.c_str()));
    if (whole.size() >= size) {
        debug_reply_error(id, path_too_long(size).c_str());
        return false;
    }
    std::memcpy(out, whole.c_str(), whole.size() + 1);
    if (!debug_path_is_relative_inside(out)) {
        debug_reply_error(id, "path must be relative and inside the working directory");
        return false;
    }
    return true;
}

namespace {

// Room for a member's whole text: a value cut to fit would be read as another number.
constexpr int kHexMemberRoom = 128;

// The member's text without a 0x prefix; false when absent.
bool hex_member_digits(const char* request, const char* key, char (&text)[kHexMemberRoom], const char** digits)
{
    if (!json_get_str(request, key, text, sizeof text)) return false;
    *digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) *digits += 2;
    return true;
}

}  // namespace

// The lenient reader: conversion stops at the first character that is no hex digit, and text
// without digits gives 0. False means only that the member is absent.
bool debug_hex_member(const char* request, const char* key, uint32_t* out)
{
    char text[kHexMemberRoom];
    const char* digits = nullptr;
    if (!hex_member_digits(request, key, text, &digits)) return false;
    *out = uint32_t(std::strtoul(digits, nullptr, 16));
    return true;
}

DebugNumber debug_hex_member_strict(const char* request, const char* key, uint32_t* out)
{
    char text[kHexMemberRoom];
    const char* digits = nullptr;
    if (!hex_member_digits(request, key, text, &digits)) return DEBUG_NUMBER_ABSENT;
    // A text that fills the room may go on past it: too long to read whole.
    if (std::strlen(text) >= sizeof text - 1) return DEBUG_NUMBER_BAD;
    const size_t n = std::strlen(digits);
    // strtoul alone would also take blanks, a sign or a second 0x, and would ignore trailing text.
    // A bare "0x" leaves no digits and is refused.
    if (n == 0 || std::strspn(digits, "0123456789abcdefABCDEF") != n) return DEBUG_NUMBER_BAD;
    // Leading zeros do not count towards the eight digits of 32 bits: 000000001F passes, 1FFFFFFFF
    // is too large.
    if (n - std::strspn(digits, "0") > 8) return DEBUG_NUMBER_BAD;
    *out = uint32_t(std::strtoul(digits, nullptr, 16));
    return DEBUG_NUMBER_OK;
}

void json_vappend(std::string& out, const char* format, va_list args)
{
    char scratch[1024];
    va_list again;
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(scratch, sizeof scratch, format, args);
    if (n >= 0 && size_t(n) < sizeof scratch) {
        out.append(scratch, size_t(n));
    } else if (n >= 0) {
        const size_t at = out.size();
        // One byte more than the text for the terminator vsnprintf writes, trimmed off right
        // after. The scratch buffer serves up to 1023 characters; a formatting error appends
        // nothing.
        out.resize(at + size_t(n) + 1);
        std::vsnprintf(out.data() + at, size_t(n) + 1, format, again);
        out.resize(at + size_t(n));
    }
    va_end(again);
}

void json_append(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    json_vappend(out, format, args);
    va_end(args);
}

void json_append_words(std::string& out, const uint32_t* words, size_t count)
{
    out += '[';
    for (size_t i = 0; i < count; ++i) json_append(out, "%s\"0x%08X\"", i ? "," : "", words[i]);
    out += ']';
}

void json_append_hex(std::string& out, const uint8_t* bytes, size_t count, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out.reserve(out.size() + count * 2);
    for (size_t i = 0; i < count; ++i) {
        // High half first, so 0x5A becomes "5A" or "5a".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

DebugNumber debug_number_member(const char* request, const char* key, double* out, bool quoted_ok)
{
    const char* at = json_member_value(request, key);
    if (!at) return DEBUG_NUMBER_ABSENT;
    const bool quoted = quoted_ok && *at == '"';
    if (quoted) ++at;
    // strtod alone would take "nan", "inf", hexadecimal and leading blanks.
    if (*at != '-' && !(*at >= '0' && *at <= '9')) return DEBUG_NUMBER_BAD;
    // Looks only at this value, up to its delimiter. It stops what the first-character test lets
    // by, such as 0x10 or -inf.
    if (std::strpbrk(std::string(at, std::strcspn(at, ",} \t\"")).c_str(), "xXnNiI")) return DEBUG_NUMBER_BAD;
    char* end = nullptr;
    const double value = std::strtod(at, &end);
    // A number too large for a double, such as 1e999, comes back infinite and is refused here.
    if (end == at || !std::isfinite(value)) return DEBUG_NUMBER_BAD;
    if (quoted && *end++ != '"') return DEBUG_NUMBER_BAD;
    while (*end == ' ' || *end == '\t') ++end;
    // The number must be followed by the end of the member, so 12abc is bad rather than 12.
    if (*end != ',' && *end != '}' && *end != '\0') return DEBUG_NUMBER_BAD;
    // Written only on success, so a default set by the caller survives an absent member, as
    // handle_bloom needs. A null out makes this a pure check.
    if (out) *out = value;
    return DEBUG_NUMBER_OK;
}
