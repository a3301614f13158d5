// Mod services that change the machine the way the game's own code would.
// Each one that changes state is refused inside a host-output scope; pure
// queries are always answered.
#include "mods/mod_host_services.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "mods/mod_service_functions.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_host_voices.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/cycle_freeze.h"
#include "runtime/hw/dma.h"

namespace {

constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint32_t kLastDirectAddress = 0xBFFFFFFF;

// Sound processor registers and GPU words the uploads send.
constexpr uint32_t kSpuTransferAddress = 0x1F801DA6;
constexpr uint32_t kSpuControl = 0x1F801DAA;
// Clears bits 4 and 5, the transfer mode field; kSpuControlDmaWrite then sets bit 5 alone.
constexpr uint32_t kSpuControlTransferModeClear = 0xFFCF;
constexpr uint32_t kSpuControlDmaWrite = 0x20;
constexpr uint32_t kSpuMemoryLast = 0x7FFFF;
constexpr uint32_t kSpuUploadMax = 0x80000;
constexpr uint32_t kGp1DmaOff = 0x04000000;
constexpr uint32_t kGp1DmaCpuToGpu = 0x04000002;
constexpr uint32_t kGp0ClearCache = 0x01000000;
constexpr uint32_t kGp0CopyCpuToVram = 0xA0000000;

constexpr uint32_t kBankSlots = 65536;
constexpr int64_t kBankBytesCap = 0x10000000;
constexpr uint32_t kMaxArenas = 16;
constexpr uint32_t kPacketBytes = 36;
// End of the precision block: 36 bytes of packet, 4 of marker, 12 for three weights and 24 for six
// positions make 76.
constexpr uint32_t kPrecisionEnd = 76;
constexpr uint32_t kPrecisionArenaMin = 80;
constexpr uint32_t kPrecisionMagic = 0x48545031;

struct Bank {
    uint16_t* pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};
// Allocated zeroed on first use and kept from then on, so a slot with null pixels is an undefined
// bank. Slot 0 is never filled and stands for no bank.
Bank* banks()
{
    static Bank* slots = static_cast<Bank*>(std::calloc(kBankSlots, sizeof(Bank)));
    return slots;
}
// Total size of the pixel copies held. kBankBytesCap keeps it well inside 32 bits.
int32_t bank_bytes = 0;
ModTextureBankResolver resolve_bank = nullptr;
// Set while the resolver runs. It keeps a lookup made by the resolver from calling it again, and
// keeps banks from being forgotten in the middle of one.
bool resolving = false;
bool bank_batching = false;

struct Arena {
    uint32_t start;
    uint32_t size;
};
Arena arenas[kMaxArenas];
uint32_t arena_count = 0;

// The default hook does nothing, so s_forget can be called without a null test.
void no_forget(uint32_t, uint32_t) {}
void (*s_forget)(uint32_t, uint32_t) = no_forget;

bool scoped()
{
    return psx_mod_host_output_scope() != 0;
}

bool ram_range(uint32_t addr, uint32_t size)
{
    if (addr > kLastDirectAddress) return false;
    // Held in 64 bits so that adding a large size cannot wrap around and pass the test.
    const uint64_t phys = addr & kPhysicalMask;
    return phys + size <= g_psx_ram_size;
}

// Resetting the slot makes a second call harmless to the byte total. The amount subtracted has to
// mirror what psx_mod_define_texture_bank added, two bytes for each pixel.
void free_bank(uint32_t slot)
{
    Bank& b = banks()[slot];
    if (!b.pixels) return;
    bank_bytes -= int32_t(b.width * b.height * 2);
    std::free(b.pixels);
    b = Bank{};
}

// The first arena holding [phys, phys + need) with at least `min_size` bytes.
bool in_arena(uint32_t packet_addr, uint32_t need, uint32_t min_size)
{
    const uint32_t phys = packet_addr & kPhysicalMask;
    for (uint32_t i = 0; i < arena_count; ++i) {
        const Arena& a = arenas[i];
        if (a.size < min_size || a.size < need) continue;
        // The size test above keeps `a.size - need` from wrapping. In an 80-byte arena with need
        // 36, a packet may start at offset 44 at the latest.
        if (a.start <= phys && phys - a.start <= a.size - need) return true;
    }
    return false;
}

float word_float(uint32_t word)
{
    float f;
    // Copies the bits, because reading the word through a float pointer would break the aliasing
    // rules.
    std::memcpy(&f, &word, sizeof f);
    return f;
}

}  // namespace

