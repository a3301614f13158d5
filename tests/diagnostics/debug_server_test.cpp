// The debug command server over a real loopback socket, with a thread standing
// in for the emulation thread's poll points.
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_session_hooks.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/guest_records.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "tests/support/debug_client.h"
#include "tests/support/other_user.h"
#include "tests/support/polled_debug_server.h"

namespace {

using DebugServer = PolledDebugServer;

TEST_F(DebugServer, AnswersRequestsWithTheirIdsAndRefusesUnknownCommands)
{
    s_frame_count = 41;
    const struct {
        std::string request, reply;
    } cases[] = {
        {"{\"cmd\":\"frame\",\"id\":7}\n", "{\"id\":7,\"ok\":true,\"frame\":41}\n"},
        {"frame\n", "{\"id\":0,\"ok\":true,\"frame\":41}\n"},
        {"frame\r\n", "{\"id\":0,\"ok\":true,\"frame\":41}\n"},
        // A bare name loses its trailing blanks and tabs, and only its first 63 characters count.
        {"frame \t\r\n", "{\"id\":0,\"ok\":true,\"frame\":41}\n"},
        {"frame\r\r\n", "{\"id\":0,\"ok\":true,\"frame\":41}\n"},  // the name loses the CR the line kept
        {"frame" + std::string(58, ' ') + "x\n", "{\"id\":0,\"ok\":true,\"frame\":41}\n"},
        {"frame" + std::string(57, ' ') + "x\n", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {"{\"cmd\":\"frame\",\"id\":-3}\n", "{\"id\":-3,\"ok\":true,\"frame\":41}\n"},
        {"{\"cmd\":\"frame\",\"id\":\"0x10\"}\n", "{\"id\":16,\"ok\":true,\"frame\":41}\n"},
        {"{\"cmd\":\"frame\",\"id\":010}\n", "{\"id\":8,\"ok\":true,\"frame\":41}\n"},
        {"{\"cmd\":\"frame\",\"id\":abc}\n", "{\"id\":0,\"ok\":true,\"frame\":41}\n"},
        {"{\"cmd\":\"Frame\",\"id\":3}\n", "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n"},
        {"{\"cmd\":\"ping\",\"id\":9}\n", "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n"},
        // The miss records outlive any one test: the reply carries what other tests recorded so far.
        {"ping\n",
         "{\"id\":0,\"ok\":true,\"frame\":41,\"dispatch_miss_total\":" + std::to_string(crash_trace_unknown_seq_get()) +
             ",\"dispatch_miss_unique\":" + std::to_string(unknown_unique_count()) +
             ",\"segment_miss_total\":" + std::to_string(psx_segment_miss_total()) + "}\n"},
        {"{\"cmd\":\"get_registers\",\"id\":2}\n", "{\"id\":2,\"ok\":false,\"error\":\"no cpu\"}\n"},
        {"\n", ""},
        {"\r\n", ""},  // the CR goes with the LF: an empty line
        {"{\"cmd\":\"frame\"", ""},  // closed before the LF
        {"x\n", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
    };
    for (const auto& c : cases) {
        const int fd = debug_connect(port);
        ASSERT_GE(fd, 0);
        send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(debug_read_all(fd), c.reply) << c.request;
        close(fd);
    }
    // The server itself ends a connection whose line is empty, while the
    // client still holds it open (the receive limit only keeps a fault from hanging).
    const int fd = debug_connect(port);
    ASSERT_GE(fd, 0);
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send(fd, "\n", 1, MSG_NOSIGNAL);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << std::strerror(errno);
    close(fd);
}

TEST_F(DebugServer, CutsAnOverlongRequestAndServesManyClientsAtOnce)
{
    s_frame_count = 5;
    // No LF within the first 8191 bytes: those bytes are the request.
    std::string longline = "{\"cmd\":\"frame\",\"id\":12,\"pad\":\"" + std::string(10000, 'x');
    EXPECT_EQ(debug_exchange(port, longline), "{\"id\":12,\"ok\":true,\"frame\":5}\n");

    std::vector<std::thread> clients;
    std::vector<std::string> replies(50);
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] {
            replies[size_t(i)] = debug_exchange(port, "{\"cmd\":\"frame\",\"id\":" + std::to_string(i + 100) + "}\n");
        });
    for (auto& t : clients) t.join();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(replies[size_t(i)], "{\"id\":" + std::to_string(i + 100) + ",\"ok\":true,\"frame\":5}\n");

    // A client that leaves without reading its reply does not stop the server.
    for (int i = 0; i < 5; ++i) {
        const int fd = debug_connect(port);
        const std::string req = "{\"cmd\":\"frame\",\"id\":1}\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        close(fd);
    }
    EXPECT_EQ(debug_exchange(port, "frame\n"), "{\"id\":0,\"ok\":true,\"frame\":5}\n");
}

// A request line that arrives in pieces is read whole, however it is cut:
// the pieces of a short line, a CR in a piece of its own, a long line whose
// first piece leaves room in the line buffer, and a peer that stops sending
// before the LF. The pauses only let the server read each piece on its own.
TEST_F(DebugServer, ARequestLineThatArrivesInPiecesIsReadWhole)
{
    s_frame_count = 12;
    const auto in_pieces = [](const std::vector<std::string>& pieces, bool close_sending, int pause_ms = 100) {
        const int fd = debug_connect(port);
        EXPECT_GE(fd, 0);
        const timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string reply;
        for (const std::string& piece : pieces) {
            // A piece the server no longer takes (it closed early) fails here.
            if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != ssize_t(piece.size())) reply += "<send failed>";
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        if (close_sending) shutdown(fd, SHUT_WR);
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
        // 0: the server closed in good order (not a reset, not the receive limit).
        if (n != 0) reply += "<" + std::string(std::strerror(errno)) + ">";
        close(fd);
        return reply;
    };
    EXPECT_EQ(in_pieces({"{\"cmd\":\"fr", "ame\",\"id\":21}", "\r", "\n"}, false),
              "{\"id\":21,\"ok\":true,\"frame\":12}\n");
    EXPECT_EQ(in_pieces({"fra", "me\r\n"}, false), "{\"id\":0,\"ok\":true,\"frame\":12}\n");
    // 5000 bytes, then the rest of a 10,000-byte line with its LF: the first
    // 8191 bytes are the request, the rest is read and dropped.
    const std::string head = "{\"cmd\":\"frame\",\"id\":22,\"pad\":\"";
    const std::string first = head + std::string(5000 - head.size(), 'x');
    EXPECT_EQ(in_pieces({first, std::string(5000, 'x') + "\"}\n"}, false),
              "{\"id\":22,\"ok\":true,\"frame\":12}\n");
    EXPECT_EQ(in_pieces({first, std::string(3191, 'y'), std::string(3000, 'z') + "\n"}, false),
              "{\"id\":22,\"ok\":true,\"frame\":12}\n");
    // The rest of a long line keeps coming in pieces shortly after one
    // another (well within the pause that ends it), for longer than that
    // pause in all: all of it is taken before the reply, none of it meets a
    // closed connection.
    std::vector<std::string> trickled = {first, std::string(3191, 'y')};
    for (int i = 0; i < 20; ++i) trickled.push_back(std::string(300, 'z'));
    trickled.push_back("z\n");
    EXPECT_EQ(in_pieces(trickled, false, 20), "{\"id\":22,\"ok\":true,\"frame\":12}\n");
    // A long line whose peer stops sending is answered at once.
    EXPECT_EQ(in_pieces({first, std::string(6000, 'x')}, true), "{\"id\":22,\"ok\":true,\"frame\":12}\n");
    // Exactly 8191 bytes before the LF: the last of them still count.
    const std::string whole = "{\"cmd\":\"frame\",\"pad\":\"";
    const std::string tail = "\",\"id\":77";
    const std::string full = whole + std::string(kDebugRequestMax - whole.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(full.size(), kDebugRequestMax);
    EXPECT_EQ(in_pieces({full + "\n"}, false), "{\"id\":77,\"ok\":true,\"frame\":12}\n");
    // A peer that stops sending before the LF of a short line gets no reply,
    // and its connection is closed at once, not at the request deadline.
    EXPECT_EQ(in_pieces({"{\"cmd\":\"frame\",\"id\":23}"}, true), "");
    EXPECT_EQ(in_pieces({}, true), "");
}

// Requests waiting for the emulation thread run in the order their lines
// were complete, whichever connection came first.
TEST_F(DebugServer, WaitingRequestsRunInTheOrderTheyCameIn)
{
    power_memory_on();
    psx_host_write_byte(0x80010008, 0x00);
    polling = false;
    poller.join();
    const std::string requests[] = {
        R"({"cmd":"write_ram","id":1,"addr":"80010008","val":"11"})" "\n",
        R"({"cmd":"write_ram","id":2,"addr":"80010008","val":"22"})" "\n",
        R"({"cmd":"write_ram","id":3,"addr":"80010008","val":"33"})" "\n",
        R"({"cmd":"read_ram","id":4,"addr":"80010008"})" "\n",
    };
    // The first goes to the emulation at once; of the waiting three, the
    // oldest is neither the first nor the last connection.
    int fds[4];
    for (const int i : {0, 2, 1, 3}) fds[i] = debug_connect(port);
    for (int i = 0; i < 4; ++i) {
        send(fds[i], requests[i].data(), requests[i].size(), MSG_NOSIGNAL);
        // Lines the server reads in one pass tie on their time, so each is given time to be read
        // alone, with room for a loaded machine (the waiting requests have 30 s).
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    polling = true;
    poller = std::thread([] {
        while (polling) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string replies[4];
    for (int i = 0; i < 4; ++i) {
        replies[i] = debug_read_all(fds[i]);
        close(fds[i]);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i], "{\"id\":" + std::to_string(i + 1) + ",\"ok\":true}\n");
    EXPECT_EQ(replies[3], "{\"id\":4,\"ok\":true,\"addr\":\"0x80010008\",\"len\":1,\"hex\":\"33\"}\n");
}

// A client that reads a large reply slowly keeps getting it as long as it
// takes some of it every so often; the time the reply took is counted.
TEST_F(DebugServer, ASlowReaderGetsTheWholeReplyAndItsTimeIsCounted)
{
    power_memory_on();
    const int fd = debug_connect(port, 4096);
    ASSERT_GE(fd, 0);
    const uint64_t stall_before = debug_server_get_tcp_stall_ms();
    const std::string request = "{\"cmd\":\"dump_ram\",\"id\":4,\"addr\":\"0x80000000\",\"len\":1048576}\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // 2 MiB of text at 64 KiB each 100 ms: longer than a reply may stall
    // between two takes, shorter than its whole budget.
    std::string reply, meanwhile;
    std::vector<char> buf(65536);
    const auto first = std::chrono::steady_clock::now();
    for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), MSG_WAITALL)) > 0;) {
        reply.append(buf.data(), size_t(n));
        // Another client is answered while this reply is still going out.
        if (reply.size() == 4 * buf.size()) meanwhile = ask("{\"cmd\":\"frame\",\"id\":5}");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto span = std::chrono::steady_clock::now() - first;
    close(fd);
    const std::string head = "{\"id\":4,\"ok\":true,\"addr\":\"0x80000000\",\"len\":1048576,\"hex\":\"";
    ASSERT_EQ(reply.size(), head.size() + 2 * 1048576 + 3) << "cut short";
    EXPECT_EQ(reply.rfind(head, 0), 0u);
    EXPECT_EQ(reply.substr(reply.size() - 3), "\"}\n");
    EXPECT_EQ(meanwhile.rfind("{\"id\":5,\"ok\":true,\"frame\":", 0), 0u) << meanwhile;
    // The server was done sending at most its socket's buffer before the
    // client was done reading.
    const auto counted = std::chrono::milliseconds(debug_server_get_tcp_stall_ms() - stall_before);
    EXPECT_GE(counted, span / 2) << "counted " << counted.count() << " ms";
}

// The commands' own reads of guest memory stay out of a lockstep trace being recorded.
TEST_F(DebugServer, CommandsReadGuestMemoryOutsideTheLockstepTrace)
{
    power_memory_on();
    ls_shadow_abort();
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(ask(R"({"cmd":"read_ram","id":2,"addr":"80010000","len":4})").rfind("{\"id\":2,\"ok\":true,", 0), 0u);
    LsTraceStatus status{};
    ls_trace_status(&status);
    EXPECT_EQ(status.n, 0u);
    psx_read_word(0x80010000);  // the guest's own read is recorded
    ls_trace_status(&status);
    EXPECT_EQ(status.n, 1u);
    ls_shadow_abort();
}

// write_ram reads its hexadecimal members whole: a long zero-padded value is
// its number, and one that does not fit or is not hexadecimal is refused with
// RAM unchanged (a value cut short would read as 0 and be written).
TEST_F(DebugServer, WriteRamReadsHexMembersWholeAndRefusesTheRest)
{
    power_memory_on();
    constexpr uint32_t kTarget = 0x80010004;
    const std::string padded_val = std::string(40, '0') + "5A";        // 42 characters
    const std::string padded_addr = "0x" + std::string(100, '0') + "80010004";  // 110 characters
    const std::string too_long = std::string(126, '0') + "5A";         // fills the reader's room
    const struct {
        std::string addr, val;
        const char* error;  // null: written
        uint8_t expect;
    } cases[] = {
        {"80010004", "5A", nullptr, 0x5A},
        {"80010004", "01F", nullptr, 0x1F},   // a leading 0 that is no prefix
        {"80010004", "0X1e", nullptr, 0x1E},  // the prefix in capitals
        {"80010004", padded_val, nullptr, 0x5A},
        {padded_addr, "0x3c", nullptr, 0x3C},
        {"80010004", std::string(124, '0') + "7E", nullptr, 0x7E},  // 126 characters: still whole
        {"80010004", too_long, "val must be hexadecimal", 0},
        {"80010004", "0x" + std::string(125, '0') + "1", "val must be hexadecimal", 0},
        {"80010004", "zz", "val must be hexadecimal", 0},
        {"80010004", "1x5A", "val must be hexadecimal", 0},  // an x after another digit is no prefix
        {"80010004", "5", nullptr, 0x05},
        {"80010004", "", "val must be hexadecimal", 0},
        {"80010004", "0x", "val must be hexadecimal", 0},
        {"80010004", "10000005A", "val must be hexadecimal", 0},  // nine digits: more than 32 bits
        {"80010004", std::string(40, '0') + "zz", "val must be hexadecimal", 0},
        {std::string(130, '0') + "80010004", "11", "addr must be hexadecimal", 0},
        {"8001000g", "11", "addr must be hexadecimal", 0},
    };
    for (const auto& c : cases) {
        psx_host_write_byte(kTarget, 0xA5);
        const std::string reply =
            ask(R"({"cmd":"write_ram","id":5,"addr":")" + c.addr + R"(","val":")" + c.val + R"("})");
        if (c.error) {
            EXPECT_EQ(reply, std::string(R"({"id":5,"ok":false,"error":")") + c.error + "\"}\n") << c.addr << " " << c.val;
            EXPECT_EQ(psx_read_byte(kTarget), 0xA5u) << c.val;
        } else {
            EXPECT_EQ(reply, "{\"id\":5,\"ok\":true}\n") << c.addr << " " << c.val;
            EXPECT_EQ(psx_read_byte(kTarget), c.expect) << c.val;
        }
    }
    // A missing member is named; nothing is written (not at address 0 either).
    psx_host_write_byte(0x80000000, 0xA5);
    EXPECT_EQ(ask(R"({"cmd":"write_ram","id":5,"val":"11"})"), "{\"id\":5,\"ok\":false,\"error\":\"missing addr\"}\n");
    EXPECT_EQ(ask(R"({"cmd":"write_ram","id":5,"addr":"80000000"})"), "{\"id\":5,\"ok\":false,\"error\":\"missing val\"}\n");
    EXPECT_EQ(psx_read_byte(0x80000000), 0xA5u);
    // The other commands' hexadecimal members are read whole too: a long zero-padded address is that address.
    psx_host_write_byte(kTarget, 0x6B);
    EXPECT_EQ(ask(R"({"cmd":"read_ram","id":6,"addr":")" + padded_addr + "\"}"),
              "{\"id\":6,\"ok\":true,\"addr\":\"0x80010004\",\"len\":1,\"hex\":\"6b\"}\n");
}

