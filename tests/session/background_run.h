#pragma once
// The real program running in the background with a debug port, and the
// requests a test sends it while it plays.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

// Runs the program in the background; the destructor ends it with SIGTERM.
class BackgroundRun {
public:
    // program: the tree's own (own_program) when none is given.
    BackgroundRun(const TempTree& tree, const std::string& args, const std::string& env,
                  const std::string& program = "")
    {
        const std::string cmd = "cd '" + tree.root().string() + "' && exec env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY " +
                                env + " '" + (program.empty() ? own_program(tree) : program) + "' " + args +
                                own_cards(tree, args) + " >'" +
                                tree.path("stdout.txt").string() + "' 2>'" + tree.path("stderr.txt").string() + "'";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~BackgroundRun() { stop(); }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // The program's process (the shell execs it).
    pid_t pid() const { return pid_; }
    void signal(int sig) { stop_signal_ = sig; }
    int stop()
    {
        if (pid_ <= 0) return status_;
        kill(pid_, stop_signal_);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    // Sends the stop signal and waits for the end, at most `limit`; -2 when
    // the program is still running then (the destructor then signals again).
    int stop_within(std::chrono::seconds limit)
    {
        if (pid_ <= 0) return status_;
        kill(pid_, stop_signal_);
        return wait_within(limit);
    }

    // Waits for the program to end by itself, at most `limit` (0: only looks);
    // its exit status, or -2 while it still runs.
    int wait_within(std::chrono::seconds limit)
    {
        if (pid_ <= 0) return status_;
        const auto until = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) return -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int stop_signal_ = SIGTERM;
};

inline nlohmann::json request(int port, const std::string& line)
{
    const std::string reply = debug_exchange(port, line + "\n");
    return nlohmann::json::parse(reply, nullptr, false);
}

// Waits until the debug frame counter passes the given frame.
inline nlohmann::json wait_for_frame(int port, const BackgroundRun& run, uint64_t frame)
{
    nlohmann::json reply;
    for (int tries = 0; tries < 1200 && run.running(); ++tries) {
        reply = request(port, "{\"cmd\":\"frame\",\"id\":1}");
        if (reply.is_object() && reply.value("frame", 0ull) > frame) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return reply;
}

