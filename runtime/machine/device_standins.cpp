#include "runtime/machine/device_standins.h"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"

namespace {

std::vector<std::string> s_roster;
int32_t s_selected = 0;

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

void spu_init(void)
{
    static const PsxIoDevice io = {"sound processor (idle)", io::SPU_BASE, io::SPU_LAST, idle_read<HALF | WORD>,
                                   idle_write<HALF | WORD>};
    register_idle(io);
}

void spu_shadow_set_enabled(int32_t) {}

void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected)
{
    s_roster.clear();
    for (int32_t i = 0; paths && i < std::min(count, kRosterMax); ++i)
        if (paths[i] && std::string(paths[i]).size() < kRosterPathMax) s_roster.emplace_back(paths[i]);
    s_selected = (selected >= 1 && selected <= int32_t(s_roster.size())) ? selected : 0;
}

int32_t cdrom_disc_roster_count(void) { return int32_t(s_roster.size()); }
int32_t cdrom_disc_selected(void) { return s_selected; }

}  // extern "C"
