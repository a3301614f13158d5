// The headless demo through the real program, pacing off (a headless run
// never waits): emulated frames per wall second while the guest runs, as the
// program reports it, and its ratio to the console's own speed; the whole
// process, start-up included, is a second figure. Argument 1 runs it as
// shipped; 0 with wait loops run pass by pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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
                            " '" PROGRAM_PATH "' --headless --no-launcher 2>/dev/null";
    double process_seconds = 0.0, run_seconds = 0.0, guest_ratio = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        FILE* out = popen(cmd.c_str(), "r");
        if (!out) {
            state.SkipWithError("the headless demo could not be started");
            break;
        }
        char line[512];
        double seconds = 0.0, ratio = 0.0;
        unsigned long long frames = 0;
        while (std::fgets(line, sizeof line, out)) {
            double fps = 0.0;
            std::sscanf(line, "lumivane: %llu frames in %lf s of running: %lf frames per second, %lfx", &frames,
                        &seconds, &fps, &ratio);
        }
        if (pclose(out) != 0 || seconds <= 0.0 || frames != unsigned(kFrames)) {
            state.SkipWithError("the headless demo did not end with status 0 and its pace");
            break;
        }
        process_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        run_seconds += seconds;
        guest_ratio += ratio;
    }
    if (run_seconds > 0.0) {
        const double n = double(state.iterations());
        state.counters["frames_per_s"] = double(kFrames) * n / run_seconds;
        state.counters["x_realtime"] = guest_ratio / n;
        state.counters["x_fields"] = double(kFrames) * n / run_seconds / kConsoleFieldsPerSecond;
        state.counters["x_process"] = double(kFrames) * n / process_seconds / kConsoleFieldsPerSecond;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SessionHeadlessDemo)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