extern "C" {

// Runs a guest function as if the game had called it, with arguments in registers 4 to 7 and the
// result in register 2. All registers are put back afterwards, so only its effects outside them
// remain. A refused call also returns 0, which looks the same as a function that returned 0.
uint32_t psx_mod_call_guest(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3)
{
    if (!cpu || scoped()) return 0;
    uint32_t saved[32];
    std::memcpy(saved, cpu->gpr, sizeof saved);
    const uint32_t pc = cpu->pc, hi = cpu->hi, lo = cpu->lo;
    cpu->gpr[4] = a0;
    cpu->gpr[5] = a1;
    cpu->gpr[6] = a2;
    cpu->gpr[7] = a3;
    cpu->gpr[31] = return_address;
    psx_snapshot_host_call_begin();
    psx_dispatch_call(cpu, function, return_address);
    // Has to be read before the registers are restored, which overwrites it.
    const uint32_t result = cpu->gpr[2];
    std::memcpy(cpu->gpr, saved, sizeof saved);
    cpu->pc = pc;
    cpu->hi = hi;
    cpu->lo = lo;
    psx_snapshot_host_call_end();
    return result;
}

uint32_t psx_mod_call_guest_uncharged_counted(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0,
                                              uint32_t a1, uint32_t a2, uint32_t a3, uint32_t cycle_limit,
                                              int* charged, uint64_t* cycles)
{
    if (charged) *charged = 0;
    if (cycles) *cycles = 0;
    if (!cpu || scoped()) return 0;
    // The timing bookkeeping that follows the six memory callbacks.
    constexpr size_t kTimingAt = offsetof(CPUState, muldiv_ready_cycle);
    uint8_t timing[sizeof(CPUState) - kTimingAt];
    std::memcpy(timing, reinterpret_cast<const uint8_t*>(cpu) + kTimingAt, sizeof timing);
    PsxCycleFreezeState freeze{};
    const bool frozen = psx_cycle_uncharged_begin(&freeze, cycle_limit) != 0;
    uint32_t result = 0;
    if (!scoped()) result = psx_mod_call_guest(cpu, function, return_address, a0, a1, a2, a3);
    int was_charged = 0;
    uint64_t used = 0;
    if (frozen) {
        used = psx_cycle_uncharged_counted();
        was_charged = 1;
        // When the freeze ends successfully, the saved timing returns and the call counts as
        // uncharged. Otherwise the timing stays advanced and `charged` reports 1.
        if (psx_cycle_uncharged_end(&freeze)) {
            std::memcpy(reinterpret_cast<uint8_t*>(cpu) + kTimingAt, timing, sizeof timing);
            was_charged = 0;
        }
    }
    if (charged) *charged = was_charged;
    if (cycles) *cycles = used;
    return result;
}

uint32_t psx_mod_call_guest_uncharged(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0,
                                      uint32_t a1, uint32_t a2, uint32_t a3, uint32_t cycle_limit, int* charged)
{
    return psx_mod_call_guest_uncharged_counted(cpu, function, return_address, a0, a1, a2, a3, cycle_limit, charged,
                                                nullptr);
}

int psx_mod_dma_write_ram(uint32_t addr, const uint8_t* data, uint32_t size, int tag)
{
    if (scoped()) return 0;
    return dma_host_cdrom_write(addr, data, size, tag);
}

int psx_mod_host_write_ram(uint32_t addr, const uint8_t* data, uint32_t size)
{
    // Null data is accepted only together with size 0, where nothing is read.
    if (scoped() || (!data && size) || !ram_range(addr, size)) return 0;
    uint32_t i = 0;
    while (i < size && ((addr + i) & 3)) psx_host_write_byte(addr + i, data[i]), ++i;
    // Bytes lead up to a word boundary, whole words follow, and bytes finish the rest. Nine bytes
    // from an address ending in 2 go out as 2 bytes, one word and 3 bytes. Words are assembled in
    // little-endian order whatever the host uses.
    for (; size - i >= 4; i += 4)
        psx_host_write_word(addr + i, uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                                          uint32_t(data[i + 3]) << 24);
    for (; i < size; ++i) psx_host_write_byte(addr + i, data[i]);
    return 1;
}

int psx_mod_spu_sample_bank(int bank, const void* data, uint32_t size)
{
    // Negative numbers are refused before the cast, which would turn -1 into 0xFFFFFFFF.
    if (scoped() || bank < 0) return 0;
    return spu_register_sample_bank(uint32_t(bank), static_cast<const uint8_t*>(data), size);
}

int psx_mod_spu_sample_bank_epoch(void) { return int(spu_sample_bank_epoch()); }

int psx_mod_spu_bind_voice_bank(int voice, int bank)
{
    if (scoped() || voice < 0 || bank < 0) return 0;
    return spu_bind_next_voice_bank(uint32_t(voice), uint32_t(bank));
}

int psx_mod_spu_private_voice_play(int voice, int bank, const void* params, int mode)
{
    if (scoped() || voice < 0 || bank < 0 || mode < 0) return 0;
    return spu_private_voice_play(uint32_t(voice), uint32_t(bank), static_cast<const uint16_t*>(params),
                                  uint32_t(mode));
}

void psx_mod_spu_private_voice_stop(uint32_t voice_mask)
{
    if (!scoped()) spu_private_voice_stop(voice_mask);
}

int psx_mod_spu_private_voice_volume(int voice, int left, int right)
{
    if (scoped() || voice < 0) return 0;
    return spu_private_voice_volume(uint32_t(voice), uint16_t(left), uint16_t(right));
}

uint32_t psx_mod_spu_private_voice_active(void) { return spu_private_voice_active(); }

int psx_mod_spu_upload(uint32_t spu_addr, uint32_t ram_addr, uint32_t size, int stop_after)
{
    if (scoped() || (spu_addr & 7) || (ram_addr & 3) || size > kSpuUploadMax || (size & 3) ||
        spu_addr > kSpuMemoryLast || !ram_range(ram_addr, size))
        return 0;
    // The register counts in units of 8 bytes, so 0x1010 is written as 0x202; hence the alignment
    // test above. The address goes in before the transfer mode, and the data last.
    spu_write(kSpuTransferAddress, spu_addr / 8);
    const uint32_t control = spu_read(kSpuControl) & kSpuControlTransferModeClear;
    spu_write(kSpuControl, control | kSpuControlDmaWrite);
    for (uint32_t i = 0; i < size; i += 4) spu_dma_write(psx_mod_read_word(ram_addr + i));
    // Without `stop_after` the control register stays in DMA write mode.
    if (stop_after) spu_write(kSpuControl, control);
    return 1;
}

int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t ram_addr)
{
    // 1023 and 511 are all ones in binary, so one comparison of the combined bits checks position
    // and size together.
    if (scoped() || (ram_addr & 3) || width == 0 || height == 0 || (x | (width - 1)) > 1023 ||
        (y | (height - 1)) > 511 || ram_addr > kLastDirectAddress)
        return 0;
    const uint32_t phys = ram_addr & 0x1FFFFFFC;
    // Two 16-bit pixels fit in a word, rounded up: a 3 by 3 image has 9 pixels and takes 5 words.
    const uint64_t words = (uint64_t(width) * height + 1) / 2;
    if (phys >= g_psx_ram_size || g_psx_ram_size - phys < words * 4) return 0;
    gpu_set_gp0_source(ram_addr);
    gpu_write_gp1(kGp1DmaOff);
    gpu_write_gp0(kGp0ClearCache);
    gpu_write_gp0(kGp0CopyCpuToVram);
    gpu_write_gp0(y << 16 | x);
    gpu_write_gp0((height << 16) + width);
    for (uint64_t i = 0; i < words; ++i) {
        const uint32_t at = ram_addr + uint32_t(i * 4);
        gpu_set_gp0_source(at);
        gpu_write_gp0(psx_mod_read_word(at));
    }
    // An image of 30 pixels or fewer leaves the DMA direction off.
    if (uint64_t(width) * height > 30) gpu_write_gp1(kGp1DmaCpuToGpu);
    return 1;
}

