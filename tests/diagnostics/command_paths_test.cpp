// Commands that write a file refuse a path longer than they can hold: a path
// cut to fit would name another file, so nothing is written under either name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/config/temp_tree.h"
#include "tests/support/polled_debug_server.h"

namespace {

class CommandPaths : public PolledDebugServer {};

TEST_F(CommandPaths, APathLongerThanTheCommandHoldsIsRefused)
{
    TempTree tree;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    const struct {
        const char* cmd;
        const char* key;
        const char* members;
        size_t room;
        const char* error_key;
    } cases[] = {
        {"dirty_insn_dump_file", "path", "", 511, "error"},
        {"dirty_block_dump_file", "path", "", 511, "error"},
        {"present_image_ring_get", "path", R"(,"frame":1)", 511, "error"},
        {"gcp_ring", "path", "", 511, "error"},
        {"post_shader", "path", "", 511, "error"},
        {"overlay_image", "path", R"(,"panel":"rewind")", 1023, "error"},
        {"audio_wav", "path", "", 511, "err"},
        {"overlay_dump", "dir", "", 511, "error"},
        {"ws_census", "out", R"(,"start":0,"end":1)", 255, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // One byte more than the command holds; cut to fit, it would name "a/aaa…a".
        const std::string path = "a/" + std::string(c.room - 1, 'a');
        const std::string reply =
            ask(std::string(R"({"cmd":")") + c.cmd + R"(","id":3,")" + c.key + R"(":")" + path + "\"" + c.members + "}");
        EXPECT_EQ(reply.substr(0, reply.find('}') + 1),
                  std::string(R"({"id":3,"ok":false,")") + c.error_key + R"(":"path too long (at most )" +
                      std::to_string(c.room) + " bytes)\"}");
        EXPECT_FALSE(std::filesystem::exists("a"));
    }
    // A path that just fits is taken (its folder is missing, so the write fails).
    const std::string fits = "a/" + std::string(509, 'a');
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_dump_file","id":4,"path":")" + fits + "\"}"),
              "{\"id\":4,\"ok\":false,\"error\":\"open failed\"}\n\n");
    std::filesystem::current_path(cwd);
}

}  // namespace
