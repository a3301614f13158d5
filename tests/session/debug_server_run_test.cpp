// The debug command server of the real program: the demo run with a debug port
// in its game description answers frame, register and memory requests over a
// loopback socket while it plays, and keeps playing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

// The demo EXE's text: load address and bytes behind the 2 KiB header.
struct DemoText {
    uint32_t address = 0;
    std::string bytes;
};

DemoText demo_text()
{
    const std::string exe = TempTree::read(DEMO_DISC_DIR "/DEMO.EXE");
    DemoText t;
    if (exe.size() < 0x800) return t;
    for (int i = 3; i >= 0; --i) t.address = t.address << 8 | uint8_t(exe[0x18 + size_t(i)]);
    t.bytes = exe.substr(0x800);
    return t;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Runs the program in the background; the destructor ends it with SIGTERM.
class BackgroundRun {
public:
    BackgroundRun(const TempTree& tree, const std::string& args, const std::string& env)
    {
        const std::string cmd = "cd '" + tree.root().string() + "' && exec env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY " +
                                env + " '" PROGRAM_PATH "' " + args + own_cards(tree, args) + " >'" +
                                tree.path("stdout.txt").string() + "' 2>'" + tree.path("stderr.txt").string() + "'";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~BackgroundRun() { stop(); }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    int stop()
    {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

json request(int port, const std::string& line)
{
    const std::string reply = debug_exchange(port, line + "\n");
    return json::parse(reply, nullptr, false);
}

}  // namespace

TEST(DebugServerRun, DemoAnswersFrameRegisterAndMemoryRequestsWhilePlaying)
{
    const DemoText text = demo_text();
    ASSERT_GE(text.bytes.size(), 1024u);
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n");
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "PSX_EXIT_AFTER_MS=120000");

    // The server listens once the guest is about to run; the demo's code is in RAM a little later.
    json first;
    for (int tries = 0; tries < 600 && run.running(); ++tries) {
        first = request(port, "{\"cmd\":\"frame\",\"id\":1}");
        if (first.is_object() && first.value("frame", 0ull) > 30) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(first.is_object()) << TempTree::read(tree.path("stdout.txt").string());
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(first["ok"], true);
    EXPECT_NE(TempTree::read(tree.path("stdout.txt").string())
                  .find("lumivane: debug server LISTENING on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);

    // The demo's code as the guest holds it, read through the bus; the address
    // given as bare decimal, quoted hexadecimal and 0x-prefixed reads the same.
    const std::string want = hex(text.bytes.substr(0, 1024));
    char quoted[16];
    std::snprintf(quoted, sizeof quoted, "\"%X\"", text.address);
    for (const std::string& addr : {std::to_string(text.address), std::string(quoted)}) {
        const json ram = request(port, "{\"cmd\":\"read_ram\",\"id\":2,\"addr\":" + addr + ",\"len\":1024}");
        ASSERT_TRUE(ram.is_object()) << addr;
        EXPECT_EQ(ram["len"], 1024);
        EXPECT_EQ(ram["hex"], want) << addr;
    }
    // A length past the RAM size reads the whole RAM (2 MiB).
    const json whole = request(port, "{\"cmd\":\"dump_ram\",\"addr\":\"0x80000000\",\"len\":99999999}");
    ASSERT_TRUE(whole.is_object());
    EXPECT_EQ(whole["len"], 2 * 1024 * 1024);
    EXPECT_EQ(whole["hex"].get<std::string>().size(), 4u * 1024 * 1024);

    // A byte written into the scratchpad (which the demo leaves alone) reads back; only the low 8 bits count.
    EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":3,\"addr\":\"1F8003F0\",\"val\":\"1A5\"}"),
              json::parse("{\"id\":3,\"ok\":true}"));
    EXPECT_EQ(request(port, "{\"cmd\":\"read_ram\",\"addr\":\"0x1F8003F0\"}")["hex"], "a5");
    EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":4,\"val\":1}")["error"], "missing addr");
    EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":4,\"addr\":1}")["error"], "missing val");

    const json regs = request(port, "{\"cmd\":\"get_registers\",\"id\":5}");
    ASSERT_TRUE(regs.is_object());
    ASSERT_EQ(regs["gpr"].size(), 32u);
    EXPECT_EQ(regs["gpr"][0], "0x00000000");
    const uint32_t pc = uint32_t(std::stoul(regs["pc"].get<std::string>(), nullptr, 16));
    EXPECT_TRUE((pc & 0x1FFFFFFF) < 0x200000 || (pc & 0x1FF00000) == 0x1FC00000) << regs.dump();

    // The emulation keeps running: the frame counter moves on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json later = request(port, "frame");
    EXPECT_EQ(later["id"], 0);
    EXPECT_GT(later["frame"].get<uint64_t>(), first["frame"].get<uint64_t>());
    EXPECT_TRUE(run.running());
    run.stop();
}

TEST(DebugServerRun, NoPortInTheGameDescriptionNoServer)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, "--headless --no-launcher", "PSX_EXIT_AFTER_FRAMES=5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("debug server"), std::string::npos);
}
