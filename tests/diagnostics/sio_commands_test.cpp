// The serial port's IRQ ring and the I_MASK write trace as the debug commands
// report them: real pad and card exchanges through the bus fill the rings,
// and every reply is checked against the rings read directly.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_server.h"
#include "runtime/hw/interrupts.h"
#include "tests/devices_sio/sio_fixture.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

// The tests write this register over the emulated bus, since those writes are what fill the trace
// they then ask for.
constexpr uint32_t I_MASK = 0x1F801074;

// One debug server lives for the whole suite, while each test drives the port on its own thread.
// ask() fetches a reply through the socket, and newest_irqs() and listed() build the expected
// answer from the ring itself, so a test compares two routes to the same records.
class SioCommands : public sio_test::Sio {
protected:
    // The port number is kept in port_ before the server starts, because ask() opens a new client
    // connection to it for every request.
    static void SetUpTestSuite()
    {
        port_ = debug_free_port();
        debug_server_init(port_);
    }
    static void TearDownTestSuite() { debug_server_shutdown(); }

    // The reply to one request, answered on this thread: the one that drives
    // the port, as the emulation thread answers in the program.
    static json ask(const std::string& request)
    {
        // The client needs its own thread because it waits for the reply while this thread has to
        // poll the server that produces it. The reply is stored before done is set, so the loop
        // cannot end with the string half written, and join() comes before the string is read.
        std::atomic<bool> done{false};
        std::string reply;
        std::thread client([&] {
            reply = debug_exchange(port_, request + "\n");
            done = true;
        });
        while (!done) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        client.join();
        // With exceptions turned off, text that is not JSON comes back as a discarded value
        // instead of throwing from the parser.
        return json::parse(reply, nullptr, false);
    }

    // The IRQ ring's newest n events, oldest first, that pass `keep`.
    static std::vector<SioIrqEvent> newest_irqs(uint32_t n, const std::function<bool(const SioIrqEvent&)>& keep)
    {
        const SioIrqEvent* ring = nullptr;
        uint32_t head = 0;
        const uint32_t total = sio_get_irq_ring(&ring, &head);
        // total goes on counting after the ring is full, so n is limited both by what was recorded
        // and by what the ring still holds. An empty ring gives n = 0 and an empty list.
        n = std::min({n, total, SIO_IRQ_LEN});
        std::vector<SioIrqEvent> out;
        for (uint32_t i = 0; i < n; ++i) {
            // head is the slot the next event will take, so the newest n lie just before it. With
            // head 5 and n 3 the slots are 2, 3, 4; with head 1 they are SIO_IRQ_LEN - 2,
            // SIO_IRQ_LEN - 1 and 0. Adding SIO_IRQ_LEN before subtracting n keeps the unsigned
            // sum from going below zero.
            const SioIrqEvent& e = ring[(head + SIO_IRQ_LEN - n + i) % SIO_IRQ_LEN];
            // The filter runs after the n newest were chosen, so a filtered list gets shorter and
            // does not reach back for older events. The dump command is held to the same rule.
            if (keep(e)) out.push_back(e);
        }
        return out;
    }

    // The entries of a reply as (seq, src, byte_seq), and the same of the events.
    static std::vector<std::string> listed(const json& reply)
    {
        // Entries become plain strings such as "0 pad 1", so that both overloads give the same
        // type and a mismatch prints readably. The order of the three parts must stay the same in
        // both.
        std::vector<std::string> out;
        for (const json& e : reply["entries"])
            out.push_back(std::to_string(e["seq"].get<uint32_t>()) + " " + e["src"].get<std::string>() + " " +
                          std::to_string(e["byte_seq"].get<uint32_t>()));
        return out;
    }
    static std::vector<std::string> listed(const std::vector<SioIrqEvent>& events)
    {
        std::vector<std::string> out;
        for (const SioIrqEvent& e : events)
            out.push_back(std::to_string(e.seq) + " " + (e.source == 1 ? "card" : e.source == 2 ? "pad" : "unknown") +
                          " " + std::to_string(e.byte_seq));
        return out;
    }

    // Static because the suite set-up stores it before any fixture object exists, and the static
    // ask() reads it.
    static inline int port_ = 0;
};

}  // namespace

