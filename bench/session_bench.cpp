// The headless demo through the real program: emulated frames per wall second
// with pacing off (a headless run never waits) and the ratio to the console's
// 59.94 fields per second. Process start-up is included, so it is a floor.
// Argument 1 runs it as shipped; 0 with wait loops run pass by pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kFrames = 600;
constexpr double kConsoleFieldsPerSecond = 59.94;

void BM_SessionHeadlessDemo(benchmark::State& state)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "brinefall-session-bench";
    std::filesystem::create_directories(dir);
    const std::string cmd = "cd '" + dir.string() + "' && env -u PSX_EXIT_AFTER_MS PSX_WAIT_LOOP_SKIP=" +
                            std::to_string(state.range(0)) + " PSX_EXIT_AFTER_FRAMES=" + std::to_string(kFrames) +
                            " '" PROGRAM_PATH "' --headless --no-launcher >/dev/null 2>&1";
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("the headless demo did not end with status 0");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (seconds > 0.0) {
        const double fps = double(kFrames) * double(state.iterations()) / seconds;
        state.counters["frames_per_s"] = fps;
        state.counters["x_realtime"] = fps / kConsoleFieldsPerSecond;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SessionHeadlessDemo)->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
