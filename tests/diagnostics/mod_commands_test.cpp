// The mods' debug commands over a real socket: a registered mod command with
// its reply, an unknown one, and the counters with their names made plain.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "mods/mod_service_functions.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

namespace {

class ModCommands : public PolledDebugServer {};

int echo(const char* args, char* out, int size)
{
    std::snprintf(out, size_t(size), "got \"%s\"", args);
    return 7;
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

    psx_mod_counter_add("test.\"quoted\"", 3);
    const std::string counters = ask("{\"cmd\":\"mod_counters\",\"id\":4}");
    EXPECT_NE(counters.find("{\"name\":\"test.quoted\",\"count\":3,\"last_frame\":0}"), std::string::npos) << counters;
    EXPECT_NE(counters.find("\"overflow\":0}"), std::string::npos) << counters;
}
