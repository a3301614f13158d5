/*
 * Loads a TOML profile of one BIOS image into a BiosConfig, checking it along the way.
 * load_bios_config makes the path absolute, finds the project root from it, parses the document,
 * then fills the result from [program] (or [game]) and from [recompiler] with its optional arrays
 * and tables. Paths in the profile are resolved against the project root. Failed checks go through
 * config_fail, which must not return: several pointers are dereferenced straight after their null
 * check.
 */
#include "launcher/bios_profile.h"

#include <fmt/format.h>

#include "config/config_paths.h"
#include "config/toml_table.h"
#include "launcher/bios_paths.h"
#include "platform/toml_guard.h"

namespace LumivaneV4 {

namespace fs = std::filesystem;

namespace {

// The one mask a profile may state. It clears the top three address bits: 0xBFC00000 becomes
// 0x1FC00000.
constexpr uint32_t kNormalizeMask = 0x1FFFFFFF;

// Each array key, when present, must be an array (of tables, inline or not).
const toml::array* optional_array(const toml::value& parent, const char* key)
{
    // Null lets the caller skip its loop. A key of another type makes as_array throw instead of
    // passing for an empty list. The pointer leads into the parent, so the document must outlive
    // it.
    if (!parent.contains(key)) return nullptr;
    return &toml::find(parent, key).as_array();
}

// Gives the number stored in BiosInstallSlot::resume. The match is exact, so "JALR" is refused;
// ram_addr just tells the reader of the message which slot is meant.
int32_t resume_code(const std::string& path, uint32_t ram_addr, const std::string& text)
{
    if (text == "jalr") return 0;
    if (text == "fallthrough") return 1;
    if (text == "none") return 2;
    config_fail(fmt::format("{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", got '{}'",
                            path, ram_addr, text));
}

}  // namespace

BiosConfig load_bios_config(const fs::path& given)
{
    BiosConfig c;
    // A relative path is completed from the working directory: "bios/a.toml" started in /work
    // gives /work/bios/a.toml.
    const fs::path abs = given.has_root_directory() ? given : fs::absolute(given);
    const std::string path = abs.string();
    std::error_code ec;
    // The error_code overload of status does not throw, so a missing file ends in this message and
    // not in a filesystem_error.
    if (!fs::exists(fs::status(abs, ec))) config_fail(fmt::format("config file not found: {}", path));
    c.config_path = abs;
    c.project_root = find_project_root(abs);

    const TomlDocument doc = read_toml_file(abs);
    // A syntax error gets the profile's path added here; other read failures pass their own text
    // on. The Invalid case is therefore tested first.
    if (doc.status == TomlReadStatus::Invalid) config_fail(fmt::format("TOML syntax error in {}: {}", path, doc.error));
    if (!doc.ok()) config_fail(doc.error);
    const toml::value& root = doc.value;

    // Presence alone is enough to refuse the profile, even if the table is empty.
    if (root.contains("runtime"))
        config_fail(fmt::format(
            "{}: a BIOS profile has no [runtime] block — it describes an image, not a preference. Runtime options "
            "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
            "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
            "kernel-call HLE tier.)",
            path));

    const toml::value* program = optional_table(root, "program");
    // [game] counts only when [program] is absent; with both present it is ignored.
    if (!program) program = optional_table(root, "game");
    if (!program) config_fail(fmt::format("{}: missing [program] (or [game]) block", path));
    const TomlTable p{*program};
    c.name = toml::find<std::string>(*program, "name");
    c.id = p.str("id");
    // Keeps the image name as the profile spells it, because the default out_stem below comes from
    // this text and not from the file that resolve_bios_rom settles on.
    std::string image_text;
    if (p.has("rom")) image_text = p.str("rom");
    else if (p.has("exe")) image_text = p.str("exe");
    else config_fail(fmt::format("{}: [program] missing 'rom' or 'exe' field", path));
    // A missing image is no error at this point: with no match found, the path comes back
    // unchanged and is stored as it is.
    c.image_path = resolve_bios_rom(host_resolve(c.project_root, image_text));
    c.load_address = p.hex("load_address", "program.load_address");
    // Falls back to load_address, which must therefore be read first.
    c.entry_pc = p.hex_or("entry_pc", "program.entry_pc", c.load_address);
    c.text_size = p.hex("text_size", "program.text_size");
    if (const toml::value* image = optional_table(*program, "image")) {
        const TomlTable i{*image};
        c.sha256 = i.str("sha256");
        c.redistributable = i.boolean("redistributable", false);
    }

    const toml::value* recompiler = optional_table(root, "recompiler");
    if (!recompiler) config_fail(fmt::format("{}: missing [recompiler] block", path));
    const TomlTable r{*recompiler};
    if (!r.has("seeds")) config_fail(fmt::format("{}: [recompiler] missing 'seeds' field", path));
    c.seeds = host_resolve(c.project_root, r.str("seeds"));
    c.out_dir = host_resolve(c.project_root, r.str("out_dir", "generated"));
    c.strict = r.boolean("strict", true);
    // For a rom of "bios/SCPH1001.BIN" the stem is derived from "SCPH1001.BIN", without the
    // folder.
    c.out_stem = r.has("out_stem") ? r.str("out_stem") : derive_out_stem(fs::path(image_text).filename().string());

    if (const toml::array* vectors = optional_array(*recompiler, "bios_vectors"))
        for (const toml::value& e : *vectors) {
            const TomlTable t{e};
            // The values are matched to the BiosVectorTable fields by position. Reordering fields
            // of the same type there would still compile and swap the values; the alias entries
            // below depend on field order too.
            c.bios_vectors.push_back({t.hex("ram_addr", "bios_vectors.ram_addr"), int32_t(low32(t.required_integer("index_reg"))),
                                      t.hex("table_rom_addr", "bios_vectors.table_rom_addr"),
                                      int32_t(low32(t.required_integer("table_count"))),
                                      t.hex_or("table_ram_addr", "bios_vectors.table_ram_addr", 0)});
        }
    if (const toml::array* aliases = optional_array(*recompiler, "bios_aliases"))
        for (const toml::value& e : *aliases) {
            const TomlTable t{e};
            c.bios_aliases.push_back({t.hex("ram_addr", "bios_aliases.ram_addr"), t.hex("target_key", "bios_aliases.target_key")});
        }
    if (const toml::value* model = optional_table(*recompiler, "address_model")) {
        const TomlTable m{*model};
        // Leaving the mask out is accepted. A stated mask is compared and not stored, as
        // BiosConfig has no field for it.
        if (m.has("normalize_mask") && m.hex("normalize_mask", "address_model.normalize_mask") != kNormalizeMask)
            config_fail(fmt::format("{}: address_model.normalize_mask must be 0x1FFFFFFF", path));
        if (const toml::array* copies = optional_array(*model, "copy"))
            for (const toml::value& e : *copies) {
                const TomlTable t{e};
                BiosAddrCopy copy;
                // Read first so that the dispatch_key message can name the entry.
                copy.name = toml::find<std::string>(e, "name");
                copy.rom_lo = t.hex("rom_lo", "address_model.copy.rom_lo");
                copy.rom_hi = t.hex("rom_hi", "address_model.copy.rom_hi");
                copy.ram_lo = t.hex("ram_lo", "address_model.copy.ram_lo");
                copy.runtime_base = t.hex("runtime_base", "address_model.copy.runtime_base");
                const std::string key = toml::find<std::string>(e, "dispatch_key");
                // Both words are checked before the text is reduced to a bool; otherwise a
                // misspelt "ram" would silently count as "rom".
                if (key != "ram" && key != "rom")
                    config_fail(fmt::format("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'",
                                            path, copy.name, key));
                copy.dispatch_ram = key == "ram";
                copy.kernel_bless = t.boolean("kernel_bless", false);
                c.address_copies.push_back(std::move(copy));
            }
    }
    if (const toml::array* slots = optional_array(*recompiler, "install_slots"))
        for (const toml::value& e : *slots) {
            const TomlTable t{e};
            BiosInstallSlot slot;
            slot.ram_addr = t.hex("ram_addr", "install_slots.ram_addr");
            slot.len = t.hex_or("len", "install_slots.len", 0x10);
            // Without a resume key the slot gets 0, the same code as "jalr".
            slot.resume = t.has("resume") ? resume_code(path, slot.ram_addr, t.str("resume")) : 0;
            c.install_slots.push_back(slot);
        }
    if (const toml::value* exports = optional_table(*recompiler, "runtime_exports")) {
        const TomlTable x{*exports};
        // Since 0 also means not given, writing 0 in the profile has the same effect as leaving
        // the key out.
        c.shell_entry_phys = x.hex_or("shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
        c.deliver_event_ret = x.hex_or("deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
    }
    return c;
}

}  // namespace LumivaneV4
