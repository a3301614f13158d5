// The precision shadow's ring and counter commands over a real socket, fed by
// the shadow's own store and lookup paths.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_session_hooks.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Requests go out as text and replies come back through the polled server, while the tests drive
// the engine directly and compare both sides. The rings and counters are process-wide, so a test
// either measures against a snapshot taken first or, where it expects absolute totals and sequence
// numbers, needs them to start at zero.
class PgxpCommands : public PolledDebugServer {
protected:
    // The parse throws on malformed text, so a reply that is not valid JSON fails the test even
    // before a field is compared.
    static json ask_json(const std::string& request) { return json::parse(ask(request)); }
};

// sw rt, 0(zero)
uint32_t store_word(uint32_t rt) { return 0xAC000000u | rt << 16; }

// The store ring is allocated on the engine's first arming and then kept for
// the whole process, so "never armed" only holds in a process of its own.
TEST_F(PgxpCommands, StoreRingIsRefusedUntilTheEngineIsFirstArmed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
    // An expectation that failed in the child would not reach the parent, so the comparison
    // travels as the exit code. _Exit skips destructors and exit handlers, which leaves the
    // running server thread out of the shutdown.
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
    // Arming also allocates the ring, so this has to come before the ring is read or any store is
    // made.
    ASSERT_TRUE(pgxp_set_enabled(1));
    const uint8_t* base = nullptr;
    uint32_t capacity = 0;
    // Only the returned running total matters here. Earlier stores in the same process stay
    // counted, so the later checks are relative to it.
    const uint64_t before = pgxp_store_ring(&base, &capacity);
    CPUState cpu{};
    // The first three stores must not carry the pc given to the fourth, or the pc filter at the
    // end would match more than one.
    g_debug_last_store_pc = 0;
    s_frame_count = 7;
    // Registers 8 to 10 store 0x100 to 0x102 at 0x80001000, 0x80001004 and 0x80001008, all on
    // frame 7.
    for (uint32_t i = 0; i < 3; ++i) psx_pgxp_store(&cpu, store_word(8 + i), 0x80001000 + 4 * i, 0x100 + i);
    s_frame_count = 8;
    g_debug_last_store_pc = 0x80012340;
    // This store reuses the second address on a later frame, so an address filter has two matches
    // that differ in value, register, frame and pc.
    psx_pgxp_store(&cpu, store_word(2), 0x80001004, 0x200);

    const json all = ask_json("{\"cmd\":\"pgxp_store_ring\",\"count\":4}");
    EXPECT_EQ(all["total"], before + 4);
    ASSERT_EQ(all["count"], 4);
    // Sequence numbers start at 1, so the first store made here is one past the earlier total.
    EXPECT_EQ(all["stores"][0]["seq"], before + 1);  // oldest first
    EXPECT_EQ(all["stores"][3]["a"], "0x80001004");
    // The opcode is the top six bits of the instruction: 0xAC000000 >> 26 is 0x2B. The register
    // comes from bits 16 and up, where store_word put the 2.
    EXPECT_EQ(all["stores"][3]["op"], "0x2B");
    EXPECT_EQ(all["stores"][3]["reg"], 2);
    EXPECT_EQ(all["stores"][3]["pc"], "0x80012340");

    // The upper bound is exclusive; the frame and the count pick the newest.
    const json window =
        ask_json("{\"cmd\":\"pgxp_store_ring\",\"addr_lo\":\"80001004\",\"addr_hi\":\"0x80001008\",\"count\":2}");
    // Stores two and four are at 0x80001004; the third, at 0x80001008, is already outside. The
    // bounds are hexadecimal with or without the 0x prefix.
    ASSERT_EQ(window["count"], 2);
    EXPECT_EQ(window["stores"][0]["v"], "0x00000101");
    EXPECT_EQ(window["stores"][1]["v"], "0x00000200");
    // The lower bound is inclusive and keeps out the store below it.
    const json bounded =
        ask_json("{\"cmd\":\"pgxp_store_ring\",\"addr_lo\":\"0x80001004\",\"addr_hi\":\"0x80001008\",\"count\":3}");
    // Asking for three leaves room for a wrong match to show. With a count of two, the store at
    // 0x80001000 would be dropped as the oldest even if the lower bound were ignored.
    EXPECT_EQ(bounded["count"], 2) << bounded.dump();
    const json framed = ask_json("{\"cmd\":\"pgxp_store_ring\",\"frame\":7,\"count\":2}");
    // Three stores match frame 7 and the count keeps the newest two, so the list ends with the one
    // at 0x80001008.
    ASSERT_EQ(framed["count"], 2);
    EXPECT_EQ(framed["stores"][0]["f"], 7);
    EXPECT_EQ(framed["stores"][1]["a"], "0x80001008");
    // A count of zero is raised to one rather than giving an empty list.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_store_ring\",\"count\":0}")["count"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_store_ring\",\"pc\":\"80012340\"}")["count"], 1);
}

