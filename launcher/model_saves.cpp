// Memory cards, Transfer Paks, battery saves, ROM patches, the MSU-1 patch and
// game passwords, on the model.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/hash_routines.h"
#include "launcher/launcher_model.h"
#include "launcher/memcard_format.h"
#include "launcher/rom_patch.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"

namespace {

// Manages the files that go with a game: memory cards, Transfer Paks, battery saves, ROM patches
// and passwords. Paths live in the settings, and what was learned from a file is cached in the
// model, so a new path is followed by a fresh inspection or by dropping the old result. Patching
// reads both inputs whole, applies the patch in memory and writes the result to a separate file.
// File contents are replaced through atomic_write_file, so a failed write does not leave half a
// file.
constexpr uint64_t kMaxRomBytes = uint64_t(1) << 30;
// 8 bytes of magic, a byte that must be 1, 12 digits and a check byte: 8 + 1 + 12 + 1 = 22.
constexpr size_t kPasswordRecord = 22;
constexpr char kPasswordMagic[8] = {'Q', 'R', 'V', 'P', 'A', 'S', 'S', '\0'};

bool valid_card(int card) { return card == 0 || card == 1; }

// False for a null or empty path, a failed read or a file over the 1 GiB limit.
bool lm_read_whole_file(const char* path, std::vector<uint8_t>& out)
{
    std::string err;
    return path && *path && psx::read_file_bounded(path, kMaxRomBytes, out, &err) == psx::FileReadStatus::Ok;
}

bool valid_port(LauncherModel* m, int port) { return port >= 0 && port < launcher_model_pak_ports(m); }

// The multiplier makes the result depend on digit order, and since 33 is odd each step can be
// reversed modulo 256, so changing any single digit changes the result. For digits starting 1, 2:
// 0x9A ^ 1 is 155, 155 * 33 modulo 256 is 251, and 251 ^ 2 is 249.
uint8_t password_check(const uint8_t digits[12])
{
    uint8_t x = uint8_t(0x9A ^ digits[0]);
    for (int i = 1; i < 12; ++i) x = uint8_t(uint8_t(x * 33) ^ digits[i]);
    return x;
}

// The old result is cleared first, so a removed or unrecognised cartridge does not keep the
// previous description. The description is filled in a local and copied on success.
void identify_pak(LauncherModel* m, int port)
{
    m->pak_carts[port] = {};
    m->pak_identified[port] = 0;
    const char* cart = m->settings.pak_rom_path[port];
    if (!m->pak_identify || !cart[0]) return;
    char save[512] = {};
    const char* sp = m->settings.pak_save_path[port][0] ? m->settings.pak_save_path[port] : nullptr;
    TolvikLauncherCPakCart desc{};
    if (m->pak_identify(cart, sp, &desc, save)) {
        m->pak_carts[port] = desc;
        m->pak_identified[port] = 1;
    }
}

// Forgets the prepared ROM. Callers use it when the patch choice changes, because the file was
// made for the earlier choice.
void clear_prepared(LauncherModel* m)
{
    m->patched_rom_path[0] = m->patched_rom_sha1[0] = '\0';
}

}  // namespace

// Memory cards.
void lm_inspect_memcard(LauncherModel* m, int card)
{
    if (!m || !valid_card(card)) return;
    m->card_inspected[card] = m->card_valid[card] = 0;
    const char* path = m->settings.memcard_path[card];
    if (!m->memcard_inspect || !path[0]) return;
    TolvikLauncherCMemcard probe{};
    if (!m->memcard_inspect(path, &probe)) return;
    uint16_t mask = 0;
    // Bit i stands for block i: blocks 0 and 2 in use give the mask 5.
    for (int i = 0; i < 15; ++i)
        if (probe.block_used[i]) mask = uint16_t(mask | (1u << i));
    m->card_used_mask[card] = mask;
    // An unformatted card still counts as inspected; card_valid tells the two apart.
    m->card_valid[card] = probe.formatted ? 1 : 0;
    m->card_inspected[card] = 1;
}

// Returns a bit mask of used blocks and not their number. A successful inspection takes priority
// over the other answers.
int launcher_model_memcard_blocks_used(LauncherModel* m, int card)
{
    if (!m || !valid_card(card)) return 0;
    if (m->card_inspected[card]) return m->card_used_mask[card];
    // A card just created, or one the inspector could not read, shows as empty.
    if (m->card_created[card] || m->memcard_inspect) return 0;
    if (m->profile && m->profile->card_inspect && m->profile->card_inspect(m, card)) return m->card_used_mask[card];
    return card == 0 ? 37 : 9;
}

