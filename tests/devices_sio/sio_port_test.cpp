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
    EXPECT_EQ(sio_peek_stat() & (ST_TX_READY | ST_RX_READY), ST_TX_READY | ST_RX_READY)
        << "the first answer, with the second byte shifting";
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
    ASSERT_NO_FATAL_FAILURE(address_card_under_card_model());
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

struct EventNote {
    int32_t kind;
    uint32_t source, value;
    bool operator==(const EventNote&) const = default;
};
std::vector<EventNote> g_events;

// The port's events go to the event ring under its own source: the ACK's
// interrupt with detail 0 and, under sync RX, the ACK scheduled with its delay.
TEST_F(SioPort, TheAckInterruptAndTheSyncRxScheduleAreTraced)
{
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.event_ring_record_aux = [](int32_t kind, uint32_t source, uint32_t value) {
        g_events.push_back({kind, source, value});
    };
    g_events.clear();
    diag_services_install(&diag);
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088 + 170);
    EXPECT_TRUE(stat() & ST_ACK);  // the port catches up here
    EXPECT_TRUE(irq7());
    EXPECT_EQ(g_events, (std::vector<EventNote>{{10, 28, 0}}));  // an interrupt raised

    ack_irq7();
    ctrl(0);
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    g_events.clear();
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(g_events, (std::vector<EventNote>{{9, 28, 1258}}));  // the ACK scheduled
    run(1258);
    EXPECT_TRUE(irq7());  // the machine catches up here
    EXPECT_EQ(g_events, (std::vector<EventNote>{{9, 28, 1258}, {10, 28, 0}}));
    diag_services_install(&saved);
    ack_irq7();
}

uint32_t g_polls = 0;

// Every 1024th register access gives the debug server its turn, and reads a
// wait loop skipped count as if they had been made.
TEST_F(SioPort, EveryThousandTwentyFourthAccessPollsTheDebugServer)
{
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.debug_server_poll = [] { ++g_polls; };
    diag_services_install(&diag);
    g_polls = 0;
    for (int i = 0; i < 1024 && g_polls == 0; ++i) sio_read(MODE);
    ASSERT_EQ(g_polls, 1u) << "1024 accesses poll once";
    // Now on a multiple of 1024.
    for (int i = 0; i < 1023; ++i) {
        if (i % 2) sio_read(STAT);
        else sio_write(BAUD, 0x88);
    }
    EXPECT_EQ(g_polls, 1u);
    sio_write(MODE, 0);
    EXPECT_EQ(g_polls, 2u) << "reads and writes both count";
    sio_reads_repeated(0);
    sio_reads_repeated(1023);
    EXPECT_EQ(g_polls, 2u);
    sio_reads_repeated(1);
    EXPECT_EQ(g_polls, 3u);
    sio_reads_repeated(3000);  // one poll for a skipped run, however long
    EXPECT_EQ(g_polls, 4u);
    sio_reads_repeated(72);  // back on a multiple of 1024
    EXPECT_EQ(g_polls, 5u);
    sio_reads_repeated(1024);
    EXPECT_EQ(g_polls, 6u);
    diag_services_install(&saved);
}

// Odd offsets name no register: reads answer 0, writes change nothing.
TEST_F(SioPort, OddOffsetsAreNoRegister)
{
    psx_write_half(MODE, 0x000D);
    for (const uint32_t address : {DATA + 1, STAT + 1, STAT + 3, MODE + 1, CTRL + 1, BAUD + 1, 0x1F80105Bu}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(sio_read(address), 0u);
        sio_write(address, 0x0042);
    }
    EXPECT_EQ(psx_read_half(MODE), 0x000Du);
    EXPECT_EQ(sio_peek_ctrl(), 0u);
    EXPECT_EQ(sio_peek_stat(), 0x0005u);
    EXPECT_EQ(sio_get_tx_gated(), 0u);
}

