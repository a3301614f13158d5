#include "diagnostics/debug_input.h"
#include "diagnostics/guest_records.h"
#include "diagnostics/debug_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/event_ring.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/gpu_timeline.h"
#include "diagnostics/host_profiler.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/diag_services.h"

namespace {

constexpr size_t kReplyStart = 65536;
constexpr size_t kReplyLimit = size_t(64) << 20;
constexpr size_t kSendChunk = size_t(1) << 20;
constexpr int kWaitMs = 200;
constexpr int kBusySeconds = 30;
// A client that has not finished its line after this many waits is dropped,
// so one idle connection cannot hold the server.
constexpr int kRequestWaits = 25;
constexpr int kSendTimeoutMs = 2000;
constexpr uint64_t kSendBudgetMs = 15000;

const char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
const char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

// Hand-off between the I/O thread and the emulation thread. A request that
// timed out is dropped while still pending, or its reply discarded when it was
// already running, so a late reply never reaches the next client.
enum HandOff : int { IDLE = 0, PENDING = 1, READY = 2, RUNNING = 3 };

int s_port = kDebugServerDefaultPort;
int s_listen = -1;
int s_listen_err = 0;
std::atomic<int> s_io_running{0};
std::thread s_io_thread;
std::mutex s_io_mutex;
std::condition_variable s_io_resp_cv;
std::atomic<int> s_io_state{IDLE};
bool s_abandoned = false;
char s_io_req[kDebugRequestMax + 1];
bool s_started = false;
bool s_in_command = false;
char* s_resp_buf = nullptr;
size_t s_resp_len = 0;
size_t s_resp_cap = 0;
std::atomic<uint64_t> s_tcp_send_stall_ms{0};

uint64_t now_ms()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool is_loopback_peer(int fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return false;
    return (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

bool set_blocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Sends on a blocking socket with a per-send time-out and a whole-reply budget;
// a closed peer ends the reply without a signal.
void send_all_blocking(int fd, const char* data, size_t length)
{
    const uint64_t start = now_ms();
    const int flags = fcntl(fd, F_GETFL);
    set_blocking(fd, true);
    timeval tv{kSendTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (length > 0) {
        if (now_ms() - start > kSendBudgetMs) break;
        const ssize_t n = send(fd, data, length < kSendChunk ? length : kSendChunk, MSG_NOSIGNAL);
        if (n <= 0) break;
        data += n;
        length -= size_t(n);
    }
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
    s_tcp_send_stall_ms += now_ms() - start;
}

// Reads the request line: up to the first LF, or the first kDebugRequestMax
// bytes. False when the peer closed, failed, dawdled or the server stops.
bool read_request(int fd, char* out)
{
    size_t have = 0;
    int waits = 0;
    while (s_io_running.load()) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kWaitMs);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) {
            if (++waits >= kRequestWaits) return false;
            continue;
        }
        const ssize_t n = recv(fd, out + have, kDebugRequestMax - have, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        if (char* lf = static_cast<char*>(std::memchr(out + have, '\n', size_t(n)))) {
            *lf = '\0';
            return true;
        }
        have += size_t(n);
        if (have >= kDebugRequestMax) {
            out[kDebugRequestMax] = '\0';
            return true;
        }
    }
    return false;
}

void serve(int fd)
{
    static char request[kDebugRequestMax + 1];
    if (!read_request(fd, request)) return;
    if (size_t n = std::strlen(request); n > 0 && request[n - 1] == '\r') request[n - 1] = '\0';
    if (std::strstr(request, "\"ping\"")) {
        send_all_blocking(fd, kPong, sizeof kPong - 1);
        return;
    }

    std::unique_lock<std::mutex> lock(s_io_mutex);
    int timed_out = 0;
    // A late request that is still running holds the slot until it ends.
    while (s_io_state.load() != IDLE && s_io_running.load() && timed_out < kBusySeconds)
        if (s_io_resp_cv.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) ++timed_out;
    if (s_io_state.load() == IDLE) {
        std::memcpy(s_io_req, request, sizeof s_io_req);
        s_io_state = PENDING;
        while (s_io_state.load() != READY && s_io_running.load() && timed_out < kBusySeconds)
            if (s_io_resp_cv.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout) ++timed_out;
    }
    const int state = s_io_state.load();
    if (state == READY) {
        // The reply buffer stays ours while the state is READY: the next poll
        // finds nothing pending, so it is sent without holding the lock.
        lock.unlock();
        if (s_resp_len > 0) send_all_blocking(fd, s_resp_buf, s_resp_len);
        lock.lock();
        s_io_state = IDLE;
        return;
    }
    if (state == PENDING) s_io_state = IDLE;
    else if (state == RUNNING) s_abandoned = true;
    lock.unlock();
    send_all_blocking(fd, kBusy, sizeof kBusy - 1);
}

void io_thread_main()
{
    pthread_setname_np(pthread_self(), "psx-dbg-io");
    while (s_io_running.load()) {
        pollfd p{s_listen, POLLIN, 0};
        const int r = poll(&p, 1, kWaitMs);
        if (r == 0 || !s_io_running.load()) continue;
        if (r < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const int fd = accept(s_listen, nullptr, nullptr);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (!is_loopback_peer(fd) || !set_blocking(fd, true)) {
            close(fd);
            continue;
        }
        serve(fd);
        close(fd);
    }
}

void append(const char* text, size_t length)
{
    if (!s_in_command) return;
    const size_t needed = s_resp_len + length + 2;
    if (s_resp_cap < needed) {
        size_t cap = s_resp_cap ? s_resp_cap : kReplyStart;
        while (cap < needed) cap *= 2;
        if (cap > kReplyLimit) return;
        char* grown = static_cast<char*>(std::realloc(s_resp_buf, cap));
        if (!grown) return;
        s_resp_buf = grown;
        s_resp_cap = cap;
    }
    std::memcpy(s_resp_buf + s_resp_len, text, length);
    s_resp_buf[s_resp_len + length] = '\n';
    s_resp_buf[s_resp_len + length + 1] = '\0';
    s_resp_len += length + 1;
}

int request_id(const char* request) { return json_get_int(request, "id", 0); }

void command_name(const char* request, char* out, size_t size)
{
    if (json_get_str(request, "cmd", out, int(size))) return;
    std::snprintf(out, size, "%s", request);
    size_t n = std::strlen(out);
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r')) out[--n] = '\0';
}

void dispatch(const char* request)
{
    if (!*request) return;
    char name[64];
    command_name(request, name, sizeof name);
    const int id = request_id(request);
    for (const DebugCommand* row = s_commands; row->name; ++row)
        if (std::strcmp(row->name, name) == 0) {
            try {
                row->handler(id, request);
            } catch (...) {
                // Handlers build replies in growing texts; running out of memory answers, never unwinds the emulation.
                s_resp_len = 0;
                debug_reply_error(id, "oom");
            }
            return;
        }
    debug_reply_error(id, "unknown command");
}

}  // namespace

extern "C" {

void debug_server_init(int port)
{
    if (port > 0) s_port = port;
    if (s_listen != -1) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        s_listen_err = errno;
        std::printf("lumivane: debug server socket() FAILED\n");
        return;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(s_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        s_listen_err = errno;
        std::printf("lumivane: debug server bind(%d) FAILED\n", s_port);
        std::fflush(stdout);
        close(fd);
        return;
    }
    if (listen(fd, 16) != 0 || !set_blocking(fd, false)) {
        s_listen_err = errno;
        close(fd);
        return;
    }
    s_listen = fd;
    s_listen_err = 0;
    std::printf("lumivane: debug server LISTENING on 127.0.0.1:%d\n", s_port);
    std::fflush(stdout);

    if (!s_resp_buf) {
        s_resp_buf = static_cast<char*>(std::malloc(kReplyStart));
        if (!s_resp_buf) return;
        s_resp_cap = kReplyStart;
    }
    debug_server_frame_history_start();
    debug_trace_stores_setup();
    debug_input_arm_from_env();
    pc_probe_arm_from_env();
    debug_watch_arm_from_env();
    phase_sampler_start();
    s_started = true;
    PsxDiagServices hooks{};
    hooks.debug_server_poll = debug_server_poll;
    hooks.event_ring_record = [](int32_t kind, int32_t arg) { event_ring_record(kind, arg); };
    hooks.event_ring_record_aux = [](int32_t kind, uint32_t code, uint32_t value) {
        event_ring_record_aux(kind, code, value);
    };
    hooks.gpu_timeline_note = [](uint32_t kind, uint32_t a, uint32_t b) { gpu_timeline_note(kind, a, b); };
    diag_services_install(&hooks);
    s_io_running = 1;
    try {
        s_io_thread = std::thread(io_thread_main);
    } catch (...) {
        s_io_running = 0;
    }
}

void debug_server_poll(void)
{
    if (!s_started || s_in_command || s_io_state.load(std::memory_order_acquire) != PENDING) return;
    static char request[kDebugRequestMax + 1];
    {
        std::lock_guard<std::mutex> lock(s_io_mutex);
        if (s_io_state.load() != PENDING) return;
        std::memcpy(request, s_io_req, sizeof request);
        s_io_state = RUNNING;
    }
    s_resp_len = 0;
    s_in_command = true;
    // The commands' own guest reads must not enter a lockstep trace.
    ls_suppress_begin();
    dispatch(request);
    ls_suppress_end();
    s_in_command = false;
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_io_state = s_abandoned ? IDLE : READY;
    s_abandoned = false;
    s_io_resp_cv.notify_all();
}

void debug_server_shutdown(void)
{
    s_io_running = 0;
    if (s_io_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s_io_mutex);
            s_io_resp_cv.notify_all();
        }
        s_io_thread.join();
    }
    if (s_listen != -1) {
        close(s_listen);
        s_listen = -1;
    }
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_io_state = IDLE;
    s_abandoned = false;
}

void debug_server_get_status(int* listening, int* port, int* last_error)
{
    if (listening) *listening = s_listen != -1;
    if (port) *port = s_port;
    if (last_error) *last_error = s_listen_err;
}

int debug_server_is_connected(void) { return 0; }
uint64_t debug_server_get_tcp_stall_ms(void) { return s_tcp_send_stall_ms.load(); }
uint64_t debug_server_get_tcp_drops(void) { return 0; }

void debug_server_send_line(const char* text) { append(text, std::strlen(text)); }

void debug_server_send_fmt(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        std::string text;
        json_vappend(text, format, args);
        append(text.data(), text.size());
    } catch (...) {
        // A piece that cannot be formatted is dropped, like one the reply buffer cannot hold.
    }
    va_end(args);
}

