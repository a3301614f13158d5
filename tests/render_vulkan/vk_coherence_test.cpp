// The Vulkan renderer's GPU copies against the CPU copy of VRAM: the first
// upload, the upload queue's merging and edge splits, mask bits through the
// stencil, copies at the VRAM edge, and the draw state the backend keeps.
#include <array>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/gpu/gpu_precision.h"
#include "runtime/render/vulkan/vk_batches.h"
#include "runtime/render/vulkan/vk_internal.h"
#include "vk_fixture.h"

namespace {

using vkr::g_ds;

class VkCoherence : public VkTest {};

TEST_F(VkCoherence, AfterInitTheReadBackEqualsTheCpuCopy)
{
    power_on(2);
    uint16_t* vram = gpu_get_vram();
    for (int i = 0; i < 1024 * 512; ++i) vram[i] = uint16_t(i * 2654435761u >> 11);
    const std::vector<uint16_t> before(vram, vram + 1024 * 512);
    ASSERT_EQ(vk_renderer_init_context(nullptr), 1);
    std::memset(vram, 0, 1024 * 512 * 2);
    g_ds.gpu_dirty = 1;  // read the whole mirror back even though nothing was drawn
    EXPECT_EQ(vulkan_vram(), before);
}

TEST_F(VkCoherence, UploadQueueMergesAndSplitsAtTheEdges)
{
    start();
    vkr::flush_cpu_upload();
    g_ds.up_nrects = 0;
    vkr::up_add(0, 0, 9, 9);
    vkr::up_add(10, 0, 19, 9);
    vkr::up_add(5, 5, 6, 6);
    ASSERT_EQ(g_ds.up_nrects, 1);
    EXPECT_EQ((std::array<int, 4>{g_ds.up_rects[0].x1, g_ds.up_rects[0].y1, g_ds.up_rects[0].x2, g_ds.up_rects[0].y2}),
              (std::array<int, 4>{0, 0, 19, 9}));

    g_ds.up_nrects = 0;
    vkr::up_add_transfer(1020, 510, 8, 4);
    const std::array<int, 4> want[4] = {{1020, 510, 1023, 511}, {0, 510, 3, 511}, {1020, 0, 1023, 1}, {0, 0, 3, 1}};
    ASSERT_EQ(g_ds.up_nrects, 4);
    for (int i = 0; i < 4; ++i) {
        const vkr::Rect& r = g_ds.up_rects[i];
        EXPECT_EQ((std::array<int, 4>{r.x1, r.y1, r.x2, r.y2}), want[i]) << i;
    }
    g_ds.up_nrects = 0;
    // Any column and row, given past VRAM's edge too, wraps into it.
    vkr::up_add_transfer(1021, 5, 2, 1);
    vkr::up_add_transfer(1024 + 3, 512 + 301, 2, 3);
    ASSERT_EQ(g_ds.up_nrects, 2);
    EXPECT_EQ((std::array<int, 4>{g_ds.up_rects[0].x1, g_ds.up_rects[0].y1, g_ds.up_rects[0].x2, g_ds.up_rects[0].y2}),
              (std::array<int, 4>{1021, 5, 1022, 5}));
    EXPECT_EQ((std::array<int, 4>{g_ds.up_rects[1].x1, g_ds.up_rects[1].y1, g_ds.up_rects[1].x2, g_ds.up_rects[1].y2}),
              (std::array<int, 4>{3, 301, 4, 303}));
    g_ds.up_nrects = 0;

    // Containment with shared edges, touching columns, a one-pixel gap and an empty rectangle.
    const auto rects = [] {
        std::vector<std::array<int, 4>> out;
        for (int i = 0; i < g_ds.up_nrects; ++i) {
            const vkr::Rect& r = g_ds.up_rects[i];
            out.push_back({r.x1, r.y1, r.x2, r.y2});
        }
        return out;
    };
    using Rects = std::vector<std::array<int, 4>>;
    vkr::up_add(10, 0, 29, 9);
    vkr::up_add(10, 0, 13, 3);
    EXPECT_EQ(rects(), (Rects{{10, 0, 29, 9}})) << "inside, same corner";
    vkr::up_add(20, 5, 29, 9);
    EXPECT_EQ(rects(), (Rects{{10, 0, 29, 9}})) << "inside, same far corner";
    vkr::up_add(10, 0, 39, 19);
    EXPECT_EQ(rects(), (Rects{{10, 0, 39, 19}})) << "around it, same corner";
    g_ds.up_nrects = 0;
    vkr::up_add(20, 10, 39, 19);
    vkr::up_add(10, 0, 39, 19);
    EXPECT_EQ(rects(), (Rects{{10, 0, 39, 19}})) << "around it, same far corner";
    vkr::up_add(10, 20, 39, 29);
    EXPECT_EQ(rects(), (Rects{{10, 0, 39, 29}})) << "the rows below, same columns";
    vkr::up_add(41, 0, 50, 29);
    vkr::up_add(0, 0, 8, 29);
    vkr::up_add(100, 100, 99, 110);
    vkr::up_add(100, 110, 110, 109);
    EXPECT_EQ(rects(), (Rects{{10, 0, 39, 29}, {41, 0, 50, 29}, {0, 0, 8, 29}}))
        << "a gap on either side keeps them apart; empty adds nothing";
    g_ds.up_nrects = 0;
    vkr::up_add(10, 20, 19, 29);
    vkr::up_add(0, 20, 9, 29);
    EXPECT_EQ(rects(), (Rects{{0, 20, 19, 29}})) << "touching on the left";
    vkr::up_add(0, 10, 19, 19);
    EXPECT_EQ(rects(), (Rects{{0, 10, 19, 29}})) << "touching above";
    vkr::up_add(5, 30, 19, 39);
    vkr::up_add(15, 10, 30, 29);
    EXPECT_EQ(rects(), (Rects{{0, 10, 30, 29}, {5, 30, 19, 39}}))
        << "other columns kept apart; overlapping ones on the same rows merged";
    vkr::up_add(31, 10, 35, 40);
    vkr::up_add(31, 0, 35, 29);
    EXPECT_EQ(rects(), (Rects{{0, 10, 30, 29}, {5, 30, 19, 39}, {31, 0, 35, 40}}))
        << "touching columns with only the top or the bottom row in common stay apart";
    vkr::up_add(5, 41, 19, 45);
    vkr::up_add(40, 50, 45, 55);
    vkr::up_add(40, 44, 45, 48);
    EXPECT_EQ(rects(), (Rects{{0, 10, 30, 29}, {5, 30, 19, 39}, {31, 0, 35, 40}, {5, 41, 19, 45}, {40, 50, 45, 55},
                              {40, 44, 45, 48}}))
        << "a gap of one row below or above keeps the same columns apart";
    g_ds.up_nrects = 0;
    vkr::up_add(40, 50, 45, 55);
    vkr::up_add(20, 56, 45, 60);
    vkr::up_add(60, 0, 70, 9);
    vkr::up_add(60, 10, 75, 19);
    EXPECT_EQ(rects(), (Rects{{40, 50, 45, 55}, {20, 56, 45, 60}, {60, 0, 70, 9}, {60, 10, 75, 19}}))
        << "touching rows with only the left or the right column in common stay apart";
    g_ds.up_nrects = 0;

    // The 65th disjoint rectangle flushes the first 64 and starts a new list.
    for (int i = 0; i < 65; ++i) vkr::up_add(i * 4, 100, i * 4 + 1, 100);
    EXPECT_EQ(g_ds.up_nrects, 1);
    EXPECT_EQ(g_ds.up_rects[0].x1, 256);
    g_ds.up_nrects = 0;

    // Before the renderer is ready nothing can be flushed: the list becomes the bounding box.
    vkr::g_ctx.ready = 0;
    for (int i = 0; i < 65; ++i) vkr::up_add(i * 4, 100 + i, i * 4 + 1, 100 + i);
    vkr::g_ctx.ready = 1;
    EXPECT_EQ(rects(), (Rects{{0, 100, 257, 164}}));
    g_ds.up_nrects = 0;
}

// Staging buffers are reused by best fit; past the 16 cached ones a buffer is
// made outside the cache and freed when released.
TEST_F(VkCoherence, StagingBuffersAreReusedByBestFit)
{
    start();
    vk_renderer_sync_cpu();
    vkr::vk_gpu_sync_internal();
    for (vkr::StagingEntry& e : vkr::g_ctx.staging)
        if (e.buf) vkr::staging_destroy(e.buf, e.mem);
    struct Buf {
        VkBuffer b;
        VkDeviceMemory m;
        void* p;
    };
    std::vector<Buf> bufs(17);
    for (int i = 0; i < 17; ++i) ASSERT_EQ(vkr::make_staging(4096u * uint64_t(i + 1), &bufs[i].b, &bufs[i].m, &bufs[i].p), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(vkr::g_ctx.staging[i].buf, bufs[i].b) << i;
    vkr::staging_release(bufs[16].b, bufs[16].m);  // uncached: gone
    for (int i : {9, 3, 5}) vkr::staging_release(bufs[i].b, bufs[i].m);
    Buf got{};
    ASSERT_EQ(vkr::make_staging(4096u * 4 + 1, &got.b, &got.m, &got.p), 1);
    EXPECT_EQ(got.b, bufs[5].b) << "the smallest free one that is large enough";
    EXPECT_EQ(got.p, bufs[5].p) << "still mapped";
    ASSERT_EQ(vkr::make_staging(4096u * 4, &got.b, &got.m, &got.p), 1);
    EXPECT_EQ(got.b, bufs[3].b);
    const uint32_t allocs = vkr::g_perf_cur.alloc;
    ASSERT_EQ(vkr::make_staging(4096u * 11, &got.b, &got.m, &got.p), 1);
    EXPECT_NE(got.b, bufs[9].b) << "none free is large enough";
    EXPECT_EQ(vkr::g_perf_cur.alloc, allocs + 1);
    vkr::staging_release(got.b, got.m);
    for (int i = 0; i < 16; ++i) vkr::staging_release(bufs[i].b, bufs[i].m);
    for (const vkr::StagingEntry& e : vkr::g_ctx.staging) EXPECT_EQ(e.in_use, 0u);
    // The smallest fit, not the first: a larger buffer cached before it is passed over.
    vkr::staging_destroy_all();
    Buf large{}, small{};
    ASSERT_EQ(vkr::make_staging(8192, &large.b, &large.m, &large.p), 1);
    ASSERT_EQ(vkr::make_staging(4096, &small.b, &small.m, &small.p), 1);
    vkr::staging_release(large.b, large.m);
    vkr::staging_release(small.b, small.m);
    ASSERT_EQ(vkr::make_staging(4000, &got.b, &got.m, &got.p), 1);
    EXPECT_EQ(got.b, small.b);
    vkr::staging_release(got.b, got.m);
}

// An upload whose staging buffers cannot be had (no buffer, no memory, no
// host-visible memory type, no binding, no mapping or a mapping without an
// address, for the first buffer or for the second) stays queued
// and is uploaded at the next flush; what was made for it is released or
// handed back to the cache. A full queue that cannot be flushed is merged.
namespace stagefail {
// 1 the buffer, 2 its memory, 3 the binding, 4 the mapping, 5 a memory type, 6 the mapped address; 0 nothing
int g_refuse = 0;
int g_skip = 0;    // calls of the refused kind let through first
int g_buffers = 0, g_memories = 0;  // alive, counted from the last reset
PFN_vkCreateBuffer g_create_buffer;
PFN_vkDestroyBuffer g_destroy_buffer;
PFN_vkAllocateMemory g_alloc;
PFN_vkFreeMemory g_free;
PFN_vkBindBufferMemory g_bind;
PFN_vkMapMemory g_map;
PFN_vkGetBufferMemoryRequirements g_reqs;
bool refuse(int kind)
{
    if (g_refuse != kind) return false;
    if (g_skip > 0) return --g_skip, false;
    return true;
}
VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice d, const VkBufferCreateInfo* ci, const VkAllocationCallbacks* a,
                                             VkBuffer* o)
{
    if (refuse(1)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = g_create_buffer(d, ci, a, o);
    g_buffers += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice d, VkBuffer o, const VkAllocationCallbacks* a)
{
    g_buffers -= o != VK_NULL_HANDLE;
    g_destroy_buffer(d, o, a);
}
VKAPI_ATTR VkResult VKAPI_CALL alloc(VkDevice d, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks* a,
                                     VkDeviceMemory* o)
{
    if (refuse(2)) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = g_alloc(d, ai, a, o);
    g_memories += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL free_mem(VkDevice d, VkDeviceMemory o, const VkAllocationCallbacks* a)
{
    g_memories -= o != VK_NULL_HANDLE;
    g_free(d, o, a);
}
VKAPI_ATTR VkResult VKAPI_CALL bind(VkDevice d, VkBuffer b, VkDeviceMemory m, VkDeviceSize off)
{
    return refuse(3) ? VK_ERROR_OUT_OF_DEVICE_MEMORY : g_bind(d, b, m, off);
}
VKAPI_ATTR VkResult VKAPI_CALL map(VkDevice d, VkDeviceMemory m, VkDeviceSize off, VkDeviceSize n, VkMemoryMapFlags f,
                                   void** p)
{
    if (refuse(6)) {
        *p = nullptr;
        return VK_SUCCESS;
    }
    return refuse(4) ? VK_ERROR_MEMORY_MAP_FAILED : g_map(d, m, off, n, f, p);
}
VKAPI_ATTR void VKAPI_CALL reqs(VkDevice d, VkBuffer b, VkMemoryRequirements* r)
{
    g_reqs(d, b, r);
    if (refuse(5)) r->memoryTypeBits = 0;
}
}  // namespace stagefail

TEST_F(VkCoherence, AnUploadThatCannotBeStagedStaysQueuedForTheNextFlush)
{
    start();
    vkr::flush_cpu_upload();
    vkr::vk_gpu_sync_internal();
    vkr::staging_destroy_all();
    using namespace stagefail;
    g_create_buffer = p_vkCreateBuffer, g_destroy_buffer = p_vkDestroyBuffer, g_alloc = p_vkAllocateMemory;
    g_free = p_vkFreeMemory, g_bind = p_vkBindBufferMemory, g_map = p_vkMapMemory;
    g_reqs = p_vkGetBufferMemoryRequirements;
    p_vkGetBufferMemoryRequirements = reqs;
    p_vkCreateBuffer = create_buffer, p_vkDestroyBuffer = destroy_buffer, p_vkAllocateMemory = alloc;
    p_vkFreeMemory = free_mem, p_vkBindBufferMemory = bind, p_vkMapMemory = map;
    struct Restore {
        ~Restore()
        {
            p_vkCreateBuffer = g_create_buffer, p_vkDestroyBuffer = g_destroy_buffer, p_vkAllocateMemory = g_alloc;
            p_vkFreeMemory = g_free, p_vkBindBufferMemory = g_bind, p_vkMapMemory = g_map;
            p_vkGetBufferMemoryRequirements = g_reqs;
            g_refuse = g_skip = 0;
        }
    } restore;
    uint16_t value = 0x1000;
    for (int kind = 1; kind <= 6; ++kind) {
        for (int skip = 0; skip <= 1; ++skip) {
            SCOPED_TRACE(testing::Message() << "refused " << kind << " after " << skip);
            VK_BACKEND.vram_write(5, 7, ++value);
            ASSERT_EQ(g_ds.up_nrects, 1);
            g_buffers = g_memories = 0;
            g_refuse = kind, g_skip = skip;
            vkr::flush_cpu_upload();
            g_refuse = 0;
            EXPECT_EQ(g_ds.up_nrects, 1) << "kept for the next flush";
            EXPECT_EQ(g_buffers, skip) << "only the first buffer, when it was made, is kept, in the cache";
            EXPECT_EQ(g_memories, skip);
            for (const vkr::StagingEntry& e : vkr::g_ctx.staging) EXPECT_EQ(e.in_use, 0u);
            vkr::flush_cpu_upload();
            EXPECT_EQ(g_ds.up_nrects, 0);
            gpu_get_vram()[7 * 1024 + 5] = 0;
            g_ds.gpu_dirty = 1;
            EXPECT_EQ(vulkan_vram()[7 * 1024 + 5], value) << "read back from the GPU's copy";
            vkr::vk_gpu_sync_internal();
            vkr::staging_destroy_all();
        }
    }
    // A full queue that cannot be flushed becomes its bounding box, the new rectangle in it.
    g_ds.up_nrects = 0;
    for (int i = 0; i < vkr::kUploadRects; ++i) vkr::up_add(i * 4, 100 + i, i * 4 + 1, 100 + i);
    g_refuse = 1;
    vkr::up_add(600, 300, 601, 301);
    g_refuse = 0;
    ASSERT_EQ(g_ds.up_nrects, 1);
    const vkr::Rect& box = g_ds.up_rects[0];
    EXPECT_EQ((std::array<int, 4>{box.x1, box.y1, box.x2, box.y2}), (std::array<int, 4>{0, 100, 601, 301}));
    g_ds.up_nrects = 0;
}

// A CPU-side write over a drawing still batched lands on top of it: the batch
// is drawn before the upload that follows it.
TEST_F(VkCoherence, ACpuWriteOverABatchedDrawingLandsOnTopOfIt)
{
    start();
    gp0({0x200000F8, xy(0, 0), xy(16, 0), xy(0, 16)});  // red, still batched
    gp0({0xA0000000, xy(2, 2), xy(2, 1), 0x03E003E0});   // green over it
    const std::vector<uint16_t> vk = vulkan_vram();
    EXPECT_EQ(vk[2 * 1024 + 2], 0x03E0);
    EXPECT_EQ(vk[2 * 1024 + 3], 0x03E0);
    EXPECT_EQ(vk[2 * 1024 + 5], 0x001F);
}

// A read after CPU-side writes only reads the CPU copy; under netplay the GPU's
// content never replaces it.
TEST_F(VkCoherence, ReadBacksOnlyWhenTheGpuSideIsNewer)
{
    start();
    vk_renderer_sync_cpu();
    const uint32_t syncs = vkr::g_perf_cur.sync;
    VK_BACKEND.vram_write(7, 7, 0x1234);
    EXPECT_EQ(VK_BACKEND.vram_read(7, 7), 0x1234);
    EXPECT_EQ(vkr::g_perf_cur.sync, syncs) << "no read-back for a CPU-side write";
    gp0({0x20000000 | 0x0000FF, xy(0, 0), xy(8, 0), xy(0, 8)});  // a red triangle on the GPU
    static int netplay = 1;
    VkHostHooks hooks{};
    hooks.netplay_active = [] { return netplay; };
    vk_renderer_set_host_hooks(&hooks);
    EXPECT_EQ(VK_BACKEND.vram_read(1, 1), 0) << "the CPU copy stays as it was";
    netplay = 0;
    g_ds.gpu_dirty = 1;
    EXPECT_EQ(VK_BACKEND.vram_read(1, 1), 0x001F);
    vk_renderer_set_host_hooks(nullptr);
}

TEST_F(VkCoherence, MaskBitsTravelThroughTheStencil)
{
    start();
    // 0x8000 is black with the mask bit, 0x7FFF white without it.
    gp0({0xA0000000, xy(100, 100), xy(2, 1), 0x7FFF8000});
    gp0({0xE6000002});  // check the mask bit
    gp0({0x60000000 | 0x00F800, xy(100, 100), xy(2, 1)});  // green rectangle over both
    gp0({0xE6000000});
    // A copy carries the mask bit into the stencil of its destination too.
    gp0({0xA0000000, xy(300, 100), xy(2, 1), 0x7FFF8000});
    gp0({0x80000000, xy(300, 100), xy(200, 100), xy(2, 1)});
    gp0({0xE6000002});
    gp0({0x60000000 | 0x00F800, xy(200, 100), xy(2, 1)});
    gp0({0xE6000000});
    // The CPU copy takes a copy the same way: masked pixels kept under the
    // check (and overwritten without it), the mask bit forced when asked,
    // nothing past the copied width.
    gp0({0xA0000000, xy(500, 100), xy(2, 1), 0x001F001F});
    gp0({0xA0000000, xy(400, 100), xy(4, 1), 0x00008000, 0x12341234});
    gp0({0xA0000000, xy(600, 100), xy(4, 1), 0x80000000, 0x12341234});
    gp0({0xE6000002});
    gp0({0x80000000, xy(500, 100), xy(400, 100), xy(2, 1)});
    gp0({0xE6000001});
    gp0({0x80000000, xy(500, 100), xy(600, 100), xy(2, 1)});
    gp0({0xE6000000});
    // A masked pixel copied under the check marks its destination's stencil too.
    gp0({0xA0000000, xy(700, 100), xy(2, 1), 0x7FFF8000});
    gp0({0xE6000002});
    gp0({0x80000000, xy(700, 100), xy(710, 100), xy(2, 1)});
    gp0({0x60000000 | 0x00F800, xy(710, 100), xy(2, 1)});
    gp0({0xE6000000});
    const uint16_t want[2][4] = {{0x8000, 0x001F, 0x1234, 0x1234}, {0x801F, 0x801F, 0x1234, 0x1234}};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(px(400 + x, 100), want[0][x]) << "checked copy, CPU copy, column " << x;
        EXPECT_EQ(px(600 + x, 100), want[1][x]) << "mask-setting copy, CPU copy, column " << x;
    }
    const std::vector<uint16_t> vk = vulkan_vram();
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(vk[100 * 1024 + 400 + x], want[0][x]) << "checked copy, GPU, column " << x;
        EXPECT_EQ(vk[100 * 1024 + 600 + x], want[1][x]) << "mask-setting copy, GPU, column " << x;
    }
    EXPECT_EQ(vk[100 * 1024 + 100], 0x8000) << "a masked pixel is left alone";
    EXPECT_EQ(vk[100 * 1024 + 101], 0x03E0) << "an unmasked pixel is drawn";
    EXPECT_EQ(vk[100 * 1024 + 200], 0x8000) << "a copied masked pixel is left alone";
    EXPECT_EQ(vk[100 * 1024 + 201], 0x03E0);
    EXPECT_EQ(vk[100 * 1024 + 710], 0x8000) << "a masked pixel copied under the check is left alone";
    EXPECT_EQ(vk[100 * 1024 + 711], 0x03E0);
}

// The CPU-side readers see what the GPU drew, and a copy lands in the CPU copy
// as well, where it is authoritative under netplay.
TEST_F(VkCoherence, CpuReadersSeeTheGpuPicture)
{
    start();
    std::array<uint16_t, 16> pattern{};
    for (int i = 0; i < 16; ++i) pattern[size_t(i)] = uint16_t(0x100 + i);
    VK_BACKEND.vram_transfer_in(1022, 510, 4, 4, pattern.data());
    gp0({0x200000FF, xy(20, 20), xy(28, 20), xy(20, 28)});  // red on the GPU
    std::array<uint16_t, 16> out{};
    VK_BACKEND.vram_transfer_out(1022, 510, 4, 4, out.data());
    EXPECT_EQ(out, pattern) << "wrapping at both edges";
    VK_BACKEND.vram_transfer_out(20, 20, 2, 2, out.data());
    EXPECT_EQ((std::array<uint16_t, 4>{out[0], out[1], out[2], out[3]}),
              (std::array<uint16_t, 4>{0x001F, 0x001F, 0x001F, 0x001F}));

    // Drawn after that read-back: the next reader must not take the CPU copy as current.
    gp0({0x20FF0000, xy(100, 0), xy(108, 0), xy(100, 8)});  // blue on the GPU
    uint32_t line[2] = {};
    EXPECT_EQ(VK_BACKEND.render_display(line, sizeof line, 100, 0, 2, 1), 2);
    uint32_t black = 0;
    VK_BACKEND.render_display(&black, sizeof black, 200, 200, 1, 1);
    EXPECT_NE(line[0], black) << "the display is scanned out of the current picture";
    gp0({0x2000FF00, xy(120, 0), xy(128, 0), xy(120, 8)});  // green, after that read-out
    uint32_t hires[2] = {};
    EXPECT_EQ(VK_BACKEND.render_display_hires(hires, sizeof hires, 120, 0, 2, 1), 2);
    EXPECT_NE(hires[0], black) << "the high-resolution read-out too";
    // One column, and one row, read out.
    uint16_t column[3] = {}, row3[3] = {};
    VK_BACKEND.vram_transfer_out(120, 0, 1, 3, column);
    VK_BACKEND.vram_transfer_out(120, 0, 3, 1, row3);
    EXPECT_EQ((std::vector<uint16_t>{column[0], column[2], row3[0], row3[2]}),
              (std::vector<uint16_t>{0x03E0, 0x03E0, 0x03E0, 0x03E0}));

    static int netplay = 1;
    VkHostHooks hooks{};
    hooks.netplay_active = [] { return netplay; };
    vk_renderer_set_host_hooks(&hooks);
    const uint16_t col[3] = {0x1234, 0x2345, 0x3456};
    VK_BACKEND.vram_transfer_in(300, 300, 1, 3, col);
    gp0({0x80000000, xy(300, 300), xy(310, 300), xy(1, 2)});  // one column wide, two rows
    EXPECT_EQ(px(310, 300), 0x1234);
    EXPECT_EQ(px(310, 301), 0x2345);
    EXPECT_EQ(px(310, 302), 0);
    EXPECT_EQ(px(310, 299), 0);
    // A copy reaching past the right edge stops there instead of running into the next row.
    std::vector<uint16_t> row(40);
    for (int i = 0; i < 40; ++i) row[size_t(i)] = uint16_t(0x4000 + i);
    VK_BACKEND.vram_transfer_in(400, 320, 40, 1, row.data());
    gp0({0x80000000, xy(400, 320), xy(1000, 321), xy(40, 1)});
    EXPECT_EQ(px(1023, 321), 0x4000 + 23);
    EXPECT_EQ(px(0, 322), 0);
    EXPECT_EQ(px(0, 321), 0) << "not wrapped either";
    // Nor does one whose source reaches past it: the columns after the edge are not read from the next row.
    VK_BACKEND.vram_transfer_in(1000, 324, 24, 1, row.data());
    VK_BACKEND.vram_transfer_in(0, 325, 40, 1, row.data());
    gp0({0x80000000, xy(1000, 324), xy(400, 324), xy(40, 1)});
    EXPECT_EQ(px(423, 324), 0x4000 + 23);
    EXPECT_EQ(px(424, 324), 0) << "the source stops at the edge";
    // The same at the bottom edge: rows past 511 are not read.
    const std::vector<uint16_t> under(8 * 8, 0x1111);
    VK_BACKEND.vram_transfer_in(500, 300, 8, 8, under.data());
    VK_BACKEND.vram_transfer_in(500, 508, 8, 4, row.data());
    gp0({0x80000000, xy(500, 508), xy(500, 300), xy(8, 8)});
    EXPECT_EQ(px(503, 303), 0x4000 + 3 * 8 + 3) << "row 511";
    EXPECT_EQ(px(503, 304), 0x1111) << "the source stops at the bottom";
    // A whole-VRAM copy whose destination runs past the bottom writes rows 500..511 only: the rest of the
    // source is neither wrapped to the top nor written past the end of the CPU copy.
    const uint16_t top = px(310, 0);
    gp0({0x80000000, xy(0, 300), xy(0, 500), xy(1024, 512)});
    EXPECT_EQ(px(310, 500), 0x1234);
    EXPECT_EQ(px(503, 503), 0x4000 + 3 * 8 + 3) << "row 503 from row 303";
    EXPECT_EQ(px(310, 0), top) << "not wrapped to the top";
    netplay = 0;
    vk_renderer_set_host_hooks(nullptr);
    g_ds.gpu_dirty = 1;
    const std::vector<uint16_t> vk = vulkan_vram();
    EXPECT_EQ(vk[300 * 1024 + 310], 0x1234) << "the GPU images got the copy too";
    EXPECT_EQ(vk[301 * 1024 + 310], 0x2345);
    EXPECT_EQ(vk[500 * 1024 + 310], 0x1234) << "the bottom-edge copy on the GPU images";
}

TEST_F(VkCoherence, ColoursRoundTripThroughTheScaledImage)
{
    start(2);
    std::vector<uint32_t> words = {0xA0000000, xy(0, 200), xy(256, 128)};
    for (int i = 0; i < 256 * 128; i += 2) words.push_back(uint32_t(i) | uint32_t(i + 1) << 16);
    gp0(words);
    gp0({0x20000000, xy(600, 0), xy(601, 0), xy(600, 1)});  // draw, so the read-back packs the image
    const std::vector<uint16_t> vk = vulkan_vram();
    for (int i = 0; i < 256 * 128; ++i) ASSERT_EQ(vk[(200 + i / 256) * 1024 + i % 256], uint16_t(i)) << i;
}

TEST_F(VkCoherence, CopiesStopAtTheVramEdge)
{
    std::vector<uint32_t> words = {0x02FFFFFF, xy(960, 0), xy(64, 8), 0x02000000, xy(0, 0), xy(64, 8)};
    words.insert(words.end(), {0x02123456, xy(0, 100), xy(128, 8)});
    words.insert(words.end(), {0x80000000, xy(1000, 0), xy(0, 100), xy(100, 8)});
    start();
    gp0(words);
    const std::vector<uint16_t> vk = vulkan_vram();
    const uint16_t white = 0x7FFF, old = vk[100 * 1024 + 60];
    for (int x = 0; x < 24; ++x) EXPECT_EQ(vk[100 * 1024 + x], white) << x;
    for (int x = 24; x < 100; ++x) EXPECT_EQ(vk[100 * 1024 + x], old) << "wrapped column " << x << " is not copied";
    // The CPU copy agreed with the GPU images before the read-back replaced it.
    EXPECT_EQ(px(30, 100), old);
}

// Each copy takes a descriptor set of its own from a ring; a run of copies
// longer than the ring between two synchronisations refills it, only then, and
// keeps the order: each copy here reads what the one before wrote.
TEST_F(VkCoherence, ARunOfCopiesLongerThanTheSetRingKeepsItsOrder)
{
    constexpr int kCopies = vkr::kBlitSets + 10;
    std::vector<uint32_t> words = {0xA0000000, xy(0, 200), xy(4, 1), 0x22221111, 0x44443333};
    for (int i = 0; i < kCopies; ++i) {
        const int sx = (4 * i) % 1020, sy = 200 + (4 * i) / 1020, dx = (4 * i + 4) % 1020, dy = 200 + (4 * i + 4) / 1020;
        words.insert(words.end(), {0x80000000, xy(sx, sy), xy(dx, dy), xy(4, 1)});
    }
    start();
    const uint32_t syncs = vkr::g_perf_cur.sync;
    gp0(words);
    EXPECT_EQ(vkr::g_perf_cur.sync - syncs, 1u) << "the ring is refilled once, when it runs out";
    const std::vector<uint16_t> vk = vulkan_vram();
    const std::vector<uint16_t> sw = software_vram(words);
    EXPECT_EQ(vk, sw);
    const int last = 4 * kCopies;
    EXPECT_EQ(sw[size_t(200 + last / 1020) * 1024 + last % 1020 + 3], 0x4444) << "the chain reaches its end";
}

// What the GPU draws, or copies, is what the next textured primitive samples
// and what a CPU read sees, up to the last column and row of VRAM: the pack
// pass turns every pixel of its dirty rectangle back into a 16-bit texel,
// down to a rectangle of one pixel. Each case draws (or copies) a block, then
// a raw sprite textured from it elsewhere; VRAM must equal the software
// rasteriser's for the same words.
TEST_F(VkCoherence, WhatTheGpuWroteIsSampledAndReadBackUpToTheVramEdges)
{
    const auto page = [](int x, int y) { return 0xE1000000u | uint32_t(x / 64) | (y >= 256 ? 0x10u : 0u) | (2u << 7); };
    const auto sprite = [&](int x, int y, int w, int h, int dx, int dy) {
        const int px = x & ~63, py = y & 256;
        return std::vector<uint32_t>{page(x, y), 0x65000000, xy(dx, dy), uint32_t((y - py) << 8 | (x - px)),
                                     uint32_t(h << 16 | w)};
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    };
    std::vector<Case> cases;
    for (const auto& [x, y, w, h] : {std::array<int, 4>{1016, 0, 8, 8}, std::array<int, 4>{1020, 508, 4, 4},
                                     std::array<int, 4>{896, 440, 128, 72}}) {
        Case c{"a block drawn at the edge", {0x60000000 | 0x3060F0u, xy(x, y), uint32_t(h << 16 | w)}};
        for (uint32_t word : sprite(x, y, w, h, 100, 300)) c.words.push_back(word);
        cases.push_back(c);
    }
    // One pixel: the drawing area narrows the dirty rectangle to (0, 0)-(0, 0).
    Case one{"one pixel", {0xE3000000, 0xE4000000, 0x60F0F0F0, xy(0, 0), xy(4, 4), 0xE3000000,
                           0xE4000000 | (511u << 10) | 1023u}};
    for (uint32_t word : sprite(0, 0, 1, 1, 100, 300)) one.words.push_back(word);
    cases.push_back(one);
    // A copy into the corner, from a block drawn elsewhere.
    Case copied{"a copied block", {0x60000000 | 0x80C040u, xy(200, 100), xy(20, 12), 0x80000000, xy(200, 100),
                                   xy(1004, 500), xy(20, 12)}};
    for (uint32_t word : sprite(1004, 500, 20, 12, 100, 300)) copied.words.push_back(word);
    cases.push_back(copied);
    // A copy one pixel wider and taller than a multiple of the pack's 8 x 8 groups.
    // The block comes from the CPU side, so the copy alone makes the pack's rectangle.
    Case nine{"a copied 9 x 9 block", {0xA0000000, xy(200, 100), xy(9, 9)}};
    for (int i = 0; i < 41; ++i) nine.words.push_back(0x40004000u | uint32_t(i) * 0x00210021u);
    for (uint32_t word : {0x80000000u, xy(200, 100), xy(300, 200), xy(9, 9)}) nine.words.push_back(word);
    for (uint32_t word : sprite(300, 200, 9, 9, 100, 300)) nine.words.push_back(word);
    cases.push_back(nine);

    for (const Case& c : cases) {
        const std::vector<uint16_t> want = software_vram(c.words);
        start();
        gp0(c.words);
        const std::vector<uint16_t> vk = vulkan_vram();
        int differing = 0;
        for (int i = 0; i < 1024 * 512; ++i)
            if (vk[size_t(i)] != want[size_t(i)] && differing++ < 4)
                ADD_FAILURE() << c.what << ": (" << i % 1024 << ", " << i / 1024 << ") is " << std::hex << vk[size_t(i)]
                              << ", not " << want[size_t(i)];
        EXPECT_GT(want[300 * 1024 + 100], 0) << c.what << ": the sprite shows the block";
        TearDown();
    }
}

// With the display in 24-bit mode a movie frame written onto the displayed
// buffer stays in the CPU copy, scanned out from there, and marks the band; a
// small transfer, a large one elsewhere and a whole-VRAM restore are uploaded;
// leaving 24-bit mode drops whatever was still queued.
// The pack pass runs once per dirty rectangle; when no command buffer can be
// had, the rectangle stays dirty for the next pass.
TEST_F(VkCoherence, APackRunsOncePerDirtyRectangleAndWaitsForACommandBuffer)
{
    start();
    gp0({0x20FF0000, xy(0, 0), xy(16, 0), xy(0, 16)});  // drawn on the GPU
    vkr::flush_batches();
    vkr::vk_gpu_sync_internal();
    ASSERT_EQ(g_ds.pack_dirty.valid, 1);
    ASSERT_EQ(vkr::g_ctx.work_cb, VK_NULL_HANDLE);
    static PFN_vkAllocateCommandBuffers real_alloc;
    real_alloc = p_vkAllocateCommandBuffers;
    p_vkAllocateCommandBuffers = [](VkDevice, const VkCommandBufferAllocateInfo*, VkCommandBuffer*) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    };
    const uint32_t packs = vkr::g_perf_cur.pack, copies = vkr::g_perf_cur.copy;
    vkr::pack_flush();
    gp0({0x80000000, xy(0, 0), xy(100, 0), xy(16, 16)});  // nor can a copy: it is dropped
    p_vkAllocateCommandBuffers = real_alloc;
    EXPECT_EQ(vkr::g_perf_cur.copy, copies);
    EXPECT_EQ(g_ds.pack_dirty.valid, 1);
    EXPECT_EQ(vkr::g_perf_cur.pack, packs);
    vkr::pack_flush();
    EXPECT_EQ(g_ds.pack_dirty.valid, 0);
    EXPECT_EQ(vkr::g_perf_cur.pack, packs + 1);
    vkr::pack_flush();
    EXPECT_EQ(vkr::g_perf_cur.pack, packs + 1) << "nothing is dirty any more";
    EXPECT_EQ(vulkan_vram()[8 * 1024 + 4], 0x7C00);
    // A copy that opens a command buffer sets all its own draw state (the validation run checks it).
    ASSERT_EQ(vkr::g_ctx.work_cb, VK_NULL_HANDLE);
    gp0({0x80000000, xy(0, 0), xy(100, 0), xy(16, 16)});
    EXPECT_EQ(vulkan_vram()[8 * 1024 + 104], 0x7C00);
}

