#pragma once
// The CD-ROM controller driven through its registers as a guest would, with the
// guest clock advanced event by event the way the device scheduler does it,
// and small raw disc images written for each test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/bus/halt.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "tests/config/temp_tree.h"
#include "tests/devices_cdrom/cd_audio_recorder.h"

namespace cd_test {

constexpr uint32_t REG0 = 0x1F801800, REG1 = 0x1F801801, REG2 = 0x1F801802, REG3 = 0x1F801803;
constexpr uint32_t MAX_STEP = 16384;  // the scheduler never waits longer between services
constexpr uint64_t START_CYCLE = 1000000;
constexpr int RAW = 2352;

using Bytes = std::vector<uint8_t>;

inline uint8_t bcd(int v) { return uint8_t(v / 10 * 16 + v % 10); }

// The user data of a test data sector: its LBA, then a pattern of it (and of the disc's salt).
inline uint8_t data_byte(int32_t lba, int i, uint8_t salt = 0)
{
    if (i < 4) return uint8_t(uint32_t(lba) >> (8 * i));
    return uint8_t((lba * 7 + i) ^ salt);
}

// A raw Mode 2 Form 1 data sector at lba.
inline Bytes data_sector(int32_t lba, uint8_t submode = 0x08, uint8_t salt = 0)
{
    Bytes s(RAW, 0);
    s[0] = 0;
    for (int i = 1; i < 11; ++i) s[size_t(i)] = 0xFF;
    const int a = lba + 150;
    s[12] = bcd(a / 4500), s[13] = bcd((a / 75) % 60), s[14] = bcd(a % 75), s[15] = 2;
    for (int k = 0; k < 2; ++k) s[size_t(16 + 4 * k)] = 1, s[size_t(18 + 4 * k)] = submode;
    for (int i = 0; i < 2048; ++i) s[size_t(24 + i)] = data_byte(lba, i, salt);
    return s;
}

inline void append(std::ofstream& f, const Bytes& b) { f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size())); }

// A one-track raw data disc of `sectors` sectors; returns its cue sheet.
inline std::string make_data_disc(const TempTree& tree, int sectors, const std::string& name = "data",
                                  uint8_t salt = 0)
{
    {
        std::ofstream f(tree.path(name + ".bin"), std::ios::binary);
        for (int lba = 0; lba < sectors; ++lba) append(f, data_sector(lba, 0x08, salt));
    }
    return tree.write(name + ".cue", "FILE \"" + name + ".bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n")
        .string();
}

// The stereo sample pair of frame i of the test audio track.
inline int16_t audio_sample(int i, int channel) { return int16_t((i * 37 + channel * 1000) % 20000 - 10000); }

