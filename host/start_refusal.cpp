/*
 * Keeps the reason a start was refused, two launcher rows and a disc warning in fixed static
 * buffers, and writes them as JSON for the crash report. Titles, messages, rows and the warning
 * pass through without_folders, which removes directories from paths, and are then cut to their
 * buffer. The first refusal stays until psx_start_refusal_reset; an empty s_kind means there is
 * none. refuse_start chooses between its own text and a message the player has already had, then
 * logs the refusal and marks the exit origin.
 */
#include "host/start_refusal.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "diagnostics/crash_trace.h"
#include "launcher/player_message.h"
#include "platform/utf8.h"
#include "present/run_mode.h"

namespace {

// The sizes include the terminator, so a kind keeps at most 47 bytes and a message 1023.
constexpr size_t kKindBytes = 48;
constexpr size_t kTitleBytes = 96;
constexpr size_t kMessageBytes = 1024;
constexpr size_t kRowBytes = 320;

char s_kind[kKindBytes];
char s_title[kTitleBytes];
char s_message[kMessageBytes];
char s_row_bios[kRowBytes];
char s_row_disc[kRowBytes];
char s_disc_warning[kMessageBytes];
// Points at the buffers instead of holding copies, so it follows each set and reset by itself.
host::StartRefusal s_record{s_kind, s_title, s_message};

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// A slash path inside a line counts only after one of these characters. That keeps "and/or/else"
// whole, since its first slash follows a letter.
bool opens_path_after(char c)
{
    return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == '(' || c == '=';
}

bool slash_later(std::string_view line, size_t after)
{
    return line.find('/', after + 1) != std::string_view::npos;
}

// A slash that starts a path: something other than a blank or slash follows, and
// the line holds one more slash further on.
bool unix_path_at(std::string_view line, size_t p)
{
    // "/home/game.bin" qualifies through its second slash, while "/game.bin" does not. The bound
    // on p + 1 must be tested before line[p + 1] is read.
    return line[p] == '/' && p + 1 < line.size() && line[p + 1] != ' ' && line[p + 1] != '/' &&
           slash_later(line, p);
}

bool drive_path_at(std::string_view line, size_t p)
{
    // The cast matters: isalpha is undefined for negative char values, which bytes above 0x7F can
    // be.
    return p + 2 < line.size() && std::isalpha(static_cast<unsigned char>(line[p])) && line[p + 1] == ':' &&
           is_separator(line[p + 2]);
}

bool unc_path_at(std::string_view line, size_t p)
{
    return p + 1 < line.size() && line[p] == '\\' && line[p + 1] == '\\';
}

// Returns the index where the first path of the line starts, or npos. Position 0 is tested apart
// because it has no character before it.
size_t path_start(std::string_view line)
{
    if (line.size() < 2) return std::string_view::npos;
    if (drive_path_at(line, 0) || unc_path_at(line, 0) || unix_path_at(line, 0)) return 0;
    for (size_t p = 1; p < line.size(); ++p) {
        const char before = line[p - 1];
        if (drive_path_at(line, p) && !std::isalnum(static_cast<unsigned char>(before))) return p;
        if (unc_path_at(line, p) && before != '\\') return p;
        if (opens_path_after(before) && unix_path_at(line, p)) return p;
    }
    return std::string_view::npos;
}

// Works line by line: "Cannot open C:\Games\a.bin" becomes "Cannot open a.bin". The cut runs from
// the first path start to the last separator of the line, so with two paths on one line the text
// between them goes as well.
std::string without_folders(std::string_view text)
{
    std::string out;
    size_t begin = 0;
    // The <= lets an empty text, or the empty rest after a final newline, make one more pass,
    // which ends at the break.
    while (begin <= text.size()) {
        const size_t end = std::min(text.find('\n', begin), text.size());
        const std::string_view line = text.substr(begin, end - begin);
        const size_t start = path_start(line);
        if (start == std::string_view::npos) {
            out += line;
        } else {
            // Always found, and never before start, because each path form path_start accepts
            // contains a separator.
            const size_t last = line.find_last_of("/\\");
            out += line.substr(0, start);
            out += line.substr(last + 1);
        }
        if (end == text.size()) break;
        out += '\n';
        begin = end + 1;
    }
    return out;
}

// Cuts by bytes and terminates the result. A multi-byte character may be split at the cut;
// put_json_string escapes bytes that do not form a sequence.
void copy_cut(char* dest, size_t capacity, std::string_view text)
{
    if (!dest || capacity == 0) return;
    const size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// Appends pieces to a caller buffer, always leaving room for the terminator.
struct JsonOut {
    char* buf;
    size_t size;
    size_t len = 0;

    // All or nothing: a piece that does not fit with its terminator leaves the buffer as it was.
    // "null" needs 4 + 1 bytes, so size 5 takes it and size 4 does not.
    bool put(std::string_view piece)
    {
        if (len + piece.size() + 1 > size) return false;
        std::memcpy(buf + len, piece.data(), piece.size());
        len += piece.size();
        buf[len] = '\0';
        return true;
    }
};

// Carriage returns are dropped and other control bytes become blanks. A false result leaves a
// half-written string, so the callers start the buffer over.
bool put_json_string(JsonOut& out, const char* text)
{
    if (!out.put("\"")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = std::strlen(text);
    while (left > 0) {
        const unsigned char c = *p;
        size_t step = 1;
        bool ok = true;
        if (c == '\n') ok = out.put("\\n");
        else if (c == '"') ok = out.put("\\\"");
        else if (c == '\\') ok = out.put("\\\\");
        else if (c == '\r') ok = true;
        else if (c < 0x21) ok = out.put(" ");
        else if (c < 0x80) ok = out.put(std::string_view(reinterpret_cast<const char*>(p), 1));
        else if (const size_t n = psx::utf8_sequence(p, left); n > 0) {
            ok = out.put(std::string_view(reinterpret_cast<const char*>(p), n));
            step = n;
        } else {
            char esc[7];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            ok = out.put(esc);
        }
        if (!ok) return false;
        p += step;
        left -= step;
    }
    return out.put("\"");
}

// Writes {"a": "x", "b": "y"}, or "null" (an empty text below 5 bytes) when
// there is nothing to write or it does not fit.
size_t write_object(char* buf, size_t size, bool present, const char* const* names, const char* const* values,
                    size_t count)
{
    if (!buf || size == 0) return 0;
    if (present) {
        JsonOut out{buf, size};
        bool ok = out.put("{");
        for (size_t i = 0; ok && i < count; ++i) {
            ok = (i == 0 || out.put(", ")) && put_json_string(out, names[i]) && out.put(": ") &&
                 put_json_string(out, values[i]);
        }
        if (ok && out.put("}")) return out.len;
    }
    // A fresh JsonOut starts at length 0, so "null" overwrites whatever part of the object was
    // already written.
    JsonOut out{buf, size};
    buf[0] = '\0';
    return out.put("null") ? out.len : 0;
}

}  // namespace

extern "C" {

// Returns 1 if the refusal was recorded, 0 if the kind is missing or one already stands. Later
// failures, often results of the first, thus cannot hide it.
int psx_start_refusal_set(const char* kind, const char* title, const char* message)
{
    if (!kind || !kind[0] || s_kind[0]) return 0;
    copy_cut(s_kind, kKindBytes, kind);
    psx_start_refusal_without_folders(s_title, kTitleBytes, title);
    psx_start_refusal_without_folders(s_message, kMessageBytes, message);
    return 1;
}

const char* psx_start_refusal_kind(void)
{
    return s_kind[0] ? s_kind : nullptr;
}

// Clears the refusal and both launcher rows but leaves the disc warning.
void psx_start_refusal_reset(void)
{
    s_kind[0] = s_title[0] = s_message[0] = '\0';
    s_row_bios[0] = s_row_disc[0] = '\0';
}

// A later text replaces the earlier one and a null text empties the row. Row names other than
// these two are ignored.
void psx_start_note_launcher(const char* row, const char* text)
{
    if (!row) return;
    if (std::strcmp(row, "bios") == 0) psx_start_refusal_without_folders(s_row_bios, kRowBytes, text);
    else if (std::strcmp(row, "disc") == 0) psx_start_refusal_without_folders(s_row_disc, kRowBytes, text);
}

size_t psx_start_refusal_json(char* out, size_t size)
{
    static const char* const names[] = {"kind", "title", "message"};
    const char* const values[] = {s_kind, s_title, s_message};
    return write_object(out, size, s_kind[0] != '\0', names, values, 3);
}

size_t psx_start_launcher_status_json(char* out, size_t size)
{
    static const char* const names[] = {"bios", "disc"};
    const char* const values[] = {s_row_bios, s_row_disc};
    // One filled row is enough for an object; the other is then written as "".
    return write_object(out, size, s_row_bios[0] || s_row_disc[0], names, values, 2);
}

void psx_start_refusal_without_folders(char* dest, size_t capacity, const char* source)
{
    copy_cut(dest, capacity, source ? without_folders(source) : std::string());
}

void psx_disc_warning_set(const char* text)
{
    psx_start_refusal_without_folders(s_disc_warning, kMessageBytes, text);
}

// Writes a bare JSON string, not an object, and "null" when there is no warning or it does not
// fit.
size_t psx_disc_warning_json(char* out, size_t size)
{
    if (!out || size == 0) return 0;
    if (s_disc_warning[0]) {
        JsonOut json{out, size};
        if (put_json_string(json, s_disc_warning)) return json.len;
    }
    JsonOut json{out, size};
    out[0] = '\0';
    return json.put("null") ? json.len : 0;
}

void psx_start_reports_install(void)
{
    // Static because the crash trace is handed its address, which must outlive this call.
    static const PsxCrashReportHostSources sources{psx_start_refusal_json, psx_start_launcher_status_json,
                                                   psx_disc_warning_json};
    psx_crash_trace_set_host_sources(&sources);
}

}  // extern "C"

namespace host {

const StartRefusal* start_refusal_current()
{
    return s_kind[0] ? &s_record : nullptr;
}

const char* disc_warning_text()
{
    return s_disc_warning;
}

// seq_seen is the message number the caller noted earlier. If it still matches, no newer message
// has come and this text is recorded. If it was 4 and is now 5, the newer message is recorded
// under this kind, and no second box appears.
void refuse_start(const std::string& kind, const std::string& title, const std::string& text, unsigned seq_seen)
{
    if (seq_seen == s_player_message_seq) {
        psx_start_refusal_set(kind.c_str(), title.c_str(), text.c_str());
        // The box shows the text with its folders; only the recorded copy has them removed.
        if (s_start_interactive == 1 && !g_headless) launcher::show_player_box(launcher::PlayerBoxKind::Warning, title, text);
    } else {
        psx_start_refusal_set(kind.c_str(), s_player_message_title.c_str(), s_player_message_text.c_str());
    }
    std::fprintf(stderr, "lumivane: start refused (%s)\n", kind.c_str());
    psx_crash_trace_set_exit_origin("start_refused");
}

void refuse_start(const launcher::LaunchRefusal& refusal)
{
    refuse_start(refusal.code, refusal.title, refusal.text, refusal.seq_seen);
}

// Shows no box and ignores player messages. With a null kind nothing is recorded, but the log line
// and the exit origin are still written.
void refuse_start_quietly(const char* kind, const char* title, const char* message)
{
    psx_start_refusal_set(kind, title, message);
    std::fprintf(stderr, "lumivane: start refused (%s)\n", kind ? kind : "");
    psx_crash_trace_set_exit_origin("start_refused");
}

}  // namespace host
