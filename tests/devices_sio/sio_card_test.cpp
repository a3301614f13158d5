// The memory-card protocol on the port, with real card files behind it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/cpu/interrupt_delivery.h"
#include "tests/devices_sio/sio_fixture.h"

namespace sio_test {
namespace {

namespace fs = std::filesystem;
using SioCard = Sio;
using Bytes = std::vector<uint8_t>;

Bytes read_command(uint8_t msb, uint8_t lsb)
{
    Bytes b = {0x81, 'R', 0x00, 0x00, msb, lsb, 0x00, 0x00, 0x00, 0x00};
    b.resize(b.size() + 128 + 2, 0x00);
    return b;
}

Bytes write_command(uint16_t frame, const Bytes& data, int checksum_delta = 0)
{
    const uint8_t msb = uint8_t(frame >> 8), lsb = uint8_t(frame);
    Bytes b = {0x81, 'W', 0x00, 0x00, msb, lsb};
    uint8_t x = msb ^ lsb;
    for (uint8_t d : data) b.push_back(d), x ^= d;
    b.push_back(uint8_t(x + checksum_delta));
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
}

Bytes frame_bytes(uint8_t seed)
{
    Bytes f(128);
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(seed + i * 7);
    return f;
}

struct Summary {
    uint32_t slot, cmd, frame;
    uint8_t checksum;
    uint32_t index;
    Bytes data;
    bool operator==(const Summary&) const = default;
};
std::vector<Summary> summaries;

Bytes card_frame(int slot, int frame)
{
    Bytes out(128);
    EXPECT_EQ(memcard_read_sector(slot, frame, out.data()), 0);
    return out;
}

Bytes file_frame(const fs::path& p, int frame)
{
    const std::string all = TempTree::read(p);
    return Bytes(all.begin() + frame * 128, all.begin() + frame * 128 + 128);
}

TEST_F(SioCard, ReadOfFrameZeroOfAFormattedCard)
{
    insert_cards();
    const std::vector<Answer> a = exchange(read_command(0, 0));
    // Every byte but the status pulls ACK: a driver waits on it before the next.
    for (size_t i = 0; i + 1 < a.size(); ++i) EXPECT_TRUE(a[i].ack) << i;
    EXPECT_FALSE(a.back().ack);
    const Bytes rx = rx_of(a);
    EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 10), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}));
    EXPECT_EQ(rx[10], 'M');
    EXPECT_EQ(rx[11], 'C');
    EXPECT_EQ(rx[137], 0x0E);  // frame 0's own check byte
    EXPECT_EQ(rx[138], 0x00);  // the XOR of MSB, LSB and the data
    EXPECT_EQ(rx[139], 'G');
    EXPECT_EQ(sio_get_mc_read_done(), 1u);
    EXPECT_EQ(sio_card_protocol_active(), 0);

    // A second read in the same selection starts afresh: its own frame from the first data byte.
    Bytes both = read_command(0, 1);
    const Bytes second = read_command(0, 2);
    both.insert(both.end(), second.begin(), second.end());
    const Bytes twice = rx_of(exchange(both));
    ASSERT_EQ(twice.size(), 280u);
    EXPECT_EQ(Bytes(twice.begin() + 10, twice.begin() + 138), card_frame(0, 1));
    EXPECT_EQ(Bytes(twice.begin() + 150, twice.begin() + 278), card_frame(0, 2));
    EXPECT_EQ(twice[279], 'G');

    // With the next byte already waiting, the card's answer still leaves the transmitter ready.
    ctrl(CTRL_PORT1);
    psx_write_byte(DATA, 0x81);
    psx_write_byte(DATA, 'R');
    run(1088);
    EXPECT_EQ(stat() & (ST_TX_READY | ST_RX_READY), ST_TX_READY | ST_RX_READY);
    ctrl(0);
    run(2000);
    psx_write_word(I_STAT, ~IRQ7);

    // Past the last frame: 0xFF data, MSB ^ LSB as checksum and 0xFF at the end.
    const Bytes beyond = rx_of(exchange(read_command(0x04, 0x02)));
    EXPECT_EQ(beyond[10], 0xFF);
    EXPECT_EQ(beyond[137], 0xFF);
    EXPECT_EQ(beyond[138], 0x06);
    EXPECT_EQ(beyond[139], 0xFF);
}

TEST_F(SioCard, WritesReachTheCardFileThroughARename)
{
    insert_cards();
    const fs::path file = tree_.path("card1.mcd");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    // A wrong checksum: 'N', nothing written, FLAG cleared all the same.
    const Bytes bad = rx_of(exchange(write_command(70, frame_bytes(1), 1)));
    EXPECT_EQ(bad.back(), 'N');
    EXPECT_EQ(bad[1], 0x08);
    EXPECT_EQ(card_frame(0, 70), Bytes(128, 0xFF));

    const std::vector<Answer> written = exchange(write_command(70, frame_bytes(2)));
    for (size_t i = 0; i + 1 < written.size(); ++i) EXPECT_TRUE(written[i].ack) << i;
    EXPECT_FALSE(written.back().ack);
    const Bytes good = rx_of(written);
    EXPECT_EQ(good[1], 0x00);  // the FLAG of a card written to before
    EXPECT_EQ(Bytes(good.end() - 4, good.end()), (Bytes{0x00, 0x5C, 0x5D, 'G'}));
    EXPECT_EQ(card_frame(0, 70), frame_bytes(2));
    EXPECT_EQ(file_frame(file, 70), frame_bytes(2));
    EXPECT_EQ(fs::file_size(file), 131072u);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tree_.root())) ++entries;
    EXPECT_EQ(entries, 2u);  // card1.mcd and card2.mcd, no temporary left

    // Card 2 keeps its own FLAG; identification answers it too.
    EXPECT_EQ(rx_of(exchange({0x81, 'S', 0, 0, 0, 0, 0, 0, 0}, CTRL_PORT1 | CT_PORT2)),
              (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80, 0xFF}));
}

