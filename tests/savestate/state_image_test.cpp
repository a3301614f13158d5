// The machine state image on a powered-on machine: round trips, the header
// check, the raw/compressed rule, refusals of malformed images, the digests
// and the run identity.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "savestate_fixture.h"
#include "tests/support/block_device.h"
#include "tests/support/page_end.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/icache.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/clock.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_regs.h"
#include "runtime/bus/io_regs.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/run_identity.h"
#include "runtime/savestate/state_digests.h"
#include "runtime/state/state_fields.h"
#include "runtime/hw/video_timing.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/overlay_watch.h"

namespace {

using savestate_test::Bytes;
using savestate_test::le32;
using savestate_test::put32;

class StateImage : public savestate_test::Machine {};

// One section record as an image holds it: id, flags, size, then the payload.
Bytes record(uint32_t id, uint32_t flags, const Bytes& payload)
{
    Bytes r(16, 0);
    put32(r, 0, id);
    put32(r, 4, flags);
    put32(r, 8, uint32_t(payload.size()));
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// Section records of an image: offset of each record header, in order.
std::vector<size_t> records(const Bytes& image)
{
    std::vector<size_t> out;
    size_t at = 36;
    for (uint32_t i = 0; i < le32(image, 28) && at + 16 <= image.size(); ++i) {
        out.push_back(at);
        at += 16 + le32(image, at + 8);
    }
    return out;
}

size_t record_of(const Bytes& image, uint32_t id)
{
    for (size_t at : records(image))
        if (le32(image, at) == id) return at;
    return 0;
}

}  // namespace

TEST_F(StateImage, SaveLoadSaveIsByteIdenticalWithTheCatalogsSectionCount)
{
    psx_write_word(0x80001000, 0xDEADBEEF);
    const uint16_t pixel = 0x7C1F;
    gr_vram_transfer_in(10, 20, 1, 1, &pixel);
    cpu_.gpr[8] = 0x12345678;
    cpu_.pc = 0x80010000;

    const Bytes first = save();
    ASSERT_GT(first.size(), 36u);
    EXPECT_EQ(le32(first, 0), 0x50535842u);
    EXPECT_EQ(le32(first, 4), 17u);
    EXPECT_EQ(le32(first, 8), kBios);
    EXPECT_EQ(le32(first, 12), kEntry);
    // Sections 1-16, 18, 21, 23, 24, 26, 31 and 32; none of the optional ones.
    EXPECT_EQ(le32(first, 28), 23u);
    EXPECT_EQ(records(first).size(), 23u);

    // A machine taken elsewhere and loaded back saves the same bytes.
    psx_write_word(0x80001000, 0);
    cpu_.gpr[8] = 0;
    ASSERT_EQ(boot_state_load_buffer(first.data(), first.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(psx_read_word(0x80001000), 0xDEADBEEFu);
    EXPECT_EQ(cpu_.gpr[8], 0x12345678u);
    EXPECT_EQ(save(), first);

    // The file form is the compressed buffer form.
    const std::string path = dir_ + "/one.pst";
    ASSERT_EQ(boot_state_save(&cpu_, kBios, kEntry, path.c_str()), 1);
    EXPECT_EQ(read_file(path), first);
    uint32_t pc = 0;
    ASSERT_EQ(boot_state_peek_cpu_pc(path.c_str(), &pc), 1);
    EXPECT_EQ(pc, 0x80010000u);
    // The raw form peeks the same program counter.
    const Bytes raw = save(true);
    ASSERT_EQ(boot_state_peek_cpu_pc_buffer(raw.data(), raw.size(), &pc), 1);
    EXPECT_EQ(pc, 0x80010000u);
    EXPECT_GT(raw.size(), first.size());

    // A capture into a reused buffer is the raw form, and the grown buffer is kept for the next one.
    uint8_t* buffer = nullptr;
    size_t capacity = 0, len = 0;
    ASSERT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &capacity, &len), 1);
    EXPECT_EQ(Bytes(buffer, buffer + len), raw);
    // Pre-sized to the exact image, rounded up to 64 KiB.
    EXPECT_EQ(capacity, (len + 0xFFFF) / 0x10000 * 0x10000);
    uint8_t* const kept = buffer;
    ASSERT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &capacity, &len), 1);
    EXPECT_EQ(buffer, kept);
    EXPECT_EQ(Bytes(buffer, buffer + len), raw);
    size_t no_capacity = 0;
    EXPECT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &no_capacity, &len), 0);
    EXPECT_EQ(len, 0u);
    std::free(buffer);
}

TEST_F(StateImage, AFailedFileSaveLeavesNeitherTargetNorTemporary)
{
    // The target is a folder, so the final rename fails after the image was written.
    const std::string target = dir_ + "/slot.pst";
    std::filesystem::create_directory(target);
    EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, target.c_str()), 0);
    // A name whose temporary would need 1024 characters is refused before anything is made.
    const std::string longest = dir_ + "/" + std::string(1020 - dir_.size(), 'x');
    EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, longest.c_str()), 0);
    EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, (dir_ + "/missing/a.pst").c_str()), 0);
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(e.path(), target) << "left behind: " << e.path();
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST_F(StateImage, HeaderCheckNamesItsReasonsInTheirFixedOrder)
{
    const Bytes good = save();
    char message[256];
    ASSERT_EQ(boot_state_check_buffer(good.data(), good.size(), kBios, kEntry, message, sizeof message), 1);
    EXPECT_EQ(boot_state_check_buffer(good.data(), good.size(), kBios, kEntry, nullptr, 256), 1);
    EXPECT_STREQ(message, "");

    struct Case {
        const char* what;
        void (*edit)(Bytes&);
        const char* reasons;
    };
    const Case cases[] = {
        {"35 bytes", [](Bytes& b) { b.resize(35); }, "missing_or_truncated"},
        {"64 MiB + 1", [](Bytes& b) { b.resize((64u << 20) + 1); }, "too_large"},
        {"magic, bios, entry",
         [](Bytes& b) {
             put32(b, 0, 0x11223344);
             put32(b, 8, 0xAAAA0000);
             put32(b, 12, 0x80020000);
         },
         "magic=11223344(want 50535842),bios=AAAA0000(want 1234ABCD),entry=80020000(want 80010000)"},
        {"8 MiB image in a 2 MiB machine", [](Bytes& b) { put32(b, 32, le32(b, 32) ^ 0x384D4252); },
         "main_ram=8MiB(want 2MiB)"},
        {"other cookie", [](Bytes& b) { put32(b, 32, le32(b, 32) ^ 1); },
         "enhancement_memory_layout_or_execution_profile_or_host_provider"},
        {"version", [](Bytes& b) { put32(b, 4, 16); }, "version=16(want 17..18)"},
        {"build stamps",
         [](Bytes& b) {
             put32(b, 16, 1);
             put32(b, 20, 36);
             put32(b, 24, 20);
         },
         "codegen_hash=00000001(want 976CEF21),abi_tag=36(want 37),codegen_ver=20(want 19)"},
    };
    for (const Case& c : cases) {
        Bytes image = good;
        c.edit(image);
        EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, message, sizeof message), 0)
            << c.what;
        EXPECT_STREQ(message, c.reasons) << c.what;
        EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, nullptr, 0), 0) << c.what;
        EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, nullptr, 256), 0) << c.what;
    }
    // A short buffer receives what fits.
    Bytes image = good;
    put32(image, 0, 0);
    put32(image, 8, 0);
    char small[20];
    EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, small, sizeof small), 0);
    EXPECT_STREQ(small, "magic=00000000(want");
}

TEST_F(StateImage, PayloadsFrom256BytesAreCompressedAndZlibInflatesThem)
{
    static Bytes s_block;
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = static_cast<uint8_t*>(std::malloc(s_block.size()));
        std::memcpy(*buffer, s_block.data(), s_block.size());
        *length = s_block.size();
        return 1;
    };
    mod_snapshot_services_install(&mods);

    for (size_t n : {255u, 256u}) {
        s_block.resize(n);
        for (size_t i = 0; i < n; ++i) s_block[i] = uint8_t(i * 7 + i / 5);
        const Bytes image = save();
        EXPECT_EQ(le32(image, 4), 18u) << n;  // carries the mods' block
        EXPECT_EQ(le32(image, 28), 24u) << n;
        const size_t at = record_of(image, 22);
        ASSERT_NE(at, 0u) << n;
        const uint32_t flags = le32(image, at + 4), length = le32(image, at + 8);
        if (n == 255) {
            EXPECT_EQ(flags, 0u);
            EXPECT_EQ(length, 255u);
            EXPECT_TRUE(std::equal(s_block.begin(), s_block.end(), image.begin() + long(at) + 16));
            continue;
        }
        EXPECT_EQ(flags, 1u);
        EXPECT_EQ(le32(image, at + 16), 256u);  // the raw length, then the stream
        const std::string stream = dir_ + "/stream.z", out = dir_ + "/inflated";
        write_file(stream, Bytes(image.begin() + long(at) + 20, image.begin() + long(at) + 16 + length));
        const std::string cmd = "python3 -c \"import sys,zlib; open(sys.argv[2],'wb').write(zlib.decompress("
                                "open(sys.argv[1],'rb').read()))\" '" +
                                stream + "' '" + out + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        EXPECT_EQ(read_file(out), s_block);
        // And the image loads with its block handed to the mods.
        EXPECT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_), 1);
    }
}

