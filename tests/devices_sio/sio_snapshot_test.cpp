// Section 13 of the state image and the replay snapshot.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tests/devices_sio/sio_fixture.h"

namespace sio_test {
namespace {

using SioSnapshot = Sio;
using Bytes = std::vector<uint8_t>;

// The buffer is sized from the current session, so the result follows whichever models were in
// force at the last restart. Offsets used on it are valid only for that set of models.
Bytes section()
{
    Bytes b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    return b;
}

// Ties the sizes together by number. Without models the body is 549 bytes and the tail 4, giving
// 553. With a card model the body grows by 16 to 565, but the tail drops to 3 because the lock
// byte moves into the extension, giving 568.
TEST_F(SioSnapshot, SizesAndSectionEndsFollowTheModels)
{
    uint32_t ends[5] = {};
    EXPECT_EQ(sio_snapshot_section_ends(&ends[0], &ends[1], &ends[2], &ends[3], &ends[4]), 553u);
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 34, 471, 529, 553}));
    EXPECT_EQ(sio_replay_snapshot_bytes(), 549u);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    // Command 0x43 enters configuration mode, which 0x44 needs. The 0x01 and 0x03 in the next
    // exchange then select analog and lock it, and those two settings are read back at offsets 551
    // and 552.
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00});
    const Bytes b = section();
    EXPECT_EQ(b[551], 1);  // the lock is in the tail without reference models
    EXPECT_EQ(b[552], 1);  // remembered analog kind

    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-1.29.0", 1);
    restart();
    EXPECT_EQ(sio_replay_snapshot_bytes(), 565u);
    EXPECT_EQ(sio_snapshot_bytes(), 568u);
    // A form that is valid without models must be refused here, since the extension starts at
    // offset 549 and would be taken from the wrong bytes.
    EXPECT_FALSE(sio_snapshot_shape_ok(553));
    EXPECT_FALSE(sio_snapshot_shape_ok(541));
}

