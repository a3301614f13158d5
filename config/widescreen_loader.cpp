/*
 * Reads the config tables that list game instructions needing special treatment and stores them,
 * checked, in GameConfig. read_widescreen_sites covers [widescreen] with a reader for each larger
 * subtable, and read_trailing_site_tables covers [draw_distance] and [mod_immediate]. Many entries
 * pair an address with the instruction word expected there, and the readers decode that word to
 * confirm it has the form the entry needs. An absent table leaves its part of the config as it
 * was. A bad entry goes to config_fail, and the code after each check relies on that call not
 * returning.
 */
#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "config/game_config_sections.h"
#include "runtime/bus/mips_isa.h"
#include "config/toml_table.h"

namespace LumivaneV4 {

namespace {

using namespace mips;

// Caps for masked_reject and packed_x, and below for sxy. The readers compare after adding an
// entry, so 256 entries pass and the 257th fails.
constexpr uint32_t kSiteCap = 256;
constexpr uint32_t kSxyCap = 64;
// Measured in bytes from the first AND to the last: 16 consecutive words span 15 * 4 = 60 bytes
// from the start of the first to the start of the last.
constexpr uint32_t kSxyFoldSpan = 60;      // 16 instruction words
constexpr uint32_t kSxyConsumerReach = 16;  // 4 instruction words
// Covers address bits 23 to 28. An address with any of them set lies beyond the first 8 MB of its
// segment, so 0x80012340 passes and 0x1F801000 does not.
constexpr uint32_t kMainRamHoleMask = 0x1F800000;
constexpr uint32_t kKseg2 = 0xC0000000;

bool aligned(uint32_t a)
{
    return a % 4 == 0;
}

// Adds the physical form of the address; false when it was already there.
bool claim(std::unordered_set<uint32_t>& used, uint32_t address)
{
    // Two addresses with the same physical form count as duplicates, however they are written in
    // the config.
    return used.insert(physical(address)).second;
}

// Each entry names an instruction that loads a constant. LUI is accepted as it stands; ADDIU and
// ORI must read $zero, write a real register and carry a non-zero immediate, since only then do
// they load a usable screen edge. The word 0x24020140, ADDIU $v0,$zero,320, passes.
void read_signed_x_bounds(const TomlTable& w, const std::string& path, GameConfig& c)
{
    const toml::array* entries = w.array_of_tables("signed_x_bound");
    if (!entries) return;
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *entries) {
        const TomlTable t{e};
        WidescreenSignedBoundSite s;
        s.address = t.hex("address", "widescreen.signed_x_bound.address");
        s.expected = t.hex("expected", "widescreen.signed_x_bound.expected");
        // The qualified name is needed: the new variable is already in scope in its own
        // initializer and would hide the function.
        const uint32_t op = mips::op(s.expected);
        if (op != ADDIU && op != ORI && op != LUI)
            config_fail(fmt::format("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", path));
        if (op != LUI) {
            if (rs(s.expected) != 0)
                config_fail(fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", path));
            if (rt(s.expected) == 0)
                config_fail(
                    fmt::format("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", path));
            if (imm16(s.expected) == 0)
                config_fail(fmt::format(
                    "{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge",
                    path));
        }
        // Claimed only after the word has passed, so a malformed entry is reported for its form
        // rather than as a duplicate.
        if (!claim(used, s.address))
            config_fail(fmt::format("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", path, s.address));
        c.ws_signed_x_bound_sites.push_back(s);
    }
}

void read_masked_reject(const TomlTable& cull, GameConfig& c)
{
    const toml::array* entries = cull.array_of_tables("masked_reject");
    if (!entries) return;
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *entries) {
        const TomlTable t{e};
        WidescreenMaskedRejectSite s;
        s.address = t.hex("address", "widescreen.cull.masked_reject.address");
        s.expected = t.hex("expected", "widescreen.cull.masked_reject.expected");
        s.reject_mask = t.hex("reject_mask", "widescreen.cull.masked_reject.reject_mask");
        const uint32_t op = mips::op(s.expected);
        // The branch must test one register against zero. For BNE that means rt is $zero; for
        // REGIMM the rt field selects the kind of branch and 0 is BLTZ. The single test of rt
        // against 0 therefore serves both.
        const bool form = (op == BNE || op == REGIMM) && rt(s.expected) == 0 && rs(s.expected) != 0;
        // A reject_mask of 0 would select no bits, so it is refused along with a wrong
        // instruction.
        if (!aligned(s.address) || !form || s.reject_mask == 0)
            config_fail("masked_reject needs aligned BNE reg,zero or BLTZ reg and nonzero reject_mask");
        if (!claim(used, s.address)) config_fail("duplicate masked_reject address");
        c.ws_masked_reject_sites.push_back(s);
        if (c.ws_masked_reject_sites.size() > kSiteCap) config_fail("masked_reject supports at most 256 sites");
    }
}

void read_packed_x(const TomlTable& cull, GameConfig& c)
{
    const toml::array* entries = cull.array_of_tables("packed_x");
    if (!entries) return;
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *entries) {
        const TomlTable t{e};
        WidescreenPackedXSite s;
        s.address = t.hex("address", "widescreen.cull.packed_x.address");
        s.expected = t.hex("expected", "widescreen.cull.packed_x.expected");
        const uint32_t w = s.expected;
        // The shift field must be 0 as well, as it is in a properly encoded SLTU, so a word that
        // merely shares the opcode and function bits is turned away. A destination of $zero would
        // discard the result of the comparison.
        const bool form = op(w) == SPECIAL && shamt(w) == 0 && funct(w) == SLTU && rd(w) != 0 &&
                          rt(w) != 0 && rs(w) != 0;
        if (!aligned(s.address) || !form) config_fail("packed_x needs aligned SLTU rd,rs,rt with nonzero registers");
        if (!claim(used, s.address)) config_fail("duplicate packed_x address");
        c.ws_packed_x_sites.push_back(s);
        if (c.ws_packed_x_sites.size() > kSiteCap) config_fail("packed_x supports at most 256 sites");
    }
}

