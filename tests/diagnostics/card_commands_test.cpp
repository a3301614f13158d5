// The memory-card commands over a real serial port and real card files: the
// slots and their image bytes, the card transactions, the hand-off audit and
// the card read summary, each reply checked against the records behind it.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/card_watch.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/clock.h"
#include "tests/devices_sio/sio_fixture.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;
using namespace sio_test;
using Bytes = std::vector<uint8_t>;

// The debug server of PolledDebugServer, for a fixture that is a serial-port machine.
struct Server : PolledDebugServer {
    // CardCommands already has Sio as its fixture base, so the server's suite hooks are called
    // through these static forwards instead of by inheritance.
    static void start() { SetUpTestSuite(); }
    static void stop() { TearDownTestSuite(); }
    // Exceptions are off in the parse: a malformed reply becomes a discarded value, which compares
    // unequal to the expected object, so the test reports a mismatch instead of a parse exception.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
    using PolledDebugServer::ask;
};

// Joins the serial-port machine of Sio to a debug server shared by the suite. The tests drive the
// port directly, then compare a command's reply with the records the runtime kept. ask gives a
// parsed reply; raw gives the exact text, for the replies whose member order and line endings
// matter.
class CardCommands : public Sio {
protected:
    static void SetUpTestSuite() { Server::start(); }
    static void TearDownTestSuite() { Server::stop(); }
    void TearDown() override
    {
        // Deselects the port while the machine still stands; the transaction test ends with a
        // transfer open. This has to come before the base teardown.
        ctrl(0);
        Sio::TearDown();
    }
    static json ask(const std::string& line) { return Server::ask_json(line); }
    static std::string raw(const std::string& line) { return Server::ask(line); }

    // Builds the bytes the console sends for a whole card read of 140 bytes: ten for address,
    // command, frame number and acknowledgements, 128 for the data, then two for the checksum and
    // the end mark. The high byte of the frame number stays zero, so only frames 0 to 255 can be
    // asked for.
    static Bytes read_command(uint8_t lsb)
    {
        Bytes b = {0x81, 'R', 0x00, 0x00, 0x00, lsb, 0x00, 0x00, 0x00, 0x00};
        b.resize(b.size() + 128 + 2, 0x00);
        return b;
    }
    // The width comes from digits and is a minimum, padded with zeros: hex(7, 4) gives 0x0007.
    // Eight digits with prefix and terminator take 11 of the 16 characters.
    static std::string hex(uint32_t v, int digits)
    {
        char s[16];
        std::snprintf(s, sizeof s, "0x%0*X", digits, v);
        return s;
    }
    static json hex_list(const uint8_t* b, uint32_t n)
    {
        json out = json::array();
        for (uint32_t i = 0; i < n; ++i) out.push_back(hex(b[i], 2));
        return out;
    }
    // The closed transactions as the port keeps them, oldest first.
    static std::vector<SioCardTxn> closed()
    {
        // Copies the records out, so a test can keep them while later exchanges go on writing to
        // the port's ring. It takes n records from index 0; head and open are fetched only because
        // the call fills them.
        const SioCardTxn* ring = nullptr;
        uint32_t head = 0;
        int32_t open = 0;
        const uint32_t n = sio_get_card_txns(&ring, &head, &open);
        return std::vector<SioCardTxn>(ring, ring + n);
    }
};

