// Debug commands for finding overlays by hand: the RAM regions the game wrote
// after boot dumped to files named by their CRC, the device scheduler's event
// stepping for bisecting timing faults, and the static dispatcher query.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "diagnostics/debug_kernel_commands.h"
#include "diagnostics/debug_reply.h"
#include "platform/atomic_write.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/clock.h"

namespace debug_cmd {

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr size_t kDumpReplyMax = 64 * 1024;

bool page_written(uint32_t page)
{
    return (dirty_ram_get_bitmap_word(page / 32) >> (page % 32)) & 1;
}

}  // namespace

void handle_overlay_static_entries(int id, const char*)
{
    debug_reply_error(id, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

void handle_overlay_native_event_granularity(int id, const char* request)
{
    char mode[32];
    if (!json_get_str(request, "mode", mode, sizeof mode)) return debug_reply_error(id, "missing mode (conservative|normal)");
    g_event_step_conservative = std::string_view(mode) == "conservative" ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                          g_event_step_conservative ? "conservative" : "normal");
}

void handle_overlay_dump(int id, const char* request)
{
    char lo_text[32], dir[512];
    const uint32_t lo = json_get_str(request, "lo", lo_text, sizeof lo_text)
                            ? uint32_t(std::strtoul(lo_text, nullptr, 0))
                            : 0x98000u;
    // The dump lands inside the working directory, like every file a command writes.
    if (!debug_output_path(id, request, "overlays", dir, sizeof dir, "dir")) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) return debug_reply_error(id, "cannot create the dump folder");

    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t pages = 32 * dirty_ram_get_bitmap_word_count();
    const uint32_t ram_pages = memory_get_ram_bytes() / kPageBytes;
    const uint32_t end = pages < ram_pages ? pages : ram_pages;
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"regions\":[", id);
    int listed = 0;
    for (uint32_t page = lo / kPageBytes; ram && page < end;) {
        if (!page_written(page)) {
            ++page;
            continue;
        }
        const uint32_t first = page;
        while (page < end && page_written(page)) ++page;
        const uint32_t addr = first * kPageBytes, size = (page - first) * kPageBytes;
        const uint32_t crc = crc32_compute(ram + addr, size);
        char name[16];
        std::snprintf(name, sizeof name, "%08X.bin", crc);
        // A region that did not reach the disk is not reported as dumped.
        if (!psx::atomic_write_file(std::filesystem::path(dir) / name,
                                    std::string_view(reinterpret_cast<const char*>(ram + addr), size), nullptr))
            return debug_reply_error(id, "cannot write a dumped region");
        std::string entry;
        json_append(entry, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}",
                    listed ? "," : "", addr, size, crc, name);
        if (r.size() + entry.size() + 4 > kDumpReplyMax) continue;
        r += entry;
        ++listed;
    }
    r += "]}\n";
    debug_server_send_line(r.c_str());
}

}  // namespace debug_cmd
