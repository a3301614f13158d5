#pragma once
// Guest code sites of the game description that the widescreen layer, the
// draw-distance clamp and mods handle at run time.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <toml.hpp>

namespace LumivaneV4 {

struct WidescreenSignedBoundSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

struct WidescreenMaskedRejectSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t reject_mask = 0;
};

struct WidescreenPackedXSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

struct WidescreenCullKeepSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t result = 0;
};

struct WidescreenSxyCullSite {
    int32_t vertex_count = 0;
    std::vector<uint32_t> fold_addresses;
    std::vector<uint32_t> fold_expected;
    std::vector<uint32_t> vertex_regs;
    uint32_t consumer_address = 0;
    uint32_t consumer_expected = 0;
};

struct WidescreenCullScaleSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t operand = 0;  // 0 rs, 1 rt
    uint32_t half_extent = 0;
};

struct WidescreenAngleSite {
    uint32_t address = 0;
    uint32_t expected = 0;
};

struct WidescreenAspectConeSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t cosine_threshold = 0;
    uint32_t object_reg = 0, x_reg = 0, z_reg = 0, y_reg = 0;
    bool queue_guard = true;
};

struct DrawDistanceClampSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t reg = 0;
    int32_t max = 0;
};

struct ModImmediateSite {
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t group = 0;
    std::vector<uint16_t> values;
};

// Whether the word is an ALU instruction that reads the register (1..31).
bool draw_distance_clamp_reads(uint32_t word, uint32_t reg);

// The first rule the site breaks, or an empty text when it is valid.
std::string mod_immediate_site_error(const ModImmediateSite& site);

// One [[widescreen.cull.sxy]] entry; `used` holds the physical addresses taken
// by earlier entries and is updated. Throws with the located message.
WidescreenSxyCullSite parse_sxy_cull_site(const toml::value& entry, const std::string& path,
                                          std::unordered_set<uint32_t>& used);

}  // namespace LumivaneV4