TEST_F(StateImage, MalformedImagesAreRefusedAndTheMachineIsUntouched)
{
    cpu_.pc = 0x80010000;
    const Bytes raw = save(true);  // uncompressed, so payloads can be edited in place
    psx_write_word(0x80002000, 0x0BADF00D);
    cpu_.gpr[3] = 77;
    const uint32_t digest = netplay_core_digest(&cpu_), av = netplay_av_digest();

    const size_t cpu_at = record_of(raw, 1), irq_at = record_of(raw, 4), ram_at = record_of(raw, 2);
    ASSERT_TRUE(cpu_at && irq_at && ram_at);
    struct Case {
        const char* what;
        Bytes image;
    };
    std::vector<Case> cases;
    auto edited = [&](const char* what, auto edit) {
        Bytes b = raw;
        edit(b);
        cases.push_back({what, std::move(b)});
    };
    edited("truncated by one byte", [](Bytes& b) { b.pop_back(); });
    edited("a trailing byte", [](Bytes& b) { b.push_back(0); });
    edited("wrong magic", [](Bytes& b) { put32(b, 0, 0x50535843); });
    edited("version 18 without the mods' block", [](Bytes& b) { put32(b, 4, 18); });
    edited("section count 0", [](Bytes& b) { put32(b, 28, 0); });
    edited("section count 257", [](Bytes& b) { put32(b, 28, 257); });
    edited("section count one too many", [](Bytes& b) { put32(b, 28, le32(b, 28) + 1); });
    edited("a section repeated", [&](Bytes& b) { put32(b, irq_at, 5); });
    edited("unassigned id 20", [&](Bytes& b) { put32(b, irq_at, 20); });
    edited("length beyond the end", [&](Bytes& b) { put32(b, irq_at + 8, 0x7FFFFFF0); });
    edited("flags 2", [&](Bytes& b) { put32(b, irq_at + 4, 2); });
    edited("an unknown record running past the end, with another counted", [](Bytes& b) {
        const Bytes r = record(33, 0, Bytes(4, 0));
        b.insert(b.end(), r.begin(), r.end());
        put32(b, b.size() - 12, 1000);
        put32(b, 28, le32(b, 28) + 2);
    });
    edited("CPU register index 33", [&](Bytes& b) { b[cpu_at + 16 + 573] = 33; });
    edited("CPU load delay pending on r0", [&](Bytes& b) {
        put32(b, cpu_at + 16 + 580, 0);
        put32(b, cpu_at + 16 + 588, 1);
    });
    edited("RAM of another size", [&](Bytes& b) {
        put32(b, ram_at + 8, le32(b, ram_at + 8) - 4);
        b.erase(b.begin() + long(ram_at) + 16, b.begin() + long(ram_at) + 20);
    });
    edited("game-started flag 2", [&](Bytes& b) { b[record_of(b, 18) + 16] = 2; });
    edited("MDEC state cut to four bytes", [&](Bytes& b) {
        const size_t at = record_of(b, 15);
        const uint32_t length = le32(b, at + 8);
        put32(b, at + 8, 4);
        b.erase(b.begin() + long(at) + 20, b.begin() + long(at + 16 + length));
    });
    // The first voice's sample index, after the register file and five words and 31 samples of the voice.
    edited("sound voice sample index -1",
           [&](Bytes& b) { put32(b, record_of(b, 9) + 16 + spu::REG_COUNT * 2 + 82, 0xFFFFFFFF); });
    {
        // A compressed record claiming more than 64 MiB raw.
        Bytes b(raw.begin(), raw.begin() + long(irq_at));
        const uint8_t rec[] = {4, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 5, 0x78, 1, 0, 0};
        b.insert(b.end(), rec, rec + sizeof rec);
        const size_t irq_len = 16 + le32(raw, irq_at + 8);
        b.insert(b.end(), raw.begin() + long(irq_at + irq_len), raw.end());
        cases.push_back({"compressed raw length above 64 MiB", std::move(b)});
    }
    for (const Case& c : cases) {
        // At the end of readable memory, so that a read past the image faults.
        const test_support::PageEnd at_end(c.image);
        EXPECT_EQ(boot_state_load_buffer(at_end.data(), at_end.size(), kBios, kEntry, &cpu_), 0) << c.what;
        EXPECT_EQ(netplay_core_digest(&cpu_), digest) << c.what;
        EXPECT_EQ(netplay_av_digest(), av) << c.what;
        EXPECT_EQ(cpu_.gpr[3], 77u) << c.what;
    }

    // Files: missing, too short and too long are refused by size before anything is read.
    const std::string missing = dir_ + "/none.pst", short_file = dir_ + "/short.pst", long_file = dir_ + "/long.pst";
    write_file(short_file, Bytes(35, 0));
    write_file(long_file, Bytes((64u << 20) + 1, 0));
    testing::internal::CaptureStderr();
    for (const std::string& path : {missing, short_file, long_file})
        EXPECT_EQ(boot_state_load_checked(path.c_str(), kBios, kEntry, &cpu_, nullptr), 0) << path;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("boot_state: reject — missing " + missing + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("boot_state: reject — bad size 35 for " + short_file + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("boot_state: reject — bad size 67108865 for " + long_file + "\n"), std::string::npos) << err;
    EXPECT_EQ(netplay_core_digest(&cpu_), digest);

    // A short interrupt section (the older 8-byte form) loads with VBlank phase 0.
    Bytes older = raw;
    put32(older, irq_at + 8, 8);
    older.erase(older.begin() + long(irq_at) + 16 + 8, older.begin() + long(irq_at) + 16 + 12);
    EXPECT_EQ(boot_state_load_buffer(older.data(), older.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);

    // A resume check that refuses the restored PC fails the load after applying it.
    psx_write_word(0x80002000, 1);
    EXPECT_EQ(boot_state_load_buffer_checked(raw.data(), raw.size(), kBios, kEntry, &cpu_, [](uint32_t) { return 0; }),
              0);
    EXPECT_EQ(psx_read_word(0x80002000), 0u);
}

// Every section of a saved image, a byte or a word longer or shorter, is refused
// before anything is applied, but for the few with a second accepted size.
TEST_F(StateImage, EverySectionRefusesALengthItDoesNotHaveAndNeedsItsPlace)
{
    cpu_.pc = 0x80010000;
    const Bytes raw = save(true);
    psx_write_word(0x80002000, 0x0BADF00D);
    const auto resized = [&](size_t at, int64_t delta) {
        Bytes b = raw;
        const uint32_t length = le32(b, at + 8);
        put32(b, at + 8, uint32_t(int64_t(length) + delta));
        const size_t end = at + 16 + length;
        if (delta > 0) b.insert(b.begin() + long(end), size_t(delta), 0);
        else b.erase(b.begin() + long(end + size_t(delta)), b.begin() + long(end));
        return b;
    };
    std::string accepted;
    for (size_t at : records(raw)) {
        const uint32_t id = le32(raw, at);
        for (int64_t delta : {-1, 1, -4, 4}) {
            const Bytes b = resized(at, delta);
            testing::internal::CaptureStderr();
            const int loaded = boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &cpu_);
            testing::internal::GetCapturedStderr();
            if (loaded) {
                accepted += std::to_string(id) + (delta > 0 ? "+" : "") + std::to_string(delta) + " ";
                psx_write_word(0x80002000, 0x0BADF00D);
            }
            EXPECT_EQ(psx_read_word(0x80002000), 0x0BADF00Du) << id << " " << delta;
        }
    }
    // The interrupt controller's and the serial port's older forms, a dirty-page
    // bitmap of whole words, and the movie decoder's tail that only the reference
    // model reads.
    EXPECT_EQ(accepted, "4-4 13-4 15+1 15+4 14-4 14+4 ");

    // Each section left out: only the optional ones may be missing.
    std::string optional;
    for (size_t at : records(raw)) {
        Bytes b = raw;
        b.erase(b.begin() + long(at), b.begin() + long(at + 16 + le32(raw, at + 8)));
        put32(b, 28, le32(b, 28) - 1);
        testing::internal::CaptureStderr();
        if (boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &cpu_)) {
            optional += std::to_string(le32(raw, at)) + " ";
            psx_write_word(0x80002000, 0x0BADF00D);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(psx_read_word(0x80002000), 0x0BADF00Du) << le32(raw, at);
    }
    EXPECT_EQ(optional, "32 ") << "the pad input, which older images lack";
}

// The pad input sampled for the frame in progress travels with the image, so a
// load mid-frame reads what the save read; an image from before it was carried
// still loads and leaves the input as the host set it.
TEST_F(StateImage, ThePadInputSampledForTheFrameIsCarriedAndOptional)
{
    cpu_.pc = 0x80010000;
    sio_set_pad_state_slot(0, 0xBFDF);  // Cross and Right held
    sio_set_pad_sticks(0, 0x10, 0x20, 0xE0, 0xF0);
    const Bytes raw = save(true);
    const size_t pad_at = record_of(raw, 32);
    ASSERT_NE(pad_at, 0u);
    EXPECT_EQ(le32(raw, pad_at + 8), 6u);

    sio_set_pad_state_slot(0, 0xFFFF);
    sio_set_pad_sticks(0, 0x80, 0x80, 0x80, 0x80);
    ASSERT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xBFDF);
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 0x10);
    EXPECT_EQ(sticks[3], 0xF0);

    // Without the record: one section fewer, and the input the host set stays.
    Bytes older(raw.begin(), raw.begin() + long(pad_at));
    older.insert(older.end(), raw.begin() + long(pad_at + 16 + 6), raw.end());
    put32(older, 28, le32(raw, 28) - 1);
    sio_set_pad_state_slot(0, 0xFFEF);
    ASSERT_EQ(boot_state_load_buffer(older.data(), older.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFEF);

    Bytes bad = raw;
    put32(bad, pad_at + 8, 5);
    bad.erase(bad.begin() + long(pad_at) + 16 + 5);
    EXPECT_EQ(boot_state_load_buffer(bad.data(), bad.size(), kBios, kEntry, &cpu_), 0) << "a record of another size";
}

TEST_F(StateImage, OneRamByteChangesOnlyTheRamAndTotalDigests)
{
    CoreDigestParts before{}, after{};
    netplay_core_digest_parts(&cpu_, &before);
    EXPECT_EQ(before.mod, 0u);
    EXPECT_EQ(before.total, netplay_core_digest(&cpu_));
    psx_write_byte(0x80100003, psx_read_byte(0x80100003) ^ 0x40);
    netplay_core_digest_parts(&cpu_, &after);
    EXPECT_NE(after.ram, before.ram);
    EXPECT_NE(after.total, before.total);
    EXPECT_EQ(after.cpu, before.cpu);
    EXPECT_EQ(after.core, before.core);
    EXPECT_EQ(after.timers, before.timers);
    EXPECT_EQ(after.dirty, before.dirty);
    EXPECT_EQ(after.mod, before.mod);
    // Every RAM byte counts, the last one too; a timer register moves only the timer and total digests.
    CoreDigestParts last = after;
    for (uint32_t address : {0x80000000u, 0x80000010u, 0x801FFFFFu}) {
        psx_write_byte(address, psx_read_byte(address) ^ 0x01);
        const uint32_t previous = last.ram;
        netplay_core_digest_parts(&cpu_, &last);
        EXPECT_NE(last.ram, previous) << std::hex << address;
    }
    psx_write_half(io::TIMERS_BASE + 8, 0x1234);  // timer 0 target
    CoreDigestParts timer{};
    netplay_core_digest_parts(&cpu_, &timer);
    EXPECT_NE(timer.timers, last.timers);
    EXPECT_NE(timer.total, last.total);
    EXPECT_EQ(timer.ram, last.ram);
    // The device digests do not see RAM.
    const uint32_t av = netplay_av_digest(), dma = netplay_dma_digest();
    psx_write_byte(0x80100004, 0x99);
    EXPECT_EQ(netplay_av_digest(), av);
    EXPECT_EQ(netplay_dma_digest(), dma);
}

namespace {

// A CRC-32 (zlib's) over little-endian words and byte runs laid end to end.
struct RefCrc {
    Bytes data;
    RefCrc& bytes(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
        return *this;
    }
    RefCrc& word(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    uint32_t done() const { return uint32_t(crc32(0, data.data(), uInt(data.size()))); }
};

uint32_t ref_crc(const Bytes& b) { return RefCrc{}.bytes(b.data(), b.size()).done(); }

// A section's payload as the raw image holds it.
Bytes payload_of(const Bytes& image, uint32_t id)
{
    const size_t at = record_of(image, id);
    if (!at) return {};
    return Bytes(image.begin() + long(at) + 16, image.begin() + long(at + 16 + le32(image, at + 8)));
}

uint32_t g_title_digest = 0;

}  // namespace

using SpuDigestDeathTest = StateImage;

// The SPU registers-only switch is read once per process, so each value runs in
// a fresh one: "1" leaves the sound RAM out of the SPU digest (and so of the
// aux digest), said once on the log; any other value keeps it.
TEST_F(SpuDigestDeathTest, TheSpuRegistersOnlySwitchLeavesTheSoundRamOut)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"1", "0"}) {
        const bool regs_only = std::strcmp(value, "1") == 0;
        setenv("PSX_RB_SPU_DIG_REGS_ONLY", value, 1);
        EXPECT_EXIT(
            {
                const Bytes raw = save(true);
                RefCrc ref;
                ref.word(netplay_spu_regs_digest());
                if (!regs_only) {
                    const Bytes ram = payload_of(raw, BS_SEC_SPU_RAM);
                    ref.bytes(ram.data(), ram.size());
                }
                const uint32_t spu = ref.done();
                const bool ok = netplay_spu_digest() == spu && netplay_spu_digest() == spu &&
                                netplay_aux_digest() == RefCrc{}.word(spu).word(netplay_mdec_digest()).done();
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), regs_only ? "REGS-ONLY" : "")
            << value;
        unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    }
}