TEST_F(VkCoherence, TwentyFourBitFrameUploadsStayOnTheCpuSide)
{
    start();
    const auto gp1 = [](uint32_t w) { psx_write_word(io::GPU_GP1, w); };
    gp1(0x05000000);                             // display at (0, 0)
    gp1(0x06000000 | 608 | (3168u << 12));       // 320 pixels wide
    gp1(0x07000000 | 16 | (256u << 10));         // 240 lines
    vkr::flush_cpu_upload();
    g_ds.up_nrects = 0;
    const auto rect = [](const vkr::Rect& r) { return std::array<int, 5>{r.valid, r.x1, r.y1, r.x2, r.y2}; };
    const std::vector<uint16_t> frame(1024 * 512, 0x1234);
    VK_BACKEND.vram_write(700, 400, 0x1111);  // queued while the display is 15-bit
    ASSERT_EQ(g_ds.up_nrects, 1);
    gp1(0x08000011);                             // 320, 24-bit colour

    vkr::vkb_vram_transfer_in(0, 0, 320, 240, frame.data());
    EXPECT_EQ(px(319, 239), 0x1234);
    EXPECT_EQ(g_ds.up_nrects, 0) << "the frame is not uploaded, and what was queued before 24-bit mode is dropped";
    EXPECT_EQ(g_ds.depth24_skip_up, 1);
    EXPECT_EQ(rect(g_ds.d24_skip_fb), (std::array<int, 5>{1, 0, 0, 479, 239}));
    vkr::vkb_vram_transfer_in(8, 8, 16, 16, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 1) << "a small transfer onto the band is";
    vkr::vkb_vram_transfer_in(600, 300, 300, 200, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 2) << "so is a large one beside it";
    // Onto the band, up to 256 x 256 is a plain transfer; one column more makes it a frame upload.
    vkr::flush_cpu_upload();
    g_ds.up_nrects = 0;
    vkr::vkb_vram_transfer_in(0, 0, 256, 256, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 1);
    vkr::flush_cpu_upload();
    g_ds.up_nrects = 0;
    vkr::vkb_vram_transfer_in(0, 0, 257, 256, frame.data());
    vkr::vkb_vram_transfer_in(0, 0, 256, 257, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 0) << "one column or one row more";
    // Thin transfers are plain ones too; a frame upload as wide or as tall as VRAM is still a frame upload.
    vkr::vkb_vram_transfer_in(8, 8, 1, 4, frame.data());
    vkr::vkb_vram_transfer_in(16, 8, 4, 1, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 2);
    vkr::flush_cpu_upload();
    g_ds.up_nrects = 0;
    vkr::vkb_vram_transfer_in(0, 0, 1024, 240, frame.data());
    vkr::vkb_vram_transfer_in(0, 0, 600, 512, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 0);
    // The whole of VRAM, as a state load writes it, is uploaded, and the band is
    // marked afresh where the display now is.
    gp1(0x05000000 | 512);
    vkr::vkb_vram_transfer_in(0, 0, 1024, 512, frame.data());
    EXPECT_EQ(g_ds.up_nrects, 1) << "the whole of VRAM, as a state load writes it";
    EXPECT_EQ(rect(g_ds.d24_skip_fb), (std::array<int, 5>{1, 512, 0, 991, 239}));
    gp1(0x05000000);

    gp1(0x08000001);  // back to 15-bit
    VK_BACKEND.vram_write(5, 7, 0x7FFF);
    ASSERT_EQ(g_ds.up_nrects, 1) << "the queued restore was dropped";
    EXPECT_EQ(rect(g_ds.up_rects[0]), (std::array<int, 5>{1, 5, 7, 5, 7}));
    EXPECT_EQ(g_ds.d24_skip_fb.valid, 0);

    // A state load re-uploads everything and takes the skip state from the loaded display mode.
    gp1(0x08000011);
    vk_renderer_restage_vram_after_savestate();
    EXPECT_EQ(g_ds.up_nrects, 0);
    EXPECT_EQ(g_ds.depth24_skip_up, 1);
    EXPECT_EQ(rect(g_ds.d24_skip_fb), (std::array<int, 5>{1, 0, 0, 479, 239}));
    gp1(0x08000001);
    vk_renderer_restage_vram_after_savestate();
    EXPECT_EQ(g_ds.depth24_skip_up, 0);
    EXPECT_EQ(g_ds.d24_skip_fb.valid, 0);
    EXPECT_EQ(vulkan_vram()[7 * 1024 + 5], 0x7FFF);

    // Entering 24-bit mode again starts a new band where the display now is.
    gp1(0x05000000 | 512);
    gp1(0x08000011);
    vkr::vkb_vram_transfer_in(512, 0, 320, 240, frame.data());
    EXPECT_EQ(rect(g_ds.d24_skip_fb), (std::array<int, 5>{1, 512, 0, 991, 239}));
    gp1(0x08000001);
    gp1(0x05000000);
}