// Which reads need the devices brought up to date, and which a wait loop
// may poll without reading again.
TEST_F(SioPort, TheReadHooksFollowThePulseAndTheUntimedAck)
{
    const auto hooks = [](uint32_t address) {
        return std::pair{sio_read_needs_sync(address), sio_read_steady(address)};
    };
    using H = std::pair<int32_t, int32_t>;
    EXPECT_EQ(hooks(STAT), H(0, 1));
    EXPECT_EQ(hooks(DATA), H(0, 0)) << "a read empties the data register";
    EXPECT_EQ(hooks(MODE), H(0, 1));
    // An untimed ACK stays for two reads: the status may not be skipped.
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088 + 170);
    ASSERT_TRUE(irq7());  // the machine catches up here
    EXPECT_EQ(hooks(STAT), H(0, 0));
    EXPECT_EQ(hooks(CTRL), H(0, 1));
    stat();
    EXPECT_EQ(hooks(STAT), H(0, 0));
    stat();
    EXPECT_EQ(hooks(STAT), H(0, 1));
    stat();  // a read past the ACK's two counts nothing down
    EXPECT_EQ(hooks(STAT), H(0, 1));
    EXPECT_EQ(sio_peek_ack_visible_reads(), 0);
    ack_irq7();
    // An acknowledge ends an untimed ACK's reads at once.
    psx_write_byte(DATA, 0x42);
    run(1088 + 170);
    ASSERT_TRUE(irq7());
    ASSERT_EQ(sio_peek_ack_visible_reads(), 2);
    ack_irq7();
    EXPECT_EQ(sio_peek_ack_visible_reads(), 0);
    EXPECT_EQ(hooks(STAT), H(0, 1));
    ctrl(0);
    run(2000);

    // The card model's timed ACK pulse ends with no event: status reads catch up first.
    ASSERT_NO_FATAL_FAILURE(address_card_under_card_model());
    run(1088 + 256);
    ASSERT_TRUE(irq7());
    ASSERT_EQ(sio_peek_stat() & ST_ACK, ST_ACK);
    EXPECT_EQ(hooks(STAT), H(1, 0));
    EXPECT_EQ(hooks(DATA), H(0, 0));
    EXPECT_EQ(hooks(MODE), H(0, 1));
    run(32);
    stat();
    EXPECT_EQ(hooks(STAT), H(0, 1));
    ack_irq7();
    ctrl(0);
}

// The next event: the shift's end, then its ACK, whichever comes first with
// a byte shifting behind the ACK; nothing for a mask without interrupt 7.
TEST_F(SioPort, CyclesToTheNextInterruptAndTheTickEntries)
{
    constexpr uint32_t NONE = 0xFFFFFFFFu;
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1088u);
    sio_tick_quantum();
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1024u);
    sio_tick(0);
    sio_tick(-5);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1024u);
    sio_tick(24);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1000u);
    sio_advance(0);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1000u);
    psx_write_byte(DATA, 0x42);
    sio_advance(1000);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 170u) << "the ACK before the second byte's shift";
    EXPECT_EQ(sio_cycles_to_irq(~IRQ7), NONE);
    sio_tick(170);
    EXPECT_TRUE(sio_peek_stat() & ST_ACK);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1088u - 170u) << "the second byte's shift";
    sio_tick(1088 - 170);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 170u);
    ack_irq7();
    ctrl(0);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), NONE);

    // The last cycle of a shift and of an ACK still count.
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    sio_advance(1087);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1u) << "the shift's last cycle";
    sio_tick(1);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 170u);
    sio_advance(169);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1u) << "the ACK's last cycle";
    sio_advance(1);
    EXPECT_TRUE(sio_peek_stat() & ST_ACK);
    ack_irq7();
    ctrl(0);
}

