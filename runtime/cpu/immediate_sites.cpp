// Draw-distance clamp and immediate-patch site tables, kept sorted for binary
// search, with the selector values mods may set during activation.
#include "runtime/cpu/immediate_sites.h"

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
int32_t g_psx_draw_distance_clamp = 0;
int32_t g_psx_draw_distance_clamp_live = 0;
int32_t g_psx_mod_immediate_live = 0;
}

namespace {

std::vector<DrawDistanceClampSite> s_sites;
std::vector<ImmediatePatchSite> s_imm_sites;
uint8_t s_selector[IMMEDIATE_SELECTORS];
bool s_online = false, s_activating = false, s_rejected_online = false;

void recompute_clamp_live() { g_psx_draw_distance_clamp_live = g_psx_draw_distance_clamp && !s_sites.empty(); }

void recompute_immediate_live()
{
    bool any = false;
    for (uint8_t v : s_selector) any = any || v;
    g_psx_mod_immediate_live = !s_imm_sites.empty() && any;
}

template <typename T>
typename std::vector<T>::const_iterator lower(const std::vector<T>& v, uint32_t addr)
{
    return std::lower_bound(v.begin(), v.end(), addr, [](const T& s, uint32_t a) { return s.address < a; });
}

}  // namespace

extern "C" {

void psx_draw_distance_set_clamp_sites(const DrawDistanceClampSite* records, int32_t n)
{
    s_sites.clear();
    if (n > 0 && records) {
        if (n > DRAW_DISTANCE_SITES_MAX) {
            std::fprintf(stderr, "lumivane: [[draw_distance.clamp]] lists %d sites; keeping the first %d\n", n,
                         DRAW_DISTANCE_SITES_MAX);
            n = DRAW_DISTANCE_SITES_MAX;
        }
        s_sites.assign(records, records + n);
        for (auto& s : s_sites) s.address &= 0x1FFFFFFF;
        std::stable_sort(s_sites.begin(), s_sites.end(),
                         [](const DrawDistanceClampSite& a, const DrawDistanceClampSite& b) { return a.address < b.address; });
    }
    recompute_clamp_live();
}

int32_t psx_draw_distance_clamp_site_count(void) { return (int32_t)s_sites.size(); }

const DrawDistanceClampSite* psx_draw_distance_clamp_find(uint32_t pc, uint32_t word)
{
    pc &= 0x1FFFFFFF;
    auto it = lower(s_sites, pc);
    if (it == s_sites.end() || it->address != pc || it->word != word) return nullptr;
    return &*it;
}

void psx_mod_set_draw_distance_clamp(int32_t on)
{
    g_psx_draw_distance_clamp = on ? 1 : 0;
    recompute_clamp_live();
}

int32_t psx_mod_draw_distance_clamp_enabled(void) { return g_psx_draw_distance_clamp; }

int32_t psx_mod_immediate_set_sites(const ImmediatePatchSite* records, int32_t n)
{
    s_imm_sites.clear();
    if (n > 0 && records) {
        if (n > IMMEDIATE_SITES_MAX) {
            std::fprintf(stderr, "lumivane: [[mod_immediate.sites]] lists %d sites; keeping the first %d\n", n,
                         IMMEDIATE_SITES_MAX);
            n = IMMEDIATE_SITES_MAX;
        }
        for (int32_t i = 0; i < n; ++i) {
            const ImmediatePatchSite& r = records[i];
            if (r.selector >= IMMEDIATE_SELECTORS || r.choice_count < 1 || r.choice_count > 15) continue;
            ImmediatePatchSite c = r;
            c.address &= 0x1FFFFFFF;
            s_imm_sites.push_back(c);
        }
        std::sort(s_imm_sites.begin(), s_imm_sites.end(), [](const ImmediatePatchSite& a, const ImmediatePatchSite& b) {
            return a.address != b.address ? a.address < b.address : a.word < b.word;
        });
    }
    recompute_immediate_live();
    return (int32_t)s_imm_sites.size();
}

int32_t psx_mod_immediate_site_count(void) { return (int32_t)s_imm_sites.size(); }

uint32_t psx_mod_immediate_patch(uint32_t pc, uint32_t word)
{
    pc &= 0x1FFFFFFF;
    for (auto it = lower(s_imm_sites, pc); it != s_imm_sites.end() && it->address == pc; ++it) {
        if (it->word != word) continue;
        const uint32_t v = s_selector[it->selector];
        if (v && v <= it->choice_count) return (word & 0xFFFF0000u) | it->choices[v - 1];
        return word;
    }
    return word;
}

uint32_t psx_mod_immediate_select(uint32_t index) { return index < IMMEDIATE_SELECTORS ? s_selector[index] : 0; }
uint32_t psx_mod_immediate_selector(uint32_t index) { return psx_mod_immediate_select(index); }

int32_t psx_mod_set_immediate_selector(uint32_t index, uint32_t value)
{
    if (!s_activating || index >= IMMEDIATE_SELECTORS || value >= 16) return 0;
    if (value && s_online) {
        s_rejected_online = true;
        return 0;
    }
    s_selector[index] = (uint8_t)value;
    recompute_immediate_live();
    return s_imm_sites.empty() ? 0 : 1;
}

void psx_mod_immediate_reset(void)
{
    for (uint8_t& v : s_selector) v = 0;
    g_psx_mod_immediate_live = 0;
    s_online = s_activating = s_rejected_online = false;
}

void psx_mod_immediate_begin_session(int32_t online)
{
    psx_mod_immediate_reset();
    s_online = online != 0;
}

void psx_mod_immediate_begin_activation(void) { s_activating = true; }
void psx_mod_immediate_end_activation(void) { s_activating = false; }
int32_t psx_mod_immediate_session_valid(void) { return s_rejected_online ? 0 : 1; }

}  // extern "C"
