/*
 * Checks a web address or a folder, then starts the desktop's opener on it. Both open calls make
 * their check before the shared spawn step, and true means only that the opener was started, not
 * that it showed anything.
 */
#include "platform/open_external.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

namespace {

bool spawn_opener(const std::string& target)
{
    char program[] = "xdg-open";
    std::string arg = target;
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    // Reaped in the background so the launcher never waits for the browser.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

// The prefix must be lower case, since only the text's characters are lowered.
bool starts_with_nocase(const std::string& s, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

bool web_link_allowed(const std::string& url)
{
    size_t host = 0;
    if (starts_with_nocase(url, "https://")) host = 8;
    else if (starts_with_nocase(url, "http://")) host = 7;
    else return false;
    if (url.size() <= host) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool open_web_link(const std::string& url) { return web_link_allowed(url) && spawn_opener(url); }

bool open_folder(const std::string& path)
{
    std::error_code ec;
    // An absolute path starts with a slash, so the opener cannot take it for an option.
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec || !std::filesystem::is_directory(p, ec)) return false;
    return spawn_opener(p.string());
}

}  // namespace platform