TEST_F(SioCard, AFlushThatFailsOrIsRefusedAnswersN)
{
    // Refused: card 2's file carries a tail too long to keep, so it is never rewritten.
    tree_.write("card2.mcd", std::string(131072 + 131073, '\0'));
    insert_cards();
    EXPECT_EQ(rx_of(exchange(write_command(80, frame_bytes(3)), CTRL_PORT1 | CT_PORT2)).back(), 'N');
    EXPECT_EQ(memcard_last_flush_result(1), -2);
    EXPECT_EQ(fs::file_size(tree_.path("card2.mcd")), 131072u + 131073u);

    // Failed: the card folder is gone, so no temporary can be made.
    fs::remove(tree_.path("card1.mcd"));
    fs::remove_all(tree_.root());
    EXPECT_EQ(rx_of(exchange(write_command(80, frame_bytes(4)))).back(), 'N');
    EXPECT_EQ(memcard_last_flush_result(0), -1);

    // The card model answers as the write itself went, whatever the flush did.
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-1.32.1", 1);
    restart();
    EXPECT_EQ(rx_of(exchange(read_command(0, 81)))[1], 0x08);
    const Bytes echoed = rx_of(exchange(write_command(81, frame_bytes(5))));
    EXPECT_EQ(echoed.back(), 'G');
    EXPECT_EQ(memcard_last_flush_result(0), -1);
    EXPECT_EQ(card_frame(0, 81), frame_bytes(5));
    // The card model echoes each data byte one byte late, the last one against the checksum.
    EXPECT_EQ(Bytes(echoed.begin() + 7, echoed.begin() + 135), frame_bytes(5));
    EXPECT_EQ(rx_of(exchange(read_command(0, 81)))[1], 0x00);  // FLAG cleared by the write
}

// A frame with both number bytes set, written and read back, every answer byte
// compared, with and without the card model; then the frame past the card.
TEST_F(SioCard, WriteAndReadBackEveryAnswerByte)
{
    // Each completed read is summarised for the diagnostics.
    SioHostHooks hooks{};
    hooks.card_read_summary_record = [](uint32_t slot, uint32_t cmd, uint32_t frame, uint8_t checksum,
                                        uint32_t index, const uint8_t* bytes) {
        summaries.push_back({slot, cmd, frame, checksum, index, Bytes(bytes, bytes + 128)});
    };
    sio_host_hooks_install(&hooks);
    for (const char* model : {"", "mirewick-2.8"}) {
        SCOPED_TRACE(*model ? model : "no card model");
        if (*model) setenv("PSX_INPUT_ROUTE_CARD_MODEL", model, 1);
        else unsetenv("PSX_INPUT_ROUTE_CARD_MODEL");
        restart();
        insert_cards();
        const bool m = *model != 0;
        const Bytes data = frame_bytes(m ? 0x52 : 0x31);
        uint8_t x = 0x03 ^ 0xC2;
        for (uint8_t d : data) x ^= d;

        Bytes want = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x03, 0xC2};
        for (int i = 0; i < 127; ++i) want.push_back(m ? data[i] : 0x00);
        want.insert(want.end(), {uint8_t(m ? data[127] : 0x00), 0x5C, 0x5D, 'G'});
        EXPECT_EQ(rx_of(exchange(write_command(0x3C2, data))), want);
        EXPECT_EQ(card_frame(0, 0x3C2), data);
        EXPECT_EQ(file_frame(tree_.path("card1.mcd"), 0x3C2), data);

        // Read back, then a new address byte under the same select: without the card
        // model it starts another command; the card model answers nothing until select falls.
        want = {0xFF, 0x00, 0x5A, 0x5D, 0x00, uint8_t(m ? 0x03 : 0x00), 0x5C, 0x5D, 0x03, 0xC2};
        want.insert(want.end(), data.begin(), data.end());
        want.insert(want.end(), {x, 'G', 0xFF});
        Bytes read = read_command(0x03, 0xC2);
        read.push_back(0x81);
        const std::vector<Answer> back = exchange(read);
        EXPECT_EQ(rx_of(back), want);
        EXPECT_EQ(back.back().ack, !m);
        EXPECT_EQ(summaries, (std::vector<Summary>{{0, 'R', 0x3C2, x, 128, data}}));
        summaries.clear();

        // Frame 0x400 does not exist: a write is refused with 0xFF and never stored.
        const std::string file = TempTree::read(tree_.path("card1.mcd"));
        EXPECT_EQ(rx_of(exchange(write_command(0x400, data))).back(), 0xFF);
        EXPECT_EQ(TempTree::read(tree_.path("card1.mcd")), file);
        // A read of it: the card model answers 0xFF for the frame number and stops; without it,
        // 0xFF data follow.
        const std::vector<Answer> r = exchange(read_command(0x04, 0x00));
        if (m) {
            EXPECT_EQ(r[8], (Answer{0xFF, true}));
            EXPECT_EQ(r[9], (Answer{0xFF, false}));
            EXPECT_EQ(r[10], (Answer{0xFF, false}));
        } else {
            EXPECT_EQ(r[8], (Answer{0x04, true}));
            EXPECT_EQ(r[9], (Answer{0x00, true}));
            EXPECT_EQ(r[138], (Answer{0x04, true}));
            EXPECT_EQ(r[139], (Answer{0xFF, false}));
        }
        // A wrong checksum: 'N'; the frame keeps what it had.
        EXPECT_EQ(rx_of(exchange(write_command(0x3C2, frame_bytes(9), 1))).back(), 'N');
        EXPECT_EQ(card_frame(0, 0x3C2), data);
        // A command the card does not know ends the command: a read command after it is no command.
        const std::vector<Answer> unknown = exchange({0x81, 'X', 'R', 0x00});
        EXPECT_EQ(unknown[1], (Answer{uint8_t(m ? 0x00 : 0xFF), false}));
        EXPECT_EQ(unknown[2], (Answer{0xFF, false}));
        summaries.clear();
    }
    EXPECT_EQ(sio_hold_present_for_card(), 0) << "no transfer, nothing held";
    hooks.card_read_summary_record = [](uint32_t, uint32_t, uint32_t, uint8_t, uint32_t, const uint8_t*) {};
    sio_host_hooks_install(&hooks);
}