// A context closed while a 24-bit movie was shown leaves nothing of it to the
// next context: there the first transfer after a fill keeps the fill queued,
// and both reach the GPU images.
TEST_F(VkCoherence, ANewContextForgetsTheTwentyFourBitBandOfTheLastOne)
{
    start();
    const auto gp1 = [](uint32_t w) { psx_write_word(io::GPU_GP1, w); };
    gp1(0x06000000 | 608 | (3168u << 12));  // 320 pixels wide
    gp1(0x07000000 | 16 | (256u << 10));    // 240 lines
    gp1(0x08000011);                        // 24-bit colour
    const std::vector<uint16_t> frame(320 * 240, 0x1234);
    vkr::vkb_vram_transfer_in(0, 0, 320, 240, frame.data());
    ASSERT_EQ(g_ds.depth24_skip_up, 1);
    ASSERT_EQ(g_ds.d24_skip_fb.valid, 1);
    vk_renderer_shutdown();
    EXPECT_EQ(g_ds.depth24_skip_up, 0);
    EXPECT_EQ(g_ds.d24_skip_fb.valid, 0);

    start();  // a fresh GPU, shown in 15-bit colour
    gp0({0x02FF0000, xy(96, 96), xy(16, 16)});
    gp0({0xA0000000, xy(200, 10), xy(2, 1), 0x03E0001F});
    const std::vector<uint16_t> v = vulkan_vram();
    EXPECT_EQ(v[104 * 1024 + 104], 0x7C00) << "the fill";
    EXPECT_EQ(v[10 * 1024 + 200], 0x001F) << "the transfer";
}

