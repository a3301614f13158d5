// Section 9 (the SPU state) through the state image's registry: its four
// sizes, the clock delta, refusals of records the mixer cannot run, and a
// save taken in the middle of a note that plays on exactly as before.
#include <cstdlib>

#include "runtime/bus/hash.h"
#include "runtime/devices/spu/spu_host_voices.h"
#include "runtime/devices/spu/spu_snapshot.h"
#include "runtime/state/state_fields.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

constexpr uint32_t VOICE_RECORDS = 512;
constexpr uint32_t VOICE_BYTES = 114;
constexpr uint32_t CAPTURE_POS = 3296;

std::vector<uint8_t> section(uint32_t id)
{
    const PsxStateSection* sec = psx_state_section(id);
    std::vector<uint8_t> out(sec->bytes());
    StateWriter w;
    state_writer_init(&w, out.data(), out.size());
    sec->write(&w);
    return out;
}

int load(uint32_t id, const std::vector<uint8_t>& bytes)
{
    const PsxStateSection* sec = psx_state_section(id);
    return sec->validate(bytes.data(), uint32_t(bytes.size())) && sec->read(bytes.data(), uint32_t(bytes.size()));
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// One looping block of busy ADPCM at 0x1000, a bank holding the same block.
std::string looping_block()
{
    std::string b(16, '\0');
    b[0] = 0x24, b[1] = 0x07;
    for (int i = 2; i < 16; ++i) b[i] = char(0x17 * i + 3);
    return b;
}

void play_host_voice()
{
    const std::string b = looping_block();
    ASSERT_EQ(spu_register_sample_bank(4, reinterpret_cast<const uint8_t*>(b.data()), 16), 1);
    const uint16_t regs[8] = {0x3000, 0x3000, 0x0C00, 0, 0x00FF, 0x0000, 0, 0};
    ASSERT_EQ(spu_private_voice_play(0, 4, regs, 2), 1);
}

struct KeyTimingOn {
    KeyTimingOn()
    {
        setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-quad", 1);
        spu_init();
    }
    ~KeyTimingOn()
    {
        unsetenv("PSX_GPU_DMA_MODEL");
        spu_init();
    }
};

using SpuSnapshot = SpuTest;

TEST_F(SpuSnapshot, SizesFollowHostVoicesAndKeyTiming)
{
    EXPECT_EQ(section(9).size(), 3332u);
    EXPECT_EQ(section(10).size(), 524288u);
    const std::vector<uint8_t> plain = section(9);
    play_host_voice();
    const std::vector<uint8_t> with_host = section(9);
    EXPECT_EQ(with_host.size(), 6476u);
    // A section without host voices turns them off and silences them.
    ASSERT_TRUE(load(9, plain));
    EXPECT_EQ(spu_snapshot_bytes(), 3332u);
    EXPECT_EQ(spu_private_voice_active(), 0u);
    ASSERT_TRUE(load(9, with_host));
    EXPECT_EQ(spu_private_voice_active(), 1u);
    {
        KeyTimingOn timing;
        EXPECT_EQ(section(9).size(), 5433u);
        play_host_voice();
        const std::vector<uint8_t> both = section(9);
        EXPECT_EQ(both.size(), 8577u);
        EXPECT_EQ(both[3312 + 3144], 'S');
        EXPECT_EQ(both[3312 + 3144 + 3], '3');
        // Sections of the other key-timing choice are refused.
        EXPECT_FALSE(load(9, plain));
        EXPECT_FALSE(load(9, with_host));
        EXPECT_TRUE(load(9, both));
        std::vector<uint8_t> bad_magic = both;
        bad_magic[3312 + 3144] = 'X';
        EXPECT_FALSE(load(9, bad_magic));
    }
    EXPECT_FALSE(spu_snapshot_validate(nullptr, 3332));
    EXPECT_FALSE(load(10, std::vector<uint8_t>(524287)));
}

TEST_F(SpuSnapshot, ClockDeltaWritesAreStableAndALoadEmptiesTheRing)
{
    advance(768 * 10 + 300);
    const std::vector<uint8_t> a = section(9), b = section(9);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[a.size() - 4], 300 & 0xFF);
    EXPECT_EQ(a[a.size() - 3], 300 >> 8);
    ASSERT_GT(spu_output_available(), 0);

    std::vector<uint8_t> too_far = a;
    put32(too_far, too_far.size() - 4, 768);
    EXPECT_FALSE(load(9, too_far));
    EXPECT_GT(spu_output_available(), 0);

    std::vector<uint8_t> edge = a;
    put32(edge, edge.size() - 4, 767);
    const uint64_t rendered = spu_render_frames();
    ASSERT_TRUE(load(9, edge));
    EXPECT_EQ(spu_output_available(), 0);
    // 767 cycles of the frame were already due: one more renders it.
    advance(1);
    EXPECT_EQ(spu_render_frames(), rendered + 1);
}