// A triangle record as the GPU writes it: frame, source, opcode, then three vertices.
void note_triangle(uint32_t frame, uint32_t source, const int16_t xy[6], uint8_t pass = 0)
{
    // Fields that are not written below stay zero, and the exact comparison in the ring test
    // relies on that for the zeros in each vertex.
    uint8_t r[80] = {};
    r[pgxp_tri::PASS] = pass;
    std::memcpy(r + pgxp_tri::FRAME, &frame, 4);
    std::memcpy(r + pgxp_tri::SOURCE, &source, 4);
    r[pgxp_tri::OP] = 0x24;
    for (int k = 0; k < 3; ++k) {
        uint8_t* v = r + pgxp_tri::VERTS + k * pgxp_tri::VERT_BYTES;
        // The vertices get indices 1, 3 and 5, so an index taken from the loop position instead of
        // the record would be noticed.
        v[pgxp_tri::V_INDEX] = uint8_t(1 + 2 * k);
        std::memcpy(v + pgxp_tri::V_NX, &xy[2 * k], 2);
        std::memcpy(v + pgxp_tri::V_NY, &xy[2 * k + 1], 2);
        // The precise x is 16.16 fixed point, set half a pixel past the integer x so the two
        // cannot be confused: 100 * 65536 + 0x8000 = 6586368. Multiplying instead of shifting
        // keeps negative coordinates well defined.
        const int32_t px = xy[2 * k] * 65536 + 0x8000;
        std::memcpy(v + pgxp_tri::V_PX, &px, 4);
        // All bits set must come back as 65535, which shows that the depth is read as unsigned.
        const uint16_t none = 0xFFFF;
        std::memcpy(v + pgxp_tri::V_DEPTH, &none, 2);
    }
    pgxp_note_triangle_detail(r);
}

TEST_F(PgxpCommands, TriangleRingFiltersByFrameAndBox)
{
    // Each array holds x, y pairs. The two triangles are far apart in x, so a box can pick one
    // without touching the other.
    const int16_t left[6] = {-300, 0, -290, 10, -280, 0}, centre[6] = {100, 100, 110, 120, 120, 100};
    note_triangle(3, 0x80040000, left);
    note_triangle(3, 0x80040020, centre);
    note_triangle(4, 0x80040040, left);

    const json all = ask_json("{\"cmd\":\"pgxp_tri_ring\"}");
    EXPECT_EQ(all["total"], 3);
    ASSERT_EQ(all["count"], 3);
    ASSERT_EQ(all["tris"].size(), 3u);
    // Comparing the whole object pins the order of the values inside a vertex as well as the key
    // names.
    EXPECT_EQ(all["tris"][1], json::parse(R"({"seq":2,"f":3,"a":"0x80040020","op":"0x24","pass":0,"v":[
        [1,"0x00000000",100,100,6586368,0,0,65535],[3,"0x00000000",110,120,7241728,0,0,65535],
        [5,"0x00000000",120,100,7897088,0,0,65535]]})"));

    const json frame3 = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"frame\":3,\"count\":1}");
    // Triangles 1 and 2 are both on frame 3; a count of one keeps the newer.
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
    // Four triangles are recorded by now, so treating frame 0 as "no filter" would return four
    // instead of one.
    ASSERT_EQ(frame0["count"], 1);
    ASSERT_EQ(frame0["tris"].size(), 1u);
    EXPECT_EQ(frame0["tris"][0]["seq"], 4);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\",\"pass\":0}")["count"], 3);
    const json pass1 = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"pass\":1}");
    ASSERT_EQ(pass1["count"], 1);
    EXPECT_EQ(pass1["tris"][0]["pass"], 1);

    // 4096 by default, at least one and at most 16384.
    for (int i = 0; i < 16400; ++i) note_triangle(9, 0x80050000, centre);
    // The ring has seen 4 + 16400 = 16404 triangles, enough for both the default and the upper
    // limit to cut the list.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\"}")["count"], 4096);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\",\"count\":0}")["count"], 1);
    const json most = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"count\":99999}");
    EXPECT_EQ(most["count"], 16384);
    // The last entry is the newest, so the limit drops triangles from the old end.
    EXPECT_EQ(most["tris"][16383]["seq"], 16404);

    // One triangle past each edge of a box, and one with a corner inside. The
    // box holds the origin, where the bytes after a record's third vertex read.
    const int16_t above[6] = {10, -30, 20, -20, 15, -25}, left_of[6] = {-30, 10, -20, 20, -25, 15},
                  below[6] = {10, 130, 20, 140, 15, 135}, right_of[6] = {130, 10, 140, 20, 135, 15},
                  corner[6] = {-40, -40, 50, 50, 60, -40};
    // These get sequence numbers 16405 to 16409. Each of the first four lies wholly beyond one
    // edge, so dropping any single edge test would let one through; of the last only (50, 50) is
    // inside.
    for (const int16_t* xy : {above, left_of, below, right_of, corner}) note_triangle(77, 0x80060000, xy);
    const json edges = ask_json("{\"cmd\":\"pgxp_tri_ring\",\"frame\":77,\"x0\":0,\"x1\":100,\"y0\":0,\"y1\":100}");
    ASSERT_EQ(edges["count"], 1) << edges.dump();
    EXPECT_EQ(edges["tris"][0]["seq"], 16409);
    // Without the box all five come back, so it was the box and not the frame filter that removed
    // four.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_tri_ring\",\"frame\":77}")["count"], 5);
}