TEST_F(SioCard, CardModelRefusesOtherCommandsUntilSelectFalls)
{
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 1);
    restart();
    insert_cards();
    const std::vector<Answer> a = exchange({0x81, 'S', 0x00, 0x00});
    EXPECT_EQ(a[1], (Answer{0x08, false}));
    EXPECT_EQ(a[2], (Answer{0xFF, false}));
    EXPECT_EQ(a[3], (Answer{0xFF, false}));
    EXPECT_EQ(sio_card_protocol_active(), 0);

    // A write it accepts reaches the card file as well as the image.
    EXPECT_EQ(rx_of(exchange(write_command(90, frame_bytes(6)))).back(), 'G');
    EXPECT_EQ(file_frame(tree_.path("card1.mcd"), 90), frame_bytes(6));
}

// Under the card model a refused command or a finished read leaves the card
// answering 0xFF until select falls: its record closes at that byte, as
// refused or completed, and the bytes after it add nothing. An address byte
// for an empty slot closes nothing.
TEST_F(SioCard, UnderTheCardModelARecordClosesAtTheRefusalOrTheEnd)
{
    setenv("PSX_INPUT_ROUTE_CARD_MODEL", "mirewick-2.8", 1);
    restart();
    insert_cards();
    const SioCardTxn* txns = nullptr;
    uint32_t next = 0;
    int32_t open = -1;
    exchange({0x81, 0x99, 0x00, 0x00});
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 1u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(std::vector<int>({txns[0].close_reason, txns[0].state_before_close, txns[0].bytes, txns[0].cmd}),
              std::vector<int>({5, 1, 2, 0x99}));

    Bytes read = read_command(0x00, 0x05);
    const size_t whole = read.size();
    read.insert(read.end(), {0x00, 0x00});
    exchange(read);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 2u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(std::vector<int>({txns[1].close_reason, txns[1].state_before_close, int(txns[1].bytes)}),
              std::vector<int>({1, 12, int(whole)}));

    const MemcardInitOptions none{nullptr, 0, nullptr, 0};
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &none), 0);
    exchange({0x81, 0x01, 0x42});
    EXPECT_EQ(sio_get_card_txns(&txns, &next, &open), 2u);

    // Without the model a write and an identify end their records as completed too.
    unsetenv("PSX_INPUT_ROUTE_CARD_MODEL");
    restart();
    insert_cards();
    const Bytes write = write_command(9, frame_bytes(3));
    exchange(write);
    exchange({0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 2u);
    EXPECT_EQ(std::vector<int>({txns[0].close_reason, txns[0].state_before_close, int(txns[0].bytes),
                                txns[1].close_reason, txns[1].state_before_close, int(txns[1].bytes)}),
              std::vector<int>({1, 18, int(write.size()), 1, 22, 8}));
}

// After a command ends with select still on, the next byte is addressed
// afresh: a second command is a second record and a second probe, a byte for
// nobody leaves the card, and a switch to port 2 addresses port 2's pad.
TEST_F(SioCard, AfterACommandTheNextByteIsAddressedAfresh)
{
    insert_cards();
    const SioCardTxn* txns = nullptr;
    uint32_t next = 0;
    int32_t open = -1;
    // A selection that begins with a byte for nobody opens no card record.
    exchange({0x00, 0x01, 0x42});
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 0u);
    EXPECT_EQ(open, 0);

    const uint32_t probes = sio_get_mc_probe_count();
    Bytes two = read_command(0x00, 0x05);
    const size_t one = two.size();
    two.push_back(0x00);  // for nobody
    const Bytes again = read_command(0x00, 0x06);
    two.insert(two.end(), again.begin(), again.end());
    const std::vector<Answer> a = exchange(two);
    EXPECT_EQ(a[one], (Answer{0xFF, false}));
    EXPECT_EQ(a[one + 1], (Answer{0xFF, true})) << "the card answers its address again";
    EXPECT_EQ(a[one + 2], (Answer{0x08, true}));
    EXPECT_EQ(sio_get_mc_probe_count() - probes, 2u);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 2u);
    EXPECT_EQ(std::vector<int>({txns[0].close_reason, int(txns[0].bytes), txns[1].close_reason, int(txns[1].bytes)}),
              std::vector<int>({1, int(one), 1, int(one)}));

    // The card's address straight after a command's last byte: a third record.
    Bytes back_to_back = read_command(0x00, 0x07);
    back_to_back.insert(back_to_back.end(), again.begin(), again.end());
    exchange(back_to_back);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 4u);
    EXPECT_EQ(std::vector<int>({txns[2].close_reason, int(txns[2].bytes), txns[3].close_reason, int(txns[3].bytes)}),
              std::vector<int>({1, int(one), 1, int(one)}));

    // A read that ends, then port 2 with select kept on: its pad is not plugged in.
    sio_set_pad_state(0x1234);
    ctrl(CTRL_PORT1);
    for (uint8_t b : read_command(0x00, 0x05)) send(b);
    ctrl(CTRL_PORT1 | CT_PORT2);
    EXPECT_EQ(send(0x01), (Answer{0xFF, false}));
    ctrl(0);
    run(2000);

    // Two address bytes for an empty slot are one record, closed by a reset.
    const MemcardInitOptions none{nullptr, 0, nullptr, 0};
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &none), 0);
    ctrl(CTRL_PORT1);
    send(0x81);
    send(0x81);
    ctrl(CTRL_PORT1 | CT_RESET);
    ctrl(0);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 6u);
    EXPECT_EQ(std::vector<int>({txns[5].close_reason, int(txns[5].bytes)}), std::vector<int>({3, 2}));
}

