#pragma once
// The reference timing mode's GPU service model: it owns the GP0 FIFO, a
// draw-time budget and two NTSC raster clocks, and decides at which guest
// cycle each GP0 command runs, so that a route recorded against the
// reference core replays with the same timing. The commands themselves are
// handed to the GPU's dispatch sink. The mode is on for the whole run or not
// at all; while it is off every entry answers its neutral value.
#include <cstdint>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/state_services.h"
#include "runtime/gpu/gpu_source.h"
#include "runtime/hw/source_raster_clock.h"

extern "C" {

// The service clock: the raster clock commands are serviced on, followed by
// the scheduling fields.
struct SourceServiceClock {
    SourceRasterClock raster;
    uint64_t service_cycle;  // serviced up to here
    uint64_t gpu_due;        // next command service
    uint64_t dma_due;        // next DMA service
    uint64_t frame_request;  // raster_cycle at which the frame request latched
    uint32_t frame_armed;
    uint32_t frame_latched;
    uint32_t frame_returns;
};

extern int g_source_gpu_runtime_enabled;

// Puts the model's entries into the machine's service table and registers
// its state-image sections (the mode stays off). Before the GPU starts, so
// that the GPU's dispatch sink reaches the model.
void source_gpu_runtime_install(void);

void source_gpu_runtime_init(void);
int source_gpu_runtime_active(void);
void source_gpu_runtime_set_dispatch_sink(SourceGpuDispatchSink sink);
void source_gpu_runtime_gp0(uint32_t word);
void source_gpu_runtime_gp1(uint32_t word);
void source_gpu_runtime_read(void);
void source_gpu_runtime_dma_write(void);
void source_gpu_runtime_advance(void);
int source_gpu_runtime_ready(void);
uint32_t source_gpu_runtime_status_bits(void);
uint32_t source_gpu_runtime_cycles_to_event(void);
uint32_t source_gpu_runtime_cycles_to_slice_deadline(void);
// Copies the service clock and/or the command state (either may be null).
void source_gpu_runtime_copy(void* clock_out, void* command_out);
void source_gpu_runtime_copy_return(void* clock_out, void* command_out);
int source_gpu_runtime_set_frame_returns(int n);
void source_gpu_runtime_rederive_returns(void);
int source_gpu_service_queue_empty(void);
int source_gpu_service_perturb(const char* what);
void source_gpu_runtime_cpu_boundary(void);

// 1 while a frame request waits for the CPU's next step boundary.
int source_gpu_runtime_frame_latched(void);
// The frame return at boundary cycle c (the boundary work calls it).
void source_gpu_runtime_frame_return(uint64_t c);

// Wire images, little-endian: the two raster records (160 bytes), the
// service wire (384 bytes) and the "SGR1" block (552 bytes). Every reader
// checks the whole image first; a refused image changes nothing.
uint32_t source_gpu_raster_wire_bytes(void);
void source_gpu_raster_wire_write(uint8_t* out);
int source_gpu_raster_wire_read(const uint8_t* data, uint32_t length);
uint32_t source_gpu_service_wire_bytes(void);
void source_gpu_service_wire_write(uint8_t* out);
int source_gpu_service_wire_read(const uint8_t* data, uint32_t length);
int source_gpu_service_parse(const uint8_t* data, uint32_t length, SourceServiceClock* clock,
                             SourceCommandState* command);
uint32_t source_gpu_runtime_snapshot_bytes(void);
void source_gpu_runtime_snapshot_write(uint8_t* out);
int source_gpu_runtime_snapshot_read(const uint8_t* data, uint32_t length, int apply);


// The CPU step-boundary work of the mode.
void cpu_boundary(CPUState* cpu, uint32_t pc, uint64_t cycle);
void compiled_irq_handoff(CPUState* cpu, uint32_t pc);
void cpu_boundary_inner(CPUState* cpu, uint32_t pc, uint64_t cycle);
void source_gpu_runtime_latch_bltz(uint32_t pc, uint32_t taken);
// Clears the BLTZ latch (power-on of the mode).
void source_gpu_boundary_reset(void);

// Frame-return work: the device history since the last call, filed under
// return r (on with PSX_SOURCE_DEVICE_HISTORY_PROBE=1); the state save
// PSX_TAS_SAVE_STATE_AT asks for at r, or one deferred from an earlier return
// without a resume PC; the survey counters (PSX_E_SURVEY=1), printed at exit
// by e_survey_report.
void source_device_history_probe(uint32_t r);
void source_gpu_frame_state_save(CPUState* cpu, uint32_t pc, uint32_t r, uint64_t cycle);
void source_gpu_survey_count(void);
void e_survey_report(void);
// Closes the history files and forgets the deferred save and the survey.
void source_gpu_history_reset(void);

// Tests only: the mode off again, its boundary callback and clock slot released.
void source_gpu_runtime_reset_for_tests(void);

}  // extern "C"

// The model's pieces shared by its files.
namespace source_gpu_model {

struct Model {
    SourceServiceClock clock;
    SourceRasterClock draw;
    SourceCommandState command;
    SourceServiceClock return_clock;
    SourceCommandState return_command;
};
extern Model m;
extern SourceGpuDispatchSink g_sink;

constexpr uint32_t PHASE_IDLE = 0, PHASE_QUAD = 2, PHASE_UPLOAD = 4, PHASE_READOUT = 8;
constexpr uint32_t ERROR_NONE = 0, ERROR_UNSUPPORTED = 1, ERROR_OVERFLOW = 2, ERROR_TIME = 3;
constexpr uint32_t FIFO_WORDS = 32;
constexpr uint32_t SERVICE_STEP = 128;

// Prints "[source-gpu-service] <reason> at <cycle>" and halts with status 2.
[[noreturn]] void fatal(const char* reason);

// The command processor: command lengths, one pass over the FIFO head and
// the triangle cost.
int command_length(uint32_t word);
bool immediate_command(uint32_t op);
void apply_immediate(SourceCommandState& st, uint32_t word);
void command_process(SourceCommandState& st);
int polygon_cost(const SourceCommandState& st, int second);
// Words a transfer of the size word moves: ceil(W * H / 2).
uint32_t transfer_words(uint32_t size);
// Sections 27 and 28 of the state image (empty while the mode is off).
void register_sections();

}  // namespace source_gpu_model
