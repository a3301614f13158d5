// The debug command server's transport over a real loopback socket, in
// tests that wait on its deadlines (seconds each): a busy emulation, a
// trickling client, another user's connections and clients that never read.
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_server.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "tests/support/debug_client.h"
#include "tests/support/other_user.h"
#include "tests/support/polled_debug_server.h"

namespace {

using DebugServer = PolledDebugServer;

// The emulation thread held inside a handler (here the host's pause, which the
// test keeps from returning): the client is told the emulation is busy after
// about 30 seconds; the late request still finishes, its reply reaches no one,
// and the next client gets its own.
namespace late {
std::mutex m;
std::condition_variable cv;
bool entered = false, release = false, left = false;
int push(const char*)
{
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [] { return release; });
    left = true;
    return 1;
}
int depth() { return 7; }
}  // namespace late

TEST_F(DebugServer, ABusyEmulationAnswersBusyAndALateReplyReachesNoOne)
{
    s_frame_count = 77;
    g_debug_present_hooks.pause_push = late::push;
    g_debug_present_hooks.pause_depth = late::depth;
    power_memory_on();
    psx_host_write_byte(0x80010014, 0x66);
    std::string held_reply, queued_reply;
    const auto sent = std::chrono::steady_clock::now();
    std::thread held([&] { held_reply = ask("{\"cmd\":\"host_pause\",\"on\":1,\"id\":1}"); });
    {
        std::unique_lock<std::mutex> lock(late::m);
        ASSERT_TRUE(late::cv.wait_for(lock, std::chrono::seconds(10), [] { return late::entered; }));
    }
    // Queued behind the held request, this one waits as long and is dropped too.
    std::thread queued([&] { queued_reply = ask(R"({"cmd":"write_ram","id":4,"addr":"80010014","val":"77"})"); });
    held.join();
    queued.join();
    EXPECT_EQ(held_reply, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    EXPECT_EQ(queued_reply, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(29));

    // A client that comes while the late request still runs waits for it to end.
    std::string next_reply;
    std::thread next([&] { next_reply = ask("{\"cmd\":\"frame\",\"id\":2}"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(late::m);
        EXPECT_FALSE(late::left);
        late::release = true;
    }
    late::cv.notify_all();
    next.join();
    EXPECT_TRUE(late::left);
    EXPECT_EQ(next_reply, "{\"id\":2,\"ok\":true,\"frame\":77}\n");
    EXPECT_EQ(psx_read_byte(0x80010014), 0x66u) << "the dropped request ran";
    g_debug_present_hooks = DebugPresentHooks{};
}

// With no poll point reached at all, the request handed over and the one
// queued behind it both get the busy line after about 30 seconds, and are
// dropped: once the emulation polls again, the next client gets its own reply.
TEST_F(DebugServer, RequestsTheEmulationNeverTakesUpAreDroppedWithTheBusyLine)
{
    power_memory_on();
    psx_host_write_byte(0x80010010, 0x33);
    polling = false;
    poller.join();
    std::string posted, queued;
    std::thread first([&] { posted = ask(R"({"cmd":"write_ram","id":1,"addr":"80010010","val":"44"})"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread second([&] { queued = ask(R"({"cmd":"write_ram","id":2,"addr":"80010010","val":"55"})"); });
    first.join();
    second.join();
    EXPECT_EQ(posted, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    EXPECT_EQ(queued, "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");
    polling = true;
    poller = std::thread([] {
        while (polling) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(ask(R"({"cmd":"read_ram","id":3,"addr":"80010010"})"),
              "{\"id\":3,\"ok\":true,\"addr\":\"0x80010010\",\"len\":1,\"hex\":\"33\"}\n")
        << "a dropped request ran";
}

TEST_F(DebugServer, ATricklingClientDelaysOnlyItselfAndALongLineEndsCleanly)
{
    s_frame_count = 6;
    // One byte every 150 ms, as a stalled or hostile client sends.
    std::atomic<bool> started{false}, trickling{true};
    std::thread slow([&] {
        const int fd = debug_connect(port);
        const std::string req = "{\"cmd\":\"frame\",\"id\":77}\n";
        for (const char c : req) {
            send(fd, &c, 1, MSG_NOSIGNAL);
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        trickling = false;
        EXPECT_EQ(debug_read_all(fd), "{\"id\":77,\"ok\":true,\"frame\":6}\n");
        close(fd);
    });
    while (!started) std::this_thread::yield();
    EXPECT_EQ(debug_exchange(port, "{\"cmd\":\"frame\",\"id\":5}\n"), "{\"id\":5,\"ok\":true,\"frame\":6}\n");
    EXPECT_TRUE(trickling) << "the quick request waited for the slow one";
    slow.join();

    // The rest of an over-long line is read before the reply, so the close
    // that follows is an orderly end and not a reset.
    const int fd = debug_connect(port);
    ASSERT_GE(fd, 0);
    const std::string longline = "{\"cmd\":\"frame\",\"id\":13,\"pad\":\"" + std::string(60000, 'x') + "\"}\n";
    ASSERT_EQ(send(fd, longline.data(), longline.size(), MSG_NOSIGNAL), ssize_t(longline.size()));
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    EXPECT_EQ(n, 0) << "connection reset: " << std::strerror(errno);
    EXPECT_EQ(reply, "{\"id\":13,\"ok\":true,\"frame\":6}\n");
    close(fd);
}

// Another local user asks, politely and by connect-send-close bursts (a
// closed socket is still listed by the kernel, as root's): none of it runs.
TEST_F(DebugServer, RefusesAnotherUsersConnectionsEvenOnesClosedBeforeTheCheck)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    power_memory_on();
    constexpr uint32_t kTarget = 0x80010000;
    psx_host_write_byte(kTarget, 0x11);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgid(other_user::kGid) != 0 || setuid(other_user::kUid) != 0) _exit(2);
        const std::string write = "{\"cmd\":\"write_ram\",\"addr\":\"0x80010000\",\"val\":\"0x5A\"}\n";
        for (int i = 0; i < 200; ++i) {
            const int fd = debug_connect(port);
            if (fd < 0) continue;
            send(fd, write.data(), write.size(), MSG_NOSIGNAL);
            close(fd);
        }
        const std::string reply = debug_exchange(port, write);
        (void)!::write(out[1], reply.data(), reply.size());
        _exit(0);
    }
    close(out[1]);
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(reply,
              "{\"id\":0,\"ok\":false,\"error\":\"refused: this debug server serves only the user running the game "
              "(uid 0); this connection comes from uid 65534\"}\n");
    // The player's own request comes after every connection of the burst and
    // is answered: nothing of the burst ran before it or runs after it.
    EXPECT_EQ(ask("{\"cmd\":\"read_ram\",\"id\":3,\"addr\":\"0x80010000\"}"),
              "{\"id\":3,\"ok\":true,\"addr\":\"0x80010000\",\"len\":1,\"hex\":\"11\"}\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(psx_read_byte(kTarget), 0x11u);
}

// Resident memory of this process, in bytes.
uint64_t resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// 64 clients ask for 4 MiB each and never read: they lose their connections
// at the reply deadline instead of holding every slot, the replies waiting for
// them stay bounded, and a newcomer is answered or told the server is full.
TEST_F(DebugServer, ClientsThatNeverReadCannotSilenceTheServerOrFillMemory)
{
    power_memory_on();
    s_frame_count = 9;
    const uint64_t before = resident_bytes();
    std::vector<int> stuck;
    const std::string big = "{\"cmd\":\"dump_ram\",\"addr\":\"0x80000000\",\"len\":2097152}\n";
    for (int i = 0; i < 64; ++i) {
        const int fd = debug_connect(port, 4096);
        ASSERT_GE(fd, 0);
        send(fd, big.data(), big.size(), MSG_NOSIGNAL);
        stuck.push_back(fd);
        // Within the listen backlog, so none waits for the kernel's retry.
        if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto asked = std::chrono::steady_clock::now();
    const int fd = debug_connect(port);
    ASSERT_GE(fd, 0);
    const timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string frame = "{\"cmd\":\"frame\",\"id\":6}\n";
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    const std::string reply = debug_read_all(fd);
    close(fd);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(reply == "{\"id\":6,\"ok\":true,\"frame\":9}\n" ||
                reply == "{\"id\":0,\"ok\":false,\"error\":\"refused: the debug server is serving as many connections "
                         "as it can; try again\"}\n")
        << reply;
    EXPECT_LT(waited, std::chrono::seconds(15)) << "longer than a reply may take";

    // Long enough for all 64 replies to be made if nothing held them back.
    uint64_t peak = 0;
    for (int i = 0; i < 150; ++i) {
        peak = std::max(peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer keeps freed blocks in quarantine, so resident
    // memory there says nothing about what the server holds.
    (void)peak;
    (void)before;
#else
    EXPECT_LT(peak - before, uint64_t(96) << 20) << "replies nobody reads pile up";
#endif

    for (const int s : stuck) close(s);
    std::string after;
    for (int tries = 0; tries < 100 && after != "{\"id\":7,\"ok\":true,\"frame\":9}\n"; ++tries) {
        after = ask("{\"cmd\":\"frame\",\"id\":7}");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(after, "{\"id\":7,\"ok\":true,\"frame\":9}\n");
}

}  // namespace
