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

constexpr uint32_t I_MASK = 0x1F801074;

class SioCommands : public sio_test::Sio {
protected:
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
        return json::parse(reply, nullptr, false);
    }

    // The IRQ ring's newest n events, oldest first, that pass `keep`.
    static std::vector<SioIrqEvent> newest_irqs(uint32_t n, const std::function<bool(const SioIrqEvent&)>& keep)
    {
        const SioIrqEvent* ring = nullptr;
        uint32_t head = 0;
        const uint32_t total = sio_get_irq_ring(&ring, &head);
        n = std::min({n, total, SIO_IRQ_LEN});
        std::vector<SioIrqEvent> out;
        for (uint32_t i = 0; i < n; ++i) {
            const SioIrqEvent& e = ring[(head + SIO_IRQ_LEN - n + i) % SIO_IRQ_LEN];
            if (keep(e)) out.push_back(e);
        }
        return out;
    }

    // The entries of a reply as (seq, src, byte_seq), and the same of the events.
    static std::vector<std::string> listed(const json& reply)
    {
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

    static inline int port_ = 0;
};

}  // namespace

// A pad poll, the start of a card read and another pad poll raise IRQ7 from
// both devices; the dump and the window list exactly the ring's events their
// filters select.
TEST_F(SioCommands, IrqDumpAndWindowSelectByDeviceAndByte)
{
    insert_cards();
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    exchange({0x81, 'R', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    const auto all = [](const SioIrqEvent&) { return true; };
    const std::vector<SioIrqEvent> recent = newest_irqs(12, all);
    ASSERT_EQ(recent.size(), 12u);
    int cards = 0, pads = 0;
    for (const SioIrqEvent& e : recent) {
        cards += e.source == 1;
        pads += e.source == 2;
    }
    ASSERT_GT(cards, 0) << "the card read raised no interrupt";
    ASSERT_GT(pads, 0);

    for (int src : {-1, 0, 1, 2, 3}) {
        const json dump = ask("{\"cmd\":\"sio_irq_dump\",\"count\":12,\"src\":" + std::to_string(src) + "}");
        const std::vector<SioIrqEvent> want =
            newest_irqs(12, [&](const SioIrqEvent& e) { return src < 0 || e.source == src; });
        EXPECT_EQ(dump["shown"], 12) << src;
        EXPECT_EQ(dump["src_filter"], src);
        EXPECT_EQ(listed(dump), listed(want)) << "src " << src;
        EXPECT_EQ(dump["emitted"], want.size()) << src;
    }

    // The window around a card byte: events caused by bytes in [B - before, B + after].
    const SioIrqEvent* ring = nullptr;
    const uint32_t total = sio_get_irq_ring(&ring, nullptr);
    uint32_t b = 0;
    for (const SioIrqEvent& e : recent)
        if (e.source == 1) b = e.byte_seq;
    struct Window {
        int before, after, src;
    };
    for (const Window& w : {Window{1, 2, -1}, Window{0, 0, -1}, Window{3, 6, 2}, Window{4, 4, 1}, Window{2, 2, 0},
                            Window{-5, 1, -1}, Window{int(b) + 1, 0, -1}}) {
        const uint64_t lo = w.before >= int(b) ? 0 : b - uint32_t(std::max(0, w.before));
        const uint64_t hi = uint64_t(b) + uint32_t(std::max(0, w.after));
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
    const uint32_t masks[] = {0x080, 0x000, 0x081, 0x001, 0x003, 0x083, 0x005};
    for (uint32_t m : masks) psx_write_half(I_MASK, m);
    int head = 0, total = 0;
    memory_get_imask_trace(&head, &total);
    ASSERT_GE(total, 7);
    struct Ask {
        int count, only;
        std::vector<std::pair<uint32_t, uint32_t>> want;  // old and new mask of each entry
    };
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
        EXPECT_EQ(reply["count"], std::max(1, a.count)) << what;
        EXPECT_EQ(reply["bit7_sets"], memory_get_imask_bit7_set_count()) << what;
        EXPECT_EQ(reply["bit7_clears"], memory_get_imask_bit7_clear_count()) << what;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const json& e : reply["entries"]) {
            got.emplace_back(std::stoul(e["old"].get<std::string>(), nullptr, 16),
                             std::stoul(e["new"].get<std::string>(), nullptr, 16));
            EXPECT_EQ(e["b7c"], (got.back().first & 0x80) && !(got.back().second & 0x80) ? 1 : 0) << what;
            EXPECT_EQ(e["b7s"], !(got.back().first & 0x80) && (got.back().second & 0x80) ? 1 : 0) << what;
        }
        // The oldest of seven writes follows whatever mask an earlier test left.
        if (a.count == 7 && a.only == 0) got.front().first = 0;
        EXPECT_EQ(got, a.want) << what;
    }
}
