// The precision shadow's ring and counter commands over a real socket, fed by
// the shadow's own store and lookup paths.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

class PgxpCommands : public PolledDebugServer {
protected:
    static json ask_json(const std::string& request) { return json::parse(ask(request)); }
};

// sw rt, 0(zero)
uint32_t store_word(uint32_t rt) { return 0xAC000000u | rt << 16; }

// The store ring is allocated on the engine's first arming and then kept for
// the whole process, so "never armed" only holds in a process of its own.
TEST_F(PgxpCommands, StoreRingIsRefusedUntilTheEngineIsFirstArmed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
    EXPECT_EXIT(
        {
            const bool refused = ask("{\"cmd\":\"pgxp_store_ring\",\"id\":1}") ==
                                 "{\"id\":1,\"ok\":false,\"error\":\"pgxp store ring not allocated (engine never armed)\"}\n";
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(PgxpCommands, StoreRingFiltersNewestFirst)
{
    ASSERT_TRUE(pgxp_set_enabled(1));
    const uint8_t* base = nullptr;
    uint32_t capacity = 0;
    const uint64_t before = pgxp_store_ring(&base, &capacity);
    CPUState cpu{};
    g_debug_last_store_pc = 0;
    s_frame_count = 7;
    for (uint32_t i = 0; i < 3; ++i) psx_pgxp_store(&cpu, store_word(8 + i), 0x80001000 + 4 * i, 0x100 + i);
    s_frame_count = 8;
    g_debug_last_store_pc = 0x80012340;
    psx_pgxp_store(&cpu, store_word(2), 0x80001004, 0x200);

    const json all = ask_json("{\"cmd\":\"pgxp_store_ring\",\"count\":4}");
    EXPECT_EQ(all["total"], before + 4);
    ASSERT_EQ(all["count"], 4);
    EXPECT_EQ(all["stores"][0]["seq"], before + 1);  // oldest first
    EXPECT_EQ(all["stores"][3]["a"], "0x80001004");
    EXPECT_EQ(all["stores"][3]["op"], "0x2B");
    EXPECT_EQ(all["stores"][3]["reg"], 2);
    EXPECT_EQ(all["stores"][3]["pc"], "0x80012340");

    // The upper bound is exclusive; the frame and the count pick the newest.
    const json window =
        ask_json("{\"cmd\":\"pgxp_store_ring\",\"addr_lo\":\"80001004\",\"addr_hi\":\"0x80001008\",\"count\":2}");
    ASSERT_EQ(window["count"], 2);
    EXPECT_EQ(window["stores"][0]["v"], "0x00000101");
    EXPECT_EQ(window["stores"][1]["v"], "0x00000200");
    const json framed = ask_json("{\"cmd\":\"pgxp_store_ring\",\"frame\":7,\"count\":2}");
    ASSERT_EQ(framed["count"], 2);
    EXPECT_EQ(framed["stores"][0]["f"], 7);
    EXPECT_EQ(framed["stores"][1]["a"], "0x80001008");
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_store_ring\",\"count\":0}")["count"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_store_ring\",\"pc\":\"80012340\"}")["count"], 1);
}

// A triangle record as the GPU writes it: frame, source, opcode, then three vertices.
void note_triangle(uint32_t frame, uint32_t source, const int16_t xy[6], uint8_t pass = 0)
{
    uint8_t r[80] = {};
    r[pgxp_tri::PASS] = pass;
    std::memcpy(r + pgxp_tri::FRAME, &frame, 4);
    std::memcpy(r + pgxp_tri::SOURCE, &source, 4);
    r[pgxp_tri::OP] = 0x24;
    for (int k = 0; k < 3; ++k) {
        uint8_t* v = r + pgxp_tri::VERTS + k * pgxp_tri::VERT_BYTES;
        v[pgxp_tri::V_INDEX] = uint8_t(1 + 2 * k);
        std::memcpy(v + pgxp_tri::V_NX, &xy[2 * k], 2);
        std::memcpy(v + pgxp_tri::V_NY, &xy[2 * k + 1], 2);
        const int32_t px = xy[2 * k] * 65536 + 0x8000;
        std::memcpy(v + pgxp_tri::V_PX, &px, 4);
        const uint16_t none = 0xFFFF;
        std::memcpy(v + pgxp_tri::V_DEPTH, &none, 2);
    }
    pgxp_note_triangle_detail(r);
}

TEST_F(PgxpCommands, TriangleRingFiltersByFrameAndBox)
{
    const int16_t left[6] = {-300, 0, -290, 10, -280, 0}, centre[6] = {100, 100, 110, 120, 120, 100};
    note_triangle(3, 0x80040000, left);
    note_triangle(3, 0x80040020, centre);
    note_triangle(4, 0x80040040, left);

    const json all = ask_json("{\"cmd\":\"pgxp_tri_ring\"}");
    EXPECT_EQ(all["total"], 3);
    ASSERT_EQ(all["count"], 3);
    ASSERT_EQ(all["tris"].size(), 3u);
    EXPECT_EQ(all["tris"][1], json::parse(R"({"seq":2,"f":3,"a":"0x80040020","op":"0x24","pass":0,"v":[
        [1,"0x00000000",100,100,6586368,0,0,65535],[3,"0x00000000",110,120,7241728,0,0,65535],
        [5,"0x00000000",120,100,7897088,0,0,65535]]})"));

    const json frame3 = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"frame\":3,\"count\":1}");
    ASSERT_EQ(frame3["count"], 1);
    EXPECT_EQ(frame3["tris"][0]["seq"], 2);
    // A box needs "x0"; "x1" alone filters nothing.
    const json boxed = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"x0\":-320,\"x1\":-200}");
    ASSERT_EQ(boxed["count"], 2);
    EXPECT_EQ(boxed["tris"][0]["seq"], 1);
    EXPECT_EQ(boxed["tris"][1]["seq"], 3);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\",\"x1\":-200}")["count"], 3);
    // The box takes in its edges: a vertex exactly on the corner counts.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\",\"x0\":-300,\"x1\":-300,\"y0\":0,\"y1\":0}")["count"], 2);

    // Frame 0 and pass 0 are filters like any other.
    note_triangle(0, 0x80040060, centre, 1);
    const json frame0 = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"frame\":0}");
    ASSERT_EQ(frame0["count"], 1);
    ASSERT_EQ(frame0["tris"].size(), 1u);
    EXPECT_EQ(frame0["tris"][0]["seq"], 4);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\",\"pass\":0}")["count"], 3);
    const json pass1 = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"pass\":1}");
    ASSERT_EQ(pass1["count"], 1);
    EXPECT_EQ(pass1["tris"][0]["pass"], 1);
}

