#include "diagnostics/debug_reply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/debug_server.h"

std::string json_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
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

void debug_reply_error(int id, const char* text)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":%s}", id, json_quoted(text ? text : "").c_str());
}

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
    return true;
}

bool debug_output_path(int id, const char* request, const char* fallback, char* out, size_t size)
{
    if (!json_get_str(request, "path", out, int(size))) {
        if (!fallback) {
            debug_reply_error(id, "missing path");
            return false;
        }
        std::snprintf(out, size, "%s", fallback);
    }
    if (!debug_path_is_relative_inside(out)) {
        debug_reply_error(id, "path must be relative and inside the working directory");
        return false;
    }
    return true;
}

bool debug_hex_member(const char* request, const char* key, uint32_t* out)
{
    char text[32];
    if (!json_get_str(request, key, text, sizeof text)) return false;
    const char* digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
    *out = uint32_t(std::strtoul(digits, nullptr, 16));
    return true;
}
