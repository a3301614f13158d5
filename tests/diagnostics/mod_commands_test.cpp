// The mods' debug commands over a real socket: a registered mod command with
// its reply, an unknown one, the counters with their names made plain, and
// the resident packs' status and events.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mods/mod_hooks.h"
#include "mods/mod_resident.h"
#include "mods/mod_service_functions.h"
#include "runtime/bus/frame_counter.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

using nlohmann::json;

namespace {

class ModCommands : public PolledDebugServer {
protected:
    static json ask_json(const std::string& request) { return json::parse(ask(request)); }
};

int echo(const char* args, char* out, int size)
{
    std::snprintf(out, size_t(size), "got \"%s\"", args);
    return 7;
}

// A reply with a tab, a control character, a line feed and DEL.
int raw(const char*, char* out, int size)
{
    std::snprintf(out, size_t(size), "a\tb\x01" "c\nd\x7F");
    return -2;
}

// The length of the arguments it was given, and a reply longer than any buffer.
int sizes(const char* args, char* out, int size)
{
    std::memset(out, 'r', size_t(size));
    return int(std::strlen(args));
}

// Runs out of memory halfway through its reply.
int runs_out(const char*, char*, int)
{
    debug_server_send_line("{\"partial\":true}");
    throw std::bad_alloc();
}

}  // namespace

TEST_F(ModCommands, RunsModCommandsAndListsTheirCounters)
{
    ASSERT_EQ(psx_mod_register_command("test.echo", echo), 1);
    EXPECT_EQ(ask("{\"cmd\":\"mod_cmd\",\"id\":1,\"name\":\"test.echo\",\"args\":\"hi\"}"),
              "{\"id\":1,\"ok\":true,\"result\":7,\"reply\":\"got \\\"hi\\\"\"}\n\n");
    EXPECT_NE(ask("{\"cmd\":\"mod_cmd\",\"id\":2,\"name\":\"nobody\"}").find("\"error\":\"unknown mod command\""),
              std::string::npos);
    EXPECT_NE(ask("{\"cmd\":\"mod_cmd\",\"id\":3}").find("\"error\":\"name required\""), std::string::npos);

    // Other tests in this process may have counted already: compare with what stood before.
    const uint64_t overflow = ask_json("{\"cmd\":\"mod_counters\",\"id\":9}")["overflow"];
    const std::string stamp = std::to_string(mod_runtime_vblank_count());
    psx_mod_counter_add("test.\"quoted\"", 3);
    const std::string counters = ask("{\"cmd\":\"mod_counters\",\"id\":4}");
    EXPECT_NE(counters.find("{\"name\":\"test.quoted\",\"count\":3,\"last_frame\":" + stamp + "}"),
              std::string::npos)
        << counters;
    EXPECT_NE(counters.find("\"overflow\":" + std::to_string(overflow) + "}"), std::string::npos) << counters;
}

// A reply keeps its line feeds and printable bytes, whatever the result; a
// command without arguments gets an empty text; an empty name is no name.
TEST_F(ModCommands, RepliesArePlainTextAndArgumentsDefaultToEmpty)
{
    ASSERT_EQ(psx_mod_register_command("test.raw", raw), 1);
    ASSERT_EQ(psx_mod_register_command("test.echo", echo), 1);
    const json r = ask_json(R"({"cmd":"mod_cmd","id":5,"name":"test.raw"})");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["result"], -2) << "a negative result other than -1 is the command's own";
    EXPECT_EQ(r["reply"], "abc\nd\x7F");
    EXPECT_EQ(ask_json(R"({"cmd":"mod_cmd","id":6,"name":"test.echo"})")["reply"], "got \"\"");
    const json empty = ask_json(R"({"cmd":"mod_cmd","id":7,"name":""})");
    EXPECT_EQ(empty["ok"], false);
    EXPECT_EQ(empty["error"], "name required");
}

// Counters in the order they were first counted, with the frame of their last
// count; a name too long to keep counts as overflow; names lose the bytes a
// plain text cannot hold.
TEST_F(ModCommands, CountersKeepTheirOrderStampsAndOverflow)
{
    psx_mod_counter_add("test.first", 2);
    mod_runtime_on_vblank();
    mod_runtime_on_vblank();
    const uint64_t stamp = mod_runtime_vblank_count();
    ASSERT_GT(stamp, 0u);
    psx_mod_counter_add("test.a\\b\x01" "c\x7F", 4);
    psx_mod_counter_add("test.first", 1);
    psx_mod_counter_add(std::string(70, 'x').c_str(), 9);
    psx_mod_counter_add("test.with space", 1);
    s_frame_count = 321;
    const json r = ask_json(R"({"cmd":"mod_counters","id":8})");
    s_frame_count = 0;
    EXPECT_EQ(r["frame"], 321);
    EXPECT_EQ(r["overflow"], 9);
    std::vector<std::string> names;
    for (const json& c : r["counters"]) names.push_back(c["name"]);
    const auto at = [&](const std::string& name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return int(i);
        return -1;
    };
    EXPECT_GE(at("test.with space"), 0) << "a space is plain text";
    const int first = at("test.first"), plain = at("test.abc");
    ASSERT_GE(first, 0) << r.dump();
    ASSERT_GE(plain, 0) << r.dump();
    EXPECT_LT(first, plain);
    EXPECT_EQ(r["counters"][first]["count"], 3);
    EXPECT_EQ(r["counters"][first]["last_frame"], stamp);
    EXPECT_EQ(r["counters"][plain]["count"], 4);
    EXPECT_EQ(r["counters"][plain]["last_frame"], stamp);
}