// Each correction counter lands under its own name.
TEST_F(PgxpCommands, GeomCorrectionNamesEachCounter)
{
    // The texture correction counters are compared as differences, so whatever was counted earlier
    // does not matter.
    const json before = ask_json("{\"cmd\":\"geom_correction\"}");
    // Counter n is raised n + 1 times, giving 1, 2, 3, 4 and 5. As no two amounts are equal,
    // swapped names would show.
    for (int counter = 0; counter < 5; ++counter)
        for (int i = 0; i <= counter; ++i) gpu::note_texcorr(counter);
    gte_geometry_correction_set(1);  // counts from zero
    int32_t x = 0, y = 0;
    // Neither position was recorded, so both lookups return 0 and count as unrecorded misses, not
    // ambiguous ones.
    for (uint32_t sxy : {0x00140010u, 0x00280030u}) EXPECT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 0);
    // The reply has to be taken before correction is switched off on the next line, because it is
    // expected to report it as on.
    const json after = ask_json("{\"cmd\":\"geom_correction\"}");
    gte_geometry_correction_set(0);
    int step = 1;
    // The names are in counter order, so the expected differences simply count up from 1.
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
    // The raw text is compared here, which also pins the key order and the closing newline.
    EXPECT_EQ(ask("{\"cmd\":\"pgxp_miss_ring\",\"id\":2}"), "{\"id\":2,\"ok\":true,\"total\":0,\"entries\":[]}\n");
    ASSERT_TRUE(pgxp_set_enabled(1));
    int32_t x = 0, y = 0;
    uint16_t z = 0;
    EXPECT_EQ(pgxp_load_precise_word(0x80003000, 0x00200010, &x, &y, &z), 0);
    EXPECT_EQ(pgxp_load_precise_word(0x80003004, 0x00200011, &x, &y, &z), 0);

    // A count of one returns only the newest miss, while the total still covers both.
    const json misses = ask_json("{\"cmd\":\"pgxp_miss_ring\",\"count\":1}");
    EXPECT_EQ(misses["total"], 2);
    ASSERT_EQ(misses["entries"].size(), 1u);
    EXPECT_EQ(misses["entries"][0]["addr"], "0x80003004");
    EXPECT_EQ(misses["entries"][0]["packet"], "0x00200011");
    EXPECT_EQ(misses["entries"][0]["reason"], "untracked");
    // A negative count gives an empty list here; it is not raised to one.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_miss_ring\",\"count\":-1}")["entries"], json::array());
    for (uint32_t i = 0; i < 300; ++i) pgxp_load_precise_word(0x80003100 + 4 * i, 0x00300000 + i, &x, &y, &z);
    const json many = ask_json("{\"cmd\":\"pgxp_miss_ring\"}");
    ASSERT_EQ(many["entries"].size(), 256u) << "256 by default";
    // The last of the 300 misses has i = 299, which is 0x12B, so its packet word is 0x0030012B.
    EXPECT_EQ(many["entries"][255]["packet"], "0x0030012B");

    // A word the GTE stored with its position but no depth, looked up as
    // itself and as another word.
    pgxp_gte_push_sxy(0x00105000, 0x00206000, 0, 0x00200010);
    // The push leaves the position in data register 14, and storing that register carries the
    // shadow to the address. The whole parts of 0x00105000 and 0x00206000 are 0x10 and 0x20, which
    // agree with the packed word 0x00200010.
    pgxp_store_gte_reg(0x80003800, 14);
    // The word matches, but the depth pushed with it was 0, so the lookup misses for want of a
    // depth.
    EXPECT_EQ(pgxp_load_precise_word(0x80003800, 0x00200010, &x, &y, &z), 0);
    EXPECT_EQ(pgxp_load_precise_word(0x80003800, 0x00200011, &x, &y, &z), 0);
    const json reasons = ask_json("{\"cmd\":\"pgxp_miss_ring\",\"count\":2}");
    ASSERT_EQ(reasons["entries"].size(), 2u) << reasons.dump();
    EXPECT_EQ(reasons["entries"][0]["reason"], "no_z");
    EXPECT_EQ(reasons["entries"][0]["shadow"], "0x00200010");
    EXPECT_EQ(reasons["entries"][1]["reason"], "mismatch");
    EXPECT_EQ(reasons["entries"][1]["packet"], "0x00200011");

    const json geom = ask_json("{\"cmd\":\"geom_correction\"}");
    EXPECT_EQ(geom["pgxp"]["enabled"], 1);
    // The untracked misses are 2 + 300 = 302; one mismatch and one without depth make 304 lookups.
    // The counters cover every lookup, however few entries a reply lists.
    EXPECT_EQ(geom["pgxp"]["word"], json::parse(R"({"lookups":304,"hit":0,"untracked":302,"mismatch":1,"partial":0,
                                                    "no_z":1})"));
    EXPECT_EQ(geom["texcorr"].size(), 5u);
}