// Every digest against one written from the machine's parts and the image's
// payloads with zlib's CRC-32: the items, their order and their forms; with a
// mods' title digest and without.
TEST_F(StateImage, EveryDigestMatchesOneMadeFromTheMachinesParts)
{
    for (uint32_t i = 0; i < 32; ++i) {
        cpu_.gpr[i] = i ? 0x01010101u * i : 0;
        cpu_.gte_data[i] = 0xD0000000u + i;
        cpu_.gte_ctrl[i] = 0xC0000000u + i * 3;
    }
    cpu_.pc = 0x80010040;
    cpu_.hi = 0x4848;
    cpu_.lo = 0x4C4C;
    cpu_.cop0[cop0::SR] = 0x40000401;
    cpu_.cop0[cop0::CAUSE] = 0x400;
    cpu_.cop0[cop0::EPC] = 0x80010020;
    for (uint32_t a = 0; a < 64; ++a) psx_write_byte(0x80000000 + a, uint8_t(a * 7 + 1));
    psx_write_word(0x801FFFFC, 0xFEEDFACE);
    psx_write_word(0x1F800000, 0x5C5C5C5C);
    psx_write_word(0x1F8003FC, 0x3C3C3C3C);
    psx_write_half(io::TIMERS_BASE + 8, 0x1234);
    g_psx_icache_tv[5] = 0x80010001;
    const uint16_t pixel = 0x7C1F;
    gr_vram_transfer_in(1023, 511, 1, 1, &pixel);
    const Bytes raw = save(true);

    CoreDigestParts parts{};
    netplay_core_digest_parts(&cpu_, &parts);
    const uint32_t cpu_ref = RefCrc{}
                                 .bytes(cpu_.gpr, sizeof cpu_.gpr)
                                 .word(cpu_.pc)
                                 .word(cpu_.hi)
                                 .word(cpu_.lo)
                                 .word(cpu_.cop0[cop0::SR])
                                 .word(cpu_.cop0[cop0::CAUSE])
                                 .word(cpu_.cop0[cop0::EPC])
                                 .bytes(cpu_.gte_data, sizeof cpu_.gte_data)
                                 .bytes(cpu_.gte_ctrl, sizeof cpu_.gte_ctrl)
                                 .done();
    const uint64_t cycles = psx_get_cycle_count();
    const uint32_t core_ref = RefCrc{}
                                  .word(uint32_t(cycles))
                                  .word(uint32_t(cycles >> 32))
                                  .word(interrupts_get_stat())
                                  .word(interrupts_get_mask())
                                  .word(interrupts_get_cycles_since_vblank())
                                  .bytes(g_psx_icache_tv, sizeof g_psx_icache_tv)
                                  .done();
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t ram_ref = RefCrc{}
                                 .bytes(memory_low_ram_view(), psxmem::LOW_RAM_BYTES)
                                 .bytes(ram + 16, memory_get_ram_bytes() - 16)
                                 .done();
    RefCrc dirty;
    for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); ++i) dirty.word(dirty_ram_get_bitmap_word(i));
    const Bytes timers = payload_of(raw, BS_SEC_TIMERS);
    ASSERT_FALSE(timers.empty());
    EXPECT_EQ(parts.cpu, cpu_ref);
    EXPECT_EQ(parts.core, core_ref);
    EXPECT_EQ(parts.timers, ref_crc(timers));
    EXPECT_EQ(parts.ram, ram_ref);
    EXPECT_EQ(parts.dirty, dirty_ram_get_bitmap_word_count() ? dirty.done() : 0u);
    EXPECT_EQ(parts.mod, 0u);
    const uint32_t total_ref =
        RefCrc{}.word(cpu_ref).word(core_ref).word(parts.timers).word(ram_ref).word(parts.dirty).done();
    EXPECT_EQ(parts.total, total_ref);
    EXPECT_EQ(netplay_core_digest(&cpu_), total_ref);
    {
        // A count past 32 bits: both of its words are fed, low first.
        const uint64_t was = psx_cycle_count;
        psx_cycle_count = 0x0000000512345678ull;
        CoreDigestParts late{};
        netplay_core_digest_parts(&cpu_, &late);
        EXPECT_EQ(late.core, RefCrc{}
                                 .word(0x12345678)
                                 .word(5)
                                 .word(interrupts_get_stat())
                                 .word(interrupts_get_mask())
                                 .word(interrupts_get_cycles_since_vblank())
                                 .bytes(g_psx_icache_tv, sizeof g_psx_icache_tv)
                                 .done());
        psx_cycle_count = was;
    }

    // A mods' title digest is a sixth word.
    g_title_digest = 0x600DF00D;
    g_mod_snapshot_services.psx_mod_netplay_has_state_digest = [] { return 1; };
    g_mod_snapshot_services.psx_mod_netplay_state_digest = [] { return g_title_digest; };
    CoreDigestParts titled{};
    netplay_core_digest_parts(&cpu_, &titled);
    EXPECT_EQ(titled.mod, g_title_digest);
    EXPECT_EQ(titled.total, RefCrc{}
                                .word(cpu_ref)
                                .word(core_ref)
                                .word(parts.timers)
                                .word(ram_ref)
                                .word(parts.dirty)
                                .word(g_title_digest)
                                .done());
    mod_snapshot_services_reset_defaults();

    // The devices' digests over their payloads.
    Bytes gpu = payload_of(raw, BS_SEC_GPU);
    ASSERT_FALSE(gpu.empty());
    gpu_snapshot_mask_present_helpers(gpu.data(), uint32_t(gpu.size()));
    EXPECT_EQ(netplay_av_digest(), RefCrc{}.bytes(gpu.data(), gpu.size()).bytes(gpu_get_vram(), 1024 * 512 * 2).done());
    const uint32_t cd = ref_crc(payload_of(raw, BS_SEC_CDROM)), spu_regs = ref_crc(payload_of(raw, BS_SEC_SPU)),
                   mdec = ref_crc(payload_of(raw, BS_SEC_MDEC)), dma = ref_crc(payload_of(raw, BS_SEC_DMA));
    EXPECT_EQ(netplay_cdrom_digest(), cd);
    EXPECT_EQ(netplay_spu_regs_digest(), spu_regs);
    EXPECT_EQ(netplay_mdec_digest(), mdec);
    EXPECT_EQ(netplay_dma_digest(), dma);
    const Bytes spu_ram = payload_of(raw, BS_SEC_SPU_RAM);
    ASSERT_FALSE(spu_ram.empty());
    const uint32_t spu = RefCrc{}.word(spu_regs).bytes(spu_ram.data(), spu_ram.size()).done();
    EXPECT_EQ(netplay_spu_digest(), spu);
    const uint32_t aux = RefCrc{}.word(spu).word(mdec).done();
    EXPECT_EQ(netplay_aux_digest(), aux);
    const uint32_t spad = uint32_t(crc32(0, memory_get_scratchpad_ptr(), psxmem::SCRATCH_SIZE));
    EXPECT_EQ(netplay_spad_digest(), spad);
    EXPECT_EQ(payload_of(raw, BS_SEC_SCRATCHPAD).size(), size_t(psxmem::SCRATCH_SIZE));
    EXPECT_EQ(spad, ref_crc(payload_of(raw, BS_SEC_SCRATCHPAD)));

    // The pads and cards: the digest stops before the pacing; the parts split at each end.
    const Bytes sio = payload_of(raw, BS_SEC_SIO);
    uint32_t ends[5] = {};
    sio_snapshot_section_ends(&ends[0], &ends[1], &ends[2], &ends[3], &ends[4]);
    ASSERT_EQ(ends[4], sio.size());
    ASSERT_LT(ends[3], ends[4]);
    const uint32_t sio_ref = uint32_t(crc32(0, sio.data(), ends[3]));
    EXPECT_EQ(netplay_sio_digest(), sio_ref);
    SioDigestParts sio_parts{};
    netplay_sio_digest_parts(&sio_parts);
    for (int i = 0; i < 5; ++i) {
        const uint32_t start = i ? ends[i - 1] : 0;
        EXPECT_EQ(sio_parts.part[i], uint32_t(crc32(0, sio.data() + start, ends[i] - start))) << i;
    }
    EXPECT_EQ(netplay_baseline_ext_digest(), RefCrc{}.word(aux).word(cd).word(spad).word(dma).word(sio_ref).done());
    EXPECT_EQ(netplay_master_digest(&cpu_), RefCrc{}.word(total_ref).word(cd).done());

    // Missing inputs give zeros; taking a digest changes nothing.
    EXPECT_EQ(netplay_master_digest(nullptr), 0u);
    netplay_core_digest_parts(&cpu_, nullptr);
    netplay_sio_digest_parts(nullptr);
    CoreDigestParts none;
    std::memset(&none, 0xAB, sizeof none);
    netplay_core_digest_parts(nullptr, &none);
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(none.cpu | none.core | none.timers | none.ram | none.dirty | none.mod, 0u);
    EXPECT_EQ(save(true), raw);
}

