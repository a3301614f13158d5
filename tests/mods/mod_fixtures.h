#pragma once
// Manifest texts, package folders and shell helpers for the mod store tests.
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_package_manager.h"
#include "mods/mod_runtime.h"
#include "mods/mod_service_functions.h"
#include "tests/config/temp_tree.h"

namespace modtest {

// A mod counter's count. The table holds 128 names for the whole process and
// other tests of the program may have filled it: a name that found no room
// counts as overflow, so the overflow is added in and only differences of
// the result are meaningful.
inline uint64_t mod_counter(const char* name)
{
    const char* names[256];
    uint64_t counts[256], overflow = 0;
    const int n = psx_mod_counters_snapshot(names, counts, nullptr, 256, &overflow);
    uint64_t total = overflow;
    for (int i = 0; i < n && i < 256; ++i)
        if (std::strcmp(names[i], name) == 0) total += counts[i];
    return total;
}

// A manifest with the required package keys and one target, then `top`
// (further top-level keys) and `body` (tables).
inline std::string manifest(int format_version, const std::string& top = "", const std::string& body = "",
                            const std::string& id = "pkg", const std::string& version = "1.0.0")
{
    return "format_version = " + std::to_string(format_version) + "\nid = \"" + id + "\"\nversion = \"" + version +
           "\"\nname = \"Pkg\"\n" + top + "\n[[target]]\ngame_id = \"SLUS_000.00\"\n" + body;
}

inline const std::string kFeature = "\n[[feature]]\nid = \"f\"\nname = \"F\"\n";

// A feature-style package of one feature `f` with `extra` tables.
inline std::string feature_package(const std::string& id, const std::string& version, const std::string& extra = "",
                                   const std::string& feature_keys = "")
{
    return manifest(11, "", kFeature + feature_keys + extra, id, version);
}

inline LumivaneV4::ModFeature make_feature(const std::string& id, const std::string& name, bool on = false)
{
    LumivaneV4::ModFeature f;
    f.id = id;
    f.name = name;
    f.default_enabled = on;
    return f;
}

// The store of the tree's "mods" folder; a manifest the scan skips fails the test.
inline LumivaneV4::ModPackageManager scanned(const TempTree& tree)
{
    LumivaneV4::ModPackageManager m(tree.path("mods"));
    std::string error;
    EXPECT_TRUE(m.scan(&error)) << error;
    for (const std::string& skipped : m.scan_messages) ADD_FAILURE() << skipped;
    return m;
}

// Writes `text` as <root>/<folder>/<id>/<version>/manifest.toml.
inline void put_package(const TempTree& tree, const std::string& folder, const std::string& id,
                        const std::string& version, const std::string& text)
{
    tree.write("mods/" + folder + "/" + id + "/" + version + "/manifest.toml", text);
}

// While alive, no file of this process may grow past `bytes`: a real write
// failure, the way a full disk shows it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

// While alive, no new file descriptor can be opened: creating a file fails as
// it does when the process has run out of them.
class OpenFileLimit {
public:
    OpenFileLimit()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = 3;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

private:
    rlimit saved_{};
};

// An RGBA PNG of w x h pixels in a grey ramp, written with zlib.
inline std::string png_rgba(uint32_t w, uint32_t h)
{
    auto be32 = [](std::string& s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s += char(v >> shift & 0xFF);
    };
    auto chunk = [&](std::string& out, const char* type, const std::string& data) {
        be32(out, uint32_t(data.size()));
        const std::string body = type + data;
        out += body;
        be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    std::string rows;
    for (uint32_t y = 0; y < h; ++y) {
        rows += '\0';
        for (uint32_t x = 0; x < w; ++x) rows += std::string{char(x), char(y), char(x ^ y), char(0xFF)};
    }
    std::vector<Bytef> packed(compressBound(uLong(rows.size())));
    uLongf size = uLongf(packed.size());
    compress(packed.data(), &size, reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()));
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr += std::string{8, 6, 0, 0, 0};
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), size));
    chunk(out, "IEND", "");
    return out;
}

// A replacement-texture pack for `game_id` in `folder` (named after the game):
// one 64x64 texture replaced at twice its size.
inline const std::string kReplacementName = "texupload-C16-0123456789ABCDEF-64x64-0-0-64x64.png";
inline void texture_pack(const TempTree& tree, const std::string& folder)
{
    tree.write(folder + "/replacements/" + kReplacementName, png_rgba(128, 128));
}

// The host's disc services for tests that have no images to measure: every digest is empty.
inline void no_disc_digests()
{
    LumivaneV4::ModHostDiscServices host;
    host.content_sha256 = [](const std::string&, std::string& digest, std::string*) {
        digest.clear();
        return true;
    };
    LumivaneV4::mod_runtime_set_host_disc_services(host);
}

inline int shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace modtest