TEST_F(CardCommands, StatusNamesEachSlotAndTheBufferDumpReadsItsImage)
{
    insert_cards();
    const MemcardSlot* card = nullptr;
    ASSERT_EQ(memcard_debug_info(0, &card, nullptr, nullptr, nullptr), 0);
    // Copied into a string because the same card pointer is filled again for the other slot.
    const std::string path0 = card->path;
    ASSERT_FALSE(path0.empty());
    ASSERT_EQ(memcard_debug_info(1, &card, nullptr, nullptr, nullptr), 0);
    const std::string path1 = card->path;

    // Slot 2's header made to start with bytes outside printable ASCII, then with its edges.
    Bytes header(128);
    ASSERT_EQ(memcard_read_sector(1, 0, header.data()), 0);
    // 0x1F lies just below the space and 0x7F just above the tilde, so each must show as a
    // question mark in magic, while magic_hex keeps the real values.
    header[0] = 0x1F, header[1] = 0x7F;
    ASSERT_EQ(memcard_write_sector(1, 0, header.data()), 0);
    json mc = ask(R"({"cmd":"mc_status","id":3})");
    // Only slot1 is dirty, from the sector write just above; slot0 has not been written.
    EXPECT_EQ(mc, json::parse(R"({"id":3,"ok":true,
        "slot0":{"present":true,"dirty":false,"path":")" + path0 + R"(","magic":"MC","magic_hex":"4D43","flush_result":0},
        "slot1":{"present":true,"dirty":true,"path":")" + path1 + R"(","magic":"??","magic_hex":"1F7F","flush_result":0}})"));
    // The two ends of the printable range, 0x20 and 0x7E, which must come through as themselves.
    header[0] = 0x20, header[1] = 0x7E;
    ASSERT_EQ(memcard_write_sector(1, 0, header.data()), 0);
    EXPECT_EQ(ask(R"({"cmd":"mc_status"})")["slot1"]["magic"], " ~");

    // Bytes of the image from any offset, cut at its end.
    Bytes frames(256);
    // Two neighbouring sectors are joined so that the dump can cross their border: offset 126 with
    // length 4 takes the last two bytes of sector 0 and the first two of sector 1.
    ASSERT_EQ(memcard_read_sector(1, 0, frames.data()), 0);
    ASSERT_EQ(memcard_read_sector(1, 1, frames.data() + 128), 0);
    std::string want;
    // hex adds a 0x prefix and upper-case digits; the dump has neither, so the prefix is cut here
    // and the case lowered next.
    for (int i = 126; i < 130; ++i) want += hex(frames[size_t(i)], 2).substr(2);
    for (char& c : want) c = char(std::tolower(c));
    EXPECT_EQ(raw(R"({"cmd":"card_buffer_dump","id":7,"slot":1,"offset":126,"len":4})"),
              "{\"id\":7,\"ok\":true,\"slot\":1,\"offset\":126,\"len\":4,\"hex\":\"" + want + "\"}\n");
    Bytes last(128);
    // An image is 1024 sectors of 128 bytes, 131072 in all, so offset 131071 is byte 127 of sector
    // 1023. Only that byte is left, and the five asked for shrink to one.
    ASSERT_EQ(memcard_read_sector(0, 1023, last.data()), 0);
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02x", last[127]);
    const json end = ask(R"({"cmd":"card_buffer_dump","offset":131071,"len":5})");
    EXPECT_EQ(end["len"], 1);
    EXPECT_EQ(end["hex"], tail);
    // With no slot given the reply is for slot 0. Offset 1 is the C of the MC that opens a card,
    // 0x43.
    EXPECT_EQ(raw(R"({"cmd":"card_buffer_dump","id":8,"offset":1,"len":1})"),
              "{\"id\":8,\"ok\":true,\"slot\":0,\"offset\":1,\"len\":1,\"hex\":\"43\"}\n");
    const json whole = ask(R"({"cmd":"card_buffer_dump","len":1000000})");
    EXPECT_EQ(whole["len"], 131072);
    EXPECT_EQ(whole["hex"].get<std::string>().size(), 262144u);
    EXPECT_EQ(whole["hex"].get<std::string>().substr(0, 4), "4d43");

    // An offset equal to the image size passes the range check but has no bytes behind it, so it
    // is answered as a failed read; 131073 is the first offset refused as bad.
    const std::pair<const char*, const char*> refusals[] = {
        {R"("slot":2)", "bad slot"},       {R"("slot":-1)", "bad slot"},     {R"("offset":-1)", "bad offset"},
        {R"("offset":131073)", "bad offset"}, {R"("len":0)", "bad len"},     {R"("len":-4)", "bad len"},
        {R"("offset":131072)", "slot empty or read failed"}};
    for (const auto& [bad, error] : refusals)
        EXPECT_EQ(raw(std::string(R"({"cmd":"card_buffer_dump","id":2,)") + bad + "}"),
                  std::string("{\"id\":2,\"ok\":false,\"error\":\"") + error + "\"}\n")
            << bad;

    // A slot left empty: not present, nothing to read.
    const MemcardInitOptions one{nullptr, 1, nullptr, 0};
    ASSERT_EQ(memcard_init_slots(tree_.root().c_str(), &one), 0);
    mc = ask(R"({"cmd":"mc_status"})");
    EXPECT_EQ(mc["slot1"]["present"], false) << mc.dump();
    EXPECT_EQ(mc["slot1"]["path"], "");
    EXPECT_EQ(mc["slot0"]["present"], true);
    EXPECT_EQ(ask(R"({"cmd":"card_buffer_dump","slot":1})")["error"], "slot empty or read failed");
}