// With the flag off, only the register forms SLT and SLTU pass. read_scale needs that, since its
// operand picks rs or rt as a source, and in SLTI and SLTIU rt is the destination.
bool is_slt_family(uint32_t w, bool with_immediate_forms)
{
    if (op(w) == SPECIAL) return funct(w) == SLT || funct(w) == SLTU;
    return with_immediate_forms && (op(w) == SLTI || op(w) == SLTIU);
}

void read_keep(const TomlTable& cull, const std::string& path, GameConfig& c)
{
    const toml::array* entries = cull.array_of_tables("keep");
    if (!entries) return;
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *entries) {
        const TomlTable t{e};
        WidescreenCullKeepSite s;
        s.address = t.hex("address", "widescreen.cull.keep.address");
        s.expected = t.hex("expected", "widescreen.cull.keep.expected");
        const uint32_t result = low32(t.required_integer("result"));
        if (!is_slt_family(s.expected, true))
            config_fail(fmt::format("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", path));
        // A set-on-less-than instruction produces only 0 or 1, so no other result makes sense. The
        // value is held unsigned, so one upper test is enough.
        if (result > 1) config_fail(fmt::format("{}: [[widescreen.cull.keep]] result must be 0 or 1", path));
        s.result = result;
        if (!claim(used, s.address))
            config_fail(fmt::format("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", path, s.address));
        c.ws_cull_keep_sites.push_back(s);
    }
}

void read_scale(const TomlTable& cull, const std::string& path, GameConfig& c)
{
    const toml::array* entries = cull.array_of_tables("scale");
    if (!entries) return;
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *entries) {
        const TomlTable t{e};
        WidescreenCullScaleSite s;
        s.address = t.hex("address", "widescreen.cull.scale.address");
        s.expected = t.hex("expected", "widescreen.cull.scale.expected");
        // toml::find throws if operand is missing or is not a string, so such an entry does not
        // reach the checks below.
        const std::string operand = toml::find<std::string>(e, "operand");
        if (operand != "rs" && operand != "rt")
            config_fail(fmt::format("{}: [[widescreen.cull.scale]] operand must be rs or rt", path));
        // Stored as a number, 0 for rs and 1 for rt; the check above has ruled out other names.
        s.operand = operand == "rt" ? 1 : 0;
        const int64_t half = t.required_integer("half_extent");
        // Tested on the 64-bit value before the cast, so a negative number cannot turn into a
        // large unsigned one.
        if (half < 1 || half > 1024)
            config_fail(fmt::format("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", path));
        s.half_extent = uint32_t(half);
        if (!is_slt_family(s.expected, false))
            config_fail(fmt::format("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", path));
        if (!claim(used, s.address))
            config_fail(fmt::format("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", path, s.address));
        c.ws_cull_scale_sites.push_back(s);
    }
}

void read_angle(const TomlTable& cull, const std::string& path, GameConfig& c)
{
    const toml::array* entries = cull.array_of_tables("angle");
    if (!entries) return;
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *entries) {
        const TomlTable t{e};
        WidescreenAngleSite s;
        s.address = t.hex("address", "widescreen.cull.angle.address");
        s.expected = t.hex("expected", "widescreen.cull.angle.expected");
        const uint32_t op = mips::op(s.expected);
        // The immediate is taken with its sign, so 0x24020100 gives 256 and passes, while
        // 0x2402FFFF gives -1 and fails. With rs required to be $zero, the instruction loads
        // exactly this constant.
        const int32_t value = int32_t(simm16(s.expected));
        if (rs(s.expected) != 0 || (op != ADDI && op != ADDIU) || value < 1 || value > 1023)
            config_fail(fmt::format(
                "{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]", path));
        if (!aligned(s.address))
            config_fail(fmt::format("{}: cull-angle address 0x{:08X} is not instruction-aligned", path, s.address));
        if (!claim(used, s.address))
            config_fail(fmt::format("{}: duplicate cull-angle address 0x{:08X}", path, s.address));
        c.ws_angle_sites.push_back(s);
    }
}

