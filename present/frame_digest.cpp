/*
 * Writes one line of counters and checksums per tick to the file the environment names, and does
 * nothing when none is set or it cannot be opened. The setting is looked up on the first tick and
 * kept until a reset.
 */
#include "present/frame_digest.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/hw/clock.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace present {

namespace {

bool s_read = false;
std::FILE* s_file = nullptr;

}  // namespace

void frame_digest_tick(uint64_t frame)
{
    if (!s_read) {
        s_read = true;
        const char* path = std::getenv("PSX_FRAME_DIGEST");
        if (path && *path) {
            s_file = std::fopen(path, "w");
            if (!s_file) std::fprintf(stderr, "lumivane: cannot write frame digests to %s\n", path);
        }
    }
    if (!s_file) return;
    const uint32_t ram = crc32_compute(memory_get_ram_ptr(), memory_get_ram_bytes());
    // Must come before the VRAM checksum, so that drawing done by the renderer is in the memory
    // being hashed.
    if (gl_renderer_render_thread_active()) gl_renderer_sync_cpu();
    const uint32_t vram = crc32_compute(gpu_get_vram(), gpu_get_vram_bytes());
    std::fprintf(s_file, "frame %llu cycle %llu io %llu stores %llu ram %08X vram %08X\n", (unsigned long long)frame,
                 (unsigned long long)psx_get_cycle_count(), (unsigned long long)g_mmio_access_count,
                 (unsigned long long)g_guest_store_count, ram, vram);
    // Flushed per line, so a run that ends abruptly keeps its finished lines.
    std::fflush(s_file);
}

void frame_digest_reset()
{
    if (s_file) std::fclose(s_file);
    s_file = nullptr;
    s_read = false;
}

}  // namespace present