TEST_F(CardCommands, TransactionsListTheNewestOfTheirSlotThenTheOpenOne)
{
    insert_cards();
    // Each transaction keeps the function that was current when it started. The third gets another
    // address than the first two, so start_func shows whether the value is kept per transaction.
    g_debug_current_func_addr = 0x80012340;
    exchange(read_command(5));
    // The only exchange on the second port. It makes sequence 1 belong to slot 1, between 0 and 2
    // on slot 0, which the filter checks below rely on.
    exchange(read_command(6), CTRL_PORT1 | CT_PORT2);
    g_debug_current_func_addr = 0x80045670;
    exchange(read_command(7));
    g_debug_current_func_addr = 0;
    const std::vector<SioCardTxn> txns = closed();
    ASSERT_EQ(txns.size(), 3u);
    ASSERT_EQ(txns[1].slot, 1);

    // Builds the expected reply entry from a port record. A closed record is taken to have ended
    // in success, so it fits only exchanges that ran to their end. Byte lists stop at 256; a full
    // read has 140.
    const auto entry = [](const SioCardTxn& t, bool live) {
        return json{{"txn_seq", t.seq},
                    {"slot", t.slot},
                    {"cmd", hex(t.cmd, 2)},
                    {"sector", hex(uint16_t(t.frame), 4)},
                    {"bytes", t.bytes},
                    {"acks", t.acks},
                    {"start_byte_seq", t.trace_seq_open},
                    {"end_byte_seq", t.trace_seq_last},
                    {"start_func", hex(t.caller, 8)},
                    {"end_func", hex(t.func_close, 8)},
                    {"end_reason", live ? "open" : "success"},
                    {"terminal_state", t.state_before_close},
                    {"live", live},
                    {"tx", hex_list(t.tx, std::min<uint32_t>(t.bytes, 256))},
                    {"rx", hex_list(t.rx, std::min<uint32_t>(t.bytes, 256))}};
    };
    // Two of three are asked for, so sequence 0 is left out and the rest come oldest first. A
    // slot_filter of -1 stands for no slot asked.
    const json newest = ask(R"({"cmd":"card_txn_dump","id":5,"count":2})");
    EXPECT_EQ(newest, (json{{"id", 5},
                            {"ok", true},
                            {"total_closed", 3},
                            {"open", false},
                            {"slot_filter", -1},
                            {"count", 2},
                            {"entries", {entry(txns[1], false), entry(txns[2], false)}},
                            {"emitted", 2}}));
    // Fixed values beside the computed ones, so that a record and its reply cannot be wrong in the
    // same way unnoticed.
    EXPECT_EQ(newest["entries"][1]["sector"], "0x0007");
    EXPECT_EQ(newest["entries"][1]["start_func"], "0x80045670");
    EXPECT_EQ(newest["entries"][0]["tx"][1], "0x52");

    // A slot filter keeps that slot's among the newest asked for; the count is at least one.
    const auto seqs = [](const json& reply) {
        std::vector<int> out;
        for (const json& e : reply["entries"]) out.push_back(e["txn_seq"].get<int>());
        return out;
    };
    EXPECT_EQ(seqs(ask(R"({"cmd":"card_txn_dump","slot":0})")), (std::vector<int>{0, 2}));
    // The count is applied before the slot filter: the newest two are 1 and 2, and only 2 is on
    // slot 0. Filtering first would have given 0 and 2.
    EXPECT_EQ(seqs(ask(R"({"cmd":"card_txn_dump","slot":0,"count":2})")), (std::vector<int>{2}));
    EXPECT_EQ(seqs(ask(R"({"cmd":"card_txn_dump","slot":1})")), (std::vector<int>{1}));
    const json one = ask(R"({"cmd":"card_txn_dump","count":0})");
    EXPECT_EQ(one["count"], 1);
    EXPECT_EQ(seqs(one), (std::vector<int>{2}));
    EXPECT_EQ(ask(R"({"cmd":"card_txn_dump","count":100})")["count"], 3);
    // Unless asked, the newest 16.
    for (uint8_t f = 8; f < 24; ++f) exchange(read_command(f));
    // Three earlier reads and sixteen more make 19, so the newest sixteen begin at sequence 3.
    ASSERT_EQ(closed().size(), 19u);
    const json dflt = ask(R"({"cmd":"card_txn_dump"})");
    EXPECT_EQ(dflt["count"], 16);
    EXPECT_EQ(dflt["entries"].size(), 16u);
    EXPECT_EQ(dflt["entries"][0]["txn_seq"], 3);

    // A transaction under way comes last, marked live.
    ctrl(CTRL_PORT1);
    // Address and command are enough to open a transaction, and with select still held it stays
    // open.
    send(0x81);
    send('R');
    const SioCardTxn* live = sio_get_card_txn_live();
    ASSERT_NE(live, nullptr);
    // The count limits closed transactions only. The open one is added on top, hence two entries
    // for a count of 1.
    const json open = ask(R"({"cmd":"card_txn_dump","count":1})");
    EXPECT_EQ(open["open"], true);
    EXPECT_EQ(open["emitted"], 2);
    ASSERT_EQ(open["entries"].size(), 2u);
    EXPECT_EQ(open["entries"][1], entry(*live, true));
    // The newest closed transaction and the open one are both on slot 0, so the filter must drop
    // the open one too.
    EXPECT_EQ(seqs(ask(R"({"cmd":"card_txn_dump","slot":1,"count":1})")), (std::vector<int>{}));
}