// Returns exactly three values or fails. read_aspect_cone relies on that, here and in
// read_cone_int_triple, when it walks the queue arrays with one index.
std::array<uint32_t, 3> read_cone_hex_triple(const TomlTable& t, const char* key, const std::string& path)
{
    const std::vector<std::string> texts = toml::find<std::vector<std::string>>(t.v, key);
    if (texts.size() != 3)
        config_fail(
            fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path, key));
    std::array<uint32_t, 3> out{};
    for (int i = 0; i < 3; ++i)
        out[i] = uint32_t(parse_hex(texts[i], std::string("widescreen.cull.aspect_cone.") + key));
    return out;
}

std::array<uint32_t, 3> read_cone_int_triple(const TomlTable& t, const char* key, const std::string& path)
{
    const std::vector<int64_t> values = toml::find<std::vector<int64_t>>(t.v, key);
    if (values.size() != 3)
        config_fail(
            fmt::format("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", path, key));
    std::array<uint32_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        // The sign has to be checked before the value is reduced to 32 bits, because the unsigned
        // result could no longer show it.
        if (values[i] < 0)
            config_fail(fmt::format("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", path, key));
        out[i] = low32(values[i]);
    }
    return out;
}

// A site may override a register of the cone table, and dflt carries the table's own choice. The
// value is unsigned, so the single test against 32 covers the whole range of MIPS register
// numbers.
uint32_t read_cone_register(const TomlTable& site, const char* key, uint32_t dflt, const std::string& path)
{
    const uint32_t value = site.has(key) ? low32(site.required_integer(key)) : dflt;
    if (value >= 32)
        config_fail(fmt::format("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", path, key));
    return value;
}

// An integer when present as one; the default for an absent key or another type.
int64_t lenient_integer(const TomlTable& t, const char* key, int64_t dflt)
{
    return t.has(key) && t.at(key).is_integer() ? t.at(key).as_integer() : dflt;
}