TEST(RunIdentity, ConfigDigestIgnoresOrderAndTheExcludedSwitches)
{
    savestate_test::Environment env;  // restores the environment afterwards
    auto digest = [](std::initializer_list<std::pair<const char*, const char*>> vars) {
        ::clearenv();
        for (const auto& [k, v] : vars) ::setenv(k, v, 1);
        char out[65];
        EXPECT_EQ(source_stateio_config_digest_hex(out), 1);
        return std::string(out);
    };
    const std::string base = digest({{"PSX_A", "1"}, {"PSX_B", "two"}});
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(digest({{"PSX_B", "two"}, {"PSX_A", "1"}}), base);
    EXPECT_EQ(digest({{"PSX_A", "1"}, {"PSX_LOAD_SLOT", "3"}, {"HOME", "/x"}, {"PSX_B", "two"}}), base);
    EXPECT_EQ(digest({{"PSX_INPUT_ROUTE_CAPTURE_DIR", "c"}, {"PSX_A", "1"}, {"PSX_B", "two"}}), base);
    EXPECT_NE(digest({{"PSX_A", "1"}, {"PSX_B", "two"}, {"PSX_C", ""}}), base);
    EXPECT_NE(digest({{"PSX_A", "1"}, {"PSX_B", "three"}}), base);
    // No environment at all is the digest of no lines.
    ::clearenv();
    char none[65];
    ASSERT_EQ(source_stateio_config_digest_hex(none), 1);
    EXPECT_STREQ(none, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // An entry without an equals sign names nothing, however it starts.
    {
        char named[] = "PSX_A=1", bare[] = "PSX_FLAG", other[] = "PSX_B=two";
        char* entries[] = {named, bare, other, nullptr};
        char** was = environ;
        environ = entries;
        char out[65];
        EXPECT_EQ(source_stateio_config_digest_hex(out), 1);
        environ = was;
        EXPECT_EQ(std::string(out), base);
    }
    // At most 512 entries count, in the environment's order: the 513th is left out.
    ::clearenv();
    for (int i = 0; i < 512; ++i) ::setenv(("PSX_CAP_" + std::to_string(1000 + i)).c_str(), "1", 1);
    char capped[65], past[65];
    ASSERT_EQ(source_stateio_config_digest_hex(capped), 1);
    ::setenv("PSX_A", "1", 1);
    ASSERT_EQ(source_stateio_config_digest_hex(past), 1);
    EXPECT_STREQ(past, capped);
    // With nothing that binds content or a legacy clock, the current form is accepted as form 0.
    digest({{"PSX_A", "1"}});
    char current[65];
    ASSERT_EQ(source_stateio_config_digest_hex(current), 1);
    int form = -1;
    EXPECT_EQ(source_stateio_config_digest_accepts(current, &form), 1);
    EXPECT_EQ(form, 0);
    EXPECT_EQ(source_stateio_config_digest_accepts(base.c_str(), &form), 0);

    // A state resumed from a build without the key-off model is accepted without that switch (form 2).
    const std::string keyoff = digest({{"PSX_A", "1"},
                                       {"PSX_SPU_KEYOFF_MODEL", "calderine-1.11.9"},
                                       {"PSX_TAS_RESUME_SPU_KEYOFF_FROM", "unversioned"},
                                       {"PSX_TAS_RESUME_COMPATIBLE_BUILD", "1"},
                                       {"PSX_TAS_RESUME_STATE", "run.pst"}});
    EXPECT_NE(keyoff, current);
    char without[65];
    ASSERT_EQ(source_stateio_config_digest_spu_keyoff_legacy_hex(without, 0), 1);
    EXPECT_STREQ(without, current);
    EXPECT_EQ(source_stateio_config_digest_accepts(current, &form), 1);
    EXPECT_EQ(form, 2);
}

// Each form of the configuration digest against the SHA-256 of the lines it
// names: the PSX_ entries sorted byte-wise, the excluded ones out, a replay or
// clock-tape file bound by its content, the legacy clock path in place of the
// tape, the key-off model left out; and each form's refusals.
TEST(RunIdentity, EachConfigDigestFormIsTheDigestOfItsLines)
{
    namespace fs = std::filesystem;
    savestate_test::Environment env;
    const fs::path dir = fs::temp_directory_path() / ("config-forms-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, const char* text) {
        FILE* f = std::fopen((dir / name).c_str(), "wb");
        std::fputs(text, f);
        std::fclose(f);
        return (dir / name).string();
    };
    auto sha = [](const std::string& text) {
        uint8_t d[32];
        psx_sha256_compute(text.data(), text.size(), d);
        char out[65];
        for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
        return std::string(out);
    };
    auto set_all = [](std::initializer_list<std::pair<const char*, std::string>> vars) {
        ::clearenv();
        for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
    };
    auto current = [] {
        char out[65];
        EXPECT_EQ(source_stateio_config_digest_hex(out), 1);
        return std::string(out);
    };
    const std::string replay = write("replay.bin", "abc"), tape = write("tape.bin", "abcd");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string tape_sha = sha("abcd");

    // Short names, other prefixes and every excluded switch stay out; the
    // replay and tape files are bound by content, any other name stays a path.
    set_all({{"PSX_B", replay},
             {"PSX_A", "1"},
             {"PSX", "3"},
             {"PSXA", "4"},
             {"HOME", "/x"},
             {"PSX_", "edge"},
             {"PSX_a", "lower"},
             {"PSX_REPLAY_FILE", replay},
             {"PSX_CD_SOURCE_CLOCK_TAPE", tape},
             {"PSX_SPU_KEYOFF_MODEL", "m"},
             {"PSX_E_SURVEY", "1"},
             {"PSX_LOAD_SLOT", "2"},
             {"PSX_TAS_RESUME_STATE", "s"},
             {"PSX_INPUT_ROUTE_FILE", "r"},
             {"PSX_TAS_SAVE_STATE_AT", "5"},
             {"PSX_TAS_SAVE_STATE_PATH", "p"},
             {"PSX_TAS_PERTURB_RESTORE", "1"},
             {"PSX_TAS_RESUME_MANIFEST", "m"},
             {"PSX_STARVATION_TIMEOUT_US", "9"},
             {"PSX_INPUT_ROUTE_CAPTURE_DIR", "d"},
             {"PSX_SOURCE_GPU_COMMAND_WINDOW", "1"},
             {"PSX_TAS_RESUME_DISC_RELOCATION", "1"},
             {"PSX_TAS_RESUME_SPU_KEYOFF_FROM", "x"},
             {"PSX_SOURCE_RAM_SNAPSHOT_FRAMES", "1"},
             {"PSX_SOURCE_CPU_BOUNDARY_WINDOW", "1"},
             {"PSX_TAS_RESUME_COMPATIBLE_BUILD", "0"},
             {"PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION", "e"}});
    const std::string bound = "PSX_=edge\nPSX_A=1\nPSX_B=" + replay + "\nPSX_CD_SOURCE_CLOCK_TAPE=content:" + tape_sha +
                              ":4\nPSX_REPLAY_FILE=content:" + abc + ":3\nPSX_SPU_KEYOFF_MODEL=m\nPSX_a=lower\n";
    EXPECT_EQ(current(), sha(bound));
    char out[65] = "x";
    ASSERT_EQ(source_stateio_config_digest_legacy_hex(out), 1) << "no legacy clock: the unbound lines";
    EXPECT_EQ(std::string(out),
              sha("PSX_=edge\nPSX_A=1\nPSX_B=" + replay + "\nPSX_CD_SOURCE_CLOCK_TAPE=" + tape +
                  "\nPSX_REPLAY_FILE=" + replay + "\nPSX_SPU_KEYOFF_MODEL=m\nPSX_a=lower\n"));

    // An empty or unreadable file name is fed as it is.
    set_all({{"PSX_REPLAY_FILE", ""}, {"PSX_CD_SOURCE_CLOCK_TAPE", (dir / "missing").string()}});
    EXPECT_EQ(current(), sha("PSX_CD_SOURCE_CLOCK_TAPE=" + (dir / "missing").string() + "\nPSX_REPLAY_FILE=\n"));

    // The legacy clock form: the old tape path stands for the tape whose digest it names (form 1).
    const std::initializer_list<std::pair<const char*, std::string>> legacy = {
        {"PSX_A", "1"},
        {"PSX_REPLAY_FILE", replay},
        {"PSX_CD_SOURCE_CLOCK_TAPE", tape},
        {"PSX_TAS_RESUME_LEGACY_CLOCK_PATH", "/old/tape.bin"},
        {"PSX_TAS_RESUME_LEGACY_CLOCK_SHA256", tape_sha}};
    set_all(legacy);
    const std::string legacy_lines =
        "PSX_A=1\nPSX_CD_SOURCE_CLOCK_TAPE=/old/tape.bin\nPSX_REPLAY_FILE=" + replay + "\n";
    ASSERT_EQ(source_stateio_config_digest_legacy_hex(out), 1);
    EXPECT_EQ(std::string(out), sha(legacy_lines));
    int form = -1;
    EXPECT_EQ(source_stateio_config_digest_accepts(sha(legacy_lines).c_str(), &form), 1);
    EXPECT_EQ(form, 1);
    EXPECT_EQ(source_stateio_config_digest_accepts(sha(legacy_lines).c_str(), nullptr), 1);
    const struct {
        const char* what;
        const char* name;
        std::string value;
    } legacy_refusals[] = {
        {"a line break in the old path", "PSX_TAS_RESUME_LEGACY_CLOCK_PATH", "/old\ntape"},
        {"a carriage return in the old path", "PSX_TAS_RESUME_LEGACY_CLOCK_PATH", "/old\rtape"},
        {"another tape digest", "PSX_TAS_RESUME_LEGACY_CLOCK_SHA256", abc},
        {"a digest one short", "PSX_TAS_RESUME_LEGACY_CLOCK_SHA256", tape_sha.substr(1)},
        {"a digest one long", "PSX_TAS_RESUME_LEGACY_CLOCK_SHA256", tape_sha + "0"},
        {"no tape", "PSX_CD_SOURCE_CLOCK_TAPE", (dir / "missing").string()},
    };
    for (const auto& r : legacy_refusals) {
        set_all(legacy);
        ::setenv(r.name, r.value.c_str(), 1);
        std::strcpy(out, "x");
        EXPECT_EQ(source_stateio_config_digest_legacy_hex(out), 0) << r.what;
        EXPECT_STREQ(out, "") << r.what;
    }

    // The key-off form (2) leaves the model out; through the legacy clock (3) it also takes the old path.
    const std::initializer_list<std::pair<const char*, std::string>> keyoff = {
        {"PSX_A", "1"},
        {"PSX_REPLAY_FILE", replay},
        {"PSX_CD_SOURCE_CLOCK_TAPE", tape},
        {"PSX_SPU_KEYOFF_MODEL", "calderine-1.11.9"},
        {"PSX_TAS_RESUME_SPU_KEYOFF_FROM", "unversioned"},
        {"PSX_TAS_RESUME_COMPATIBLE_BUILD", "1"},
        {"PSX_TAS_RESUME_STATE", "run.pst"},
        {"PSX_TAS_RESUME_LEGACY_CLOCK_PATH", "/old/tape.bin"},
        {"PSX_TAS_RESUME_LEGACY_CLOCK_SHA256", tape_sha}};
    set_all(keyoff);
    const std::string without_model = "PSX_A=1\nPSX_CD_SOURCE_CLOCK_TAPE=content:" + tape_sha +
                                      ":4\nPSX_REPLAY_FILE=content:" + abc + ":3\n";
    ASSERT_EQ(source_stateio_config_digest_spu_keyoff_legacy_hex(out, 0), 1);
    EXPECT_EQ(std::string(out), sha(without_model));
    ASSERT_EQ(source_stateio_config_digest_spu_keyoff_legacy_hex(out, 1), 1);
    EXPECT_EQ(std::string(out), sha(legacy_lines));
    EXPECT_EQ(source_stateio_config_digest_accepts(sha(without_model).c_str(), &form), 1);
    EXPECT_EQ(form, 2);
    const std::string legacy_with_model =
        "PSX_A=1\nPSX_CD_SOURCE_CLOCK_TAPE=/old/tape.bin\nPSX_REPLAY_FILE=" + replay +
        "\nPSX_SPU_KEYOFF_MODEL=calderine-1.11.9\n";
    EXPECT_EQ(source_stateio_config_digest_accepts(legacy_with_model.c_str(), &form), 0);
    ASSERT_EQ(source_stateio_config_digest_legacy_hex(out), 1);
    EXPECT_EQ(std::string(out), sha(legacy_with_model));
    EXPECT_EQ(source_stateio_config_digest_accepts(sha(legacy_with_model).c_str(), &form), 1);
    EXPECT_EQ(form, 1);
    ::unsetenv("PSX_TAS_RESUME_LEGACY_CLOCK_PATH");
    ASSERT_EQ(source_stateio_config_digest_spu_keyoff_legacy_hex(out, 1), 1);
    const std::string plain_without_model =
        "PSX_A=1\nPSX_CD_SOURCE_CLOCK_TAPE=" + tape + "\nPSX_REPLAY_FILE=" + replay + "\n";
    EXPECT_EQ(std::string(out), sha(plain_without_model)) << "no old path: the unbound lines without the model";
    EXPECT_EQ(source_stateio_config_digest_accepts(sha(plain_without_model).c_str(), &form), 1);
    EXPECT_EQ(form, 3);
    const struct {
        const char* name;
        const char* value;
    } keyoff_refusals[] = {{"PSX_TAS_RESUME_SPU_KEYOFF_FROM", "versioned"},
                           {"PSX_SPU_KEYOFF_MODEL", "calderine-1.12"},
                           {"PSX_TAS_RESUME_COMPATIBLE_BUILD", "0"},
                           {"PSX_TAS_RESUME_STATE", ""}};
    for (const auto& r : keyoff_refusals) {
        set_all(keyoff);
        ::setenv(r.name, r.value, 1);
        for (int through : {0, 1}) {
            std::strcpy(out, "x");
            EXPECT_EQ(source_stateio_config_digest_spu_keyoff_legacy_hex(out, through), 0) << r.name << through;
            EXPECT_STREQ(out, "") << r.name;
        }
    }
    form = 7;
    EXPECT_EQ(source_stateio_config_digest_accepts(nullptr, &form), 0);
    EXPECT_EQ(form, 0);
    fs::remove_all(dir);
}

// The executable's and the route file's digests are taken once per process;
// a content binding names a file by digest and size.
TEST(RunIdentity, FileDigestsAndContentBindings)
{
    namespace fs = std::filesystem;
    savestate_test::Environment env;
    const fs::path dir = fs::temp_directory_path() / ("run-identity-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [&](const char* name, const char* text) {
        FILE* f = std::fopen((dir / name).c_str(), "wb");
        std::fputs(text, f);
        std::fclose(f);
        return (dir / name).string();
    };
    const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string route = write("route.bin", "abc");
    char out[65] = "x";
    ASSERT_EQ(source_stateio_file_sha256(route.c_str(), out), 1);
    EXPECT_EQ(std::string(out), abc_digest);
    EXPECT_EQ(source_stateio_file_sha256((dir / "missing").c_str(), out), 0);
    EXPECT_STREQ(out, "");
    // A one-byte file is read to its end; no name, an empty name, a folder or
    // a file that opens but fails its first read (the process's own memory at
    // address 0) give no digest.
    ASSERT_EQ(source_stateio_file_sha256(write("one.bin", "a").c_str(), out), 1);
    EXPECT_EQ(std::string(out), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    for (const char* refused : {static_cast<const char*>(nullptr), "", dir.c_str(), "/proc/self/mem"}) {
        std::strcpy(out, "x");
        EXPECT_EQ(source_stateio_file_sha256(refused, out), 0) << (refused ? refused : "null");
        EXPECT_STREQ(out, "");
    }
    // A device named as a file is refused, not read.
    if (const std::string dev = empty_block_device(); !dev.empty()) {
        std::strcpy(out, "x");
        EXPECT_EQ(source_stateio_file_sha256(dev.c_str(), out), 0) << dev;
        EXPECT_STREQ(out, "");
    }

    char self[65], expected[65];
    ASSERT_EQ(source_stateio_exe_sha256(self), 1);
    ASSERT_EQ(source_stateio_file_sha256(fs::read_symlink("/proc/self/exe").c_str(), expected), 1);
    EXPECT_STREQ(self, expected);

    ::setenv("PSX_INPUT_ROUTE_FILE", route.c_str(), 1);
    ASSERT_EQ(source_stateio_route_sha256(out), 1);
    EXPECT_EQ(std::string(out), abc_digest);
    write("route.bin", "changed");
    ASSERT_EQ(source_stateio_route_sha256(out), 1);
    EXPECT_EQ(std::string(out), abc_digest) << "the first digest stands for the process";

    const std::string disc = write("disc.bin", "abc");
    const std::string binding = "content:" + abc_digest + ":3";
    char text[128];
    ASSERT_EQ(source_stateio_content_binding(disc.c_str(), text, binding.size() + 1), 1);
    EXPECT_EQ(std::string(text), binding);
    EXPECT_EQ(source_stateio_content_binding(disc.c_str(), text, binding.size()), 0) << "no room for the zero";
    // The last binding stands for its path: the same file asked again is not read again.
    write("disc.bin", "abcdef");
    ASSERT_EQ(source_stateio_content_binding(disc.c_str(), text, sizeof text), 1);
    EXPECT_EQ(std::string(text), binding);
    write("disc.bin", "abc");
    const std::string other = write("other.bin", "abcd");
    ASSERT_EQ(source_stateio_content_binding(other.c_str(), text, sizeof text), 1);
    const std::string rebound = text;
    EXPECT_EQ(rebound.substr(rebound.rfind(':')), ":4") << "another file, bound anew";
    const std::string empty = write("empty.bin", "");
    ASSERT_EQ(source_stateio_content_binding(empty.c_str(), text, sizeof text), 1) << "an empty file is content too";
    EXPECT_EQ(std::string(text), "content:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855:0");
    for (const char* refused : {"", (dir / "missing").c_str()})
        EXPECT_EQ(source_stateio_content_binding(refused, text, sizeof text), 0) << refused;
    EXPECT_EQ(source_stateio_content_binding(nullptr, text, sizeof text), 0);
    EXPECT_EQ(source_stateio_content_binding(disc.c_str(), nullptr, sizeof text), 0) << "nowhere to write";
    // Exactly the room asked for: nothing is written past the zero.
    std::memset(text, '#', sizeof text);
    ASSERT_EQ(source_stateio_content_binding(disc.c_str(), text, binding.size() + 1), 1);
    EXPECT_EQ(text[binding.size() + 1], '#');
    // A name of 1023 bytes is bound; one of 1024 is refused though its file is there.
    std::string folder = dir.string();
    while (1022 - folder.size() > 200) folder += "/" + std::string(200, 'd');
    fs::create_directories(folder);
    for (const size_t length : {size_t(1023), size_t(1024)}) {
        const std::string name = folder + "/" + std::string(length - folder.size() - 1, 'f');
        ASSERT_EQ(name.size(), length);
        std::FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fputs("abc", f);
        std::fclose(f);
        EXPECT_EQ(source_stateio_content_binding(name.c_str(), text, sizeof text), length < 1024 ? 1 : 0) << length;
    }
    fs::remove_all(dir);
}

TEST_F(StateImage, RawCapturesWithRowTrackingCopyOnlyTheRowsDrawn)
{
    auto vram_pixel = [](const Bytes& image, int x, int y) {
        const size_t at = record_of(image, 8) + 16 + size_t(y * 1024 + x) * 2;
        return uint16_t(image[at] | image[at + 1] << 8);
    };
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    save(true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    save(true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);

    // A fill over rows 100..101 through the GPU: those two rows are refreshed.
    psx_write_word(io::GPU_GP0, 0x020000F8);
    psx_write_word(io::GPU_GP0, (100u << 16) | 16u);
    psx_write_word(io::GPU_GP0, (2u << 16) | 16u);
    const Bytes drawn = save(true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 2u);
    EXPECT_EQ(vram_pixel(drawn, 20, 101), 0x001F);
    EXPECT_EQ(vram_pixel(drawn, 20, 102), 0);
    // The first and the last row are refreshed like any other.
    for (uint32_t row : {0u, 511u}) {
        psx_write_word(io::GPU_GP0, 0x0200F800);
        psx_write_word(io::GPU_GP0, (row << 16) | 32u);
        psx_write_word(io::GPU_GP0, (1u << 16) | 16u);
    }
    const Bytes edges = save(true);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 2u);
    EXPECT_EQ(vram_pixel(edges, 40, 0), 0x03E0);
    EXPECT_EQ(vram_pixel(edges, 40, 511), 0x03E0);
    // Only the rows marked are copied: a pixel changed behind the tracker's back
    // stays out of the capture until the mirror is made again, even in the row
    // after one drawn.
    gpu_get_vram()[401 * 1024 + 5] = 0x7777;
    psx_write_word(io::GPU_GP0, 0x0200F800);
    psx_write_word(io::GPU_GP0, (400u << 16) | 32u);
    psx_write_word(io::GPU_GP0, (1u << 16) | 16u);
    EXPECT_EQ(vram_pixel(save(true), 5, 401), 0);
    boot_state_vram_mirror_reset();
    EXPECT_EQ(vram_pixel(save(true), 5, 401), 0x7777);
    gpu_get_vram()[401 * 1024 + 5] = 0;
    boot_state_vram_mirror_reset();
    save(true);
    save(true);
    ASSERT_EQ(boot_state_last_vram_incremental(), 1);

    // A compressed save reads VRAM whole and leaves the rows for the next capture.
    psx_write_word(io::GPU_GP0, 0x0200F800);
    psx_write_word(io::GPU_GP0, (300u << 16) | 0u);
    psx_write_word(io::GPU_GP0, (1u << 16) | 16u);
    save();
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    const Bytes next = save(true);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 1u);
    EXPECT_EQ(vram_pixel(next, 0, 300), 0x03E0);

    // A load under tracking makes the loaded picture the mirror, with no row marked.
    psx_write_word(io::GPU_GP0, 0x020000F8);
    psx_write_word(io::GPU_GP0, (200u << 16) | 0u);
    psx_write_word(io::GPU_GP0, (1u << 16) | 16u);
    EXPECT_EQ(vram_pixel(save(true), 0, 200), 0x001F);
    boot_state_vram_mirror_reset();
    ASSERT_EQ(boot_state_load_buffer(next.data(), next.size(), kBios, kEntry, &cpu_), 1);
    const Bytes loaded = save(true);
    EXPECT_EQ(boot_state_last_vram_incremental(), 1);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
    EXPECT_EQ(vram_pixel(loaded, 0, 200), 0) << "the row drawn after the image was made";
    EXPECT_EQ(vram_pixel(loaded, 0, 300), 0x03E0);
    gpu_vram_dirty_set_tracking(0);
}

// A load forgets the precise values kept for guest memory: they belong to the
// timeline the image replaced.
TEST_F(StateImage, ALoadForgetsThePreciseWordsOfTheReplacedTimeline)
{
    const int32_t was = pgxp_enabled();
    pgxp_set_enabled(1);
    const Bytes raw = save(true);
    constexpr uint32_t addr = 0x80040000u, word = (30u << 16) | 40u;
    for (uint32_t i = 0; i < 4; ++i) pgxp_test_seed_gte_sxy(i, word, (40 << 16) + 0x4000, 30 << 16, 700, 1);
    gte_precision_store_word(addr, 14);
    ASSERT_EQ(gte_precision_load_word(addr, word, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(gte_precision_load_word(addr, word, nullptr, nullptr, nullptr), 0);
    pgxp_set_enabled(was);
}

// Under the low-RAM old view the first 16 bytes read as last stored: after a
// load they are the loaded image's bytes.
TEST_F(StateImage, TheLowRamOldViewShowsTheLoadedBytes)
{
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(0x80000000u + 4 * i, 0x11223344u + i);
    const Bytes raw = save(true);
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(0x80000000u + 4 * i, 0xA5A5A5A5u);
    memory_set_low_ram_view_old(1);
    ASSERT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, &cpu_), 1);
    uint8_t shown[16];
    std::memcpy(shown, memory_low_ram_view(), 16);
    memory_set_low_ram_view_old(0);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(shown[i], uint8_t((0x11223344u + i / 4) >> (8 * (i % 4)))) << i;
}

// The dirty-page bitmap comes back word for word, the last word too; a stored
// bitmap longer than the machine's fills only the machine's words.
TEST_F(StateImage, TheDirtyPageBitmapLoadsBackWordForWord)
{
    const uint32_t n = dirty_ram_get_bitmap_word_count();
    ASSERT_GE(n, 2u);
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; ++i) words[i] = 0x9E3779B9u * (i + 1);
    dirty_ram_set_bitmap_words(words.data(), n);
    const Bytes raw = save(true);
    std::vector<uint32_t> zeros(n, 0);
    dirty_ram_set_bitmap_words(zeros.data(), n);
    ASSERT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, &cpu_), 1);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(dirty_ram_get_bitmap_word(i), words[i]) << i;

    Bytes longer = raw;
    const size_t at = record_of(longer, 14);
    ASSERT_EQ(le32(longer, at + 8), 4 * n);
    put32(longer, at + 8, 4 * n + 4);
    const uint8_t extra[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    longer.insert(longer.begin() + long(at + 16 + 4 * n), extra, extra + 4);
    dirty_ram_set_bitmap_words(zeros.data(), n);
    ASSERT_EQ(boot_state_load_buffer(longer.data(), longer.size(), kBios, kEntry, &cpu_), 1);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(dirty_ram_get_bitmap_word(i), words[i]) << i;
    dirty_ram_set_bitmap_words(zeros.data(), n);
}

