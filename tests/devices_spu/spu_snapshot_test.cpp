// Section 9 (the SPU state) through the state image's registry: its four
// sizes, the clock delta, refusals of records the mixer cannot run, and a
// save taken in the middle of a note that plays on exactly as before.
#include <cstdlib>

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
