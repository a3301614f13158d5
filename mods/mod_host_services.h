#pragma once
// Services through which mods act on the machine as the game's own code
// would: guest calls (charged or not), RAM uploads, sound samples and
// private voices, sound memory and VRAM uploads, and the texture banks that
// the OpenGL renderer draws in place of the game's textures.
#include <cstdint>

struct CPUState;

typedef void (*ModTextureBankResolver)(uint32_t bank, int* width, int* height);

extern "C" {

uint32_t psx_mod_call_guest(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3);
uint32_t psx_mod_call_guest_uncharged_counted(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0,
                                              uint32_t a1, uint32_t a2, uint32_t a3, uint32_t cycle_limit,
                                              int* charged, uint64_t* cycles);
uint32_t psx_mod_call_guest_uncharged(CPUState* cpu, uint32_t function, uint32_t return_address, uint32_t a0,
                                      uint32_t a1, uint32_t a2, uint32_t a3, uint32_t cycle_limit, int* charged);

int psx_mod_dma_write_ram(uint32_t addr, const uint8_t* data, uint32_t size, int tag);
int psx_mod_host_write_ram(uint32_t addr, const uint8_t* data, uint32_t size);

int psx_mod_spu_sample_bank(int bank, const void* data, uint32_t size);
int psx_mod_spu_sample_bank_epoch(void);
int psx_mod_spu_bind_voice_bank(int voice, int bank);
int psx_mod_spu_private_voice_play(int voice, int bank, const void* params, int mode);
void psx_mod_spu_private_voice_stop(uint32_t voice_mask);
int psx_mod_spu_private_voice_volume(int voice, int left, int right);
uint32_t psx_mod_spu_private_voice_active(void);
int psx_mod_spu_upload(uint32_t spu_addr, uint32_t ram_addr, uint32_t size, int stop_after);
int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t ram_addr);

int psx_mod_define_texture_bank(uint32_t bank, uint32_t width, uint32_t height, const void* pixels);
const void* mod_texture_bank_pixels(uint32_t bank, int* width, int* height);
int psx_mod_forget_texture_bank_range(uint32_t first, uint32_t count);
int mod_texture_banks_begin_session(int reset);
int mod_texture_banks_reset_session(void);
void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver);
void psx_mod_set_texture_bank_batching(int enable);
int mod_texture_bank_batchable(int bank_texture_selected, int mask_check, int blend_mode);
uint32_t psx_mod_alloc_texture_packet_memory(uint32_t size, uint32_t alignment);
uint16_t mod_texture_packet_bank(uint32_t packet_addr, const uint32_t* words, int word_count);
int mod_texture_packet_precision(uint32_t packet_addr, float weights[3], float positions[6]);

// The renderer's cache of bank textures; it installs how to drop a range of them.
void mod_texture_banks_set_forget_hook(void (*forget)(uint32_t first, uint32_t count));
}
