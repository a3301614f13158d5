// The commands of traces this build does not record: each answers its own
// empty shape (in one line or in pieces, some ending in an empty line) and
// keeps the check of its required key.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/polled_debug_server.h"

namespace {

// Sends JSON request lines through the fixture's ask() and compares each reply as raw text, so key
// order, spacing and line ends count as well as values. The fixture adds nothing to its base,
// which supplies ask(). A table of requests with their full replies runs first, then a nested loop
// sends the window commands a missing or bad byte_seq.
struct FixedTraceCommands : PolledDebugServer {};

// Zero is a valid byte_seq: row 5 sends it and gets a normal reply, while the closing loop expects
// an error for an absent key, -1 and a string. Each non-empty key fragment there brings its own
// leading comma, so the absent case still forms valid JSON: {"cmd":"sio_pc_window","id":3}.
TEST_F(FixedTraceCommands, EachAnswersItsEmptyShape)
{
    // The card_trace_dump rows pin how count is echoed: absent gives 200, 65536 stays, 65537 and
    // 100000 are cut to 65536, and -3 comes back unchanged. Its filtered is 1 once either address
    // bound is present, even addr_lo 0x0.
    const struct {
        const char* request;
        // Whole reply with its line ends; parsing it as JSON would hide the newline inside "[\n]"
        // and the empty line after some replies.
        const char* reply;
    } cases[] = {
        {R"({"cmd":"chain_trace","id":1,"count":5})", "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
        {R"({"cmd":"sio_pc_trace","id":2,"addr_lo":"0x10"})",
         "{\"id\":2,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
        {R"({"cmd":"sio_pc_window","id":3,"byte_seq":7,"before":2})",
         "{\"id\":3,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":7,\"entries\":[\n],\"emitted\":0}\n\n"},
        {R"({"cmd":"sio_ctrl_reg_trace","id":4})", "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
        {R"({"cmd":"sio_ctrl_reg_window","id":5,"byte_seq":0})",
         "{\"id\":5,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":0,\"entries\":[\n],\"emitted\":0}\n\n"},
        {R"({"cmd":"sio_ctrl_reg_clear","id":6})", "{\"id\":6,\"ok\":true}\n"},
        {R"({"cmd":"restore_trace","id":7})", "{\"id\":7,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
        {R"({"cmd":"restore_trace_window","id":8,"byte_seq":12})",
         "{\"id\":8,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":12,\"entries\":[],\"emitted\":0}\n"},
        {R"({"cmd":"restore_trace_clear","id":9})", "{\"id\":9,\"ok\":true}\n"},
        {R"({"cmd":"thread_trace","id":10,"kind":"switch"})",
         "{\"id\":10,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}\n"},
        {R"({"cmd":"thread_trace_clear","id":11})", "{\"id\":11,\"ok\":true}\n"},
        {R"({"cmd":"sreg_trace_dump","id":12,"count":4})",
         "{\"id\":12,\"ok\":true,\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],\"emitted\":0}\n"},
        {R"({"cmd":"sreg_trace_find","id":13})", "{\"id\":13,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n"},
        {R"({"cmd":"sreg_trace_stats","id":14})", "{\"id\":14,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}\n"},
        {R"({"cmd":"sreg_trace_clear","id":15})", "{\"id\":15,\"ok\":true}\n"},
        {R"({"cmd":"probe_trace","id":16})", "{\"id\":16,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[\n]}\n\n"},
        {R"({"cmd":"probe_clear","id":17})", "{\"id\":17,\"ok\":true}\n"},
        {R"({"cmd":"card_trace_dump","id":18})",
         "{\"id\":18,\"ok\":true,\"total\":0,\"count\":200,\"filtered\":0,\"entries\":[]}\n\n"},
        {R"({"cmd":"card_trace_dump","id":19,"count":100000,"addr_lo":"0x0"})",
         "{\"id\":19,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":1,\"entries\":[]}\n\n"},
        {R"({"cmd":"card_trace_dump","id":21,"count":65537,"addr_hi":"0x80"})",
         "{\"id\":21,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":1,\"entries\":[]}\n\n"},
        {R"({"cmd":"card_trace_dump","id":22,"count":65536})",
         "{\"id\":22,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":0,\"entries\":[]}\n\n"},
        {R"({"cmd":"card_trace_dump","id":20,"count":-3})",
         "{\"id\":20,\"ok\":true,\"total\":0,\"count\":-3,\"filtered\":0,\"entries\":[]}\n\n"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed request tells which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;

    // The window commands need a byte_seq that is there, numeric and not negative.
    for (const char* cmd : {"sio_pc_window", "sio_ctrl_reg_window", "restore_trace_window"})
        for (const std::string key : {"", R"(,"byte_seq":-1)", R"(,"byte_seq":"x")"})
            EXPECT_EQ(ask(std::string(R"({"cmd":")") + cmd + R"(","id":3)" + key + "}"),
                      "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n")
                << cmd << key;
}

}  // namespace
