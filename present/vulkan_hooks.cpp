/*
 * Fills one table of callbacks and gives it to the Vulkan renderer, so the renderer reaches the
 * overlays, rewind, netplay and telemetry through function pointers. Small adapters bridge the
 * differences in pointer and integer types between the image sources and the overlay slots.
 */
#include "present/vulkan_hooks.h"

#include "netplay/netplay.h"
#include "present/osd.h"
#include "present/video_telemetry.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "runtime/savestate/rewind.h"

namespace present {

namespace {

// The renderer's telemetry kind for Vulkan compositions.
constexpr uint32_t kComposeVulkan = 3;

// The source is a template argument, so each instance is a plain function that fits a hook slot
// without captured state.
template <int (*Source)(uint32_t**, int*, int*)>
int osd_source(const uint32_t** pixels, int* w, int* h)
{
    uint32_t* p = nullptr;
    const int has = Source(&p, w, h);
    *pixels = p;
    return has;
}

int rewind_source(const uint32_t** pixels, int* w, int* h)
{
    // Locals of the rewind call's own integer type, copied to the int outputs afterwards.
    int32_t ww = 0, hh = 0;
    const int has = psx_rewind_overlay_image(pixels, &ww, &hh);
    *w = ww;
    *h = hh;
    return has;
}

}  // namespace

void vulkan_hooks_install()
{
    VkHostHooks hooks{};
    hooks.overlay[0] = osd_source<host_osd_image>;
    hooks.overlay[1] = osd_source<host_osd_volume_image>;
    hooks.overlay[2] = rewind_source;
    hooks.overlay[3] = osd_source<host_osd_menu_image>;
    hooks.overlay[4] = osd_source<host_osd_rec_image>;
    hooks.rewind_slide = psx_rewind_slide;
    hooks.present_done = host_osd_present_done;
    hooks.telemetry_compose = [](uint32_t scale, uint32_t w, uint32_t h) {
        // Width and height land in sizes[2] and sizes[3] of the snapshot; the other four sizes are
        // zero.
        psx_video_telemetry_compose(kComposeVulkan, scale, 0, 0, w, h, 0, 0);
    };
    hooks.telemetry_present = psx_video_telemetry_present;
    hooks.netplay_active = psx_netplay_active;
    vk_renderer_set_host_hooks(&hooks);
}

}  // namespace present
