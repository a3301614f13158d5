#pragma once
// The input route session: the product's identity, the disc roster and the
// console-event executor; admits one route file at start-up, verifies its
// identity, and at every frame boundary runs its events, markers and
// checkpoints and releases its pad samples to the ports.
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct InputRouteHeader;

extern "C" {

// kind, disc number (1..), disc path or null, error buffer; nonzero on success.
typedef int (*InputRouteEventExecutor)(uint8_t kind, uint8_t disc, const char* path, char* error, size_t size);

void input_route_session_set_product(const char* serial, const char* disc_path, const char* bios_path);
void input_route_session_set_disc(const char* serial, const char* disc_path);
int input_route_session_set_disc_roster(const char* const* paths, uint32_t count);
void input_route_session_set_event_executor(InputRouteEventExecutor executor);

int input_route_session_admit(const char* path);
int input_route_session_verify_identity(int hle, int boot_skip);
int input_route_session_identity(InputRouteHeader* out, int hle, int boot_skip, char* error, size_t size);
int input_route_session_asset_digest(const char* path, int* kind, uint8_t digest[32]);
int input_route_session_prefetch_disc_digest(void);

uint32_t input_route_session_port_count(void);
int input_route_session_owns_ports(void);
int input_route_session_armed(void);
int input_route_session_preserves_ports_on_refresh(void);

int input_route_session_recording(void);
int input_route_session_record_begin(const char* path);
void input_route_session_record_input(void);
int input_route_session_request_marker(void);
int input_route_session_record_status(char* buffer, size_t size);

// Per VBlank, first: events, markers and checkpoints. >= 0 ends the process with that status.
int input_route_session_boundary(void);
// Per VBlank, second: the route's port-1 word (-1 none); drives every port it owns.
int input_route_release_override(void);

// The current port-2 word of a two-pad route; 1 when one is loaded.
int input_route_session_release_port2(uint16_t* word);
// Applies the current DualShock sample with this word to pad 0; 0 when no DualShock route is loaded.
int input_route_session_release_dualshock(uint16_t word);

// Drive observation of a console event: tray open, media ready, sectors, tracks.
struct InputRouteDriveObservation {
    uint32_t tray_open, media_ready, sectors, tracks;
};
// The disc-event receipt of a full audit ("disc-events.jsonl"); 1 when none is due or it was written.
int input_route_session_event_receipt(uint8_t kind, uint8_t disc, int result, uint64_t runtime_frame, uint64_t cycle,
                                      const InputRouteDriveObservation* before,
                                      const InputRouteDriveObservation* after, const char* data_path,
                                      int data_path_available, const char* reason);
// A newly created file (it must not exist), opened for writing.
FILE* psx_file_create_new(const char* path);
int input_route_session_event_position(uint32_t* frame, uint32_t* ordinal);

// The session's position: active, owns ports, armed, frame, next marker, next event, all matched, exit after markers.
struct InputRouteSessionCheckpoint {
    uint32_t active, owns_ports, route_armed, frame, next_marker, next_event, all_matched, exit_after_markers;
};
int input_route_session_checkpoint_get(InputRouteSessionCheckpoint* out);
int input_route_session_checkpoint_validate(const InputRouteSessionCheckpoint* position);
int input_route_session_checkpoint_restore(const InputRouteSessionCheckpoint* position, const char* receipts,
                                           size_t length);
int input_route_session_checkpoint_flush(void);

// The admitted "PSXRTI3" route read again from an open file into steps of one kind (131,072 at most); null or
// the reason. Without an admission they refuse.
struct DigitalStep;
struct DualShockStep;
struct TwoPadStep;
const char* input_route_session_read_v3_digital(FILE* f, DigitalStep* steps, uint32_t* step_count,
                                                uint32_t* frame_count);
const char* input_route_session_read_v3_dualshock(FILE* f, DualShockStep* steps, uint32_t* step_count,
                                                  uint32_t* frame_count);
const char* input_route_session_read_v3_two_digital(FILE* f, TwoPadStep* steps, uint32_t* step_count,
                                                    uint32_t* frame_count);
// Pad 0 connected, plain, neutral and able to take configuration commands.
void input_route_admit_cold_p1(void);

// Route samples released so far (the input position of a state save).
uint32_t input_route_session_release_consumed(void);

// Forgets everything (tests).
void input_route_session_reset_for_tests(void);

}  // extern "C"