// A section of odd length ahead of VRAM puts the VRAM block at an odd offset in
// the image: it is still copied whole and loads back.
uint32_t g_odd_bytes = 3;
uint32_t odd_bytes(void) { return g_odd_bytes; }
void odd_write(StateWriter* w)
{
    const uint8_t b[3] = {1, 2, 3};
    state_write_bytes(w, b, g_odd_bytes);
}
int odd_validate(const uint8_t*, uint32_t n) { return n == g_odd_bytes ? 1 : 0; }
int odd_read(const uint8_t*, uint32_t) { return 1; }

TEST_F(StateImage, AVramBlockAtAnOddOffsetIsCopiedWholeAndLoadsBack)
{
    const PsxStateSection* was = psx_state_section(BS_SEC_MOD_MEMORY);
    static const PsxStateSection odd = {BS_SEC_MOD_MEMORY, "odd", odd_bytes, odd_write, odd_validate, odd_read};
    ASSERT_EQ(psx_state_register_section(&odd), 1);
    uint16_t* vram = gpu_get_vram();
    for (uint32_t i = 0; i < 1024 * 512; ++i) vram[i] = uint16_t(i * 13 + 1);
    const std::vector<uint16_t> picture(vram, vram + 1024 * 512);
    const Bytes raw = save(true);
    const size_t at = record_of(raw, 8) + 16;
    EXPECT_EQ(at & 1, 1u);
    EXPECT_EQ(std::memcmp(raw.data() + at, picture.data(), picture.size() * 2), 0);
    std::fill(vram, vram + 1024 * 512, uint16_t(0));
    EXPECT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(std::memcmp(gpu_get_vram(), picture.data(), picture.size() * 2), 0);
    if (was) psx_state_register_section(was);
    else g_odd_bytes = 0;
}