// A second power-on puts every piece of draw state back to the console's, whatever the game left set.
TEST_F(VkCoherence, APowerOnForgetsTheDrawStateLeftBefore)
{
    power_on(2);
    VK_BACKEND.set_texture_filter(1);
    VK_BACKEND.set_semi_transparency(1, 3);
    VK_BACKEND.set_mask_bits(1, 1);
    VK_BACKEND.set_texture_window(0xFFFFFu);
    VK_BACKEND.set_color_modulation(7, 8, 9, 1);
    VK_BACKEND.set_precise_triangle(1, 1 << 16, 2 << 16, 3 << 16, 4 << 16, 5 << 16, 6 << 16);
    VK_BACKEND.set_perspective_triangle(1, 1.0f, 2.0f, 3.0f);
    VK_BACKEND.set_draw_area(5, 6, 7, 8);
    VK_BACKEND.init(const_cast<uint16_t*>(gpu_get_vram()));
    EXPECT_EQ(g_ds.vram, gpu_get_vram());
    EXPECT_EQ((std::array<int32_t, 5>{g_ds.texfilter, g_ds.semi_en, g_ds.semi_mode, g_ds.mask_set, g_ds.mask_check}),
              (std::array<int32_t, 5>{0, 0, 0, 0, 0}));
    EXPECT_EQ((std::array<int32_t, 4>{g_ds.tw[0], g_ds.tw[1], g_ds.tw[2], g_ds.tw[3]}), (std::array<int32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ((std::array<int32_t, 4>{g_ds.mod_r, g_ds.mod_g, g_ds.mod_b, g_ds.mod_raw}),
              (std::array<int32_t, 4>{128, 128, 128, 0}));
    EXPECT_EQ(g_ds.pc_valid, 0);
    EXPECT_EQ(g_ds.pq_valid, 0);
    EXPECT_EQ((std::array<int32_t, 4>{g_ds.da_x1, g_ds.da_y1, g_ds.da_x2, g_ds.da_y2}),
              (std::array<int32_t, 4>{0, 0, 1023, 511}));
}

TEST_F(VkCoherence, StateSlotsKeepTheConsoleEncodings)
{
    power_on(2);
    gr_set_scale(3);
    gr_set_scale(0);
    gr_set_scale(5);
    EXPECT_EQ(gr_scale(), 3);
    EXPECT_EQ(VK_BACKEND.set_scale(4), 4);
    EXPECT_EQ(VK_BACKEND.set_scale(5), 4);
    gr_set_scale(1);
    VK_BACKEND.set_texture_window((1u << 0) | (1u << 5) | (1u << 10) | (31u << 15) | 0xFFF00000u);
    EXPECT_EQ(g_ds.tw[0], 1);
    EXPECT_EQ(g_ds.tw[1], 1);
    EXPECT_EQ(g_ds.tw[2], 1);
    EXPECT_EQ(g_ds.tw[3], 31);
    VK_BACKEND.set_semi_transparency(1, 6);
    EXPECT_EQ(g_ds.semi_mode, 2);
    EXPECT_EQ(VK_BACKEND.set_texture_filter(2), 1);
    EXPECT_EQ(VK_BACKEND.texture_filter(), 1);
    EXPECT_EQ(VK_BACKEND.set_texture_filter(0), 0);
    EXPECT_EQ(VK_BACKEND.texture_filter(), 0);
    // Perspective is on only when asked for with every w above 0.
    const struct {
        int on;
        float w[3];
        int valid;
    } persp[] = {{1, {1.0f, 0.0f, 2.0f}, 0}, {1, {0.0f, 1.0f, 1.0f}, 0}, {1, {1.0f, 1.0f, 0.0f}, 0},
                 {1, {1.0f, 1.0f, -1.0f}, 0}, {0, {1.0f, 1.0f, 1.0f}, 0}, {1, {2.0f, 1.0f, 0.5f}, 1},
                 {1, {0.5f, 0.25f, 2.0f}, 1}};
    for (const auto& c : persp) {
        // The texture correction figure counts usable perspective triangles whatever the renderer.
        const uint32_t hits = gpu_texture_correction_hits();
        VK_BACKEND.set_perspective_triangle(c.on, c.w[0], c.w[1], c.w[2]);
        EXPECT_EQ(g_ds.pq_valid, c.valid) << c.on << " " << c.w[0] << " " << c.w[1] << " " << c.w[2];
        EXPECT_EQ(gpu_texture_correction_hits(), hits + uint32_t(c.valid));
    }
    EXPECT_EQ((std::array<float, 3>{g_ds.pq[0], g_ds.pq[1], g_ds.pq[2]}), (std::array<float, 3>{0.5f, 0.25f, 2.0f}));
    VK_BACKEND.set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    VK_BACKEND.set_draw_area(3, 4, 500, 400);
    int32_t area[4] = {-1, -1, -1, -1};
    VK_BACKEND.get_draw_area(&area[0], &area[1], &area[2], &area[3]);
    EXPECT_EQ((std::array<int32_t, 4>{area[0], area[1], area[2], area[3]}), (std::array<int32_t, 4>{3, 4, 500, 400}));
    VK_BACKEND.get_draw_area(nullptr, nullptr, nullptr, nullptr);
    VK_BACKEND.set_draw_area(0, 0, 1023, 511);
    VK_BACKEND.set_semi_transparency(0, 0);
    // Without a context the drawing slots and copies do nothing and a fill still reaches the CPU copy.
    gp0({0x02F80000, xy(16, 16), xy(16, 1)});
    gp0({0x20FFFFFF, xy(0, 0), xy(8, 0), xy(0, 8)});
    gp0({0x80000000, xy(16, 16), xy(16, 20), xy(4, 1)});
    EXPECT_EQ(px(16, 16), 0x7C00);
    EXPECT_EQ(px(1, 1), 0);
    EXPECT_EQ(px(16, 20), 0);
    // Nor does any present.
    const uint32_t one = 0xFFFFFFFFu;
    vk_renderer_present_cpu(&one, 1, 1, 0, 0);
    vk_renderer_present_blank();
    EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 0);
    EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 0);
    EXPECT_EQ(vk_renderer_present_hold_last(), 0);
}

