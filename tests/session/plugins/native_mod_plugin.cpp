// Native code of test mods, preloaded into the program; they reach the
// program's mod interface by name, so a process that is not the program
// ignores them.
//  - "test.resident": each VBlank offers the drive, from a resident pack of
//    DEMO.EXE, the sector it is about to deliver; the boot takes those sectors
//    as if they came from the disc.
//  - "test.pad-source": a controller source holding Down.
//  - "test.pad-transform": a pad transform that adds Right to the pad word.
//  - "test.cycle-gate": opens the guest cycle scale's mod gate.
//  - "test.cycle-report": reports the cycle scale in force at the first VBlank.
//  - "test.immediate-choice": picks the first value of immediate selector 1.
//  - "test.wide-view": each VBlank anchors the native-wide view 20 columns
//    right of centre.
//  - "test.nclip-sites": lists native-wide NCLIP sites, one that the program
//    takes and one that it refuses.
//  - "test.fmv-skip": switches automatic FMV skipping on.
//  - "test.stick-schedule": counts VBlanks and gives port 0, through a pad
//    transform, the sticks PSX_TEST_STICKS schedules: "FROM:LX,LY,RX,RY;..."
//    holds each set from VBlank FROM on (buttons as the pad has them).
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mods/mod_resident.h"
#include "runtime/devices/input/pad_ext.h"

