/*
 * Turns a game's TOML file into a filled GameConfig, or stops at the first setting that breaks a
 * rule. load_game_config reads the document and finds the project root, then a short-lived Loader
 * walks the tables one after another, each reader filling its part of the same GameConfig. Values
 * missing from the file come from the executable's header or from defaults, and settings that
 * depend on each other are checked together. The executable name noted by the first reader is used
 * again by the recompiler reader, so their order matters. try_load_game_config wraps the same path
 * and reports exceptions as a message.
 */
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config_paths.h"
#include "config/config_values.h"
#include "config/game_config.h"
#include "config/game_config_sections.h"
#include "config/toml_guard.h"
#include "config/toml_table.h"
#include "setup/ps1_exe_parser.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

constexpr uint32_t kDefaultLoadAddress = 0x80010000;
constexpr uint32_t kDefaultStackBase = 0x801FFFF0;
// Strips the segment bits, so that 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
// Like kPhysicalMask, but also clears the two low bits, giving the offset of the containing word.
// Alignment must therefore be tested on the unmasked address.
constexpr uint32_t kRamOffsetMask = 0x1FFFFFFC;
// Exclusive bound of the 8 MB range accepted as main RAM: 0x7FFFFC passes as an aligned offset,
// 0x800000 does not.
constexpr uint32_t kMainRamLimit = 0x800000;
constexpr uint32_t kTextPage = 4096;

// Marked noreturn, so the code after a failed check may rely on the rule having held; config_fail
// must not return here.
[[noreturn]] void fail(const std::string& message)
{
    config_fail(message);
}

using Table = TomlTable;

