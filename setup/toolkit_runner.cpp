// Runs one toolkit command as a child process and follows its line protocol:
// JSON events for phases, progress, log lines, errors and results.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "setup/codegen_host.h"

// Starts a command with its output and error streams joined in one pipe, reads that pipe line by
// line to the end, and only then collects the exit status. Event lines become progress calls,
// while the last text and the last error are kept for the failure message. The JSON is not parsed:
// the helpers search each line for a quoted name and colon, so they depend on compact output. Exit
// code, disc refusal and a reported toolchain folder are left in g_state, and the folder is also
// exported for later searches.
extern char** environ;

namespace setup_host {

namespace {

// A longer line arrives from fgets in pieces, and each piece is then handled as a line of its own.
constexpr size_t kLineMax = 16383;
constexpr size_t kTextMax = 479;

// Cuts text to max bytes and drops a partial trailing UTF-8 character.
std::string utf8_cut(const std::string& text, size_t max)
{
    std::string s = text.substr(0, std::min(max, text.size()));
    size_t i = s.size();
    size_t back = 0;
    // Steps back over continuation bytes to the byte that should lead the last character.
    while (i > 0 && back < 4 && (uint8_t(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    if (i > 0 && (uint8_t(s[i - 1]) & 0x80)) {
        const uint8_t lead = uint8_t(s[i - 1]);
        const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // The lead byte tells how many bytes the character needs. Cutting "aé" to 2 bytes leaves
        // 61 C3: C3 needs two but has one, so the result is "a".
        if (back + 1 < need) s.resize(i - 1);
    }
    return s;
}

// Matches the exact text with no space after the colon. String values must be passed with their
// quotes.
bool has_member_value(const std::string& line, const char* name, const char* value)
{
    return line.find(std::string("\"") + name + "\":" + value) != std::string::npos;
}

// Returns the number as written, without scaling, or -1 if the member is missing or not a number;
// progress calls use -1 for "no fraction".
float pct_of(const std::string& line)
{
    const size_t at = line.find("\"pct\":");
    if (at == std::string::npos) return -1.0f;
    const char* p = line.c_str() + at + 6;
    while (*p == ' ') ++p;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    return end == p ? -1.0f : float(v);
}

bool looks_like_error(const std::string& text)
{
    // The first letter is left off so that "Error" and "error", or "Failed" and "failed", match
    // alike.
    for (const char* word : {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"})
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// Encodes one code point in one to four bytes; U+20AC becomes E2 82 AC. Surrogates must be
// resolved by the caller.
void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Stops at the first character that is not a hex digit. The terminating zero is one, so a cut-off
// escape is not read past its end.
bool hex4(const char* p, uint32_t& out)
{
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        out = out << 4 | uint32_t(d);
    }
    return true;
}

}  // namespace

void progress_note(TolvikProgressFn progress, void* ctx, const char* text, float fraction)
{
    if (progress) progress(ctx, text, fraction);
}

// Always leaves out terminated, and shortens at a character boundary. A null buffer or a size of 0
// is ignored.
void copy_message(char* out, size_t size, const std::string& text)
{
    if (!out || size == 0) return;
    const std::string cut = utf8_cut(text, size - 1);
    std::memcpy(out, cut.c_str(), cut.size() + 1);
}

// Takes the first place in the line where the name is followed by a string, at whatever depth. The
// size counts a terminator, so 64 allows 63 bytes. A value that is too long is cut and still
// returns true; a missing or empty one returns false.
bool json_get_string(const std::string& line, const char* name, std::string& out, size_t size)
{
    out.clear();
    const std::string pattern = std::string("\"") + name + "\":\"";
    if (pattern.size() > 95 || size == 0) return false;
    const size_t at = line.find(pattern);
    if (at == std::string::npos) return false;
    const char* p = line.c_str() + at + pattern.size();
    // Adds a piece whole or not at all, so an escape that decodes to several bytes is not split at
    // the limit.
    auto put = [&](const std::string& bytes) {
        if (out.size() + bytes.size() + 1 > size) return false;
        out += bytes;
        return true;
    };
    while (*p && *p != '"') {
        std::string bytes;
        if (*p != '\\') {
            bytes = std::string(1, *p++);
        } else {
            ++p;
            if (!*p) break;
            uint32_t cp;
            if (*p == 'u' && hex4(p + 1, cp)) {
                p += 5;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo;
                    if (p[0] == '\\' && p[1] == 'u' && hex4(p + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 +
                        // 0xF400 + 0x200 = 0x1F600. A half without its partner becomes a question
                        // mark.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        p += 6;
                    } else {
                        cp = '?';
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = '?';
                }
                // Control characters become spaces, which keeps the text on one line for display.
                if (cp < 0x20) cp = ' ';
                append_utf8(bytes, cp);
            } else {
                char c = *p++;
                if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') c = ' ';
                if (uint8_t(c) < 0x20) c = ' ';
                bytes = std::string(1, c);
            }
        }
        if (!put(bytes)) break;
    }
    return !out.empty();
}

// A path from the environment wins if the file exists; otherwise the bare name found on the search
// path is given. The interpreter is not run here.
bool find_python(std::string& out)
{
    for (const char* var : {"TERVASK_PYTHON", "PYTHON"}) {
        const char* v = std::getenv(var);
        if (v && *v && is_file(v)) {
            out = v;
            return true;
        }
    }
    std::string found;
    for (const char* name : {"python3", "python"})
        if (find_on_path(name, found)) {
            out = name;
            return true;
        }
    out.clear();
    return false;
}

// Returns 1 if the command exits with 0, else 0 with the reason in message. Blocks until the child
// closes its output and ends; progress is called from this thread.
int run_cli_posix(const char* const* argv, TolvikProgressFn progress, void* ctx, char* message, size_t message_size,
                  const char* label)
{
    // Stays -1 if the child never starts or its status cannot be collected, which sets those cases
    // apart from a real exit code.
    g_state.cli_last_exit_code = -1;
    g_state.cli_refused_given_disc = 0;
    auto fail = [&](const std::string& text) {
        copy_message(message, message_size, text);
        return 0;
    };
    int fds[2];
    if (::pipe(fds) != 0) return fail(std::string("pipe() failed: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    // The parent's write end is closed next: while it stayed open, the reading loop would never
    // see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return fail(std::string("Failed to spawn ") + label + ": " + std::strerror(spawned));
    }
    std::FILE* out = ::fdopen(fds[0], "r");
    if (!out) {
        ::close(fds[0]);
        // The child is already running, so it must be waited for or it would remain a zombie.
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return fail("fdopen failed.");
    }

    std::string last_text, last_error;
    int refused = 0;
    std::string line;
    std::string buf(kLineMax + 1, '\0');
    while (std::fgets(buf.data(), int(buf.size()), out)) {
        line.assign(buf.c_str());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        std::string text;
        bool error_line = false;
        if (!line.empty() && line[0] == '{') {
            std::string event, msg, phase, long_msg;
            json_get_string(line, "event", event, 64);
            // This copy is for the progress display; long_msg below reads the same member with
            // more room for the failure text.
            json_get_string(line, "message", msg, 240);
            const bool is_error = has_member_value(line, "event", "\"error\"");
            if (event == "phase") {
                json_get_string(line, "phase", phase, 64);
                const char* shown = !msg.empty() ? msg.c_str() : !phase.empty() ? phase.c_str() : nullptr;
                progress_note(progress, ctx, shown, pct_of(line));
            } else if ((event == "log" || event == "error") && !msg.empty()) {
                progress_note(progress, ctx, msg.c_str(), -1.0f);
            } else if (event == "result") {
                std::string bin;
                if (json_get_string(line, "toolchain_bin", bin, 1400) && is_folder(bin)) {
                    // The variable gets the folder above bin, because resolve_toolchain_bin_under
                    // looks for bin inside the folder it is given.
                    g_state.cli_toolchain_bin = bin;
                    ::setenv("LUMIVANE_TOOLCHAIN_DIR", folder_of(bin).c_str(), 1);
                }
            }
            if (is_error && has_member_value(line, "refused_given_disc", "true")) refused = 1;
            if (json_get_string(line, "message", long_msg, kTextMax + 1)) {
                text = long_msg;
                error_line = is_error;
            }
        } else {
            text = line;
        }
        // Blank lines and events without a message do not replace the text kept for the failure
        // report.
        if (text.empty()) continue;
        last_text = utf8_cut(text, kTextMax);
        if (error_line || looks_like_error(text)) last_error = last_text;
    }
    std::fclose(out);
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) return fail(std::string("waitpid failed: ") + std::strerror(errno));
    // Death by signal has no exit code and is reported as 1.
    const long code = WIFSIGNALED(status) ? 1 : WEXITSTATUS(status);
    g_state.cli_last_exit_code = code;
    g_state.cli_refused_given_disc = refused;
    if (code == 0) return 1;
    // An error seen earlier is preferred to the last line, which is often just closing output.
    const std::string& detail = !last_error.empty() ? last_error : last_text;
    char text[1024];
    // Exit code 3 is the toolkit's report of a failed disc check and gets its own wording.
    if (code == 3) {
        if (detail.empty()) std::snprintf(text, sizeof text, "Disc verification failed (wrong dump).");
        else std::snprintf(text, sizeof text, "Disc verification failed: %s", detail.c_str());
    } else if (detail.empty()) {
        std::snprintf(text, sizeof text, "%s failed (exit %ld).", label, code);
    } else {
        std::snprintf(text, sizeof text, "%s failed (exit %ld): %s", label, code, detail.c_str());
    }
    return fail(text);
}

}  // namespace setup_host