// No pack prepared: an empty list. Events are listed oldest first within the
// asked frames, the newest ones when a count is given; a report too large for
// the first buffer still comes whole.
TEST_F(ModCommands, ResidentStatusAndEventsByFrameAndCount)
{
    const json status = ask_json(R"({"cmd":"resident_status","id":9})");
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["packs"], json::array());

    for (const char* bad : {R"({"cmd":"resident_events","id":10,"count":0})",
                            R"({"cmd":"resident_events","id":10,"count":-3})"}) {
        const json r = ask_json(bad);
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_EQ(r["error"], "count must be positive") << bad;
    }

    s_frame_count = 0;
    psx_resident_record("read", 9, 10, 2048, 1);
    s_frame_count = 1000;
    psx_resident_record("read", 1, 20, 2048, 1);
    s_frame_count = 1001;
    psx_resident_record("miss", 2, 30, 4096, 0);
    s_frame_count = 1002;
    psx_resident_record("seek", 3, 40, 0, 1);
    s_frame_count = 0;
    struct Ask {
        const char* members;
        std::vector<int> files;
    };
    for (const Ask& a : {Ask{R"("frame_lo":1000)", {1, 2, 3}}, Ask{R"("frame_lo":1001,"frame_hi":1001)", {2}},
                         Ask{R"("frame_lo":1000,"frame_hi":1001)", {1, 2}}, Ask{R"("frame_lo":1000,"count":2)", {2, 3}},
                         Ask{R"("frame_lo":1001,"frame_hi":-1)", {2, 3}}, Ask{R"("frame_lo":1003)", {}},
                         Ask{R"("frame_hi":0)", {9}}, Ask{R"("frame_lo":1,"frame_hi":1000)", {1}},
                         Ask{R"("frame_lo":1000,"count":1)", {3}}}) {
        const json r = ask_json(std::string(R"({"cmd":"resident_events","id":11,)") + a.members + "}");
        ASSERT_EQ(r["ok"], true) << a.members;
        EXPECT_EQ(r["id"], 11);
        std::vector<int> files;
        for (const json& e : r["entries"]) files.push_back(e["file"]);
        EXPECT_EQ(files, a.files) << a.members;
    }
    const json one = ask_json(R"({"cmd":"resident_events","id":12,"frame_lo":1001,"frame_hi":1001})");
    ASSERT_EQ(one["entries"].size(), 1u);
    EXPECT_EQ(one["entries"][0]["op"], "miss");
    EXPECT_EQ(one["entries"][0]["lba"], 30);
    EXPECT_EQ(one["entries"][0]["bytes"], 4096);
    EXPECT_EQ(one["entries"][0]["served"], 0);
    EXPECT_EQ(one["entries"][0]["frame"], 1001);

    // A negative lower frame is the first frame: every event of the ring.
    for (int i = 0; i < 9000; ++i) psx_resident_record("fill", 7, uint32_t(i), 2048, 1);
    const json all = ask_json(R"({"cmd":"resident_events","id":13,"frame_lo":-5,"count":9000})");
    ASSERT_EQ(all["ok"], true);
    EXPECT_EQ(all["entries"].size(), size_t(all["capacity"]));
    EXPECT_EQ(all["entries"].back()["lba"], 8999);
    EXPECT_EQ(ask_json(R"({"cmd":"resident_events","id":14})")["entries"].size(), 4096u) << "the newest 4096 by default";
}

// The name is read into 64 bytes (a longer one is cut to its first 63
// characters), the arguments into 1,024 and the reply into 1,024; a name of one
// character is a name.
TEST_F(ModCommands, NameArgumentsAndReplyAreCutToTheirBuffers)
{
    const std::string name(63, 'n');
    ASSERT_EQ(psx_mod_register_command(name.c_str(), sizes), 1);
    ASSERT_EQ(psx_mod_register_command("s", sizes), 1);
    const json r = ask_json(R"({"cmd":"mod_cmd","id":1,"name":")" + name + R"(x","args":")" + std::string(1500, 'a') + "\"}");
    ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 200);
    EXPECT_EQ(r["result"], 1023);
    EXPECT_EQ(r["reply"], std::string(1023, 'r'));
    const json one = ask_json(R"({"cmd":"mod_cmd","id":2,"name":"s","args":"abc"})");
    EXPECT_EQ(one["ok"], true);
    EXPECT_EQ(one["result"], 3);
}

// A command that runs out of memory is answered "oom", without what it had sent.
TEST_F(ModCommands, ACommandOutOfMemoryIsAnsweredOom)
{
    ASSERT_EQ(psx_mod_register_command("test.oom", runs_out), 1);
    EXPECT_EQ(ask(R"({"cmd":"mod_cmd","id":4,"name":"test.oom"})"), "{\"id\":4,\"ok\":false,\"error\":\"oom\"}\n");
}