// A restored state can hold the legacy countdown armed: it counts register
// accesses and ticks, then shows ACK for two reads, readies the transmitter
// and raises interrupt 7 once (detail 1), unless the request bit is set already.
TEST_F(SioPort, ARestoredLegacyCountdownCountsAccessesThenRaisesIrq7)
{
    constexpr size_t STAT_AT = 2, PENDING_AT = 517, COUNTDOWN_AT = 521;
    const auto restore = [](uint32_t pending, int32_t countdown, uint16_t status) {
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        b[STAT_AT] = uint8_t(status), b[STAT_AT + 1] = uint8_t(status >> 8);
        for (int i = 0; i < 4; ++i) b[PENDING_AT + i] = uint8_t(pending >> (8 * i));
        for (int i = 0; i < 4; ++i) b[COUNTDOWN_AT + i] = uint8_t(uint32_t(countdown) >> (8 * i));
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    };
    const auto legacy = [] {
        int32_t pending = -1, countdown = -1, active = -1;
        uint16_t st = 0, ct = 0;
        sio_get_freeze_diag(&pending, &countdown, &st, &ct, &active);
        return std::pair{pending, countdown};
    };
    using L = std::pair<int32_t, int32_t>;
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.event_ring_record_aux = [](int32_t kind, uint32_t source, uint32_t value) {
        g_events.push_back({kind, source, value});
    };
    diag_services_install(&diag);
    g_events.clear();

    restore(1, 3, 0);
    EXPECT_EQ(sio_tick_pending(), 1);
    EXPECT_EQ(sio_read_needs_sync(MODE), 1);
    EXPECT_EQ(sio_read_steady(MODE), 0);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 3u);
    EXPECT_EQ(sio_cycles_to_irq(~IRQ7), 0xFFFFFFFFu);
    sio_tick(0);
    EXPECT_EQ(legacy(), L(1, 2));
    sio_write(MODE, 7);
    EXPECT_EQ(legacy(), L(1, 1));
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1u);
    EXPECT_EQ(sio_tick_pending(), 1);
    EXPECT_EQ(interrupts_get_stat() & IRQ7, 0u);
    EXPECT_EQ(sio_read(STAT) & (ST_TX_READY | ST_TX_IDLE | ST_ACK | ST_IRQ),
              ST_TX_READY | ST_TX_IDLE | ST_ACK | ST_IRQ) << "counted down before the read answers";
    EXPECT_EQ(legacy(), L(0, 0));
    EXPECT_EQ(interrupts_get_stat() & IRQ7, IRQ7);
    EXPECT_EQ(g_events, (std::vector<EventNote>{{10, 28, 1}}));
    EXPECT_EQ(sio_tick_pending(), 0);
    EXPECT_TRUE(sio_read(STAT) & ST_ACK) << "the second of its two reads";
    EXPECT_FALSE(sio_read(STAT) & ST_ACK);
    psx_write_word(I_STAT, ~IRQ7);

    // The request bit already set: the countdown ends without a new interrupt.
    g_events.clear();
    restore(1, 1, ST_IRQ);
    sio_read(MODE);
    EXPECT_EQ(legacy(), L(0, 0));
    EXPECT_EQ(sio_peek_stat() & (ST_ACK | ST_IRQ), ST_ACK | ST_IRQ);
    EXPECT_EQ(interrupts_get_stat() & IRQ7, 0u);
    EXPECT_TRUE(g_events.empty());

    // Not armed, or a countdown already spent: accesses change nothing.
    for (const auto& [pending, countdown] : std::vector<L>{{0, 3}, {1, 0}, {1, -2}}) {
        SCOPED_TRACE(testing::Message() << pending << " " << countdown);
        restore(uint32_t(pending), countdown, 0);
        EXPECT_EQ(sio_tick_pending(), 0);
        for (int i = 0; i < 4; ++i) sio_read(MODE);
        sio_tick(0);
        EXPECT_EQ(legacy(), L(pending, countdown));
        EXPECT_EQ(sio_cycles_to_irq(IRQ7), 0xFFFFFFFFu);
        EXPECT_EQ(sio_peek_stat(), 0u);
    }
    EXPECT_TRUE(g_events.empty());
    diag_services_install(&saved);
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
    ctrl(CT_TX_ENABLE);  // select fell: the pad's transfer is over
    psx_write_byte(DATA, 0x00);
    EXPECT_FALSE(idle_at_once());
    ctrl(0);
    run(2000);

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
    // The read's end, then the pad under the same select: its address byte
    // follows the card's transfer at the port's pace, the rest of its bytes
    // are answered at the write.
    for (int i = 0; i < 4 + 128 + 2; ++i) answered_at_write(0x00);
    EXPECT_FALSE(answered_at_write(0x01));
    EXPECT_TRUE(answered_at_write(0x42));
    EXPECT_TRUE(answered_at_write(0x00));
    ctrl(0);
}

// Select falling ends every transfer: both parked ones lose their progress
// (state, command, sector, index, checksum) but keep their frame and flag,
// and the active card's flag is kept in its slot's parked record.
TEST_F(SioPort, SelectFallingClearsBothParkedTransfers)
{
    constexpr size_t CARD = 34, PARKED[2] = {181, 324}, ACTIVE_DEVICE = 467;
    constexpr size_t STATE = 0, CMD = 4, SECTOR = 5, MSB = 7, LSB = 8, DATA_AT = 9, INDEX = 137, SUM = 141,
                     FLAG = 142, CARD_SLOT = 4;
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    for (int k = 0; k < 2; ++k) {
        uint8_t* t = &b[PARKED[k]];
        t[STATE] = 10, t[CMD] = 'R', t[SECTOR] = 5, t[SECTOR + 1] = 1, t[MSB] = 1, t[LSB] = 5;
        for (int i = 0; i < 128; ++i) t[DATA_AT + i] = uint8_t(i + k);
        t[INDEX] = 7, t[SUM] = 0x33, t[FLAG] = uint8_t(8 + k);
    }
    b[CARD + CARD_SLOT] = 1;       // the card of slot 2
    b[CARD + 4 + 4 + 1 + 2 + 1 + 1 + 128 + 4 + 1] = 0x0C;  // its flag
    b[ACTIVE_DEVICE] = 2;          // the card is active
    b[6] = uint8_t(CTRL_PORT1), b[7] = uint8_t(CTRL_PORT1 >> 8);
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    ctrl(0);
    std::vector<uint8_t> after(sio_snapshot_bytes());
    sio_snapshot_write(after.data());
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const uint8_t* t = &after[PARKED[k]];
        EXPECT_EQ(std::vector<int>({t[STATE], t[CMD], t[SECTOR], t[SECTOR + 1], t[MSB], t[LSB], t[INDEX], t[SUM]}),
                  std::vector<int>(8, 0));
        EXPECT_EQ(std::vector<uint8_t>(t + DATA_AT, t + DATA_AT + 128),
                  std::vector<uint8_t>(&b[PARKED[k] + DATA_AT], &b[PARKED[k] + DATA_AT + 128]));
        EXPECT_EQ(t[FLAG], k == 0 ? 8 : 0x0C);
    }
    EXPECT_EQ(after[ACTIVE_DEVICE], 0);
}

