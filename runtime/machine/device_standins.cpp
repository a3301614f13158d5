#include "runtime/machine/device_standins.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/disc/disc_image_reader.h"

namespace {

std::unique_ptr<PS1::ISOReader> s_disc;
int32_t (*s_exception_probe)(void) = nullptr;
std::vector<std::string> s_roster;
int32_t s_selected = 0;
int32_t s_game_speed = 1;
int32_t s_instant_rate = 16;

constexpr int32_t kRosterMax = 8;
constexpr size_t kRosterPathMax = 1024;

// An idle device reads 0 and ignores writes at the widths its registers
// decode; other widths are open bus, as on the console.
template <uint32_t Widths>
uint32_t idle_read(uint32_t, uint32_t width)
{
    return (Widths & width) ? 0 : io_open_read();
}

template <uint32_t Widths>
void idle_write(uint32_t, uint32_t, uint32_t width)
{
    if (!(Widths & width)) io_open_write();
}

constexpr uint32_t BYTE = 1, HALF = 2, WORD = 4;

void register_idle(const PsxIoDevice& d) { psx_io_register(&d); }

}  // namespace

extern "C" {

void mdec_init(void)
{
    static const PsxIoDevice io = {"movie decoder (idle)", io::MDEC_BASE, io::MDEC_LAST, idle_read<BYTE | HALF | WORD>,
                                   idle_write<BYTE | HALF | WORD>};
    register_idle(io);
}

void spu_shadow_set_enabled(int32_t) {}

void cdrom_init(const char* image_path)
{
    static const PsxIoDevice io = {"CD-ROM (idle)", io::CDROM_BASE, io::CDROM_LAST, idle_read<BYTE | WORD>,
                                   idle_write<BYTE | WORD>};
    register_idle(io);
    s_disc.reset();
    if (!image_path || !*image_path) return;
    auto reader = std::make_unique<PS1::ISOReader>();
    if (reader->Open(image_path)) s_disc = std::move(reader);
}

int32_t cdrom_has_disc(void) { return s_disc && s_disc->IsOpen() ? 1 : 0; }

void cdrom_set_exception_probe(int32_t (*probe)(void)) { s_exception_probe = probe; }

void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected)
{
    s_roster.clear();
    for (int32_t i = 0; paths && i < std::min(count, kRosterMax); ++i)
        if (paths[i] && std::string(paths[i]).size() < kRosterPathMax) s_roster.emplace_back(paths[i]);
    s_selected = (selected >= 1 && selected <= int32_t(s_roster.size())) ? selected : 0;
}

int32_t cdrom_disc_roster_count(void) { return int32_t(s_roster.size()); }
int32_t cdrom_disc_selected(void) { return s_selected; }
void cdrom_set_game_speed(int32_t divisor) { s_game_speed = divisor; }
void cdrom_set_instant_rate(int32_t sectors_per_frame)
{
    if (sectors_per_frame >= 1 && sectors_per_frame <= 4096) s_instant_rate = sectors_per_frame;
}
int32_t cdrom_get_instant_rate(void) { return s_instant_rate; }

}  // extern "C"
