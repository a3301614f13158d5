#pragma once
// State digests: CRC-32 checksums over parts of the running machine, most of
// them over a device's state-image payload, so that two machines can be
// compared part by part without writing an image. Taking one changes nothing.
#include <cstdint>

struct CPUState;

extern "C" {

struct CoreDigestParts {
    uint32_t cpu;     // registers, PC, HI, LO, SR, CAUSE, EPC, GTE data and control
    uint32_t core;    // cycle count, I_STAT, I_MASK, cycles since VBlank, instruction-cache tags
    uint32_t timers;  // the root counters as their section holds them
    uint32_t ram;     // the low-RAM view, then RAM from byte 16
    uint32_t dirty;   // the dirty-RAM bitmap words
    uint32_t mod;     // the mods' title digest, 0 without one
    uint32_t total;   // the five (or six, with a title digest) words above
};

struct SioDigestParts {
    uint32_t part[5];  // registers, pads, memory cards, pacing, adapter tail
};

void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* parts);
uint32_t netplay_core_digest(const CPUState* cpu);
uint32_t netplay_av_digest(void);
uint32_t netplay_cdrom_digest(void);
uint32_t netplay_spu_regs_digest(void);
uint32_t netplay_spu_digest(void);
uint32_t netplay_mdec_digest(void);
uint32_t netplay_aux_digest(void);
uint32_t netplay_spad_digest(void);
uint32_t netplay_dma_digest(void);
uint32_t netplay_sio_digest(void);
void netplay_sio_digest_parts(SioDigestParts* parts);
uint32_t netplay_baseline_ext_digest(void);
uint32_t netplay_master_digest(const CPUState* cpu);

}  // extern "C"
