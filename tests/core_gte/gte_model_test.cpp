// Every GTE command against an independent Python model of the documented
// arithmetic: the model prints set-up writes and the 64 registers expected
// afterwards; the GTE runs the same writes and must match all of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/gte/gte.h"

namespace {

struct ModelCase {
    std::string name;
    uint32_t command = 0;
    std::vector<std::pair<std::string, uint32_t>> writes;
    uint32_t expect[64] = {};
};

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
            c.writes.emplace_back(tok.substr(0, eq), uint32_t(std::stoul(tok.substr(eq + 1), nullptr, 16)));
        }
        for (uint32_t& e : c.expect) in >> std::hex >> e;
        cases.push_back(c);
    }
    pclose(p);
    return cases;
}

const char* reg_name(int i)
{
    static char buf[16];
    std::snprintf(buf, sizeof buf, "%s%d", i < 32 ? "data" : "ctrl", i % 32);
    return buf;
}

TEST(GteModel, EveryCommandMatchesTheIndependentModel)
{
    std::vector<ModelCase> cases = run_model();
    ASSERT_GT(cases.size(), 200u) << "the Python model did not run";
    for (const ModelCase& c : cases) {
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
}

}  // namespace
