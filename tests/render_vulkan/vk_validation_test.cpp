// The renderer's own tests again, under the Khronos validation layer: every
// Vulkan call they make must be valid usage.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Runs this same test binary again as a child process with the layer switched on, captures its
// output, and fails if the child fails or a validation error was printed.
TEST(VkValidation, TheLayerReportsNoErrors)
{
    if (!std::filesystem::exists("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json"))
        GTEST_SKIP() << "the Vulkan validation layer is not installed";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter leaves this test out, so the child cannot start itself again; 2>&1 is needed
    // because popen's pipe carries only stdout.
    const std::string cmd = "VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation '" + self +
                            "' --gtest_filter='Corpus/*1x:VkCoherence.*:VkWide.*:VkBatch.*:VkPresentWindow.*' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = pclose(p);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    // The child can exit with 0 despite layer messages, so the text is searched too.
    const size_t at = out.find("Validation Error");
    EXPECT_EQ(at, std::string::npos) << out.substr(at == std::string::npos ? 0 : at, 2000);
}
