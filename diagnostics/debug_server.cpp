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
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/event_ring.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/gpu_timeline.h"
#include "diagnostics/host_profiler.h"
#include "platform/loopback_peer.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/diag_services.h"

namespace {

constexpr size_t kReplyStart = 65536;
constexpr size_t kReplyLimit = size_t(64) << 20;
constexpr size_t kSendChunk = size_t(1) << 20;
constexpr int kWaitMs = 200;
constexpr uint64_t kBusyMs = 30000;
// Each connection gets this long to send its request line, however it trickles
// in; clients are read side by side, so a slow one delays only itself.
constexpr uint64_t kRequestMs = 10000;
// Past the first 8191 bytes the rest of an over-long line is read and dropped,
// so that closing does not reset the connection under the reply; within these
// limits, a pause of kDrainQuietMs ends it too.
constexpr size_t kDrainBytes = size_t(1) << 20;
constexpr uint64_t kDrainMs = 5000;
constexpr uint64_t kDrainQuietMs = 250;
// A reply goes out within this long of its first byte, and a socket that
// takes none of it for kSendStallMs ends it: a client that never reads loses
// its connection rather than holding its slot and its reply.
constexpr uint64_t kSendBudgetMs = 15000;
constexpr uint64_t kSendStallMs = 2000;
constexpr uint64_t kShutdownSendMs = 500;
// While replies still to send hold this much, no further request is run, so
// clients that read slowly cannot pile replies up in the game's memory.
constexpr size_t kUnsentHoldBytes = size_t(32) << 20;
constexpr int kSocketSendBytes = 256 << 10;
// Connections served at once; a newcomer beyond them is told so and closed.
constexpr size_t kMaxClients = 64;

const char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
const char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
const char kFull[] =
    "{\"id\":0,\"ok\":false,\"error\":\"refused: the debug server is serving as many connections as it can; try "
    "again\"}\n";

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
// Written by the emulation thread when a reply is ready, so the I/O thread's
// wait ends at once.
int s_wake[2] = {-1, -1};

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

// The commands read and write the player's game and files, so only the
// player's own programs (and root, who can do so anyway) may send them.
bool peer_is_player(int fd, std::string& refusal)
{
    uid_t peer = 0;
    std::string why;
    const uid_t player = geteuid();
    if (!psx::loopback_peer_uid(fd, peer, &why)) {
        refusal = "refused: the user of this connection cannot be told (" + why + ")";
        return false;
    }
    if (peer == player || peer == 0) return true;
    refusal = "refused: this debug server serves only the user running the game (uid " + std::to_string(player) +
              "); this connection comes from uid " + std::to_string(peer);
    return false;
}

// Reads and drops what the peer already sent, so that a close sends an
// orderly end rather than a reset.
void drain_readable(int fd)
{
    char sink[4096];
    for (size_t total = 0; total < kDrainBytes;) {
        const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
        total += size_t(n);
    }
}

void wake_io_thread()
{
    if (s_wake[1] >= 0) (void)!write(s_wake[1], "", 1);
}

void close_client(int fd)
{
    shutdown(fd, SHUT_WR);
    drain_readable(fd);
    close(fd);
}

// One connection, from accept to close.
struct Client {
    enum Phase { READING, DRAINING, QUEUED, POSTED, SENDING };
    int fd = -1;
    Phase phase = READING;
    char line[kDebugRequestMax + 1] = {};
    size_t have = 0;
    uint64_t deadline = 0;     // reading or draining ends here
    uint64_t last_data = 0;    // draining: when bytes last came
    size_t drained = 0;
    uint64_t ready_at = 0;     // the request line was complete
    std::string out;
    size_t sent = 0;
    uint64_t send_start = 0;
    uint64_t send_progress = 0;  // the socket last took bytes of the reply
    bool closing = false;
};

std::vector<std::unique_ptr<Client>> s_clients;
Client* s_posted = nullptr;

void start_sending(Client& c, const char* data, size_t length)
{
    c.out.assign(data, length);
    c.sent = 0;
    c.send_start = c.send_progress = now_ms();
    c.phase = Client::SENDING;
}

// The reply is done or given up: its time counts as time spent sending.
void end_sending(Client& c)
{
    s_tcp_send_stall_ms += now_ms() - c.send_start;
    std::string().swap(c.out);
}

bool send_overdue(const Client& c, uint64_t now)
{
    // `now` may have been read just before the reply started.
    return now >= c.send_start + kSendBudgetMs || now >= c.send_progress + kSendStallMs;
}

uint64_t send_due(const Client& c) { return std::min(c.send_start + kSendBudgetMs, c.send_progress + kSendStallMs); }

// The whole request line is in: answer a ping here, queue anything else.
// False when the connection is done (an empty line gets no reply).
bool request_complete(Client& c, uint64_t now)
{
    c.line[c.have] = '\0';
    if (char* lf = static_cast<char*>(std::memchr(c.line, '\n', c.have))) *lf = '\0';
    if (size_t n = std::strlen(c.line); n > 0 && c.line[n - 1] == '\r') c.line[n - 1] = '\0';
    if (!c.line[0]) return false;
    if (std::strstr(c.line, "\"ping\"")) {
        start_sending(c, kPong, sizeof kPong - 1);
        return true;
    }
    c.phase = Client::QUEUED;
    c.ready_at = now;
    return true;
}

// Reads what has arrived; false when the connection is done.
bool read_client(Client& c, uint64_t now)
{
    for (;;) {
        if (c.phase == Client::READING) {
            const ssize_t n = recv(c.fd, c.line + c.have, kDebugRequestMax - c.have, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            const bool lf = std::memchr(c.line + c.have, '\n', size_t(n)) != nullptr;
            c.have += size_t(n);
            if (lf) return request_complete(c, now);
            if (c.have >= kDebugRequestMax) {
                c.phase = Client::DRAINING;
                c.deadline = now + kDrainMs;
                c.last_data = now;
            }
            continue;
        }
        char sink[4096];
        const ssize_t n = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n > 0) {
            c.drained += size_t(n);
            c.last_data = now;
        }
        if (n <= 0 || std::memchr(sink, '\n', size_t(n)) || c.drained >= kDrainBytes) return request_complete(c, now);
    }
}

// Sends what the socket takes now; false when the reply is done or cut.
bool send_client(Client& c, uint64_t now)
{
    while (c.sent < c.out.size() && !send_overdue(c, now)) {
        const size_t chunk = std::min(c.out.size() - c.sent, kSendChunk);
        const ssize_t n = send(c.fd, c.out.data() + c.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (n <= 0) break;
        c.sent += size_t(n);
        c.send_progress = std::max(c.send_progress, now);
    }
    end_sending(c);
    return false;
}

// Bytes of replies not yet taken by their sockets.
size_t unsent_bytes()
{
    size_t total = 0;
    for (const auto& c : s_clients)
        if (c->phase == Client::SENDING) total += c->out.size() - c->sent;
    return total;
}

void accept_clients()
{
    for (;;) {
        const int fd = accept4(s_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (!is_loopback_peer(fd)) {
            close(fd);
            continue;
        }
        if (s_clients.size() >= kMaxClients) {
            (void)!send(fd, kFull, sizeof kFull - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            close_client(fd);
            continue;
        }
        std::string refusal;
        if (!peer_is_player(fd, refusal)) {
            const std::string line = "{\"id\":0,\"ok\":false,\"error\":" + json_quoted(refusal) + "}\n";
            (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close_client(fd);
            continue;
        }
        // The kernel would otherwise grow each socket's send buffer to
        // megabytes for a client that never reads.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketSendBytes, sizeof kSocketSendBytes);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->deadline = now_ms() + kRequestMs;
        s_clients.push_back(std::move(c));
    }
}

// Moves requests between the clients and the emulation thread: the oldest
// queued request goes out when the slot is free, a finished reply comes back,
// and a request the emulation thread has not answered in time gets the busy line.
void hand_off(uint64_t now)
{
    std::lock_guard<std::mutex> lock(s_io_mutex);
    if (s_posted) {
        const int state = s_io_state.load();
        if (state == READY) {
            start_sending(*s_posted, s_resp_buf, s_resp_len);
            s_io_state = IDLE;
            s_posted = nullptr;
        } else if (now - s_posted->ready_at >= kBusyMs) {
            if (state == PENDING) s_io_state = IDLE;
            else if (state == RUNNING) s_abandoned = true;
            start_sending(*s_posted, kBusy, sizeof kBusy - 1);
            s_posted = nullptr;
        }
    }
    for (auto& c : s_clients)
        if (c->phase == Client::QUEUED && now - c->ready_at >= kBusyMs) start_sending(*c, kBusy, sizeof kBusy - 1);
    // A late request that is still running holds the slot until it ends.
    if (s_posted || s_io_state.load() != IDLE || unsent_bytes() >= kUnsentHoldBytes) return;
    Client* oldest = nullptr;
    for (auto& c : s_clients)
        if (c->phase == Client::QUEUED && (!oldest || c->ready_at < oldest->ready_at)) oldest = c.get();
    if (!oldest) return;
    std::memcpy(s_io_req, oldest->line, sizeof s_io_req);
    oldest->phase = Client::POSTED;
    s_posted = oldest;
    s_io_state = PENDING;
}

void drop_client(size_t i)
{
    if (s_clients[i].get() == s_posted) {
        // Its request still runs; the reply goes to no one.
        std::lock_guard<std::mutex> lock(s_io_mutex);
        if (s_io_state.load() == PENDING) s_io_state = IDLE;
        else if (s_io_state.load() == RUNNING) s_abandoned = true;
        else if (s_io_state.load() == READY) s_io_state = IDLE;
        s_posted = nullptr;
    }
    close_client(s_clients[i]->fd);
    s_clients.erase(s_clients.begin() + long(i));
}

// At shutdown: a reply the emulation thread already made (the one that
// answers "quit", often) still goes out before its connection closes.
void send_finished_replies()
{
    {
        std::lock_guard<std::mutex> lock(s_io_mutex);
        if (s_posted && s_io_state.load() == READY) {
            start_sending(*s_posted, s_resp_buf, s_resp_len);
            s_io_state = IDLE;
            s_posted = nullptr;
        }
    }
    // A peer that reads nothing does not hold the program's exit for long.
    const uint64_t until = now_ms() + kShutdownSendMs;
    for (auto& c : s_clients) {
        if (c->phase != Client::SENDING) continue;
        while (send_client(*c, now_ms()) && now_ms() < until) {
            pollfd p{c->fd, POLLOUT, 0};
            (void)poll(&p, 1, 20);
        }
    }
}

void io_thread_main()
{
    pthread_setname_np(pthread_self(), "psx-dbg-io");
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (s_io_running.load()) {
        uint64_t now = now_ms();
        hand_off(now);
        fds.clear();
        polled.clear();
        fds.push_back({s_wake[0], POLLIN, 0});
        fds.push_back({s_listen, POLLIN, 0});
        const size_t first_client = fds.size();
        uint64_t wake_at = now + kWaitMs;
        for (auto& c : s_clients) {
            short events = 0;
            if (c->phase == Client::READING || c->phase == Client::DRAINING) {
                events = POLLIN;
                wake_at = std::min(wake_at, c->deadline);
                if (c->phase == Client::DRAINING) wake_at = std::min(wake_at, c->last_data + kDrainQuietMs);
            } else if (c->phase == Client::SENDING) {
                events = POLLOUT;
                wake_at = std::min(wake_at, send_due(*c));
            } else {
                wake_at = std::min(wake_at, c->ready_at + kBusyMs);
            }
            if (!events) continue;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        const int wait = int(wake_at > now ? wake_at - now : 0);
        const int r = poll(fds.data(), nfds_t(fds.size()), wait);
        if (!s_io_running.load()) break;
        if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = now_ms();
        if (fds[0].revents & POLLIN) {
            char sink[64];
            while (read(s_wake[0], sink, sizeof sink) > 0) {
            }
        }
        for (size_t i = first_client; r > 0 && i < fds.size(); ++i) {
            Client& c = *polled[i - first_client];
            if (fds[i].revents) c.closing = !(c.phase == Client::SENDING ? send_client(c, now) : read_client(c, now));
        }
        for (auto& c : s_clients) {
            if (c->closing) continue;
            if (c->phase == Client::READING && now >= c->deadline) c->closing = true;
            else if (c->phase == Client::SENDING && send_overdue(*c, now)) {
                // A full socket never reports room: the deadline ends it here.
                end_sending(*c);
                c->closing = true;
            } else if (c->phase == Client::DRAINING && (now >= c->deadline || now - c->last_data >= kDrainQuietMs))
                c->closing = !request_complete(*c, now);
        }
        for (size_t i = s_clients.size(); i > 0; --i)
            if (s_clients[i - 1]->closing) drop_client(i - 1);
        if (fds[1].revents & POLLIN) accept_clients();
    }
    send_finished_replies();
    for (size_t i = s_clients.size(); i > 0; --i) drop_client(i - 1);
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
    if (s_wake[0] < 0 && pipe2(s_wake, O_NONBLOCK | O_CLOEXEC) != 0) s_wake[0] = s_wake[1] = -1;
    if (s_wake[0] < 0) return;
    s_io_running = 1;
    try {
        s_io_thread = std::thread(io_thread_main);
    } catch (...) {
        s_io_running = 0;
    }
    // A process that ends by exit() while the server runs must not meet a
    // joinable thread among the static objects it destroys.
    static bool exit_joins = false;
    if (!exit_joins) {
        exit_joins = true;
        std::atexit(debug_server_shutdown);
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
    wake_io_thread();
}

void debug_server_shutdown(void)
{
    s_io_running = 0;
    wake_io_thread();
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
