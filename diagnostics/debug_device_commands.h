/*
 * Declares the debug command handlers for the emulated devices, plus two helpers that build JSON
 * text. The handlers share one signature: the request's id and its raw text come in and nothing is
 * returned, so a result or an error cannot be passed back to the caller and the handler has to
 * send it itself. The helpers work on strings instead. debug_dma_trace_json appends to an object
 * its caller has already opened, while widescreen_json returns text to be placed inside a larger
 * reply.
 */
#pragma once
// Handlers of the device families: CD-ROM, interrupts/timers/DMA, the movie
// decoder, the sound processor and audio output, and the serial port.
#include <cstdint>
#include <string>

#include "diagnostics/debug_server.h"

// Appends the newest count DMA trace records as the members "total", "oldest",
// "entries" and "emitted", and the closing brace.
void debug_dma_trace_json(std::string& out, uint64_t count);

// A forward declaration is enough here because the type is only passed by reference. Code that
// reads its members or creates one needs the full definition.
struct GpuWsDebugInfo;

namespace debug_cmd {

// A handler's signature must stay void(int, const char*) if it is to be kept as the same function
// pointer type as the others.
void handle_cdrom_state(int id, const char* request);
void handle_cdrom_sector_dump(int id, const char* request);
void handle_cdrom_sector_history(int id, const char* request);
void handle_cdrom_sector_history_clear(int id, const char* request);
void handle_cdrom_command_history(int id, const char* request);
void handle_cdrom_command_history_clear(int id, const char* request);
void handle_cdrom_trace_dump(int id, const char* request);
void handle_cdrom_trace_clear(int id, const char* request);
void handle_cdrom_instant_rate(int id, const char* request);
void handle_cdrom_bursts(int id, const char* request);
void handle_cdrom_timing(int id, const char* request);

// The dump and clear commands for a trace are separate handlers, so reading a trace and emptying
// it are separate requests.
void handle_irq_state(int id, const char* request);
void handle_vblank_rate(int id, const char* request);
void handle_cycles_to_next_event(int id, const char* request);
void handle_timers_state(int id, const char* request);
void handle_dma_state(int id, const char* request);
void handle_dma_trace_dump(int id, const char* request);
void handle_dma_trace_clear(int id, const char* request);
void handle_dma_cdrom_history(int id, const char* request);
void handle_mdec_state(int id, const char* request);
void handle_mdec_trace(int id, const char* request);
void handle_mdec_trace_clear(int id, const char* request);
void handle_fmv_state(int id, const char* request);
void handle_gte_state(int id, const char* request);
void handle_gpu_ring_stats(int id, const char* request);
void handle_gpu_opcodes(int id, const char* request);
// The widescreen layer's debug record as the "ws" object of the gpu_state reply.
std::string widescreen_json(const GpuWsDebugInfo& w);
void handle_a0_history(int id, const char* request);
void handle_c0_history(int id, const char* request);
void handle_capture_quads(int id, const char* request);
void handle_get_quads(int id, const char* request);
void handle_gpu_frame_dump(int id, const char* request);
void handle_gte_ring_dump(int id, const char* request);
void handle_gte_intpl_dump(int id, const char* request);

void handle_spu_status(int id, const char* request);
void handle_spu_voices(int id, const char* request);
void handle_spu_ram(int id, const char* request);
void handle_spu_events(int id, const char* request);
void handle_spu_events_reset(int id, const char* request);
void handle_audio_stats(int id, const char* request);
void handle_audio_wav(int id, const char* request);
void handle_audio_events(int id, const char* request);

// The window handlers take the same two arguments as the plain trace handlers, so whatever selects
// the window has to come out of the request text.
void handle_sio_state(int id, const char* request);
void handle_sio_arm_audit(int id, const char* request);
void handle_sio_burst_stats(int id, const char* request);
void handle_pace_state(int id, const char* request);
void handle_sio_trace(int id, const char* request);
void handle_sio_trace_window(int id, const char* request);
void handle_sio_irq_dump(int id, const char* request);
void handle_sio_irq_window(int id, const char* request);
void handle_imask_trace(int id, const char* request);

}  // namespace debug_cmd