// Works in three steps: the scalar fields, then three parallel queue arrays, then the sites, which
// fall back to the table's registers. The table is optional, but once present it needs the queue
// arrays and at least one site. Fields are stored as they pass, so c is already partly filled if a
// later check fails.
void read_aspect_cone(const TomlTable& cull, const std::string& path, GameConfig& c)
{
    const toml::value* cone_value = optional_table(cull.v, "aspect_cone");
    if (!cone_value) return;
    const TomlTable cone{*cone_value};
    const std::string msg = path + ": [widescreen.cull.aspect_cone] ";
    c.ws_aspect_cone_forward_addr = cone.hex("forward_addr", "widescreen.cull.aspect_cone.forward_addr");
    const uint32_t type_offset = low32(cone.required_integer("object_type_offset"));
    // The order is object, x, z, y and not x, y, z. The stores below and the per-site defaults use
    // these positions, so they must change together.
    const uint32_t regs[4] = {low32(cone.required_integer("object_reg")), low32(cone.required_integer("x_reg")),
                              low32(cone.required_integer("z_reg")), low32(cone.required_integer("y_reg"))};
    const uint32_t hysteresis = low32(lenient_integer(cone, "hysteresis_pixels", 0));
    const uint32_t reserve = low32(lenient_integer(cone, "queue_reserve", 0));
    if (type_offset > 65535) config_fail(msg + "object_type_offset must be in [0, 65535]");
    for (uint32_t r : regs)
        if (r > 31) config_fail(msg + "register indices must be in [0, 31]");
    if (hysteresis > 256 || reserve > 256) config_fail(msg + "hysteresis_pixels and queue_reserve must be in [0, 256]");
    // Halfword alignment is enough here, in keeping with the offsets 0, 2 and 4 below, which step
    // over three consecutive halfwords.
    if (c.ws_aspect_cone_forward_addr % 2 != 0) config_fail(msg + "forward_addr must be halfword-aligned");
    c.ws_aspect_cone_object_type_offset = type_offset;
    c.ws_aspect_cone_object_reg = regs[0];
    c.ws_aspect_cone_x_reg = regs[1];
    c.ws_aspect_cone_z_reg = regs[2];
    c.ws_aspect_cone_y_reg = regs[3];
    c.ws_aspect_cone_hysteresis_pixels = hysteresis;
    c.ws_aspect_cone_queue_reserve = reserve;

    if (cone.has("forward_offsets")) {
        const std::array<uint32_t, 3> offsets = read_cone_int_triple(cone, "forward_offsets", path);
        // Sorting a copy accepts any order while keeping the one given: {4, 0, 2} passes and is
        // stored as written, {0, 0, 2} fails. Without the key, the offsets already in c stay.
        std::array<uint32_t, 3> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        if (sorted != std::array<uint32_t, 3>{0, 2, 4})
            config_fail(msg + "forward_offsets must be a permutation of [0, 2, 4] for X, Z, Y (Y is world vertical)");
        c.ws_aspect_cone_forward_offsets = offsets;
    }
    // The same index in counts, capacities and masks describes the same queue, so the three lists
    // must be written in matching order.
    const auto counts = read_cone_hex_triple(cone, "queue_count_addrs", path);
    const auto capacities = read_cone_int_triple(cone, "queue_capacities", path);
    const auto masks = read_cone_hex_triple(cone, "queue_type_masks", path);
    for (int q = 0; q < 3; ++q) {
        if (counts[q] % 2 != 0) config_fail(msg + "queue_count_addrs values must be halfword-aligned");
        if (capacities[q] < 1 || capacities[q] > 32767) config_fail(msg + "queue_capacities values must be in [1, 32767]");
        // At least one slot has to remain beside the reserve: with a capacity of 16, the largest
        // reserve allowed is 15.
        if (reserve >= capacities[q]) config_fail(msg + "queue_reserve must be smaller than every queue capacity");
        // Comparing each mask with the earlier ones covers every pair. A type bit can then belong
        // to at most one queue; masks 0x6 and 0xC, for instance, would clash on 0x4.
        for (int earlier = 0; earlier < q; ++earlier)
            if (masks[q] & masks[earlier]) config_fail(msg + "queue_type_masks must not overlap");
    }
    c.ws_aspect_cone_queue_count_addrs = counts;
    c.ws_aspect_cone_queue_capacities = capacities;
    c.ws_aspect_cone_queue_type_masks = masks;

    const toml::array* sites = cone.array_of_tables("sites");
    if (!sites || sites->empty()) config_fail(msg + "requires at least one [[...sites]] entry");
    const std::string site_msg = path + ": [[widescreen.cull.aspect_cone.sites]] ";
    std::unordered_set<uint32_t> used;
    for (const toml::value& e : *sites) {
        const TomlTable t{e};
        WidescreenAspectConeSite s;
        s.address = t.hex("address", "widescreen.cull.aspect_cone.sites.address");
        s.expected = t.hex("expected", "widescreen.cull.aspect_cone.sites.expected");
        const uint32_t w = s.expected;
        const bool slti = op(w) == SLTI;
        const bool slt = op(w) == SPECIAL && shamt(w) == 0 && funct(w) == SLT;
        if (!slti && !slt) config_fail(site_msg + "expected must be signed SLTI or SLT");
        // For SLTI the threshold comes from the instruction's own immediate: 0x0300 gives 768. SLT
        // has no immediate, so it starts at -1, which fails the range check unless
        // cosine_threshold supplies a number.
        int64_t threshold = slti ? int64_t(imm16(w)) : -1;
        // An integer here also overrides the immediate of an SLTI, while a value of another type
        // is ignored.
        if (t.has("cosine_threshold") && t.at("cosine_threshold").is_integer())
            threshold = t.at("cosine_threshold").as_integer();
        if (threshold < 1 || threshold > 1023)
            config_fail(site_msg + "cosine_threshold must be in [1, 1023] (and is required for SLT)");
        s.cosine_threshold = uint32_t(threshold);
        s.object_reg = read_cone_register(t, "object_reg", regs[0], path);
        s.x_reg = read_cone_register(t, "x_reg", regs[1], path);
        s.z_reg = read_cone_register(t, "z_reg", regs[2], path);
        s.y_reg = read_cone_register(t, "y_reg", regs[3], path);
        // The guard is on unless switched off explicitly: an absent or non-boolean key gives true.
        s.queue_guard = t.has("queue_guard") && t.at("queue_guard").is_boolean() ? t.at("queue_guard").as_boolean()
                                                                                  : true;
        if (!aligned(s.address))
            config_fail(fmt::format("{}: aspect-cone address 0x{:08X} is not instruction-aligned", path, s.address));
        if (!claim(used, s.address))
            config_fail(fmt::format("{}: duplicate aspect-cone address 0x{:08X}", path, s.address));
        c.ws_aspect_cone_sites.push_back(s);
    }
}

// out keeps its value when the key is absent. The number is held unsigned, so testing the upper
// end is enough, and after that the cast to int32_t cannot change it.
void read_guard(const TomlTable& cull, const char* key, const std::string& path, int32_t& out)
{
    if (!cull.has(key)) return;
    const uint32_t v = low32(cull.required_integer(key));
    if (v > 256) config_fail(fmt::format("{}: [widescreen.cull] {} must be in [0, 256]", path, key));
    out = int32_t(v);
}

