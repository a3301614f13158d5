#pragma once
// A BIOS profile: a TOML file describing one BIOS image as input for
// recompilation (image and load address, identity, recompiler seeds and
// output, vector tables, aliases, the ROM-to-RAM copy model, install slots and
// the two exported addresses that gate the BIOS's high-level emulation). It
// describes an image, never a preference: a [runtime] table is refused.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace LumivaneV4 {

struct BiosVectorTable {
    uint32_t ram_addr = 0;
    int32_t index_reg = 0;
    uint32_t table_rom_addr = 0;
    int32_t table_count = 0;
    uint32_t table_ram_addr = 0;
};

struct BiosAlias {
    uint32_t ram_addr = 0;
    uint32_t target_key = 0;
};

struct BiosAddrCopy {
    std::string name;
    uint32_t rom_lo = 0, rom_hi = 0, ram_lo = 0, runtime_base = 0;
    bool dispatch_ram = false;
    bool kernel_bless = false;
};

struct BiosInstallSlot {
    uint32_t ram_addr = 0;
    uint32_t len = 0x10;
    int32_t resume = 0;  // 0 "jalr", 1 "fallthrough", 2 "none"
};

struct BiosConfig {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::filesystem::path image_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    std::string sha256;
    bool redistributable = false;
    std::filesystem::path seeds;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string out_stem;
    std::vector<BiosVectorTable> bios_vectors;
    std::vector<BiosAlias> bios_aliases;
    std::vector<BiosAddrCopy> address_copies;
    std::vector<BiosInstallSlot> install_slots;
    uint32_t shell_entry_phys = 0;   // enables the boot skip; 0 not given
    uint32_t deliver_event_ret = 0;  // enables the kernel-call tier; 0 not given
};

// Throws std::runtime_error with the complete message on any failure.
BiosConfig load_bios_config(const std::filesystem::path& path);

}  // namespace LumivaneV4