// A data track of `data` sectors followed by an audio track of `audio` sectors.
inline std::string make_mixed_disc(const TempTree& tree, int data, int audio)
{
    {
        std::ofstream f(tree.path("mixed.bin"), std::ios::binary);
        for (int lba = 0; lba < data; ++lba) append(f, data_sector(lba));
        Bytes pcm(size_t(audio) * RAW);
        for (int i = 0; i < audio * 588; ++i)
            for (int c = 0; c < 2; ++c) {
                const uint16_t v = uint16_t(audio_sample(i, c));
                pcm[size_t(4 * i + 2 * c)] = uint8_t(v), pcm[size_t(4 * i + 2 * c + 1)] = uint8_t(v >> 8);
            }
        append(f, pcm);
    }
    const int a = data;
    char index[16];
    std::snprintf(index, sizeof index, "%02d:%02d:%02d", a / 4500, (a / 75) % 60, a % 75);
    return tree
        .write("mixed.cue", std::string("FILE \"mixed.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                         "  TRACK 02 AUDIO\n    INDEX 01 ") +
                                index + "\n")
        .string();
}

#ifdef XA_REFERENCE_DIR  // only the CD-ROM tests build the reference discs
// The XA reference discs and the audio they must decode to, made once at
// build time by xa_reference.py, copied into the test's own tree.
inline void copy_xa_reference(const TempTree& tree)
{
    for (const char* name : {"xa.bin", "xa_expected.pcm", "xa_streams.bin", "xa_streams_expected.pcm"}) {
        std::error_code ec;
        std::filesystem::copy_file(std::filesystem::path(XA_REFERENCE_DIR) / name, tree.path(name),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
}
#endif

// A CD clock tape file of the given words (count may lie about their number).
inline void write_tape(const std::filesystem::path& p, const std::vector<uint32_t>& words, uint32_t count,
                       bool extra = false)
{
    std::ofstream f(p, std::ios::binary);
    f.write("PSX-CD-RNG1\0\0\0\0\0", 16);
    f.write(reinterpret_cast<const char*>(&count), 4);
    f.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    if (extra) f.put('\0');
}

inline std::vector<uint32_t> tape_words(uint32_t n, uint32_t seed)
{
    std::vector<uint32_t> w(n);
    for (uint32_t i = 0; i < n; ++i) w[i] = seed = seed * 1664525u + 1013904223u;
    return w;
}

// The switches of the reference clock with the given tape, and more.
inline void set_clocked_env(const std::string& tape, std::initializer_list<std::pair<const char*, const char*>> more = {})
{
    ::setenv("PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2", 1);
    ::setenv("PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2", 1);
    ::setenv("PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline", 1);
    ::setenv("PSX_CD_SOURCE_CLOCK_TAPE", tape.c_str(), 1);
    for (const auto& [name, value] : more) ::setenv(name, value, 1);
}

// Clears every CD-ROM timing-model switch so a test starts from the default drive.
inline void clear_model_env()
{
    for (const char* v : {"PSX_CD_FIRMWARE_MODEL", "PSX_CD_XA_EOF_MODEL", "PSX_CD_COLD_STATUS_MODEL",
                          "PSX_CD_TOC_SEEK_MODEL", "PSX_CD_EXPLICIT_SEEK_MODEL", "PSX_CD_READ_START_MODEL",
                          "PSX_CD_DRIVE_MODEL", "PSX_CD_INIT_DRAW_ORDER", "PSX_CD_CDDA_MODEL", "PSX_CD_DMA_MODEL",
                          "PSX_CD_TRAY_MODEL", "PSX_CD_SOURCE_CLOCK_TAPE", "PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION"})
        ::unsetenv(v);
}

// The drive as the guest sees it.
class Drive {
public:
    // Powers on with the image at path (empty: no disc); false when set-up halted.
    bool power_on(const std::string& path)
    {
        interrupts_init();
        psx_cycle_count = START_CYCLE;
        g_psx_cyc_batch = 0;
        cd_audio_recording_clear();
        g_disc_speed_divisor = 1;
        if (power_on_status(path) != 0) return false;
        identity_volume();
        return true;
    }

    // The volume matrix outlives a power-on: each test's drive starts from the
    // identity, as in a fresh process, set through the registers as a game sets it.
    void identity_volume()
    {
        select(2);
        cdrom_write(REG2, 0x80);  // left to left
        cdrom_write(REG3, 0x00);  // left to right
        select(3);
        cdrom_write(REG1, 0x80);  // right to right
        cdrom_write(REG2, 0x00);  // right to left
        cdrom_write(REG3, 0x20);  // apply
        select(0);
    }

    // cdrom_init as the host runs it: the status of the halt that ended it, 0 when none.
    static int power_on_status(const std::string& path)
    {
        psx_halt_clear();
        return psx_run_catching_halts([](void* p) { cdrom_init(static_cast<const std::string*>(p)->c_str()); },
                                      const_cast<std::string*>(&path));
    }

    void select(int index) { cdrom_write(REG0, uint32_t(index)); }

    void command(uint8_t cmd, std::initializer_list<uint8_t> params = {})
    {
        select(0);
        for (uint8_t p : params) cdrom_write(REG2, p);
        cdrom_write(REG1, cmd);
    }

    uint8_t status() { return cdrom_read(REG0); }

    uint8_t flag()
    {
        select(1);
        const uint8_t f = cdrom_read(REG3) & 7;
        select(0);
        return f;
    }

    void ack()
    {
        select(1);
        cdrom_write(REG3, 0x1F);
        select(0);
    }

    Bytes response()
    {
        Bytes r;
        while (cdrom_read(REG0) & 0x20) r.push_back(cdrom_read(REG1));
        return r;
    }

    bool line_raised() const { return (interrupts_get_stat() & 4) != 0; }
    void clear_line() { interrupts_acknowledge(~4u, 0xFFFFFFFFu); }

    uint64_t now() const { return psx_cycle_count; }

    // Advances the guest clock by n cycles in scheduler-sized steps.
    void run(uint64_t n)
    {
        while (n) {
            uint32_t d = cdrom_cycles_to_irq(0xFFFFFFFFu);
            d = std::min<uint32_t>(d == 0 ? 1 : d, MAX_STEP);
            const uint32_t step = uint32_t(std::min<uint64_t>(d, n));
            psx_cycle_count += step;
            cdrom_advance(step);
            n -= step;
        }
    }

    // Runs until interrupt line 2 is raised (then lowers it); the cycle it rose, or 0 after limit cycles.
    uint64_t run_until_line(uint64_t limit = 200000000)
    {
        const uint64_t end = now() + limit;
        while (!line_raised()) {
            if (now() >= end) return 0;
            uint32_t d = cdrom_cycles_to_irq(0xFFFFFFFFu);
            d = std::min<uint32_t>(d == 0 ? 1 : d, MAX_STEP);
            psx_cycle_count += d;
            cdrom_advance(d);
        }
        clear_line();
        return now();
    }

    // Answer of a command: waits for its interrupt, returns {type, bytes} and acknowledges it.
    std::pair<uint8_t, Bytes> answer()
    {
        run_until_line(10000000);
        const uint8_t f = flag();
        Bytes r = response();
        ack();
        return {f, r};
    }

    // The 2048 data bytes of the current sector through the DMA word path.
    Bytes take_sector_by_dma()
    {
        select(0);
        cdrom_write(REG3, 0x00);
        cdrom_write(REG3, 0x80);
        Bytes out;
        const uint32_t words = cdrom_dma_sector_word_count();
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t w = cdrom_dma_read();
            for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
        }
        return out;
    }

    void setloc(int32_t lba)
    {
        const int a = lba + 150;
        command(0x02, {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)});
        answer();
    }

    // Starts ReadN at lba and takes its first sector by DMA; the read goes on.
    Bytes take_first_sector(int32_t lba)
    {
        setloc(lba);
        command(0x06);
        answer();
        run_until_line();
        response();
        Bytes data = take_sector_by_dma();
        ack();
        return data;
    }

    // Reads one sector at lba with ReadN and pauses: its data as DMA takes it.
    Bytes read_sector(int32_t lba)
    {
        setloc(lba);
        command(0x06);
        answer();
        run_until_line();
        Bytes data = flag() == 1 ? (response(), take_sector_by_dma()) : Bytes{};
        ack();
        command(0x09);
        answer();
        answer();
        return data;
    }

    CdromDebugSnapshot snapshot()
    {
        CdromDebugSnapshot snap;
        cdrom_debug_snapshot(&snap);
        return snap;
    }
};

inline Bytes bytes(std::initializer_list<uint8_t> b) { return Bytes(b); }

}  // namespace cd_test