// Handles [widescreen.cull] and what is nested in it. Plain address lists share one table of keys
// and targets, while entries with several fields go to their own readers. A further plain list
// needs just its vector in GameConfig and a row in the table.
void read_cull(const TomlTable& w, const std::string& path, GameConfig& c)
{
    const toml::value* cull_value = optional_table(w.v, "cull");
    if (!cull_value) return;
    const TomlTable cull{*cull_value};
    // Pairs each key with the vector it fills. The pointers refer to members of c, which outlives
    // this array.
    const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
        {"bias_sites", &c.ws_cull_bias_sites},
        {"bias_lower_sites", &c.ws_cull_bias_lower_sites},
        {"range_sites", &c.ws_cull_range_sites},
        {"a1_sites", &c.ws_cull_a1_sites},
        {"screen_x_sites", &c.ws_cull_screen_x_sites},
        {"slti_sites", &c.ws_cull_slti_sites},
        {"slti_lower_sites", &c.ws_cull_slti_lower_sites},
        {"bltz_sites", &c.ws_cull_bltz_sites},
        {"negsub_sites", &c.ws_cull_negsub_sites},
        {"vxrange_sites", &c.ws_cull_vxrange_sites},
        {"depth_sites", &c.ws_cull_depth_sites},
        {"plane_nx_sites", &c.ws_cull_plane_nx_sites},
        {"xclip_load_sites", &c.ws_cull_xclip_load_sites},
        {"nclip_keep_sites", &c.ws_cull_nclip_keep_sites},
        {"nclip_exact_sites", &c.ws_cull_nclip_exact_sites},
        {"branch_keep_sites", &c.ws_cull_branch_keep_sites},
        {"bgez_sites", &c.ws_cull_bgez_sites},
        {"clip_edge_x_load_sites", &c.ws_cull_clip_edge_x_load_sites},
    };
    for (const auto& [key, list] : lists) cull.append_hex_list(key, std::string("widescreen.cull.") + key, *list);
    if (cull.has("clip_edge_width")) {
        const int64_t width = cull.required_integer("clip_edge_width");
        if (width < 1 || width > 1024)
            config_fail(fmt::format("{}: [widescreen.cull] clip_edge_width must be 1..1024", path));
        c.ws_cull_clip_edge_width = int32_t(width);
    }
    read_masked_reject(cull, c);
    read_packed_x(cull, c);
    read_keep(cull, path, c);
    if (const toml::array* sxy = cull.array_of_tables("sxy")) {
        // One set serves all the sxy entries, because the parser claims the addresses of ANDs and
        // consumers alike and no instruction may belong to two sites.
        std::unordered_set<uint32_t> used;
        for (const toml::value& e : *sxy) {
            c.ws_sxy_cull_sites.push_back(parse_sxy_cull_site(e, path, used));
            if (c.ws_sxy_cull_sites.size() > kSxyCap)
                config_fail(fmt::format("{}: [[widescreen.cull.sxy]] supports at most 64 sites", path));
        }
    }
    read_scale(cull, path, c);
    read_angle(cull, path, c);
    read_aspect_cone(cull, path, c);
    read_guard(cull, "guard_pixels", path, c.ws_cull_guard_pixels);
    read_guard(cull, "activation_guard_pixels", path, c.ws_cull_activation_guard_pixels);
    // Unlike the site lists, this list replaces what c holds. The presence test is essential,
    // because clearing without it would wipe the existing values whenever the key is absent.
    // screen_h_imms works the same way.
    if (cull.has("screen_w_imms")) {
        c.ws_cull_screen_w_imms.clear();
        cull.append_hex_list("screen_w_imms", "widescreen.cull.screen_w_imms", c.ws_cull_screen_w_imms);
    }
    if (cull.has("screen_h_imms")) {
        c.ws_cull_screen_h_imms.clear();
        cull.append_hex_list("screen_h_imms", "widescreen.cull.screen_h_imms", c.ws_cull_screen_h_imms);
    }
    c.ws_cull_auto_screen_x = cull.boolean("auto_screen_x", c.ws_cull_auto_screen_x);
    c.ws_cull_auto_backdrop = cull.boolean("auto_backdrop", c.ws_cull_auto_backdrop);
}

// Accepts 1 to 4294967295. The value is checked at 64 bits, so the final cast cannot change it.
uint32_t read_bg2d_positive(const TomlTable& t, const char* key, uint32_t dflt)
{
    if (!t.has(key)) return dflt;
    const int64_t v = t.required_integer(key);
    if (v < 1 || v > 0xFFFFFFFFll)
        config_fail(fmt::format("widescreen.bg2d.{} must be a positive 32-bit integer", key));
    return uint32_t(v);
}