TEST(VkPresent, LetterboxAndAnEmptyPerfRing)
{
    int32_t r[4];
    struct Row {
        int32_t W, H, num, den;
        std::array<int32_t, 4> want;
    };
    // Pillarbox, letterbox, the smallest valid parts (1:1, 2:1), and a width a
    // column wider than the aspect whose fitted height rounds down to the window's.
    for (const Row& row : {Row{1920, 1080, 4, 3, {240, 0, 1680, 1080}}, Row{1280, 1024, 4, 3, {0, 32, 1280, 992}},
                           Row{1920, 1080, 1, 1, {420, 0, 1500, 1080}}, Row{1920, 1080, 2, 1, {0, 60, 1920, 1020}},
                           Row{641, 480, 4, 3, {0, 0, 641, 480}}}) {
        vk_letterbox(row.W, row.H, row.num, row.den, r);
        EXPECT_EQ((std::array<int32_t, 4>{r[0], r[1], r[2], r[3]}), row.want)
            << row.W << "x" << row.H << " " << row.num << ":" << row.den;
    }
    // An aspect with a part of 0 or below is taken as 4:3.
    for (const auto& [num, den] : {std::pair{0, 3}, std::pair{16, 0}, std::pair{-16, 9}, std::pair{16, -9}}) {
        vk_letterbox(1920, 1080, num, den, r);
        EXPECT_EQ((std::array<int32_t, 4>{r[0], r[1], r[2], r[3]}), (std::array<int32_t, 4>{240, 0, 1680, 1080}))
            << num << ":" << den;
    }
    vk_renderer_set_display_aspect(16, 0);
    EXPECT_EQ((std::array<int, 2>{g_ds.aspect_num, g_ds.aspect_den}), (std::array<int, 2>{4, 3}));
    vk_renderer_set_display_aspect(1, 1);
    EXPECT_EQ((std::array<int, 2>{g_ds.aspect_num, g_ds.aspect_den}), (std::array<int, 2>{1, 1}));
    vk_renderer_set_display_aspect(4, 3);
    char buf[512];
    EXPECT_EQ(vk_perf_json(buf, sizeof buf, 0), 2);
    EXPECT_STREQ(buf, "[]");
}


