#pragma once
// Hands a web address or a folder to the desktop's opener ("xdg-open") as one
// argument, never through a shell, and does not wait for it.
#include <string>

namespace platform {

// Only http:// and https:// addresses without blanks or control characters.
bool web_link_allowed(const std::string& url);
// False when the address is refused or the opener could not be started.
bool open_web_link(const std::string& url);
// An existing folder, given as an absolute path.
bool open_folder(const std::string& path);

}  // namespace platform
