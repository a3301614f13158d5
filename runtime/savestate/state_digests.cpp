/*
 * Computes CRC-32 digests of the CPU, memory and devices so that two machines can be compared.
 * Device digests have the registered state section write its payload into a static buffer and hash
 * that; combined digests then chain the finished values as words, so their order is part of the
 * result. Several devices share one buffer, so each payload must be hashed before the next
 * snapshot is taken, and calls must not overlap.
 */
#include "runtime/savestate/state_digests.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/icache.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/video_timing.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/state_image.h"
#include "runtime/state/state_fields.h"

namespace {

constexpr uint32_t CRC_START = 0xFFFFFFFFu;
constexpr size_t VRAM_BYTES = 1024 * 512 * 2;

// Reusable buffers, grown to the largest snapshot seen and never shrunk.
std::vector<uint8_t> s_cdrom_buf, s_gpu_buf, s_shared_buf, s_sio_buf, s_sio_parts_buf;

// A CRC chained over several items.
struct Crc {
    uint32_t reg = CRC_START;
    Crc& bytes(const void* p, size_t n)
    {
        reg = crc32_update(reg, p, n);
        return *this;
    }
    // Splits the value lowest byte first, so the digest does not depend on the host's byte order.
    Crc& word(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return bytes(b, 4);
    }
    Crc& u64(uint64_t v) { return word(uint32_t(v)).word(uint32_t(v >> 32)); }
    // The register starts at all ones and is inverted here, so a chain that was fed nothing yields
    // 0.
    uint32_t done() const { return ~reg; }
};

// A registered section's payload in buf; its length, 0 when the device has none.
uint32_t snapshot(uint32_t id, std::vector<uint8_t>& buf)
{
    // A missing section, an empty one, a failed allocation and a payload of the wrong length all
    // give 0. The buffer can be longer than the payload and hold old bytes past it, so callers
    // must use the returned length and not buf.size().
    const PsxStateSection* s = psx_state_section(id);
    const uint32_t n = s ? s->bytes() : 0;
    if (!n) return 0;
    if (buf.size() < n) {
        try {
            buf.resize(n);
        } catch (...) {
            return 0;
        }
    }
    StateWriter w;
    state_writer_init(&w, buf.data(), n);
    s->write(&w);
    return w.count == n ? n : 0;
}

uint32_t snapshot_crc(uint32_t id, std::vector<uint8_t>& buf)
{
    const uint32_t n = snapshot(id, buf);
    return n ? crc32_compute(buf.data(), n) : 0;
}

bool spu_regs_only()
{
    // The environment is read once, on the first call; later changes have no effect. Only the
    // exact value "1" turns it on.
    static const bool on = [] {
        const char* v = std::getenv("PSX_RB_SPU_DIG_REGS_ONLY");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

// Running end offsets of the five parts of the SIO payload, with ok telling whether they fit the
// payload.
struct SioEnds {
    uint32_t end[5];
    bool ok;
};

SioEnds sio_ends(uint32_t payload)
{
    SioEnds e{};
    sio_snapshot_section_ends(&e.end[0], &e.end[1], &e.end[2], &e.end[3], &e.end[4]);
    // The last end must match the payload length and the ends must not decrease. Without that, the
    // unsigned lengths that netplay_sio_digest_parts takes between neighbours could wrap.
    e.ok = payload && e.end[4] == payload;
    for (int i = 1; i < 5 && e.ok; ++i) e.ok = e.end[i - 1] <= e.end[i];
    return e;
}

}  // namespace

extern "C" {

void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* parts)
{
    if (!parts) return;
    *parts = CoreDigestParts{};
    if (!cpu) return;
    CoreDigestParts& p = *parts;
    p.cpu = Crc{}
                .bytes(cpu->gpr, sizeof cpu->gpr)
                .word(cpu->pc)
                .word(cpu->hi)
                .word(cpu->lo)
                .word(cpu->cop0[cop0::SR])
                .word(cpu->cop0[cop0::CAUSE])
                .word(cpu->cop0[cop0::EPC])
                .bytes(cpu->gte_data, sizeof cpu->gte_data)
                .bytes(cpu->gte_ctrl, sizeof cpu->gte_ctrl)
                .done();
    p.core = Crc{}
                 .u64(psx_get_cycle_count())
                 .word(interrupts_get_stat())
                 .word(interrupts_get_mask())
                 .word(interrupts_get_cycles_since_vblank())
                 .bytes(g_psx_icache_tv, sizeof g_psx_icache_tv)
                 .done();
    uint8_t timers[64];
    const PsxStateSection* t = psx_state_section(BS_SEC_TIMERS);
    // A timers section larger than the local buffer is skipped, leaving its digest at 0.
    if (t && t->bytes() <= sizeof timers) {
        const uint32_t n = t->bytes();
        StateWriter w;
        state_writer_init(&w, timers, n);
        t->write(&w);
        p.timers = crc32_compute(timers, n);
    }
    if (const uint8_t* ram = memory_get_ram_ptr()) {
        const uint32_t size = memory_get_ram_bytes();
        p.ram = Crc{}.bytes(memory_low_ram_view(), psxmem::LOW_RAM_BYTES).bytes(ram + 16, size - 16).done();
    }
    if (const uint32_t words = dirty_ram_get_bitmap_word_count()) {
        Crc c;
        for (uint32_t i = 0; i < words; ++i) c.word(dirty_ram_get_bitmap_word(i));
        p.dirty = c.done();
    }
    const bool title = g_mod_snapshot_services.psx_mod_netplay_has_state_digest() != 0;
    if (title) p.mod = g_mod_snapshot_services.psx_mod_netplay_state_digest();
    Crc total;
    total.word(p.cpu).word(p.core).word(p.timers).word(p.ram).word(p.dirty);
    // The word is added only when a title digest exists, so a title digest of 0 still gives a
    // different total from having none.
    if (title) total.word(p.mod);
    p.total = total.done();
}

uint32_t netplay_core_digest(const CPUState* cpu)
{
    CoreDigestParts p;
    netplay_core_digest_parts(cpu, &p);
    return p.total;
}

uint32_t netplay_av_digest(void)
{
    Crc c;
    if (const uint32_t n = snapshot(BS_SEC_GPU, s_gpu_buf)) {
        // Masks the copy in the buffer before it is hashed; the order matters, since the CRC
        // covers whatever the buffer holds at that point.
        gpu_snapshot_mask_present_helpers(s_gpu_buf.data(), n);
        c.bytes(s_gpu_buf.data(), n);
    }
    if (const uint16_t* vram = gpu_get_vram()) c.bytes(vram, VRAM_BYTES);
    return c.done();
}

uint32_t netplay_cdrom_digest(void) { return snapshot_crc(BS_SEC_CDROM, s_cdrom_buf); }
uint32_t netplay_spu_regs_digest(void) { return snapshot_crc(BS_SEC_SPU, s_shared_buf); }
uint32_t netplay_mdec_digest(void) { return snapshot_crc(BS_SEC_MDEC, s_shared_buf); }
uint32_t netplay_dma_digest(void) { return snapshot_crc(BS_SEC_DMA, s_shared_buf); }

uint32_t netplay_spu_digest(void)
{
    Crc c;
    // The register digest is already reduced to a word here, which frees s_shared_buf for the SPU
    // RAM below. Both machines need the same regs-only setting for their results to be comparable.
    c.word(netplay_spu_regs_digest());
    if (spu_regs_only()) {
        static bool said = false;
        if (!said) {
            said = true;
            std::fprintf(stderr, "lumivane: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in "
                                 "spu/aux)\n");
        }
    } else if (const uint32_t n = snapshot(BS_SEC_SPU_RAM, s_shared_buf)) {
        c.bytes(s_shared_buf.data(), n);
    }
    return c.done();
}

uint32_t netplay_aux_digest(void)
{
    const uint32_t spu = netplay_spu_digest();
    return Crc{}.word(spu).word(netplay_mdec_digest()).done();
}

uint32_t netplay_spad_digest(void)
{
    const uint8_t* spad = memory_get_scratchpad_ptr();
    return spad ? crc32_compute(spad, psxmem::SCRATCH_SIZE) : 0;
}

uint32_t netplay_sio_digest(void)
{
    const uint32_t n = snapshot(BS_SEC_SIO, s_sio_buf);
    if (!n) return 0;
    const SioEnds e = sio_ends(n);
    // With consistent ends the hash stops after the fourth part, leaving out the adapter tail.
    // Otherwise the whole payload is hashed.
    return crc32_compute(s_sio_buf.data(), e.ok ? e.end[3] : n);
}

void netplay_sio_digest_parts(SioDigestParts* parts)
{
    if (!parts) return;
    *parts = SioDigestParts{};
    const uint32_t n = snapshot(BS_SEC_SIO, s_sio_parts_buf);
    const SioEnds e = sio_ends(n);
    if (!e.ok) return;
    uint32_t start = 0;
    // Each part runs from the previous end to its own. Ends of 10, 30, 30, 40 and 50 give lengths
    // of 10, 20, 0, 10 and 10.
    for (int i = 0; i < 5; ++i) {
        parts->part[i] = crc32_compute(s_sio_parts_buf.data() + start, e.end[i] - start);
        start = e.end[i];
    }
}

uint32_t netplay_baseline_ext_digest(void)
{
    // Each call returns a finished value, so those that use the same buffer can follow one
    // another.
    const uint32_t aux = netplay_aux_digest(), cd = netplay_cdrom_digest(), spad = netplay_spad_digest(),
                   dma = netplay_dma_digest(), sio = netplay_sio_digest();
    return Crc{}.word(aux).word(cd).word(spad).word(dma).word(sio).done();
}

// Covers only the core and the CD-ROM; the other devices are left to the separate digests. A null
// cpu gives 0.
uint32_t netplay_master_digest(const CPUState* cpu)
{
    if (!cpu) return 0;
    const uint32_t core = netplay_core_digest(cpu);
    return Crc{}.word(core).word(netplay_cdrom_digest()).done();
}

}  // extern "C"