void read_bg2d(const TomlTable& w, GameConfig& c)
{
    const toml::value* v = optional_table(w.v, "bg2d");
    if (!v) return;
    const TomlTable t{*v};
    // The current field is passed in as the fallback, so an address that is left out of the table
    // keeps its value.
    auto hex = [&](const char* key, uint32_t& out) {
        out = t.hex_or(key, std::string("widescreen.bg2d.") + key, out);
    };
    hex("count_site", c.ws_bg2d_count_site);
    hex("startcol_site", c.ws_bg2d_startcol_site);
    hex("startx_site", c.ws_bg2d_startx_site);
    hex("stream_left_site", c.ws_bg2d_stream_left_site);
    hex("stream_right_site", c.ws_bg2d_stream_right_site);
    hex("bufbase_site", c.ws_bg2d_bufbase_site);
    hex("cap_site", c.ws_bg2d_cap_site);
    hex("layer_base", c.ws_bg2d_layer_base);
    hex("ring_base", c.ws_bg2d_ring_base);
    hex("map_size_addr", c.ws_bg2d_map_size_addr);
    hex("layer_stride_addr", c.ws_bg2d_layer_stride_addr);
    // These four fall back to fixed numbers instead of the values in c. That happens only when the
    // table exists, since the function has otherwise returned already.
    c.ws_bg2d_ring_cols = read_bg2d_positive(t, "ring_cols", 64);
    c.ws_bg2d_layer_count = read_bg2d_positive(t, "layer_count", 3);
    c.ws_bg2d_layer_struct_stride = read_bg2d_positive(t, "layer_struct_stride", 84);
    c.ws_bg2d_packet_cap = read_bg2d_positive(t, "packet_cap", 1000);
    // A power of two has a single bit set: 64 & 63 is 0, but 48 & 47 is 32 and fails. Zero would
    // get past this test, but read_bg2d_positive has already ruled it out.
    if ((c.ws_bg2d_ring_cols & (c.ws_bg2d_ring_cols - 1)) != 0)
        config_fail("widescreen.bg2d.ring_cols must be a power of two");
    hex("init_func", c.ws_bg2d_init_func);
}

}  // namespace

// Checks one site made of three or four ANDs and a branch. The first AND combines a vertex
// register with a mask into the fold register, each later AND brings in one more vertex, and the
// branch tests whether any bit is left. A bit survives only if it is set in the mask and in every
// vertex. Accepted addresses go into used, so the caller must pass the same set for all entries.
WidescreenSxyCullSite parse_sxy_cull_site(const toml::value& entry, const std::string& path,
                                          std::unordered_set<uint32_t>& used)
{
    auto fail = [&](const std::string& detail) { config_fail(fmt::format("{}: [[widescreen.cull.sxy]] {}", path, detail)); };
    const TomlTable t{entry};
    const std::string kind = toml::find<std::string>(entry, "kind");
    int n = 0;
    if (kind == "tri") n = 3;
    else if (kind == "quad") n = 4;
    else fail("kind must be \"tri\" or \"quad\"");

    WidescreenSxyCullSite s;
    // n is 3 or 4 here, since any other kind has failed. The access to the first and last AND
    // below depends on it.
    s.vertex_count = n;
    for (int64_t r : toml::find<std::vector<int64_t>>(entry, "vertex_regs")) {
        // Register 0 is excluded because $zero cannot hold a vertex.
        if (r < 1 || r > 31) fail(fmt::format("vertex_regs: {} is not a GPR 1..31", r));
        s.vertex_regs.push_back(uint32_t(r));
    }
    s.fold_addresses = t.hex_list("fold_addresses", "widescreen.cull.sxy.fold_addresses");
    s.fold_expected = t.hex_list("fold_expected", "widescreen.cull.sxy.fold_expected");
    s.consumer_address = t.hex("consumer_address", "widescreen.cull.sxy.consumer_address");
    s.consumer_expected = t.hex("consumer_expected", "widescreen.cull.sxy.consumer_expected");
    const size_t count = size_t(n);
    // The three lists are indexed side by side from here on, so their lengths have to agree first.
    if (s.vertex_regs.size() != count || s.fold_addresses.size() != count || s.fold_expected.size() != count)
        fail(fmt::format("{} needs exactly {} vertex_regs, fold_addresses and fold_expected", kind, n));
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (s.vertex_regs[i] == s.vertex_regs[j]) fail("vertex_regs must be distinct");

    // Holds the AND addresses followed by the branch, so walk[count - 1] is the last AND and
    // walk[count] the consumer.
    std::vector<uint32_t> walk = s.fold_addresses;
    walk.push_back(s.consumer_address);
    for (size_t i = 0; i < walk.size(); ++i) {
        const uint32_t a = walk[i];
        // The XOR keeps only the differing bits, and 0x20000000 or more means that the top three
        // bits, which select the segment, are not the same. 0x80010000 against 0xA0010000 gives
        // exactly 0x20000000 and fails.
        if (!aligned(a) || (a ^ walk[0]) >= 0x20000000u)
            fail(fmt::format("0x{:08X} must be word-aligned and in the segment of the first AND", a));
        // Strictly ascending addresses also keep the two unsigned subtractions below from wrapping
        // around.
        if (i > 0 && a <= walk[i - 1]) fail(fmt::format("0x{:08X} must follow 0x{:08X}", a, walk[i - 1]));
        if (!claim(used, a)) fail(fmt::format("address 0x{:08X} is already used by another sxy site", a));
    }
    // Other instructions may sit between the ANDs within this limit. If the first is at
    // 0x80010000, the last may be at 0x8001003C but not at 0x80010040.
    if (walk[count - 1] - walk[0] > kSxyFoldSpan) fail("the AND fold spans more than 16 instructions");
    if (walk[count] - walk[count - 1] > kSxyConsumerReach)
        fail("consumer_address must be within 4 instructions of the last AND");

    // The destination of the first AND defines the fold register for the whole site; the later
    // ANDs and the consumer are held to it.
    const uint32_t fold = rd(s.fold_expected[0]);
    if (fold == 0) fail("the AND fold must not write $zero");
    auto is_and = [](uint32_t w) { return op(w) == SPECIAL && shamt(w) == 0 && funct(w) == AND; };
    auto not_and = [&](uint32_t w) {
        fail(fmt::format("fold_expected 0x{:08X} must be `and r, ...` with the same destination as the first AND", w));
    };
    for (size_t i = 0; i < count; ++i) {
        const uint32_t w = s.fold_expected[i], v = s.vertex_regs[i];
        if (!is_and(w) || (i > 0 && rd(w) != fold)) not_and(w);
        // If they were the same register, an AND would overwrite a vertex value.
        if (fold == v) fail(fmt::format("vertex register {} is the fold register", fold));
        if (rs(w) != v && rt(w) != v) fail(fmt::format("fold_expected 0x{:08X} does not read vertex register {}", w, v));
        // AND works the same in either operand order, so the vertex may be in rs or rt. If both
        // fields name it, other is the vertex itself and the checks below reject the word.
        const uint32_t other = rs(w) == v ? rt(w) : rs(w);
        if (i == 0) {
            const bool other_is_vertex =
                std::find(s.vertex_regs.begin(), s.vertex_regs.end(), other) != s.vertex_regs.end();
            // There is no fold value to read yet at the first AND, so its second source has to be
            // the mask: not $zero, not the fold register and not one of the vertices.
            if (other == 0 || other == fold || other_is_vertex)
                fail(fmt::format("first AND 0x{:08X} must combine vertex register {} with a separate mask register",
                                 w, v));
        } else if (other != fold) {
            fail(fmt::format("fold_expected 0x{:08X} must combine vertex register {} with the fold register {}", w, v,
                             fold));
        }
    }
    const uint32_t cw = s.consumer_expected;
    // Only a comparison of the fold register with $zero counts, but the two may stand in either
    // order.
    const bool branch = op(cw) == BEQ || op(cw) == BNE;
    if (!branch || !((rs(cw) == fold && rt(cw) == 0) || (rs(cw) == 0 && rt(cw) == fold)))
        fail(fmt::format("consumer_expected 0x{:08X} must be beq/bne of the fold register {} against $zero", cw, fold));
    return s;
}