// Each correction counter lands under its own name.
TEST_F(PgxpCommands, GeomCorrectionNamesEachCounter)
{
    const json before = ask_json("{\"cmd\":\"geom_correction\"}");
    for (int counter = 0; counter < 5; ++counter)
        for (int i = 0; i <= counter; ++i) gpu::note_texcorr(counter);
    gte_geometry_correction_set(1);  // counts from zero
    int32_t x = 0, y = 0;
    for (uint32_t sxy : {0x00140010u, 0x00280030u}) EXPECT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 0);
    const json after = ask_json("{\"cmd\":\"geom_correction\"}");
    gte_geometry_correction_set(0);
    int step = 1;
    for (const char* name : {"attempts", "armed", "no_correction", "no_source", "no_depth"})
        EXPECT_EQ(after["texcorr"][name].get<uint64_t>() - before["texcorr"][name].get<uint64_t>(), uint64_t(step++))
            << name;
    EXPECT_EQ(after["geometry_correction"], 1);
    EXPECT_EQ(after["lookups"], 2);
    EXPECT_EQ(after["miss_unrecorded"], 2);
    EXPECT_EQ(after["miss_ambiguous"], 0);
    EXPECT_EQ(after["geometry_vertex_hits"], 0);
}

TEST_F(PgxpCommands, WordMissesAreListedAndCounted)
{
    EXPECT_EQ(ask("{\"cmd\":\"pgxp_miss_ring\",\"id\":2}"), "{\"id\":2,\"ok\":true,\"total\":0,\"entries\":[]}\n");
    ASSERT_TRUE(pgxp_set_enabled(1));
    int32_t x = 0, y = 0;
    uint16_t z = 0;
    EXPECT_EQ(pgxp_load_precise_word(0x80003000, 0x00200010, &x, &y, &z), 0);
    EXPECT_EQ(pgxp_load_precise_word(0x80003004, 0x00200011, &x, &y, &z), 0);

    const json misses = ask_json("{\"cmd\":\"pgxp_miss_ring\",\"count\":1}");
    EXPECT_EQ(misses["total"], 2);
    ASSERT_EQ(misses["entries"].size(), 1u);
    EXPECT_EQ(misses["entries"][0]["addr"], "0x80003004");
    EXPECT_EQ(misses["entries"][0]["packet"], "0x00200011");
    EXPECT_EQ(misses["entries"][0]["reason"], "untracked");
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_miss_ring\",\"count\":-1}")["entries"], json::array());

    const json geom = ask_json("{\"cmd\":\"geom_correction\"}");
    EXPECT_EQ(geom["pgxp"]["enabled"], 1);
    EXPECT_EQ(geom["pgxp"]["word"], json::parse(R"({"lookups":2,"hit":0,"untracked":2,"mismatch":0,"partial":0,
                                                    "no_z":0})"));
    EXPECT_EQ(geom["texcorr"].size(), 5u);
}

class FmvCommands : public PgxpCommands {};

// Without a session the movie-skip setup has no description file.
TEST_F(FmvCommands, StateWithoutASessionNamesNoFile)
{
    const json fmv = ask_json("{\"cmd\":\"fmv_state\"}");
    EXPECT_EQ(fmv["config_path"], "(null)");
    EXPECT_EQ(fmv["fmv_skip_total_table"], "0x00000000");
}

}  // namespace
