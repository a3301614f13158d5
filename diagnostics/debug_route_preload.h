#pragma once
// A route file loaded into the debug server's own route state before the
// guest runs: the debug pad override then plays it one sample per frame,
// audited by the input route observer, optionally as an accepted-update replay.

extern "C" {
// 1 when the route is loaded and armed; 0 otherwise ("input route rejected: ..." for a route the readers refuse).
int debug_server_preload_input_route(const char* path);
}
