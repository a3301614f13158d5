// Building and tearing down the Vulkan context on the real driver, with a test
// layer between the two that changes what the driver reports (devices, queue
// families, surface formats, present modes, capabilities), makes one creation
// fail or hides one command, and records what the renderer asked for.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_video.h"
#include "platform/platform_vulkan.h"
#include "runtime/render/vulkan/vk_internal.h"
#include "tests/present/test_display.h"
#include "tests/render_opengl/gp0_corpus.h"
#include "tests/render_vulkan/fake_layer/fake_layer.h"
#include "vk_fixture.h"

namespace {

namespace fs = std::filesystem;
using fake_vk::Family;

constexpr int kW = 640, kH = 480;
constexpr const char* kLvpIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// An environment variable set for one test and put back after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = std::make_unique<std::string>(old);
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::unique_ptr<std::string> old_;
};

class VkContext : public VkTest {
protected:
    static void SetUpTestSuite()
    {
        display_ = std::make_unique<TestDisplay>();
        if (!display_->real_x_server()) return;
        std::string err;
        if (!platform::video_init(&err)) return;
        window_ = platform::window_create("vulkan context test", kW, kH, false, &err, false, true);
    }
    static void TearDownTestSuite()
    {
        if (window_) platform::window_destroy(window_);
        window_ = nullptr;
        platform::video_quit();
        display_.reset();
    }
    void SetUp() override
    {
        if (!fs::exists(kLvpIcd)) GTEST_SKIP() << "Mesa's lavapipe is not installed";
        dir_ = fs::temp_directory_path() / ("vk_context_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "layer.json") << R"({"file_format_version": "1.1.2", "layer": {"name": ")"
                                           << fake_vk::kLayerName << R"(", "type": "GLOBAL", "library_path": ")"
                                           << FAKE_VK_LAYER << R"(", "api_version": "1.3.0",
            "implementation_version": "1", "description": "context test layer"}})";
        // The test's own handle keeps the library the loader opens, and so its knobs, loaded.
        lib_ = dlopen(FAKE_VK_LAYER, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        auto state = reinterpret_cast<fake_vk::State* (*)()>(dlsym(lib_, "fake_vk_state"));
        ASSERT_NE(state, nullptr);
        fake_ = state();
        *fake_ = fake_vk::State{};
        env_.emplace_back(std::make_unique<ScopedEnv>("VK_LAYER_PATH", dir_.string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("VK_INSTANCE_LAYERS", fake_vk::kLayerName));
        // Mesa's device-selection layer would move a discrete device first itself.
        env_.emplace_back(std::make_unique<ScopedEnv>("NODEVICE_SELECT", "1"));
        drivers(1);
        power_on(2);
    }
    void TearDown() override
    {
        VkTest::TearDown();
        vk_renderer_set_present_mode(1);
        icd_.reset();
        env_.clear();
        if (fake_) *fake_ = fake_vk::State{};
        if (lib_) dlclose(lib_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The machine offers n copies of the software driver, each one device.
    void drivers(int n)
    {
        std::string list;
        for (int i = 0; i < n; ++i) {
            const fs::path icd = dir_ / ("icd" + std::to_string(i) + ".json");
            fs::copy_file(kLvpIcd, icd, fs::copy_options::overwrite_existing);
            list += (i ? ":" : "") + icd.string();
        }
        icd_.reset();  // puts the variable back before it is set again
        icd_ = std::make_unique<ScopedEnv>("VK_ICD_FILENAMES", list);
    }
    platform::Window* window()
    {
        if (!display_->real_x_server() || !window_) return nullptr;
        return window_;
    }
    // Initialises the context; *said gets the renderer's reason lines.
    static int init(platform::Window* w, std::string* said)
    {
        testing::internal::CaptureStdout();
        const int ok = vk_renderer_init_context(w);
        *said = testing::internal::GetCapturedStdout();
        return ok;
    }
    // The renderer's reason lines other than the device's name.
    static std::vector<std::string> reasons(const std::string& said)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < said.size()) {
            size_t end = said.find('\n', at);
            if (end == std::string::npos) end = said.size();
            const std::string line = said.substr(at, end - at);
            const std::string prefix = "lumivane: vulkan: ";
            if (line.rfind(prefix, 0) == 0 && line.rfind(prefix + "device = ", 0) != 0)
                out.push_back(line.substr(prefix.size()));
            at = end + 1;
        }
        return out;
    }
    void expect_released() const
    {
        EXPECT_EQ(platform::vulkan_get_instance_proc_addr(), nullptr) << "the loader is still open";
        EXPECT_EQ(vkr::g_ctx.dev, VK_NULL_HANDLE);
        EXPECT_EQ(vkr::g_ctx.instance, VK_NULL_HANDLE);
        EXPECT_EQ(vkr::g_ctx.ctx_ok, 0);
        EXPECT_EQ(fake_->record.instances, 0) << "instances left alive";
        EXPECT_EQ(fake_->record.devices, 0) << "devices left alive";
        EXPECT_EQ(fake_->record.surfaces, 0) << "surfaces left alive";
        static const char* const kinds[] = {"images", "memory", "image views", "buffers", "render passes",
                                            "framebuffers", "samplers", "set layouts", "descriptor pools",
                                            "pipeline layouts"};
        for (int k = 0; k < fake_vk::kKinds; ++k) EXPECT_EQ(fake_->record.live[k], 0) << kinds[k] << " left alive";
        EXPECT_EQ(fake_->record.command_buffers, 0) << "command buffers left alive";
        EXPECT_EQ(fake_->record.poisoned_destroys, 0) << "a failed creation's output was destroyed";
        EXPECT_EQ(fake_->record.bad_allocations, 0) << "memory asked for of a type the device does not have";
    }

    static inline std::unique_ptr<TestDisplay> display_;
    static inline platform::Window* window_ = nullptr;
    fs::path dir_;
    void* lib_ = nullptr;
    fake_vk::State* fake_ = nullptr;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<ScopedEnv> icd_;
};

// A context without a window: no surface, no swapchain, no device extension;
// with one: exactly the window system's instance extensions and the swapchain
// extension. Both ask for Vulkan 1.1, and the shutdown releases everything once.
TEST_F(VkContext, AContextIsBuiltWithAndWithoutAWindowAndReleasedWhole)
{
    std::string said;
    ASSERT_EQ(init(nullptr, &said), 1) << said;
    EXPECT_EQ(reasons(said), std::vector<std::string>{"instance/device/VRAM + raw mirror/pipelines ready (off-screen)"});
    EXPECT_EQ(fake_->record.api_version, VK_MAKE_API_VERSION(0, 1, 1, 0));
    EXPECT_STREQ(fake_->record.app_name, "lumivane");
    EXPECT_EQ(fake_->record.instance_extensions, 0u);
    EXPECT_EQ(fake_->record.device_extensions, 0u);
    // One queue of one family at full priority; the pack pass's 16-bit storage needs the extended formats.
    EXPECT_EQ(fake_->record.device_queues, 1u);
    EXPECT_EQ(fake_->record.device_queue_count, 1u);
    EXPECT_EQ(fake_->record.device_queue_priority, 1.0f);
    EXPECT_TRUE(fake_->record.storage_extended_formats);
    EXPECT_FALSE(fake_->record.swapchain_made);
    EXPECT_EQ(vkr::g_ctx.surface, VK_NULL_HANDLE);
    // Three set layouts and one pool, each entry well formed (the layer checks them).
    EXPECT_EQ(fake_->record.calls[18], 3) << "set layouts made";
    EXPECT_EQ(fake_->record.calls[19], 1) << "pools made";
    EXPECT_EQ(fake_->record.bad_descriptor_infos, 0) << fake_->record.first_bad_descriptor_info;
    EXPECT_EQ(vk_renderer_ready(), 1);
    // A second initialisation keeps the context it has.
    ASSERT_EQ(init(nullptr, &said), 1);
    EXPECT_EQ(reasons(said), std::vector<std::string>{"context already initialised"});
    EXPECT_EQ(fake_->record.calls[0], 1) << "instances made";
    // Draw-side bookkeeping that refers to this context's buffers and images:
    // a batch drawn and one still queued, the GPU side newer than the CPU copy,
    // a CPU write not uploaded yet.
    VK_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x001F);
    VK_BACKEND.draw_textured_triangle(0, 0, 0, 0, 10, 0, 10, 0, 0, 10, 0, 10, 0, 480, 0x100);
    VK_BACKEND.draw_flat_triangle(20, 0, 30, 0, 20, 10, 0x03E0);
    VK_BACKEND.fill_rect(100, 100, 16, 16, 0x7C00);
    const vkr::DrawState& ds = vkr::g_ds;
    EXPECT_TRUE(ds.vbase || ds.vcount) << "nothing drawn";
    EXPECT_TRUE(ds.tbase || ds.tcount);
    EXPECT_TRUE(ds.geo_bbox.valid && ds.pack_dirty.valid && ds.gpu_dirty && ds.up_nrects);
    vk_renderer_shutdown();
    expect_released();
    EXPECT_EQ(vk_renderer_ready(), 0);
    EXPECT_EQ((std::vector<uint32_t>{ds.vbase, ds.vcount, ds.tbase, ds.tcount}), (std::vector<uint32_t>{0, 0, 0, 0}));
    EXPECT_EQ((std::vector<int>{ds.geo_bbox.valid, ds.pack_dirty.valid, ds.gpu_dirty, ds.up_nrects}),
              (std::vector<int>{0, 0, 0, 0}));
    // The loader is closed again.
    EXPECT_EQ(p_vkGetInstanceProcAddr, nullptr);
    EXPECT_EQ(platform::vulkan_get_instance_proc_addr(), nullptr);
    vk_renderer_shutdown();  // nothing left to release
    expect_released();

    if (!window()) GTEST_SKIP() << "no window";
    power_on(2);
    fake_->record = fake_vk::Record{};
    ASSERT_EQ(init(window(), &said), 1) << said;
    EXPECT_EQ(reasons(said), std::vector<std::string>{"instance/device/swapchain/VRAM + raw mirror/pipelines ready"});
    std::vector<std::string> wanted;
    ASSERT_TRUE(platform::vulkan_instance_extensions(window(), &wanted));
    EXPECT_GT(wanted.size(), 0u);
    EXPECT_EQ(fake_->record.instance_extensions, wanted.size());
    EXPECT_EQ(fake_->record.device_extensions, 1u);
    EXPECT_EQ(fake_->record.surfaces, 1);
    EXPECT_NE(vkr::g_ctx.surface, VK_NULL_HANDLE);
    // Every image the swapchain has is kept.
    uint32_t n = 0;
    p_vkGetSwapchainImagesKHR(vkr::g_ctx.dev, vkr::g_ctx.swapchain, &n, nullptr);
    std::vector<VkImage> images(n);
    p_vkGetSwapchainImagesKHR(vkr::g_ctx.dev, vkr::g_ctx.swapchain, &n, images.data());
    ASSERT_GT(n, 0u);
    ASSERT_EQ(vkr::g_ctx.sc_count, n);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(vkr::g_ctx.sc_images[i], images[i]) << i;
    for (uint32_t i = n; i < uint32_t(vkr::kMaxSwapImages); ++i) EXPECT_EQ(vkr::g_ctx.sc_images[i], VK_NULL_HANDLE) << i;
    const VkSwapchainCreateInfoKHR& sc = fake_->record.swapchain;
    EXPECT_EQ(sc.surface, vkr::g_ctx.surface);
    EXPECT_EQ(sc.imageArrayLayers, 1u);
    EXPECT_EQ(sc.imageUsage, VkImageUsageFlags(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    EXPECT_EQ(sc.imageSharingMode, VK_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(sc.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(sc.clipped, VK_TRUE);
    EXPECT_EQ(sc.oldSwapchain, VK_NULL_HANDLE);
    VkSurfaceCapabilitiesKHR caps{};
    p_vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vkr::g_ctx.phys, vkr::g_ctx.surface, &caps);
    EXPECT_EQ(sc.preTransform, caps.currentTransform);
    EXPECT_EQ(sc.imageExtent.width, caps.currentExtent.width);
    EXPECT_EQ(sc.imageExtent.height, caps.currentExtent.height);
    EXPECT_EQ(vkr::g_ctx.sc_extent[0], kW);
    EXPECT_EQ(vkr::g_ctx.sc_extent[1], kH);
    vk_renderer_shutdown();
    expect_released();
    EXPECT_EQ(vkr::g_ctx.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(vkr::g_ctx.sc_count, 0u);
    EXPECT_EQ(p_vkGetInstanceProcAddr, nullptr);
    EXPECT_EQ(platform::vulkan_get_instance_proc_addr(), nullptr);
}

// The first discrete device with a graphics queue that can present wins,
// without one the first suitable device; only the first eight are looked at.
TEST_F(VkContext, TheFirstDiscreteDeviceThatCanPresentIsChosen)
{
    if (!window()) GTEST_SKIP() << "no window";
    struct Case {
        const char* name;
        int devices;
        uint32_t discrete, no_present;
        int chosen;
    } cases[] = {
        {"two integrated devices", 2, 0b00, 0, 0},
        {"a discrete device second", 2, 0b10, 0, 1},
        {"two discrete devices", 2, 0b11, 0, 0},
        {"discrete devices second and third", 3, 0b110, 0, 1},
        {"a discrete device that cannot present", 2, 0b01, 0b01, 1},
        {"the first device cannot present", 2, 0b00, 0b01, 1},
        {"a discrete device ninth", 9, 1u << 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drivers(c.devices);
        *fake_ = fake_vk::State{};
        fake_->knobs.discrete_mask = c.discrete;
        fake_->knobs.no_present_mask = c.no_present;
        power_on(2);
        std::string said;
        EXPECT_EQ(init(window(), &said), 1) << said;
        EXPECT_EQ(fake_->record.device_index, c.chosen);
        EXPECT_EQ(vkr::g_ctx.qfam, 0u);
        vk_renderer_shutdown();
        expect_released();
    }
}

// The first family with graphics that can present to the window wins; only
// the first sixteen are looked at. Without a window every graphics family counts.
TEST_F(VkContext, TheFirstGraphicsFamilyThatCanPresentIsChosen)
{
    constexpr Family R{fake_vk::kReal, true}, G{fake_vk::kGraphics, true}, Gx{fake_vk::kGraphics, false},
        Cp{fake_vk::kCompute, true}, Rx{fake_vk::kReal, false};
    struct Case {
        const char* name;
        bool window;
        std::vector<Family> families;
        int family;          // chosen, -1: none
        const char* reason;  // the failure, null when it works
    } cases[] = {
        {"a compute family first", true, {Cp, R}, 1, nullptr},
        {"a graphics family that cannot present first", true, {Gx, R}, 1, nullptr},
        {"two that can present", true, {R, G}, 0, nullptr},
        {"none can present", true, {Cp, Gx, Rx}, -1, "no graphics+present queue family"},
        {"the one that can is seventeenth", true,
         {Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, R}, -1, "no graphics+present queue family"},
        {"the one that can is sixteenth", true, {Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, Cp, R}, 15,
         nullptr},
        {"off-screen, a compute family first", false, {Cp, R}, 1, nullptr},
        {"off-screen, presentation is not asked", false, {Gx, R}, 0, "vkCreateDevice failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.window && !window()) continue;
        *fake_ = fake_vk::State{};
        fake_->knobs.nfamilies = uint32_t(c.families.size());
        for (size_t i = 0; i < c.families.size(); ++i) fake_->knobs.families[i] = c.families[i];
        power_on(2);
        std::string said;
        EXPECT_EQ(init(c.window ? window() : nullptr, &said), c.reason ? 0 : 1) << said;
        if (c.reason) {
            EXPECT_EQ(reasons(said), std::vector<std::string>{c.reason}) << said;
        } else {
            EXPECT_EQ(vkr::g_ctx.qfam, uint32_t(c.family));
        }
        EXPECT_EQ(fake_->record.device_family, c.family < 0 ? ~0u : uint32_t(c.family));
        vk_renderer_shutdown();
        expect_released();
    }
}

// Each step that fails says why in one line, the partial context is released,
// and a later initialisation builds the whole context again.
TEST_F(VkContext, EachFailingStepSaysWhyAndReleasesWhatWasMade)
{
    struct Case {
        const char* name;
        bool window;
        const char* fail;
        int nth;
        const char* hide;
        bool no_devices;
        const char* reason;
    } cases[] = {
        {"the instance", false, "vkCreateInstance", 1, nullptr, false, "vkCreateInstance failed"},
        {"no device", false, nullptr, 1, nullptr, true, "no Vulkan physical devices"},
        {"the device", false, "vkCreateDevice", 1, nullptr, false, "vkCreateDevice failed"},
        {"a device command", false, nullptr, 1, "vkCmdDraw", false, "missing vkCmdDraw"},
        {"the frame pool", false, "vkCreateCommandPool", 1, nullptr, false, "vkCreateCommandPool failed"},
        {"the work pool", false, "vkCreateCommandPool", 2, nullptr, false, "vkCreateCommandPool(work) failed"},
        {"the frame command buffers", false, "vkAllocateCommandBuffers", 1, nullptr, false,
         "vkAllocateCommandBuffers failed"},
        {"the first semaphore", false, "vkCreateSemaphore", 1, nullptr, false, "sync object creation failed"},
        {"the second semaphore", false, "vkCreateSemaphore", 2, nullptr, false, "sync object creation failed"},
        {"the last semaphore", false, "vkCreateSemaphore", 4, nullptr, false, "sync object creation failed"},
        {"the first fence", false, "vkCreateFence", 1, nullptr, false, "sync object creation failed"},
        {"the second fence", false, "vkCreateFence", 2, nullptr, false, "sync object creation failed"},
        {"the surface", true, "vkCreate*SurfaceKHR", 1, nullptr, false, "SDL_Vulkan_CreateSurface failed"},
        {"the swapchain", true, "vkCreateSwapchainKHR", 1, nullptr, false, "vkCreateSwapchainKHR failed"},
        {"a swapchain command", true, nullptr, 1, "vkQueuePresentKHR", false, "missing vkQueuePresentKHR"},
        {"a windowed device", true, "vkCreateDevice", 1, nullptr, false, "vkCreateDevice failed"},
        {"a windowed pool", true, "vkCreateCommandPool", 2, nullptr, false, "vkCreateCommandPool(work) failed"},
        {"the last fence of a window", true, "vkCreateFence", 2, nullptr, false, "sync object creation failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.window && !window()) continue;
        platform::Window* w = c.window ? window() : nullptr;
        *fake_ = fake_vk::State{};
        fake_->knobs.fail = c.fail;
        fake_->knobs.fail_nth = c.nth;
        fake_->knobs.hide = c.hide;
        fake_->knobs.no_devices = c.no_devices;
        power_on(2);
        std::string said;
        EXPECT_EQ(init(w, &said), 0) << said;
        EXPECT_EQ(reasons(said), std::vector<std::string>{c.reason}) << said;
        expect_released();
        EXPECT_EQ(vk_renderer_ready(), 0);
        fake_->knobs = fake_vk::Knobs{};
        power_on(2);
        EXPECT_EQ(init(w, &said), 1) << said;
        EXPECT_EQ(vk_renderer_ready(), 1);
        vk_renderer_shutdown();
        expect_released();
    }
    // Without a window the swapchain's commands are not needed.
    *fake_ = fake_vk::State{};
    fake_->knobs.hide = "vkQueuePresentKHR";
    power_on(2);
    std::string said;
    EXPECT_EQ(init(nullptr, &said), 1) << said;
}

// The VRAM images, the render pass, the descriptors, the pipeline layouts, the
// shader modules and the vertex buffers: each failing step says why, and what was made is
// released (a failed creation's output is never destroyed).
TEST_F(VkContext, EachFailingImageOrDescriptorStepSaysWhyAndReleasesWhatWasMade)
{
    struct Case {
        const char* fail;
        int nth;
        const char* reason;
    } cases[] = {
        {"vkCreateImage", 1, "vram image create failed"},
        {"vkAllocateMemory", 1, "vram memory alloc failed"},
        {"vkBindImageMemory", 1, "vram memory bind failed"},
        {"vkAllocateCommandBuffers", 2, "vkAllocateCommandBuffers(work) failed"},
        {"vkBeginCommandBuffer", 1, "vkAllocateCommandBuffers(work) failed"},
        {"vkCreateImageView", 1, "vram image view failed"},
        // The raw mirror, the depth-stencil, scratch and upload images.
        {"vkCreateImage", 2, "image create failed"},
        {"vkAllocateMemory", 2, "image memory alloc failed"},
        {"vkBindImageMemory", 2, "image memory alloc failed"},
        {"vkCreateImageView", 2, "image view failed"},
        {"vkCreateImage", 3, "image create failed"},
        {"vkCreateImageView", 3, "image view failed"},
        {"vkAllocateMemory", 4, "image memory alloc failed"},
        {"vkCreateImage", 5, "image create failed"},
        {"vkCreateImageView", 5, "image view failed"},
        {"vkCreateRenderPass", 1, "render pass failed"},
        {"vkCreateFramebuffer", 1, "framebuffer failed"},
        {"vkCreateSampler", 1, "sampler failed"},
        {"vkCreateDescriptorSetLayout", 1, "dsl tex"},
        {"vkCreateDescriptorSetLayout", 2, "dsl blit"},
        {"vkCreateDescriptorSetLayout", 3, "dsl pack"},
        {"vkCreateDescriptorPool", 1, "desc pool"},
        {"vkAllocateDescriptorSets", 1, "desc set alloc"},
        {"vkAllocateDescriptorSets", 2, "desc set alloc"},
        {"vkAllocateDescriptorSets", 3, "blit set alloc"},
        {"vkCreatePipelineLayout", 1, "pl geo"},
        {"vkCreatePipelineLayout", 2, "pl tex"},
        {"vkCreatePipelineLayout", 3, "pl blit"},
        {"vkCreatePipelineLayout", 4, "pl pack"},
        // The six drawing modules, the pack module and the pack pipeline.
        {"vkCreateShaderModule", 1, "shader module failed"},
        {"vkCreateShaderModule", 6, "shader module failed"},
        {"vkCreateShaderModule", 7, "pack module failed"},
        {"vkCreateComputePipelines", 1, "pack pipeline failed"},
        // The two vertex buffers.
        {"vkCreateBuffer", 1, "vertex buffer failed"},
        {"vkCreateBuffer", 2, "vertex buffer failed"},
        {"vkAllocateMemory", 6, "vertex buffer memory failed"},
        {"vkAllocateMemory", 7, "vertex buffer memory failed"},
        {"vkBindBufferMemory", 1, "vertex buffer memory failed"},
        {"vkMapMemory", 1, "vertex buffer memory failed"},
        {"vkMapMemory", 2, "vertex buffer memory failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fail) + " #" + std::to_string(c.nth));
        *fake_ = fake_vk::State{};
        fake_->knobs.fail = c.fail;
        fake_->knobs.fail_nth = c.nth;
        power_on(2);
        std::string said;
        EXPECT_EQ(init(nullptr, &said), 0) << said;
        EXPECT_EQ(reasons(said), std::vector<std::string>{c.reason}) << said;
        expect_released();
    }
    *fake_ = fake_vk::State{};
    power_on(2);
    std::string said;
    EXPECT_EQ(init(nullptr, &said), 1) << said;
    EXPECT_EQ(vk_renderer_ready(), 1);
    vk_renderer_shutdown();
    expect_released();
}

// Wide surfaces (each an image, its memory and view, a depth-stencil image
// with its memory and view, and a framebuffer) go when the width changes and
// with the context, also while draws into them are still queued.
TEST_F(VkContext, WideSurfacesGoWhenTheWidthChangesAndWithTheContext)
{
    std::string said;
    ASSERT_EQ(init(nullptr, &said), 1) << said;
    const std::vector<int> before(fake_->record.live, fake_->record.live + fake_vk::kKinds);
    const auto live = [&] { return std::vector<int>(fake_->record.live, fake_->record.live + fake_vk::kKinds); };
    const auto grown = [&](int surfaces) {
        std::vector<int> v = before;
        v[fake_vk::kImage] += 2 * surfaces;
        v[fake_vk::kMemory] += 2 * surfaces;
        v[fake_vk::kView] += 2 * surfaces;
        v[fake_vk::kFramebuffer] += surfaces;
        return v;
    };
    VK_BACKEND.wide_configure(426, 53);
    for (int i = 0; i < 3; ++i) {
        VK_BACKEND.wide_set_target(i * 256);
        VK_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x001F);
    }
    EXPECT_EQ(live(), grown(3));
    VK_BACKEND.wide_configure(426, 60);  // the offset only: the surfaces stay
    EXPECT_EQ(live(), grown(3));
    VK_BACKEND.wide_configure(480, 60);
    EXPECT_EQ(live(), before) << "a new width frees every surface";
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
    VK_BACKEND.wide_set_target(256);
    VK_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x03E0);
    EXPECT_EQ(live(), grown(1));
    VK_BACKEND.wide_configure(0, 0);
    EXPECT_EQ(live(), before) << "no width frees them too";
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x7C00);
    vk_renderer_shutdown();
    expect_released();
}

// Images take the first memory type they may use that is device-local, the
// vertex and staging buffers the first the CPU can write coherently; a device
// without such a type gets no context.
TEST_F(VkContext, MemoryComesFromTheFirstAllowedTypeWithTheWantedProperties)
{
    constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                    HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                    HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    struct Case {
        const char* name;
        std::vector<VkMemoryPropertyFlags> types;
        uint32_t allowed;
        const char* reason;  // the failure, null when it works
        uint32_t images, buffers;
        uint32_t later_images = 0;  // nonzero: what the images after the VRAM image may use
    } cases[] = {
        {"one type for everything", {DL | HV | HC}, 0b1, nullptr, 1u << 0, 1u << 0},
        {"the first fitting type that is allowed", {DL | HV | HC, HV, DL, HV | HC, DL | HV | HC}, 0b11110, nullptr,
         1u << 2, 1u << 3},
        {"the last type", {HV | HC, DL}, 0b11, nullptr, 1u << 1, 1u << 0},
        {"no device-local type", {HV | HC}, 0b1, "no device-local memory", 0, 0},
        {"a device-local type not allowed", {HV | HC, DL}, 0b01, "no device-local memory", 0, 0},
        {"no coherent type for the CPU", {DL, HV}, 0b11, "vertex buffer memory failed", 1u << 0, 0},
        {"no device-local type for the raw mirror", {DL | HV | HC, HV | HC}, 0b11, "image memory alloc failed", 1u << 0, 0,
         0b10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *fake_ = fake_vk::State{};
        fake_->knobs.nmemtypes = uint32_t(c.types.size());
        for (size_t i = 0; i < c.types.size(); ++i) fake_->knobs.memtypes[i] = c.types[i];
        fake_->knobs.memtype_bits = c.allowed;
        fake_->knobs.later_image_memtype_bits = c.later_images;
        power_on(2);
        std::string said;
        const int ok = init(nullptr, &said);
        if (c.reason) {
            EXPECT_EQ(ok, 0) << said;
            EXPECT_EQ(reasons(said), std::vector<std::string>{c.reason}) << said;
        } else {
            ASSERT_EQ(ok, 1) << said;
            // The renderer works from that memory: a drawn pixel and a CPU write read back.
            gp0({0x02FF0000, xy(96, 96), xy(16, 16)});
            gp0({0xA0000000, xy(200, 10), xy(2, 1), 0x03E0001F});
            vk_renderer_sync_cpu();
            EXPECT_EQ(px(104, 104), 0x7C00);
            EXPECT_EQ(px(200, 10), 0x001F);
            EXPECT_EQ(px(201, 10), 0x03E0);
        }
        EXPECT_EQ(fake_->record.image_memtypes, c.images);
        EXPECT_EQ(fake_->record.buffer_memtypes, c.buffers);
        vk_renderer_shutdown();
        expect_released();
    }
}

// The stencil holds the mask bit: the depth-stencil format is D24S8 where it
// can be an attachment, else D32S8, and D24S8 again when neither says it can.
TEST_F(VkContext, TheDepthStencilFormatIsTheFirstThatCanBeAnAttachment)
{
    struct Case {
        VkFormat hidden[2];
        VkFormat chosen;
    } cases[] = {
        {{VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED}, VK_FORMAT_D24_UNORM_S8_UINT},
        {{VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_UNDEFINED}, VK_FORMAT_D32_SFLOAT_S8_UINT},
        {{VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}, VK_FORMAT_D24_UNORM_S8_UINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.hidden[0]) * 1000 + int(c.hidden[1]));
        *fake_ = fake_vk::State{};
        fake_->knobs.no_ds_attachment[0] = c.hidden[0];
        fake_->knobs.no_ds_attachment[1] = c.hidden[1];
        power_on(2);
        std::string said;
        ASSERT_EQ(init(nullptr, &said), 1) << said;
        EXPECT_EQ(vkr::g_ctx.ds_format, c.chosen);
        EXPECT_EQ(fake_->record.ds_format, c.chosen) << "the depth-stencil image";
        vk_renderer_shutdown();
        expect_released();
    }
}

// The swapchain's format, present mode, image count and extent, from what the
// surface offers.
TEST_F(VkContext, TheSwapchainTakesWhatTheSurfaceOffers)
{
    if (!window()) GTEST_SKIP() << "no window";
    constexpr VkSurfaceFormatKHR kUnorm{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        kSrgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
        kUnormLinear{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
    constexpr VkPresentModeKHR kFifo = VK_PRESENT_MODE_FIFO_KHR, kMailbox = VK_PRESENT_MODE_MAILBOX_KHR,
                               kImmediate = VK_PRESENT_MODE_IMMEDIATE_KHR, kRelaxed = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    struct Case {
        const char* name;
        bool formats_set;
        std::vector<VkSurfaceFormatKHR> formats;
        VkFormat format;
        int present_mode_req;
        std::vector<VkPresentModeKHR> modes;
        VkPresentModeKHR mode;
        uint32_t min_images, max_images;  // 0, 0: the driver's
        uint32_t images;                  // asked for; 0: the driver's minimum + 1
        bool extent_undefined;
        VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    } cases[] = {
        {"the plain format second", true, {kSrgb, kUnorm}, VK_FORMAT_B8G8R8A8_UNORM, 1, {kFifo, kMailbox}, kMailbox,
         0, 0, 0, false},
        {"no plain format", true, {kSrgb}, VK_FORMAT_B8G8R8A8_SRGB, 1, {kFifo, kImmediate}, kFifo, 0, 0, 0, false},
        {"the plain format seventeenth", true,
         {kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb,
          kSrgb, kUnorm},
         VK_FORMAT_B8G8R8A8_SRGB, 0, {kFifo, kImmediate}, kImmediate, 0, 0, 0, false},
        {"the plain format sixteenth", true,
         {kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb, kSrgb,
          kUnorm},
         VK_FORMAT_B8G8R8A8_UNORM, 0, {kFifo, kMailbox}, kFifo, 0, 0, 0, false},
        {"no format listed", true, {}, VK_FORMAT_B8G8R8A8_UNORM, -1, {kMailbox}, kMailbox, 0, 0, 0, false},
        // The plain format only counts with the non-linear colour space; the first listed then comes with its own.
        {"the plain format in another colour space first", true, {kUnormLinear, kSrgb}, VK_FORMAT_B8G8R8A8_UNORM, 1,
         {kFifo}, kFifo, 0, 0, 0, false, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT},
        {"the plain format in another colour space second", true, {kSrgb, kUnormLinear}, VK_FORMAT_B8G8R8A8_SRGB, 1,
         {kFifo}, kFifo, 0, 0, 0, false},
        {"the wanted mode ninth", false, {}, VK_FORMAT_UNDEFINED, 1,
         {kRelaxed, kRelaxed, kRelaxed, kRelaxed, kRelaxed, kRelaxed, kRelaxed, kFifo, kMailbox}, kFifo, 0, 0, 0,
         false},
        {"the wanted mode eighth", false, {}, VK_FORMAT_UNDEFINED, 0,
         {kRelaxed, kRelaxed, kRelaxed, kRelaxed, kRelaxed, kRelaxed, kFifo, kImmediate}, kImmediate, 0, 0, 0, false},
        {"no limit on the images", false, {}, VK_FORMAT_UNDEFINED, 1, {kMailbox}, kMailbox, 2, 0, 3, false},
        {"a limit below the minimum + 1", false, {}, VK_FORMAT_UNDEFINED, 1, {kMailbox}, kMailbox, 3, 3, 3, false},
        {"a limit above it", false, {}, VK_FORMAT_UNDEFINED, 1, {kMailbox}, kMailbox, 3, 5, 4, false},
        {"a limit at it", false, {}, VK_FORMAT_UNDEFINED, 1, {kMailbox}, kMailbox, 2, 3, 3, false},
        {"the window decides the extent", false, {}, VK_FORMAT_UNDEFINED, 1, {kMailbox}, kMailbox, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *fake_ = fake_vk::State{};
        fake_vk::Knobs& k = fake_->knobs;
        k.formats_set = c.formats_set;
        k.nformats = uint32_t(c.formats.size());
        for (size_t i = 0; i < c.formats.size(); ++i) k.formats[i] = c.formats[i];
        k.modes_set = true;
        k.nmodes = uint32_t(c.modes.size());
        for (size_t i = 0; i < c.modes.size(); ++i) k.modes[i] = c.modes[i];
        k.caps_set = c.min_images != 0;
        k.min_images = c.min_images;
        k.max_images = c.max_images;
        k.extent_undefined = c.extent_undefined;
        vk_renderer_set_present_mode(c.present_mode_req);
        power_on(2);
        std::string said;
        ASSERT_EQ(init(window(), &said), 1) << said;
        const VkSwapchainCreateInfoKHR& sc = fake_->record.swapchain;
        if (c.format != VK_FORMAT_UNDEFINED) {
            EXPECT_EQ(sc.imageFormat, c.format);
            EXPECT_EQ(vkr::g_ctx.sc_format, c.format);
            EXPECT_EQ(sc.imageColorSpace, c.colour_space);
        }
        EXPECT_EQ(sc.presentMode, c.mode);
        if (c.images) {
            EXPECT_EQ(sc.minImageCount, c.images);
        } else {
            VkSurfaceCapabilitiesKHR caps{};
            p_vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vkr::g_ctx.phys, vkr::g_ctx.surface, &caps);
            EXPECT_EQ(sc.minImageCount, caps.minImageCount + 1);
        }
        EXPECT_EQ(sc.imageExtent.width, uint32_t(kW));
        EXPECT_EQ(sc.imageExtent.height, uint32_t(kH));
        EXPECT_EQ(vkr::g_ctx.sc_extent[0], kW);
        EXPECT_EQ(vkr::g_ctx.sc_extent[1], kH);
        vk_renderer_shutdown();
        expect_released();
    }
}

// Every image barrier the renderer records, from making its images through
// drawing, copying, uploading, reading back, wide surfaces and each way of
// presenting, names the layout the image is in, makes the writes before it
// available to what follows, and is framebuffer-global. Lavapipe runs commands
// in order and keeps every layout's contents, so its pixels cannot show a
// barrier that breaks these; the layer checks what another driver would lose.
TEST_F(VkContext, EveryImageBarrierKeepsTheContentsAndHandsOnTheWrites)
{
    std::string said;
    ASSERT_EQ(init(window(), &said), 1) << said;
    Gp0Stream s;
    corpus_textures(s);
    for (const CorpusCase& c : gp0_corpus()) c.build(s);
    gp0(s.words);
    vk_renderer_sync_cpu();
    gp0({0xA0000000, xy(200, 10), xy(2, 1), 0x03E0001F});  // a CPU write after the read-back, then a draw
    gp0({0x02FF0000, xy(96, 96), xy(16, 16)});
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.wide_clear(0, 0, 240, 0x001F);
    VK_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x03E0);
    if (window()) {
        const std::vector<uint32_t> pic(64 * 120, 0xFF00FF00u);
        for (int blit : {0, 1}) {
            SCOPED_TRACE(blit ? "blit" : "present pass");
            vkr::g_ctx.pp_failed = uint8_t(blit);
            EXPECT_EQ(vk_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
            EXPECT_EQ(vk_renderer_present_hold_last(), 1);
            EXPECT_EQ(vk_renderer_present_wide(0, 0, 240, 0), 1);
            vk_renderer_present_cpu(pic.data(), 64, 120, 0, 0);
            vk_renderer_present_blank();
        }
        vkr::g_ctx.pp_failed = 0;
    }
    vk_renderer_sync_cpu();
    EXPECT_EQ(px(104, 104), 0x7C00);
    EXPECT_EQ(px(201, 10), 0x03E0);
    vk_renderer_shutdown();
    expect_released();
    EXPECT_GT(fake_->record.image_barriers, 20);
    EXPECT_EQ(fake_->record.bad_barriers, 0) << fake_->record.first_bad_barrier;
}

// Memory a driver hands out may hold anything (here every bit of it is set):
// the VRAM images start black with no pixel masked, and so does each wide
// surface, whose depth-stencil (the mask bit) is cleared with it.
TEST_F(VkContext, FreshImagesAreClearedWhateverTheirMemoryHeld)
{
    fake_->knobs.dirty_memory = true;
    std::string said;
    ASSERT_EQ(init(nullptr, &said), 1) << said;
    const auto green_rect = [](int x0, int y0, int x1, int y1) {
        VK_BACKEND.draw_flat_triangle(x0, y0, x1, y0, x0, y1, 0x03E0);
        VK_BACKEND.draw_flat_triangle(x1, y0, x0, y1, x1, y1, 0x03E0);
    };
    VK_BACKEND.set_mask_bits(0, 1);
    green_rect(100, 100, 120, 110);  // drawn only where the mask bit is clear
    VK_BACKEND.set_mask_bits(0, 0);
    vk_renderer_sync_cpu();
    EXPECT_EQ(px(110, 105), 0x03E0);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{99, 105}, std::pair{600, 300}, std::pair{1023, 511}})
        EXPECT_EQ(px(x, y), 0) << x << "," << y;

    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.set_mask_bits(0, 1);
    green_rect(-40, 300, -10, 310);  // in the left margin: only the surface sees it
    VK_BACKEND.set_mask_bits(0, 0);
    std::vector<uint32_t> row(426);
    ASSERT_EQ(VK_BACKEND.render_wide_display(row.data(), 426 * 4, 0, 305, 1), 426);
    EXPECT_EQ(row[20], 0xFF00F800u) << "a masked draw into the fresh surface";
    EXPECT_EQ(row[300], 0xFF000000u);
    ASSERT_EQ(VK_BACKEND.render_wide_display(row.data(), 426 * 4, 0, 0, 1), 426);
    EXPECT_EQ(row[0], 0xFF000000u);
    EXPECT_EQ(row[425], 0xFF000000u);
    vk_renderer_shutdown();
    expect_released();
}

// Each synchronisation ends the work command buffer's life: the next piece of
// work gets a new one, and however often the CPU reads VRAM back the pool holds
// no more than the frames' buffers and the one being recorded.
TEST_F(VkContext, TheWorkCommandBufferGoesWithEachSynchronisation)
{
    std::string said;
    ASSERT_EQ(init(nullptr, &said), 1) << said;
    for (int i = 0; i < 40; ++i) {
        const int red = i % 31 + 1;
        gp0({0x20000000u | uint32_t(8 * red), xy(16 * i, 0), xy(16 * i + 16, 0), xy(16 * i, 16)});
        vk_renderer_sync_cpu();
        EXPECT_EQ(px(16 * i + 2, 2), red) << i;
        EXPECT_LE(fake_->record.command_buffers, vkr::kFrames + 1) << i;
    }
    EXPECT_GE(fake_->record.calls[3], 40) << "a command buffer for each read-back";
    vk_renderer_shutdown();
    expect_released();
}

// A read-back whose staging buffer cannot be had (no buffer, no memory, no
// binding, no mapping) leaves the CPU copy as it was and is still owed: the
// next read brings the GPU's picture, and nothing made for the failed one is left.
TEST_F(VkContext, AReadBackWithoutAStagingBufferIsOwedToTheNextRead)
{
    std::string said;
    ASSERT_EQ(init(nullptr, &said), 1) << said;
    vkr::vk_gpu_sync_internal();
    vkr::staging_destroy_all();  // else the first upload's cached buffers would serve the read-back
    const auto calls = [&](const char* name) -> int& {
        for (size_t i = 0; i < std::size(fake_vk::kCounted); ++i)
            if (std::string(fake_vk::kCounted[i]) == name) return fake_->record.calls[i];
        return fake_->record.calls[31];
    };
    gp0({0x200000F8, xy(0, 0), xy(16, 0), xy(0, 16)});
    for (const char* step : {"vkCreateBuffer", "vkAllocateMemory", "vkBindBufferMemory", "vkMapMemory"}) {
        SCOPED_TRACE(step);
        fake_->knobs.fail = step;
        fake_->knobs.fail_nth = calls(step) + 1;
        vk_renderer_sync_cpu();
        fake_->knobs.fail = nullptr;
        EXPECT_EQ(px(2, 2), 0) << "the CPU copy is kept";
        EXPECT_EQ(vkr::g_ds.gpu_dirty, 1) << "the read is still owed";
    }
    vk_renderer_sync_cpu();
    EXPECT_EQ(px(2, 2), 0x001F);
    EXPECT_EQ(vkr::g_ds.gpu_dirty, 0);
    vk_renderer_shutdown();
    expect_released();
}

}  // namespace
