#pragma once
// The input route's console events performed on the drive, with the
// disc-event receipts of a full-audit capture.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {
// The game's disc roster and boot serials, for disc-select events.
void route_events_set_roster(const std::vector<std::string>& paths, const std::vector<std::string>& serials);
}  // namespace host

extern "C" int input_route_apply_event(uint8_t kind, uint8_t disc, const char* path, char* error, size_t size);