// A pad poll, the start of a card read and another pad poll raise IRQ7 from
// both devices; the dump and the window list exactly the ring's events their
// filters select.
TEST_F(SioCommands, IrqDumpAndWindowSelectByDeviceAndByte)
{
    insert_cards();
    // The first byte addresses a device: 0x01 the pad, 0x81 the card. Placing the card read
    // between two pad polls mixes both sources in the ring, which the filters below depend on.
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    exchange({0x81, 'R', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    const auto all = [](const SioIrqEvent&) { return true; };
    const std::vector<SioIrqEvent> recent = newest_irqs(12, all);
    // The dump is asked for 12 events and must report 12 shown; with fewer recorded, the limit in
    // newest_irqs() would make the later comparisons weaker without a failure.
    ASSERT_EQ(recent.size(), 12u);
    int cards = 0, pads = 0;
    for (const SioIrqEvent& e : recent) {
        cards += e.source == 1;
        pads += e.source == 2;
    }
    // Both devices must appear among the 12, or the lists filtered by device could be empty on
    // both sides and still compare equal.
    ASSERT_GT(cards, 0) << "the card read raised no interrupt";
    ASSERT_GT(pads, 0);

    // A negative src means no filter. 0 and 3 are values that belong to neither the card (1) nor
    // the pad (2).
    for (int src : {-1, 0, 1, 2, 3}) {
        const json dump = ask("{\"cmd\":\"sio_irq_dump\",\"count\":12,\"src\":" + std::to_string(src) + "}");
        const std::vector<SioIrqEvent> want =
            newest_irqs(12, [&](const SioIrqEvent& e) { return src < 0 || e.source == src; });
        // shown counts the events looked at, before the filter, so it stays 12 for every src;
        // emitted counts those that passed it.
        EXPECT_EQ(dump["shown"], 12) << src;
        EXPECT_EQ(dump["src_filter"], src);
        EXPECT_EQ(listed(dump), listed(want)) << "src " << src;
        EXPECT_EQ(dump["emitted"], want.size()) << src;
    }

    // The window around a card byte: events caused by bytes in [B - before, B + after].
    const SioIrqEvent* ring = nullptr;
    const uint32_t total = sio_get_irq_ring(&ring, nullptr);
    uint32_t b = 0;
    // recent runs from oldest to newest, so the last assignment wins and b is the byte count of
    // the newest card event.
    for (const SioIrqEvent& e : recent)
        if (e.source == 1) b = e.byte_seq;
    struct Window {
        int before, after, src;
    };
    // Besides plain windows, the cases cover a negative before, which counts as 0, and a before
    // one larger than b, which must start the window at 0.
    for (const Window& w : {Window{1, 2, -1}, Window{0, 0, -1}, Window{3, 6, 2}, Window{4, 4, 1}, Window{2, 2, 0},
                            Window{-5, 1, -1}, Window{int(b) + 1, 0, -1}}) {
        // The lower bound stops at 0 instead of wrapping: with b = 10 and before = 11, a bare
        // unsigned subtraction would give 4294967295 and select nothing. The upper bound is
        // computed in 64 bits so that b + after cannot wrap either.
        const uint64_t lo = w.before >= int(b) ? 0 : b - uint32_t(std::max(0, w.before));
        const uint64_t hi = uint64_t(b) + uint32_t(std::max(0, w.after));
        // Passing total makes newest_irqs() search everything the ring still holds, as the window
        // command is not limited to a number of newest events.
        const std::vector<SioIrqEvent> want = newest_irqs(total, [&](const SioIrqEvent& e) {
            return e.byte_seq >= lo && e.byte_seq <= hi && (w.src < 0 || e.source == w.src);
        });
        const json window = ask("{\"cmd\":\"sio_irq_window\",\"byte_seq\":" + std::to_string(b) + ",\"before\":" +
                                std::to_string(w.before) + ",\"after\":" + std::to_string(w.after) +
                                ",\"src\":" + std::to_string(w.src) + "}");
        const std::string what = std::to_string(w.before) + " " + std::to_string(w.after) + " " + std::to_string(w.src);
        EXPECT_EQ(window["total"], total) << what;
        EXPECT_EQ(window["available"], std::min(total, SIO_IRQ_LEN)) << what;
        EXPECT_EQ(window["byte_seq"], b);
        EXPECT_EQ(window["src_filter"], w.src);
        EXPECT_EQ(listed(window), listed(want)) << what;
        EXPECT_EQ(window["emitted"], want.size()) << what;
        // b was taken from a recorded event, so the window of that one byte without a filter must
        // find something. This keeps the comparison above from passing on two empty lists.
        if (w.before == 0 && w.after == 0 && w.src < 0) {
            EXPECT_FALSE(want.empty()) << "the card byte's own event";
        }
    }
    const json missing = ask(R"({"cmd":"sio_irq_window","src":1})");
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"], "missing byte_seq");
}

// I_MASK writes that set, clear and keep the serial bit: the trace lists the
// newest ones, or only those that cleared bit 7.
TEST_F(SioCommands, ImaskTraceListsTheNewestWritesOrOnlyTheClears)
{
    // Bit 7 is 0x80. After the first write the list clears it, sets it, clears it, leaves it clear
    // (0x001 to 0x003), sets it and clears it again. The low bits vary too, so the entries can be
    // told apart.
    const uint32_t masks[] = {0x080, 0x000, 0x081, 0x001, 0x003, 0x083, 0x005};
    for (uint32_t m : masks) psx_write_half(I_MASK, m);
    int head = 0, total = 0;
    memory_get_imask_trace(&head, &total);
    // At least, not exactly, seven: the trace may still hold writes made before this test.
    ASSERT_GE(total, 7);
    struct Ask {
        int count, only;
        std::vector<std::pair<uint32_t, uint32_t>> want;  // old and new mask of each entry
    };
    // count limits the writes looked at, not the entries listed. For count 3 with only the clears,
    // the newest three are 0x001 to 0x003, 0x003 to 0x083 and 0x083 to 0x005, and just the last
    // one clears bit 7. A count of 0 is raised to 1.
    for (const Ask& a : {Ask{7, 0, {{0x000, 0x080}, {0x080, 0x000}, {0x000, 0x081}, {0x081, 0x001}, {0x001, 0x003},
                                    {0x003, 0x083}, {0x083, 0x005}}},
                         Ask{7, 1, {{0x080, 0x000}, {0x081, 0x001}, {0x083, 0x005}}},
                         Ask{3, 1, {{0x083, 0x005}}},
                         Ask{2, 0, {{0x003, 0x083}, {0x083, 0x005}}},
                         Ask{0, 0, {{0x083, 0x005}}}}) {
        // The write before the first (0x80) comes from an earlier test: count only the ones made here.
        const json reply = ask("{\"cmd\":\"imask_trace\",\"count\":" + std::to_string(a.count) +
                               ",\"only_b7c\":" + std::to_string(a.only) + "}");
        const std::string what = std::to_string(a.count) + " " + std::to_string(a.only);
        EXPECT_EQ(reply["total"], total) << what;
        // The reply gives the count after its lower limit, even where the filter lists fewer
        // entries: 3 for the case that lists one.
        EXPECT_EQ(reply["count"], std::max(1, a.count)) << what;
        EXPECT_EQ(reply["bit7_sets"], memory_get_imask_bit7_set_count()) << what;
        EXPECT_EQ(reply["bit7_clears"], memory_get_imask_bit7_clear_count()) << what;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const json& e : reply["entries"]) {
            got.emplace_back(std::stoul(e["old"].get<std::string>(), nullptr, 16),
                             std::stoul(e["new"].get<std::string>(), nullptr, 16));
            // The two flags mark changes of bit 7, not its level: 0x081 to 0x001 is a clear, 0x003
            // to 0x083 a set, and 0x001 to 0x003 is neither.
            EXPECT_EQ(e["b7c"], (got.back().first & 0x80) && !(got.back().second & 0x80) ? 1 : 0) << what;
            EXPECT_EQ(e["b7s"], !(got.back().first & 0x80) && (got.back().second & 0x80) ? 1 : 0) << what;
        }
        // The oldest of seven writes follows whatever mask an earlier test left.
        if (a.count == 7 && a.only == 0) got.front().first = 0;
        EXPECT_EQ(got, a.want) << what;
    }
}

namespace {

// A trace entry as the reply lists it, from the ring's record.
json trace_entry(const SioTraceEntry& e)
{
    // The longest text, 0x and eight digits, takes 11 bytes with its terminator.
    char sr[16], ctrl[8], func[16], tx[8], rx[8];
    std::snprintf(sr, sizeof sr, "0x%08X", e.cpu_sr);
    std::snprintf(ctrl, sizeof ctrl, "0x%04X", e.ctrl);
    std::snprintf(func, sizeof func, "0x%08X", e.func);
    std::snprintf(tx, sizeof tx, "0x%02X", e.tx);
    std::snprintf(rx, sizeof rx, "0x%02X", e.rx);
    // Registers and data bytes are listed as hex strings, the other fields as numbers. The
    // countdown is capped, so a value of 300 is listed as 255.
    return json{{"seq", e.seq},          {"tx", tx},
                {"rx", rx},              {"mc_pre", e.mc_state_before},
                {"mc_post", e.mc_state_after}, {"dev_pre", e.device_before},
                {"dev_post", e.device_after},  {"ctrl", ctrl},
                {"func", func},          {"abort", e.abort_counted},
                {"irq_cd", std::min<int>(e.legacy_countdown, 255)}, {"in_exc", e.in_exception},
                {"ctr", e.ram_7514},     {"sr", sr},
                {"slot0", e.parked_state0}, {"slot1", e.parked_state1}};
}

// digits is a least width, not a limit: a wider value is printed in full. Callers that expect a
// 16-bit field therefore mask it with 0xFFFF first.
std::string hex(uint32_t v, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

}  // namespace

// The port's registers and counters, the card-arm audit, pacing and the byte
// trace, each reply against the port's own readers.
TEST_F(SioCommands, StateAuditPacingAndTheByteTrace)
{
    insert_cards();
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    exchange({0x81, 'R', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});

    // The whole object is compared, so a field added, dropped or renamed fails as well as a wrong
    // value. The direct readers run after the reply, which relies on answering a request not
    // moving the port.
    const json state = ask(R"({"cmd":"sio_state","id":5})");
    EXPECT_EQ(state, (json{{"id", 5},
                           {"ok", true},
                           {"sio_stat", hex(sio_peek_stat(), 4)},
                           {"sio_ctrl", hex(sio_peek_ctrl(), 4)},
                           {"sio_rx", hex(sio_peek_rx_data(), 2)},
                           {"pad_buttons", hex(uint32_t(sio_get_pad_buttons_slot(0)) & 0xFFFF, 4)},
                           {"mc_probes", int(sio_get_mc_probe_count())},
                           {"mc_acks", int(sio_get_mc_ack_count())},
                           {"mc_cmds", int(sio_get_mc_cmd_count())},
                           {"mc_reads", int(sio_get_mc_read_count())},
                           {"mc_read_done", int(sio_get_mc_read_done())},
                           {"mc_last_caller", hex(sio_get_mc_last_caller(), 8)},
                           {"mc_aborts", int(sio_get_mc_abort_count())},
                           {"mc_abort_state", int(sio_get_mc_abort_state())},
                           {"mc_abort_ctrl", hex(sio_get_mc_abort_ctrl() & 0xFFFF, 4)},
                           {"mc_max_state", int(sio_get_mc_max_state())},
                           {"tx_writes", int(sio_get_tx_writes())},
                           {"tx_gated", int(sio_get_tx_gated())},
                           {"last_ctrl_on_tx", hex(sio_get_last_ctrl_on_tx() & 0xFFFF, 4)}}));
    // Nonzero counters show that the exchanges above reached the port; otherwise the comparison
    // could pass with zeros on both sides.
    EXPECT_GT(state["tx_writes"], 0);
    EXPECT_GT(state["mc_cmds"], 0) << "the card saw the read";

    SioArmAudit audit{};
    sio_get_card_arm_audit(&audit);
    json by_device;
    const char* const devices[] = {"card", "pad", "none"};
    // The audit has one row per device, in the order of the names above, and seven columns. The
    // last three are register values, cut to 16 bits to match their four hex digits.
    for (int d = 0; d < 3; ++d) {
        const uint32_t* v = audit.v[d];
        by_device[devices[d]] = {{"tx_total", v[0]},         {"armed", v[1]},
                                 {"no_ack", v[2]},           {"no_ackirqen", v[3]},
                                 {"ctrl_last", hex(v[4] & 0xFFFF, 4)}, {"stat_pre_last", hex(v[5] & 0xFFFF, 4)},
                                 {"stat_post_last", hex(v[6] & 0xFFFF, 4)}};
    }
    EXPECT_EQ(ask(R"({"cmd":"sio_arm_audit","id":6})"),
              (json{{"id", 6},
                    {"ok", true},
                    {"countdown_after_last_card", int(sio_get_card_arm_countdown_after())},
                    {"by_device", by_device}}));

    // These values are expected to be fixed: zeros and "n/a" even though two exchanges have just
    // run.
    EXPECT_EQ(ask(R"({"cmd":"sio_burst_stats","id":7})"),
              (json{{"id", 7},          {"ok", true},          {"calls", 0},         {"iters_total", 0},
                    {"iter_max", 0},    {"break_idle", 0},     {"break_mode_clear", 0}, {"break_capped", 0},
                    {"fires_in_burst", 0}, {"last_iters", 0},  {"last_break_reason", "n/a"}}));

    SioPaceState pace{};
    sio_get_pace_state(&pace);
    const uint64_t* v = pace.v;
    const char* const owners[] = {"none", "card", "pad"};
    const json paced = ask(R"({"cmd":"pace_state","id":8})");
    // timing_active is derived: it is 1 when a byte is shifting, one is buffered or an ACK is
    // pending. bus_owner indexes the three names, and a value of 3 or more reads "unknown".
    EXPECT_EQ(paced, (json{{"id", 8},
                           {"ok", true},
                           {"sio_model", "cycle_paced"},
                           {"sio_quantum_cycles", 64},
                           {"timing_active", (v[2] || v[4] || v[5]) ? 1 : 0},
                           {"shift_active", v[2]},
                           {"shift_remaining", v[3]},
                           {"tx_buffered", v[4]},
                           {"ack_active", v[5]},
                           {"ack_remaining", v[6]},
                           {"bus_owner", v[7] < 3 ? owners[v[7]] : "unknown"},
                           {"bus_byte_index", v[8]},
                           {"tx_writes_buffered", v[9]},
                           {"tx_writes_dropped_busy", v[10]},
                           {"tx_writes_dropped_cross_device", 0},
                           {"tx_buffer_promoted", v[12]},
                           {"tx_buffer_promoted_during_card", v[13]},
                           {"pad_byte_processed_in_card_data", v[14]},
                           {"cross_device_pad_during_card", 0}}));

    // The byte trace: the newest bytes, oldest first, every field as recorded.
    const SioTraceEntry* ring = nullptr;
    uint32_t head = 0;
    const uint32_t total = sio_get_trace(&ring, &head);
    // The two exchanges sent 5 + 8 bytes. The window cases further down need bytes on both sides
    // of the one they ask about.
    ASSERT_GE(total, 13u);
    // n is not limited here, so it must not exceed the bytes recorded or the ring's length; the
    // largest used is 8.
    const auto newest = [&](uint32_t n) {
        json out = json::array();
        for (uint32_t i = 0; i < n; ++i) out.push_back(trace_entry(ring[(head + SIO_TRACE_LEN - n + i) % SIO_TRACE_LEN]));
        return out;
    };
    // Counts of 0 and -3 are raised to 1, so the newest byte is still listed.
    for (int count : {8, 1, 0, -3}) {
        const json trace = ask("{\"cmd\":\"sio_trace\",\"count\":" + std::to_string(count) + "}");
        const uint32_t n = uint32_t(std::max(1, count));
        EXPECT_EQ(trace["total"], total) << count;
        EXPECT_EQ(trace["count"], n) << count;
        EXPECT_EQ(trace["entries"], newest(n)) << count;
    }
    EXPECT_EQ(newest(8).back()["seq"], total - 1) << "the newest byte is the last one traced";

    // A window around a byte: [seq - before, seq + after], cut at the newest.
    const uint32_t seq = total - 4;
    // lo and hi are the bounds expected after limits. With 13 bytes traced, seq is 9: two before
    // and one after give 7 to 10, while nine after are cut at 12.
    struct Window {
        int before, after;
        uint32_t lo, hi;
    };
    for (const Window& w : {Window{2, 1, seq - 2, seq + 1}, Window{0, 0, seq, seq}, Window{-3, 9, seq, total - 1},
                            Window{int(seq) + 5, 0, 0, seq}}) {
        const json window = ask("{\"cmd\":\"sio_trace_window\",\"seq\":" + std::to_string(seq) + ",\"before\":" +
                                std::to_string(w.before) + ",\"after\":" + std::to_string(w.after) + "}");
        json want = json::array();
        // Bytes are numbered from 0, so byte s sits in slot s % SIO_TRACE_LEN as long as it has
        // not been overwritten. The loop therefore starts no earlier than the oldest byte kept.
        for (uint32_t s = std::max(w.lo, total > SIO_TRACE_LEN ? total - SIO_TRACE_LEN : 0); s <= w.hi; ++s)
            want.push_back(trace_entry(ring[s % SIO_TRACE_LEN]));
        const std::string what = std::to_string(w.before) + " " + std::to_string(w.after);
        EXPECT_EQ(window["total"], total) << what;
        EXPECT_EQ(window["oldest"], total > SIO_TRACE_LEN ? total - SIO_TRACE_LEN : 0) << what;
        EXPECT_EQ(window["seq"], seq);
        EXPECT_EQ(window["entries"], want) << what;
        EXPECT_EQ(window["emitted"], want.size()) << what;
    }
    // The default window reaches back 8 bytes, so it starts at total + 2, still past the newest
    // byte at total - 1.
    const json beyond = ask("{\"cmd\":\"sio_trace_window\",\"seq\":" + std::to_string(total + 10) + "}");
    EXPECT_EQ(beyond["emitted"], 0) << "nothing lies past the newest byte";
    const json missing = ask(R"({"cmd":"sio_trace_window","id":9})");
    EXPECT_EQ(missing, (json{{"id", 9}, {"ok", false}, {"error", "missing seq"}}));
}

namespace {

// The pacing reply as the port's reader gives it.
json pace_json(int id)
{
    // The state is read at the moment of the call, so call this right after the request, with no
    // run() or port access in between.
    SioPaceState pace{};
    sio_get_pace_state(&pace);
    const uint64_t* v = pace.v;
    const char* const owners[] = {"none", "card", "pad"};
    return json{{"id", id},
                {"ok", true},
                {"sio_model", "cycle_paced"},
                {"sio_quantum_cycles", 64},
                {"timing_active", (v[2] || v[4] || v[5]) ? 1 : 0},
                {"shift_active", v[2]},
                {"shift_remaining", v[3]},
                {"tx_buffered", v[4]},
                {"ack_active", v[5]},
                {"ack_remaining", v[6]},
                {"bus_owner", v[7] < 3 ? owners[v[7]] : "unknown"},
                {"bus_byte_index", v[8]},
                {"tx_writes_buffered", v[9]},
                {"tx_writes_dropped_busy", v[10]},
                {"tx_writes_dropped_cross_device", 0},
                {"tx_buffer_promoted", v[12]},
                {"tx_buffer_promoted_during_card", v[13]},
                {"pad_byte_processed_in_card_data", v[14]},
                {"cross_device_pad_during_card", 0}};
}

}  // namespace

// Pacing asked in the middle of transfers (a byte shifting, one buffered
// behind it, a write dropped, an ACK pending; owned by the pad, the card or
// neither), the registers with a pad's buttons held, and the arm audit of
// polls with and without the ACK interrupt: each field has its own value.
TEST_F(SioCommands, StatePacingAndAuditMidTransfer)
{
    // The reply must equal the direct reading, and its owner and activity must also equal the
    // values the step expects, so a wrong state cannot pass just because both readings agree. The
    // reply is returned for closer checks.
    const auto pace = [&](const char* what, const char* owner, int active) {
        const json reply = ask(R"({"cmd":"pace_state","id":3})");
        EXPECT_EQ(reply, pace_json(3)) << what;
        EXPECT_EQ(reply["bus_owner"], owner) << what;
        EXPECT_EQ(reply["timing_active"], active) << what;
        return reply;
    };
    pace("idle", "none", 0);
    ctrl(sio_test::CTRL_PORT1);
    psx_write_byte(sio_test::DATA, 0x01);
    json p = pace("shifting", "pad", 1);
    ASSERT_EQ(p["shift_active"], 1);
    // A remainder above 1 cannot be mistaken for the flag shift_active, which is 1 here, so two
    // swapped fields would show.
    ASSERT_GT(p["shift_remaining"], 1);
    run(1088);
    stat();  // the port catches up when a driver reads it
    p = pace("ACK pending", "pad", 1);
    ASSERT_EQ(p["shift_active"], 0);
    ASSERT_EQ(p["tx_buffered"], 0);
    ASSERT_EQ(p["ack_active"], 1);
    ASSERT_NE(p["ack_remaining"], p["ack_active"]);
    run(300);
    ack_irq7();
    // The port takes one byte into the shifter and one into the buffer. Of these four, 0x42
    // shifts, the first 0x00 waits and the last two are dropped, which gives the counts 1 and 2
    // below.
    for (uint8_t b : {0x42, 0x00, 0x00, 0x00}) psx_write_byte(sio_test::DATA, b);
    p = pace("buffered and dropped", "pad", 1);
    ASSERT_EQ(p["tx_buffered"], 1);
    ASSERT_EQ(p["tx_writes_buffered"], 1);
    ASSERT_EQ(p["tx_writes_dropped_busy"], 2);
    // This ends the shift of 0x42, and the buffered byte takes its place.
    run(1088);
    stat();
    p = pace("promoted", "pad", 1);
    ASSERT_EQ(p["tx_buffer_promoted"], 1);
    ctrl(0);
    run(2000);
    // Writing 0 to a bit of I_STAT acknowledges it and writing 1 leaves it, so this clears IRQ7
    // alone.
    psx_write_word(sio_test::I_STAT, ~sio_test::IRQ7);
    ctrl(sio_test::CTRL_PORT1);
    // 0x55 addresses neither the pad nor the card, yet the byte still shifts: the port is active
    // with an owner outside the three named ones.
    psx_write_byte(sio_test::DATA, 0x55);
    pace("neither device's address", "unknown", 1);
    ctrl(0);
    run(2000);
    insert_cards();
    ctrl(sio_test::CTRL_PORT1);
    psx_write_byte(sio_test::DATA, 0x81);
    // Written while the address byte is still shifting, 'R' goes to the buffer, and its promotion
    // is then counted as one during a card transfer.
    psx_write_byte(sio_test::DATA, 'R');
    pace("card", "card", 1);
    run(1088);
    stat();
    p = pace("promoted for the card", "card", 1);
    ASSERT_EQ(p["tx_buffer_promoted_during_card"], 1);
    ctrl(0);
    run(2000);
    // A card read whose data bytes are pad addresses.
    std::vector<uint8_t> read = {0x81, 'R', 0x00, 0x00, 0x00, 0x00};
    // The read is filled up to 40 bytes with 0x01, the pad's address, which the card must take as
    // data. These raise one counter well above the promotion counter, so the two fields differ.
    read.resize(40, 0x01);
    exchange(read);
    p = pace("after the card read", "none", 0);
    ASSERT_GT(p["pad_byte_processed_in_card_data"], p["tx_buffer_promoted_during_card"]);

    sio_set_pad_state_slot(0, 0xFFBE);
    // The two slots must differ, or a reply that read the wrong slot would pass.
    ASSERT_NE(sio_get_pad_buttons_slot(0), sio_get_pad_buttons_slot(1));
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    const json state = ask(R"({"cmd":"sio_state"})");
    EXPECT_EQ(state["pad_buttons"], "0xFFBE");
    EXPECT_EQ(state["tx_writes"], int(sio_get_tx_writes()));

    // The audit counts only where pad bytes are answered as they are written.
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    // The variable is set before the restart so that the restarted port picks it up, and it is
    // removed once the polls are done.
    ASSERT_EQ(restart(), 0);
    for (int i = 0; i < 4; ++i) exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    // Two of the six polls leave out the ACK interrupt enable, so that the audit's counters take
    // different values.
    for (int i = 0; i < 2; ++i) exchange({0x01, 0x42, 0x00, 0x00, 0x00}, sio_test::CT_TX_ENABLE | sio_test::CT_SELECT);
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    SioArmAudit audit{};
    sio_get_card_arm_audit(&audit);
    const uint32_t* pad = audit.v[1];
    // Every pair of the seven fields is compared, on the low 16 bits that the reply shows for
    // registers. With no two alike, a field filled from the wrong column cannot go unnoticed.
    for (int i = 0; i < 7; ++i)
        for (int j = i + 1; j < 7; ++j)
            ASSERT_NE(pad[i] & 0xFFFF, pad[j] & 0xFFFF) << "the pad's fields " << i << " and " << j;
    const json audited = ask(R"({"cmd":"sio_arm_audit"})");
    EXPECT_EQ(audited["by_device"]["pad"],
              (json{{"tx_total", pad[0]},
                    {"armed", pad[1]},
                    {"no_ack", pad[2]},
                    {"no_ackirqen", pad[3]},
                    {"ctrl_last", hex(pad[4] & 0xFFFF, 4)},
                    {"stat_pre_last", hex(pad[5] & 0xFFFF, 4)},
                    {"stat_post_last", hex(pad[6] & 0xFFFF, 4)}}));
    EXPECT_EQ(audited["by_device"]["card"]["tx_total"], audit.v[0][0]);
}

// The rings at their edges: empty, one byte, past the default counts and
// windows, the byte trace wrapped, and the I_MASK trace past its length.
TEST_F(SioCommands, RingsAtTheirEdges)
{
    // A request without an id is answered with id 0, and an empty ring reports a count of 0, not
    // the default or the least count of 1.
    EXPECT_EQ(ask(R"({"cmd":"sio_trace"})"),
              (json{{"id", 0}, {"ok", true}, {"total", 0}, {"count", 0}, {"entries", json::array()}}));
    const json none = ask(R"({"cmd":"sio_trace_window","seq":0})");
    EXPECT_EQ(none["entries"], json::array()) << "an empty ring has no byte 0";
    EXPECT_EQ(ask(R"({"cmd":"sio_irq_dump"})")["entries"], json::array());

    // One byte and its interrupt.
    ctrl(sio_test::CTRL_PORT1);
    psx_write_byte(sio_test::DATA, 0x01);
    run(1088 + 300);
    ASSERT_TRUE(irq7());
    const SioTraceEntry* ring = nullptr;
    uint32_t head = 0;
    ASSERT_EQ(sio_get_trace(&ring, &head), 1u);
    const SioIrqEvent* irqs = nullptr;
    ASSERT_EQ(sio_get_irq_ring(&irqs, nullptr), 1u);
    // The trace numbers this byte 0 while its interrupt carries 1, so the windows below find the
    // event at byte count 1, once at the upper edge (0 + 1) and once at the lower (3 - 2).
    ASSERT_EQ(irqs[0].byte_seq, 1u) << "an interrupt's byte is counted once that byte is traced";
    const json first = json::array({trace_entry(ring[0])});
    EXPECT_EQ(ask(R"({"cmd":"sio_trace"})")["entries"], first);
    EXPECT_EQ(ask(R"({"cmd":"sio_trace_window","seq":0,"before":3})")["entries"], first);
    EXPECT_EQ(listed(ask(R"({"cmd":"sio_irq_dump","count":1})")), std::vector<std::string>{"0 pad 1"});
    EXPECT_EQ(listed(ask(R"({"cmd":"sio_irq_window","byte_seq":0,"after":1})")), std::vector<std::string>{"0 pad 1"});
    EXPECT_EQ(listed(ask(R"({"cmd":"sio_irq_window","byte_seq":3,"before":2})")), std::vector<std::string>{"0 pad 1"});
    ack_irq7();
    ctrl(0);
    run(2000);

    // Twenty polls: more bytes and interrupts than the default count.
    for (int i = 0; i < 20; ++i) exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    const uint32_t total = sio_get_trace(&ring, &head);
    const uint32_t irq_total = sio_get_irq_ring(&irqs, nullptr);
    ASSERT_GT(total, 64u + 16);
    ASSERT_GT(irq_total, 64u);
    const auto bytes = [&](uint32_t lo, uint32_t hi) {
        json out = json::array();
        for (uint32_t s = lo; s <= hi; ++s) out.push_back(trace_entry(ring[s % SIO_TRACE_LEN]));
        return out;
    };
    const json trace = ask(R"({"cmd":"sio_trace"})");
    EXPECT_EQ(trace["count"], 64);
    EXPECT_EQ(trace["entries"], bytes(total - 64, total - 1));
    EXPECT_EQ(ask(R"({"cmd":"sio_trace_window","seq":40})")["entries"], bytes(32, 56)) << "8 before, 16 after";
    const auto all = [](const SioIrqEvent&) { return true; };
    const json dump = ask(R"({"cmd":"sio_irq_dump"})");
    EXPECT_EQ(dump["shown"], 64);
    EXPECT_EQ(listed(dump), listed(newest_irqs(64, all)));
    EXPECT_EQ(listed(ask(R"({"cmd":"sio_irq_dump","count":1})")), listed(newest_irqs(1, all)));
    // Polls of five bytes leave no event one past a multiple of five: 41 has events at both edges and beyond them.
    EXPECT_EQ(listed(ask(R"({"cmd":"sio_irq_window","byte_seq":41})")),
              listed(newest_irqs(irq_total, [](const SioIrqEvent& e) { return e.byte_seq >= 33 && e.byte_seq <= 57; })))
        << "8 before, 16 after";
    // Events at 33 and 57 must be listed and those at 32 and 58 must not. All four have to exist,
    // or a window one too wide or too narrow could go unnoticed.
    for (uint32_t edge : {32u, 33u, 57u, 58u})
        EXPECT_FALSE(newest_irqs(irq_total, [&](const SioIrqEvent& e) { return e.byte_seq == edge; }).empty()) << edge;

    // Pad bytes answered as written fill the byte ring past its length.
    setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
    ASSERT_EQ(restart(), 0);
    unsetenv("PSX_SIO_PAD_SYNC_RX");
    ctrl(sio_test::CTRL_PORT1);
    // No run() is needed between writes, as in this mode a byte is answered when it is written.
    for (uint32_t i = 0; i < SIO_TRACE_LEN + 10; ++i) psx_write_byte(sio_test::DATA, 0x01);
    ctrl(0);
    const uint32_t wrapped = sio_get_trace(&ring, &head);
    ASSERT_EQ(wrapped, SIO_TRACE_LEN + 10);
    const uint32_t oldest = wrapped - SIO_TRACE_LEN;
    // Ten bytes were overwritten, so the oldest kept is 10. Asking for 12 with 5 before would
    // start at 7; it is cut to 10, and with 1 after the reply lists bytes 10 to 13.
    const json window = ask("{\"cmd\":\"sio_trace_window\",\"seq\":" + std::to_string(oldest + 2) +
                            ",\"before\":5,\"after\":1}");
    EXPECT_EQ(window["oldest"], oldest);
    EXPECT_EQ(window["entries"], bytes(oldest, oldest + 3)) << "cut at the oldest byte kept";
    EXPECT_EQ(ask(R"({"cmd":"sio_trace","count":3})")["entries"], bytes(wrapped - 3, wrapped - 1));

    // The I_MASK trace past its 4,096 entries; by default the newest 64, all of them.
    for (uint32_t i = 0; i < 4200; ++i) psx_write_half(I_MASK, i & 1 ? 0x080 : 0x001);
    int imask_head = 0, imask_total = 0;
    const ImaskTraceEntry* masks = memory_get_imask_trace(&imask_head, &imask_total);
    const auto newest_masks = [&](int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            // With n = 4096 the first slot read is imask_head itself, which in a full ring holds
            // the oldest entry.
            const ImaskTraceEntry& e = masks[(imask_head + 4096 - n + i) % 4096];
            // Three digits match the text of the reply, so the pairs compare as strings, such as
            // 0x080>0x001.
            out.push_back(hex(e.old_mask & 0xFFF, 3) + ">" + hex(e.new_mask & 0xFFF, 3));
        }
        return out;
    };
    const auto masks_of = [](const json& reply) {
        std::vector<std::string> out;
        for (const json& e : reply["entries"]) out.push_back(e["old"].get<std::string>() + ">" + e["new"].get<std::string>());
        return out;
    };
    const json by_default = ask(R"({"cmd":"imask_trace"})");
    EXPECT_EQ(by_default["count"], 64);
    EXPECT_EQ(masks_of(by_default), newest_masks(64)) << "both the writes that clear bit 7 and those that set it";
    // A count above the ring's length is lowered to 4096, so that no slot is listed twice.
    const json whole = ask(R"({"cmd":"imask_trace","count":5000})");
    EXPECT_EQ(whole["count"], 4096);
    EXPECT_EQ(masks_of(whole), newest_masks(4096));
}