// Replies far past the reply buffer's first 64 KiB grow it and arrive whole,
// one after another on the same buffer.
TEST_F(DebugServer, LargeRepliesGrowTheBufferAndArriveWhole)
{
    power_memory_on();
    for (uint32_t i = 0; i < 0x1000; ++i) psx_host_write_byte(0x80100000 + i * 97, uint8_t(i * 31 + 7));
    for (const uint32_t len : {40000u, 2u << 20, 70000u}) {
        const uint32_t addr = len == (2u << 20) ? 0x80000000 : 0x80100000;
        std::string expect = "{\"id\":8,\"ok\":true,\"addr\":\"0x" + std::string(addr == 0x80000000 ? "80000000" : "80100000") +
                             "\",\"len\":" + std::to_string(len) + ",\"hex\":\"";
        static const char digits[] = "0123456789abcdef";
        for (uint32_t i = 0; i < len; ++i) {
            const uint8_t b = psx_read_byte(addr + i);
            expect += digits[b >> 4];
            expect += digits[b & 15];
        }
        expect += "\"}\n";
        char request[96];
        std::snprintf(request, sizeof request, "{\"cmd\":\"dump_ram\",\"id\":8,\"addr\":\"0x%08X\",\"len\":%u}", addr, len);
        const std::string reply = ask(request);
        EXPECT_EQ(reply.size(), expect.size()) << len;
        EXPECT_TRUE(reply == expect) << len;
    }
}