int psx_mod_define_texture_bank(uint32_t bank, uint32_t width, uint32_t height, const void* pixels)
{
    const uint32_t slot = bank & 0xFFFF;
    if (height == 0 || height > 512 || width == 0 || width > 1024 || slot == 0 || !pixels) return 0;
    const size_t size = size_t(width) * height * 2;
    Bank& b = banks()[slot];
    // A defined bank is never overwritten. Giving the same size and pixels again succeeds,
    // anything different fails, and the bank has to be forgotten before it can change.
    if (b.pixels) return b.width == width && b.height == height && std::memcmp(b.pixels, pixels, size) == 0 ? 1 : 0;
    if (int64_t(bank_bytes) + int64_t(size) > kBankBytesCap) return 0;
    // The bank keeps its own copy, so the caller may release its pixels after the call.
    auto* copy = static_cast<uint16_t*>(std::malloc(size));
    if (!copy) return 0;
    std::memcpy(copy, pixels, size);
    b = Bank{copy, width, height};
    bank_bytes += int32_t(size);
    return 1;
}

const void* mod_texture_bank_pixels(uint32_t bank, int* width, int* height)
{
    const uint32_t slot = bank & 0xFFFF;
    if (slot == 0 || !width || !height) return nullptr;
    Bank& b = banks()[slot];
    // The resolver can define the missing bank during this call, and `b` refers to the table slot,
    // so the new pixels show up below. The final sizes come from the slot, replacing whatever the
    // resolver wrote; a bank still undefined gives null with zero sizes.
    if (!b.pixels && resolve_bank && !resolving) {
        resolving = true;
        resolve_bank(slot, width, height);
        resolving = false;
    }
    *width = int(b.width);
    *height = int(b.height);
    return b.pixels;
}

