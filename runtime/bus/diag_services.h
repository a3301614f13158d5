#pragma once
// What the machine core needs of diagnostics and the debug command server.
// The diagnostics library installs its functions; the defaults record nothing.
// Slots marked "hot" sit on the RAM access path and stay null until installed.
#include <cstdint>

struct CPUState;
struct GuestTcb;

extern "C" {

typedef uint32_t (*GuestWordReader)(uint32_t address, void* context);

struct PsxDiagServices {
    void (*debug_server_trace_mmio_read)(uint32_t address, uint32_t value, int width);
    void (*debug_server_trace_mmio_write)(uint32_t address, uint32_t value, int width);
    void (*debug_server_trace_ram_read_watch)(uint32_t offset, uint32_t value);  // hot
    void (*parity_trace_note_write)(uint32_t offset, uint32_t width, uint32_t pc); // hot
    int (*card_data_writes_check)(uint32_t offset, uint32_t value, int width);    // hot
    void (*device_trace_note)(uint32_t kind, uint32_t value);
    void (*psx_fatal_halt)(const char* reason);
    uint32_t (*crash_trace_dispatch_seq_get)(void);
    uint32_t (*crash_trace_dispatch_ring_get)(uint32_t index);
    uint32_t (*debug_guest_ra)(void);
    void (*debug_server_log_restore_event)(uint32_t kind, void* context, GuestTcb* a, GuestTcb* b, uint32_t value);
    void (*debug_server_log_thread_event)(uint32_t kind, void* context, GuestTcb* a, GuestTcb* b, uint32_t value);
    void (*debug_server_poll)(void);
    void (*debug_server_wait_if_paused)(void);
    void (*event_ring_record)(int32_t kind, int32_t arg);
    void (*event_ring_record_aux)(int32_t kind, uint32_t code, uint32_t value);
    void (*gpu_timeline_note)(uint32_t kind, uint32_t a, uint32_t b);
    int (*parity_trace_is_armed)(void);
    void (*parity_trace_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                                GuestWordReader reader, void* context);
    void (*psx_crash_trace_dump)(const char* reason);
    void (*psx_interp_preload_close)(void);
    void (*psx_publish_note)(int32_t kind, uint32_t a, uint32_t b);
    void (*psx_unknown_dispatch_record)(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
    // Every dispatch to a guest function while a dispatch watch is set.  // hot
    int (*debug_server_dirty_break_maybe_pause)(uint32_t target, const CPUState* cpu);
};

extern PsxDiagServices g_diag_services;
// Whether register reads are traced (a read trace other than the default is installed).
extern int32_t g_diag_register_reads_traced;
// The CPU context registered with the debug server, null until registered.
extern CPUState* debug_cpu_ptr;
// The guest function being run, as native code and the interpreter last named it.
extern uint32_t g_debug_current_func_addr;
// Called once at game start by the BIOS phase report; null until installed.
extern void (*g_fntrace_game_entry_hook)(CPUState* cpu, uint32_t pc);

void diag_services_install(const PsxDiagServices* services);
void diag_services_reset_defaults(void);
// The hot slots are switched by their owners while they watch (null: off), so
// the RAM paths pay nothing the rest of the time.
void diag_services_set_ram_read_watch(void (*watch)(uint32_t offset, uint32_t value));
void diag_services_set_parity_write_note(void (*note)(uint32_t offset, uint32_t width, uint32_t pc));
void diag_services_set_card_write_check(int (*check)(uint32_t offset, uint32_t value, int width));
void diag_services_set_dispatch_watch(int (*watch)(uint32_t target, const CPUState* cpu));

// Stops emulation with a reason: a halt with status 1 (runtime/bus/halt.h).
[[noreturn]] void psx_fatal_halt(const char* reason);

}  // extern "C"

// Kinds of the diagnostic event ring (event_ring_record and _aux). A kind's
// meaning depends on its code: the aux records pass the source in the code.
namespace event_kind {
constexpr int32_t IRQ_DELIVERED = 1;     // arg: resume PC
constexpr int32_t IRQ_REFUSED = 2;       // arg: refusal number
constexpr int32_t VBLANK_RAISED = 3;
constexpr int32_t ISTAT_CHANGED = 4;     // arg: I_STAT at a full check
constexpr int32_t DMA_START = 5;         // code: channel, value: CHCR
constexpr int32_t DMA_COMPLETE = 6;      // code: channel, value: CHCR
constexpr int32_t DMA_SCHEDULED = 8;     // code: channel, value: words or list address
constexpr int32_t ARMED = 9;             // a root counter's mode write, or the VBlank edge expected next
constexpr int32_t FIRED = 10;            // a root counter's interrupt, or the VBlank edge
}  // namespace event_kind

// Kinds of the GPU timeline ring (gpu_timeline_note). Two values are packed
// into one word as high * 65536 + low (y and x, or height and width).
namespace timeline_kind {
constexpr uint32_t FIELD = 1;         // a: the odd/even frame flag after the VBlank
constexpr uint32_t DISPLAY_AREA = 2;  // a, b: the display origin
constexpr uint32_t DRAW_AREA = 3;     // a, b: the draw area's top-left corner
constexpr uint32_t LIST_START = 4;    // a: the linked list's address
constexpr uint32_t LIST_END = 5;      // a: nodes, b: words
constexpr uint32_t PRESENT = 6;       // a: the path (1 wide, 2 VRAM or CPU image, 3 software, 4 held image), b: packed
constexpr uint32_t PRESENT_SKIP = 7;  // a: the path of an unchanged picture not shown again, b: packed
constexpr uint32_t FILL = 9;          // a: position word, b: size word (width rounded)
}  // namespace timeline_kind

namespace event_code {
constexpr uint32_t VBLANK = 16;
constexpr uint32_t ROOT_COUNTER_BASE = 0x18;  // + counter number
}  // namespace event_code