// Transfers a restored state holds parked. A pad address byte parks the
// current transfer in its slot and the pad answers; another byte resumes the
// selected slot's parked transfer, and only that slot's; the card's address
// over a parked transfer counts an abort and starts afresh.
TEST_F(SioPort, ParkedTransfersResumeOnlyOnTheirOwnSlot)
{
    constexpr size_t CARD = 34, CARD_SLOT = 38, PARKED0 = 181, ACTIVE_DEVICE = 467;
    constexpr size_t CARD_DATA = 13, CARD_INDEX = 141, PARKED_DATA = 9, PARKED_INDEX = 137;
    insert_cards();
    const auto section = [] {
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        return b;
    };
    const auto read = [](const std::vector<uint8_t>& b) {
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    };
    const auto with_transfer = [&](size_t at, size_t data, size_t index, uint32_t mc_slot) {
        std::vector<uint8_t> b = section();
        b[at] = 10;  // sending the frame's data
        b[at + 4 + (at == CARD ? 4 : 0)] = 'R';
        for (int i = 0; i < 128; ++i) b[at + data + i] = uint8_t(0x40 + i);
        b[at + index] = 5;
        b[CARD_SLOT] = uint8_t(mc_slot);
        return b;
    };

    // The pad over the current transfer of slot 2: parked there whole.
    read(with_transfer(CARD, CARD_DATA, CARD_INDEX, 1));
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x01), (Answer{0xFF, true}));
    std::vector<uint8_t> b = section();
    EXPECT_EQ(std::vector<int>({b[CARD], b[ACTIVE_DEVICE]}), std::vector<int>({0, 1}));
    const size_t parked1 = PARKED0 + 143;
    EXPECT_EQ(std::vector<int>({b[parked1], b[parked1 + 4], b[parked1 + PARKED_DATA + 5], b[parked1 + PARKED_INDEX]}),
              std::vector<int>({10, 'R', 0x45, 5}));
    ctrl(0);

    // Slot 1's parked transfer goes on where it stopped, in a record of its own.
    const SioCardTxn* txns = nullptr;
    uint32_t next = 0;
    int32_t open = -1;
    uint32_t closed = sio_get_card_txns(&txns, &next, &open);
    read(with_transfer(PARKED0, PARKED_DATA, PARKED_INDEX, 0));
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x00), (Answer{0x45, true}));
    EXPECT_EQ(send(0x00), (Answer{0x46, true}));
    EXPECT_EQ(section()[ACTIVE_DEVICE], 2);
    ctrl(0);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), closed + 1);
    EXPECT_EQ(std::vector<int>({txns[closed].close_reason, txns[closed].state_before_close}),
              std::vector<int>({6, 10}));

    // Parked in slot 1's record but belonging to card 2: nobody answers, and
    // a record left open (by an empty slot's address byte) ends as another slot's.
    const auto leave_a_record_open = [&] {
        const MemcardInitOptions none{nullptr, 0, nullptr, 0};
        ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &none), 0);
        ctrl(CTRL_PORT1);
        send(0x81);
        ctrl(0);
        insert_cards();
        closed = sio_get_card_txns(&txns, &next, &open);
        ASSERT_EQ(open, 1);
    };
    leave_a_record_open();
    read(with_transfer(PARKED0, PARKED_DATA, PARKED_INDEX, 1));
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x00), (Answer{0xFF, false}));
    b = section();
    EXPECT_EQ(std::vector<int>({b[CARD], b[ACTIVE_DEVICE]}), std::vector<int>({0, 0}));
    ctrl(0);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), closed + 1);
    EXPECT_EQ(std::vector<int>({txns[closed].close_reason, txns[closed].state_before_close, open}),
              std::vector<int>({4, 10, 0}));

    // The card's address over it: an abort of state 10, then a new command.
    const uint32_t aborts = sio_get_mc_abort_count(), probes = sio_get_mc_probe_count();
    read(with_transfer(PARKED0, PARKED_DATA, PARKED_INDEX, 0));
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x81), (Answer{0xFF, true}));
    EXPECT_EQ(std::vector<uint32_t>({sio_get_mc_abort_count() - aborts, sio_get_mc_abort_state(),
                                     sio_get_mc_probe_count() - probes}),
              std::vector<uint32_t>({1, 10, 1}));
    EXPECT_EQ(send('R'), (Answer{0x08, true}));
    ctrl(0);

    // A record still open ends as restarted.
    leave_a_record_open();
    read(with_transfer(PARKED0, PARKED_DATA, PARKED_INDEX, 0));
    ctrl(CTRL_PORT1);
    send(0x81);
    ctrl(0);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), closed + 2) << "the new command's record as well";
    EXPECT_EQ(std::vector<int>({txns[closed].close_reason, txns[closed].state_before_close}),
              std::vector<int>({2, 10}));
}