TEST_F(SioCard, NoCardLeavesTheBusToThePad)
{
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), nullptr), 0);
    const MemcardInitOptions none{nullptr, 0, nullptr, 0};
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &none), 0);
    sio_set_pad_state(0x1234);
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});  // leaves the pad's last byte, 0x12, in RX
    const std::vector<Answer> a = exchange({0x81, 0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(a[0], (Answer{0xFF, false}));
    EXPECT_EQ(rx_of(a), (Bytes{0xFF, 0xFF, 0x41, 0x5A, 0x34, 0x12}));
}

TEST_F(SioCard, SelectFallingEndsATransferAndThePresentHoldFollowsProgress)
{
    insert_cards();
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00, 0x00, 0x00, 0x3F}) send(b);
    EXPECT_TRUE(sio_card_protocol_active());
    ctrl(CTRL_PORT1 & ~CT_SELECT);
    // Select falls: the transfer is over and the hold releases.
    EXPECT_FALSE(sio_card_protocol_active());
    // The diagnostic rings hold the transfer the select ended and its last byte.
    const SioCardTxn* txns = nullptr;
    uint32_t next = 0;
    int32_t open = 1;
    ASSERT_GE(sio_get_card_txns(&txns, &next, &open), 1u);
    EXPECT_EQ(open, 0);
    // The rings live for the process: an earlier test may have left bytes in front.
    const SioCardTxn& t = txns[(next + SIO_TXN_LEN - 1) % SIO_TXN_LEN];
    ASSERT_GE(t.bytes, 6u);
    EXPECT_EQ(Bytes(t.tx + t.bytes - 6, t.tx + t.bytes), (Bytes{0x81, 'R', 0x00, 0x00, 0x00, 0x3F}));
    const SioTraceEntry* trace = nullptr;
    const uint32_t bytes = sio_get_trace(&trace, &next);
    EXPECT_EQ(bytes, sio_get_seq());
    const SioTraceEntry& last = trace[(next + SIO_TRACE_LEN - 1) % SIO_TRACE_LEN];
    EXPECT_EQ(last.tx, 0x3F);
    EXPECT_EQ(last.seq, bytes - 1);
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00, 0x00, 0x00, 0x00}) send(b);
    const uint32_t seq = sio_get_seq();
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    run(5644799);
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    run(1);
    EXPECT_EQ(sio_hold_present_for_card(), 0);
    send(0x00);
    EXPECT_NE(sio_get_seq(), seq);
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    ctrl(0);
}

// A read given up after its command byte (0x81 'R' and one more) leaves an
// entry in the hand-off audit, which stays armed and then hears of the card
// interrupt's mask bit changing and of card command bytes.
TEST_F(SioCard, AnAbandonedReadArmsTheHandOffAudit)
{
    insert_cards();
    uint32_t next = 0, count = 0;
    auto last = [&] {
        const SioHandoffEntry* ring = sio_get_card_handoff(&next, &count);
        return ring[(next + sio_card_handoff_cap() - 1) % sio_card_handoff_cap()];
    };
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00}) send(b);
    ctrl(CTRL_PORT1 & ~CT_SELECT);
    EXPECT_EQ(sio_card_handoff_armed(), 1);
    EXPECT_EQ(last().kind, 1);
    EXPECT_EQ(last().byte, 'R');
    const uint32_t after_read = count;
    sio_card_handoff_on_imask(0, 0x80);
    EXPECT_EQ(last().kind, 2);
    EXPECT_EQ(last().byte, 0);
    sio_card_handoff_on_imask(0x80, 0x81);  // bit 7 unchanged: nothing
    sio_get_card_handoff(&next, &count);
    EXPECT_EQ(count, after_read + 1);
    sio_card_handoff_on_imask(0x81, 0x01);
    EXPECT_EQ(last().kind, 3);
    EXPECT_EQ(last().imask, interrupts_get_mask() & 0x7FF);
    // The card's address byte is recorded as sent, then its interrupt.
    ctrl(CTRL_PORT1);
    const uint32_t before_tx = next;
    send(0x81);
    const SioHandoffEntry* ring = sio_get_card_handoff(&next, &count);
    EXPECT_EQ(ring[before_tx].kind, 4);
    EXPECT_EQ(ring[before_tx].byte, 0x81);
    EXPECT_EQ(last().kind, 5);
    // A byte that is no card command is not recorded as sent.
    sio_get_card_handoff(&next, &count);
    const uint32_t before_data = next;
    send(0x00);
    ring = sio_get_card_handoff(&next, &count);
    for (uint32_t i = before_data; i != next; i = (i + 1) % sio_card_handoff_cap()) EXPECT_NE(ring[i].kind, 4);
    ctrl(0);
    // A power-on starts the audit over: nothing armed, nothing recorded.
    ASSERT_EQ(psx_run_catching_halts([](void*) { sio_init(); }, nullptr), 0);
    EXPECT_EQ(sio_card_handoff_armed(), 0);
    sio_get_card_handoff(&next, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sio_get_mc_read_done(), 0u);
}

