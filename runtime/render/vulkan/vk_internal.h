#pragma once
// Shared state of the Vulkan renderer's files. One context per process; all of
// it is touched on the emulation thread only.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "runtime/render/vulkan/vk_api.h"
#include "runtime/render/vulkan/vk_renderer.h"

namespace vkr {

constexpr int kVramW = 1024, kVramH = 512;
// Bit 15 of a VRAM halfword: the mask bit (semi-transparency bit of a texel).
constexpr uint16_t kMaskBit = 0x8000;
constexpr int kMaxSwapImages = 8;
constexpr int kFrames = 2;
constexpr int kBlitSets = 64;
constexpr int kStagingEntries = 16;
constexpr int kPendingMax = 1024;
constexpr int kUploadRects = 64;
constexpr uint32_t kGeoVerts = 65536, kTexVerts = 24576;
constexpr uint32_t kGeoStride = 24, kTexStride = 76;
constexpr int kWideSlots = 4;
constexpr int kPipeKinds = 3, kPipeCache = kPipeKinds * 60;

enum PipeKind { PIPE_GEO = 0, PIPE_TEX = 1, PIPE_BLIT = 2 };

struct Rect {
    int32_t valid = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    void merge(int32_t a, int32_t b, int32_t c, int32_t d)
    {
        if (!valid) {
            *this = {1, a, b, c, d};
            return;
        }
        if (a < x1) x1 = a;
        if (b < y1) y1 = b;
        if (c > x2) x2 = c;
        if (d > y2) y2 = d;
    }
};

struct StagingEntry {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    uint64_t size = 0;
    void* map = nullptr;
    uint32_t in_use = 0;
};

struct WideSlot {
    int32_t base = -1;
    VkImage img = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkImage ds_img = VK_NULL_HANDLE;
    VkDeviceMemory ds_mem = VK_NULL_HANDLE;
    VkImageView ds_view = VK_NULL_HANDLE;
    VkFramebuffer fb = VK_NULL_HANDLE;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

// Per-frame counters; pushed into a ring of 256 at each presented frame.
struct PerfRecord {
    uint32_t f = 0;
    uint64_t qpc = 0;
    uint32_t wait_us = 0, acquire_us = 0, present_us = 0, alloc = 0, alloc_kb = 0, oneshot = 0, submit = 0, sync = 0,
             pack = 0, blit = 0, upload = 0, copy = 0, geo = 0, tex = 0, wide = 0, wclr = 0;
};

// Everything created with the context and released by the shutdown.
struct Context {
    platform::Window* win = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    uint32_t qfam = 0;
    VkPhysicalDeviceMemoryProperties memprops{};
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;

    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkImage sc_images[kMaxSwapImages]{};
    uint32_t sc_count = 0;
    VkFormat sc_format = VK_FORMAT_UNDEFINED;
    int32_t sc_extent[2] = {0, 0};

    VkCommandPool cmd_pool = VK_NULL_HANDLE, work_pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd[kFrames]{};
    VkSemaphore sem_acquire[kFrames]{}, sem_render[kFrames]{};
    VkFence fence[kFrames]{};
    uint32_t frame_idx = 0;
    uint8_t ctx_ok = 0;

