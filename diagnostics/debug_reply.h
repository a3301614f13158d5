#pragma once
// Reply helpers shared by the command handlers: every text that reaches a
// reply goes through json_quoted, and files are written only below the working
// directory.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The text as a JSON string literal, quotes included: quotes, backslashes and
// control characters escaped, so a path or message cannot break the reply.
std::string json_quoted(std::string_view text);
// The same, the text shortened until its escaped form holds at most limit characters.
std::string json_quoted_within(const char* text, size_t limit);
// {"id":N,"ok":false,"error":"<text>"} with the text escaped.
void debug_reply_error(int id, const char* text);
// A path a command may write: non-empty, relative, no ".." component, and
// with every link it holds followed still below the working folder.
bool debug_path_is_relative_inside(std::string_view path);
// Reads the path member key (default when absent) into out. False after
// answering the error when the path is absent without a default, too long
// for out, or not a relative path inside the working directory.
bool debug_output_path(int id, const char* request, const char* fallback, char* out, size_t size,
                       const char* key = "path");
// The refusal of a path member (e.g. "path") whose whole text needs more than
// size - 1 bytes (a path cut to fit would name another file); empty when it
// fits or is absent.
std::string debug_path_overflow(const char* request, const char* key, size_t size);
// Appends printf-formatted text to a reply under construction.
void json_append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void json_vappend(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Appends a JSON array of "0x%08X" words.
void json_append_words(std::string& out, const uint32_t* words, size_t count);
// Appends count bytes as lower- or upper-case hexadecimal, two digits a byte.
void json_append_hex(std::string& out, const uint8_t* bytes, size_t count, bool upper = false);
// Reads a hexadecimal member (optional 0x prefix; a bare decimal value arrives
// already rewritten as 0x-hexadecimal). False when absent.
bool debug_hex_member(const char* request, const char* key, uint32_t* out);

// A member holding a JSON number, read whole: DEBUG_NUMBER_BAD when anything
// but a finite number (trailing text included) stands there. A number in
// quotes is taken only where the command's clients send it so.
enum DebugNumber { DEBUG_NUMBER_ABSENT, DEBUG_NUMBER_OK, DEBUG_NUMBER_BAD };
DebugNumber debug_number_member(const char* request, const char* key, double* out, bool quoted_ok = false);
// A hexadecimal member as debug_hex_member reads it, read whole: DEBUG_NUMBER_BAD
// for anything but hexadecimal digits (optional 0x prefix) of at most 32 bits
// (leading zeros aside) or a text too long to read whole, for commands that
// must not act on a value the caller never gave.
DebugNumber debug_hex_member_strict(const char* request, const char* key, uint32_t* out);
