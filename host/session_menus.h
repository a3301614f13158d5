#pragma once

namespace host {

struct Session;

// Once the window and renderer are up.
void session_menus_start(const Session& s);
// Before the OpenGL renderer goes away.
void session_menus_stop();

}  // namespace host
