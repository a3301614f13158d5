#pragma once
// A project folder in a private temporary directory, files written into it,
// and a child process that runs a piece of the setup host so that an exec or
// an exit ends only the child.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "setup/codegen_host.h"

namespace setup_test {

namespace fs = std::filesystem;

class Tree {
public:
    Tree()
    {
        std::string pattern = (fs::temp_directory_path() / "setuphost-XXXXXX").string();
        root_ = fs::canonical(::mkdtemp(pattern.data()));
    }
    ~Tree() { fs::remove_all(root_); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }

    std::string write(const std::string& rel, const std::string& text, bool executable = false) const
    {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
        return p.string();
    }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // A project root with its toolkit script and, when asked, the generated sources.
    void make_project(bool with_sources) const
    {
        write("game.toml", "[game]\nname = \"Brinefall 2\"\n");
        write("lumivane/lumivane_cli.py", "print('toolkit')\n");
        if (with_sources) {
            write("generated/SCUS_907.31_dispatch.c", "/* game */\n");
            write("lumivane/generated/SCPH1001_full.c", "/* bios */\n");
            write("lumivane/generated/SCPH1001_dispatch.c", "const BiosBackend SCPH1001_psx_bios_backend = {0};\n");
        }
    }

private:
    fs::path root_;
};

// Runs body in a forked child; its exit status (128 + signal when killed).
inline int in_child(const std::function<void()>& body, const std::string& cwd = "")
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
        body();
        std::fflush(nullptr);
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Environment for one test, restored afterwards.
class Env {
public:
    void set(const char* name, const char* value)
    {
        remember(name);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~Env()
    {
        for (auto& [name, value] : saved_)
            if (value.first) ::setenv(name.c_str(), value.second.c_str(), 1);
            else ::unsetenv(name.c_str());
    }

private:
    void remember(const char* name)
    {
        for (auto& s : saved_)
            if (s.first == name) return;
        const char* v = std::getenv(name);
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

}  // namespace setup_test