// One whole read of frame 5, as the diagnostic records see it: a trace entry per
// byte, one transaction record closed as completed, an interrupt record per ACK,
// the hand-off audit the address byte arms, and the counters of a probe that was
// answered and a read that finished.
TEST_F(SioCard, AWholeReadIsRecordedByteByByte)
{
    insert_cards();
    ASSERT_GT(g_psx_ram_size, 0x7514u);
    g_psx_ram[0x7514] = 0x77;
    constexpr uint32_t kCaller = 0x80012340, kCloser = 0x80056780;
    g_debug_current_func_addr = kCaller;
    g_guest_last_store_addr = 0x801FFF00;
    psx_write_word(0x1F801074, 0x0881);  // I_MASK: the audit keeps its low 11 bits
    psx_irq_raise(0, 0);                  // a VBlank left pending: in I_STAT before and after each ACK
    static std::vector<std::vector<uint32_t>> watched;
    watched.clear();
    SioHostHooks hooks{};
    hooks.card_data_writes_arm = [](uint8_t value, uint32_t state, uint32_t, uint32_t slot) {
        watched.push_back({value, state, slot});
    };
    sio_host_hooks_install(&hooks);
    const Bytes cmd = read_command(0, 5);
    const uint32_t n = uint32_t(cmd.size());
    ctrl(CTRL_PORT1);
    std::vector<Answer> answers;
    const uint16_t stat_at_address = sio_peek_stat();
    const uint64_t cycle_at_address = psx_get_cycle_count();
    for (uint32_t i = 0; i < n; ++i) {
        if (i == n - 1) g_debug_current_func_addr = kCloser;
        answers.push_back(send(cmd[i]));
        const SioCardTxn* live = sio_get_card_txn_live();
        if (i == n - 1) break;
        ASSERT_NE(live, nullptr) << i;
        EXPECT_EQ(live->bytes, i + 1);
        if (i == 4) {
            EXPECT_EQ(live->frame, -1) << "the frame is known once the card state passes 5";
        }
        if (i == 5) {
            EXPECT_EQ(live->frame, 5);
            int32_t pending = -1, countdown = -1, active = -1;
            uint16_t stat = 0, control = 0;
            sio_get_freeze_diag(&pending, &countdown, &stat, &control, &active);
            EXPECT_EQ(std::vector<int32_t>({pending, countdown, stat, control, active}),
                      std::vector<int32_t>({0, 0, sio_peek_stat(), 0x1013, 1}));
        }
    }
    EXPECT_EQ(sio_get_card_txn_live(), nullptr);
    ctrl(0);
    hooks.card_data_writes_arm = [](uint8_t, uint32_t, uint32_t, uint32_t) {};
    sio_host_hooks_install(&hooks);

    // The card's states byte by byte: command, address, data, checksum, end.
    std::vector<uint8_t> states = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    states.resize(n - 3, 10);
    states.insert(states.end(), {11, 12, 0});
    const SioTraceEntry* trace = nullptr;
    uint32_t next = 0;
    ASSERT_EQ(sio_get_trace(&trace, &next), n);
    EXPECT_EQ(next, n);
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const SioTraceEntry& e = trace[i];
        EXPECT_EQ(e.seq, i);
        EXPECT_EQ(e.tx, cmd[i]);
        EXPECT_EQ(e.rx, answers[i].rx);
        EXPECT_EQ(e.mc_state_before, i ? states[i - 1] : 0);
        EXPECT_EQ(e.mc_state_after, states[i]);
        EXPECT_EQ(e.device_before, i ? 2 : 0);
        EXPECT_EQ(e.device_after, 2);
        EXPECT_EQ(e.ctrl, i ? 0x1013 : 0x1003);
        EXPECT_EQ(e.func, i == n - 1 ? kCloser : kCaller);
        EXPECT_EQ(e.abort_counted, 0);
        EXPECT_EQ(e.ram_7514, 0x77);
        EXPECT_EQ(e.parked_state0 | e.parked_state1, 0);
    }

    // Each answer read while the card sends its data, checksum and end byte goes to the store watch.
    std::vector<std::vector<uint32_t>> want_watched;
    for (uint32_t i = 0; i < n; ++i)
        if (states[i] >= 10 && states[i] <= 12) want_watched.push_back({answers[i].rx, states[i], 0});
    EXPECT_EQ(watched, want_watched);

    const SioCardTxn* txns = nullptr;
    int32_t open = -1;
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 1u);
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(open, 0);
    const SioCardTxn& t = txns[0];
    EXPECT_EQ(std::vector<uint32_t>({t.seq, t.trace_seq_open, t.trace_seq_last, t.caller, t.func_close}),
              std::vector<uint32_t>({0, 0, n - 1, kCaller, kCloser}));
    EXPECT_EQ(std::vector<int>({t.slot, t.cmd, t.frame, t.acks, t.state_before_close, t.close_reason, t.bytes}),
              std::vector<int>({0, 'R', 5, int(n - 1), 12, 1, int(n)}));
    EXPECT_EQ(Bytes(t.tx, t.tx + n), cmd);
    EXPECT_EQ(Bytes(t.rx, t.rx + n), rx_of(answers));

    // One interrupt per ACK (every byte but the last), numbered by the bytes traced when it was answered.
    const SioIrqEvent* irq = nullptr;
    ASSERT_EQ(sio_get_irq_ring(&irq, &next), n - 1);
    EXPECT_EQ(next, n - 1);
    for (uint32_t k = 0; k < n - 1; ++k) {
        SCOPED_TRACE(k);
        const SioIrqEvent& e = irq[k];
        EXPECT_EQ(std::vector<uint32_t>({e.seq, e.byte_seq, e.istat_before & 0x81, e.istat_after & 0x81, e.mc_state,
                                         e.active_device, e.ctrl, e.func, e.ram_7514}),
                  std::vector<uint32_t>({k, k + 1, 0x01, 0x81, states[k], 2, trace[k].ctrl, kCaller, 0x77}));
        EXPECT_EQ(std::vector<int>({e.source, e.slot, e.delay}), std::vector<int>({1, 0, 170}));
    }

    EXPECT_EQ(std::vector<uint32_t>({sio_get_mc_probe_count(), sio_get_mc_ack_count(), sio_get_mc_cmd_count(),
                                     sio_get_mc_read_count(), sio_get_mc_read_done(), sio_get_mc_last_caller(),
                                     sio_get_mc_abort_count(), sio_get_mc_max_state(), sio_get_tx_writes(),
                                     sio_get_tx_gated(), sio_get_last_ctrl_on_tx()}),
              std::vector<uint32_t>({1, 1, 1, 1, 1, kCaller, 0, 12, n, 0, 0x1013}));

    // The address byte arms the audit: the two command bytes sent, then each card interrupt.
    uint32_t count = 0;
    const SioHandoffEntry* h = sio_get_card_handoff(&next, &count);
    EXPECT_EQ(sio_card_handoff_armed(), 1);
    ASSERT_EQ(count, n + 1);
    EXPECT_EQ(next, n + 1);
    std::vector<int> sent;
    uint32_t irqs = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (h[i].kind == 4) sent.push_back(h[i].byte);
        else if (h[i].kind == 5) ++irqs;
        EXPECT_EQ(h[i].func, kCaller) << i;
        EXPECT_EQ(h[i].store_addr, 0x801FFF00u) << i;
        EXPECT_EQ(h[i].imask, 0x081);
        if (i) {
            EXPECT_GT(h[i].cycle, h[i - 1].cycle) << i;
        }
    }
    EXPECT_EQ(sent, (std::vector<int>{0x81, 'R'}));
    EXPECT_EQ(irqs, n - 1);
    EXPECT_EQ(std::vector<uint32_t>({h[0].kind, h[0].byte, h[0].ctrl, h[0].stat, h[0].mc_state}),
              std::vector<uint32_t>({4, 0x81, 0x1003, stat_at_address, 0}));
    EXPECT_EQ(h[0].cycle, cycle_at_address);
    EXPECT_EQ(std::vector<uint32_t>({h[1].kind, h[1].byte, h[1].mc_state}), std::vector<uint32_t>({5, answers[0].rx, 1}));

    SioPaceState pace{};
    sio_get_pace_state(&pace);
    EXPECT_EQ(pace.v[0], 1u);
    EXPECT_EQ(pace.v[1], 64u);
    uint64_t burst[10];
    std::fill(burst, burst + 10, 7);
    sio_get_burst_stats(burst);
    EXPECT_EQ(std::count(burst, burst + 10, 0), 10);
    sio_get_burst_stats(nullptr);
    sio_get_pace_state(nullptr);
    sio_get_card_arm_audit(nullptr);
    g_debug_current_func_addr = 0;
    g_guest_last_store_addr = 0;
    psx_write_word(0x1F801074, 0);
    psx_write_word(I_STAT, ~1u);
}

