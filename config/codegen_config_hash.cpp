/*
 * Folds a chosen set of GameConfig fields into one 32-bit number. ConfigHash holds the running
 * state, and overlay_codegen_config_hash feeds it section by section, so the order of the calls,
 * the tags and the counts are all part of the result. Lists are sorted on copies first, which
 * keeps the order of entries in the config mostly out of the number. Fields that are not fed, such
 * as the game's name or its paths, can change without changing it.
 */
#include <algorithm>
#include <tuple>

#include "config/game_config.h"
#include "runtime/bus/mips_isa.h"

namespace LumivaneV4 {

namespace {

using mips::physical;

// A running hash in the FNV-1a manner: each byte is XORed in, then the state is multiplied modulo
// 2^32, so the same bytes in another order give another value.
class ConfigHash {
public:
    static constexpr uint32_t kSeed = 0x8fa669a6;
    static constexpr uint32_t kPrime = 0x01000193;

    void byte(uint8_t b) { state_ = (state_ ^ b) * kPrime; }
    void u32(uint32_t v)
    {
        // Low byte first by shifting, so the host's byte order does not matter: 0x80010000 goes in
        // as 00, 00, 01, 80.
        for (int i = 0; i < 4; ++i) byte(uint8_t(v >> (8 * i)));
    }
    void flag(bool b) { u32(b ? 1 : 0); }
    void tag(const char* s)
    {
        for (; *s; ++s) byte(uint8_t(*s));
        // The terminator marks where the tag ends and the data after it begins.
        byte(0);
    }
    // Tag, then the distinct values ascending with their count.
    void words(const char* t, std::vector<uint32_t> list)
    {
        tag(t);
        std::sort(list.begin(), list.end());
        // unique() drops only neighbouring repeats, so the sort has to come first: {8, 4, 8} feeds
        // the count 2, then 4 and 8.
        list.erase(std::unique(list.begin(), list.end()), list.end());
        u32(uint32_t(list.size()));
        for (uint32_t v : list) u32(v);
    }
    // Unlike words(), this keeps repeated entries and counts them. What a record contributes is up
    // to feed; key decides only the order.
    template <typename T, typename Key, typename Feed>
    void records(const char* t, std::vector<T> list, Key key, Feed feed)
    {
        tag(t);
        u32(uint32_t(list.size()));
        // Stable, so records with equal keys go in as the config lists them; for those, swapping
        // two entries can change the hash.
        std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
        for (const T& r : list) feed(r);
    }
    uint32_t value() const { return state_; }

private:
    uint32_t state_ = kSeed;
};

}  // namespace

// Sections behind an empty() test add nothing at all when unused, not even their tag, while the
// unconditional ones still feed a tag and a zero count. Adding an unconditional section, or moving
// one, therefore changes the hash of every config.
uint32_t overlay_codegen_config_hash(const GameConfig& c)
{
    ConfigHash h;
    h.words("sprite_tag_funcs", c.ws_sprite_tag_funcs);
    h.words("mod_function_entry_funcs", c.mod_function_entry_funcs);
    // The address goes through physical() both in the sort key and in the feed, so spellings that
    // it maps to one address hash alike. The lists given to words() are fed as written.
    if (!c.ws_packed_x_sites.empty())
        h.records(
            "cull_packed_x", c.ws_packed_x_sites, [](const auto& s) { return physical(s.address); },
            [&](const auto& s) {
                h.u32(physical(s.address));
                h.u32(s.expected);
            });
    if (!c.ws_masked_reject_sites.empty())
        h.records(
            "cull_masked_reject", c.ws_masked_reject_sites, [](const auto& s) { return physical(s.address); },
            [&](const auto& s) {
                h.u32(physical(s.address));
                h.u32(s.expected);
                h.u32(s.reject_mask);
            });
    if (!c.mod_instruction_sites.empty()) h.words("mod_instruction_sites", c.mod_instruction_sites);
    if (!c.mod_immediate_sites.empty())
        h.records(
            "mod_immediate_sites", c.mod_immediate_sites,
            [](const auto& s) { return std::make_tuple(physical(s.address), s.expected); },
            [&](const auto& s) {
                h.u32(physical(s.address));
                h.u32(s.expected);
                h.u32(s.group);
                // The length goes in ahead of the values, since it varies by site; the values keep
                // their config order.
                h.u32(uint32_t(s.values.size()));
                for (uint16_t v : s.values) h.u32(v);
            });
    h.words("cull_bias", c.ws_cull_bias_sites);
    if (!c.ws_cull_bias_lower_sites.empty()) h.words("cull_bias_lower", c.ws_cull_bias_lower_sites);
    // Fed even when empty, in this order. The table holds pointers, so the lists are copied only
    // once words() takes them.
    const std::pair<const char*, const std::vector<uint32_t>*> always[] = {
        {"cull_range", &c.ws_cull_range_sites},
        {"cull_a1", &c.ws_cull_a1_sites},
        {"cull_screen_x", &c.ws_cull_screen_x_sites},
        {"cull_slti", &c.ws_cull_slti_sites},
        {"cull_slti_lower", &c.ws_cull_slti_lower_sites},
        {"cull_bltz", &c.ws_cull_bltz_sites},
        {"cull_negsub", &c.ws_cull_negsub_sites},
        {"cull_vxrange", &c.ws_cull_vxrange_sites},
        {"cull_depth", &c.ws_cull_depth_sites},
        {"cull_plane_nx", &c.ws_cull_plane_nx_sites},
        {"cull_xclip_load", &c.ws_cull_xclip_load_sites},
        {"cull_nclip_keep", &c.ws_cull_nclip_keep_sites},
        {"cull_nclip_exact", &c.ws_cull_nclip_exact_sites},
        {"cull_branch_keep", &c.ws_cull_branch_keep_sites},
        {"cull_w_imms", &c.ws_cull_screen_w_imms},
        {"cull_h_imms", &c.ws_cull_screen_h_imms},
        {"backdrop_x", &c.ws_backdrop_x_sites},
        {"backdrop_unsquash", &c.ws_backdrop_unsquash_funcs},
    };
    for (const auto& [tag, list] : always) h.words(tag, *list);
    if (!c.ws_cull_bgez_sites.empty()) h.words("cull_bgez", c.ws_cull_bgez_sites);
    if (!c.ws_cull_clip_edge_x_load_sites.empty()) {
        h.words("cull_clip_edge_x_load", c.ws_cull_clip_edge_x_load_sites);
        // A non-zero explicit width wins, then the first screen-width immediate as listed, then
        // 320. front() sees the unsorted list: {384, 320} gives 384 and {320, 384} gives 320,
        // although "cull_w_imms" hashes both alike.
        uint32_t width = 320;
        if (c.ws_cull_clip_edge_width != 0)
            width = uint32_t(c.ws_cull_clip_edge_width);
        else if (!c.ws_cull_screen_w_imms.empty())
            width = c.ws_cull_screen_w_imms.front();
        h.u32(width);
    }
    if (!c.netplay_local_viewport_width_sites.empty())
        h.words("local_viewport_width", c.netplay_local_viewport_width_sites);
    // One tag covers the scalars that follow; each is then known only by its position.
    h.tag("flags");
    h.flag(c.ws_cull_auto_screen_x);
    h.flag(c.ws_cull_auto_backdrop);
    h.u32(c.ws_bg2d_init_func);
    h.u32(uint32_t(c.ws_cull_guard_pixels));
    h.u32(uint32_t(c.ws_cull_activation_guard_pixels));
    h.records(
        "signed_x_bounds", c.ws_signed_x_bound_sites,
        [](const auto& s) { return std::make_tuple(s.address, s.expected); },
        [&](const auto& s) {
            h.u32(s.address);
            h.u32(s.expected);
        });
    // The key holds every field that is fed, so tied records are identical and config order cannot
    // show.
    h.records(
        "cull_keep", c.ws_cull_keep_sites,
        [](const auto& s) { return std::make_tuple(s.address, s.expected, s.result); },
        [&](const auto& s) {
            h.u32(s.address);
            h.u32(s.expected);
            h.u32(s.result);
        });
    if (!c.ws_sxy_cull_sites.empty())
        h.records(
            "cull_sxy", c.ws_sxy_cull_sites, [](const auto& s) { return s.fold_addresses.front(); },
            [&](const auto& s) {
                // The count tells how many vertex triples follow. The three per-vertex arrays must
                // each hold at least vertex_count entries.
                h.u32(uint32_t(s.vertex_count));
                for (int i = 0; i < s.vertex_count; ++i) {
                    h.u32(s.fold_addresses[i]);
                    h.u32(s.fold_expected[i]);
                    h.u32(s.vertex_regs[i]);
                }
                h.u32(s.consumer_address);
                h.u32(s.consumer_expected);
            });
    if (!c.ws_cull_scale_sites.empty())
        h.records(
            "cull_scale", c.ws_cull_scale_sites, [](const auto& s) { return s.address; },
            [&](const auto& s) {
                h.u32(s.address);
                h.u32(s.expected);
                h.u32(s.operand);
                h.u32(s.half_extent);
            });
    h.records(
        "cull_angle", c.ws_angle_sites, [](const auto& s) { return std::make_tuple(s.address, s.expected); },
        [&](const auto& s) {
            h.u32(s.address);
            h.u32(s.expected);
        });
    h.records(
        "aspect_cone", c.ws_aspect_cone_sites, [](const auto& s) { return std::make_tuple(s.address, s.expected); },
        [&](const auto& s) {
            for (uint32_t v : {s.address, s.expected, s.cosine_threshold, s.object_reg, s.x_reg, s.z_reg, s.y_reg})
                h.u32(v);
            h.flag(s.queue_guard);
        });
    h.u32(c.ws_aspect_cone_forward_addr);
    // Offsets equal to 0, 2, 4 add nothing. Others are announced by four raw bytes, without the
    // zero that tag() would append.
    if (c.ws_aspect_cone_forward_offsets != std::array<uint32_t, 3>{0, 2, 4}) {
        for (char ch : {'S', 'I', 'X', 'A'}) h.byte(uint8_t(ch));
        for (uint32_t v : c.ws_aspect_cone_forward_offsets) h.u32(v);
    }
    for (uint32_t v : {c.ws_aspect_cone_object_type_offset, c.ws_aspect_cone_object_reg, c.ws_aspect_cone_x_reg,
                       c.ws_aspect_cone_z_reg, c.ws_aspect_cone_y_reg, c.ws_aspect_cone_hysteresis_pixels,
                       c.ws_aspect_cone_queue_reserve})
        h.u32(v);
    for (const auto* triple : {&c.ws_aspect_cone_queue_count_addrs, &c.ws_aspect_cone_queue_capacities,
                               &c.ws_aspect_cone_queue_type_masks})
        for (uint32_t v : *triple) h.u32(v);
    // Only address, old word and new word count; a patch's id and note can be edited without
    // changing the hash.
    h.records(
        "instruction_patches", c.patches,
        [](const auto& p) { return std::make_tuple(physical(p.address), p.expected, p.replacement); },
        [&](const auto& p) {
            h.u32(physical(p.address));
            h.u32(p.expected);
            h.u32(p.replacement);
        });
    h.tag("load_charge_batch");
    h.flag(c.load_charge_batch);
    // Sorted but not made distinct, unlike words(): a function listed twice is counted and fed
    // twice.
    std::vector<uint32_t> batch = c.load_charge_batch_funcs;
    std::sort(batch.begin(), batch.end());
    h.u32(uint32_t(batch.size()));
    for (uint32_t v : batch) h.u32(v);
    return h.value();
}

}  // namespace LumivaneV4