// Adds no behaviour; it gives the movie tests a suite name of their own while keeping the JSON
// helper.
class FmvCommands : public PgxpCommands {};

// Without a session the movie-skip setup has no description file.
TEST_F(FmvCommands, StateWithoutASessionNamesNoFile)
{
    const json fmv = ask_json("{\"cmd\":\"fmv_state\"}");
    // A missing path is reported as this literal text, not as a JSON null.
    EXPECT_EQ(fmv["config_path"], "(null)");
    EXPECT_EQ(fmv["fmv_skip_total_table"], "0x00000000");
}

// The hook hands out a pointer into this string, so it must outlive the request and must not
// change while one is being answered.
std::string s_fmv_path;
// Reads the path afresh at each call, so a test can change s_fmv_path between requests without
// installing the hook again.
void fake_fmv_config(DebugFmvConfig* out)
{
    *out = DebugFmvConfig{1, 0x80123450u, 0x2Au, 1, s_fmv_path.c_str()};
}

// With a session, the reply shows its movie-skip setup; a description path too
// long for the reply is cut to its first 1023 characters.
TEST_F(FmvCommands, StateShowsTheSessionsMovieSkipSetup)
{
    // The hooks are global, so the whole set is saved and put back at the end.
    const DebugSessionHooks saved = g_debug_session_hooks;
    g_debug_session_hooks.fmv_config = fake_fmv_config;
    // The quotes in the path must be escaped in the reply; otherwise it would not parse back to
    // the same string.
    s_fmv_path = "games/\"b2\".toml";
    const json fmv = ask_json("{\"cmd\":\"fmv_state\",\"id\":4}");
    EXPECT_EQ(fmv["id"], 4);
    EXPECT_EQ(fmv["config_path"], s_fmv_path);
    EXPECT_EQ(fmv["auto_skip_fmv"], 1);
    EXPECT_EQ(fmv["fmv_skip_no_xa_hold"], 1);
    EXPECT_EQ(fmv["fmv_skip_total_table"], "0x80123450");
    EXPECT_EQ(fmv["fmv_skip_movie_id"], "0x0000002A");
    s_fmv_path = std::string(1100, 'p');
    EXPECT_EQ(ask_json("{\"cmd\":\"fmv_state\"}")["config_path"], std::string(1023, 'p'));
    g_debug_session_hooks = saved;
}