    // VRAM images and render targets.
    VkImage vram_img = VK_NULL_HANDLE, raw_img = VK_NULL_HANDLE, ds_img = VK_NULL_HANDLE,
            scratch_img = VK_NULL_HANDLE, up_img = VK_NULL_HANDLE;
    VkDeviceMemory vram_mem = VK_NULL_HANDLE, raw_mem = VK_NULL_HANDLE, ds_mem = VK_NULL_HANDLE,
                   scratch_mem = VK_NULL_HANDLE, up_mem = VK_NULL_HANDLE;
    VkImageView vram_view = VK_NULL_HANDLE, raw_view = VK_NULL_HANDLE, ds_view = VK_NULL_HANDLE,
                scratch_view = VK_NULL_HANDLE, up_view = VK_NULL_HANDLE;
    VkFormat ds_format = VK_FORMAT_D24_UNORM_S8_UINT;
    VkImageLayout vram_layout = VK_IMAGE_LAYOUT_UNDEFINED, raw_layout = VK_IMAGE_LAYOUT_UNDEFINED,
                  up_layout = VK_IMAGE_LAYOUT_UNDEFINED, scratch_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkRenderPass rpass = VK_NULL_HANDLE;
    VkFramebuffer fbo = VK_NULL_HANDLE;
    VkSampler samp = VK_NULL_HANDLE;
    VkDescriptorSetLayout dsl_tex = VK_NULL_HANDLE, dsl_blit = VK_NULL_HANDLE, dsl_pack = VK_NULL_HANDLE;
    VkDescriptorPool dpool = VK_NULL_HANDLE;
    VkDescriptorSet ds_tex = VK_NULL_HANDLE, ds_pack = VK_NULL_HANDLE, ds_blit_ring[kBlitSets]{};
    int32_t ds_blit_idx = 0;
    VkPipelineLayout pl_geo = VK_NULL_HANDLE, pl_tex = VK_NULL_HANDLE, pl_blit = VK_NULL_HANDLE,
                     pl_pack = VK_NULL_HANDLE;
    VkShaderModule mod_geo_v = VK_NULL_HANDLE, mod_geo_f = VK_NULL_HANDLE, mod_tex_v = VK_NULL_HANDLE,
                   mod_tex_f = VK_NULL_HANDLE, mod_blit_v = VK_NULL_HANDLE, mod_blit_f = VK_NULL_HANDLE;
    VkPipeline pipe_pack = VK_NULL_HANDLE;
    VkPipeline pipe_cache[kPipeCache]{};
    VkBuffer vbuf = VK_NULL_HANDLE, tbuf = VK_NULL_HANDLE;
    VkDeviceMemory vbuf_mem = VK_NULL_HANDLE, tbuf_mem = VK_NULL_HANDLE;
    uint8_t* vmap = nullptr;
    uint8_t* tmap = nullptr;
    uint8_t ready = 0;

    VkCommandBuffer work_cb = VK_NULL_HANDLE;
    uint8_t work_pending = 0;

    // Staging.
    StagingEntry staging[kStagingEntries];
    VkBuffer pending_buf[kPendingMax]{};
    VkDeviceMemory pending_mem[kPendingMax]{};
    int32_t pending_n = 0;

    // Presentation.
    VkShaderModule pp_vs = VK_NULL_HANDLE, pp_fs = VK_NULL_HANDLE;
    VkSampler pp_near = VK_NULL_HANDLE, pp_lin = VK_NULL_HANDLE;
    VkDescriptorSetLayout pp_dsl = VK_NULL_HANDLE;
    VkDescriptorPool pp_pool = VK_NULL_HANDLE;
    VkDescriptorSet pp_ds[kFrames]{};
    VkPipelineLayout pp_pl = VK_NULL_HANDLE;
    VkRenderPass pp_rp = VK_NULL_HANDLE;
    VkPipeline pp_pipe = VK_NULL_HANDLE;
    VkImageView pp_views[kMaxSwapImages]{};
    VkFramebuffer pp_fbs[kMaxSwapImages]{};
    uint8_t pp_failed = 0;
    VkImage cpres_img = VK_NULL_HANDLE;
    VkDeviceMemory cpres_imem = VK_NULL_HANDLE;
    VkBuffer cpres_buf = VK_NULL_HANDLE;
    VkDeviceMemory cpres_mem = VK_NULL_HANDLE;
    void* cpres_map = nullptr;
    int32_t cpres_w = 0, cpres_h = 0;
    VkImageLayout cpres_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The last presented picture, for the presents of a paused host: a copy of
    // the VRAM or wide-surface rows it came from (kind 1), or the CPU-present
    // image (kind 2); kind 0 after a blank frame.
    VkImage hold_img = VK_NULL_HANDLE;
    VkDeviceMemory hold_mem = VK_NULL_HANDLE;
    VkImageView hold_view = VK_NULL_HANDLE;
    VkImageLayout hold_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    int32_t hold_w = 0, hold_h = 0;
    int32_t hold_kind = 0, hold_num = 4, hold_den = 3, hold_linear = 0, hold_force_4_3 = 0;
    // One overlay staging buffer per frame slot, so a frame in flight never reads
    // pixels the next frame is writing.
    VkBuffer osd_buf[kFrames]{};
    VkDeviceMemory osd_mem[kFrames]{};
    void* osd_map[kFrames]{};
    uint64_t osd_cap[kFrames]{};