int psx_mod_forget_texture_bank_range(uint32_t first, uint32_t count)
{
    const uint32_t slot = first & 0xFFFF;
    // The range may end at the last slot but not wrap past it: 65535 with count 1 is accepted,
    // with count 2 refused.
    if (first == 0 || count == 0 || uint64_t(slot) + count > kBankSlots || resolving) return 0;
    // The hook runs while the pixels still exist, so anything that refers to them can be dropped
    // before they are freed.
    s_forget(slot, count);
    for (uint32_t i = 0; i < count; ++i) free_bank(slot + i);
    return 1;
}

// Refused during a lookup or a render pass, when bank pixels may be in use. The arenas are only
// removed from the list here; their guest memory is not released by this function.
int mod_texture_banks_reset_session(void)
{
    if (resolving || g_psx_render_pass_active) return 0;
    s_forget(1, kBankSlots - 1);
    for (uint32_t i = 1; i < kBankSlots; ++i) free_bank(i);
    arena_count = 0;
    std::memset(arenas, 0, sizeof arenas);
    resolve_bank = nullptr;
    bank_batching = false;
    return 1;
}

int mod_texture_banks_begin_session(int reset)
{
    return reset ? mod_texture_banks_reset_session() : 1;
}

void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver) { resolve_bank = resolver; }
void psx_mod_set_texture_bank_batching(int enable) { bank_batching = enable != 0; }

int mod_texture_bank_batchable(int bank_texture_selected, int mask_check, int blend_mode)
{
    return bank_batching && bank_texture_selected && !mask_check &&
                   (blend_mode == 0 || blend_mode == 1 || blend_mode == 3)
               ? 1
               : 0;
}

uint32_t psx_mod_alloc_texture_packet_memory(uint32_t size, uint32_t alignment)
{
    // The arena limit is tested before allocating, so no memory is taken that could not be
    // recorded.
    if (scoped() || size < 40 || arena_count >= kMaxArenas) return 0;
    const uint32_t addr = psx_mod_gpu_dma_memory_alloc(size, alignment);
    // Stored as a physical address, so in_arena recognises a packet through any mirror.
    if (addr) arenas[arena_count++] = Arena{addr & kPhysicalMask, size};
    return addr;
}

uint16_t mod_texture_packet_bank(uint32_t packet_addr, const uint32_t* words, int word_count)
{
    // Accepts only a nine-word shaded textured triangle, whose command byte is 0x34 to 0x37.
    if (word_count != 9 || !words || (words[0] & 0xFC000000) != 0x34000000) return 0;
    if (!in_arena(packet_addr, kPacketBytes, 0)) return 0;
    // The bank number travels in the top bytes of the second and third colour words: 0x05 in word
    // 3 and 0x02 in word 6 give bank 0x0205. A result of 0 means no bank.
    return uint16_t((words[6] >> 24) << 8 | (words[3] >> 24));
}

// Reads the optional block behind a packet: the marker at byte 36, weights from 40 and positions
// from 52. A bad value stops the read midway with the outputs partly filled, so they count only
// when the result is 1.
int mod_texture_packet_precision(uint32_t packet_addr, float weights[3], float positions[6])
{
    if (!weights || !positions || !in_arena(packet_addr, kPrecisionEnd, kPrecisionArenaMin)) return 0;
    if (psx_mod_read_word(packet_addr + 36) != kPrecisionMagic) return 0;
    for (uint32_t i = 0; i < 3; ++i) {
        const float w = word_float(psx_mod_read_word(packet_addr + 40 + i * 4));
        if (!std::isfinite(w) || !(w > 0.0f) || w > 1.0f) return 0;
        weights[i] = w;
    }
    for (uint32_t i = 0; i < 6; ++i) {
        const float v = word_float(psx_mod_read_word(packet_addr + 52 + i * 4));
        if (!std::isfinite(v) || std::fabs(v) > 2048.0f) return 0;
        positions[i] = v;
    }
    return 1;
}

void mod_texture_banks_set_forget_hook(void (*forget)(uint32_t first, uint32_t count))
{
    s_forget = forget ? forget : no_forget;
}

}  // extern "C"