// A port reset in the middle of a read counts an abort with the card's state
// and the control word, and closes the transaction as reset; select falling
// closes it as another end.
TEST_F(SioCard, AResetOrSelectFallingEndsTheRecordedTransaction)
{
    insert_cards();
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00, 0x00, 0x00, 0x07, 0x00}) send(b);
    ctrl(CTRL_PORT1 | CT_RESET);
    const SioCardTxn* txns = nullptr;
    uint32_t next = 0;
    int32_t open = -1;
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 1u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(std::vector<uint32_t>({sio_get_mc_abort_count(), sio_get_mc_abort_state(), sio_get_mc_abort_ctrl()}),
              std::vector<uint32_t>({1, 7, CTRL_PORT1 | CT_RESET}));
    EXPECT_EQ(std::vector<int>({txns[0].close_reason, txns[0].state_before_close, txns[0].bytes}),
              std::vector<int>({3, 7, 7}));
    ctrl(0);

    // A read given up after three bytes, then a command the card refuses.
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00}) send(b);
    ctrl(0);
    ctrl(CTRL_PORT1 | CT_PORT2);  // card 2
    for (uint8_t b : Bytes{0x81, 0x99, 0x00}) send(b);
    ctrl(0);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 3u);
    EXPECT_EQ(std::vector<int>({txns[0].slot, txns[1].slot, txns[2].slot}), std::vector<int>({0, 0, 1}));
    const SioIrqEvent* irq = nullptr;
    uint32_t irq_next = 0;
    ASSERT_GT(sio_get_irq_ring(&irq, &irq_next), 0u);
    EXPECT_EQ(int(irq[irq_next - 1].slot), 1) << "card 2's answer to its address byte";
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(std::vector<int>({int(txns[1].seq), txns[1].close_reason, txns[1].state_before_close, txns[1].bytes,
                                int(txns[1].trace_seq_open), int(txns[1].trace_seq_last)}),
              std::vector<int>({1, 6, 3, 3, 7, 9}));
    EXPECT_EQ(std::vector<int>({int(txns[2].seq), txns[2].close_reason, txns[2].state_before_close, txns[2].bytes, txns[2].cmd}),
              std::vector<int>({2, 5, 1, 2, 0x99}));
    EXPECT_EQ(sio_get_mc_abort_count(), 1u);
    uint32_t count = 0;
    const SioHandoffEntry* h = sio_get_card_handoff(&next, &count);
    ASSERT_GT(count, 0u);
    int abandoned = 0;
    for (uint32_t k = 0; k < count; ++k) abandoned += h[k].kind == 1 && h[k].byte == 'R';
    EXPECT_EQ(abandoned, 1) << "only the read given up after three bytes";

    // Neither a three-byte read ended by a reset nor a longer one given up is an abandoned read.
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00}) send(b);
    ctrl(CTRL_PORT1 | CT_RESET);
    ctrl(0);
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00, 0x00}) send(b);
    ctrl(0);
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'W', 0x00}) send(b);  // a write given up: no read
    ctrl(0);
    ASSERT_EQ(sio_get_card_txns(&txns, &next, &open), 6u);
    EXPECT_EQ(std::vector<int>({txns[5].close_reason, txns[5].bytes, txns[5].cmd}), std::vector<int>({6, 3, 'W'}));
    EXPECT_EQ(std::vector<int>({txns[3].close_reason, txns[3].bytes, txns[4].close_reason, txns[4].bytes}),
              std::vector<int>({3, 3, 6, 4}));
    h = sio_get_card_handoff(&next, &count);
    abandoned = 0;
    for (uint32_t k = 0; k < count; ++k) abandoned += h[k].kind == 1 && h[k].byte == 'R';
    EXPECT_EQ(abandoned, 1);
}

