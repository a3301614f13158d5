// Where generated frames place the demo's camera pan, in the real program:
// the demo disc with Triangle held, the OpenGL renderer on its render thread
// in a 640 x 480 window on a private X server (twice the guest resolution), frame
// generation forced, re-drawn and reprojected. A burst of consecutive window
// shots is read back; every generated frame with its two real frames beside
// it is measured (tests/support/pan_placement.h): per depth class, the mean
// distance in guest pixels between where it shows each lone triangle and its
// place halfway between the two real pictures ("*_error_px", the goal is a
// quarter pixel), what repeating the newer real frame would show
// ("*_repeat_px"), the same against the exact halfway geometry without the
// GTE's whole-pixel rounding ("*_exact_px") and where between the real
// pictures it is shown ("*_phase", 0.5 due). One iteration: the figures, not
// the time, are the result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "tests/present/test_display.h"
#include "tests/support/debug_client.h"
#include "tests/support/pan_placement.h"

namespace {

constexpr int kBurst = 9, kBursts = 3;

nlohmann::json ask(int port, const std::string& line)
{
    return nlohmann::json::parse(debug_exchange(port, line + "\n"), nullptr, false);
}

pan::Seen load(const std::filesystem::path& png)
{
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(png.string().c_str(), &w, &h, &n, 3);
    if (!px) return pan::Seen{};
    pan::Seen s = pan::seen(px, w, h);
    stbi_image_free(px);
    return s;
}

void BM_PanPlacement(benchmark::State& state)
{
    const bool reproject = state.range(0) == 1;
    TestDisplay display("1024x768x24");
    if (!display.real_x_server()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("brinefall-pan-placement-" + std::to_string(::getpid()));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    const int port = debug_free_port();
    {
        std::ifstream in(std::string(PROJECT_DIR) + "/demo/game.toml");
        std::ofstream out(dir / "game.toml");
        out << in.rdbuf() << "\n[video]\naspect_ratio = \"4:3\"\nwindow_width = 640\n[runtime]\ndebug_port = " << port
            << "\n";
    }
    const std::string cmd = "cd '" + dir.string() +
                            "' && (env -u PSX_HEADLESS PSX_EXIT_AFTER_MS=600000 PSX_HOLD_PADS=efff PSX_DISPLAY_RING=0 "
                            "PSX_INTERNAL_RESOLUTION=480 PSX_RENDER_THREAD=1 PSX_FRAME_GEN=1 PSX_FRAME_GEN_FORCE=1 "
                            "PSX_FRAME_GEN_METHOD=" +
                            std::string(reproject ? "reprojection" : "redraw") +
                            " PSX_PRESENT_SHOT_BURST=" + std::to_string(kBurst) +
                            " '" PROGRAM_PATH "' --renderer opengl --no-launcher --game game.toml --disc '" DEMO_DIR
                            "/demo.cue' >out.txt 2>err.txt &)";
    if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("the program could not be started");
        return;
    }
    pan::Placement sum;
    int measured[pan::kClasses] = {};
    for (auto _ : state) {
        // Generation under way with the pan fitted, the field's near rows on
        // the screen (from the demo's frame 40 on).
        bool ready = false;
        for (int tries = 0; tries < 3000 && !ready; ++tries) {
            const nlohmann::json r = ask(port, "{\"cmd\":\"frame_gen\"}");
            ready = r.is_object() && r.value("flips", 0ull) >= 40 && r.value("generated", 0ull) >= 3 &&
                    r.value("verdict_ok", 0) == 1;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // burst<k>_<index>_<r or g>_f<flips>.png: each generated frame lies
        // between the real frame before it and the one after it.
        std::map<int, std::pair<char, std::filesystem::path>> shots;
        for (int k = 0; ready && k < kBursts; ++k) {
            const std::string name = "burst" + std::to_string(k);
            const nlohmann::json staged = ask(port, "{\"cmd\":\"present_shot\",\"path\":\"" + name + "\"}");
            const uint32_t seq = staged.is_object() ? staged.value("seq", 0u) : 0u;
            bool written = false;
            for (int tries = 0; tries < 1200 && !written; ++tries) {
                const nlohmann::json r = ask(port, "{\"cmd\":\"present_shot_seq\"}");
                written = r.is_object() && r.value("seq", 0u) != seq;
                if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            for (const auto& e : std::filesystem::directory_iterator(dir)) {
                int index = -1;
                char kind = 0;
                if (std::sscanf(e.path().filename().string().c_str(), (name + "_%d_%c").c_str(), &index, &kind) == 2)
                    shots[100 * k + index] = {kind, e.path()};
            }
        }
        for (const auto& [index, shot] : shots) {
            const auto before = shots.find(index - 1), after = shots.find(index + 1);
            if (shot.first != 'g' || before == shots.end() || after == shots.end() || before->second.first != 'r' ||
                after->second.first != 'r')
                continue;
            const pan::Placement m = pan::measure(load(shot.second), load(before->second.second),
                                                  load(after->second.second), 0.5);
            for (int c = 0; c < pan::kClasses; ++c) {
                if (!m.triangles[c]) continue;
                sum.error[c] += m.error[c], sum.exact[c] += m.exact[c], sum.repeat[c] += m.repeat[c];
                sum.phase[c] += m.phase[c], sum.triangles[c] += m.triangles[c];
                ++measured[c];
            }
        }
    }
    ask(port, "{\"cmd\":\"quit\"}");
    // The program writes its exit files as it ends.
    for (int tries = 0; tries < 100 && ask(port, "{\"cmd\":\"frame_gen\"}").is_object(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int c = 0; c < pan::kClasses; ++c) {
        const double n = measured[c] ? measured[c] : 1;
        const std::string name = pan::class_name(c);
        state.counters[name + "_error_px"] = sum.error[c] / n;
        state.counters[name + "_repeat_px"] = sum.repeat[c] / n;
        state.counters[name + "_exact_px"] = sum.exact[c] / n;
        state.counters[name + "_phase"] = sum.phase[c] / n;
        state.counters[name + "_frames"] = measured[c];
    }
    if (!measured[0] && !measured[1] && !measured[2])
        state.SkipWithError(("no generated frame between two real ones was caught; see " + dir.string()).c_str());
    else
        std::filesystem::remove_all(dir, ec);
}

}  // namespace

// 0 re-draws the frame's primitives, 1 reprojects its picture.
BENCHMARK(BM_PanPlacement)->ArgName("reproject")->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond);