// Each switch of the "pgxp" command takes 0, non-zero or absent; the reply is the state after.
TEST_F(PgxpCommands, SwitchesTakeTheirValuesAndTheReplyShowsThem)
{
    // Kept so that the mode switches and the tolerance can be put back at the end.
    const json was = ask_json("{\"cmd\":\"pgxp\"}");
    // Starting with everything off means that any switch found on later was turned on by the
    // request under test.
    ask("{\"cmd\":\"pgxp\",\"geometry\":0,\"texture\":0,\"cpu_mode\":0,\"position_fallback\":0,"
        "\"preserve_projection\":0,\"culling\":0}");
    // Pairs each key with its getter, so both the reply and the engine's own state are checked.
    const struct {
        const char* key;
        int32_t (*get)(void);
    } switches[] = {{"cpu_mode", pgxp_cpu_mode},
                    {"position_fallback", pgxp_position_fallback},
                    {"preserve_projection", pgxp_preserve_projection},
                    {"culling", pgxp_culling}};
    for (const auto& s : switches) {
        const std::string key = s.key;
        // Any non-zero value is stored as 1, so the 3 reads back as 1.
        EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"" + key + "\":3}")[key], 1) << key;
        EXPECT_EQ(s.get(), 1) << key;
        EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\"}")[key], 1) << key << " stays without a value";
        EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"" + key + "\":0}")[key], 0) << key;
        EXPECT_EQ(s.get(), 0) << key;
        // Catches a key wired to the wrong setter: while one switch is exercised, the other three
        // must stay at 0.
        for (const auto& other : switches)
            if (other.get != s.get) {
                EXPECT_EQ(other.get(), 0) << key << " moved " << other.key;
            }
    }

    // Geometry correction alone is enough for the engine to run; texture correction too.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"geometry\":1}")["enabled"], 1);
    EXPECT_EQ(gte_geometry_correction_enabled(), 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"geometry\":0}")["enabled"], 0);
    EXPECT_EQ(gte_geometry_correction_enabled(), 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"texture\":2}")["enabled"], 1);
    EXPECT_EQ(gpu_texture_correction_enabled(), 1);
    // Geometry was already off, so this request changes nothing and the engine keeps running for
    // texture correction alone.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"geometry\":0}")["enabled"], 1) << "texture correction still uses it";
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp\",\"texture\":0}")["enabled"], 0);
    EXPECT_EQ(gpu_texture_correction_enabled(), 0);

    const json tol = ask_json("{\"cmd\":\"pgxp\",\"id\":3,\"tolerance\":0.75}");
    EXPECT_EQ(tol["id"], 3);
    EXPECT_DOUBLE_EQ(tol["tolerance"].get<double>(), 0.75);
    EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.75f);
    // A quoted word, an unclosed quote, a number cut off after its exponent sign and a word that
    // is no JSON number. Each comes with a valid culling switch, which must not be applied when
    // the tolerance is refused.
    for (const char* bad : {"\"x\"", "\"0.5", "1e", "nan"}) {
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"pgxp\",\"tolerance\":") + bad + ",\"culling\":1}")["error"],
                  "tolerance must be a number")
            << bad;
        EXPECT_EQ(pgxp_culling(), 0) << "a refused request changes nothing";
    }
    EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.75f);
    // Zero is a valid tolerance and must not be taken for an absent one.
    EXPECT_DOUBLE_EQ(ask_json("{\"cmd\":\"pgxp\",\"tolerance\":0}")["tolerance"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(ask_json("{\"cmd\":\"pgxp\",\"tolerance\":\"0.25\"}")["tolerance"].get<double>(), 0.25)
        << "a quoted number is a number";
    const json all = ask_json("{\"cmd\":\"pgxp\"}");
    for (const char* key : {"suppress", "active", "depth_buffer", "depth_tris", "depth_clears", "seam_tris"})
        EXPECT_TRUE(all.contains(key)) << key;
    EXPECT_EQ(all["depth_clear_reasons"].size(), 5u);
    char restore[256];
    std::snprintf(restore, sizeof restore,
                  "{\"cmd\":\"pgxp\",\"cpu_mode\":%d,\"position_fallback\":%d,\"preserve_projection\":%d,"
                  "\"culling\":%d,\"tolerance\":%.6f}",
                  was["cpu_mode"].get<int>(), was["position_fallback"].get<int>(),
                  was["preserve_projection"].get<int>(), was["culling"].get<int>(), was["tolerance"].get<double>());
    ask(restore);
}

TEST_F(PgxpCommands, ShadowSlotsAreListedFromTheirKeyUntilOneIsMissing)
{
    ASSERT_TRUE(pgxp_set_enabled(1));
    CPUState cpu{};
    // A plain store with no precise position behind it still makes a live slot, with its value set
    // and its flags and coordinates zero.
    psx_pgxp_store(&cpu, store_word(0), 0x80005000, 0x11);
    psx_pgxp_store(&cpu, store_word(0), 0x80005004, 0x22);
    const json two = ask_json("{\"cmd\":\"pgxp_shadow\",\"id\":4,\"addr\":\"0x80005000\",\"count\":5}");
    EXPECT_EQ(two["id"], 4);
    // All five requested slots are listed although only two were stored; the rest are marked with
    // live 0.
    ASSERT_EQ(two["slots"].size(), 5u) << two.dump();
    EXPECT_EQ(two["slots"][0], json::parse(R"({"key":"0x80005000","live":1,"value":"0x00000011","flags":0,"x16":0,
                                                "y16":0,"z":0})"));
    EXPECT_EQ(two["slots"][1]["key"], "0x80005004");
    EXPECT_EQ(two["slots"][1]["value"], "0x00000022");
    EXPECT_EQ(two["slots"][2]["key"], "0x80005008");
    EXPECT_EQ(two["slots"][2]["live"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x80005000\"}")["slots"].size(), 1u) << "one by default";
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x80005000\",\"count\":0}")["slots"].size(), 1u);
    // Memory words end where the shadow's arenas end.
    const json edge = ask_json("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x80FFFFF8\",\"count\":4}");
    // Only 0x80FFFFF8 and 0x80FFFFFC are left before 0x81000000, so the list is shorter than the
    // count asked for.
    ASSERT_EQ(edge["slots"].size(), 2u) << edge.dump();
    EXPECT_EQ(edge["slots"][1]["key"], "0x80FFFFFC");
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x81000000\"}")["slots"], json::array());

    // Without a key the listing starts at 0; at most 256 slots.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\"}")["slots"][0]["key"], "0x00000000");
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\",\"space\":\"gpr\"}")["slots"][0]["key"], "0x00000000");
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x80005000\",\"count\":257}")["slots"].size(), 256u);
    const json most = ask_json("{\"cmd\":\"pgxp_shadow\",\"addr\":\"0x80005000\",\"count\":256}");
    ASSERT_EQ(most["slots"].size(), 256u);
    // Memory keys step by four bytes: 0x80005000 + 255 * 4 = 0x800053FC.
    EXPECT_EQ(most["slots"][255]["key"], "0x800053FC");

    // Registers count one by one; the general ones end after hi and lo.
    const json gpr = ask_json("{\"cmd\":\"pgxp_shadow\",\"space\":\"gpr\",\"index\":30,\"count\":300}");
    // From 30 the slots are 30, 31, 32 and 33, that is 0x1E to 0x21, and then the space ends.
    ASSERT_EQ(gpr["slots"].size(), 4u) << gpr.dump();
    EXPECT_EQ(gpr["slots"][0]["key"], "0x0000001E");
    EXPECT_EQ(gpr["slots"][3]["key"], "0x00000021");
    const json gte = ask_json("{\"cmd\":\"pgxp_shadow\",\"space\":\"gte\",\"index\":1,\"count\":2}");
    ASSERT_EQ(gte["slots"].size(), 2u) << gte.dump();
    EXPECT_EQ(gte["slots"][1]["key"], "0x00000002");
    // "gte" is the data registers: the screen position the GTE just pushed sits in SXY2.
    pgxp_gte_push_sxy(0x00105000, 0x00206000, 300, 0x00200010);
    const json sxy2 = ask_json("{\"cmd\":\"pgxp_shadow\",\"space\":\"gte\",\"index\":14}");
    ASSERT_EQ(sxy2["slots"].size(), 1u) << sxy2.dump();
    EXPECT_EQ(sxy2["slots"][0]["live"], 1);
    EXPECT_EQ(sxy2["slots"][0]["value"], "0x00200010");
    EXPECT_EQ(sxy2["slots"][0]["z"], 300);
    const json many = ask_json("{\"cmd\":\"pgxp_shadow\",\"space\":\"gte\",\"count\":1000}");
    // Only a range is checked, so the test does not depend on the exact number of GTE slots.
    EXPECT_LE(many["slots"].size(), 256u);
    EXPECT_GT(many["slots"].size(), 2u);
}

