// The port's registers and the byte and ACK pacing, driven through the bus.
#include <cstdlib>
#include <vector>

#include "runtime/bus/diag_services.h"
#include "tests/devices_sio/sio_fixture.h"

namespace sio_test {
namespace {

using SioPort = Sio;

TEST_F(SioPort, AByteIsAnsweredAfter1088CyclesThenAckAndIrq7After170More)
{
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(stat() & (ST_TX_READY | ST_TX_IDLE), 0);
    run(1087);
    EXPECT_EQ(stat() & ST_RX_READY, 0);
    run(1);
    EXPECT_EQ(stat() & (ST_TX_READY | ST_RX_READY | ST_TX_IDLE | ST_ACK),
              ST_TX_READY | ST_RX_READY | ST_TX_IDLE);
    EXPECT_EQ(sio_peek_rx_data(), 0xFF);
    run(169);
    EXPECT_FALSE(irq7());
    EXPECT_EQ(stat() & ST_ACK, 0);
    run(1);
    EXPECT_TRUE(irq7());
    EXPECT_EQ(sio_peek_stat() & (ST_ACK | ST_IRQ), ST_ACK | ST_IRQ);
    // One raise: the request bit stays until acknowledged, and nothing more is scheduled.
    psx_write_word(I_STAT, ~IRQ7);
    run(5000);
    EXPECT_FALSE(irq7());
    uint32_t next = 0;
    const SioIrqEvent* ring = nullptr;
    sio_get_irq_ring(&ring, &next);
    const SioIrqEvent& last = ring[(next + SIO_IRQ_LEN - 1) % SIO_IRQ_LEN];
    EXPECT_EQ(last.source, 2);
    EXPECT_EQ(last.delay, 170);
    EXPECT_EQ(g_sio_timing_active, 0);
}

// Nobody answers a byte for neither device: 0xFF with RX ready all the same,
// for a byte with another waiting behind it too, and no ACK.
TEST_F(SioPort, AByteForNeitherDeviceIsAnsweredWithFFAndRxReady)
{
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x00);
    psx_write_byte(DATA, 0x00);  // buffered behind it
    run(1088);
    EXPECT_TRUE(stat() & ST_RX_READY) << "the first answer, with the second byte shifting";
    EXPECT_EQ(psx_read_byte(DATA), 0xFF);
    run(1088);
    EXPECT_TRUE(stat() & ST_RX_READY) << "the second, with nothing behind it";
    EXPECT_EQ(psx_read_byte(DATA), 0xFF);
    run(2000);
    EXPECT_FALSE(irq7());
    ctrl(0);
}

TEST_F(SioPort, DuringAShiftOneByteIsBufferedAndAThirdDropped)
{
    const uint32_t seq = sio_get_seq();
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    psx_write_byte(DATA, 0x42);
    EXPECT_EQ(stat() & ST_TX_IDLE, 0);
    psx_write_byte(DATA, 0x00);
    SioPaceState pace{};
    sio_get_pace_state(&pace);
    EXPECT_EQ(pace.v[9], 1u);   // buffered
    EXPECT_EQ(pace.v[10], 1u);  // dropped
    run(1088);
    EXPECT_EQ(sio_peek_rx_data(), 0xFF);
    run(1088);
    EXPECT_EQ(sio_peek_rx_data(), 0x41);  // the buffered command reached the pad
    EXPECT_EQ(sio_get_seq() - seq, 2u);
    run(5000);
    EXPECT_EQ(sio_get_seq() - seq, 2u);  // the dropped byte never went out
}

TEST_F(SioPort, UntimedAckIsSeenByTwoStatReadsAndTimedAckByItsPulse)
{
    // Each byte's ACK gets its own two reads, not only the first one's.
    ctrl(CTRL_PORT1);
    for (const uint8_t byte : {0x01, 0x42}) {
        psx_write_byte(DATA, byte);
        run(1088 + 170);
        EXPECT_TRUE(stat() & ST_ACK);
        EXPECT_TRUE(stat() & ST_ACK);
        EXPECT_FALSE(stat() & ST_ACK);
        ack_irq7();
    }
    ctrl(0);
    // Without the card model a card's ACK comes at the plain delay too, and so
    // it does under the pad-ACK model, which paces only the pad's.
    const auto ack_after = [](uint8_t byte, int32_t delay) {
        ctrl(CTRL_PORT1);
        psx_write_byte(DATA, byte);
        run(uint32_t(1088 + delay - 1));
        EXPECT_FALSE(irq7()) << int(byte);
        run(1);
        EXPECT_TRUE(irq7()) << int(byte);
        uint32_t next = 0;
        const SioIrqEvent* ring = nullptr;
        sio_get_irq_ring(&ring, &next);
        EXPECT_EQ(ring[(next + SIO_IRQ_LEN - 1) % SIO_IRQ_LEN].source, byte == 0x81 ? 1 : 2) << "the card's or the pad's";
        ack_irq7();
        ctrl(0);
        run(2000);
    };
    insert_cards();
    ack_after(0x81, 170);
    setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital", 1);
    ASSERT_EQ(restart(), 0);
    insert_cards();
    ack_after(0x81, 170);
    unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");

    // The card model's ACK is a 32-cycle pulse; an acknowledge during it
    // clears the request bit but leaves the line until the pulse ends.
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 1);
    ASSERT_EQ(restart(), 0);
    insert_cards();
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x81);
    run(1088 + 256);
    EXPECT_TRUE(irq7());
    EXPECT_EQ(g_sio_timing_active, 1);  // the pulse keeps the port timed
    // Reads during the pulse do not end it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(stat() & ST_ACK);
    }
    EXPECT_EQ(sio_peek_stat() & (ST_ACK | ST_IRQ), ST_ACK | ST_IRQ);
    ctrl(CTRL_PORT1 | CT_ACKNOWLEDGE);
    EXPECT_EQ(sio_peek_stat() & (ST_ACK | ST_IRQ), ST_ACK);
    run(31);
    EXPECT_TRUE(stat() & ST_ACK);
    run(1);
    EXPECT_FALSE(stat() & ST_ACK);
    ack_irq7();
    ctrl(0);
    run(2000);
    ack_after(0x01, 170);  // the card model leaves the pad's ACK alone

    // Nor do reads left over from an untimed ACK nobody read.
    ctrl(0);
    ctrl(CT_TX_ENABLE | CT_SELECT);
    psx_write_byte(DATA, 0x01);
    run(1088 + 170);
    ctrl(0);
    ctrl(CT_TX_ENABLE | CT_SELECT);
    psx_write_byte(DATA, 0x81);
    run(1088 + 256);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(stat() & ST_ACK);
    }
}