// A state saved while a model's timed ACK waits, or while its pulse runs,
// loads again: the ACK's timing is saved as the flag the section checks.
TEST_F(SioPort, AStateSavedWhileATimedAckWaitsLoadsAgain)
{
    const struct {
        const char* name;
        const char* model;
        uint8_t byte;
    } cases[] = {
        {"PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital", 0x01},
        {"PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 0x81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        setenv(c.name, c.model, 1);
        ASSERT_EQ(restart(), 0);
        insert_cards();
        ctrl(CTRL_PORT1);
        psx_write_byte(DATA, c.byte);
        for (const uint32_t cycles : {1088u, 70u, 100u, 100u}) {  // the ACK waiting, its pulse, after it
            run(cycles);
            irq7();  // the machine catches up
            std::vector<uint8_t> b(sio_snapshot_bytes());
            sio_snapshot_write(b.data());
            EXPECT_EQ(sio_snapshot_validate(b.data(), uint32_t(b.size())), 1) << cycles;
            EXPECT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1) << cycles;
        }
        ack_irq7();
        ctrl(0);
        unsetenv(c.name);
    }
}

// TX enable falling while a byte shifts or its ACK waits drops them: the
// transmitter is ready at once and nothing comes later; a running ACK pulse
// keeps the port timed until it ends.
TEST_F(SioPort, TurningTransmitOffDropsTheByteInFlight)
{
    const uint32_t seq = sio_get_seq();
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    psx_write_byte(DATA, 0x42);  // waiting in the buffer
    run(500);
    ctrl(CT_SELECT | CT_ACK_IRQ);
    EXPECT_EQ(sio_peek_stat() & (ST_TX_READY | ST_TX_IDLE), ST_TX_READY | ST_TX_IDLE);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 0xFFFFFFFFu);
    SioPaceState pace{};
    sio_get_pace_state(&pace);
    EXPECT_EQ(pace.v[4], 0u) << "nothing left in the buffer";
    run(4000);
    EXPECT_FALSE(irq7());
    EXPECT_EQ(sio_get_seq(), seq) << "neither byte reached a device";

    // A byte shifting alone is dropped too.
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(500);
    ctrl(CT_SELECT | CT_ACK_IRQ);
    EXPECT_EQ(sio_peek_stat() & (ST_TX_READY | ST_TX_IDLE), ST_TX_READY | ST_TX_IDLE);
    run(4000);
    EXPECT_EQ(sio_get_seq(), seq);

    // The ACK waiting after the shift is dropped too.
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088);
    irq7();  // the machine catches up
    ASSERT_TRUE(sio_peek_stat() & ST_RX_READY);
    ctrl(CT_SELECT | CT_ACK_IRQ);
    EXPECT_EQ(g_sio_timing_active, 0);
    sio_get_pace_state(&pace);
    EXPECT_EQ(pace.v[5], 0u) << "no ACK pending";
    run(4000);
    EXPECT_FALSE(irq7());
    ctrl(0);

    // Under the pad-ACK model the pulse outlives it.
    setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital", 1);
    ASSERT_EQ(restart(), 0);
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});  // past the first answer after power-on
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    psx_write_byte(DATA, 0x42);
    run(1088 + 64 + 31);
    ASSERT_TRUE(irq7());
    ASSERT_TRUE(sio_peek_stat() & ST_ACK);
    ctrl(CT_SELECT | CT_ACK_IRQ);
    EXPECT_EQ(g_sio_timing_active, 1) << "the pulse's last cycle still runs";
    run(1);
    stat();
    EXPECT_FALSE(sio_peek_stat() & ST_ACK);
    ack_irq7();
    ctrl(0);
    unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");
}