// Under a hardware renderer VRAM lives in the renderer: a raw capture with row
// tracking reads all of it back each time instead of refreshing drawn rows.
uint16_t g_renderer_vram[1024 * 512];
GpuBackend g_renderer_table;

void renderer_vram_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    for (int32_t r = 0; r < h; ++r)
        std::memcpy(dst + size_t(r) * size_t(w), &g_renderer_vram[size_t(y + r) * 1024 + size_t(x)], size_t(w) * 2);
}

TEST_F(StateImage, RawCapturesUnderAHardwareRendererReadAllOfVramBack)
{
    auto vram_matches = [](const Bytes& image) {
        const size_t at = record_of(image, 8) + 16;
        return at > 16 && std::memcmp(image.data() + at, g_renderer_vram, sizeof g_renderer_vram) == 0;
    };
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    save(true);
    save(true);
    ASSERT_EQ(boot_state_last_vram_dirty_rows(), 0u);

    g_renderer_table = SW_BACKEND;
    g_renderer_table.vram_transfer_out = renderer_vram_out;
    GpuServices services{};
    services.gl_backend_get = [] { return static_cast<const GpuBackend*>(&g_renderer_table); };
    gpu_services_install(&services);
    gr_set_backend(1);
    ASSERT_EQ(gr_backend(), 1);
    for (size_t i = 0; i < std::size(g_renderer_vram); ++i) g_renderer_vram[i] = uint16_t(i * 7 + 3);
    EXPECT_TRUE(vram_matches(save(true)));
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);
    EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
    // Nothing marked a row, yet the renderer's new picture is what the next capture holds.
    for (size_t i = 0; i < std::size(g_renderer_vram); ++i) g_renderer_vram[i] = uint16_t(i * 11 + 5);
    EXPECT_TRUE(vram_matches(save(true)));
    EXPECT_EQ(boot_state_last_vram_incremental(), 0);

    gr_set_backend(0);
    gpu_services_reset_defaults();
    gpu_vram_dirty_set_tracking(0);
}

// The capture prepared for game start fires once, with the checksum and entry it
// was given; peeks and file loads refuse what cannot be an image.
TEST_F(StateImage, TheGameStartCaptureFiresOnceAndBadFilesAreRefused)
{
    cpu_.pc = 0x80010000;
    const std::string path = dir_ + "/start.pst";
    g_psx_cyc_batch = 5000;
    EXPECT_EQ(boot_state_trigger_capture(&cpu_), 0) << "nothing prepared";
    EXPECT_EQ(g_psx_cyc_batch, 5000u) << "no save was begun";
    psx_cyc_batch_flush();
    boot_state_set_capture(path.c_str(), 0x0BAD0B05, 0x80020000);
    ASSERT_EQ(boot_state_trigger_capture(&cpu_), 1);
    const Bytes image = read_file(path);
    ASSERT_GT(image.size(), 36u);
    EXPECT_EQ(le32(image, 8), 0x0BAD0B05u);
    EXPECT_EQ(le32(image, 12), 0x80020000u);
    std::filesystem::remove(path);
    EXPECT_EQ(boot_state_trigger_capture(&cpu_), 0) << "fires once";
    EXPECT_FALSE(std::filesystem::exists(path));
    boot_state_set_capture(path.c_str(), kBios, kEntry);
    boot_state_set_capture(nullptr, kBios, kEntry);
    EXPECT_EQ(boot_state_trigger_capture(&cpu_), 0) << "a capture prepared without a name";

    // Renaming needs both names.
    const std::string moved = dir_ + "/moved.pst";
    write_file(path, image);
    EXPECT_EQ(boot_state_replace_file(path.c_str(), nullptr), 0);
    EXPECT_EQ(boot_state_replace_file(nullptr, moved.c_str()), 0);
    ASSERT_EQ(boot_state_replace_file(path.c_str(), moved.c_str()), 1);
    EXPECT_EQ(read_file(moved), image);
    EXPECT_EQ(boot_state_replace_file(path.c_str(), moved.c_str()), 0) << "the source is gone";

    // Peeks: a file of 35 bytes, a missing file, no output, and an image
    // whose CPU record is not the CPU's size or whose count stops short.
    uint32_t pc = 0;
    write_file(path, Bytes(35, 0));
    EXPECT_EQ(boot_state_peek_cpu_pc(path.c_str(), &pc), 0);
    EXPECT_EQ(boot_state_peek_cpu_pc((dir_ + "/none").c_str(), &pc), 0);
    EXPECT_EQ(boot_state_peek_cpu_pc(moved.c_str(), nullptr), 0);
    EXPECT_EQ(boot_state_peek_cpu_pc(nullptr, &pc), 0);
    ASSERT_EQ(boot_state_peek_cpu_pc(moved.c_str(), &pc), 1);
    EXPECT_EQ(pc, 0x80010000u);
    const Bytes raw = save(true);
    const size_t cpu_at = record_of(raw, 1);
    ASSERT_NE(cpu_at, 0u);
    Bytes edited = raw;
    put32(edited, cpu_at + 8, 591);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(edited.data(), edited.size(), &pc), 0) << "CPU record of 591 bytes";
    edited = raw;
    put32(edited, 28, 0);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(edited.data(), edited.size(), &pc), 0) << "no records";
    edited = raw;
    put32(edited, cpu_at + 4, 2);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(edited.data(), edited.size(), &pc), 0) << "flags 2";
    edited = raw;
    put32(edited, cpu_at + 8, uint32_t(raw.size() - cpu_at - 15));
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(edited.data(), edited.size(), &pc), 0) << "one byte past the end";
    // The compressed record: a raw length other than 592 is refused.
    const Bytes packed = save();
    const size_t packed_cpu = record_of(packed, 1);
    ASSERT_EQ(le32(packed, packed_cpu + 4), 1u);
    edited = packed;
    put32(edited, packed_cpu + 16, 591);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(edited.data(), edited.size(), &pc), 0) << "raw length 591";
    edited = packed;
    edited[packed_cpu + 16 + 4 + 4] ^= 0xFF;
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(edited.data(), edited.size(), &pc), 0) << "a broken stream";
    pc = 0;
    ASSERT_EQ(boot_state_peek_cpu_pc_buffer(packed.data(), packed.size(), &pc), 1);
    EXPECT_EQ(pc, 0x80010000u);

    // A file load without a name prints "(null)"; a folder is refused by its reason.
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load(nullptr, kBios, kEntry, &cpu_), 0);
    EXPECT_EQ(boot_state_load(dir_.c_str(), kBios, kEntry, &cpu_), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("boot_state: reject — missing (null)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("missing " + dir_), std::string::npos) << err;
    EXPECT_EQ(err.find("bad size"), std::string::npos) << err;
    EXPECT_NE(err.find("boot_state: reject — "), std::string::npos) << err;
    // The file loads, with the resume check given the restored program counter.
    static uint32_t s_resumed;
    s_resumed = 0;
    cpu_.pc = 0;
    ASSERT_EQ(boot_state_load_checked(moved.c_str(), 0x0BAD0B05, 0x80020000, &cpu_, [](uint32_t at) {
                  s_resumed = at;
                  return 1;
              }), 1);
    EXPECT_EQ(s_resumed, 0x80010000u);
    EXPECT_EQ(cpu_.pc, 0x80010000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load_checked(moved.c_str(), 0x0BAD0B05, 0x80020000, &cpu_, [](uint32_t) { return 0; }), 0);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find("boot_state: reject restored resume pc=0x80010000\nboot_state: reject - incomplete, "
                           "duplicate, malformed or unallocatable state (preflight or resume acceptance failed)\n"),
              std::string::npos)
        << refused;
}

// Noise does not compress: the image outgrows the compressed buffer's first
// 2 MiB, which doubles, and the image still loads back to the same bytes.
TEST_F(StateImage, AnImageLargerThanTheFirstBufferGrowsAndLoadsBack)
{
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t n = memory_get_ram_bytes();
    uint32_t x = 0x9E3779B9;
    for (uint32_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ram[i] = uint8_t(x);
    }
    const Bytes image = save();
    ASSERT_GT(image.size(), size_t(2u << 20));
    const Bytes noise(ram, ram + n);
    std::memset(ram, 0, n);
    ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), memory_get_ram_ptr()));
    EXPECT_EQ(save(), image);
}