TEST_F(SioPort, AckInterruptEnabledOnlyWhenTheAckFiresStillRaisesIrq7)
{
    ctrl(CT_TX_ENABLE | CT_SELECT);
    psx_write_byte(DATA, 0x01);
    run(1088);
    ctrl(CTRL_PORT1);
    run(170);
    EXPECT_TRUE(irq7());
}

// The enable in force when the byte was written holds for its ACK, even when
// ACK interrupts are turned off during the shift.
TEST_F(SioPort, AckInterruptEnabledAtTheWriteIsKeptForItsAck)
{
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088);
    ctrl(CT_TX_ENABLE | CT_SELECT);
    run(170);
    EXPECT_TRUE(irq7());
}

// A byte waiting in the buffer keeps the enable in force when it was written.
TEST_F(SioPort, ABufferedByteKeepsItsOwnAckInterruptEnable)
{
    ctrl(CT_TX_ENABLE | CT_SELECT);
    psx_write_byte(DATA, 0x01);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x42);
    ctrl(CT_TX_ENABLE | CT_SELECT);
    run(1088 + 170);
    EXPECT_TRUE(stat() & ST_ACK);  // the first byte's ACK, without an interrupt
    EXPECT_FALSE(irq7());
    run(1088);
    EXPECT_TRUE(stat() & ST_RX_READY);
    run(170);
    EXPECT_TRUE(irq7());
}