// A port reset ends the current and both parked transfers and everything in
// flight, and puts the registers back; the pending interrupt's description
// stays for the diagnostics.
TEST_F(SioPort, APortResetEndsEveryTransfer)
{
    constexpr size_t CARD = 34, PARKED[2] = {181, 324}, ACTIVE_DEVICE = 467, DESCRIPTION = 529, DESCRIPTION_END = 537;
    insert_cards();
    ctrl(CTRL_PORT1 | CT_PORT2);  // card 2: its slot is in the description
    psx_write_byte(DATA, 0x81);
    run(1088 + 170);
    irq7();
    psx_write_half(MODE, 0x000D);
    psx_write_half(BAUD, 0x0088);
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    b[PARKED[0]] = 10, b[PARKED[1]] = 14;
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    psx_write_byte(DATA, 'R');  // shifting when the reset comes
    const uint32_t seq = sio_get_seq(), aborts = sio_get_mc_abort_count();
    ctrl(CTRL_PORT1 | CT_PORT2 | CT_RESET);
    EXPECT_EQ(std::vector<uint32_t>({sio_get_mc_abort_count() - aborts, sio_get_mc_abort_state()}),
              std::vector<uint32_t>({1, 1})) << "the card waited for its command";
    std::vector<uint8_t> after(sio_snapshot_bytes());
    sio_snapshot_write(after.data());
    EXPECT_EQ(std::vector<int>({after[CARD], after[PARKED[0]], after[PARKED[1]], after[ACTIVE_DEVICE]}),
              std::vector<int>({0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + DESCRIPTION, after.begin() + DESCRIPTION_END),
              std::vector<uint8_t>(b.begin() + DESCRIPTION, b.begin() + DESCRIPTION_END));
    EXPECT_EQ(sio_card_protocol_active(), 0);
    EXPECT_EQ(std::vector<uint32_t>({sio_peek_stat(), psx_read_half(MODE), psx_read_half(BAUD), sio_peek_ctrl()}),
              std::vector<uint32_t>({0x0005, 0, 0, 0}));
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 0xFFFFFFFFu);
    run(4000);
    EXPECT_EQ(sio_get_seq(), seq);
    ack_irq7();
    EXPECT_EQ(after[DESCRIPTION + 1], 1) << "card 2";

    // With nothing under way a reset counts no abort; the pad's poll starts
    // over though select stays on.
    ctrl(CTRL_PORT1 | CT_RESET);
    EXPECT_EQ(sio_get_mc_abort_count() - aborts, 1u);
    sio_set_pad_state(0x1234);
    ctrl(CTRL_PORT1);
    send(0x01);
    send(0x42);
    ctrl(CTRL_PORT1 | CT_RESET);
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x01), (Answer{0xFF, true}));
    EXPECT_EQ(send(0x42), (Answer{0x41, true}));
    EXPECT_EQ(send(0x00).rx, 0x5A);
    ctrl(0);
}

// Under the pad-ACK model each port's selection is a session of its own: a
// switch of port with select kept on begins the new port's session, so port
// 1's pad answers though port 2's session began with the card's address; a
// reset with select on ends the session.
TEST_F(SioPort, PadAckSessionsFollowTheSelectedPort)
{
    setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital", 1);
    ASSERT_EQ(restart(), 0);
    const MemcardInitOptions no_cards{nullptr, 0, nullptr, 0};
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &no_cards), 0);
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});  // past the first answer after power-on
    ctrl(CTRL_PORT1 | CT_PORT2);
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    EXPECT_EQ(sio_snapshot_validate(b.data(), uint32_t(b.size())), 1) << "a session just begun saves as flags";
    send(0x81);
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x01), (Answer{0xFF, true})) << "port 1's own session";
    EXPECT_EQ(send(0x42).rx, 0x41);
    ctrl(0);
    run(2000);

    // Port 1 muted, and still so after control writes that keep it selected;
    // then reset with select on and selected again: a fresh session.
    ctrl(CTRL_PORT1);
    send(0x81);
    EXPECT_FALSE(send(0x01).ack);
    ctrl(CT_TX_ENABLE | CT_SELECT);
    ctrl(CTRL_PORT1);
    EXPECT_FALSE(send(0x01).ack);
    ctrl(CTRL_PORT1 | CT_RESET);
    ctrl(CTRL_PORT1);  // select kept on: the reset ended the session all the same
    EXPECT_TRUE(send(0x01).ack);
    ctrl(0);
    run(2000);

    // A switch begins the new port's session with its first byte: the card's
    // address mutes port 1's pad, and the session flags save as flags.
    ctrl(CTRL_PORT1 | CT_PORT2);
    ctrl(CTRL_PORT1);
    sio_snapshot_write(b.data());
    EXPECT_EQ(sio_snapshot_validate(b.data(), uint32_t(b.size())), 1);
    send(0x81);
    EXPECT_FALSE(send(0x01).ack);
    ctrl(0);
    run(2000);

    // Back to a muted port 1 from port 2 within one selection: muted no more.
    ctrl(CTRL_PORT1);
    send(0x81);
    ctrl(CTRL_PORT1 | CT_PORT2);
    ctrl(CTRL_PORT1);
    EXPECT_TRUE(send(0x01).ack);
    ctrl(0);
    unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");
}