TEST_F(DebugServer, AnotherServerOnTheSamePortReportsTheBindFailure)
{
    int listening = 0, at = 0, err = 0;
    debug_server_get_status(&listening, &at, &err);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(at, port);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // ours holds it
    close(fd);
}

TEST(DebugServerMembers, ReadsMembersTheWayHandlersExpect)
{
    char out[32];
    const struct {
        const char* request;
        const char* key;
        const char* text;  // null: absent
    } strs[] = {
        {"{\"addr\":2147549184}", "addr", "0x80010000"},
        {"{\"addr\":\"80010000\"}", "addr", "80010000"},
        {"{\"addr\":0x80010000}", "addr", "0x80010000"},
        {"{\"addr\":\"100\"}", "addr", "100"},
        {"{\"window_size\":4}", "size", nullptr},
        {"{\"a\" : : \"b c\",\"x\":1}", "a", "b c"},
    };
    for (const auto& c : strs) {
        const char* got = json_get_str(c.request, c.key, out, sizeof out);
        if (!c.text) EXPECT_EQ(got, nullptr) << c.request;
        else EXPECT_STREQ(got, c.text) << c.request;
    }
    const struct {
        const char* request;
        int value;
    } ints[] = {
        {"{\"count\":\"0x40\"}", 64}, {"{\"count\":12abc}", 12}, {"{\"count\":true}", -1},
        {"{\"count\":-5}", -5},      {"{\"other\":3}", -1},
    };
    for (const auto& c : ints) EXPECT_EQ(json_get_int(c.request, "count", -1), c.value) << c.request;
}

}  // namespace