// The scheduler hint: on while a byte shifts or its ACK waits, off once a
// byte is answered without ACK.
TEST_F(SioPort, TimingStaysActiveOnlyWhileAShiftOrAckIsPending)
{
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088);
    EXPECT_TRUE(stat() & ST_RX_READY);
    EXPECT_EQ(g_sio_timing_active, 1);  // the pad's ACK is pending
    run(170);
    EXPECT_TRUE(stat() & ST_ACK);
    EXPECT_EQ(g_sio_timing_active, 0);
    ack_irq7();

    sio_set_pad_connected(0, 0);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(g_sio_timing_active, 1);
    run(1088);
    EXPECT_EQ(stat() & (ST_RX_READY | ST_ACK), ST_RX_READY);
    EXPECT_EQ(g_sio_timing_active, 0);

    // A byte for no device is still received (as 0xFF) and idles the port.
    sio_set_pad_connected(0, 1);
    ctrl(0);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x21);
    run(1088);
    EXPECT_EQ(stat() & (ST_TX_READY | ST_RX_READY | ST_TX_IDLE | ST_ACK), ST_TX_READY | ST_RX_READY | ST_TX_IDLE);
    EXPECT_EQ(psx_read_byte(DATA), 0xFFu);
    EXPECT_EQ(g_sio_timing_active, 0);
}

// A byte promoted from the buffer marks the transmitter idle; a new byte
// written during its shift waits in the buffer and clears it again.
TEST_F(SioPort, AByteWaitingInTheBufferClearsTxIdle)
{
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    psx_write_byte(DATA, 0x42);
    run(1088);
    EXPECT_TRUE(stat() & ST_TX_IDLE);
    psx_write_byte(DATA, 0x00);
    EXPECT_EQ(stat() & ST_TX_IDLE, 0);
}

std::vector<std::pair<uint32_t, uint32_t>> g_irq_notes;

// The ACK's interrupt is traced with detail 0, apart from the access-count
// interrupt a restored state can hold (detail 1).
TEST_F(SioPort, TheAckInterruptIsTracedWithDetailZero)
{
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.event_ring_record_aux = [](int32_t kind, uint32_t, uint32_t value) {
        if (kind == 10) g_irq_notes.emplace_back(uint32_t(kind), value);  // an interrupt raised
    };
    g_irq_notes.clear();
    diag_services_install(&diag);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088 + 170);
    EXPECT_TRUE(stat() & ST_ACK);  // the port catches up here
    diag_services_install(&saved);
    EXPECT_TRUE(irq7());
    EXPECT_EQ(g_irq_notes, (std::vector<std::pair<uint32_t, uint32_t>>{{10u, 0u}}));
}

// The pad's ACK raises interrupt 7 only with ACK interrupts on.
TEST_F(SioPort, TheAckRaisesTheInterruptOnlyWithAckInterruptsOn)
{
    for (const bool on : {false, true}) {
        ack_irq7();
        ASSERT_EQ(restart(), 0);
        ctrl(on ? CTRL_PORT1 : uint16_t(CT_TX_ENABLE | CT_SELECT));
        psx_write_byte(DATA, 0x01);
        run(4000);
        EXPECT_EQ(irq7(), on);
    }
}