// Every shader module, the pack module and the pack pipeline must be made: any one refused fails the
// set-up and says which.
PFN_vkCreateShaderModule g_real_create_module;
PFN_vkCreateComputePipelines g_real_create_compute;
PFN_vkDestroyShaderModule g_real_destroy_module;
int g_modules_until_refusal = -1, g_refuse_compute = 0, g_modules_destroyed = 0;
VKAPI_ATTR void VKAPI_CALL destroy_module_stub(VkDevice d, VkShaderModule m, const VkAllocationCallbacks* a)
{
    ++g_modules_destroyed;
    g_real_destroy_module(d, m, a);
}
VKAPI_ATTR VkResult VKAPI_CALL create_module_stub(VkDevice d, const VkShaderModuleCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkShaderModule* out)
{
    if (g_modules_until_refusal == 0) {
        g_modules_until_refusal = -1;
        *out = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (g_modules_until_refusal > 0) --g_modules_until_refusal;
    return g_real_create_module(d, ci, a, out);
}
VKAPI_ATTR VkResult VKAPI_CALL create_compute_stub(VkDevice d, VkPipelineCache c, uint32_t n,
                                                   const VkComputePipelineCreateInfo* ci,
                                                   const VkAllocationCallbacks* a, VkPipeline* out)
{
    if (!g_refuse_compute) return g_real_create_compute(d, c, n, ci, a, out);
    *out = reinterpret_cast<VkPipeline>(uintptr_t(0xBAD));  // a stale handle, as a driver may leave
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

TEST_F(VkCoherence, ShadersThatCannotBeMadeFailTheSetUpAndSayWhich)
{
    start();
    using vkr::g_ctx;
    VkShaderModule* mods[6] = {&g_ctx.mod_geo_v, &g_ctx.mod_geo_f, &g_ctx.mod_tex_v,
                               &g_ctx.mod_tex_f, &g_ctx.mod_blit_v, &g_ctx.mod_blit_f};
    VkShaderModule kept[6];
    for (int i = 0; i < 6; ++i) kept[i] = *mods[i];
    const VkPipeline kept_pack = g_ctx.pipe_pack;
    g_real_create_module = p_vkCreateShaderModule, g_real_create_compute = p_vkCreateComputePipelines;
    g_real_destroy_module = p_vkDestroyShaderModule;
    p_vkCreateShaderModule = create_module_stub, p_vkCreateComputePipelines = create_compute_stub;
    p_vkDestroyShaderModule = destroy_module_stub;
    struct Restore {
        ~Restore()
        {
            p_vkCreateShaderModule = g_real_create_module, p_vkCreateComputePipelines = g_real_create_compute;
            p_vkDestroyShaderModule = g_real_destroy_module;
            g_modules_until_refusal = -1, g_refuse_compute = 0;
        }
    } restore;
    // Made whole, only the pack pipeline's module is let go: the pipeline keeps what it needs.
    g_modules_destroyed = 0;
    ASSERT_EQ(vkr::create_shader_modules(), 1);
    EXPECT_EQ(g_modules_destroyed, 1);
    ASSERT_NE(g_ctx.pipe_pack, VK_NULL_HANDLE);
    p_vkDestroyPipeline(g_ctx.dev, g_ctx.pipe_pack, nullptr);
    for (int i = 0; i < 6; ++i) {
        p_vkDestroyShaderModule(g_ctx.dev, *mods[i], nullptr);
        *mods[i] = kept[i];
    }
    g_ctx.pipe_pack = kept_pack;
    // 0-5 the graphics modules, 6 the pack module, 7 the pack pipeline.
    for (int refused = 0; refused < 8; ++refused) {
        SCOPED_TRACE(refused);
        g_modules_until_refusal = refused < 7 ? refused : -1;
        g_refuse_compute = refused == 7;
        testing::internal::CaptureStdout();
        const int made = vkr::create_shader_modules();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(made, 0);
        EXPECT_EQ(said, refused < 6    ? "lumivane: vulkan: shader module failed\n"
                        : refused == 6 ? "lumivane: vulkan: pack module failed\n"
                                       : "lumivane: vulkan: pack pipeline failed\n");
        if (refused == 7) {
            EXPECT_EQ(g_ctx.pipe_pack, VK_NULL_HANDLE) << "the stale handle is forgotten";
        }
        for (int i = 0; i < 6; ++i) {
            if (*mods[i]) p_vkDestroyShaderModule(g_ctx.dev, *mods[i], nullptr);
            *mods[i] = kept[i];
        }
        g_ctx.pipe_pack = kept_pack;
    }
}

}  // namespace