// A restored shift or ACK with no cycles left (or fewer) happens at the next
// advance, not never.
TEST_F(SioPort, ARestoredShiftOrAckAlreadyDueHappensAtOnce)
{
    constexpr size_t TIMING = 471, SHIFT_ACTIVE = 475, SHIFT_BYTE = 479, SHIFT_LEFT = 480, PENDING_ACK = 497,
                     ACK_LEFT = 501, ACK_IRQ_EN = 505;
    const auto put32 = [](std::vector<uint8_t>& b, size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
    };
    for (const int32_t left : {0, -3}) {
        SCOPED_TRACE(left);
        ASSERT_EQ(restart(), 0);
        ctrl(CTRL_PORT1);
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        put32(b, TIMING, 1), put32(b, SHIFT_ACTIVE, 1), put32(b, SHIFT_LEFT, left);
        b[SHIFT_BYTE] = 0x01;
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
        const uint32_t seq = sio_get_seq();
        sio_advance(1);
        EXPECT_EQ(sio_get_seq(), seq + 1) << "the shift ended";
        EXPECT_TRUE(sio_peek_stat() & ST_RX_READY);
        EXPECT_EQ(sio_cycles_to_irq(IRQ7), 169u) << "the cycle came after it";
        ack_irq7();
        ctrl(0);
        run(2000);
        psx_write_word(I_STAT, ~IRQ7);

        ctrl(CTRL_PORT1);
        sio_snapshot_write(b.data());
        put32(b, TIMING, 1), put32(b, PENDING_ACK, 1), put32(b, ACK_LEFT, left), put32(b, ACK_IRQ_EN, 1);
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
        run(1);
        EXPECT_TRUE(irq7()) << "the ACK fired";
        EXPECT_TRUE(sio_peek_stat() & ST_ACK);
        ack_irq7();
        ctrl(0);
    }
}

// One long advance meets every event on its way at its own cycle: shift
// ends, ACKs and an ACK pulse's end, with the cycles after each one counted
// on to the next.
TEST_F(SioPort, OneLongAdvanceMeetsEveryEventOnTheWay)
{
    const uint32_t seq = sio_get_seq();
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    psx_write_byte(DATA, 0x42);
    sio_advance(1088 + 100);
    EXPECT_EQ(sio_get_seq(), seq + 1);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 70u) << "the first ACK";
    sio_advance(70 + 30);
    EXPECT_EQ(interrupts_get_stat() & IRQ7, IRQ7);
    EXPECT_TRUE(sio_peek_stat() & ST_ACK);
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1088u - 100u - 100u) << "the second shift";
    ack_irq7();
    sio_advance(888 + 170 + 500);
    EXPECT_EQ(sio_get_seq(), seq + 2);
    EXPECT_EQ(sio_peek_rx_data(), 0x41);
    EXPECT_EQ(sio_peek_stat() & (ST_ACK | ST_IRQ), ST_ACK | ST_IRQ) << "the second ACK";
    EXPECT_EQ(g_sio_timing_active, 0);
    ack_irq7();
    ctrl(0);

    // The card model's pulse ends 32 cycles after its ACK, within the same advance.
    ASSERT_NO_FATAL_FAILURE(address_card_under_card_model());
    psx_write_byte(DATA, 'R');
    sio_advance(1088 + 256 + 31);
    EXPECT_EQ(sio_peek_stat() & ST_ACK, ST_ACK);
    sio_advance(1 + 700);
    EXPECT_EQ(sio_peek_stat() & ST_ACK, 0) << "the pulse ended";
    EXPECT_EQ(sio_cycles_to_irq(IRQ7), 1088u - 256u - 32u - 700u) << "and the shift went on after it";
    ack_irq7();
    sio_advance(100 + 256 + 32 + 10);
    EXPECT_EQ(sio_peek_rx_data(), 0x08) << "the card's flag";
    EXPECT_EQ(sio_peek_stat() & ST_ACK, 0);
    EXPECT_EQ(interrupts_get_stat() & IRQ7, IRQ7);
    EXPECT_EQ(g_sio_timing_active, 0) << "nothing left in flight";
    ack_irq7();
    ctrl(0);
    run(2000);

    // The ACK and its whole pulse within one advance: over by its end.
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x81);
    sio_advance(1088 + 256 + 40);
    EXPECT_EQ(interrupts_get_stat() & IRQ7, IRQ7);
    EXPECT_EQ(sio_peek_stat() & ST_ACK, 0);
    EXPECT_EQ(g_sio_timing_active, 0);
    ack_irq7();
    ctrl(0);
    unsetenv("PSX_INPUT_ROUTE_CARD_MODEL");
}

