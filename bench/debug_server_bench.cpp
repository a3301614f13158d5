// The debug command server over a real loopback socket: the round trip of a
// small read, and the throughput of a whole-RAM read (2 MiB, 4 MiB of hex).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/debug_server.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"
#include "tests/support/debug_client.h"

namespace {

// The server with a thread standing in for the emulation thread's poll points.
struct ServerUnderTest {
    int port = 0;
    std::atomic<bool> running{true};
    std::thread emu;

    ServerUnderTest()
    {
        const auto path = std::filesystem::temp_directory_path() / "brinefall_debug_bench_bios.bin";
        std::vector<char> rom(0x80000, 0);
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(rom.data(), 1, rom.size(), f);
            std::fclose(f);
        }
        machine_memory_init_file(path);
        std::filesystem::remove(path);
        port = debug_free_port();
        debug_server_init(port);
        emu = std::thread([this] {
            while (running.load()) {
                debug_server_poll();
                std::this_thread::yield();
            }
        });
    }
    ~ServerUnderTest()
    {
        running = false;
        emu.join();
        debug_server_shutdown();
    }
};

ServerUnderTest& server()
{
    static ServerUnderTest s;
    return s;
}

void BM_DebugServerSmallReadRoundTrip(benchmark::State& state)
{
    const int port = server().port;
    const std::string line = "{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x80010000\",\"len\":16}\n";
    for (auto _ : state) {
        const std::string reply = debug_exchange(port, line);
        if (reply.size() < 32) state.SkipWithError("no reply");
        benchmark::DoNotOptimize(reply.data());
    }
    state.counters["round_trips_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DebugServerSmallReadRoundTrip)->UseRealTime();

void BM_DebugServerWholeRamRead(benchmark::State& state)
{
    const int port = server().port;
    const std::string line = "{\"cmd\":\"dump_ram\",\"id\":2,\"addr\":\"0x80000000\",\"len\":2097152}\n";
    for (auto _ : state) {
        const std::string reply = debug_exchange(port, line);
        if (reply.size() < (4u << 20)) state.SkipWithError("short reply");
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t(2) << 20));
}
BENCHMARK(BM_DebugServerWholeRamRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// A ping answered by the I/O thread, each on a connection of its own: what
// every connection costs before its request is looked at (the owner check
// among it). The median of 40 in a row.
void BM_DebugServerPingRoundTrip(benchmark::State& state)
{
    const int port = server().port;
    const std::string line = "{\"cmd\":\"ping\"}\n";
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < 40; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const std::string reply = debug_exchange(port, line);
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            if (reply.find("\"pong\":true") == std::string::npos) state.SkipWithError("no pong");
        }
    }
    std::nth_element(micros.begin(), micros.begin() + 20, micros.end());
    state.counters["median_us"] = micros[20];
}
BENCHMARK(BM_DebugServerPingRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