// Clears card_created because the new path names an existing card, not one made here.
void launcher_model_set_memcard_path(LauncherModel* m, int card, const char* path)
{
    if (!m || !valid_card(card)) return;
    copy_str(m->settings.memcard_path[card], sizeof m->settings.memcard_path[card], path);
    m->card_created[card] = 0;
    lm_inspect_memcard(m, card);
}

void launcher_model_toggle_memcard(LauncherModel* m, int card)
{
    if (m && valid_card(card)) m->settings.memcard_enabled[card] = !m->settings.memcard_enabled[card];
}

// The file is formatted before the settings change, so a failure leaves the earlier card selected.
// Returns true once the new card is in place.
bool launcher_model_new_memcard(LauncherModel* m, int card, const char* path)
{
    if (!m || !valid_card(card) || !path || !*path) return false;
    if (tolvikui_memcard_format_file(path) != 0) return false;
    copy_str(m->settings.memcard_path[card], sizeof m->settings.memcard_path[card], path);
    lm_inspect_memcard(m, card);
    m->card_created[card] = 1;
    return true;
}

// Transfer Paks.
int launcher_model_pak_ports(LauncherModel* m)
{
    if (!m) return 0;
    int n = std::clamp(m->player_count, 1, 8);
    if (m->profile && m->profile->is_psx() && n > 2 && !m->settings.multitap) n = 2;
    if (!(m->profile && m->profile->paks_unbounded)) n = std::min(n, m->pak_port_count);
    return std::min(n, 4);
}

// Choosing a cartridge also switches the pak on. Clearing the path here leaves the switch as it
// was, unlike clear_tpak.
void launcher_model_set_tpak_rom(LauncherModel* m, int port, const char* path)
{
    if (!m || !valid_port(m, port)) return;
    copy_str(m->settings.pak_rom_path[port], 512, path);
    if (path && *path) m->settings.pak_enabled[port] = 1;
    identify_pak(m, port);
}

// The pak is identified again because the save path is one of the inputs to that call.
void launcher_model_set_tpak_save(LauncherModel* m, int port, const char* path)
{
    if (!m || !valid_port(m, port)) return;
    copy_str(m->settings.pak_save_path[port], 512, path);
    identify_pak(m, port);
}

void launcher_model_clear_tpak(LauncherModel* m, int port)
{
    if (!m || !valid_port(m, port)) return;
    m->settings.pak_rom_path[port][0] = m->settings.pak_save_path[port][0] = '\0';
    // 0 means no explicit choice, so a cartridge chosen later decides the state.
    m->settings.pak_enabled[port] = 0;
    m->pak_carts[port] = {};
    m->pak_identified[port] = 0;
}

int launcher_model_tpak_enabled(LauncherModel* m, int port)
{
    if (!m || !valid_port(m, port)) return 0;
    const int e = m->settings.pak_enabled[port];
    // A positive value is on and a negative one off; 0 follows the cartridge path, on when one is
    // set.
    return e > 0 ? 1 : e < 0 ? 0 : (m->settings.pak_rom_path[port][0] ? 1 : 0);
}

// Writes 1 or -1, so the choice becomes explicit. A pak that is on just because it has a cartridge
// goes from 0 to -1 and stays off.
void launcher_model_toggle_tpak(LauncherModel* m, int port)
{
    if (!m || !valid_port(m, port)) return;
    m->settings.pak_enabled[port] = launcher_model_tpak_enabled(m, port) ? -1 : 1;
}

// Battery saves.
bool lm_copy_file(const char* src, const char* dst)
{
    // The whole source is read first and the destination replaced in one step,
    // so a short read or write never leaves a truncated save behind.
    std::vector<uint8_t> bytes;
    if (!dst || !lm_read_whole_file(src, bytes)) return false;
    std::string error;
    if (psx::atomic_write_file(dst, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &error))
        return true;
    std::fprintf(stderr, "launcher: cannot write %s: %s\n", dst, error.c_str());
    return false;
}

