// The runs the README shows, through the real program, 3000 frames each:
// its first command (the boot ROM natively, the demo program from the disc),
// the same program without a disc (the boot ROM's own demo), and the demo
// project's product with its own code recompiled (README "Native code").
// Each runs with native code and with PSX_NATIVE=0, alternating, so that a
// busy machine weighs on both alike: emulated frames per wall second while
// the guest runs and the multiple of the console's speed, as the program
// reports them, the best of the rounds; and whether every frame's digest
// (PSX_FRAME_DIGEST) is the same both ways. The digests come from runs of
// their own: hashing all of RAM and VRAM at every frame costs more than the
// emulation, so timed runs write none, as the README's command does. The
// product is the one the README builds in demo/build-release;
// BENCH_DEMO_PRODUCT and BENCH_PROGRAM name others (an older build, to
// compare with).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr int kFrames = 3000;
constexpr int kRounds = 3;
constexpr double kConsoleFieldsPerSecond = 59.94;

enum Run { README_COMMAND, NO_DISC, DEMO_PRODUCT };

struct Result {
    bool ok = false;
    double seconds = 0.0, ratio = 0.0;
    std::string digests, error;
};

std::string path_from(const char* variable, const char* built)
{
    if (const char* p = std::getenv(variable); p && *p) return p;
    return built;
}

std::string read_file(const std::filesystem::path& p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Result run_once(const std::string& program, bool disc, bool native, bool digest, const std::string& env = "")
{
    Result r;
    // One folder per process: another run of this benchmark may share /tmp.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("brinefall-demo-runs-bench-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path digests = dir / "digests.txt";
    const std::string cmd = "cd '" + dir.string() + "' && env -u PSX_EXIT_AFTER_MS -u PSX_FRAME_DIGEST PSX_NATIVE=" +
                            (native ? "1" : "0") + " PSX_EXIT_AFTER_FRAMES=" + std::to_string(kFrames) +
                            (digest ? " PSX_FRAME_DIGEST='" + digests.string() + "'" : std::string()) + " " + env + " '" +
                            program + "'" +
                            (disc ? " --disc '" DEMO_DIR "/demo.cue'" : "") + " --headless --no-launcher 2>&1";
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) {
        r.error = "the program could not be started";
        return r;
    }
    char line[512];
    unsigned long long frames = 0;
    while (std::fgets(line, sizeof line, out)) {
        double fps = 0.0;
        std::sscanf(line, "lumivane: %llu frames in %lf s of running: %lf frames per second, %lfx", &frames,
                    &r.seconds, &fps, &r.ratio);
    }
    const int status = pclose(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || frames != unsigned(kFrames) || r.seconds <= 0.0) {
        r.error = "the run did not reach its frame limit with status 0";
        return r;
    }
    if (digest) r.digests = read_file(digests);
    r.ok = true;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

// The README's command's frames, once per process: the product must show the same.
const std::string& readme_digests()
{
    static const std::string d = run_once(path_from("BENCH_PROGRAM", PROGRAM_PATH), true, true, true).digests;
    return d;
}

void BM_DemoRuns(benchmark::State& state)
{
    const Run run = Run(state.range(0));
    const std::string program = run == DEMO_PRODUCT ? path_from("BENCH_DEMO_PRODUCT", DEMO_PRODUCT_PATH)
                                                    : path_from("BENCH_PROGRAM", PROGRAM_PATH);
    if (!std::filesystem::is_regular_file(program)) {
        state.SkipWithError("no recompiled demo product: build it as README \"Native code\" shows");
        return;
    }
    const bool disc = run != NO_DISC;
    Result best[2];
    bool same = true;
    std::string native_digests;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int native = 0; native < 2; ++native) {
                const Result r = run_once(program, disc, native, false);
                if (!r.ok) {
                    state.SkipWithError(r.error.c_str());
                    return;
                }
                if (!best[native].ok || r.seconds < best[native].seconds) best[native] = r;
            }
        }
        Result pair[2];
        for (int native = 0; native < 2; ++native) {
            pair[native] = run_once(program, disc, native, true);
            if (!pair[native].ok) {
                state.SkipWithError(pair[native].error.c_str());
                return;
            }
        }
        same = pair[0].digests == pair[1].digests;
        native_digests = pair[1].digests;
    }
    const double native_fps = kFrames / best[1].seconds, interp_fps = kFrames / best[0].seconds;
    state.counters["native_frames_per_s"] = native_fps;
    state.counters["interp_frames_per_s"] = interp_fps;
    state.counters["native_x_console"] = native_fps / kConsoleFieldsPerSecond;
    state.counters["interp_x_console"] = interp_fps / kConsoleFieldsPerSecond;
    state.counters["native_over_interp"] = native_fps / interp_fps;
    state.counters["same_frames"] = same ? 1 : 0;
    if (run == DEMO_PRODUCT) state.counters["same_frames_as_readme"] = native_digests == readme_digests() ? 1 : 0;
}
BENCHMARK(BM_DemoRuns)
    ->ArgName("run")
    ->Arg(README_COMMAND)
    ->Arg(NO_DISC)
    ->Arg(DEMO_PRODUCT)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The README's command with idle skip off and on (PSX_IDLE_SKIP), natively and
// interpreted, alternating: the frames per second of each, the best of the
// rounds, and whether every frame is the same both ways.
void BM_DemoIdleSkip(benchmark::State& state)
{
    const bool native = state.range(0) != 0;
    const std::string program = path_from("BENCH_PROGRAM", PROGRAM_PATH);
    Result best[2];
    bool same = true;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int skip = 0; skip < 2; ++skip) {
                const Result r = run_once(program, true, native, false, skip ? "PSX_IDLE_SKIP=1" : "PSX_IDLE_SKIP=0");
                if (!r.ok) {
                    state.SkipWithError(r.error.c_str());
                    return;
                }
                if (!best[skip].ok || r.seconds < best[skip].seconds) best[skip] = r;
            }
        }
        const Result off = run_once(program, true, native, true, "PSX_IDLE_SKIP=0");
        const Result on = run_once(program, true, native, true, "PSX_IDLE_SKIP=1");
        same = off.ok && on.ok && off.digests == on.digests;
    }
    const double off_fps = kFrames / best[0].seconds, on_fps = kFrames / best[1].seconds;
    state.counters["skip_off_frames_per_s"] = off_fps;
    state.counters["skip_on_frames_per_s"] = on_fps;
    state.counters["on_over_off"] = on_fps / off_fps;
    state.counters["same_frames"] = same ? 1 : 0;
}
BENCHMARK(BM_DemoIdleSkip)->ArgName("native")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
