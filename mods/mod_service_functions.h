#pragma once
// General services for mods' native code: guest memory inside and outside
// the host-output scope, code words, the two arenas, named commands, named
// counters, widescreen and display forwards, and HD-texture control.
#include <cstdint>

typedef int (*ModCommandHandler)(const char* args, char* out, int out_size);

extern "C" {

uint8_t psx_mod_read_byte(uint32_t addr);
uint16_t psx_mod_read_half(uint32_t addr);
uint32_t psx_mod_read_word(uint32_t addr);
void psx_mod_write_byte(uint32_t addr, uint8_t value);
void psx_mod_write_half(uint32_t addr, uint16_t value);
void psx_mod_write_word(uint32_t addr, uint32_t value);
void psx_mod_write_code_word(uint32_t addr, uint32_t value);
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment);

// Nonzero inside a host-output scope.
int psx_mod_host_output_scope(void);
// Opens and closes one level of the scope around a host-output hook.
void mod_host_output_scope_enter(void);
void mod_host_output_scope_leave(void);
int mod_host_output_write_blocked(void);
uint32_t ho_peek_word(uint32_t addr);
uint16_t ho_peek_half(uint32_t addr);
uint8_t ho_peek_byte(uint32_t addr);
void ho_drop_word(uint32_t addr, uint32_t value);
void ho_drop_half(uint32_t addr, uint16_t value);
void ho_drop_byte(uint32_t addr, uint8_t value);

int psx_mod_register_command(const char* name, ModCommandHandler handler);
// -1 for a missing buffer or an unknown name; else the handler's result.
int psx_mod_run_command(const char* name, const char* args, char* out, int out_size);

void psx_mod_counter_add(const char* name, uint32_t amount);
int psx_mod_counters_snapshot(const char** names, uint64_t* counts, uint64_t* stamps, int max,
                              uint64_t* overflow_out);

int psx_mod_widescreen_x_margin(void);
int psx_mod_widescreen_view_x_margin(void);
void psx_mod_set_widescreen_view_anchor(int enable, int anchor);
void psx_mod_tag_hud_primitive(uint32_t packet_addr, int anchor);
void psx_mod_anchor_hud_primitive(uint32_t packet_addr, int anchor);
void psx_mod_anchor_hud_primitive_projected(uint32_t packet_addr, int anchor);
int psx_mod_set_gte_sxy_tracking(int enable);
int psx_mod_gte_sxy_recent(int x, int y);
void psx_mod_tag_screen_mask_quad(uint32_t packet_addr);
void psx_mod_tag_radial_screen_mask_quad(uint32_t packet_addr, float factor);
void psx_mod_tag_world_primitive(uint32_t packet_addr, int flag);
void psx_mod_tag_feedback_rect(uint32_t packet_addr);
void psx_mod_set_adaptive_backdrop_preload(int enable);
int psx_mod_display_width(void);
int psx_mod_display_height(void);

int psx_mod_set_hd_texture_pack(const char* resource, int replacements, int dump);
int psx_mod_set_hd_texture_dump(int enable);
int psx_mod_reload_hd_texture_pack(void);
}