const char* json_member_value(const char* request, const char* key)
{
    char quoted[80];
    const int n = std::snprintf(quoted, sizeof quoted, "\"%s\"", key);
    if (n < 0 || size_t(n) >= sizeof quoted) return nullptr;
    const char* at = std::strstr(request, quoted);
    if (!at) return nullptr;
    at += n;
    while (*at == ' ' || *at == '\t' || *at == ':') ++at;
    return at;
}

char* json_get_str(const char* request, const char* key, char* out, int size)
{
    const char* at = json_member_value(request, key);
    if (!at) return nullptr;
    const size_t limit = size < 2 ? 0 : size_t(size - 1);
    size_t n = 0;
    const bool quoted = *at == '"';
    if (quoted) {
        ++at;
        while (at[n] && at[n] != '"' && n < limit) ++n;
    } else {
        while (at[n] && at[n] != ' ' && at[n] != ',' && at[n] != '}' && n < limit) ++n;
    }
    if (size > 0) {
        std::memcpy(out, at, n);
        out[n] = '\0';
    }
    if (!quoted && n > 0 && std::strspn(out, "0123456789") == n)
        std::snprintf(out, size_t(size), "0x%llX", std::strtoull(out, nullptr, 10));
    return out;
}

int json_get_int(const char* request, const char* key, int fallback)
{
    const char* at = json_member_value(request, key);
    if (!at) return fallback;
    if (*at == '"') ++at;
    if (*at != '-' && !(*at >= '0' && *at <= '9')) return fallback;
    return int(std::strtol(at, nullptr, 0));
}

}  // extern "C"
