#pragma once
// The input route observer: audits that every announced route sample was
// delivered by the serial port unchanged, once per boundary, and records
// checkpoints, PNG frames and the completion of the observed interval in the
// capture directory. A discrepancy ends the process with status 3.
#include <cstdint>
#include <cstdio>

extern "C" {

int input_route_observer_init(uint32_t planned);
int input_route_observer_dualshock_init(uint32_t planned);
int input_route_observer_two_digital_init(uint32_t planned);

void input_route_observer_input(uint16_t word);
void input_route_observer_applied(uint16_t word, int32_t connected, int32_t analog);
void input_route_observer_dualshock_input(uint16_t word, const uint8_t axes[4], uint8_t analog_button);
void input_route_observer_dualshock_applied(uint16_t word, const uint8_t sticks[4], int32_t port2_neutral,
                                            int32_t config_capable, int32_t analog_mode);
void input_route_observer_port2_input(uint16_t word);
void input_route_observer_port2_applied(uint16_t word, int32_t connected, int32_t analog);
void input_route_observer_source_frame(uint32_t frame);

void input_route_observer_boundary(uint32_t boundary, uint64_t host_frame);
void input_route_observer_set_end(uint32_t count);
void input_route_observer_resume(uint32_t count);
uint32_t input_route_observer_terminal_frame(void);
FILE* input_route_observer_output(const char* name);
int input_route_observer_checkpoint_active(void);
int input_route_observer_checkpoint_save(const char* path, uint32_t a, uint32_t b);
int input_route_observer_checkpoint_prepare(void);

// Seams the host fills: bring the displayed picture up to date before a PNG
// frame is taken, and note how the process ended.
void input_route_observer_set_display_sync(void (*sync)(void));
// The debug server's watched-write dump and the device event ring's dump, for
// the files written at the end of the interval.
void input_route_observer_set_diagnostic_dumps(int (*watched_writes)(FILE*, const uint32_t*, uint32_t),
                                               long (*event_ring)(FILE*));
void input_route_observer_set_exit_origin_sink(void (*sink)(const char* origin));
void input_route_observer_note_exit_origin(const char* origin);

void input_route_observer_reset_for_tests(void);

}  // extern "C"
