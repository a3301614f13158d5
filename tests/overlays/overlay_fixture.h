#pragma once
// A machine with RAM and the overlay loader connected, a scratch cache tree,
// and real overlay libraries compiled from C by the host compiler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/setup_services.h"
#include "runtime/native/overlay_watch.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "tests/support/bios_file.h"

namespace overlay_test {

namespace fs = std::filesystem;

inline fs::path scratch(const std::string& what)
{
    const fs::path p = fs::temp_directory_path() /
                       ("ovl-" + what + "-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

inline void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compiles C source into a shared library at lib; the test fails when gcc does.
// A library with its manifest beside it is sealed as the autocompiler's run
// seals what it compiled (private folders up to the cache root, the digest in
// the manifest), so the loader takes it.
inline void build_library(const fs::path& lib, const std::string& source)
{
    const fs::path src = lib.string() + ".c";
    write_text(src, source);
    const std::string cmd = "cc -shared -fPIC -O1 -o '" + lib.string() + "' '" + src.string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(src);
    if (!fs::exists(fs::path(lib).replace_extension(".ranges"))) return;
    for (fs::path root = lib.parent_path(); !root.empty() && root != root.parent_path(); root = root.parent_path()) {
        const std::string name = root.filename().string();
        if (name == "cache" || name.rfind("ovl-cache-", 0) == 0) {
            ASSERT_EQ(overlay_cache_seal_library(root.c_str(), lib.c_str()), 1) << lib;
            return;
        }
    }
}

// The exports every overlay library has, with the given interface version.
inline std::string library_head(unsigned abi = 37, const char* pair = nullptr)
{
    std::string s =
        "#include <stdint.h>\n"
        "typedef struct { uint32_t gpr[32]; uint32_t pc; uint32_t hi, lo; } CPUState;\n"
        "uint32_t overlay_abi(void) { return " +
        std::to_string(abi) +
        "u; }\n"
        "void overlay_init(const void* t, const char* p) { (void)t; (void)p; }\n"
        "void overlay_flush_cycles(void) {}\n";
    if (pair) s += std::string("uint64_t overlay_pair_id(void) { return ") + pair + "ULL; }\n";
    return s;
}

// A guest function natively: v0 = a0 + 1, return to ra.
inline std::string add_one(uint32_t entry)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, "void func_%08X(CPUState* c) { c->gpr[2] = c->gpr[4] + 1; c->pc = c->gpr[31]; }\n",
                  entry);
    return buf;
}

// Guest code for the same function: addiu v0, a0, 1; jr ra; nop.
constexpr uint32_t kAddOneWords[] = {0x24820001, 0x03E00008, 0x00000000};

inline uint32_t ram_crc(uint32_t phys, uint32_t length)
{
    return crc32_compute(memory_get_ram_ptr() + phys, length);
}

inline void put_words(uint32_t phys, const uint32_t* words, size_t n)
{
    for (size_t i = 0; i < n; ++i) psx_write_word(0x80000000u | (phys + 4 * uint32_t(i)), words[i]);
}

class Machine : public ::testing::Test {
protected:
    void SetUp() override
    {
        setup_services_reset_defaults();
        overlay_loader_reset_for_tests();
        overlay_watch_reset();
        bios_ = scratch("bios") / "bios.bin";
        {
            std::vector<char> rom(0x80000, 0);
            std::ofstream(bios_, std::ios::binary).write(rom.data(), std::streamsize(rom.size()));
        }
        machine_memory_init_file(bios_.string());
        overlay_loader_install_services();
        cache_ = scratch("cache");
    }
    void TearDown() override
    {
        setup_services_reset_defaults();
        overlay_loader_reset_for_tests();
        fs::remove_all(bios_.parent_path());
        fs::remove_all(cache_);
    }

    // The tag folder of a tier for game "TEST" and configuration hash 0x1234.
    fs::path tag(const char* tier = "gcc") const
    {
        char out[1024];
        overlay_cache_tag_dir(cache_.c_str(), "TEST", tier, 0x1234, out, sizeof out);
        return out;
    }
    void init_loader() { overlay_loader_init(cache_.c_str(), "TEST", 0x1234); }

    // A library for the add-one routine at 0x80100000 (with extra C for the function).
    void add_one_library(const char* name, const std::string& body = "", bool write_manifest = true)
    {
        put_words(0x100000, kAddOneWords, 3);
        char man[96];
        std::snprintf(man, sizeof man, "F 80100000 %08X\nR 80100000 C\n", ram_crc(0x100000, 12));
        const fs::path lib = tag() / name;
        if (write_manifest) write_text(fs::path(lib).replace_extension(".ranges"), man);
        build_library(lib, library_head() + (body.empty() ? add_one(0x80100000) : body));
    }
    int call(uint32_t pc, uint32_t a0 = 41)
    {
        cpu_ = {};
        cpu_.gpr[4] = a0;
        cpu_.gpr[31] = 0x80001230;
        return overlay_loader_dispatch(&cpu_, pc);
    }
    OverlayLoaderStats stats()
    {
        OverlayLoaderStats s;
        overlay_loader_get_stats(&s);
        return s;
    }
    CPUState cpu_{};

    fs::path bios_, cache_;
};

}  // namespace overlay_test
