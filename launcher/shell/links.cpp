/*
 * Passes addresses to the desktop's opener through one replaceable function pointer, after
 * checking them. The web and the file: entry points differ only in that check; both return false
 * on refusal and give a reason when the caller passed an error string. The text link runs the same
 * web check while drawing, so an address that would be refused appears muted and ignores clicks.
 */
#include "launcher/shell/links.h"

#include <imgui.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "launcher/shell/widgets.h"

extern char** environ;

namespace {

bool spawn_opener(const char* url, std::string* error)
{
    char program[] = "xdg-open";
    std::string arg = url;
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
    if (rc != 0) {
        // posix_spawnp returns its error number, so rc is translated here and not errno.
        if (error) *error = std::strerror(rc);
        return false;
    }
    // The opener hands the address over and ends; nothing waits on the browser.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "The system opener refused the address.";
        return false;
    }
    return true;
}

LauncherUrlOpener s_opener = spawn_opener;

bool starts_ci(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        // Only text is lowered, so prefix must be given in lower case. A text shorter than the
        // prefix fails at its terminator.
        const char c = *text >= 'A' && *text <= 'Z' ? char(*text - 'A' + 'a') : *text;
        if (c != *prefix) return false;
    }
    return true;
}

bool has_control(const char* url)
{
    // Read as unsigned, so UTF-8 bytes above 0x7F do not turn negative and count as control
    // characters. A space is refused too.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(url); *c; ++c)
        if (*c < 0x21 || *c == 0x7F) return true;
    return false;
}

}  // namespace

void launcher_url_opener_install(LauncherUrlOpener opener) { s_opener = opener ? opener : spawn_opener; }

bool launcher_url_is_web(const char* url)
{
    if (!url || has_control(url)) return false;
    const char* rest = starts_ci(url, "https://") ? url + 8 : starts_ci(url, "http://") ? url + 7 : nullptr;
    return rest && *rest && *rest != '/';
}

bool launcher_open_web_link(const char* url, std::string* error)
{
    if (!launcher_url_is_web(url)) {
        if (error) *error = "Only web addresses (http or https) can be opened.";
        return false;
    }
    return s_opener(url, error);
}

bool launcher_open_file_url(const char* url, std::string* error)
{
    if (!url || !starts_ci(url, "file:") || has_control(url)) {
        if (error) *error = "The system folder opener failed.";
        return false;
    }
    return s_opener(url, error);
}

void launcher_text_link(const char* label, const char* url)
{
    const bool web = launcher_url_is_web(url);
    const ImVec4 colour = g_th && web ? kvt_v4(g_th->accent) : ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    ImGui::TextColored(colour, "%s", label);
    const bool hovered = ImGui::IsItemHovered();
    if (hovered && web) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y), b, ImGui::GetColorU32(colour));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (hovered) ImGui::SetTooltip("%s", web ? url : "This link is not a web address and is not opened.");
    if (web && ImGui::IsItemClicked()) launcher_open_web_link(url, nullptr);
}
