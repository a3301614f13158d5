#pragma once
// The eleven built-in enhancement plugins: each turns its feature's options
// into a host feature request when the plan activates it.

// What the plugins ask of the presentation layer, which sits above the mods.
struct ModBuiltinHostHooks {
    int (*set_load_acceleration)(unsigned multiplier, unsigned release_frames);
    int (*set_disc_speed)(unsigned divisor, unsigned instant_budget);
    int (*set_bezel_artwork)(const char* path);
};

extern "C" {

void mod_builtin_set_host_hooks(const ModBuiltinHostHooks* hooks);

void psx_register_builtin_speed_plugins(void);
void psx_register_builtin_pgxp_plugin(void);
void psx_register_builtin_bezel_plugin(void);
void psx_register_builtin_ram_plugins(void);
void psx_register_builtin_hd_textures_plugin(void);
void psx_register_builtin_crt_filter_plugin(void);
void psx_register_builtin_image_filtering_plugin(void);
void psx_register_builtin_enhanced_audio_plugin(void);
void psx_register_builtin_rewind_plugin(void);
void psx_register_builtin_internal_resolution_plugin(void);

// All ten, in their order; they also run when the program loads.
void mod_register_builtin_plugins(void);
}