// Saves in the middle of a card read, lets the read finish once, restores and lets it finish
// again. Both runs must deliver the same byte, which shows that the shift, the card's position and
// the waiting interrupt all came back.
TEST_F(SioSnapshot, RoundTripRestoresTheExchangeInFlight)
{
    insert_cards();
    ctrl(CTRL_PORT1);
    // Ten bytes of this frame are the command, the address and the card's acknowledgements. The
    // eleventh fetches the first data byte, so the byte written next fetches the second, the 'C'
    // of the card header's "MC".
    for (uint8_t b : Bytes{0x81, 'R', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) send(b);
    psx_write_byte(DATA, 0x00);  // the second data byte is shifting
    // Toggled while the card exchange is open, so the change is still waiting when the section is
    // written. It becomes visible only in the pad exchange at the end.
    sio_toggle_pad_mode(0);
    const Bytes saved = section();
    ASSERT_EQ(saved.size(), 553u);

    // Finish the read, then go back to the saved moment and finish it again.
    run(1088 + 170);
    const uint8_t first_time = uint8_t(psx_read_byte(DATA));
    // Deselecting abandons the transfer, so the live state differs from the saved one and the
    // restore has real work to do.
    ctrl(0);
    ASSERT_TRUE(sio_snapshot_validate(saved.data(), uint32_t(saved.size())));
    ASSERT_EQ(sio_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    // Written before time runs again, because the next steps move the state away from the saved
    // moment.
    EXPECT_EQ(section(), saved);
    EXPECT_EQ(sio_card_protocol_active(), 1);
    psx_read_half(MODE);  // the scheduler learns the restored event
    run(1088 + 170);
    EXPECT_EQ(psx_read_byte(DATA), first_time);
    EXPECT_EQ(first_time, 'C');
    ctrl(0);
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x73);  // the pending toggle survived
}

// Covers accepted lengths first, then single bytes just outside and just inside their ranges, and
// last the extension of a card model. The offsets are those spelled out by layout() further down.
TEST_F(SioSnapshot, OlderFormsAndRejectedContent)
{
    // Type 2 makes the remembered kind at offset 552 a 2, so both refused values, 0 and 3, differ
    // from what the section holds.
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    Bytes b = section();

    // The 541-byte form predates the motor map: the standard map is assumed.
    Bytes old(b.begin(), b.begin() + 541);
    ASSERT_EQ(sio_snapshot_read(old.data(), 541), 1);
    uint8_t map[6] = {};
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    // Command 0x4D answers with the map in force before it stores the new one, so the six bytes
    // after the three header bytes show what the restore assumed.
    const Bytes reply = rx_of(exchange({0x01, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    std::copy(reply.begin() + 3, reply.end(), map);
    EXPECT_EQ(Bytes(map, map + 6), (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(sio_snapshot_shape_ok(549));
    EXPECT_TRUE(sio_snapshot_shape_ok(551));
    EXPECT_FALSE(sio_snapshot_shape_ok(552));

    // Each case changes one byte of a valid section, so a refusal can come only from that field.
    // Offsets 38 and 175 are the low bytes of four-byte little-endian fields whose other bytes
    // stay as saved.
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
        // The reader has to apply the same checks as the validator, since a caller may load
        // without validating first.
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
    // The restart puts the new model into force. From here the section has 568 bytes, and offsets
    // 549 and up mean the extension, not the tail.
    ASSERT_EQ(restart(), 0);
    const Bytes ref = section();
    ASSERT_EQ(ref.size(), 568u);
    EXPECT_TRUE(sio_snapshot_validate(ref.data(), uint32_t(ref.size())));
    // Fields in the extension with both sides of each limit. The pulse is a signed four-byte value
    // at 549, so 0xFF in its top byte at 552 makes it negative. The same offset holds the analog
    // kind when no model is active.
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

// Saves an analog pad, switches the live state to a digital one, and checks that validating leaves
// the live state alone while reading brings the analog mode back.
TEST_F(SioSnapshot, ReplaySnapshotRoundTripAndValidationLeavesTheStateAlone)
{
    sio_set_pad_type(0, 1, 0x10, 0x20, 0x30, 0x40);
    sio_set_pad_state(0xFFFE);
    Bytes body(sio_replay_snapshot_bytes());
    ASSERT_EQ(sio_replay_snapshot_write(body.data()), 1);
    // Kept so that the full validator is also run on a state that differs from the live one.
    // Validating the live state itself could not reveal an accidental load.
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
    // 557 is the model's 565 less the 8 bytes that separate 549 from 541. The short form is not
    // accepted once an extension follows the body.
    EXPECT_FALSE(sio_replay_snapshot_shape_ok(557));
    // The body saved without models is 549 bytes long, and this session expects 565, so it is
    // refused by its length.
    EXPECT_EQ(sio_replay_snapshot_read(body.data(), uint32_t(body.size())), 0);
}


// A section saved just after the pad was addressed: the restored selection
// decides whether the next command byte is the pad's (port 2 when swapped).
TEST_F(SioSnapshot, TheRestoredSelectionDecidesWhetherThePadWasAddressed)
{
    for (bool swapped : {false, true})
        for (uint8_t slot : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "swapped " << swapped << ", slot " << int(slot));
            restart();
            sio_set_pads_swapped(swapped);
            // With the pads swapped the pad answers on port 2, so the control word must select
            // that port or the address byte would get no acknowledgement.
            ctrl(uint16_t(CTRL_PORT1 | (swapped ? CT_PORT2 : 0)));
            ASSERT_TRUE(send(0x01).ack);
            Bytes saved = section();
            ctrl(0);
            // Offset 16 is the low byte of the pad's four-byte selection. Changing it in the saved
            // bytes, not through the registers, makes the restored value the only thing that
            // differs between the two slot passes.
            saved[16] = slot;
            ASSERT_EQ(sio_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
            const Answer a = send(0x42);
            // The unswapped pad matches slot 0 and the swapped one slot 1. On a match the command
            // 0x42 is acknowledged and answered with the ID byte 0x41. Otherwise the line reads
            // 0xFF and the protocol state stays 0.
            const bool pads = slot == (swapped ? 1 : 0);
            EXPECT_EQ(a.ack, pads);
            EXPECT_EQ(a.rx, pads ? 0x41 : 0xFF);
            EXPECT_EQ(section()[12], pads ? 2 : 0) << "the pad's protocol state";
            ctrl(0);
        }
}

// The wheel's motor keeps its command across a restore and starts stopped;
// null buffers are refused or ignored.
TEST_F(SioSnapshot, ARestoreStopsTheWheelMotorAndNullBuffersDoNothing)
{
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    // Maps the first data byte of a poll to the motor and disables the other five with 0xFF. This
    // is accepted only between the surrounding pair of 0x43 exchanges, which enter and leave
    // configuration mode.
    exchange({0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    // The motor byte 0x3A splits into command 3 in the high half and strength 10 in the low half,
    // the two values checked below.
    exchange({0x01, 0x42, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00});
    int32_t command = 0, strength = 0;
    sio_get_pad_jogcon_motor(0, &command, &strength);
    ASSERT_EQ(strength, 10);
    const Bytes b = section();
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 3);
    EXPECT_EQ(strength, 0);

    // The lengths passed with the null pointers are valid ones, so the refusal must come from the
    // pointer and not from the size check.
    EXPECT_EQ(sio_snapshot_validate(nullptr, 553), 0);
    EXPECT_EQ(sio_snapshot_read(nullptr, 553), 0);
    EXPECT_EQ(sio_replay_snapshot_validate(nullptr, 549), 0);
    EXPECT_EQ(sio_replay_snapshot_read(nullptr, 549), 0);
    sio_snapshot_write(nullptr);
    sio_snapshot_write_to(nullptr);
    // The strength went from 10 to 0 in the restore, yet the section is still equal to the one
    // saved before it. The strength is therefore not part of the saved bytes.
    EXPECT_EQ(section(), b);
}

// The section's layout written out independently, field by field, with the
// values each field may hold; the reference-model extension follows the
// switches of the session.
enum Rule { ANY, LEN8, TYPE_REQ, SLOT, INDEX, DEVICE, BOOL32, FLAG, PULSE, TIMED, MOTOR, LOCK, KIND };
// One field of the serialized section: its width in bytes and the rule that says which values
// pattern() may put there and which the range test tries to break.
struct Field {
    uint32_t size;
    Rule rule;
};
// A null string leaves that switch unset. card_on and ack state by hand what the strings should
// lead to, so layout() does not have to ask the code under test. ack is 0 without a pad ACK model,
// otherwise 1 or 2 for the layout variant.
struct Switches {
    const char* name;
    const char* card;
    const char* pad_ack;
    const char* mode;
    bool card_on;
    int ack;
};

// Builds the expected fields in order, so a field's offset is the sum of the sizes before it.
// Registers end at 10, the pad at 34, and the body without an extension at 549. Inserting or
// resizing a field here shifts the fixed offsets used throughout these tests.
std::vector<Field> layout(const Switches& m, bool with_tail)
{
    std::vector<Field> f = {{1, ANY}, {1, ANY}, {2, ANY}, {2, ANY}, {2, ANY}, {2, ANY},   // registers
                            {1, ANY}, {1, ANY}, {4, ANY}, {4, ANY}, {8, ANY},             // pad
                            {1, LEN8}, {1, ANY}, {1, ANY}, {1, ANY}, {2, TYPE_REQ},
                            {4, ANY}, {4, SLOT}, {1, ANY}, {2, ANY}, {1, ANY}, {1, ANY},  // card
                            {128, ANY}, {4, INDEX}, {1, ANY}, {1, ANY}};
    // Each card slot takes 143 bytes, so the two copies start at offsets 181 and 324 and end at
    // 467.
    for (int slot = 0; slot < 2; ++slot)
        for (Field x : {Field{4, ANY}, {1, ANY}, {2, ANY}, {1, ANY}, {1, ANY}, {128, ANY}, {4, INDEX}, {1, ANY}, {1, ANY}})
            f.push_back(x);
    f.push_back({4, DEVICE});
    f.push_back({4, BOOL32});
    for (uint32_t n : {4, 1, 4, 4, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1, 4, 4, 6, 1, 1}) f.push_back({n, ANY});
    // The Analog button switch alone creates no extension. Its two flags are added only when a
    // card or pad ACK model is active as well.
    const bool ref = m.card_on || m.ack;
    if (ref) {
        for (Field x : {Field{4, PULSE}, {4, TIMED}, {2, ANY}, {4, ANY}}) f.push_back(x);
        // The lock lives in the first of these two flags, and when they are present the tail
        // leaves it out. With pad ACK model 1 alone they are absent, so the lock stays in the
        // tail. It is stored once in either case.
        if (m.ack == 2 || m.card_on) f.push_back({1, FLAG}), f.push_back({1, FLAG});
        if (m.ack) for (int i = 0; i < 4; ++i) f.push_back({1, FLAG});
        if (m.ack == 1) f.push_back({1, FLAG});
        if (m.mode) f.push_back({1, FLAG}), f.push_back({1, FLAG});
    }
    if (with_tail) {
        f.push_back({1, ANY});
        f.push_back({1, MOTOR});
        if (!m.card_on && m.ack != 2) f.push_back({1, LOCK});
        f.push_back({1, KIND});
    }
    return f;
}

uint32_t bytes_of(const std::vector<Field>& f)
{
    uint32_t n = 0;
    for (const Field& x : f) n += x.size;
    return n;
}

// A section of random content that every check accepts.
Bytes pattern(const std::vector<Field>& f, uint32_t& seed)
{
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    Bytes b;
    for (const Field& x : f) {
        const size_t at = b.size();
        b.resize(at + x.size);
        uint32_t v = 0;
        switch (x.rule) {
        case ANY:
            for (uint32_t i = 0; i < x.size; ++i) b[at + i] = uint8_t(next());
            continue;
        // Limited to 0 through 8 because a longer length is accepted but altered on loading, which
        // would break the byte-for-byte comparison.
        case LEN8: v = next() % 9; break;
        case TYPE_REQ: {
            static const uint8_t kinds[] = {0xFF, 0xFE, 0, 1, 2, 3};
            const uint8_t t = kinds[next() % 6];
            // A signed 16-bit value, low byte first. 0xFF and 0xFE are extended with 0xFF to make
            // -1 and -2, and 0 through 3 get a zero high byte.
            b[at] = t, b[at + 1] = t & 0x80 ? 0xFF : 0x00;
            continue;
        }
        case SLOT: case BOOL32: case FLAG: case TIMED: case LOCK: v = next() & 1; break;
        case INDEX: v = next() % 129; break;
        case DEVICE: v = next() % 3; break;
        case PULSE: v = next() % 33; break;
        case MOTOR: v = next() % 16; break;
        case KIND: v = 1 + (next() & 1); break;
        }
        // Writes the value low byte first: 128 in a four-byte field becomes 0x80 followed by three
        // zeros.
        for (uint32_t i = 0; i < x.size; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }
    return b;
}

// Other tests pick entries by index: 0 for no model, 1 and 2 for a card or pad ACK model alone, 7
// for both. Add new sets at the end, or adjust those indices.
const Switches kSwitchSets[] = {
    {"no model", nullptr, nullptr, nullptr, false, 0},
    {"card model", "mirewick-2.8", nullptr, nullptr, true, 0},
    {"pad ACK model 1", nullptr, "calderine-2.2.2-digital", nullptr, false, 1},
    {"pad ACK model 2", nullptr, "mirewick-1.29.0-dualshock", nullptr, false, 2},
    {"gamepad pad ACK model", nullptr, "mirewick-2.8-gamepad", nullptr, false, 2},
    {"Analog button alone", nullptr, nullptr, "calderine-2.4.2", false, 0},
    {"Analog button, pad ACK model 1", nullptr, "calderine-2.2.2-digital", "mirewick-1.29.0", false, 1},
    {"card model, pad ACK model 1", "mirewick-1.32.1", "calderine-2.2.2-digital", nullptr, true, 1},
    {"everything", "mirewick-1.29.0", "mirewick-1.32.1-dualshock", "calderine-2.4.2", true, 2},
};

// Runs the fixture under chosen switches. They are environment variables, shared by the whole
// process, so they must be cleared again after each test.
class SioSnapshotModels : public Sio {
protected:
    int use(const Switches& m)
    {
        // A null value removes the variable. Skipping it instead would let a setting from the
        // previous set leak into the next one.
        auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
        put("PSX_INPUT_ROUTE_CARD_MODEL", m.card);
        put("PSX_INPUT_ROUTE_PAD_ACK_MODEL", m.pad_ack);
        put("PSX_INPUT_ROUTE_MODE_MODEL", m.mode);
        return restart();
    }
    void TearDown() override
    {
        for (const char* v : {"PSX_INPUT_ROUTE_CARD_MODEL", "PSX_INPUT_ROUTE_PAD_ACK_MODEL", "PSX_INPUT_ROUTE_MODE_MODEL"})
            unsetenv(v);
        // Starts the session again with the variables gone, before the base fixture takes down its
        // own state.
        restart();
        Sio::TearDown();
    }
};

// Every set of switches: the sizes, the parts' ends, random sections that pass
// every check read back byte for byte (twice, so a field left unread shows as
// the first section's value), and each checked field refused out of range.
TEST_F(SioSnapshotModels, EverySetOfSwitchesReadsAndWritesItsOwnLayout)
{
    for (const Switches& m : kSwitchSets) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(use(m), 0);
        const std::vector<Field> body = layout(m, false), whole = layout(m, true);
        const uint32_t body_n = bytes_of(body), n = bytes_of(whole);
        const bool ref = m.card_on || m.ack;
        EXPECT_EQ(sio_replay_snapshot_bytes(), body_n);
        EXPECT_EQ(sio_snapshot_bytes(), n);
        uint32_t ends[5] = {};
        EXPECT_EQ(sio_snapshot_section_ends(&ends[0], &ends[1], &ends[2], &ends[3], &ends[4]), n);
        EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 34, 471, 529, n}));
        uint32_t survey[5] = {};
        sio_source_survey_sizes(&survey[0], &survey[1], &survey[2], &survey[3], &survey[4]);
        // The first three sizes are the gaps between the section ends: 34 - 10 = 24, 471 - 34 =
        // 437 and 529 - 471 = 58.
        EXPECT_EQ(std::vector<uint32_t>(survey, survey + 5), (std::vector<uint32_t>{24, 437, 58, ref ? 0u : 8u, 296}));

        // The older forms are known only without any model.
        const bool plain = !ref && !m.mode;
        // From 553 bytes these differences give the forms of 541, 549 and 551 bytes. The Analog
        // button alone also has 553 bytes but refuses them, so the size by itself does not decide.
        for (uint32_t shorter : {12u, 4u, 2u}) EXPECT_EQ(sio_snapshot_shape_ok(n - shorter), plain) << shorter;
        for (uint32_t other : {1u, 3u, 8u}) EXPECT_FALSE(sio_snapshot_shape_ok(n - other)) << other;
        EXPECT_FALSE(sio_snapshot_shape_ok(n + 1));
        EXPECT_TRUE(sio_replay_snapshot_shape_ok(body_n));
        // Unlike the full section, the short replay body is still accepted with the Analog button
        // alone. Only an extension rules it out.
        EXPECT_EQ(sio_replay_snapshot_shape_ok(body_n - 8), !ref);
        EXPECT_FALSE(sio_replay_snapshot_shape_ok(body_n + 1));
        EXPECT_FALSE(sio_replay_snapshot_shape_ok(body_n - 1));

        uint32_t seed = 7;
        for (int round = 0; round < 6; ++round) {
            const Bytes b = pattern(whole, seed);
            ASSERT_EQ(b.size(), n);
            ASSERT_EQ(sio_snapshot_validate(b.data(), n), 1) << round;
            ASSERT_EQ(sio_snapshot_read(b.data(), n), 1) << round;
            EXPECT_EQ(section(), b) << round;
            // The trace sequence goes on from the interrupt's byte sequence.
            EXPECT_EQ(sio_get_seq(), uint32_t(b[533] | b[534] << 8 | b[535] << 16 | uint32_t(b[536]) << 24));
            Bytes replay(body_n);
            ASSERT_EQ(sio_replay_snapshot_write(replay.data()), 1);
            EXPECT_EQ(replay, Bytes(b.begin(), b.begin() + body_n)) << round;

            // A second, different section, of which only the body is loaded. Bytes from c must
            // then appear up to body_n and bytes from b after it.
            const Bytes c = pattern(whole, seed);
            ASSERT_EQ(sio_replay_snapshot_validate(c.data(), body_n), 1) << round;
            ASSERT_EQ(sio_replay_snapshot_read(c.data(), body_n), 1) << round;
            Bytes mixed(c.begin(), c.begin() + body_n);
            mixed.insert(mixed.end(), b.begin() + body_n, b.end());  // the tail is the section's alone
            EXPECT_EQ(section(), mixed) << round;
        }

        // Each checked field, one past its range (and the signed ones below 0).
        const Bytes good = section();
        uint32_t at = 0;
        for (const Field& f : whole) {
            std::vector<uint32_t> bad;
            switch (f.rule) {
            case SLOT: bad = {2}; break;
            case INDEX: bad = {129}; break;
            case DEVICE: bad = {3}; break;
            case FLAG: case LOCK: bad = {2}; break;
            case PULSE: bad = {33, 0xFFFFFFFFu}; break;
            case TIMED: bad = {2, 0xFFFFFFFFu}; break;
            case MOTOR: bad = {16}; break;
            case KIND: bad = {0, 3}; break;
            // No refusal is expected for the remaining rules. A LEN8 value above 8, for example,
            // loads and resets the pad's protocol.
            default: break;
            }
            for (uint32_t v : bad) {
                Bytes x = good;
                // For a one-byte field only the low byte is stored. The value 0xFFFFFFFF is used
                // just for the four-byte signed fields, where it means -1.
                for (uint32_t i = 0; i < f.size; ++i) x[at + i] = uint8_t(v >> (8 * i));
                EXPECT_EQ(sio_snapshot_validate(x.data(), n), 0) << "offset " << at << " value " << v;
                EXPECT_EQ(sio_snapshot_read(x.data(), n), 0) << "offset " << at << " value " << v;
                // Tail fields lie outside the replay body, so a bad value there cannot make the
                // replay reader refuse.
                if (at < body_n) {
                    EXPECT_EQ(sio_replay_snapshot_read(x.data(), body_n), 0) << "offset " << at;
                }
            }
            at += f.size;
        }
        EXPECT_EQ(section(), good);
    }
}

// The bytes copied to the end of a page whose next page cannot be read: a
// read past them faults.
class Guarded {
public:
    explicit Guarded(const Bytes& b, size_t n)
    {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + page, page, PROT_NONE);
        // Places the copy so that its last byte is the last readable one. n must not exceed one
        // page or the size of the source. With 4096-byte pages and n = 541 the copy starts at
        // offset 3555.
        data_ = base_ + page - n;
        std::memcpy(data_, b.data(), n);
        size_ = 2 * page;
    }
    ~Guarded() { munmap(base_, size_); }
    const uint8_t* data() const { return data_; }

private:
    uint8_t* base_;
    uint8_t* data_;
    size_t size_;
};

// The shorter forms take only their own bytes, even from a longer buffer: the
// rest of the tail takes its defaults and the 541-byte body the standard motor map.
TEST_F(SioSnapshotModels, AShorterFormReadsNothingPastItsLength)
{
    const std::vector<Field> whole = layout(kSwitchSets[0], true);
    uint32_t seed = 11;
    Bytes b = pattern(whole, seed);
    // These four tail bytes are set to accepted values that all differ from the defaults 0, 0, 0
    // and 1, so a default that is not applied cannot go unnoticed.
    b[551] = 1;  // locked
    b[552] = 2;  // JogCon
    b[549] = 0x55, b[550] = 9;
    const Bytes defaults_tail = {0, 0, 0, 1};

    // Each form is read over a state holding the whole section, so the defaults show.
    ASSERT_EQ(sio_snapshot_read(b.data(), 553), 1);
    Bytes past = b;
    past[551] = 2;  // past the length: neither checked nor taken, as the lock or as the kind
    ASSERT_EQ(sio_snapshot_read(past.data(), 551), 1);
    Bytes want(b.begin(), b.begin() + 551);
    // The 551-byte form lacks the last two bytes, which become unlocked and analog kind 1.
    want.insert(want.end(), {0, 1});
    EXPECT_EQ(section(), want);
    ASSERT_EQ(sio_snapshot_read(b.data(), 553), 1);
    ASSERT_EQ(sio_snapshot_read(Guarded(b, 551).data(), 551), 1);
    EXPECT_EQ(section(), want);

    ASSERT_EQ(sio_snapshot_read(b.data(), 553), 1);
    ASSERT_EQ(sio_snapshot_read(Guarded(b, 549).data(), 549), 1);
    want.assign(b.begin(), b.begin() + 549);
    want.insert(want.end(), defaults_tail.begin(), defaults_tail.end());
    EXPECT_EQ(section(), want);
    EXPECT_EQ(sio_replay_snapshot_validate(Guarded(b, 549).data(), 549), 1);

    for (bool replay : {false, true}) {
        const Guarded g(b, 541);
        EXPECT_EQ(replay ? sio_replay_snapshot_validate(g.data(), 541) : sio_snapshot_validate(g.data(), 541), 1);
        ASSERT_EQ(replay ? sio_replay_snapshot_read(g.data(), 541) : sio_snapshot_read(g.data(), 541), 1);
        want.assign(b.begin(), b.begin() + 541);
        // The eight bytes from 541 to 548: the standard six-byte motor map and two zeros. The tail
        // follows from 549.
        want.insert(want.end(), {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
        if (replay) want.insert(want.end(), b.begin() + 549, b.end());  // the replay body leaves the tail alone
        else want.insert(want.end(), defaults_tail.begin(), defaults_tail.end());
        EXPECT_EQ(section(), want) << replay;
        // Loads the full section again so that the next pass does not start from defaults left by
        // this one.
        ASSERT_EQ(sio_snapshot_read(b.data(), 553), 1);
    }

    // A reply longer than the buffer returns the pad's protocol to idle; a full one stays.
    Bytes full = b;
    full[28] = 8;
    ASSERT_EQ(sio_snapshot_read(full.data(), 553), 1);
    EXPECT_EQ(section(), full);
    Bytes longer = b;
    longer[28] = 9;
    ASSERT_EQ(sio_snapshot_read(longer.data(), 553), 1);
    Bytes idle = longer;
    // Only the protocol state at 12 to 15, the length at 28 and the two bytes after it are
    // cleared. The selection at 16 and the reply bytes at 20 to 27 stay as loaded.
    for (size_t i : {12, 13, 14, 15, 28, 29, 30}) idle[i] = 0;
    EXPECT_EQ(section(), idle);
}

// What counts as pad pacing or a card transfer still under way, one field at a time.
TEST_F(SioSnapshotModels, LiveMachinesFollowTheirOwnFields)
{
    // Each case sets the low byte of one field and states whether the pad or the card should then
    // count as busy. The offsets 549 and 553 belong to the extension, so the table fits only sets
    // with a reference model.
    struct Case {
        const char* field;
        uint32_t offset;
        uint8_t value;
        int pad, card;
    } cases[] = {
        {"nothing", 0, 0, 0, 0},
        {"the pad owns the bus", 509, 2, 1, 0},
        {"the card owns the bus", 509, 1, 0, 1},
        {"another device owns the bus", 509, 3, 0, 0},
        {"a shift", 475, 1, 1, 0},
        {"a buffered byte", 484, 1, 1, 0},
        {"the buffered byte's interrupt", 493, 1, 1, 0},
        {"the shift's interrupt alone", 489, 1, 0, 0},
        {"a pending ACK", 497, 1, 1, 0},
        {"an ACK's count", 501, 1, 1, 0},
        {"the pending ACK's interrupt alone", 505, 1, 0, 0},
        {"an ACK pulse", 549, 1, 1, 0},
        {"a timed ACK", 553, 1, 1, 0},
        {"a card command", 34, 1, 0, 1},
        {"card 1 parked", 181, 1, 0, 1},
        {"card 2 parked", 324, 1, 0, 1},
    };
    // One set with both models, one with the card's alone and one with the pad's alone, so each
    // machine is checked with its own model present and absent.
    for (const Switches& m : {kSwitchSets[7], kSwitchSets[1], kSwitchSets[2]}) {
        ASSERT_EQ(use(m), 0);
        const Bytes rest = section();
        for (const Case& c : cases) {
            // Starts again from the idle section for every case, so earlier fields do not add up.
            Bytes b = rest;
            b[c.offset] = c.value;
            ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1) << m.name << ": " << c.field;
            // Preset to -1, a value no case expects, so an output that is not written fails the
            // comparison.
            int32_t pad = -1, card = -1;
            const int32_t any = sio_source_fsm_live(&pad, &card);
            // A machine counts only when its own model is active. A pending pad ACK, for instance,
            // gives 1 with the pad ACK model and 0 under the card model alone.
            const int want_pad = m.ack ? c.pad : 0, want_card = m.card_on ? c.card : 0;
            EXPECT_EQ(pad, want_pad) << m.name << ": " << c.field;
            EXPECT_EQ(card, want_card) << m.name << ": " << c.field;
            EXPECT_EQ(any, want_pad | want_card) << m.name << ": " << c.field;
        }
        // The idle state must be restored first, since the last case leaves card 2 parked and the
        // call below expects nothing under way. Both output pointers may be null.
        ASSERT_EQ(sio_snapshot_read(rest.data(), uint32_t(rest.size())), 1);
        EXPECT_EQ(sio_source_fsm_live(nullptr, nullptr), 0) << m.name;
    }
}

}  // namespace
}  // namespace sio_test
