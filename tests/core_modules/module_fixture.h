/*
 * Gives a test its own scratch directory and a known starting state in the process-wide registry.
 * SetUp writes the image, passes the log and module paths to the builder script through the
 * environment, then resets the registry and the progress callback; TearDown repeats those two
 * resets before deleting the tree. The toolchain is absent until a test calls install_toolchain,
 * so acquire can be tried with and without it.
 */
#pragma once
// A root folder with the toolkit stand-in, a BIOS-sized file whose CRC-32 is
// that of a known model (synthetic content), and a bundled backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/native/code_modules.h"
#include "runtime/bus/hash.h"

namespace module_test {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are flushed before the
    // caller goes on.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline void write_text(const fs::path& p, const std::string& text, bool executable = false)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

// A file of `size` bytes whose last four bytes force its CRC-32 to `target`.
inline std::vector<uint8_t> bytes_with_crc(size_t size, uint32_t target)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i + 4 < size; ++i) data[i] = uint8_t(i * 7);
    // The complement undoes CRC-32's final inversion, giving the raw register after the prefix.
    // `size` must be at least 4, or the subtraction wraps.
    uint32_t reg = ~crc32_compute(data.data(), size - 4);
    uint8_t idx[4];
    uint32_t want = ~target;
    // Works backwards: top bytes of table entries are unique, so the wanted register's top byte
    // names the entry used last. Target 0x37157331 gives want 0xC8EA8CCE, so idx[3] is the entry
    // topped by 0xC8.
    for (int k = 3; k >= 0; --k) {
        for (uint32_t i = 0; i < 256; ++i)
            if ((table[i] >> 24) == (want >> 24)) idx[k] = uint8_t(i);
        want = (want ^ table[idx[k]]) << 8;
    }
    // Works forwards: a CRC step looks up (reg ^ byte) & 0xFF, so storing reg ^ idx[k] selects the
    // chosen entry.
    for (int k = 0; k < 4; ++k) {
        data[size - 4 + k] = uint8_t((reg ^ idx[k]) & 0xFF);
        reg = (reg >> 8) ^ table[idx[k]];
    }
    return data;
}

inline const BiosImageInfo kBundledImage = {0, 0, 0, 0, 0, 0x80000, 0xB0B0B0B0u, 0, "", "OPENBIOS", 1, 0};
inline void no_dispatch(CPUState*, uint32_t) {}
inline void no_call(CPUState*, uint32_t, uint32_t) {}
inline const BiosBackend kBundled = {&kBundledImage, no_dispatch, no_call, nullptr, 0, nullptr, 0, nullptr};

class ModuleRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep test processes running in parallel out of each other's
        // trees.
        root = fs::temp_directory_path() /
               ("modules root." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        bios = root / "scph1001.bin";
        write_bytes(bios, bytes_with_crc(0x80000, 0x37157331u));
        log = root / "builder.log";
        ::setenv("FAKE_BUILDER_LOG", log.c_str(), 1);
        ::setenv("FAKE_BUILDER_MODULE", module("mod_good").c_str(), 1);
        // The environment outlives a test, so switches set by an earlier one are cleared here.
        for (const char* v : {"FAKE_BUILDER_EXIT", "FAKE_BUILDER_SIGNAL", "FAKE_BUILDER_LINGER", "FAKE_BUILDER_TAIL"})
            ::unsetenv(v);
        psx_bios_registry_reset_for_tests();
        psx_bios_module_set_progress(nullptr, nullptr);
    }

    void TearDown() override
    {
        psx_bios_registry_reset_for_tests();
        psx_bios_module_set_progress(nullptr, nullptr);
        std::error_code ec;
        // With an error code, a failed deletion does not throw out of TearDown.
        fs::remove_all(root, ec);
    }

    static std::string module(const std::string& name) { return std::string(MODULE_DIR) + "/" + name + ".so"; }

    void install_toolchain()
    {
        const fs::path tc = root / "overlay_toolchain";
        // The stand-in interpreter runs the stand-in builder, a shell script.
        write_text(tc / "python/bin/python3", "#!/bin/sh\nexec /bin/sh \"$@\"\n", true);
        // copy_file creates no directories: the python3 write above has already made `tc`.
        fs::copy_file(std::string(TEST_SOURCE_DIR) + "/fixtures/fake_builder.sh", tc / "bios_module_build.py");
        write_text(tc / "lumivane-bios", "");
        write_text(tc / "tcc/tcc", "");
    }

    std::string cache_path()
    {
        char buf[1400];
        EXPECT_TRUE(psx_bios_module_cache_path(root.c_str(), "SCPH1001", 0x37157331u, buf, sizeof buf));
        return buf;
    }

    const BiosBackend* acquire(bool allow_build, std::string* error)
    {
        // Zeroed so that *error ends up empty when the call writes no message.
        char buf[600] = {};
        const BiosBackend* b = psx_bios_module_acquire(bios.c_str(), root.c_str(), allow_build ? 1 : 0, buf, sizeof buf);
        *error = buf;
        return b;
    }

    fs::path root, bios, log;
};

}  // namespace module_test