// Replaces the battery save with the given file. An existing save is first copied to a .bak file
// beside it, and if that copy fails the import stops with the save untouched. With no save yet, no
// backup is needed.
void launcher_model_import_sram(LauncherModel* m, const char* path)
{
    if (!m || !m->sram_path || !*m->sram_path || !path || !*path) return;
    const std::string backup = std::string(m->sram_path) + ".bak";
    if (lm_file_opens(m->sram_path) && !lm_copy_file(m->sram_path, backup.c_str())) return;
    lm_copy_file(path, m->sram_path);
}

void launcher_model_clear_sram(LauncherModel* m)
{
    if (!m || !m->sram_path || !*m->sram_path || !lm_file_opens(m->sram_path)) return;
    const std::string backup = std::string(m->sram_path) + ".bak";
    // The save goes only once its backup is safely written.
    if (lm_copy_file(m->sram_path, backup.c_str())) std::remove(m->sram_path);
}

// ROM patch.
void launcher_model_set_rom_patch(LauncherModel* m, const char* path)
{
    if (!m || !m->rom_patch_offered) return;
    copy_str(m->settings.rom_patch_path, sizeof m->settings.rom_patch_path, path);
    m->settings.rom_patch_apply = path && *path ? 1 : 0;
    clear_prepared(m);
    m->rom_patch_message[0] = '\0';
}

void launcher_model_clear_rom_patch(LauncherModel* m)
{
    if (!m) return;
    TolvikLauncherCSettings& s = m->settings;
    s.rom_patch_apply = 0;
    s.rom_patch_path[0] = s.rom_patch_source[0] = s.patched_sha1[0] = s.patched_crc32[0] = '\0';
    clear_prepared(m);
    m->rom_patch_message[0] = '\0';
}

// Without a patch file the switch is forced off and a message set, since can_launch would
// otherwise block PLAY.
void launcher_model_toggle_rom_patch(LauncherModel* m)
{
    if (!m || !m->rom_patch_offered) return;
    if (m->settings.rom_patch_path[0]) {
        m->settings.rom_patch_apply = !m->settings.rom_patch_apply;
        clear_prepared(m);
    } else {
        m->settings.rom_patch_apply = 0;
        copy_str(m->rom_patch_message, sizeof m->rom_patch_message, "Select a patch file first.");
    }
}