namespace {

TEST_F(DebugServer, TextureSessionSwitchesOnlyThePackThePlayerChose)
{
    gpu_hd_textures_shutdown();
    auto ask = [](const std::string& members) {
        return debug_exchange(port, "{\"cmd\":\"hd_textures\",\"id\":4" + members + "}\n");
    };
    EXPECT_EQ(ask(",\"reload\":1"),
              "{\"id\":4,\"ok\":false,\"error\":\"no texture pack is configured; enable the mod and click Play\"}\n");
    EXPECT_EQ(ask(",\"dump\":2"), "{\"id\":4,\"ok\":false,\"error\":\"replacements and dump must be 0 or 1\"}\n");
    // Asking without a switch only reports, pack or no pack.
    EXPECT_EQ(ask("").rfind("{\"id\":4,\"ok\":true,\"root\":\"\",", 0), 0u);

    std::string tmpl = (std::filesystem::temp_directory_path() / "brinefall-hd-XXXXXX").string();
    const std::filesystem::path pack = ::mkdtemp(tmpl.data());
    char message[256];
    ASSERT_EQ(gpu_hd_textures_configure(pack.c_str(), 1, 0, message, sizeof message), 1) << message;
    // A root member is not a way to point the session elsewhere.
    const std::string reply = ask(",\"dump\":1,\"root\":\"/tmp/elsewhere\"");
    EXPECT_EQ(reply.rfind("{\"id\":4,\"ok\":true,\"root\":\"" + pack.string() + "\",\"active\":true,\"replacements\":true,"
                          "\"dump\":true,\"format\":2,",
                          0),
              0u)
        << reply;
    EXPECT_FALSE(std::filesystem::exists("/tmp/elsewhere/dumps"));
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);
    EXPECT_NE(ask(",\"replacements\":0").find("\"replacements\":false,\"dump\":true"), std::string::npos);
    gpu_hd_textures_shutdown();
    std::filesystem::remove_all(pack);
}

}  // namespace