    // Wide surfaces.
    WideSlot wide[kWideSlots];
    int32_t wide_cur = -1;
    int32_t wide_cur_base = 0;
};

// The GPU core's draw state and the renderer's coherence bookkeeping; lives for
// the whole process.
struct DrawState {
    uint16_t* vram = nullptr;
    int32_t scale = 1;
    int32_t texfilter = 0;
    int32_t semi_en = 0, semi_mode = 0;
    int32_t mask_set = 0, mask_check = 0;
    int32_t tw[4] = {0, 0, 0, 0};  // mask x, mask y, offset x, offset y
    int32_t mod_r = 128, mod_g = 128, mod_b = 128, mod_raw = 0;
    int32_t pc_valid = 0;
    float pc_x[3] = {}, pc_y[3] = {};
    int32_t pq_valid = 0;
    float pq[3] = {};
    int32_t da_x1 = 0, da_y1 = 0, da_x2 = 1023, da_y2 = 511;
    int32_t geo_semi = -2, geo_mask = 0, geo_check = 0;
    int32_t tb_semi = -2, tb_mask = 0, tb_check = 0, tb_filter = 0, tb_twin[4] = {0, 0, 0, 0};
    uint32_t vbase = 0, vcount = 0, tbase = 0, tcount = 0;
    Rect geo_bbox, pack_dirty;
    uint8_t gpu_dirty = 0;
    uint8_t geo_mirror_suppress = 0;
    Rect up_rects[kUploadRects];
    int32_t up_nrects = 0;
    int32_t depth24_skip_up = 0;
    Rect d24_skip_fb;
    // Wide surfaces' configuration and view.
    int32_t wide_w = 0, wide_offset = 0;
    int32_t view_enabled = 0, view_shift = 0, view_pad_left = 0, view_pad_right = 0;
    int32_t aspect_num = 4, aspect_den = 3;
    int32_t present_mode_req = 1;
};

extern Context g_ctx;
extern DrawState g_ds;
extern PerfRecord g_perf_cur;
extern VkHostHooks g_hooks;

// Prints one "lumivane: vulkan: <reason>" line on standard output.
void say(const char* reason);

// Images and one-shot work (images).
uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags want);
int make_image(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage, VkImageAspectFlags aspect,
               VkImage* img, VkDeviceMemory* mem, VkImageView* view);
void img_to(VkCommandBuffer cb, VkImage img, VkImageLayout* layout, VkImageLayout to);
VkCommandBuffer begin_oneshot();
int create_vram_image();
int create_render_targets();
void wide_free_all();
void destroy_images();
// The barriers that make a render pass see the previous one's colour and stencil.
void attachment_barriers(VkCommandBuffer cb, VkImage color, VkImage ds);
void ds_clear_barriers(VkCommandBuffer cb, VkImage ds);
VkDescriptorSet take_blit_set(VkImageView view);

// Pipelines.
VkPipeline get_pipeline(int kind, int blend, int stencil_mode, int stencil_only);
int stencil_mode_of(int check, int set);
int stencil_ref_of(int check, int set);
float bias();
void destroy_pipelines();
int create_shader_modules();
VkShaderModule shader_module(const uint32_t* code, size_t bytes);

// Staging and coherence.
int make_staging(uint64_t size, VkBuffer* buf, VkDeviceMemory* mem, void** map);
void staging_release(VkBuffer buf, VkDeviceMemory mem);
void staging_destroy(VkBuffer buf, VkDeviceMemory mem);
void staging_destroy_all();
void pending_add(VkBuffer buf, VkDeviceMemory mem);
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void up_add_transfer(int32_t x, int32_t y, int32_t w, int32_t h);
void flush_cpu_upload();
void vk_gpu_sync_internal();
void ensure_cpu();

// Batches.
void flush_geometry();
void flush_tex_batch();
void flush_batches();  // textured, then geometry

// VRAM operations.
void pack_flush();
void depth24_mark_scanout_band();

// Wide surfaces.
int wide_surf_for(int32_t x);
void wide_pass_begin(VkCommandBuffer cb);

// Presentation.
void pp_release_swapchain();
void pp_release_all();
void present_release_buffers();
int create_swapchain();
void destroy_swapchain();
uint64_t elapsed_us(uint64_t start);

}  // namespace vkr