// Select falling mid-shift drops the byte and readies the transmitter; an
// untimed ACK stays for its reads, while a model's pulse ends with select.
TEST_F(SioPort, SelectFallingDropsTheShiftAndEndsAPulse)
{
    const uint32_t seq = sio_get_seq();
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(500);
    ctrl(CT_TX_ENABLE | CT_ACK_IRQ);
    EXPECT_EQ(sio_peek_stat() & (ST_TX_READY | ST_TX_IDLE), ST_TX_READY | ST_TX_IDLE);
    EXPECT_EQ(g_sio_timing_active, 0);
    SioPaceState pace{};
    sio_get_pace_state(&pace);
    EXPECT_EQ(std::vector<uint64_t>({pace.v[2], pace.v[4], pace.v[5]}), std::vector<uint64_t>({0, 0, 0}))
        << "no shift, buffer or ACK left";
    run(4000);
    EXPECT_EQ(sio_get_seq(), seq);
    EXPECT_FALSE(irq7());
    ctrl(0);

    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x01);
    run(1088 + 170);
    ASSERT_TRUE(irq7());
    ctrl(0);
    EXPECT_TRUE(stat() & ST_ACK) << "an untimed ACK waits for its reads";
    ack_irq7();
    ctrl(0);

    // A control write without select while select was off already is no fall:
    // a byte sent unselected goes on shifting.
    ctrl(CT_TX_ENABLE);
    psx_read_byte(DATA);
    ASSERT_FALSE(sio_peek_stat() & ST_RX_READY);
    const uint32_t before = sio_get_seq();
    psx_write_byte(DATA, 0x00);
    run(500);
    ctrl(CT_TX_ENABLE | CT_ACK_IRQ);
    run(588);
    EXPECT_TRUE(stat() & ST_RX_READY);
    EXPECT_EQ(sio_get_seq(), before + 1);
    ctrl(0);

    ASSERT_NO_FATAL_FAILURE(address_card_under_card_model());
    run(1088 + 256 + 5);
    ASSERT_TRUE(irq7());
    // An acknowledge one cycle before the pulse ends leaves the line.
    run(26);
    ctrl(CTRL_PORT1 | CT_ACKNOWLEDGE);
    EXPECT_EQ(sio_peek_stat() & (ST_ACK | ST_IRQ), ST_ACK);
    ctrl(0);
    EXPECT_EQ(sio_peek_stat() & ST_ACK, 0) << "the pulse ended with select";
    EXPECT_EQ(sio_read_needs_sync(STAT), 0);
    EXPECT_EQ(g_sio_timing_active, 0);
    psx_write_word(I_STAT, ~IRQ7);
    unsetenv("PSX_INPUT_ROUTE_CARD_MODEL");
}

TEST_F(SioPort, RegisterWidthsAndUndefinedOffsets)
{
    psx_write_half(MODE, 0x000D);
    psx_write_half(BAUD, 0x0088);
    psx_write_half(0x1F80105A, 0xFFFF);  // SIO1 CTRL keeps bits outside 0x0050
    psx_write_half(0x1F801058, 0x004E);  // SIO1 MODE
    psx_write_half(0x1F80105E, 0x00DC);  // SIO1 BAUD
    EXPECT_EQ(psx_read_half(MODE), 0x000Du);
    EXPECT_EQ(psx_read_half(BAUD), 0x0088u);
    EXPECT_EQ(psx_read_half(0x1F80105A), 0xFFAFu);
    EXPECT_EQ(psx_read_half(0x1F801058), 0x004Eu);
    EXPECT_EQ(psx_read_half(0x1F80105E), 0x00DCu);
    EXPECT_EQ(psx_read_half(CTRL), 0u) << "the SIO1 writes left SIO0 alone";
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
        {"mirewick-1.29.0-dualshock", -1, 0, 170},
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
        // Nor does one that begins with a byte for nobody.
        EXPECT_EQ(exchange({0x00, 0x01, 0x42})[1].ack, c.model == nullptr);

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
    // Every unsupported switch is reported, not only the first.
    setenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", "pin-g", 1);
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "x", 1);
    setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "y", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(restart(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(cases[0].message) + cases[1].message + cases[2].message);
    for (const Case& c : cases) unsetenv(c.name);
    // An empty switch is no switch.
    for (const Case& c : cases) setenv(c.name, "", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(restart(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const Case& c : cases) unsetenv(c.name);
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
