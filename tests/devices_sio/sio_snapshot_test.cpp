// Section 13 of the state image and the replay snapshot.
#include <cstdlib>

#include "tests/devices_sio/sio_fixture.h"

namespace sio_test {
namespace {

using SioSnapshot = Sio;
using Bytes = std::vector<uint8_t>;

Bytes section()
{
    Bytes b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    return b;
}

TEST_F(SioSnapshot, SizesAndSectionEndsFollowTheModels)
{
    uint32_t ends[5] = {};
    EXPECT_EQ(sio_snapshot_section_ends(&ends[0], &ends[1], &ends[2], &ends[3], &ends[4]), 553u);
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 34, 471, 529, 553}));
    EXPECT_EQ(sio_replay_snapshot_bytes(), 549u);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00});
    const Bytes b = section();
    EXPECT_EQ(b[551], 1);  // the lock is in the tail without reference models
    EXPECT_EQ(b[552], 1);  // remembered analog kind

    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-1.29.0", 1);
    restart();
    EXPECT_EQ(sio_replay_snapshot_bytes(), 565u);
    EXPECT_EQ(sio_snapshot_bytes(), 568u);
    EXPECT_FALSE(sio_snapshot_shape_ok(553));
    EXPECT_FALSE(sio_snapshot_shape_ok(541));
}

TEST_F(SioSnapshot, RoundTripRestoresTheExchangeInFlight)
{
    insert_cards();
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) send(b);
    psx_write_byte(DATA, 0x00);  // the second data byte is shifting
    sio_toggle_pad_mode(0);
    const Bytes saved = section();
    ASSERT_EQ(saved.size(), 553u);

    // Finish the read, then go back to the saved moment and finish it again.
    run(1088 + 170);
    const uint8_t first_time = uint8_t(psx_read_byte(DATA));
    ctrl(0);
    ASSERT_TRUE(sio_snapshot_validate(saved.data(), uint32_t(saved.size())));
    ASSERT_EQ(sio_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(section(), saved);
    EXPECT_EQ(sio_card_protocol_active(), 1);
    psx_read_half(MODE);  // the scheduler learns the restored event
    run(1088 + 170);
    EXPECT_EQ(psx_read_byte(DATA), first_time);
    EXPECT_EQ(first_time, 'C');
    ctrl(0);
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x73);  // the pending toggle survived
}

TEST_F(SioSnapshot, OlderFormsAndRejectedContent)
{
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    Bytes b = section();

    // The 541-byte form predates the motor map: the standard map is assumed.
    Bytes old(b.begin(), b.begin() + 541);
    ASSERT_EQ(sio_snapshot_read(old.data(), 541), 1);
    uint8_t map[6] = {};
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    const Bytes reply = rx_of(exchange({0x01, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    std::copy(reply.begin() + 3, reply.end(), map);
    EXPECT_EQ(Bytes(map, map + 6), (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(sio_snapshot_shape_ok(549));
    EXPECT_TRUE(sio_snapshot_shape_ok(551));
    EXPECT_FALSE(sio_snapshot_shape_ok(552));

    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
    } rejected[] = {
        {"analog kind 0", 552, 0},
        {"analog kind 3", 552, 3},
        {"lock byte 2", 551, 2},
        {"motor command 16", 550, 16},
        {"card slot 2", 38, 2},
        {"data index 129", 175, 129},
    };
    for (const Case& c : rejected) {
        Bytes bad = b;
        bad[c.offset] = c.value;
        EXPECT_FALSE(sio_snapshot_validate(bad.data(), uint32_t(bad.size()))) << c.name;
        EXPECT_EQ(sio_snapshot_read(bad.data(), uint32_t(bad.size())), 0) << c.name;
    }
    EXPECT_EQ(section(), section());
    // Moments a real session can be saved at load again.
    for (const Case& c : {Case{"data index 128: the whole frame moved", 175, 128}, Case{"card 2's transfer", 38, 1}}) {
        Bytes ok = b;
        ok[c.offset] = c.value;
        EXPECT_TRUE(sio_snapshot_validate(ok.data(), uint32_t(ok.size()))) << c.name;
    }

    // With a reference model its extension is range-checked too.
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 1);
    ASSERT_EQ(restart(), 0);
    const Bytes ref = section();
    ASSERT_EQ(ref.size(), 568u);
    EXPECT_TRUE(sio_snapshot_validate(ref.data(), uint32_t(ref.size())));
    const struct {
        Case c;
        bool ok;
    } ext[] = {
        {{"ACK pulse 32", 549, 32}, true},   {{"ACK pulse 33", 549, 33}, false}, {{"ACK pulse -1", 552, 0xFF}, false},
        {{"timed flag 1", 553, 1}, true},    {{"timed flag 2", 553, 2}, false},  {{"lock byte 1", 563, 1}, true},
        {{"lock byte 2", 563, 2}, false},    {{"config support 2", 564, 2}, false},
    };
    for (const auto& e : ext) {
        Bytes v = ref;
        v[e.c.offset] = e.c.value;
        EXPECT_EQ(sio_snapshot_validate(v.data(), uint32_t(v.size())), e.ok ? 1 : 0) << e.c.name;
    }
}

TEST_F(SioSnapshot, ReplaySnapshotRoundTripAndValidationLeavesTheStateAlone)
{
    sio_set_pad_type(0, 1, 0x10, 0x20, 0x30, 0x40);
    sio_set_pad_state(0xFFFE);
    Bytes body(sio_replay_snapshot_bytes());
    ASSERT_EQ(sio_replay_snapshot_write(body.data()), 1);
    const Bytes at_save = section();

    sio_set_pad_type(0, 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_state(0xFFFF);
    const Bytes live = section();
    // Checking a state changes nothing, whichever check it is.
    EXPECT_TRUE(sio_snapshot_validate(at_save.data(), uint32_t(at_save.size())));
    EXPECT_TRUE(sio_replay_snapshot_validate(body.data(), uint32_t(body.size())));
    EXPECT_EQ(section(), live);

    ASSERT_EQ(sio_replay_snapshot_read(body.data(), uint32_t(body.size())), 1);
    // The pad's mode comes back; buttons and sticks are the host's, sampled afresh each frame.
    EXPECT_EQ(answered(exchange({0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0x73, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}));

    EXPECT_TRUE(sio_replay_snapshot_shape_ok(549));
    EXPECT_TRUE(sio_replay_snapshot_shape_ok(541));
    EXPECT_FALSE(sio_replay_snapshot_shape_ok(548));
    EXPECT_FALSE(sio_replay_snapshot_shape_ok(553));
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 1);
    ASSERT_EQ(restart(), 0);
    EXPECT_TRUE(sio_replay_snapshot_shape_ok(565));
    EXPECT_FALSE(sio_replay_snapshot_shape_ok(557));
    EXPECT_EQ(sio_replay_snapshot_read(body.data(), uint32_t(body.size())), 0);
}

}  // namespace
}  // namespace sio_test
