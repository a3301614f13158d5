#pragma once
// Draw-distance clamp sites and immediate-patch sites: guest instructions
// whose behaviour mods may change without patching RAM.
#include <cstdint>

extern "C" {

// A clamp record starts with the guest address and the expected word; the
// clamp parameters after them are stored as the game description gave them.
struct DrawDistanceClampSite {
    uint32_t address;
    uint32_t word;
    int32_t params[6];
};

struct ImmediatePatchSite {
    uint32_t address;
    uint32_t word;
    uint32_t selector;
    uint32_t choice_count;
    uint16_t choices[15];
};

constexpr int32_t DRAW_DISTANCE_SITES_MAX = 256;
constexpr int32_t IMMEDIATE_SITES_MAX = 4096;
constexpr uint32_t IMMEDIATE_SELECTORS = 64;

extern int32_t g_psx_draw_distance_clamp;
extern int32_t g_psx_draw_distance_clamp_live;
extern int32_t g_psx_mod_immediate_live;

void psx_draw_distance_set_clamp_sites(const DrawDistanceClampSite* records, int32_t n);
int32_t psx_draw_distance_clamp_site_count(void);
const DrawDistanceClampSite* psx_draw_distance_clamp_find(uint32_t pc, uint32_t word);
void psx_mod_set_draw_distance_clamp(int32_t on);
int32_t psx_mod_draw_distance_clamp_enabled(void);

int32_t psx_mod_immediate_set_sites(const ImmediatePatchSite* records, int32_t n);
int32_t psx_mod_immediate_site_count(void);
uint32_t psx_mod_immediate_patch(uint32_t pc, uint32_t word);
uint32_t psx_mod_immediate_select(uint32_t index);
uint32_t psx_mod_immediate_selector(uint32_t index);
int32_t psx_mod_set_immediate_selector(uint32_t index, uint32_t value);
void psx_mod_immediate_reset(void);
void psx_mod_immediate_begin_session(int32_t online);
void psx_mod_immediate_begin_activation(void);
void psx_mod_immediate_end_activation(void);
int32_t psx_mod_immediate_session_valid(void);

}  // extern "C"