// Tells whether w is an ALU instruction that has reg as a source. Loads, stores and branches give
// false even if they use the register, and so do SPECIAL instructions outside the listed function
// codes, such as multiplies.
bool draw_distance_clamp_reads(uint32_t w, uint32_t reg)
{
    if (reg < 1 || reg > 31) return false;
    const uint32_t op = mips::op(w);
    // ADDI through XORI. LUI, at 0x0F, is left out because it reads no register.
    if (op >= 0x08 && op <= 0x0E) return rs(w) == reg;
    if (op != SPECIAL) return false;
    const uint32_t fn = funct(w);
    // Shifts by a constant read only rt, since the shift amount is part of the instruction.
    if (fn == SLL || fn == SRL || fn == SRA) return rt(w) == reg;
    // ADD to NOR is one unbroken run of function codes, covering addition, subtraction and the
    // logic operations, each with two register sources.
    const bool two_sources = fn == SLLV || fn == SRLV || fn == SRAV || (fn >= ADD && fn <= NOR) ||
                             fn == SLT || fn == SLTU;
    return two_sources && (rs(w) == reg || rt(w) == reg);
}

// Returns the first problem found, or an empty string if there is none. The caller adds the path
// and address and turns a message into a failure.
std::string mod_immediate_site_error(const ModImmediateSite& s)
{
    if (!aligned(s.address)) return "address is not instruction-aligned";
    // The segment needs a test of its own, because 0xC0000000 has none of the mask's bits set and
    // would pass the second one.
    if (s.address >= kKseg2 || (s.address & kMainRamHoleMask) != 0) return "address is not main RAM";
    const uint32_t op = mips::op(s.expected);
    if (!((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x2B && op != 0x27)))
        return "expected is not an I-type ALU/load/store instruction (ADDI..LUI or LB..SW)";
    if (s.group >= 64) return "group must be 0..63";
    if (s.values.empty()) return "values must list at least one immediate";
    if (s.values.size() > 15) return "at most 15 values";
    return {};
}

