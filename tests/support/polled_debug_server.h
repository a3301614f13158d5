#pragma once
// Test fixture: the debug command server on a free loopback port, polled by a
// thread of its own for the whole suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/debug_server.h"
#include "runtime/bus/memory.h"
#include "tests/support/debug_client.h"

class PolledDebugServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        port = debug_free_port();
        debug_server_init(port);
        polling = true;
        poller = std::thread([] {
            while (polling) {
                debug_server_poll();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    static void TearDownTestSuite()
    {
        polling = false;
        poller.join();
        debug_server_shutdown();
    }
    // One request line on a connection of its own, and the whole reply.
    static std::string ask(const std::string& request)
    {
        const int fd = debug_connect(port);
        EXPECT_GE(fd, 0);
        const std::string line = request + "\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        std::string reply = debug_read_all(fd);
        close(fd);
        return reply;
    }
    static inline int port = 0;
    static inline std::atomic<bool> polling{false};
    static inline std::thread poller;
};

// The guest memory the debug commands read and write, powered on with an
// empty BIOS image.
inline void power_memory_on()
{
    static const bool on = [] {
        const std::vector<uint8_t> bios(0x80000, 0);
        return memory_init(bios.data(), bios.size()) != 0;
    }();
    ASSERT_TRUE(on);
}