TEST_F(CardCommands, HandOffListsTheNewestEntriesOldestFirst)
{
    insert_cards();
    // Checked before any card traffic, while the audit is still unarmed. The line breaks inside
    // the empty list and after the object are part of the reply.
    EXPECT_EQ(raw(R"({"cmd":"card_handoff","id":4})"),
              "{\"id\":4,\"ok\":true,\"armed\":0,\"total\":0,\"count\":0,\"entries\":[\n]}\n\n");
    // Both globals are copied into each entry, as pc and func, so known values are set before the
    // first byte goes out.
    g_guest_last_store_addr = 0x801FFF00;
    g_debug_current_func_addr = 0x80011110;
    ctrl(CTRL_PORT1);
    for (uint8_t b : Bytes{0x81, 'R', 0x00}) send(b);
    // Dropping select in the middle of a command, with the other control bits kept, is what
    // records the probe_abort entry.
    ctrl(CTRL_PORT1 & ~CT_SELECT);
    ctrl(0);
    // The arguments are the old and new interrupt mask. Bit 7 rising is recorded as b7_set, and
    // falling as b7_clear.
    sio_card_handoff_on_imask(0, 0x80);
    sio_card_handoff_on_imask(0x80, 0);
    g_debug_current_func_addr = 0;

    uint32_t head = 0, held = 0;
    const SioHandoffEntry* ring = sio_get_card_handoff(&head, &held);
    // At least a sent byte, the abort and the two mask edges must be there. Staying under 64 means
    // that the default reply lists them all and that index 0 is still the oldest.
    ASSERT_GE(held, 4u);
    ASSERT_LT(held, 64u);
    static const char* const kinds[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
    // Takes a running index and folds it into the ring, so it also works after wrapping. It reads
    // ring by reference, as the loop further down fetches it again.
    const auto entry = [&](uint32_t i) {
        const SioHandoffEntry& e = ring[i % sio_card_handoff_cap()];
        return json{{"kind", kinds[e.kind]},        {"byte", hex(e.byte, 2)},        {"imask", hex(e.imask, 3)},
                    {"pc", hex(e.store_addr, 8)},   {"func", hex(e.func, 8)},        {"ctrl", hex(e.ctrl, 4)},
                    {"stat", hex(e.stat, 4)},       {"card_state", e.mc_state},      {"cyc", e.cycle}};
    };
    json all = json::array();
    for (uint32_t i = 0; i < held; ++i) all.push_back(entry(i));
    EXPECT_EQ(ask(R"({"cmd":"card_handoff","id":6})"),
              (json{{"id", 6}, {"ok", true}, {"armed", 1}, {"total", held}, {"count", held}, {"entries", all}}));
    EXPECT_EQ(all[0]["kind"], "tx");
    EXPECT_EQ(all[0]["byte"], "0x81");
    EXPECT_EQ(all[0]["pc"], "0x801FFF00");
    EXPECT_EQ(all[0]["func"], "0x80011110");
    const json two = ask(R"({"cmd":"card_handoff","count":3})")["entries"];
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0]["kind"], "probe_abort");
    EXPECT_EQ(two[0]["byte"], "0x52");
    EXPECT_EQ(two[1]["kind"], "b7_set");
    EXPECT_EQ(two[2]["kind"], "b7_clear");
    // A negative count gives an empty list here, where card_txn_dump raises a count of zero to
    // one.
    EXPECT_EQ(ask(R"({"cmd":"card_handoff","count":-2})")["entries"], json::array());
    EXPECT_EQ(ask(R"({"cmd":"card_handoff","count":-2})")["count"], 0);

    // Past its capacity the ring keeps the newest; a reply holds 64 unless asked, and at most the ring.
    while (held < 300) {
        sio_card_handoff_on_imask(0, 0x80);
        sio_card_handoff_on_imask(0x80, 0);
        // held counts every entry recorded and not just those still in the ring; it has to pass
        // 256 for this loop to end.
        ring = sio_get_card_handoff(&head, &held);
    }
    const json dflt = ask(R"({"cmd":"card_handoff"})");
    EXPECT_EQ(dflt["total"], held);
    EXPECT_EQ(dflt["count"], 64);
    ASSERT_EQ(dflt["entries"].size(), 64u);
    const json most = ask(R"({"cmd":"card_handoff","count":1000})");
    ASSERT_EQ(most["count"], 256);
    json newest = json::array();
    for (uint32_t i = held - 256; i < held; ++i) newest.push_back(entry(i));
    EXPECT_EQ(most["entries"], newest);
    EXPECT_EQ(dflt["entries"][63], newest[255]);
}