namespace {

template <typename F>
F lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

using Register = int (*)(const char*, void (*)());
using Prepare = const PSXResidentPack* (*)(const PSXResidentSpec*);
using FileLba = uint32_t (*)(const PSXResidentPack*, uint32_t);
using File = const uint8_t* (*)(const PSXResidentPack*, uint32_t, uint32_t*, uint32_t*);
using FindLba = const uint8_t* (*)(const PSXResidentPack*, uint32_t, uint32_t, uint32_t*);
using FeedSector = int32_t (*)(int32_t, const uint8_t*);
using CompleteRead = int32_t (*)(uint32_t, const uint8_t*, int32_t, int32_t);

constexpr uint16_t kDown = 0x0040, kRight = 0x0020;

struct Resident {
    bool tried = false;
    const PSXResidentPack* pack = nullptr;
    uint32_t lba = 0, sectors = 0;
    int fed = 0;
} s_resident;

void feed_resident_sector()
{
    static const FeedSector feed = lookup<FeedSector>("psx_mod_resident_cd_sector");
    static const FindLba find = lookup<FindLba>("psx_resident_find_lba");
    Resident& r = s_resident;
    if (!r.tried) {
        r.tried = true;
        std::printf("test mod: resident entries %s\n",
                    feed && lookup<CompleteRead>("psx_mod_resident_cd_read") ? "found" : "missing");
        static const PSXResidentFileSpec files[1] = {{"DEMO.EXE", 0, nullptr}};
        PSXResidentSpec spec{};
        spec.struct_size = sizeof spec;
        spec.title = "resident-test";
        spec.format = "test";
        spec.files = files;
        spec.file_count = 1;
        if (const Prepare prepare = lookup<Prepare>("psx_resident_prepare")) r.pack = prepare(&spec);
        if (r.pack) {
            uint32_t stored = 0;
            lookup<File>("psx_resident_file")(r.pack, 0, nullptr, &stored);
            r.lba = lookup<FileLba>("psx_resident_file_lba")(r.pack, 0);
            r.sectors = stored / 2048;
        }
        std::printf("test mod: resident DEMO.EXE at %u, %u sectors\n", r.lba, r.sectors);
        std::fflush(stdout);
    }
    if (!r.pack || !feed || !find) return;
    for (uint32_t i = 0; i < r.sectors; ++i) {
        uint32_t file = 0;
        const uint8_t* bytes = find(r.pack, r.lba + i, 2048, &file);
        if (!bytes || !feed(int32_t(r.lba + i), bytes)) continue;
        std::printf("test mod: resident sector %u fed (%d)\n", r.lba + i, ++r.fed);
        std::fflush(stdout);
        break;
    }
}

int hold_down(PSXModControllerState* out)
{
    *out = PSXModControllerState{28, uint32_t(0xFFFF & ~kDown), 128, 128, 128, 128, 0};
    return 1;
}

void install_source()
{
    using SetSource = int (*)(int, int (*)(PSXModControllerState*));
    const int ok = lookup<SetSource>("psx_mod_set_controller_source")(0, hold_down);
    std::printf("test mod: controller source %d\n", ok);
    std::fflush(stdout);
}

struct PadTransform {
    uint32_t struct_size, allowed_types, initial_type, reserved;
    int (*callback)(const PSXModPadFrame* frame, PSXModPadOutput* out);
};

int add_right(const PSXModPadFrame* frame, PSXModPadOutput* out)
{
    out->buttons = frame->buttons & ~uint32_t(kRight);
    return 1;
}

void install_transform()
{
    using SetTransform = int (*)(int, const PadTransform*);
    const PadTransform xf{24, 0xF, 0, 0, add_right};
    const int ok = lookup<SetTransform>("psx_mod_set_pad_transform")(0, &xf);
    std::printf("test mod: pad transform %d\n", ok);
    std::fflush(stdout);
}

void open_cycle_gate() { lookup<void (*)(int32_t)>("psx_mod_set_guest_cycle_scale_gate")(1); }

void report_cycle_scale()
{
    static bool reported = false;
    if (reported) return;
    reported = true;
    std::printf("test mod: cycle scale %u\n", lookup<uint32_t (*)()>("psx_mod_guest_cycle_scale")());
    std::fflush(stdout);
}

void choose_immediate()
{
    using SetSelector = int32_t (*)(uint32_t, uint32_t);
    const int32_t ok = lookup<SetSelector>("psx_mod_set_immediate_selector")(1, 1);
    std::printf("test mod: immediate selector 1 -> %d\n", ok);
    std::fflush(stdout);
}

void anchor_view_right()
{
    using SetAnchor = void (*)(int, int);
    static const SetAnchor set = lookup<SetAnchor>("psx_mod_set_widescreen_view_anchor");
    if (set) set(1, 20);
}

void install_nclip_sites()
{
    using SetSites = int32_t (*)(const uint32_t*, const uint32_t*, int32_t);
    const SetSites sites = lookup<SetSites>("psx_mod_set_native_wide_nclip_sites");
    const SetSites zero = lookup<SetSites>("psx_mod_set_native_wide_nclip_zero_sites");
    if (!sites || !zero) {
        std::printf("test mod: nclip setters missing\n");
        std::fflush(stdout);
        return;
    }
    const uint32_t at = 0x80010000, bltz = 0x04800004, addu = 0x00851021, blez = 0x18800003;
    const int32_t refused = sites(&at, &addu, 1);
    const int32_t taken = sites(&at, &bltz, 1);
    const int32_t zero_taken = zero(&at, &blez, 1);
    std::printf("test mod: nclip sites %d %d, zero sites %d\n", taken, refused, zero_taken);
    std::fflush(stdout);
}

void skip_movies()
{
    using SetSkip = int (*)(int);
    if (const SetSkip set = lookup<SetSkip>("psx_mod_set_auto_skip_fmv")) set(1);
}

struct StickSet {
    uint32_t from;
    uint32_t sticks[4];
};
std::vector<StickSet> s_stick_sets;
uint32_t s_vblanks = 0;

int scheduled_sticks(const PSXModPadFrame* frame, PSXModPadOutput* out)
{
    out->buttons = frame->buttons;
    const StickSet* now = nullptr;
    for (const StickSet& s : s_stick_sets)
        if (s.from <= s_vblanks) now = &s;
    if (!now) return 0;
    out->pad_type = 1;
    out->lx = now->sticks[0], out->ly = now->sticks[1], out->rx = now->sticks[2], out->ry = now->sticks[3];
    return 1;
}

void count_vblank_with_sticks()
{
    if (s_vblanks++ > 0) return;
    for (const char* at = std::getenv("PSX_TEST_STICKS"); at && *at;) {
        StickSet s{};
        char* end = nullptr;
        s.from = uint32_t(std::strtoul(at, &end, 10));
        for (uint32_t& v : s.sticks) v = uint32_t(std::strtoul(end + 1, &end, 10));
        s_stick_sets.push_back(s);
        at = *end ? end + 1 : end;
    }
    using SetTransform = int (*)(int, const PadTransform*);
    const PadTransform xf{24, 0xF, 1, 0, scheduled_sticks};
    const int ok = lookup<SetTransform>("psx_mod_set_pad_transform")(0, &xf);
    std::printf("test mod: stick schedule of %zu sets %d\n", s_stick_sets.size(), ok);
    std::fflush(stdout);
}

__attribute__((constructor)) void register_plugins()
{
    if (auto vblank = lookup<Register>("psx_mod_register_vblank_plugin")) {
        vblank("test.resident", feed_resident_sector);
        vblank("test.cycle-report", report_cycle_scale);
        vblank("test.wide-view", anchor_view_right);
        vblank("test.stick-schedule", count_vblank_with_sticks);
    }
    if (auto activation = lookup<Register>("psx_mod_register_activation_plugin")) {
        activation("test.pad-source", install_source);
        activation("test.pad-transform", install_transform);
        activation("test.cycle-gate", open_cycle_gate);
        activation("test.immediate-choice", choose_immediate);
        activation("test.nclip-sites", install_nclip_sites);
        activation("test.fmv-skip", skip_movies);
    }
}

}  // namespace