// The sync-RX path's audit of each byte, in the bucket of the device active
// after it: ACK armed, no ACK, or ACK without its interrupt enabled.
TEST_F(SioCard, TheSyncRxAuditCountsEachBytesOutcome)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    using Row = std::vector<uint32_t>;
    auto audit = [] {
        SioArmAudit a{};
        sio_get_card_arm_audit(&a);
        std::vector<Row> rows;
        for (const auto& v : a.v) rows.emplace_back(v, v + 7);
        return rows;
    };
    const Row none = {0, 0, 0, 0, 0, 0, 0};
    // An address byte on port 2: the pad's bucket, and no ACK.
    ctrl(CTRL_PORT1 | CT_PORT2);
    psx_write_byte(DATA, 0x01);
    run(3000);
    psx_read_byte(DATA);
    ctrl(0);
    std::vector<Row> a = audit();
    EXPECT_EQ(a[0], none);
    EXPECT_EQ(a[1], (Row{1, 0, 1, 0, CTRL_PORT1 | CT_PORT2, 0x05, 0x07}));
    EXPECT_EQ(a[2], none);

    // A whole poll: four ACKs armed, the last byte without one.
    ctrl(CTRL_PORT1);
    for (uint8_t b : {0x01, 0x42, 0x00, 0x00, 0x00}) {
        psx_write_byte(DATA, b);
        run(3000);
        psx_read_byte(DATA);
        ack_irq7();
    }
    ctrl(0);
    a = audit();
    EXPECT_EQ(a[0], none);
    EXPECT_EQ(Row(a[1].begin(), a[1].begin() + 5), (Row{6, 4, 2, 0, 0x1013}));
    // With the ACK interrupt off, each ACK is counted as such.
    ctrl(CTRL_PORT1 & ~CT_ACK_IRQ);
    for (uint8_t b : {0x01, 0x42}) {
        psx_write_byte(DATA, b);
        run(3000);
        psx_read_byte(DATA);
    }
    ctrl(0);
    a = audit();
    EXPECT_EQ(a[1], (Row{8, 4, 2, 2, CTRL_PORT1 & ~CT_ACK_IRQ, 0x85, 0x87}));
    EXPECT_EQ(a[2], none);
    EXPECT_EQ(sio_get_card_arm_countdown_after(), 0u);
}

// The sync-RX audit's other buckets. A byte after the pad let go of the bus
// (select still on) is no device's; one that resumes the slot's parked card
// transfer is the card's, with the legacy countdown it leaves; an address
// byte over that parked transfer counts an abort in its trace entry.
TEST_F(SioCard, TheSyncRxAuditsCardAndNoDeviceBytes)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    insert_cards();
    using Row = std::vector<uint32_t>;
    const auto audit = [] {
        SioArmAudit a{};
        sio_get_card_arm_audit(&a);
        std::vector<Row> rows;
        for (const auto& v : a.v) rows.emplace_back(v, v + 4);  // calls, armed, no ACK, no interrupt
        return rows;
    };
    const auto last = [] {
        const SioTraceEntry* trace = nullptr;
        uint32_t next = 0;
        sio_get_trace(&trace, &next);
        const SioTraceEntry& e = trace[(next + SIO_TRACE_LEN - 1) % SIO_TRACE_LEN];
        return std::vector<int>({e.tx, e.device_after, e.abort_counted});
    };
    // The pad addressed, then let go of by the session's canonical pads.
    const auto pad_then = [&](uint8_t byte) {
        ctrl(CTRL_PORT1);
        send(0x01);
        sio_netplay_canonicalize_session_pads(0);
        send(byte);
        const std::vector<int> traced = last();
        ctrl(0);
        return traced;
    };
    EXPECT_EQ(pad_then(0x00), (std::vector<int>{0x00, 0, 0}));
    EXPECT_EQ(audit(), (std::vector<Row>{{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 0, 1, 0}})) << "no device's";
    // A transfer parked on port 1 with the legacy countdown at 200.
    const auto park = [] {
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        b[181] = 3;
        for (int i = 0; i < 4; ++i) b[521 + i] = uint8_t(200u >> (8 * i));
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    };
    park();
    EXPECT_EQ(pad_then(0x00), (std::vector<int>{0x00, 2, 0})) << "the card resumes";
    EXPECT_EQ(audit(), (std::vector<Row>{{1, 1, 0, 0}, {2, 2, 0, 0}, {1, 0, 1, 0}}));
    EXPECT_EQ(sio_get_card_arm_countdown_after(), 200u);
    park();
    EXPECT_EQ(pad_then(0x81), (std::vector<int>{0x81, 2, 1})) << "a new address over it aborts it";
}

// Under the sync-RX model a card addressed after the pad let go of the bus
// (select still on) takes the pad's quick path: its interrupt is noted as the
// pad's, yet it is the card's answer, and the hand-off audit hears of it.
TEST_F(SioCard, TheHandOffAuditHearsACardAnswerOnThePadsPath)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    insert_cards();
    ctrl(CTRL_PORT1);
    send(0x01);
    sio_netplay_canonicalize_session_pads(0);
    uint32_t next = 0, count = 0;
    sio_get_card_handoff(&next, &count);
    const uint32_t before = next;
    send(0x81);
    const SioTraceEntry* trace = nullptr;
    uint32_t trace_next = 0;
    sio_get_trace(&trace, &trace_next);
    EXPECT_EQ(trace[(trace_next + SIO_TRACE_LEN - 1) % SIO_TRACE_LEN].device_after, 2) << "the card answers";
    const SioHandoffEntry* ring = sio_get_card_handoff(&next, &count);
    std::vector<int> kinds;
    for (uint32_t i = before; i != next; i = (i + 1) % sio_card_handoff_cap()) kinds.push_back(ring[i].kind);
    ctrl(0);
    EXPECT_EQ(kinds, (std::vector<int>{4, 5})) << "the address byte sent, then the card's interrupt";
}

// A transfer resumed from where it was parked opens its record without the
// address byte: given up after three bytes with 'R' second, it is no
// abandoned read, and the hand-off audit stays unarmed.
TEST_F(SioCard, AResumedThreeByteTransferIsNoAbandonedRead)
{
    insert_cards();
    std::vector<uint8_t> b(sio_snapshot_bytes());
    sio_snapshot_write(b.data());
    b[181] = 3;  // port 1's parked transfer
    ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
    const uint32_t before = sio_get_card_txns(nullptr, nullptr, nullptr);
    exchange({0x00, 'R', 0x00});
    const SioCardTxn* txns = nullptr;
    uint32_t next = 0;
    ASSERT_EQ(sio_get_card_txns(&txns, &next, nullptr), before + 1);
    const SioCardTxn& t = txns[(next + SIO_TXN_LEN - 1) % SIO_TXN_LEN];
    EXPECT_EQ(std::vector<int>({t.close_reason, int(t.bytes), t.tx[0], t.tx[1]}), std::vector<int>({6, 3, 0x00, 'R'})) << "given up by the select's fall";
    EXPECT_EQ(sio_card_handoff_armed(), 0);
}