TEST_F(SpuSnapshot, RecordsTheMixerCannotRunAreRefused)
{
    const std::vector<uint8_t> good = section(9);
    struct Case {
        const char* what;
        uint32_t offset;
        uint32_t value;
        bool ok;
    };
    const Case cases[] = {
        {"bank 31", VOICE_RECORDS + 3 * VOICE_BYTES + 12, 31, true},
        {"bank 32", VOICE_RECORDS + 3 * VOICE_BYTES + 12, 32, false},
        {"next bank 32", VOICE_RECORDS + 16, 32, false},
        {"sample index 31", VOICE_RECORDS + 82, 31, true},
        {"sample index 32", VOICE_RECORDS + 82, 32, false},
        {"sample index -1", VOICE_RECORDS + 23 * VOICE_BYTES + 82, 0xFFFFFFFF, false},
        {"pitch counter 0x1000", VOICE_RECORDS + 86, 0x1000, false},
        {"capture position 0x3FE", CAPTURE_POS, 0x3FE, true},
        {"capture position 0x400", CAPTURE_POS, 0x400, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        put32(bytes, c.offset, c.value);
        spu_write(VOICE(3, 0x4), 0x1234);
        EXPECT_EQ(load(9, bytes), c.ok) << c.what;
        // A refused section changes nothing.
        if (!c.ok) {
            EXPECT_EQ(spu_read(VOICE(3, 0x4)), 0x1234u) << c.what;
        }
    }
}

// The voice bounds at their edges, and the reference model's part: each field
// at the largest value the mixer can run is taken, one past it refused.
TEST_F(SpuSnapshot, EachBoundOfTheVoicesAndTheReferencePartHoldsAtItsEdge)
{
    constexpr uint32_t PART = 3312, DECODE = PART + 36, DECODE_BYTES = 70;
    struct Case {
        const char* what;
        uint32_t offset, size, value;
        bool ok;
    };
    const Case voice_cases[] = {
        {"pitch counter 0xFFF", VOICE_RECORDS + 5 * VOICE_BYTES + 86, 4, 0xFFF, true},
        {"release phase", VOICE_RECORDS + 5 * VOICE_BYTES + 101, 1, 3, true},
        {"a fifth phase", VOICE_RECORDS + 5 * VOICE_BYTES + 101, 1, 4, false},
        {"a sample carry of 767 cycles", 3332 - 12, 4, 767, true},
        {"a sample carry of a whole frame", 3332 - 12, 4, 768, false},
    };
    const Case timing_cases[] = {
        {"key ons of 24 voices", PART + 4, 4, 0xFFFFFF, true},
        {"a 25th key on", PART + 4, 4, 0x1000000, false},
        {"key offs of 24 voices", PART + 8, 4, 0xFFFFFF, true},
        {"a 25th key off", PART + 8, 4, 0x1000000, false},
        {"play delay 4", PART + 12 + 23, 1, 4, true},
        {"play delay 5", PART + 12 + 23, 1, 5, false},
        {"reverb position 63", PART + 2100, 1, 63, true},
        {"reverb position 64", PART + 2100, 1, 64, false},
    };
    struct DecodeField {
        const char* what;
        uint32_t at, most;
    };
    const DecodeField decode_fields[] = {
        {"read position", 64, 31}, {"write position", 65, 31}, {"decoded samples", 66, 14},
        {"shift", 67, 15},         {"filter", 68, 15},         {"repeat set", 69, 1},
    };
    auto check = [](const std::vector<uint8_t>& good, uint32_t offset, uint32_t size, uint32_t value, bool ok,
                    const std::string& what) {
        std::vector<uint8_t> bytes = good;
        for (uint32_t i = 0; i < size; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
        spu_write(VOICE(3, 0x4), 0x1234);
        EXPECT_EQ(load(9, bytes), ok) << what;
        if (!ok) {
            EXPECT_EQ(spu_read(VOICE(3, 0x4)), 0x1234u) << what;
        }
    };
    {
        const std::vector<uint8_t> good = section(9);
        for (const Case& c : voice_cases) check(good, c.offset, c.size, c.value, c.ok, c.what);
    }
    KeyTimingOn timing;
    const std::vector<uint8_t> good = section(9);
    ASSERT_EQ(good.size(), 5433u);
    for (const Case& c : timing_cases) check(good, c.offset, c.size, c.value, c.ok, c.what);
    for (const int v : {0, 23})
        for (const DecodeField& f : decode_fields) {
            const std::string what = std::string(f.what) + " of voice " + std::to_string(v);
            check(good, DECODE + DECODE_BYTES * uint32_t(v) + f.at, 1, f.most, true, what);
            check(good, DECODE + DECODE_BYTES * uint32_t(v) + f.at, 1, f.most + 1, false, what + ", one past");
        }
}

// Host voices are written in their own order, each with its own envelopes.
TEST_F(SpuSnapshot, HostVoiceRecordsAreTheirOwn)
{
    const std::string b = looping_block();
    ASSERT_EQ(spu_register_sample_bank(4, reinterpret_cast<const uint8_t*>(b.data()), 16), 1);
    const uint16_t regs[8] = {0x3000, 0x2800, 0x0C00, 0, 0x00FF, 0x0000, 0, 0};
    ASSERT_EQ(spu_private_voice_play(2, 4, regs, 1), 1);
    const std::vector<uint8_t> bytes = section(9);
    ASSERT_EQ(bytes.size(), 6476u);
    const uint32_t host2 = 3312 + 131 * 2;
    auto u32_at = [&](uint32_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    EXPECT_EQ(bytes[host2] | bytes[host2 + 1] << 8, 0x3000) << "its left volume register";
    EXPECT_EQ(bytes[host2 + 16], 1) << "its mode";
    EXPECT_EQ(u32_at(host2 + 17), 1u) << "active";
    EXPECT_EQ(u32_at(host2 + 17 + 12), 4u) << "its bank";
    EXPECT_EQ(bytes[host2 + 17 + 102] | bytes[host2 + 17 + 103] << 8, 0x6000) << "its left envelope level";
    EXPECT_EQ(bytes[host2 + 17 + 108] | bytes[host2 + 17 + 109] << 8, 0x5000) << "its right envelope level";
}

// The section's own entry points, called as the state image calls them and
// one by one: the length check, a write that catches the mixer up, a read that
// refuses by itself, the host part cleared by a plain section, the tail kept.
TEST_F(SpuSnapshot, EntryPointsOneByOne)
{
    EXPECT_EQ(spu_snapshot_len_ok(3332), 1);
    EXPECT_EQ(spu_snapshot_len_ok(6476), 1);
    EXPECT_EQ(spu_snapshot_len_ok(3333), 0);
    EXPECT_EQ(spu_snapshot_len_ok(5433), 0);
    spu_snapshot_write(nullptr);

    // Time the mixer has not seen yet is rendered before the clock's delta is written.
    const uint64_t rendered = spu_render_frames();
    psx_cycle_count += 768 * 10 + 300;
    std::vector<uint8_t> a = section(9);
    EXPECT_EQ(spu_render_frames(), rendered + 10);
    EXPECT_EQ(a[a.size() - 4] | a[a.size() - 3] << 8, 300);

    // A section whose delta equals the guest clock starts its frame at cycle 0.
    psx_cycle_count = 300;
    std::vector<uint8_t> tail = a;
    put32(tail, uint32_t(tail.size()) - 20, 0x89ABCDEF);  // the sample clock's last cycle
    put32(tail, uint32_t(tail.size()) - 12, 555);         // and its carry
    ASSERT_EQ(spu_snapshot_validate(tail.data(), uint32_t(tail.size())), 1);
    ASSERT_EQ(spu_snapshot_read(tail.data(), uint32_t(tail.size())), 1);
    EXPECT_EQ(spu::s.clock, 0u);
    const std::vector<uint8_t> back = section(9);
    EXPECT_EQ(std::vector<uint8_t>(back.end() - 20, back.end() - 4), std::vector<uint8_t>(tail.end() - 20, tail.end() - 4))
        << "the sample clock comes back as loaded";
    const uint64_t at_load = spu_render_frames();
    advance(767 - 300);
    EXPECT_EQ(spu_render_frames(), at_load);
    advance(1);
    EXPECT_EQ(spu_render_frames(), at_load + 1);

    // A read refuses a section by itself, and leaves the mixer's counters alone.
    std::vector<uint8_t> bad = a;
    put32(bad, VOICE_RECORDS + 82, 32);
    spu_write(VOICE(3, 0x4), 0x1234);
    EXPECT_EQ(spu_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
    EXPECT_EQ(spu_read(VOICE(3, 0x4)), 0x1234u);
    ASSERT_EQ(spu_snapshot_validate(a.data(), uint32_t(a.size())), 1);
    frames(5);
    const uint64_t now_rendered = spu_render_frames();
    ASSERT_EQ(spu_snapshot_read(a.data(), uint32_t(a.size())), 1);
    EXPECT_EQ(spu_render_frames(), now_rendered) << "counters are not part of the section";

    // A plain section silences the host voices and clears what they held.
    SetUp();
    const std::vector<uint8_t> plain = section(9);
    play_host_voice();
    ASSERT_EQ(spu::s.voice_env[24][0].level, 0x6000);
    ASSERT_EQ(load(9, plain), 1);
    EXPECT_EQ(spu::s.voice_env[24][0].level, 0);
    EXPECT_EQ(spu::s.voice_env[24][1].level, 0);
    EXPECT_EQ(spu::s.private_regs[0][0], 0);
    EXPECT_EQ(spu::s.private_modes[0], 0);
    EXPECT_EQ(spu::s.private_enabled, 0);

    // Host modes and host voice records are checked in a section with host voices.
    play_host_voice();
    const std::vector<uint8_t> host = section(9);
    const uint32_t mode_at = 3312 + 131 * 23 + 16;
    for (const uint32_t mode : {3u, 4u}) {
        std::vector<uint8_t> b = host;
        b[mode_at] = uint8_t(mode);
        EXPECT_EQ(load(9, b), mode == 3 ? 1 : 0) << "host mode " << mode;
    }
    std::vector<uint8_t> b = host;
    put32(b, 3312 + 131 * 23 + 17 + 12, 32);
    EXPECT_EQ(load(9, b), 0) << "host voice 23 on bank 32";
    b = host;
    put32(b, VOICE_RECORDS + 110, 1000);  // guest voice 0's right sweep counter: not a voice field
    EXPECT_EQ(load(9, b), 1) << "only the 48 voices are checked";
    b = a;
    put32(b, CAPTURE_POS, 0x3FF);
    EXPECT_EQ(load(9, b), 0) << "capture position 0x3FF";

    // Sound RAM: only a whole buffer, and a read that refuses by itself.
    const PsxStateSection* ram = psx_state_section(10);
    std::vector<uint8_t> whole(524288, 0x5A);
    EXPECT_EQ(ram->validate(nullptr, 524288), 0);
    EXPECT_EQ(ram->read(whole.data(), 524287), 0);
    EXPECT_NE(spu::ram[100], 0x5A);
    EXPECT_EQ(ram->read(whole.data(), 524288), 1);
    EXPECT_EQ(spu::ram[100], 0x5A);
}

// The three digests cover the register file, the guest voices and the rest of
// the section as written.
TEST_F(SpuSnapshot, PartDigestsCoverTheirOwnBytes)
{
    spu_snapshot_part_digests(nullptr);
    spu_write(VOICE(1, 0x4), 0x0777);
    spu_write(KON_LO, 0x0003);
    frames(20);
    play_host_voice();
    const std::vector<uint8_t> bytes = section(9);
    SpuSnapshotDigests d;
    std::memset(&d, 0, sizeof d);
    spu_snapshot_part_digests(&d);
    const uint32_t voices = 24 * VOICE_BYTES;
    EXPECT_EQ(d.registers, crc32_compute(bytes.data(), 512));
    EXPECT_EQ(d.voices, crc32_compute(bytes.data() + 512, voices));
    EXPECT_EQ(d.rest, crc32_compute(bytes.data() + 512 + voices, bytes.size() - 512 - voices));
}

// Everything the SPU owns, saved at a point in the middle of a note.
struct Saved {
    uint64_t cycle;
    std::vector<uint8_t> spu, ram, cd;
};

Saved save_now() { return {psx_cycle_count, section(9), section(10), section(21)}; }

void restore(const Saved& saved)
{
    psx_cycle_count = saved.cycle;
    ASSERT_TRUE(load(9, saved.spu));
    ASSERT_TRUE(load(10, saved.ram));
    ASSERT_TRUE(load(21, saved.cd));
}

TEST_F(SpuSnapshot, AStateSavedMidNoteRoundTrips)
{
    std::string data;
    for (int b = 0; b < 8; ++b) {
        std::string blk = looping_block();
        blk[1] = char(b == 0 ? 0x04 : b == 7 ? 0x03 : 0x00);
        blk[0] = char(0x10 * (b % 4) + 3 + b);
        data += blk;
    }
    upload(0x1000, data);
    for (int v = 0; v < 24; ++v) {
        spu_write(VOICE(v, 0x0), 0x2000);
        spu_write(VOICE(v, 0x2), v % 3 ? 0x1800 : 0x8000 | 0x45);
        spu_write(VOICE(v, 0x4), 0x0700 + 0x111 * v);
        spu_write(VOICE(v, 0x6), 0x1000 / 8);
        spu_write(VOICE(v, 0x8), 0x38F3);
        spu_write(VOICE(v, 0xA), 0x8A8E);
    }
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(REG(0x184), 0x3000);
    spu_write(REG(0x186), 0x3000);
    for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) spu_write(REG(off), 0x40 + off);
    spu_write(REG(0x1FC), 0x6000);
    spu_write(REG(0x1FE), 0x6000);
    spu_write(REG(0x1A2), 0xE000);
    spu_write(REG(0x198), 0xFFFF);
    spu_write(CTRL, 0xC081);
    std::vector<int16_t> cd(2 * 6000);
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = int16_t((i * 7919) % 20000 - 10000);
    spu_cd_audio_push(cd.data(), 6000);
    spu_write(KON_LO, 0xFFFF);
    spu_write(KON_HI, 0x00FF);
    advance(768 * 1500 + 411);
    spu_write(KOFF_LO, 0x00F0);
    advance(768 * 20 + 100);

    const Saved saved = save_now();
    spu_output_flush();
    advance(768 * 3000);
    const std::vector<uint32_t> first = pop_all();

    restore(saved);
    advance(768 * 3000);
    const std::vector<uint32_t> again = pop_all();
    ASSERT_EQ(first.size(), 3000u);
    EXPECT_TRUE(first == again);
    EXPECT_GT(spu_peak(), 0);
    EXPECT_EQ(section(9), (restore(saved), saved.spu));
}

}  // namespace
}  // namespace spu_test