// What a load needs before it starts, whom it tells, and how it walks records
// it does not know or that are packed.
TEST_F(StateImage, LoadsNotifyTheModsCountAndSkipUnknownRecords)
{
    cpu_.pc = 0x80010000;
    fntrace_restore_game_started(1);
    const Bytes raw = save(true);
    const Bytes packed = save();
    static std::vector<size_t> s_notified;
    static int s_ready;
    s_notified.clear();
    s_ready = 1;
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_notify_loaded = [](const uint8_t*, size_t length) { s_notified.push_back(length); };
    mods.psx_mod_snapshot_ready = [] { return s_ready; };
    mod_snapshot_services_install(&mods);

    fntrace_restore_game_started(0);
    uint64_t gen = g_psx_device_gen;
    ASSERT_EQ(boot_state_load_buffer(packed.data(), packed.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(s_notified, std::vector<size_t>{packed.size()});
    EXPECT_EQ(g_psx_device_gen, gen + 1);
    EXPECT_EQ(fntrace_is_game_started(), 1) << "the image's game-started mark";
    ASSERT_EQ(boot_state_load_buffer_quiet(raw.data(), raw.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(s_notified.size(), 1u) << "a quiet load tells no one";
    EXPECT_EQ(g_psx_device_gen, gen + 2);
    ASSERT_EQ(boot_state_load_buffer_checked(raw.data(), raw.size(), kBios, kEntry, &cpu_, nullptr), 1);
    EXPECT_EQ(s_notified.size(), 2u);
    gen = g_psx_device_gen;

    // Refused before anything: no machine, mods not ready, a refused resume.
    psx_write_word(0x80002000, 0x600D);
    EXPECT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, nullptr), 0);
    s_ready = 0;
    EXPECT_EQ(boot_state_load_buffer(raw.data(), raw.size(), kBios, kEntry, &cpu_), 0);
    s_ready = 1;
    EXPECT_EQ(psx_read_word(0x80002000), 0x600Du);
    EXPECT_EQ(boot_state_load_buffer_checked(raw.data(), raw.size(), kBios, kEntry, &cpu_, [](uint32_t) { return 0; }),
              0);
    EXPECT_EQ(s_notified.size(), 2u);
    EXPECT_EQ(g_psx_device_gen, gen);

    // Records with ids 0 and 33 are passed over, raw or packed.
    auto with_records = [&](std::initializer_list<Bytes> extra) {
        Bytes b = raw;
        for (const Bytes& r : extra) b.insert(b.end(), r.begin(), r.end());
        put32(b, 28, le32(raw, 28) + uint32_t(extra.size()));
        return b;
    };
    // zlib of ten zero bytes, behind the raw length word.
    auto packed_zeros = [](uint32_t claimed) {
        Bytes p(4, 0);
        put32(p, 0, claimed);
        const uint8_t z[] = {0x78, 0x01, 0x63, 0x60, 0x80, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x01};
        p.insert(p.end(), z, z + sizeof z);
        return p;
    };
    struct Case {
        const char* what;
        Bytes image;
        int loads;
    };
    const Case cases[] = {
        {"ids 0 and 33", with_records({record(0, 0, Bytes(3, 1)), record(33, 0, Bytes(40, 2))}), 1},
        {"a packed record of id 33", with_records({record(33, 1, packed_zeros(10))}), 1},
        {"a packed record of 3 bytes", with_records({record(33, 1, Bytes(3, 0))}), 0},
        {"a packed record claiming 0 bytes", with_records({record(33, 1, packed_zeros(0))}), 0},
        {"a packed record one byte short", with_records({record(33, 1, packed_zeros(11))}), 0},
        {"a packed record one byte long", with_records({record(33, 1, packed_zeros(9))}), 0},
        {"a packed record of nothing", [&] {
             Bytes p(4, 0);
             const uint8_t z[] = {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // zlib of no bytes
             p.insert(p.end(), z, z + sizeof z);
             return with_records({record(33, 1, p)});
         }(), 0},
        {"a packed record whose stream is cut short", [&] {
             Bytes p = packed_zeros(10);
             p.resize(p.size() - 2);
             return with_records({record(33, 1, p)});
         }(), 0},
        {"an empty record last", with_records({record(33, 0, Bytes())}), 1},
        {"the pad record repeated last", [&] {
             const size_t pad = record_of(raw, 32);
             return with_records({Bytes(raw.begin() + long(pad), raw.begin() + long(pad) + 16 + 6)});
         }(), 0},
        {"no CPU record", [&] {
             const size_t cpu = record_of(raw, 1);
             Bytes b(raw.begin(), raw.begin() + long(cpu));
             b.insert(b.end(), raw.begin() + long(cpu + 16 + le32(raw, cpu + 8)), raw.end());
             put32(b, 28, le32(raw, 28) - 1);
             return b;
         }(), 0},
        {"flags 2 on a record after every section", with_records({record(33, 2, Bytes(4, 0))}), 0},
        {"a record header cut short", [&] {
             Bytes b = with_records({record(0, 0, Bytes())});
             b.resize(b.size() - 1);
             return b;
         }(), 0},
    };
    for (const Case& c : cases) {
        const test_support::PageEnd at_end(c.image);
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load_buffer(at_end.data(), at_end.size(), kBios, kEntry, &cpu_), c.loads) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("boot_state: reject - incomplete") != std::string::npos, !c.loads) << c.what << err;
    }

    // 256 records at most: the image filled up with empty records of id 0.
    for (uint32_t total : {256u, 257u}) {
        Bytes b = raw;
        for (uint32_t i = le32(raw, 28); i < total; ++i) {
            const Bytes r = record(0, 0, Bytes());
            b.insert(b.end(), r.begin(), r.end());
        }
        put32(b, 28, total);
        EXPECT_EQ(boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &cpu_), total == 256 ? 1 : 0) << total;
    }

    // The packed records of one image inflate to at most 64 MiB together.
    auto packed_record = [&](uint32_t id, uint32_t raw_length) {
        const Bytes zeros(raw_length, 0);
        uLongf n = compressBound(uLong(raw_length));
        Bytes p(4 + n);
        put32(p, 0, raw_length);
        EXPECT_EQ(compress2(p.data() + 4, &n, zeros.data(), uLong(raw_length), 1), Z_OK);
        p.resize(4 + n);
        return record(id, 1, p);
    };
    const Bytes whole = with_records({packed_record(33, 64u << 20)});
    EXPECT_EQ(boot_state_load_buffer(whole.data(), whole.size(), kBios, kEntry, &cpu_), 1) << "64 MiB in one";
    const Bytes half = packed_record(33, 32u << 20);
    const Bytes at_limit = with_records({half, packed_record(0, 32u << 20)});
    EXPECT_EQ(boot_state_load_buffer(at_limit.data(), at_limit.size(), kBios, kEntry, &cpu_), 1) << "64 MiB in all";
    const Bytes over = with_records({half, packed_record(0, (32u << 20) + 1)});
    EXPECT_EQ(boot_state_load_buffer(over.data(), over.size(), kBios, kEntry, &cpu_), 0) << "one byte more";

    // Mods with a layout of their own need their block in the image.
    mods.psx_mod_snapshot_layout_cookie = [] { return 5u; };
    mods.psx_mod_snapshot_layout_cookie_matches = [](uint32_t) { return 1; };
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = nullptr;
        *length = 0;
        return 1;
    };
    mod_snapshot_services_install(&mods);
    const Bytes without_block = save(true);
    EXPECT_EQ(record_of(without_block, 22), 0u);
    EXPECT_EQ(boot_state_load_buffer(without_block.data(), without_block.size(), kBios, kEntry, &cpu_), 0);
}

// After a load the rest of the runtime follows the image: the mods are handed
// their block, overlay watches start over, and a file load tells the mods.
TEST_F(StateImage, ALoadHandsTheModsTheirBlockAndRestartsOverlayWatches)
{
    cpu_.pc = 0x80010000;
    static Bytes s_block, s_read;
    static std::vector<size_t> s_notified;
    s_block = Bytes{1, 2, 3, 4, 5};
    s_read.clear();
    s_notified.clear();
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = static_cast<uint8_t*>(std::malloc(s_block.size()));
        std::memcpy(*buffer, s_block.data(), s_block.size());
        *length = s_block.size();
        return 1;
    };
    mods.psx_mod_snapshot_read = [](const uint8_t* payload, size_t length) {
        s_read.assign(payload, payload + length);
        return 1;
    };
    mods.psx_mod_snapshot_notify_loaded = [](const uint8_t*, size_t length) { s_notified.push_back(length); };
    mod_snapshot_services_install(&mods);
    const Bytes image = save();
    ASSERT_NE(record_of(save(true), 22), 0u);

    s_block = Bytes{9};
    const uint64_t pages = sizeof overlay_page_gen / sizeof overlay_page_gen[0];
    const uint32_t gens = overlay_watch_pagegen_sum(0, 2u << 20);
    ASSERT_EQ(boot_state_load_buffer(image.data(), image.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(s_read, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(overlay_watch_pagegen_sum(0, 2u << 20), gens + uint32_t(std::min<uint64_t>(pages, (2u << 20) / 4096)))
        << "every page's generation moves on";

    // The same image from a file: the mods are told of the whole file.
    const std::string path = dir_ + "/slot.pst";
    write_file(path, image);
    s_notified.clear();
    ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(s_notified, std::vector<size_t>{image.size()});

    // A file of 36 bytes is a header to check, not a bad size; one of 35 is.
    for (size_t n : {35u, 36u}) {
        write_file(path, Bytes(image.begin(), image.begin() + long(n)));
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &cpu_), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("boot_state: reject — bad size " + std::to_string(n) + " for " + path) != std::string::npos,
                  n == 35)
            << err;
    }
}

// A save first brings the machine to one instant: the batched cycles are
// committed, the devices serviced and the sound caught up, so saving again
// after doing that by hand gives the same image.
TEST_F(StateImage, ASaveBringsTheMachineToOneInstantFirst)
{
    cpu_.pc = 0x80010000;
    // A voice playing, so that the sound has something to catch up on.
    psx_write_half(0x1F801DAA, 0x8000);
    psx_write_half(0x1F801C04, 0x1000);
    psx_write_half(0x1F801C06, 0x1000 / 8);
    psx_write_half(0x1F801D88, 1);
    for (const bool batched : {false, true}) {
        psx_cycle_count += 3 * 600000;
        if (batched) g_psx_cyc_batch = 5000;
        const Bytes first = save(true);
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        psx_cyc_batch_flush();
        psx_devices_service_to_now();
        spu_catch_up();
        EXPECT_EQ(save(true), first) << batched;
    }
}

// Saves name their file in full and reused buffers keep their room: a file
// name whose temporary would need 1024 characters is refused, and a buffer of
// at least the image's size is used as it is.
TEST_F(StateImage, FileNamesAtTheLengthLimitAndReusedBuffersOfAnySize)
{
    cpu_.pc = 0x80010000;
    EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, nullptr), 0);
    std::string folder = dir_;
    while (folder.size() < 900) folder += "/" + std::string(100, 'f');
    std::filesystem::create_directories(folder);
    for (size_t length : {1019u, 1020u}) {
        const std::string path = folder + "/" + std::string(length - folder.size() - 1, 'n');
        ASSERT_EQ(path.size(), length);
        EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, path.c_str()), length == 1019 ? 1 : 0) << length;
        EXPECT_EQ(std::filesystem::exists(path), length == 1019) << length;
    }

    const Bytes raw = save(true);
    for (size_t room : {raw.size(), raw.size() + (1u << 20)}) {
        auto* buffer = static_cast<uint8_t*>(std::malloc(room));
        uint8_t* const given = buffer;
        size_t capacity = room, len = 0;
        ASSERT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &capacity, &len), 1) << room;
        EXPECT_EQ(buffer, given) << room;
        EXPECT_EQ(capacity, room) << room;
        EXPECT_EQ(Bytes(buffer, buffer + len), raw) << room;
        std::free(buffer);
    }

    // Mods that hand back a buffer with nothing in it have no block to carry.
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = static_cast<uint8_t*>(std::malloc(8));
        *length = 0;
        return 1;
    };
    mod_snapshot_services_install(&mods);
    const Bytes empty_block = save();
    EXPECT_EQ(le32(empty_block, 4), 17u);
    EXPECT_EQ(record_of(empty_block, 22), 0u);
    EXPECT_EQ(boot_state_load_buffer(empty_block.data(), empty_block.size(), kBios, kEntry, &cpu_), 1);
}

// A fresh raw capture is sized to the image rounded up to 64 KiB, also at the
// step's edges: an image of a whole number of steps, one byte over one, and one
// byte short of one (the mods' block sets the size).
TEST_F(StateImage, ARawCaptureIsSizedToTheImageRoundedUpTo64KiB)
{
    cpu_.pc = 0x80010000;
    static Bytes s_block;
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = static_cast<uint8_t*>(std::malloc(s_block.size()));
        std::memcpy(*buffer, s_block.data(), s_block.size());
        *length = s_block.size();
        return 1;
    };
    mod_snapshot_services_install(&mods);
    s_block.assign(1, 7);
    const size_t base = save(true).size() - 1;  // the image without the block's bytes
    constexpr size_t step = 0x10000;
    for (size_t rest : {size_t(0), size_t(1), step - 1}) {
        s_block.assign((rest + 2 * step - base % step) % step + step, 7);
        uint8_t* buffer = nullptr;
        size_t capacity = 0, len = 0;
        ASSERT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &capacity, &len), 1) << rest;
        EXPECT_EQ(len % step, rest);
        EXPECT_EQ(capacity, (len + step - 1) / step * step) << rest;
        std::free(buffer);
    }
}

namespace {

class StateImageDeathTest : public savestate_test::Machine {};

uint32_t fnv1a(const char* s)
{
    uint32_t h = 0x811C9DC5;
    for (; *s; ++s) h = (h ^ uint8_t(*s)) * 0x01000193;
    return h;
}

}  // namespace

// The pad-command model named in the environment is part of the layout cookie,
// read once per process: an image made under another model is refused.
TEST_F(StateImageDeathTest, ThePadCommandModelChangesTheLayoutCookie)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing before the statement may read the cookie: the child runs this body again.
    for (const char* model : {"", "a", "\xE9ventail-2"}) {
        EXPECT_EXIT(
            {
                ::setenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", model, 1);
                const uint32_t base = g_mod_snapshot_services.psx_mod_snapshot_layout_cookie() ^
                                      psx_mod_memory_layout_cookie() ^ 0x1217A2D9u;
                const uint32_t want = *model ? base ^ fnv1a(model) : base;
                Bytes image = save();
                const bool saved_with_it = le32(image, 32) == want;
                put32(image, 32, base);  // as made without the model
                char message[256];
                const int accepted =
                    boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, message, sizeof message);
                const bool ok = boot_state_layout_cookie() == want && saved_with_it && accepted == !*model &&
                                (!*model || std::string(message) ==
                                                "enhancement_memory_layout_or_execution_profile_or_host_provider");
                std::exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << model;
    }
}