TEST_F(PgxpCommands, NclipStatsShowTheCountsBeforeAReset)
{
    gte_nclip_stats_reset();
    gte_nclip_exact_set_enabled(0);
    s_frame_count = 12;
    // With exact mode off the result is just the sign of the value passed in. Both calls use the
    // same address, so they share one row.
    EXPECT_EQ(gte_nclip_exact_sign(-5, 0x80012340u), -1);
    EXPECT_EQ(gte_nclip_exact_sign(7, 0x80012340u), 1);
    const json r = ask_json("{\"cmd\":\"nclip_stats\",\"id\":2,\"reset\":1,\"exact\":1}");
    EXPECT_EQ(r["id"], 2);
    EXPECT_EQ(r["exact"], 0) << "the state before the request's changes";
    // The row begins with the call address and ends with the frame number set above.
    EXPECT_EQ(r["sites"], json::parse(R"([["0x80012340",2,0,2,12]])"));
    EXPECT_EQ(gte_nclip_exact_enabled(), 1);
    const json after = ask_json("{\"cmd\":\"nclip_stats\",\"exact\":0}");
    EXPECT_EQ(after["sites"], json::array());
    // The first request switched exact mode on, and this one reports that before switching it off
    // again.
    EXPECT_EQ(after["exact"], 1);
    EXPECT_EQ(gte_nclip_exact_enabled(), 0);
    // A site is recorded even while exact mode is off.
    EXPECT_EQ(gte_nclip_exact_sign(3, 0x80012350u), 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"nclip_stats\"}")["sites"].size(), 1u) << "no reset without asking";
    EXPECT_EQ(ask_json("{\"cmd\":\"nclip_stats\",\"reset\":0}")["sites"].size(), 1u);
    gte_nclip_stats_reset();
}