// Under sync RX a whole pad poll is answered byte by byte at each write, with
// the bytes and ACKs of the paced port and each ACK's interrupt 1258 cycles on;
// a pad byte takes over from a byte still shifting, the pad's transfer stays
// answered at the write after its reply ends, and a transfer begun for neither
// device stays paced.
TEST_F(SioPort, SyncRxPollsAWholePadAsThePacedPortDoes)
{
    const std::vector<uint8_t> poll = {0x01, 0x42, 0x00, 0x00, 0x00};
    sio_set_pad_state(0xA55A);
    const std::vector<Answer> paced = exchange(poll);
    ASSERT_EQ(rx_of(paced), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0x5A, 0xA5}));
    const auto idle_at_once = [] { return (sio_peek_stat() & ST_TX_IDLE) != 0; };

    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    sio_set_pad_state(0xA55A);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x00);  // for neither device: it shifts at the port's pace
    EXPECT_FALSE(idle_at_once());
    for (size_t i = 0; i < poll.size(); ++i) {
        SCOPED_TRACE(i);
        psx_write_byte(DATA, poll[i]);
        ASSERT_TRUE(sio_peek_stat() & ST_RX_READY) << "answered at the write";
        EXPECT_EQ(psx_read_byte(DATA), paced[i].rx);
        EXPECT_NE(idle_at_once(), paced[i].ack) << "the transmitter waits only for an ACK";
        run(1257);
        EXPECT_FALSE(irq7());
        run(1);
        EXPECT_EQ(irq7(), paced[i].ack);
        if (paced[i].ack) ack_irq7();
    }
    psx_write_byte(DATA, 0x00);  // past the pad's reply, still the pad's transfer
    EXPECT_TRUE(idle_at_once());
    EXPECT_EQ(psx_read_byte(DATA), 0xFF);
    ctrl(0);
    run(2000);
    EXPECT_FALSE(irq7()) << "nothing of the dropped shift comes later";

    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x00);
    EXPECT_FALSE(idle_at_once());
    run(1100);
    psx_read_byte(DATA);
    psx_write_byte(DATA, 0x42);
    EXPECT_FALSE(idle_at_once()) << "the rest of a transfer for neither device is paced too";
    ctrl(0);
    run(2000);
    psx_write_word(I_STAT, ~IRQ7);
}

TEST_F(SioPort, SyncRxAnswersAtTheWriteAndInterruptsLater)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(sio_peek_rx_data(), 0xFF);
    EXPECT_EQ(sio_peek_stat() & (ST_TX_READY | ST_RX_READY | ST_TX_IDLE | ST_ACK), ST_RX_READY);
    ctrl(CT_TX_ENABLE | CT_SELECT);  // the enable at the write holds for the ACK
    run(1257);
    EXPECT_FALSE(irq7());
    run(1);
    EXPECT_TRUE(irq7());

    // A byte nobody answers schedules nothing.
    ack_irq7();
    ASSERT_EQ(restart(), 0);
    sio_set_pad_connected(0, 0);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(2000);
    EXPECT_FALSE(irq7());

    // With ACK interrupts off the byte is answered at once, the transmitter
    // ready again, and nothing is raised.
    ack_irq7();
    ASSERT_EQ(restart(), 0);
    ctrl(CT_TX_ENABLE | CT_SELECT);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(sio_peek_stat() & (ST_TX_READY | ST_RX_READY | ST_TX_IDLE), ST_TX_READY | ST_RX_READY | ST_TX_IDLE);
    run(2000);
    EXPECT_FALSE(irq7());

    // A pad's session stays answered at the write past the pad's last byte;
    // a card's bytes keep the timed shift, even one that equals the pad's address.
    const auto answered_at_write = [](uint8_t byte) {
        psx_write_byte(DATA, byte);
        const bool at_once = (stat() & ST_RX_READY) != 0;
        run(1088 + 300);
        psx_read_byte(DATA);
        ack_irq7();
        return at_once;
    };
    ctrl(CTRL_PORT1);
    for (const uint8_t byte : {0x01, 0x42, 0x00, 0x00, 0x00, 0x00}) {
        EXPECT_TRUE(answered_at_write(byte)) << int(byte);
    }
    ctrl(0);
    ASSERT_EQ(restart(), 0);
    insert_cards();
    ctrl(CTRL_PORT1);
    for (const uint8_t byte : {0x81, 0x52, 0x00, 0x00, 0x00, 0x01}) {
        EXPECT_FALSE(answered_at_write(byte)) << int(byte);
    }
}