// The game-start capture saves under the name exactly as prepared, here a
// relative one-letter name in a fresh process's own folder: unprepared or
// fired, nothing of an earlier name is left to save under.
TEST_F(StateImageDeathTest, TheGameStartCaptureSavesUnderTheNameAsPrepared)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_.pc = 0x80010000;
            if (::chdir(dir_.c_str()) != 0) std::exit(9);
            boot_state_set_capture("s.pst", kBios, kEntry);
            boot_state_set_capture(nullptr, kBios, kEntry);
            if (boot_state_trigger_capture(&cpu_) != 0 || !std::filesystem::is_empty(".")) std::exit(1);
            boot_state_set_capture("s", kBios, kEntry);
            if (boot_state_trigger_capture(&cpu_) != 1 || !std::filesystem::exists("s")) std::exit(2);
            std::filesystem::remove("s");
            boot_state_set_capture("s.pst", kBios, kEntry);
            if (boot_state_trigger_capture(&cpu_) != 1 || !std::filesystem::exists("s.pst")) std::exit(3);
            std::filesystem::remove("s.pst");
            if (boot_state_trigger_capture(&cpu_) != 0 || !std::filesystem::is_empty(".")) std::exit(4);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// The game's PC table is loaded once, when an image of a started game is
// loaded while the game is not marked started (a fresh process: it closes once).
TEST_F(StateImageDeathTest, AStartedGamesImageLoadsThePcTableOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_.pc = 0x80010000;
            fntrace_restore_game_started(0);
            const Bytes before = save();
            fntrace_restore_game_started(1);
            const Bytes started = save();
            auto closed = [] {
                DirtyBootPhaseRecord r{};
                dirty_ram_pc_table_preload(&r);
                return r.closed;
            };
            auto load = [&](const Bytes& b) { return boot_state_load_buffer(b.data(), b.size(), kBios, kEntry, &cpu_); };
            fntrace_restore_game_started(0);
            if (load(before) != 1 || closed()) std::exit(1);  // the image's game had not started
            fntrace_restore_game_started(1);
            if (load(started) != 1 || closed()) std::exit(2);  // already marked started
            fntrace_restore_game_started(0);
            if (load(started) != 1 || !closed() || !fntrace_is_game_started()) std::exit(3);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A save needs somewhere to put the image, a machine, and mods that are ready
// and give their block; a refused save hands back nothing, or the caller's
// buffer untouched.
TEST_F(StateImage, SavesRefusedBeforeAnyImageIsMade)
{
    static int s_ready, s_capture_ok;
    s_ready = 1;
    s_capture_ok = 1;
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    mods.psx_mod_snapshot_ready = [] { return s_ready; };
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = nullptr;
        *length = 0;
        return s_capture_ok;
    };
    mod_snapshot_services_install(&mods);

    uint8_t* out = reinterpret_cast<uint8_t*>(&s_ready);
    size_t len = 7;
    EXPECT_EQ(boot_state_save_buffer(&cpu_, kBios, kEntry, nullptr, &len), 0);
    EXPECT_EQ(boot_state_save_buffer(&cpu_, kBios, kEntry, &out, nullptr), 0);
    EXPECT_EQ(boot_state_save_buffer_raw(&cpu_, kBios, kEntry, nullptr, &len), 0);
    EXPECT_EQ(boot_state_save_buffer_raw(&cpu_, kBios, kEntry, &out, nullptr), 0);
    uint8_t* buffer = nullptr;
    size_t capacity = 64;
    EXPECT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &capacity, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, nullptr, &capacity, &len), 0);
    EXPECT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, nullptr, &len), 0);
    capacity = 0;
    EXPECT_EQ(boot_state_capture_raw(&cpu_, kBios, kEntry, &buffer, &capacity, nullptr), 0);
    EXPECT_EQ(buffer, nullptr);

    const std::string path = dir_ + "/refused.pst";
    for (int why = 0; why < 3; ++why) {
        CPUState* cpu = why == 0 ? nullptr : &cpu_;
        s_ready = why != 1;
        s_capture_ok = why != 2;
        out = reinterpret_cast<uint8_t*>(&s_ready);
        len = 7;
        EXPECT_EQ(boot_state_save_buffer(cpu, kBios, kEntry, &out, &len), 0) << why;
        EXPECT_EQ(out, nullptr) << why;
        EXPECT_EQ(len, 0u) << why;
        out = reinterpret_cast<uint8_t*>(&s_ready);
        len = 7;
        EXPECT_EQ(boot_state_save_buffer_raw(cpu, kBios, kEntry, &out, &len), 0) << why;
        EXPECT_EQ(out, nullptr) << why;
        EXPECT_EQ(len, 0u) << why;
        std::vector<uint8_t> mine(100, 0xA5);
        buffer = mine.data();
        capacity = mine.size();
        len = 7;
        EXPECT_EQ(boot_state_capture_raw(cpu, kBios, kEntry, &buffer, &capacity, &len), 0) << why;
        EXPECT_EQ(buffer, mine.data()) << why;
        EXPECT_EQ(capacity, 100u) << why;
        EXPECT_EQ(len, 0u) << why;
        EXPECT_EQ(mine, std::vector<uint8_t>(100, 0xA5)) << why;
        EXPECT_EQ(boot_state_save(cpu, kBios, kEntry, path.c_str()), 0) << why;
        EXPECT_FALSE(std::filesystem::exists(path)) << why;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The reasons are cut to the caller's buffer at any size exactly as the whole
// text would be; sizes at the limits are accepted.
TEST_F(StateImage, HeaderCheckMessagesAtEveryBufferSizeAndSizeLimits)
{
    Bytes image = save();
    put32(image, 0, 0x11223344);
    put32(image, 8, 0);
    put32(image, 24, 20);
    const std::string full = "magic=11223344(want 50535842),bios=00000000(want 1234ABCD),codegen_ver=20(want 19)";
    for (size_t size = 1; size <= full.size() + 2; ++size) {
        std::vector<char> message(size + 8, 'X');
        EXPECT_EQ(boot_state_check_buffer(image.data(), image.size(), kBios, kEntry, message.data(), size), 0);
        EXPECT_EQ(std::string(message.data()), full.substr(0, size - 1)) << size;
        EXPECT_EQ(message[size], 'X') << "nothing past the buffer, size " << size;
    }
    char message[256];
    EXPECT_EQ(boot_state_check_buffer(nullptr, 100, kBios, kEntry, message, sizeof message), 0);
    EXPECT_STREQ(message, "missing_or_truncated");
    // The header alone, and an image of exactly 64 MiB, pass the header check.
    const Bytes good = save();
    Bytes header(good.begin(), good.begin() + 36);
    EXPECT_EQ(boot_state_check_buffer(header.data(), header.size(), kBios, kEntry, message, sizeof message), 1)
        << message;
    header.resize(64u << 20);
    EXPECT_EQ(boot_state_check_buffer(header.data(), header.size(), kBios, kEntry, message, sizeof message), 1)
        << message;
}

// An image made in one main-RAM size is refused in the other, naming both.
TEST_F(StateImage, MainRamSizeIsPartOfTheLayout)
{
    const Bytes two = save();
    psx_mod_set_main_ram_8mb(1);
    machine_memory_init_file(bios_);
    ASSERT_EQ(psx_ram_8mb_active(), 1);
    char message[256];
    EXPECT_EQ(boot_state_check_buffer(two.data(), two.size(), kBios, kEntry, message, sizeof message), 0);
    EXPECT_STREQ(message, "main_ram=2MiB(want 8MiB)");
    const Bytes eight = save();
    EXPECT_EQ(le32(eight, 32) ^ le32(two, 32), 0x384D4252u);
    EXPECT_EQ(boot_state_check_buffer(eight.data(), eight.size(), kBios, kEntry, message, sizeof message), 1);
    psx_ram_reset_size_request();
    machine_memory_init_file(bios_);
    EXPECT_EQ(boot_state_check_buffer(eight.data(), eight.size(), kBios, kEntry, message, sizeof message), 0);
    EXPECT_STREQ(message, "main_ram=8MiB(want 2MiB)");
}

// The peek walks records as they are given: the count and the image's end stop
// it, other records are stepped over, and the CPU record must be exactly the
// CPU's size, raw or inflated.
TEST(StateImagePeek, WalksToTheCpuRecordOfAHandMadeImage)
{
    auto image = [](uint32_t count, std::initializer_list<Bytes> records) {
        Bytes b(36, 0);
        put32(b, 28, count);
        for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
        return b;
    };
    auto packed = [](const Bytes& raw, uint32_t claimed) {
        uLongf n = compressBound(uLong(raw.size()));
        Bytes p(4 + n);
        put32(p, 0, claimed);
        EXPECT_EQ(compress2(p.data() + 4, &n, raw.data(), uLong(raw.size()), 1), Z_OK);
        p.resize(4 + n);
        return p;
    };
    Bytes cpu(592, 0);
    put32(cpu, 128, 0x80012340);
    const Bytes other = record(2, 0, Bytes(10, 7));
    struct Case {
        const char* what;
        Bytes image;
        uint32_t pc;  // 0 = refused
    };
    Bytes sixty_four = image(1, {record(1, 0, cpu)});
    sixty_four.resize(64u << 20);
    const Case cases[] = {
        {"CPU second", image(2, {other, record(1, 0, cpu)}), 0x80012340},
        {"count stops before the CPU", image(1, {other, record(1, 0, cpu)}), 0},
        {"no count", image(0, {record(1, 0, cpu)}), 0},
        {"the first record runs past the end", [&] {
             Bytes b = image(2, {other, record(1, 0, cpu)});
             put32(b, 36 + 8, uint32_t(b.size()));
             return b;
         }(), 0},
        {"count beyond the records", image(3, {other}), 0},
        {"the CPU record one byte short", image(1, {record(1, 0, Bytes(591, 0))}), 0},
        {"packed CPU", image(2, {other, record(1, 1, packed(cpu, 592))}), 0x80012340},
        {"packed, 3 bytes", image(1, {record(1, 1, Bytes{0x50, 0x02, 0})}), 0},
        {"packed 591 bytes claiming 592", image(1, {record(1, 1, packed(Bytes(591, 1), 592))}), 0},
        {"packed 593 bytes claiming 592", image(1, {record(1, 1, packed(Bytes(593, 1), 592))}), 0},
        {"flags 2", image(1, {record(1, 2, cpu)}), 0},
        {"a packed CPU under flags 2", image(1, {record(1, 2, packed(cpu, 592))}), 0},
        {"a packed CPU whose stream is cut short", [&] {
             Bytes p = packed(cpu, 592);
             p.resize(p.size() - 2);
             return image(1, {record(1, 1, p)});
         }(), 0},
        {"an image of exactly 64 MiB", sixty_four, 0x80012340},
    };
    for (const Case& c : cases) {
        uint32_t pc = 0xFFFFFFFF;
        // At the end of readable memory, so that a read past the image faults.
        const test_support::PageEnd at_end(c.image);
        EXPECT_EQ(boot_state_peek_cpu_pc_buffer(at_end.data(), at_end.size(), &pc), c.pc ? 1 : 0) << c.what;
        if (c.pc) {
            EXPECT_EQ(pc, c.pc) << c.what;
        }
    }
    const Bytes good = image(1, {record(1, 0, cpu)});
    uint32_t pc = 0;
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(good.data(), good.size(), nullptr), 0);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(nullptr, good.size(), &pc), 0);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(good.data(), 35, &pc), 0);
    sixty_four.push_back(0);
    EXPECT_EQ(boot_state_peek_cpu_pc_buffer(sixty_four.data(), sixty_four.size(), &pc), 0) << "64 MiB + 1";
}