TEST_F(CardCommands, ReadSummaryListsEachRecordWithItsPeek)
{
    // Records take the global cycle count at the moment they are made, so it is set to known
    // values and put back before the replies are read.
    const uint64_t saved_cycle = psx_cycle_count;
    psx_cycle_count = 4242;
    g_debug_current_func_addr = 0x80012340;
    g_debug_last_store_pc = 0x80012388;
    card_read_summary_reset();
    uint8_t data[128];
    for (int i = 0; i < 128; ++i) data[i] = uint8_t(0xA0 + i);
    card_read_summary_record(1, 'R', 0x3FF, 0x5A, 127, data);
    // Applies to the newest record, so it has to come before the second one is made; that one
    // keeps a destination of zero.
    card_read_summary_set_dest(0x80100800);
    psx_cycle_count = 5000;
    // Without data the peek is sixteen zero bytes rather than missing.
    card_read_summary_record(0, 'R', 2, 0x11, 128, nullptr);
    psx_cycle_count = saved_cycle;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;

    EXPECT_EQ(raw(R"({"cmd":"card_read_summary","id":8})"),
              "{\"id\":8,\"ok\":true,\"count\":2,\"cap\":32,\"entries\":["
              "{\"seq\":0,\"cyc\":4242,\"slot\":1,\"cmd\":\"0x52\",\"sector\":1023,\"checksum\":\"0x5A\","
              "\"data_idx\":127,\"current_func\":\"0x80012340\",\"last_store_pc\":\"0x80012388\","
              "\"dest_ram\":\"0x80100800\",\"data_peek\":\"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\"},"
              "{\"seq\":1,\"cyc\":5000,\"slot\":0,\"cmd\":\"0x52\",\"sector\":2,\"checksum\":\"0x11\","
              "\"data_idx\":128,\"current_func\":\"0x80012340\",\"last_store_pc\":\"0x80012388\","
              "\"dest_ram\":\"0x00000000\",\"data_peek\":\"00000000000000000000000000000000\"}]}\n");
    EXPECT_EQ(raw(R"({"cmd":"card_read_summary_reset","id":9})"), "{\"id\":9,\"ok\":true}\n\n");
    EXPECT_EQ(raw(R"({"cmd":"card_read_summary"})"), "{\"id\":0,\"ok\":true,\"count\":0,\"cap\":32,\"entries\":[]}\n");
    card_data_writes_reset();
    // The armed value 0x3C meets the same value in the check, which leaves one held record for the
    // reset to clear.
    card_data_writes_arm(0x3C, 12, 9, 1);
    ASSERT_EQ(card_data_writes_check(0x1FF0, 0x3C, 1), 1);
    EXPECT_EQ(ask(R"({"cmd":"card_data_writes"})")["avail"], 1);
    EXPECT_EQ(raw(R"({"cmd":"card_data_writes_reset","id":10})"), "{\"id\":10,\"ok\":true}\n\n");
    EXPECT_EQ(ask(R"({"cmd":"card_data_writes"})")["avail"], 0);
}

}  // namespace