bool is_hex_digit(char c)
{
    // Plain range tests work for any char value, negative ones included, and do not depend on the
    // locale as isxdigit can.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Serves one load. It keeps a reference to the parsed document, which has to outlive it, and
// remembers whether the file has a "set" entry, since that makes several otherwise required
// settings optional.
class Loader {
public:
    Loader(const toml::value& root, const std::string& path, const fs::path& project_root)
        : root_(root), path_(path), project_root_(project_root), has_set_(root.contains("set"))
    {
    }

    GameConfig load()
    {
        GameConfig c;
        c.config_path = path_;
        c.project_root = project_root_;
        // [game] wins when both blocks exist; [program] is looked at only in its absence.
        const toml::value* block = optional_table(root_, "game");
        if (!block) block = optional_table(root_, "program");
        if (!block) fail(fmt::format("{}: missing [game] (or [program]) block", path_));
        // Must run before read_recompiler, which derives the output stem from the exe_text_ noted
        // here.
        read_game(Table{*block}, c);
        read_digests(Table{*block}, c);
        read_netplay(c);
        read_recompiler(c);
        read_load_accel(c);
        read_widescreen(c);
        read_widescreen_sites(root_, path_, c);
        c.runtime = parse_runtime_block(root_, project_root_);
        read_trailing_site_tables(root_, path_, c);
        return c;
    }

private:
    std::string with_path(const std::string& rest) const { return path_ + ": " + rest; }

    // Settles the program's identity, its memory layout and its discs. For the layout, a key in
    // the file beats the executable's header, and the header beats a default. Load address and
    // text size have a default only when a "set" entry exists; without one, a missing value ends
    // the load.
    void read_game(const Table& b, GameConfig& c)
    {
        // Without the key, a set's title serves as the name. The last branch looks up the key just
        // found absent, so that the TOML library raises its own missing-key error.
        if (b.has("name"))
            c.name = b.str("name");
        else if (has_set_)
            c.name = toml::find<std::string>(toml::find(root_, "set"), "title");
        else
            c.name = toml::find<std::string>(b.v, "name");
        c.id = b.str("id");
        c.region = b.str("region");
        c.players = low32(b.integer("players", 1));

        // "exe" beats "rom". The text is kept as written, besides the resolved path, because the
        // output stem is derived from it later. With a "set" entry both may be absent, and
        // exe_path is then left alone.
        if (b.has("exe"))
            exe_text_ = b.str("exe");
        else if (b.has("rom"))
            exe_text_ = b.str("rom");
        else if (!has_set_)
            fail(with_path("[game] missing 'exe' or 'rom' field"));
        if (!exe_text_.empty()) c.exe_path = host_resolve(project_root_, exe_text_);

        std::optional<Lumivane::PS1Executable> exe;
        // The executable is opened only if one of these four keys is missing, so a config that
        // gives them all loads without reading it.
        const bool need_header = !b.has("load_address") || !b.has("entry_pc") || !b.has("text_size") ||
                                 !b.has("stack_base");
        if (need_header) {
            std::string ignored;
            // An empty result is not an error yet: the parser's message is dropped, and the
            // fallbacks below decide whether the missing header matters.
            exe = Lumivane::PS1ExeParser::parse_file(c.exe_path.string(), ignored);
        }
        // Points into exe, so exe must stay in scope for as long as h is used.
        const Lumivane::PS1ExeHeader* h = exe ? &exe->header : nullptr;

        if (b.has("load_address"))
            c.load_address = b.hex("load_address", "game.load_address");
        else if (h)
            c.load_address = h->word(Lumivane::PS1ExeHeader::kTAddrOffset);
        else if (has_set_)
            c.load_address = kDefaultLoadAddress;
        else
            fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");

        // Without a key or a header, execution starts at the load address, which must therefore be
        // settled first.
        if (b.has("entry_pc"))
            c.entry_pc = b.hex("entry_pc", "game.entry_pc");
        else
            c.entry_pc = h ? h->word(Lumivane::PS1ExeHeader::kPc0Offset) : c.load_address;

        // A size from the header is rounded up to whole 4096-byte pages: 0x1234 becomes 0x2000,
        // while 0x2000 and 0 stay as they are. The sum is made in 64 bits so that adding 4095
        // cannot wrap. A size given in the file is taken without rounding, and a set without a
        // header gets 0.
        if (b.has("text_size"))
            c.text_size = b.hex("text_size", "game.text_size");
        else if (h)
            c.text_size = uint32_t((uint64_t(h->word(Lumivane::PS1ExeHeader::kTSizeOffset)) + kTextPage - 1) /
                                   kTextPage * kTextPage);
        else if (has_set_)
            c.text_size = 0;
        else
            fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");

        // A saved stack pointer of zero in the header counts as not given. This value can always
        // fall back to the default, so it has no failing branch.
        if (b.has("stack_base"))
            c.stack_base = b.hex("stack_base", "game.stack_base");
        else if (h && h->word(Lumivane::PS1ExeHeader::kSavedSpOffset) != 0)
            c.stack_base = h->word(Lumivane::PS1ExeHeader::kSavedSpOffset);
        else
            c.stack_base = kDefaultStackBase;

        // "discs" beats the single "disc". The order of the list matters, because program_discs
        // refers to its entries by position.
        if (b.has("discs")) {
            for (const std::string& d : toml::find<std::vector<std::string>>(b.v, "discs"))
                c.disc_paths.push_back(host_resolve(project_root_, d));
        } else if (b.has("disc")) {
            c.disc_paths.push_back(host_resolve(project_root_, b.str("disc")));
        }
        if (b.has("disc_serials")) c.disc_serials = toml::find<std::vector<std::string>>(b.v, "disc_serials");
        if (b.has("program_discs")) {
            // Needs disc_paths already filled. With two discs, 1 and 2 are accepted, while 0, 3 or
            // a second 1 end the load.
            const int64_t n = int64_t(c.disc_paths.size());
            for (int64_t v : toml::find<std::vector<int64_t>>(b.v, "program_discs")) {
                const int32_t p = int32_t(low32(v));
                bool repeated = false;
                for (int32_t earlier : c.program_discs) repeated |= earlier == p;
                if (p < 1 || p > n || repeated)
                    fail(fmt::format("[game] program_discs must list distinct 1-based positions in [game] discs; "
                                     "got {} with {} disc(s)",
                                     p, n));
                c.program_discs.push_back(p);
            }
        }
    }

    // Reads a list of 64-digit hashes and returns them in lower case. A missing key gives an empty
    // list, whereas a key with an empty list is an error, so an empty result always means that the
    // key was not set.
    static std::vector<std::string> read_game_hash_list(const Table& b, const char* key)
    {
        std::vector<std::string> out;
        if (!b.has(key)) return out;
        out = toml::find<std::vector<std::string>>(b.v, key);
        if (out.empty()) fail(fmt::format("game.{} must not be empty", key));
        for (std::string& s : out) {
            // The digit test is chained onto the length test, so a single bad character or a wrong
            // length rejects the whole list.
            bool ok = s.size() == 64;
            for (char ch : s) ok = ok && is_hex_digit(ch);
            if (!ok) fail(fmt::format("game.{} requires 64 hexadecimal characters per hash", key));
            s = lower_ascii(s);
        }
        return out;
    }

    void read_digests(const Table& b, GameConfig& c)
    {
        // Presence is stored apart from the value, because 0 is also what disc_crc holds when the
        // key is missing.
        c.has_disc_crc = b.has("disc_crc");
        c.disc_crc = b.hex_or("disc_crc", "game.disc_crc", 0);
        c.disc_sha1 = lower_ascii(b.str("disc_sha1"));
        c.required_disc_sha256 = read_game_hash_list(b, "required_disc_sha256");
        c.required_disc_fps = read_game_hash_list(b, "required_disc_fps");
    }

    // Does nothing without a [netplay] table. Most of the work is in rules between keys: the
    // aspect, renderer and state-gate settings all need local_viewport, and the width sites need
    // the projection renderer. Each setting is stored before it is checked, so GameConfig is
    // meaningful only if the load completes.
    void read_netplay(GameConfig& c)
    {
        const toml::value* t = optional_table(root_, "netplay");
        if (!t) return;
        const Table n{*t};
        c.netplay_content_negotiation = n.boolean("content_negotiation", false);
        c.netplay_require_cue = n.boolean("require_cue", false);
        c.netplay_required_tracks = int32_t(low32(n.integer("required_tracks", 0)));
        // Kept separately, so that a required LBA of 0 can be told from no requirement.
        c.netplay_has_required_leadout_lba = n.has("required_leadout_lba");
        c.netplay_required_leadout_lba = low32(n.integer("required_leadout_lba", 0));
        c.netplay_required_disc_fp = lower_ascii(n.str("required_disc_fp"));
        if (n.has("required_disc_fps"))
            for (const std::string& s : toml::find<std::vector<std::string>>(n.v, "required_disc_fps"))
                c.netplay_required_disc_fps.push_back(lower_ascii(s));

        c.netplay_local_viewport = lower_ascii(n.str("local_viewport"));
        if (!c.netplay_local_viewport.empty() && c.netplay_local_viewport != "vertical_split")
            fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'",
                             c.netplay_local_viewport));
        c.netplay_local_viewport_aspect = lower_ascii(n.str("local_viewport_aspect"));
        const std::string& aspect = c.netplay_local_viewport_aspect;
        if (!aspect.empty() && aspect != "16:9" && aspect != "21:9" && aspect != "fixed" && aspect != "adaptive")
            fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or "
                             "\"adaptive\", got '{}'",
                             aspect));
        if (!aspect.empty() && c.netplay_local_viewport.empty())
            fail("[netplay] local_viewport_aspect requires local_viewport");
        c.netplay_local_viewport_width_sites =
            n.hex_list("local_viewport_width_sites", "netplay.local_viewport_width_sites");
        // Assigned only when the key is present, so that GameConfig's own initial value stands
        // otherwise. The width-site check below reads whichever of the two is in effect.
        if (n.has("local_viewport_renderer")) {
            c.netplay_local_viewport_renderer = lower_ascii(n.str("local_viewport_renderer"));
            const std::string& r = c.netplay_local_viewport_renderer;
            if (r != "native_wide" && r != "projection")
                fail(fmt::format("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got "
                                 "'{}'",
                                 r));
            if (c.netplay_local_viewport.empty()) fail("[netplay] local_viewport_renderer requires local_viewport");
        }
        const auto& sites = c.netplay_local_viewport_width_sites;
        if (!sites.empty()) {
            if (c.netplay_local_viewport_renderer != "projection")
                fail("[netplay] local_viewport_width_sites requires projection renderer");
            if (sites.size() > 16) fail("[netplay] local_viewport_width_sites supports at most 16 sites");
            std::set<uint32_t> seen;
            for (uint32_t a : sites) {
                // Duplicates are found by RAM offset, not by spelling: 0x80012340 and 0xA0012340
                // both give 0x12340, so the second one is refused. The alignment test uses the raw
                // address, as the mask has already cleared the low bits of the offset.
                const uint32_t offset = a & kRamOffsetMask;
                if (a % 4 != 0 || offset >= kMainRamLimit)
                    fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
                if (!seen.insert(offset).second) fail("[netplay] duplicate local_viewport_width_sites address");
            }
        }
        // Address and values are of use only as a pair, so one without the other is an error; both
        // missing means no gate.
        const bool has_addr = n.has("local_viewport_state_addr");
        if (has_addr != n.has("local_viewport_state_values"))
            fail("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
        if (has_addr) {
            if (c.netplay_local_viewport.empty()) fail("[netplay] local_viewport_state_addr requires local_viewport");
            c.netplay_local_viewport_state_addr =
                n.hex("local_viewport_state_addr", "netplay.local_viewport_state_addr");
            c.netplay_local_viewport_state_values =
                n.hex_list("local_viewport_state_values", "netplay.local_viewport_state_values");
            if (c.netplay_local_viewport_state_values.empty())
                fail("[netplay] local_viewport_state_values must not be empty");
        }
    }

    // Reads [recompiler], plus two small tables that sit beside it at the root. The table and its
    // "seeds" key are required unless the file has a "set" entry. Patches are checked one by one
    // as they are read, and against the ones before them.
    void read_recompiler(GameConfig& c)
    {
        // Stands in for a missing table, so the reads below need no null checks and fall back to
        // their defaults. It is static because t keeps pointing at it after the if block.
        static const toml::value no_recompiler_table = toml::value(toml::table{});
        const toml::value* t = optional_table(root_, "recompiler");
        if (!t) {
            if (!has_set_) fail(with_path("missing [recompiler] block"));
            t = &no_recompiler_table;
        }
        const Table r{*t};
        if (r.has("seeds"))
            c.seeds_path = host_resolve(project_root_, r.str("seeds"));
        else if (!has_set_)
            fail(with_path("[recompiler] missing 'seeds' field"));
        if (r.has("bios_thunks")) c.bios_thunks_path = host_resolve(project_root_, r.str("bios_thunks"));
        if (r.has("bios_config")) c.bios_config_path = host_resolve(project_root_, r.str("bios_config"));
        c.out_dir = host_resolve(project_root_, r.str("out_dir", "generated"));
        c.strict = r.boolean("strict", true);
        c.discovery = r.str("discovery", "whole-image");
        if (c.discovery != "whole-image" && c.discovery != "reachable")
            fail(with_path("[recompiler].discovery must be 'whole-image' or 'reachable'"));
        // An explicit stem wins; otherwise it comes from the file name part of the executable's
        // path. With neither, as a set without an executable allows, out_stem is left untouched.
        if (r.has("out_stem"))
            c.out_stem = r.str("out_stem");
        else if (!exe_text_.empty())
            c.out_stem = derive_out_stem(fs::path(exe_text_).filename().string());

        if (r.has("patch")) {
            // Ids and addresses are tracked separately: two patches may share neither, even if
            // everything else about them differs.
            std::set<std::string> ids;
            std::set<uint32_t> physical;
            // as_table() is called only for its type check, so that an entry that is not a table
            // fails before its fields are looked up.
            for (const toml::value& e : toml::find<toml::array>(r.v, "patch")) {
                (void)e.as_table();
                const Table p{e};
                RecompilerPatch patch;
                patch.id = toml::find<std::string>(e, "id");
                patch.address = p.hex("address", "recompiler.patch.address");
                patch.expected = p.hex("expected", "recompiler.patch.expected");
                patch.replacement = p.hex("replacement", "recompiler.patch.replacement");
                patch.note = p.str("note");
                if (patch.id.empty()) fail("recompiler.patch.id must not be empty");
                // MIPS instructions are four bytes long and aligned, so a patch has to start on a
                // multiple of 4.
                if (patch.address % 4 != 0)
                    fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", path_,
                                     patch.id, patch.address));
                if (!ids.insert(patch.id).second)
                    fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", path_, patch.id));
                // Compared without the segment bits, since 0x80012340 and 0xA0012340 name the same
                // word. The patch itself keeps the address as written.
                const uint32_t phys = patch.address & kPhysicalMask;
                if (!physical.insert(phys).second)
                    fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG "
                                     "aliases are one site)",
                                     path_, phys));
                // The move comes last, because the checks above still read the patch's fields for
                // their messages.
                c.patches.push_back(std::move(patch));
            }
        }

        if (const toml::value* video = optional_table(root_, "video"))
            c.offer_vulkan = Table{*video}.boolean("offer_vulkan", false);
        if (const toml::value* shards = optional_table(root_, "data_shards"))
            c.data_shard_funcs = Table{*shards}.hex_list("funcs", "data_shards.funcs");
        c.mod_instruction_sites = r.hex_list("mod_instruction_sites", "recompiler.mod_instruction_sites");
        for (uint32_t site : c.mod_instruction_sites) {
            const uint32_t phys = site & kPhysicalMask;
            // The upper bound is tested on the raw address because the mask would hide it:
            // 0xC0012340 would also reduce to 0x12340 and look like main RAM.
            if (site >= 0xC0000000u || phys % 4 != 0 || phys >= kMainRamLimit)
                fail("mod instruction site must be aligned main RAM");
        }
        c.mod_function_entry_funcs = r.hex_list("mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
        c.hot_funcs = r.hex_list("hot_funcs", "recompiler.hot_funcs");
        c.load_charge_batch = r.boolean("load_charge_batch", false);
        c.load_charge_batch_funcs = r.hex_list("load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
        // With batching on and no list of its own, the hot functions are used, so hot_funcs has to
        // be read before this. With batching off, the list stays as given.
        if (c.load_charge_batch && c.load_charge_batch_funcs.empty()) c.load_charge_batch_funcs = c.hot_funcs;
    }

    // Reads the nested [load_accel.vsync_query] table; if either level is missing, nothing is
    // changed. The five address keys form one unit: all or none.
    void read_load_accel(GameConfig& c)
    {
        const toml::value* accel = optional_table(root_, "load_accel");
        if (!accel) return;
        const toml::value* vq = optional_table(*accel, "vsync_query");
        if (!vq) return;
        const Table q{*vq};
        static const char* const kAddressKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                                   "timer1_cache_addr"};
        int present = 0;
        // Counting the keys tells the three cases apart: 0 leaves the feature unset, 5 reads it,
        // and 1 to 4 is an error.
        for (const char* k : kAddressKeys) present += q.has(k) ? 1 : 0;
        if (present != 0 && present != 5)
            fail(with_path("[load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                           "timer1_cache_addr must be set together"));
        // The event-horizon keys are not read either in this case, so on their own they have no
        // effect.
        if (present == 0) return;
        // Runs parallel to kAddressKeys: entry i receives the value of key i, so both lists must
        // be kept in the same order and at the same length.
        uint32_t* const members[] = {&c.vsync_query_func, &c.vsync_query_counter_addr,
                                     &c.vsync_query_gpustat_ptr_addr, &c.vsync_query_timer1_ptr_addr,
                                     &c.vsync_query_timer1_cache_addr};
        for (int i = 0; i < 5; ++i)
            *members[i] = q.hex(kAddressKeys[i], std::string("load_accel.vsync_query.") + kAddressKeys[i]);
        c.vsync_query_event_horizon_sites =
            q.hex_list("event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
        c.vsync_query_event_horizon_extra_sites =
            q.hex_list("event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
        c.vsync_query_event_horizon_any = q.boolean("event_horizon_any", false);
    }

    // Reads the general widescreen switches; the lists of code sites are left to
    // read_widescreen_sites, which load() calls next. Without a [widescreen] table, GameConfig
    // keeps its initial values, which need not match the defaults passed here.
    void read_widescreen(GameConfig& c)
    {
        const toml::value* t = optional_table(root_, "widescreen");
        if (!t) return;
        const Table w{*t};
        c.ws_sprite_tag_funcs = w.hex_list("sprite_tag_funcs", "widescreen.sprite_tag_funcs");
        c.ws_sprite_anchor_addr = w.hex_or("sprite_anchor_addr", "widescreen.sprite_anchor_addr", 0);
        // An anchor address of 0 counts as missing, whether it was left out or written as 0.
        if (!c.ws_sprite_tag_funcs.empty() && c.ws_sprite_anchor_addr == 0)
            fail(with_path("[widescreen] sprite_tag_funcs requires sprite_anchor_addr"));
        c.ws_hud_sprt_squash = w.boolean("hud_sprt_squash", false);
        c.ws_auto_ui_squash = w.boolean("auto_ui_squash", false);
        // Stored as a number: "edges" is 0 and "in_place" is 1. Other text is refused, and a
        // missing key leaves the field alone.
        if (w.has("auto_ui_anchor")) {
            const std::string v = w.str("auto_ui_anchor");
            if (v != "edges" && v != "in_place")
                fail(fmt::format("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"",
                                 path_, v));
            c.ws_auto_ui_anchor = v == "in_place" ? 1 : 0;
        }
        // The same scheme: "original" is 0 and "proportional" is 1.
        if (w.has("auto_ui_size")) {
            const std::string v = w.str("auto_ui_size");
            if (v != "original" && v != "proportional")
                fail(fmt::format("{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got "
                                 "\"{}\"",
                                 path_, v));
            c.ws_auto_ui_size = v == "proportional" ? 1 : 0;
        }
        c.ws_full_2d = w.boolean("full_2d", false);
        c.ws_gte_game_mode = w.boolean("gte_game_mode", false);
        c.ws_precise_nclip = w.boolean("precise_nclip", false);
        const bool has_gate = w.has("gameplay_state_addr");
        if (has_gate != w.has("gameplay_state_values"))
            fail(with_path("[widescreen] gameplay_state_addr and gameplay_state_values must be set together"));
        if (has_gate) {
            c.ws_gameplay_state_addr = w.hex("gameplay_state_addr", "widescreen.gameplay_state_addr");
            c.ws_gameplay_state_values = w.hex_list("gameplay_state_values", "widescreen.gameplay_state_values");
            if (c.ws_gameplay_state_values.empty())
                fail(with_path("[widescreen] gameplay_state_values must not be empty"));
        }
        // On unless the file turns it off, whereas the other switches read in this method default
        // to off.
        c.ws_native_wide = w.boolean("native_wide", true);
        c.ws_nw_hud_corners = w.boolean("nw_hud_corners", false);
        const bool has_lo = w.has("nw_left_hud_packet_lo");
        if (has_lo != w.has("nw_left_hud_packet_hi"))
            fail(with_path("[widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"));
        if (has_lo) {
            c.ws_nw_left_hud_packet_lo = w.hex("nw_left_hud_packet_lo", "widescreen.nw_left_hud_packet_lo");
            c.ws_nw_left_hud_packet_hi = w.hex("nw_left_hud_packet_hi", "widescreen.nw_left_hud_packet_hi");
            // Equal bounds are refused too, as an empty range.
            if (c.ws_nw_left_hud_packet_lo >= c.ws_nw_left_hud_packet_hi)
                fail(with_path("[widescreen] nw_left_hud_packet range is empty or reversed"));
        }
        c.ws_nw_backdrop = w.boolean("nw_backdrop", false);
        c.ws_clear_reveal = w.boolean("clear_reveal", false);
        c.ws_nw_flat_backdrop = w.boolean("nw_flat_backdrop", false);
        c.ws_nw_phase_backdrop = w.boolean("nw_phase_backdrop", false);
        c.ws_nw_textured_edges = w.boolean("nw_textured_edges", false);
        // Held in 64 bits until the range has been checked. Narrowed first, 4294967396 would turn
        // into 100 and pass. 0 is accepted apart from the range and is also the default.
        const int64_t scale = w.integer("nw_textured_edge_scale", 0);
        if (scale != 0 && (scale < 100 || scale > 400))
            fail(with_path("[widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"));
        c.ws_nw_textured_edge_scale = int32_t(scale);
        c.ws_nw_full_mirror = w.boolean("nw_full_mirror", false);
    }

    // A reference into the caller's document, while the path and project root below are copies.
    const toml::value& root_;
    const std::string path_;
    const fs::path project_root_;
    const bool has_set_;
    // The "exe" or "rom" text as written, or empty; set by read_game and read again by
    // read_recompiler.
    std::string exe_text_;
};

}  // namespace

// Makes the path absolute, parses the file and runs a Loader over it. Errors leave through fail()
// or as exceptions from the TOML library; callers that want a plain result use
// try_load_game_config.
GameConfig load_game_config(const fs::path& given)
{
    // Tests for a root directory, not for an absolute path, so on Windows a path with a leading
    // slash but no drive is also used as given. Others are resolved against the current directory.
    const fs::path abs = given.has_root_directory() ? given : fs::absolute(given);
    const std::string path = abs.string();
    TomlDocument doc = read_toml_file(abs);
    // Tested ahead of ok(), so that a missing file gets a message with its path and not the
    // reader's general error.
    if (doc.status == TomlReadStatus::Missing) fail(fmt::format("game config not found: {}", path));
    if (!doc.ok()) fail(doc.error);
    const fs::path project_root = find_project_root(abs);
    // The Loader refers to doc.value, which lives until this function returns; the GameConfig is
    // complete by then.
    return Loader(doc.value, path, project_root).load();
}

// Never lets an exception out. On success error is left untouched, so callers must go by the
// return value and not by whether error is empty.
bool try_load_game_config(const fs::path& path, GameConfig& out, std::string& error) noexcept
{
    try {
        // The assignment happens only after the whole load has succeeded, so a rejected file
        // leaves out as it was.
        out = load_game_config(path);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "game config could not be read";
    }
    return false;
}

}  // namespace LumivaneV4
