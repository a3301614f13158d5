/*
 * Provides do-nothing entry points for devices and for the Vulkan renderer, so that start-up code
 * can call them. The disc roster is the one part with state: a list of paths and a 1-based
 * selection.
 */
#include "host/device_seams.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::string> s_roster;
int32_t s_selected = 0;

constexpr int32_t kRosterMax = 8;
constexpr size_t kRosterPathMax = 1024;

}  // namespace

extern "C" {

void mdec_init(void) {}
void sio_init(void) {}
void spu_init(void) {}
void spu_shadow_set_enabled(int32_t) {}

void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected)
{
    // Each call replaces the whole roster. A null paths array or a count of 0 leaves it empty,
    // which also forces the selection to 0.
    s_roster.clear();
    for (int32_t i = 0; paths && i < std::min(count, kRosterMax); ++i)
        if (paths[i] && std::string(paths[i]).size() < kRosterPathMax) s_roster.emplace_back(paths[i]);
    s_selected = (selected >= 1 && selected <= int32_t(s_roster.size())) ? selected : 0;
}

int32_t cdrom_disc_roster_count(void) { return int32_t(s_roster.size()); }
int32_t cdrom_disc_selected(void) { return s_selected; }

void vk_renderer_set_display_aspect(int32_t, int32_t) {}
void vk_renderer_set_present_mode(int32_t) {}
int32_t vk_renderer_init_context(void*)
{
    std::puts("lumivane: vulkan: this build has no Vulkan renderer");
    return 0;
}
void vk_renderer_shutdown(void) {}

}  // extern "C"