// Without a [widescreen] table, c stays untouched. The backdrop and dome subtables are plain
// address lists and are read here directly. path serves only to name the config in error messages.
void read_widescreen_sites(const toml::value& root, const std::string& path, GameConfig& c)
{
    const toml::value* v = optional_table(root, "widescreen");
    if (!v) return;
    const TomlTable w{*v};
    read_signed_x_bounds(w, path, c);
    c.ws_offer = w.boolean("offer", c.ws_offer);
    c.ws_offer_ultrawide = w.boolean("offer_ultrawide", c.ws_offer_ultrawide);
    c.ws_adaptive_view = w.boolean("adaptive_view", c.ws_adaptive_view);
    read_cull(w, path, c);
    read_bg2d(w, c);
    if (const toml::value* backdrop = optional_table(w.v, "backdrop")) {
        const TomlTable b{*backdrop};
        b.append_hex_list("x_sites", "widescreen.backdrop.x_sites", c.ws_backdrop_x_sites);
        b.append_hex_list("unsquash_funcs", "widescreen.backdrop.unsquash_funcs", c.ws_backdrop_unsquash_funcs);
    }
    if (const toml::value* dome = optional_table(w.v, "dome"))
        TomlTable{*dome}.append_hex_list("call_sites", "widescreen.dome.call_sites", c.ws_dome_call_sites);
}

// Reads the two site tables outside [widescreen]. It also refuses [quality] whatever that
// contains, so an old config stops with an explanation instead of loading with its presets
// ignored.
void read_trailing_site_tables(const toml::value& root, const std::string& path, GameConfig& c)
{
    if (const toml::value* dd = optional_table(root, "draw_distance")) {
        if (const toml::array* clamps = TomlTable{*dd}.array_of_tables("clamp")) {
            std::unordered_set<uint32_t> used;
            for (const toml::value& e : *clamps) {
                const TomlTable t{e};
                DrawDistanceClampSite s;
                s.address = t.hex("address", "draw_distance.clamp.address");
                s.expected = t.hex("expected", "draw_distance.clamp.expected");
                // Both numbers stay 64 bits wide until their ranges are checked; narrowing first
                // could make an out-of-range number look like a valid one.
                const int64_t reg = t.required_integer("reg");
                const int64_t max = t.required_integer("max");
                if (!aligned(s.address))
                    config_fail(fmt::format("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned",
                                            path, s.address));
                if (!claim(used, s.address))
                    config_fail(fmt::format("{}: duplicate draw-distance clamp address 0x{:08X}", path, s.address));
                if (reg < 1 || reg > 31)
                    config_fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", path, s.address));
                if (max < INT32_MIN || max > INT32_MAX)
                    config_fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value",
                                            path, s.address));
                s.reg = uint32_t(reg);
                s.max = int32_t(max);
                // The instruction must read the register, not just mention it: ADDIU $v0,$a0,4 is
                // accepted with reg 4, but not with reg 2, which it only writes.
                if (!draw_distance_clamp_reads(s.expected, s.reg))
                    config_fail(fmt::format("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU "
                                            "instruction that reads reg {}",
                                            path, s.address, s.expected, s.reg));
                c.draw_distance_clamp_sites.push_back(s);
            }
        }
    }
    if (root.contains("quality"))
        config_fail(fmt::format(
            "{}: [quality.*] graphics presets are no longer supported; delete the [quality] tables (the title's "
            "[video] keys are its only look, and players adjust it through the built-in CRT Filter and Image "
            "Filtering mods, docs/config_schema.md)",
            path));
    if (const toml::value* mi = optional_table(root, "mod_immediate")) {
        if (const toml::array* sites = TomlTable{*mi}.array_of_tables("sites")) {
            // The key is the address together with the expected word, so one address may be listed
            // twice if the words differ. An ordered set is used because the standard library has
            // no hash for pairs.
            std::set<std::pair<uint32_t, uint32_t>> used;
            for (const toml::value& e : *sites) {
                const TomlTable t{e};
                ModImmediateSite s;
                s.address = t.hex("address", "mod_immediate.sites.address");
                s.expected = t.hex("expected", "mod_immediate.sites.expected");
                s.group = low32(t.required_integer("group"));
                for (int64_t value : toml::find<std::vector<int64_t>>(e, "values")) {
                    // Allows both the signed and the unsigned spelling of a 16-bit immediate; -1
                    // and 65535 are stored as the same 0xFFFF.
                    if (value < -32768 || value > 65535)
                        config_fail(fmt::format("{}: mod_immediate site 0x{:08X}: value {} does not fit 16 bits", path,
                                                s.address, value));
                    s.values.push_back(uint16_t(value));
                }
                // Has to run after the values are collected, because it also checks how many there
                // are.
                if (const std::string error = mod_immediate_site_error(s); !error.empty())
                    config_fail(fmt::format("{}: mod_immediate site 0x{:08X}: {}", path, s.address, error));
                if (!used.insert({physical(s.address), s.expected}).second)
                    config_fail(fmt::format("{}: duplicate mod_immediate site 0x{:08X}", path, s.address));
                c.mod_immediate_sites.push_back(std::move(s));
            }
        }
    }
}

}  // namespace LumivaneV4