// Returns 1 when the game can go on, patched or not, and 0 with the reason in rom_patch_message.
// The patched ROM is written to the cache folder and the source file is not changed.
int launcher_model_prepare_rom_patch(LauncherModel* m)
{
    if (!m) return 0;
    TolvikLauncherCSettings& s = m->settings;
    auto refuse = [&](const char* text) {
        copy_str(m->rom_patch_message, sizeof m->rom_patch_message, text);
        return 0;
    };
    // With no patch in use the source is the loaded file itself, and the patched hashes are
    // emptied so that they do not describe an earlier run.
    if (!m->rom_patch_offered || !s.rom_patch_apply) {
        clear_prepared(m);
        copy_str(s.rom_patch_source, sizeof s.rom_patch_source, m->file_path);
        s.patched_sha1[0] = s.patched_crc32[0] = '\0';
        return 1;
    }
    if (m->file_verdict != 1 || !m->file_sha1[0]) return refuse("The source ROM must verify before applying a patch.");
    if (!s.rom_patch_path[0] || !m->rom_patch_cache_dir || !*m->rom_patch_cache_dir)
        return refuse("Patch file or cache directory is unavailable.");
    std::vector<uint8_t> rom, patch;
    if (!lm_read_whole_file(m->file_path, rom) || !lm_read_whole_file(s.rom_patch_path, patch))
        return refuse("Could not read the source ROM or patch file.");
    uint8_t* out = nullptr;
    size_t out_len = 0;
    if (!rom_patch_apply(rom.data(), rom.size(), patch.data(), patch.size(), &out, &out_len))
        return refuse("Patch rejected: wrong source, invalid data, or checksum failure.");
    // Copied into a vector so that the C buffer can be freed at once; the early returns below then
    // have nothing to release.
    std::vector<uint8_t> patched(out, out + out_len);
    std::free(out);
    uint8_t digest[20];
    // 40 hex digits and the terminator.
    char patch_sha1[41], patched_sha1[41];
    tolvikui_sha1_compute(patch.data(), patch.size(), digest);
    tolvikui_sha1_hex(digest, patch_sha1);
    tolvikui_sha1_compute(patched.data(), patched.size(), digest);
    tolvikui_sha1_hex(digest, patched_sha1);
    // When an expected hash is set, the patched result must match it, ignoring case.
    if (m->expected_patched_sha1 && *m->expected_patched_sha1 && !lps_streq_ci(m->expected_patched_sha1, patched_sha1))
        return refuse("This executable was built for a different patch release.");
    std::snprintf(s.patched_crc32, sizeof s.patched_crc32, "%08x", tolvikui_crc32_compute(patched.data(), patched.size()));

    // The cache name: <folder>/<source sha1>-<patch sha1><source extension>.
    const char* last = m->file_path;
    for (const char* c = m->file_path; *c; ++c)
        if (*c == '/' || *c == '\\') last = c + 1;
    // Searched from the file name onward, so a dot in a folder name is not taken for an extension.
    // One of 13 characters or more, dot included, is replaced by .rom.
    const char* dot = std::strrchr(last, '.');
    const char* ext = dot && std::strlen(dot) < 13 ? dot : ".rom";
    const std::string dir = m->rom_patch_cache_dir;
    // back() needs a non-empty string, which the cache folder check above ensures.
    const char* sep = dir.back() == '/' || dir.back() == '\\' ? "" : "/";
    char cache[512];
    const int n = std::snprintf(cache, sizeof cache, "%s%s%s-%s%s", dir.c_str(), sep, m->file_sha1, patch_sha1, ext);
    // snprintf returns the length it wanted to write, so 512 or more means the name was cut and
    // must not be used.
    if (n < 0 || n >= int(sizeof cache)) return refuse("The patched-ROM cache path is too long.");
    std::string error;
    if (!psx::atomic_write_file(cache, std::string_view(reinterpret_cast<const char*>(patched.data()), patched.size()),
                                &error)) {
        std::fprintf(stderr, "launcher: cannot write %s: %s\n", cache, error.c_str());
        return refuse("Could not write the patched-ROM cache.");
    }
    // Set after the cache file is written, so the model does not name a file that failed to be
    // stored.
    copy_str(m->patched_rom_path, sizeof m->patched_rom_path, cache);
    copy_str(m->patched_rom_sha1, sizeof m->patched_rom_sha1, patched_sha1);
    copy_str(s.rom_patch_source, sizeof s.rom_patch_source, m->file_path);
    copy_str(s.patched_sha1, sizeof s.patched_sha1, patched_sha1);
    copy_str(m->rom_patch_message, sizeof m->rom_patch_message, "Patch prepared and checksum-verified.");
    return 1;
}

// MSU-1.
void launcher_model_apply_msu1_patch(LauncherModel* m)
{
    if (!m || !m->msu1_prompt_open || !m->has_file || !m->msu1_patch_path || !*m->msu1_patch_path) return;
    std::vector<uint8_t> rom, patch;
    uint8_t* out = nullptr;
    size_t out_len = 0;
    if (!lm_read_whole_file(m->file_path, rom) || !lm_read_whole_file(m->msu1_patch_path, patch) ||
        !ips_apply(rom.data(), rom.size(), patch.data(), patch.size(), &out, &out_len)) {
        std::fprintf(stderr, "launcher: IPS patch failed (%s)\n", m->msu1_patch_path);
        return;
    }
    std::vector<uint8_t> patched(out, out + out_len);
    std::free(out);
    const std::string path = m->file_path;
    const size_t slash = path.find_last_of("/\\");
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // The dot counts when it lies inside the file name and is not its first character. game.sfc
    // becomes game.msu1.sfc, while /roms.v1/game has its dot in the folder and becomes
    // /roms.v1/game.msu1.
    const size_t stem_end = dot != std::string::npos && dot > base ? dot : path.size();
    const std::string target = path.substr(0, stem_end) + ".msu1" + path.substr(stem_end);
    if (target.size() > 599) {
        std::fprintf(stderr, "launcher: cannot write %s\n", target.c_str());
        return;
    }
    std::string error;
    if (!psx::atomic_write_file(target, std::string_view(reinterpret_cast<const char*>(patched.data()), patched.size()),
                                &error)) {
        std::fprintf(stderr, "launcher: cannot write %s\n", target.c_str());
        return;
    }
    std::fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", target.c_str());
    // Set before the copy is loaded, so launcher_model_set_rom already finds the flag in place.
    m->msu1_patched = 1;
    launcher_model_set_rom(m, target.c_str());
}

