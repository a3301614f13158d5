#pragma once
// Addresses the launcher opens in the system's browser or file manager. Links
// that come from mod manifests open only as http(s) addresses; the opener runs
// with an argument vector, never through a shell.
#include <string>

// Replaceable for tests: answers whether the address was handed over, with the reason when not.
using LauncherUrlOpener = bool (*)(const char* url, std::string* error);
void launcher_url_opener_install(LauncherUrlOpener opener);

bool launcher_url_is_web(const char* url);
// A web link; anything else is refused with a reason.
bool launcher_open_web_link(const char* url, std::string* error);
// A "file:" address made by the launcher itself.
bool launcher_open_file_url(const char* url, std::string* error);

// A clickable text that opens a web link; the address is its tooltip.
void launcher_text_link(const char* label, const char* url);
