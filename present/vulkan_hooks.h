#pragma once
// Hands the Vulkan renderer what it shows over the picture and reports to:
// the on-screen message, volume, rewind panel and recording badge, the video
// telemetry and whether netplay runs.

namespace present {

void vulkan_hooks_install();

}  // namespace present
