/*
 * Puts translation tables on disk and runs them through the overlay's own loading calls, so tests
 * see real parsing and real log text. A test fills a TablesDir, passes it to load_tables(), then
 * reads the outcome through debug() and stat(). The overlay lives outside these helpers and keeps
 * its state between calls.
 */
#pragma once
// A translations folder of real table files and the overlay loaded from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/bus/mod_memory.h"
#include "runtime/text/text_xlate.h"

namespace xlate_test {

class TablesDir {
public:
    TablesDir()
    {
        // Only process id and test name enter the path, so a second TablesDir in one test wipes
        // and takes over the first one's folder.
        base_ = std::filesystem::temp_directory_path() /
                ("xlate." + std::to_string(::getpid()) + "." +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base_);
        std::filesystem::create_directories(base_ / "translations");
    }
    ~TablesDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(base_ / "translations" / name) << text;
    }
    std::string base() const { return base_.string(); }
    std::string dir() const { return (base_ / "translations").string(); }

private:
    std::filesystem::path base_;
};

// Loads the folder for a language and returns the overlay's log line.
inline std::string load_tables(const TablesDir& d, const char* lang)
{
    ::unsetenv("PSX_LANG");
    psx_mod_memory_reset_session();
    ::testing::internal::CaptureStderr();
    text_xlate_init(d.base().c_str(), lang);
    text_xlate_set_language(lang);
    return ::testing::internal::GetCapturedStderr();
}

inline std::string debug(const char* topic)
{
    // Overwritten by the next call; callers get a string copy.
    static char buf[1 << 20];
    text_xlate_debug_json(topic, buf, sizeof buf);
    return buf;
}

// A number member of the "stats" reply.
inline uint64_t stat(const char* key)
{
    const std::string s = debug("stats");
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = s.find(k);
    // A missing key gives all ones, which no expected count equals.
    return at == std::string::npos ? ~0ull : std::stoull(s.substr(at + k.size()));
}

}  // namespace xlate_test