int32_t precise_nclip_on() { return 1; }

// With precise culling on, an NCLIP whose three positions are shadowed counts
// a precise answer, and one without them a fallback; the reply shows both.
TEST_F(PgxpCommands, NclipStatsCountPreciseAnswersAndFallbacks)
{
    ASSERT_TRUE(pgxp_set_enabled(1));
    // Value initialisation leaves the other hooks null, so precise culling is the only one
    // installed.
    GteNeighbourHooks hooks{};
    hooks.ws_precise_nclip_enabled = precise_nclip_on;
    gte_set_neighbour_hooks(&hooks);
    uint64_t hits0 = 0, fallbacks0 = 0;
    // The totals may already be above zero, so the checks below use differences. The disagreement
    // count is not needed yet and its pointer may be null.
    gte_nclip_precise_stats(&hits0, &fallbacks0, nullptr);
    // Two runs with shadowed positions and one without should add two precise answers and one
    // fallback.
    for (int seeded : {1, 1, 0}) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (uint32_t i = 0; i < 3; ++i) {
            // The points are (0, 0), (10, 0) and (20, 0). The cast to 16 bits keeps x out of the
            // upper half, which holds y.
            const uint32_t v = uint16_t(int16_t(i * 10));
            // Data registers 12 to 14 take the three screen positions, and 17 to 19 their depths.
            gte_write_data(&cpu, 12 + i, v);
            gte_write_data(&cpu, 17 + i, 1000);
            // The shadow gets the same x in 16.16 form, so it agrees with the packed word; the
            // last argument decides whether the position counts as present.
            pgxp_test_seed_gte_sxy(i, v, int32_t(i * 10) * 65536, 0, 1000, seeded);
        }
        psx_hle_gte_execute(&cpu, Lumivane::GTE::OP_NCLIP);
    }
    // The hooks are taken out before the local they live in goes out of scope.
    gte_set_neighbour_hooks(nullptr);
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(hits - hits0, 2u);
    EXPECT_EQ(fallbacks - fallbacks0, 1u);
    const json r = ask_json("{\"cmd\":\"nclip_stats\"}");
    EXPECT_EQ(r["hits"], hits);
    EXPECT_EQ(r["fallbacks"], fallbacks);
    EXPECT_EQ(r["disagreements"], disagreements);
    gte_nclip_stats_reset();
}