// Each byte's trace entry carries the parked transfers' states, the CPU status
// word and the legacy interrupt countdown, clamped to a byte.
TEST_F(SioCard, TheTraceCarriesParkedStatesAndTheClampedCountdown)
{
    static uint32_t sr = 0x40000401;
    memory_set_sr_ptr(&sr);
    for (const auto& [countdown, traced] : std::vector<std::pair<int32_t, int>>{
             {-5, 0}, {-1, 0}, {0, 0}, {1, 1}, {200, 200}, {254, 254}, {255, 255}, {256, 255}, {300, 255}}) {
        SCOPED_TRACE(countdown);
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        b[181] = 3, b[324] = 7;
        for (int i = 0; i < 4; ++i) b[521 + i] = uint8_t(uint32_t(countdown) >> (8 * i));
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
        ctrl(CTRL_PORT1);
        send(0x01);
        ctrl(0);
        const SioTraceEntry* trace = nullptr;
        uint32_t next = 0;
        sio_get_trace(&trace, &next);
        const SioTraceEntry& e = trace[(next + SIO_TRACE_LEN - 1) % SIO_TRACE_LEN];
        EXPECT_EQ(std::vector<int>({e.tx, e.legacy_countdown, e.parked_state0, e.parked_state1, e.in_exception}),
                  std::vector<int>({0x01, traced, 3, 7, 0}));
        EXPECT_EQ(e.cpu_sr, sr);
    }
    // A byte sent from inside a guest exception handler says so.
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    *in_exception = 1;
    ctrl(CTRL_PORT1);
    send(0x01);
    ctrl(0);
    *in_exception = 0;
    const SioTraceEntry* trace = nullptr;
    uint32_t next = 0;
    sio_get_trace(&trace, &next);
    EXPECT_EQ(trace[(next + SIO_TRACE_LEN - 1) % SIO_TRACE_LEN].in_exception, 1);
    memory_set_sr_ptr(nullptr);
}

// The audit arms only at a card address byte sent with select on, and records
// nothing before.
TEST_F(SioCard, TheHandOffAuditArmsAtASelectedCardAddress)
{
    insert_cards();
    uint32_t next = 0, count = 0;
    ctrl(CT_TX_ENABLE);  // no select
    send(0x81);
    send('R');
    ctrl(CTRL_PORT1);
    send(0x01);  // the pad
    send('R');
    ctrl(0);
    sio_card_handoff_on_imask(0, 0x80);  // not armed: the mask is not watched
    sio_card_handoff_on_imask(0x80, 0);
    EXPECT_EQ(sio_card_handoff_armed(), 0);
    sio_get_card_handoff(&next, &count);
    EXPECT_EQ(count, 0u);
    ctrl(CTRL_PORT1);
    send(0x81);
    ctrl(0);
    EXPECT_EQ(sio_card_handoff_armed(), 1);
    // Armed: only a change of bit 7 is recorded, set or cleared, with byte 0.
    const uint32_t before_mask = sio_get_card_handoff(&next, &count) ? count : 0;
    sio_card_handoff_on_imask(0x01, 0x03);
    sio_card_handoff_on_imask(0x81, 0x83);
    sio_card_handoff_on_imask(0x01, 0x81);
    sio_card_handoff_on_imask(0x81, 0x01);
    const SioHandoffEntry* m = sio_get_card_handoff(&next, &count);
    ASSERT_EQ(count, before_mask + 2);
    EXPECT_EQ(std::vector<int>({m[count - 2].kind, m[count - 2].byte, m[count - 1].kind, m[count - 1].byte}),
              std::vector<int>({2, 0, 3, 0}));
    const SioHandoffEntry* h = sio_get_card_handoff(&next, &count);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(std::vector<int>({h[0].kind, h[0].byte}), std::vector<int>({4, 0x81}));

    // Armed: the card's command bytes are recorded as sent, other bytes and the pad's interrupts are not.
    const uint32_t armed_at = count;
    ctrl(CTRL_PORT1);
    for (uint8_t b : {0x53, 0x57, 0x00, 0x42}) send(b);
    ctrl(0);
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    h = sio_get_card_handoff(&next, &count);
    std::vector<std::pair<int, int>> after;
    for (uint32_t k = armed_at; k < count; ++k) after.emplace_back(h[k].kind, h[k].byte);
    EXPECT_EQ(after, (std::vector<std::pair<int, int>>{{4, 0x53}, {4, 0x57}}));
}

// The readers write their records to their own size only.
TEST_F(SioCard, TheReadersWriteTheirRecordsOnly)
{
    struct {
        SioArmAudit audit;
        uint32_t guard;
    } a;
    struct {
        SioPaceState pace;
        uint64_t guard;
    } p;
    uint64_t burst[11];
    a.guard = 0xA5A5A5A5u;
    p.guard = 0xA5A5A5A5A5A5A5A5ull;
    burst[10] = 0xA5;
    sio_get_card_arm_audit(&a.audit);
    sio_get_pace_state(&p.pace);
    sio_get_burst_stats(burst);
    EXPECT_EQ(a.guard, 0xA5A5A5A5u);
    EXPECT_EQ(p.guard, 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(burst[10], 0xA5u);
}

// A start of the port in the middle of a transfer clears the records: no
// transaction open, empty audits.
TEST_F(SioCard, AStartClearsTheRecords)
{
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    insert_cards();
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00}) send(b);
    ASSERT_NE(sio_get_card_txn_live(), nullptr);
    SioArmAudit a{};
    sio_get_card_arm_audit(&a);
    ASSERT_NE(a.v[1][0], 0u);
    ASSERT_EQ(restart(), 0);
    int32_t open = -1;
    EXPECT_EQ(sio_get_card_txns(nullptr, nullptr, &open), 0u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(sio_get_card_txn_live(), nullptr);
    sio_get_card_arm_audit(&a);
    for (const auto& row : a.v) EXPECT_EQ(std::vector<uint32_t>(row, row + 7), std::vector<uint32_t>(7, 0));
}

}  // namespace
}  // namespace sio_test
