// Every GTE command against an independent Python model of the documented
// arithmetic: the model prints set-up writes and the 64 registers expected
// afterwards; the GTE runs the same writes and must match all of them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_projection.h"

namespace {

// One line of model output. The writes stay in a vector because their order matters: a write to
// data register 15 pushes a FIFO, and one to 28 changes 9 to 11. In expect, 0 to 31 are data
// registers and 32 to 63 control registers.
struct ModelCase {
    std::string name;
    uint32_t command = 0;
    std::vector<std::pair<std::string, uint32_t>> writes;
    std::map<std::string, uint32_t> settings;  // projection switches, by the model's names
    uint32_t expect[64] = {};
};

// Each line holds a name, a hex command, one separator token that is read but not checked,
// key=value pairs up to "|", then 64 hex words. An empty result means the model gave no output.
std::vector<ModelCase> run_model()
{
    std::vector<ModelCase> cases;
    std::string cmd = "python3 " TEST_SOURCE_DIR "/gte_model.py";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return cases;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        ModelCase c;
        std::string tok;
        in >> c.name >> std::hex >> c.command >> tok;
        while (in >> tok && tok != "|") {
            auto eq = tok.find('=');
            const std::string key = tok.substr(0, eq);
            const uint32_t value = uint32_t(std::stoul(tok.substr(eq + 1), nullptr, 16));
            // A register key is c or d followed by a digit, such as c31. The second character has
            // to be tested because the settings dome, da and db also start with d.
            if ((key[0] == 'c' || key[0] == 'd') && key.size() > 1 && std::isdigit(static_cast<unsigned char>(key[1])))
                c.writes.emplace_back(key, value);
            else
                c.settings[key] = value;
        }
        // Words missing from a short line stay 0, so they are still compared.
        for (uint32_t& e : c.expect) in >> std::hex >> e;
        cases.push_back(c);
    }
    pclose(p);
    return cases;
}

const char* reg_name(int i)
{
    // The buffer is shared between calls, so the name must be used before the next one. Index 35
    // gives "ctrl3".
    static char buf[16];
    std::snprintf(buf, sizeof buf, "%s%d", i < 32 ? "data" : "ctrl", i % 32);
    return buf;
}

// The hooks are plain functions without arguments, so each case passes its values to them through
// these variables.
int32_t s_native_43 = 0, s_gpu_projective = 0;
int32_t native_43() { return s_native_43; }
int32_t gpu_projective() { return s_gpu_projective; }

// Sets the projection switches a model case names; every other switch at its initial value.
void apply_settings(const std::map<std::string, uint32_t>& set)
{
    // Values arrive as 32-bit patterns, and the cast restores the sign: ffffffff becomes -1.
    auto get = [&](const std::string& k, int32_t dflt = 0) {
        auto it = set.find(k);
        return it == set.end() ? dflt : int32_t(it->second);
    };
    gte_set_fov_scale(get("fovn", 1), get("fovd", 1));
    gte_set_display_aspect(get("aw"), get("ah"));
    gte_ws_set_suppress(get("sup"));
    gte_ws_set_far_threshold(get("thr", 900));
    gte_ws_set_dome_expand(get("dome"), get("da"), get("db"));
    const uint32_t all_sites = 0xFFFFFFF8;
    gte_ws_configure_dome_sites(get("sites") ? &all_sites : nullptr, get("sites") ? 1 : 0);
    s_native_43 = get("n43");
    s_gpu_projective = get("gpuproj");
    RenderPose pose{};
    pose.enabled = get("pen");
    // Indices 0, 4 and 8 are the diagonal, so a case that names no rotation gets the identity,
    // with 0x1000 as 1.0.
    for (int k = 0; k < 9; ++k) pose.rot[k] = get("r" + std::to_string(k), k % 4 == 0 ? 0x1000 : 0);
    for (int k = 0; k < 3; ++k) pose.view[k] = get("v" + std::to_string(k));
    pose.projective = get("pproj");
    pose.h_ref = get("href");
    pose.scale_x = get("scx");
    pose.scale_y = get("scy");
    pose.off_x = get("offx");
    pose.off_y = get("offy");
    pose.use_matrix = get("umat");
    // The model sends these as integers with 12 fraction bits: 0x1800 becomes 1.5. Unlike rot, the
    // default is all zeros.
    for (int k = 0; k < 9; ++k) pose.m[k] = get("m" + std::to_string(k)) / 4096.0;
    for (int k = 0; k < 3; ++k) pose.t[k] = get("t" + std::to_string(k)) / 4096.0;
    gte_render_pose_set(&pose);
}

TEST(GteModel, EveryCommandMatchesTheIndependentModel)
{
    std::vector<ModelCase> cases = run_model();
    // With no cases the loop below would check nothing and the test would pass.
    ASSERT_GT(cases.size(), 200u) << "the Python model did not run";
    GteNeighbourHooks hooks{};
    hooks.ws_present_native_43 = native_43;
    hooks.render_projective_enabled = gpu_projective;
    gte_set_neighbour_hooks(&hooks);
    for (const ModelCase& c : cases) {
        // The switches live outside CPUState and outlast a case, so they are set again each time,
        // before any register write or command.
        apply_settings(c.settings);
        CPUState cpu{};
        for (const auto& [reg, value] : c.writes) {
            uint32_t r = uint32_t(std::stoul(reg.substr(1)));
            if (reg[0] == 'c')
                gte_write_ctrl(&cpu, r, value);
            else
                gte_write_data(&cpu, r, value);
        }
        psx_hle_gte_execute(&cpu, c.command);
        for (int i = 0; i < 64; ++i) {
            uint32_t got = i < 32 ? gte_read_data(&cpu, uint32_t(i)) : gte_read_ctrl(&cpu, uint32_t(i - 32));
            EXPECT_EQ(got, c.expect[i]) << c.name << " " << reg_name(i) << std::hex << " got 0x" << got
                                        << " want 0x" << c.expect[i];
            // The backing words (what a state image holds and native code reads) are in the same form.
            const uint32_t backing = i < 32 ? cpu.gte_data[i] : cpu.gte_ctrl[i - 32];
            EXPECT_EQ(backing, c.expect[i]) << c.name << " backing " << reg_name(i);
        }
    }
    // An empty map puts every switch back to its default, and the null pointer takes the hooks
    // out, so later tests don't inherit the last case's projection.
    apply_settings({});
    gte_set_neighbour_hooks(nullptr);
}

}  // namespace
