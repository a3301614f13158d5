/*
 * Keeps a small list of disc paths and a 1-based selection for C callers; setting the list
 * replaces it whole, and the two getters read back what was kept.
 */
#include "runtime/machine/device_standins.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> s_roster;
int32_t s_selected = 0;

constexpr int32_t kRosterMax = 8;
constexpr size_t kRosterPathMax = 1024;

}  // namespace

extern "C" {

void spu_shadow_set_enabled(int32_t) {}

void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected)
{
    s_roster.clear();
    for (int32_t i = 0; paths && i < std::min(count, kRosterMax); ++i)
        if (paths[i] && std::string(paths[i]).size() < kRosterPathMax) s_roster.emplace_back(paths[i]);
    // An out-of-range choice becomes 0: with three paths kept, 3 stands, while 4 or -1 gives 0.
    s_selected = (selected >= 1 && selected <= int32_t(s_roster.size())) ? selected : 0;
}

int32_t cdrom_disc_roster_count(void) { return int32_t(s_roster.size()); }
int32_t cdrom_disc_selected(void) { return s_selected; }

}  // extern "C"
