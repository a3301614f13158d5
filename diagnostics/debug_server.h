#pragma once
// The local debug command server: one request line per loopback connection,
// answered by the emulation thread at its next poll point.
#include <cstddef>
#include <cstdint>

extern "C" {

constexpr int kDebugServerDefaultPort = 4370;
constexpr size_t kDebugRequestMax = 8191;

// Listens on 127.0.0.1 (a positive port replaces the previous one) and
// installs the poll with the machine core. Failures are printed and kept
// for debug_server_get_status.
void debug_server_init(int port);
// Runs a pending request on the calling (emulation) thread.
void debug_server_poll(void);
void debug_server_shutdown(void);
void debug_server_get_status(int* listening, int* port, int* last_error);
int debug_server_is_connected(void);
uint64_t debug_server_get_tcp_stall_ms(void);
uint64_t debug_server_get_tcp_drops(void);

// Append one line to the reply of the running command; outside a command they do nothing.
void debug_server_send_line(const char* text);
void debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text behind a member's quoted key, its blanks and colon; null when absent.
const char* json_member_value(const char* request, const char* key);
// Copies the value of the member named key into out; null when the quoted key
// does not occur. A bare decimal value comes back as 0x-hexadecimal text.
char* json_get_str(const char* request, const char* key, char* out, int size);
// The integer member reader: strtol base 0 of the value, else the default.
int json_get_int(const char* request, const char* key, int fallback);

typedef void (*DebugCommandHandler)(int id, const char* request);
struct DebugCommand {
    const char* name;
    DebugCommandHandler handler;
};
// The command table, ending with a row whose name is null.
extern const DebugCommand s_commands[];

}  // extern "C"