TEST_F(SioPort, RegisterWidthsAndUndefinedOffsets)
{
    psx_write_half(MODE, 0x000D);
    psx_write_half(BAUD, 0x0088);
    psx_write_half(0x1F80105A, 0xFFFF);  // SIO1 CTRL keeps bits outside 0x0050
    EXPECT_EQ(psx_read_half(MODE), 0x000Du);
    EXPECT_EQ(psx_read_half(BAUD), 0x0088u);
    EXPECT_EQ(psx_read_half(0x1F80105A), 0xFFAFu);
    EXPECT_EQ(psx_read_word(STAT), uint32_t(sio_peek_stat()));
    EXPECT_EQ(psx_read_half(0x1F801046), 0u);
    EXPECT_EQ(psx_read_half(0x1F801054), 0u);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(sio_cycles_to_irq(0), 0xFFFFFFFFu);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1088u);
    // TX disabled: the write is counted and nothing moves.
    ctrl(0);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(sio_get_tx_gated(), 1u);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 0xFFFFFFFFu);
    // Reset puts the power-on status back.
    ctrl(CT_RESET);
    EXPECT_EQ(sio_peek_stat(), 0x0005);
    EXPECT_EQ(psx_read_half(MODE), 0u);
}

// Pad-ACK models: which pads answer with the short ACK, and a session whose
// first byte is not the pad's address keeps the pad silent until select falls.
TEST_F(SioPort, PadAckModelsPaceAckAndMuteForeignSessions)
{
    struct Case {
        const char* model;
        int type;          // pad type to set, -1 to keep digital
        int config;        // DualShock configuration support
        uint32_t delay;
    } cases[] = {
        {nullptr, -1, 1, 170},
        {"calderine-2.2.2-digital", -1, 1, 64},
        {"calderine-2.2.2-digital", 1, 1, 170},
        {"mirewick-1.29.0-dualshock", 1, 1, 64},
        {"mirewick-1.32.1-dualshock", -1, 0, 170},
        {"mirewick-2.8-gamepad", -1, 0, 64},
    };
    const MemcardInitOptions no_cards{nullptr, 0, nullptr, 0};
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &no_cards), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model ? c.model : "no model");
        if (c.model) setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", c.model, 1);
        else unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");
        ASSERT_EQ(restart(), 0);
        if (c.type >= 0) sio_set_pad_type(0, c.type, 0x80, 0x80, 0x80, 0x80);
        sio_set_pad_config_capable(0, c.config);
        exchange({0x01, 0x42, 0x00, 0x00, 0x00});  // past the first answer after power-on

        // No card: the session begins with the card's address.
        EXPECT_EQ(exchange({0x81, 0x01, 0x42})[1].ack, c.model == nullptr);

        // The next session is the pad's again, with the model's ACK delay.
        ctrl(CTRL_PORT1);
        psx_write_byte(DATA, 0x01);
        run(1088 + c.delay - 1);
        EXPECT_FALSE(irq7());
        run(1);
        EXPECT_TRUE(irq7());
        // A paced ACK is a pulse that outlasts reads; the plain one is seen by two.
        int seen = 0;
        for (int i = 0; i < 3; ++i) seen += (stat() & ST_ACK) != 0;
        EXPECT_EQ(seen, c.delay == 64 ? 3 : 2);
        ctrl(0);
        psx_write_word(I_STAT, ~IRQ7);
    }
    unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");
}

TEST_F(SioPort, UnsupportedModelsRefuseTheStart)
{
    struct Case {
        const char* name;
        const char* value;
        const char* message;
    } cases[] = {
        {"PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", "pin-g", "Unsupported pad command model: pin-g\n"},
        {"PSX_INPUT_ROUTE_CARD_MODEL", "x", "Unsupported input route card model: x\n"},
        {"PSX_INPUT_ROUTE_PAD_ACK_MODEL", "y", "Unsupported input route pad ACK model: y\n"},
    };
    for (const Case& c : cases) {
        setenv(c.name, c.value, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(restart(), 1) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        unsetenv(c.name);
    }
    setenv("PSX_INPUT_ROUTE_MODE_MODEL", "anything", 1);  // an unknown mode model is just off
    EXPECT_EQ(restart(), 0);
    setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital", 1);
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(restart(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Source pad ACK timing requires cycle-paced RX\n");
}

}  // namespace
}  // namespace sio_test
