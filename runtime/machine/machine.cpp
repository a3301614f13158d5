/*
 * Brings up the machine in two steps: memory with its BIOS image first, then the devices, started
 * in one fixed sequence. Along the way these functions tie subsystems together, handing out hooks
 * for device stores and clock restores, and a query that tells two of the devices whether the CPU
 * is inside an exception. An environment variable can switch on a source GPU model as part of the
 * device step.
 */
#include "runtime/machine/machine.h"

#include <cstdlib>
#include <cstring>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/hle/bios_store_guards.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/state/memory_sections.h"

namespace {
void rebase_interrupt_pump() { dirty_ram_irq_ambient_resync_after_restore(); }
}  // namespace

extern "C" {

int machine_memory_init(const uint8_t* bios, size_t size, const char* name)
{
    // A refused image returns before any hook is installed or tracking state is reset.
    if (!memory_init(bios, size, name)) return 0;
    memory_sections_register();
    interrupts_set_registers(0, 0);
    dirty_ram_reset_for_boot();
    psx_kernel_bless_reset_for_boot();
    psx_bios_store_guards_install();
    // DMA and host stores leave precise vertices of the words they overwrite stale.
    ram_watch_set_device_store_hook(pgxp_invalidate_word);
    // A state load must restart idle-skip watches and the interpreter's pump from the restored counter.
    static const PsxClockRestoreHooks restore = {psx_idle_skip_resync_after_restore, rebase_interrupt_pump};
    // The table is static because its address is handed over here and must not point into a
    // finished stack frame.
    psx_clock_restore_hooks_install(&restore);
    return 1;
}

void machine_devices_init(const char* disc_path)
{
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    interrupt_delivery_reset();
    interrupts_timing_wire_register();
    interrupts_set_exception_probe(psx_get_in_exception);
    dirty_ram_checkpoint_init();
    psx_scheduler_register_section();
    sio_init();
    psx_event_step_conservative_env_init();
    psx_precise_slice_init_from_env();
    const char* model = std::getenv("PSX_GPU_DMA_MODEL");
    // Only an exact match selects this model; an unset variable or other text skips the block.
    if (model && std::strcmp(model, "calderine-2.2.2-bounded-quad") == 0) {
        const char* field = std::getenv("PSX_INPUT_ROUTE_FIELD_MODEL");
        // The model is tied to one raster setting, so an unset variable halts just as a wrong one
        // does.
        if (!field || std::strcmp(field, "calderine-2.2.2-ntsc-raster") != 0)
            psx_fatal_halt("source GPU model requires the source NTSC raster selector");
        g_state_services.source_gpu_runtime_init();
    }
    spu_init();
    // A null path would keep an image mounted by an earlier session: the machine starts empty instead.
    cdrom_init(disc_path ? disc_path : "");
    cdrom_set_exception_probe(psx_get_in_exception);
}

}  // extern "C"
