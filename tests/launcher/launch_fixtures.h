#pragma once
// Real files for the launch tests: disc images made by genisoimage, chdman and
// the project's raw-sector converter, digests from sha256sum, and a player
// message sink that keeps every box instead of showing it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/player_message.h"
#include "present/run_mode.h"
#include "tests/config/temp_tree.h"

namespace launch_test {

inline std::string run_output(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf;
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
        pclose(p);
    }
    return out;
}

inline std::string quoted(const std::filesystem::path& p)
{
    return "'" + p.string() + "'";
}

inline bool run(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string sha256sum(const std::filesystem::path& p)
{
    return run_output("sha256sum " + quoted(p)).substr(0, 64);
}

// An ISO9660 image whose SYSTEM.CNF boots `boot_name` (e.g. SLUS_123.45), made by genisoimage.
inline std::filesystem::path make_iso(const TempTree& tree, const std::string& rel, const std::string& boot_name,
                                      const std::string& system_cnf = {})
{
    const std::string src = rel + ".src";
    tree.write(src + "/SYSTEM.CNF",
               system_cnf.empty() ? "BOOT = cdrom:\\" + boot_name + ";1\r\nTCB = 4\r\n" : system_cnf);
    std::string exe(4096, '\0');
    for (size_t i = 0; i < exe.size(); ++i) exe[i] = char(i * 7 + 3);
    tree.write(src + "/" + boot_name, exe);
    const std::filesystem::path iso = tree.path(rel);
    std::filesystem::create_directories(iso.parent_path());
    run("genisoimage -quiet -o " + quoted(iso) + " -V BRINE " + quoted(tree.path(src)));
    return iso;
}

// Raw Mode 2 BIN of an ISO with a cue sheet beside it (same stem).
inline std::filesystem::path make_bin_cue(const std::filesystem::path& iso, const std::filesystem::path& bin)
{
    std::filesystem::create_directories(bin.parent_path());
    run("python3 " + quoted(std::filesystem::path(SOURCE_DIR) / "tools/iso_to_raw.py") + " " + quoted(iso) + " " +
        quoted(bin));
    std::filesystem::path cue = bin;
    cue.replace_extension(".cue");
    std::ofstream(cue) << "FILE \"" << bin.filename().string()
                       << "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    return cue;
}

struct Box {
    launcher::PlayerBoxKind kind;
    std::string title, text;
};

inline std::vector<Box>& boxes()
{
    static std::vector<Box> b;
    return b;
}

inline void keep_box(launcher::PlayerBoxKind kind, const char* title, const char* text)
{
    boxes().push_back({kind, title, text});
}

// Catches the boxes of one test and sets the run's mode; restores both after.
struct PlayerMessages {
    explicit PlayerMessages(bool interactive = true, bool headless = false)
    {
        boxes().clear();
        prev = launcher::set_player_message_sink(keep_box);
        s_start_interactive = interactive;
        g_headless = headless;
        g_hidden_window = 0;
    }
    ~PlayerMessages()
    {
        launcher::set_player_message_sink(prev);
        s_start_interactive = 0;
        g_headless = 0;
    }
    launcher::PlayerMessageSink prev;
};

}  // namespace launch_test