// The program shuts the server down right after the emulation thread answers
// "quit": that answer still reaches its client.
TEST(DebugServerShutdown, TheAnswerToQuitGoesOutBeforeTheServerCloses)
{
    const int port = debug_free_port();
    debug_server_init(port);
    std::string reply;
    std::thread client([&] { reply = debug_exchange(port, "{\"cmd\":\"quit\",\"id\":5}\n"); });
    while (!debug_server_quit_requested()) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    debug_server_shutdown();
    client.join();
    EXPECT_EQ(reply, "{\"id\":5,\"ok\":true}\n");
}

namespace {

// A dump_ram reply of exactly `size` bytes before its line feed: the id's
// digits set its parity, the length its size.
std::string dump_request_of_size(size_t size, std::string& expect)
{
    static const char digits[] = "0123456789abcdef";
    for (const int id : {1, 10, 100})
        for (uint32_t len = uint32_t(size / 2) - 40; len < size / 2; ++len) {
            char head[96];
            std::snprintf(head, sizeof head, "{\"id\":%d,\"ok\":true,\"addr\":\"0x80000000\",\"len\":%u,\"hex\":\"", id,
                          len);
            if (std::strlen(head) + 2 * size_t(len) + 2 != size) continue;
            expect = head;
            for (uint32_t i = 0; i < len; ++i) {
                const uint8_t b = psx_read_byte(0x80000000 + i);
                expect += digits[b >> 4];
                expect += digits[b & 15];
            }
            expect += "\"}\n";
            return "{\"cmd\":\"dump_ram\",\"id\":" + std::to_string(id) + ",\"addr\":\"0x80000000\",\"len\":" +
                   std::to_string(len) + "}";
        }
    return "";
}

// Replies that fill the reply buffer to its last byte, or one or two bytes
// short of it, keep their line feed and terminator inside it. glibc's own
// malloc checker (a guard byte right after each block, checked when the block
// is reallocated) runs in a fresh process, where the buffer starts at 64 KiB;
// each reply is followed by a larger one, so the buffer is reallocated after it.
TEST(DebugServerBufferDeathTest, RepliesThatFillTheBufferStayInsideIt)
{
    const char* const checker = "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
    if (access(checker, R_OK) != 0) GTEST_SKIP() << "no " << checker;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("LD_PRELOAD", checker, 1);
    setenv("GLIBC_TUNABLES", "glibc.malloc.check=3", 1);
    EXPECT_EXIT(
        {
            unsetenv("LD_PRELOAD");
            power_memory_on();
            for (uint32_t i = 0; i < 0x40000; ++i) psx_host_write_byte(0x80000000 + i, uint8_t(i * 13 + 5));
            const int port = debug_free_port();
            debug_server_init(port);
            std::atomic<bool> polling{true};
            std::thread poller([&] {
                while (polling) {
                    debug_server_poll();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            bool ok = true;
            // 65534: full to the byte with the terminator; 65535: the line feed
            // too (the buffer grows to 128 KiB); then 128 KiB past the brim, and a
            // reply that reallocates once more.
            for (const size_t size : {size_t(65534), size_t(65535), size_t(131071), size_t(300000)}) {
                std::string expect;
                const std::string request = dump_request_of_size(size, expect);
                ok = ok && !request.empty() && debug_exchange(port, request + "\n") == expect;
            }
            polling = false;
            poller.join();
            std::_Exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("LD_PRELOAD");
    unsetenv("GLIBC_TUNABLES");
}

}  // namespace