void launcher_model_skip_msu1_patch(LauncherModel* m)
{
    if (!m || !m->msu1_prompt_open) return;
    m->msu1_prompt_open = 0;
    // The same flag as after a real patch, so it means the question is settled and not that the
    // ROM was changed.
    m->msu1_patched = 1;
}

// Passwords.
void launcher_model_password_reload(LauncherModel* m)
{
    if (!m) return;
    m->password_text[0] = '\0';
    if (!m->password_save_path || !*m->password_save_path) {
        if (!m->password_text_path || !*m->password_text_path) return;
        FILE* f = psx::fopen_file_for_reading(m->password_text_path, false, nullptr);
        if (!f) return;
        char line[128] = {};
        // Takes the first line, up to 127 characters, and strips its line ending.
        if (std::fgets(line, sizeof line, f)) {
            size_t n = std::strlen(line);
            while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
            copy_str(m->password_text, sizeof m->password_text, line);
        }
        std::fclose(f);
        return;
    }
    FILE* f = psx::fopen_file_for_reading(m->password_save_path, false, nullptr);
    if (!f) return;
    uint8_t rec[kPasswordRecord];
    const bool got = m->password_offset >= 0 && std::fseek(f, m->password_offset, SEEK_SET) == 0 &&
                     std::fread(rec, 1, sizeof rec, f) == sizeof rec;
    std::fclose(f);
    // All 8 magic bytes are compared, the closing zero included, before the digits are trusted.
    if (!got || std::memcmp(rec, kPasswordMagic, 8) != 0 || rec[8] != 1) return;
    for (int i = 0; i < 12; ++i)
        if (rec[9 + i] < 1 || rec[9 + i] > 8) return;
    if (password_check(rec + 9) != rec[21]) return;
    const uint8_t* d = rec + 9;
    // Three groups of four, such as 1234-5678-1234. The commit function skips the dashes, so this
    // text can be entered again as it stands.
    std::snprintf(m->password_text, sizeof m->password_text, "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
}

// Stores a password in the save record, or as a line of text when no save path is set. Reloading
// afterwards shows what the disk really holds, even if the write failed.
void launcher_model_password_commit(LauncherModel* m, const char* text)
{
    if (!m || !text) return;
    if (!m->password_save_path || !*m->password_save_path) {
        if (m->password_text_path && *m->password_text_path &&
            !psx::atomic_write_file(m->password_text_path, std::string(text) + "\n", nullptr))
            std::fprintf(stderr, "launcher: cannot write %s\n", m->password_text_path);
        launcher_model_password_reload(m);
        return;
    }
    uint8_t digits[12];
    int n = 0;
    for (const char* c = text; *c; ++c) {
        if (*c == '\t' || *c == '\r' || *c == '\n' || *c == ' ' || *c == '-') continue;
        // Any other character, or a 13th digit, rejects the input before anything is written.
        // Testing n before the store also keeps the 12-byte array in bounds.
        if (*c < '1' || *c > '8' || n == 12) return;
        digits[n++] = uint8_t(*c - '0');
    }
    if (n != 12 || m->password_offset < 0) return;
    // The save is rewritten whole: its other bytes kept, zeros added up to the
    // required length, the record placed at its offset.
    std::string bytes;
    psx::read_file_bounded(m->password_save_path, kMaxRomBytes, bytes, nullptr);
    const size_t min_size = m->password_min_size > 0 ? size_t(m->password_min_size) : 2048;
    // The file must reach the end of the record as well as its minimum size. Offset 2040 with the
    // minimum of 2048 needs 2062 bytes. A longer file keeps its length.
    const size_t need = std::max(min_size, size_t(m->password_offset) + kPasswordRecord);
    if (bytes.size() < need) bytes.resize(need, '\0');
    uint8_t rec[kPasswordRecord];
    std::memcpy(rec, kPasswordMagic, 8);
    rec[8] = 1;
    std::memcpy(rec + 9, digits, 12);
    rec[21] = password_check(digits);
    std::memcpy(bytes.data() + m->password_offset, rec, sizeof rec);
    if (!psx::atomic_write_file(m->password_save_path, bytes, nullptr))
        std::fprintf(stderr, "launcher: cannot write %s\n", m->password_save_path);
    launcher_model_password_reload(m);
}
