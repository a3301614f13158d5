/*
 * Describes a table of function pointers that separates the machine core from the sound and movie
 * code. Callers go through g_media_services, while install and reset change what the table holds.
 */
#pragma once
// What the machine core needs of the sound processor and the movie decoder
// beyond their register ports. Defaults: silent, idle devices.
#include <cstdint>

extern "C" {

// kDefaults in media_services.cpp fills this by position. Several neighbouring fields have the
// same signature, so swapping two of them compiles and silently misroutes calls; change both
// places together.
struct PsxMediaServices {
    void (*audio_trace_event)(uint32_t kind, uint32_t value, uint32_t aux);
    void (*mdec_debug_dma_in_start)(uint32_t address, uint32_t words);
    void (*mdec_debug_dma_in_end)(uint32_t address, uint32_t words);
    void (*mdec_debug_dma_out_start)(uint32_t address, uint32_t words);
    void (*mdec_debug_dma_out_end)(uint32_t address, uint32_t words);
    int (*mdec_dma_read_ready)(void);
    uint32_t (*mdec_dma_read_word)(void);
    // The default returns 0, so a caller must cope with no words delivered.
    uint32_t (*mdec_dma_read_words)(uint32_t* words, uint32_t count);
    int (*mdec_dma_write_ready)(void);
    void (*mdec_dma_write_word)(uint32_t word);
    uint32_t (*mdec_dma_write_words)(const uint32_t* words, uint32_t count);
    int (*mdec_recently_active)(uint32_t n);
    int (*mdec_source_active)(void);
    void (*mdec_source_advance)(uint32_t cycles);
    uint32_t (*mdec_source_dma_read)(uint32_t* index);
    uint32_t (*spu_ctrl_read)(void);
    uint32_t (*spu_dma_read)(void);
    void (*spu_dma_write)(uint32_t word);
};

extern PsxMediaServices g_media_services;

void media_services_install(const PsxMediaServices* services);
void media_services_reset_defaults(void);

}  // extern "C"