// 1024 stores by default and at most 65536; frame 0 and address 0 are like any other.
TEST_F(PgxpCommands, StoreRingCountsAndItsEdges)
{
    ASSERT_TRUE(pgxp_set_enabled(1));
    CPUState cpu{};
    g_debug_last_store_pc = 0;
    s_frame_count = 0;
    // The oldest record sits on frame 0 at address 0, where a filter that took zero for "not
    // given" would go wrong.
    psx_pgxp_store(&cpu, store_word(3), 0x00000000, 0x5A);
    s_frame_count = 1;
    // With the stores before and after, this makes 65542, just over the limit of 65536. The
    // addresses repeat every 1000 words.
    for (uint32_t i = 0; i < 65540; ++i) psx_pgxp_store(&cpu, store_word(3), 0x80100000 + 4 * (i % 1000), i);
    psx_pgxp_store(&cpu, store_word(3), 0x00000004, 0x5B);  // a low address on frame 1
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_store_ring\"}")["count"], 1024);
    const json most = ask_json("{\"cmd\":\"pgxp_store_ring\",\"count\":999999}");
    EXPECT_EQ(most["count"], 65536);
    EXPECT_EQ(most["stores"][65535]["v"], "0x0000005B");
    const json zero = ask_json("{\"cmd\":\"pgxp_store_ring\",\"frame\":0,\"addr_hi\":\"0x10\",\"count\":70000}");
    // Both low addresses are under 0x10, so only the frame filter separates them. The match has
    // 65541 newer stores after it, so the count must limit the matches found, not the records
    // searched.
    ASSERT_EQ(zero["count"], 1) << zero.dump().substr(0, 300);
    EXPECT_EQ(zero["stores"][0]["a"], "0x00000000");
    EXPECT_EQ(zero["stores"][0]["v"], "0x0000005A");
    EXPECT_EQ(zero["stores"][0]["f"], 0);
}

// With the OpenGL renderer drawing depth-tested triangles, the "pgxp" reply
// carries its depth counters. The GL context is current on this thread, so
// the server is polled here, in a fresh process.
TEST_F(PgxpCommands, TheReplyCarriesTheRenderersDepthCounters)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        // The fixture's thread must stop polling first, since the server has to be served from the
        // thread that owns the GL context.
        polling = false;
        poller.join();
        power_memory_on();
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gr_set_scale(1);
        gpu_init();
        // A separate exit code tells a missing GL context apart from a wrong reply; both fail the
        // test.
        if (gl_renderer_init_context(nullptr) != 1) std::_Exit(2);
        gl_renderer_set_pgxp_depth(1);
        const GpuBackend& b = *gl_backend_get();
        // The shape stays the same and only the depth varies, so a depth clear can be traced to
        // the step before the draw. The state calls come first because they apply to the draw that
        // follows.
        const auto triangle = [&](float z) {
            b.set_semi_transparency(0, 0);
            b.set_precise_triangle(1, 0, 0, 100 << 16, 0, 0, 100 << 16);
            b.set_depth_triangle(1, z, z, z);
            b.draw_flat_triangle(0, 0, 100, 0, 0, 100, 0x001F);
        };
        // Each clear reason a different number of times: switched on once,
        // a new draw area twice, a fill three times, a depth jump four times.
        triangle(2000);
        for (float z : {7000.0f, 12000.0f, 17000.0f, 22000.0f}) triangle(z);  // each 5000 deeper: a new scene
        for (int right : {639, 511}) {
            // The depth stays at 22000, so these two clears come from the new area and not from a
            // depth jump.
            b.set_draw_area(0, 0, right, 479);
            triangle(22000);
        }
        for (int i = 0; i < 3; ++i) {
            // The fill starts at x = 512, just right of the draw area, and must still cause a
            // clear at the next draw.
            b.fill_rect(512, 0, 16, 16, 0);
            triangle(22000);
        }
        std::string reply;
        std::atomic<bool> done{false};
        // ask blocks until the reply arrives, and this thread has to poll to produce it, so the
        // request needs a thread of its own.
        std::thread client([&] {
            reply = ask("{\"cmd\":\"pgxp\"}");
            done = true;
        });
        while (!done) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The reply is read only after the join, when the client can no longer touch it.
        client.join();
        gl_renderer_shutdown();
        const json r = json::parse(reply, nullptr, false);
        std::fprintf(stderr, "%s\n", reply.c_str());  // shown when the test fails
        // The draws are 1 + 4 + 2 + 3 = 10, and each caused exactly one clear, so both totals are
        // 10 and the reasons add up to the same number.
        const bool ok = r["depth_buffer"] == 1 && r["depth_tris"] == 10 && r["depth_clears"] == 10 &&
                        r["seam_tris"] == 0 &&
                        r["depth_clear_reasons"] == json::parse(R"({"config":1,"area":2,"fill":3,"threshold":4,"present":0})");
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
