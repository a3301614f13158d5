#include "runtime/hle/boot_rom_backend.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file_read.h"
#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/fntrace.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/interpreter.h"

namespace {

BiosImageInfo s_image = {};

const BiosBackend s_backend = {&s_image, psx_boot_rom_run, psx_boot_rom_run_call, nullptr, 0, nullptr, 0, nullptr};

// Interrupts are looked at after every taken control transfer, as the dirty-RAM
// loop does, so a guest that enables them sees them at block boundaries. The
// instruction before it has finished, so a state may be saved or loaded there.
constexpr uint32_t kPumpSite = dirty_dispatch::SITE_CONTROL_TRANSFER;
// Instructions the interpreter may run before coming back here.
constexpr uint32_t kRunLimit = 4096;

}  // namespace

extern "C" {

int32_t psx_boot_rom_register(const char* image_path)
{
    if (!image_path) return 0;
    std::vector<uint8_t> bytes;
    if (psx::read_file_bounded(image_path, BOOT_ROM_IMAGE_BYTES, bytes, nullptr) != psx::FileReadStatus::Ok) return 0;
    if (bytes.size() != BOOT_ROM_IMAGE_BYTES) return 0;
    uint32_t wordsum = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, bytes.data() + i, 4);
        wordsum += w;
    }
    s_image = {};
    s_image.size = BOOT_ROM_IMAGE_BYTES;
    s_image.crc32 = crc32_compute(bytes.data(), bytes.size());
    s_image.image_wordsum = wordsum;
    s_image.sha256 = "";
    s_image.image_id = BOOT_ROM_IMAGE_ID;
    s_image.bundled = 1;
    return psx_bios_register(&s_backend);
}

const BiosBackend* psx_boot_rom_backend(void) { return &s_backend; }

void psx_boot_rom_run(CPUState* cpu, uint32_t pc) { psx_boot_rom_run_call(cpu, pc, 0); }

// Interpreted code calls every function it cannot interpret in place through
// here: a callee that ran on after its return would nest every later call
// one level deeper on the host stack.
void psx_boot_rom_run_call(CPUState* cpu, uint32_t pc, uint32_t ret)
{
    for (;;) {
        uint32_t next = pc + 4;
        int32_t r;
        if (interp_fast_path_ready(exec_reference_timing_active())) {
            InterpRun run;
            // Until the game starts, every jump comes back here so its entry is
            // seen; code entering an overlay comes back so its entry is noted.
            const uint32_t transfers = fntrace_game_start_pending() ? INTERP_TRANSFERS_NONE : INTERP_TRANSFERS_ANY;
            InterpRunLimits limits{kRunLimit, ret, transfers, 1, 0, nullptr};
            if (g_overlay_loader_installed) limits.entry_pages = dirty_ram_overlay_entry_pages();
            interp_run_fast(cpu, pc, limits, &run);
            pc = run.pc;
            next = run.next;
            r = run.result;
        } else {
            r = exec_one(cpu, pc, &next);
        }
        interp_halt_if_unsupported();
        ++g_dirty_ram_insns_run;
        const uint32_t from = pc;
        if (r == 0) {
            pc = next;
            if (ret && pc == ret) break;
            dirty_ram_overlay_entry(cpu, from, pc, 0);
            // A fast run hands back a jump it did not follow as its next address.
            if (fntrace_game_start_pending()) fntrace_maybe_mark_game_started(cpu, pc);
            continue;
        }
        pc = cpu->pc;
        if (pc == 0) return;
        // The boot ROM enters the game's program by a jump, so the game starts at one of these.
        fntrace_maybe_mark_game_started(cpu, pc);
        dirty_ram_pump_at(cpu, pc, kPumpSite);
        if (cpu->pc) pc = cpu->pc;
        else cpu->pc = pc;
        if (ret && pc == ret) break;
        // Native code is off here: an overlay entry is only noted for the capture.
        dirty_ram_overlay_entry(cpu, from, pc, 0);
    }
    cpu->pc = 0;
}

}  // extern "C"
