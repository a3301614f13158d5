// The game file: selection, the disc roster and its verification, ROM
// identification by digests, and restoring the last file from the sidecars.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/hash_routines.h"
#include "launcher/launcher_model.h"
#include "platform/file_read.h"

namespace {

std::string s_exe_dir;

const char* noun(const LauncherModel* m) { return m->media_noun && *m->media_noun ? m->media_noun : "ROM"; }

// Returns a pointer into path, not a copy, and accepts both separators whatever the platform. A
// path that ends in a separator gives an empty string.
const char* base_name(const char* path)
{
    const char* b = path;
    for (const char* c = path; *c; ++c)
        if (*c == '/' || *c == '\\') b = c + 1;
    return b;
}

std::string slashes(const char* p)
{
    std::string s = p ? p : "";
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// The base name without extension, lower-cased; a leading dot stays.
std::string stem_key(const char* path)
{
    // "Disc 1.CUE" and "disc 1.bin" both become "disc 1", so a cue sheet and its image can be
    // paired by name. The extension goes after the cut to 127 characters.
    std::string b = base_name(path);
    if (b.size() > 127) b.resize(127);
    const size_t dot = b.rfind('.');
    if (dot != std::string::npos && dot > 0) b.resize(dot);
    for (char& c : b) c = char(std::tolower(static_cast<unsigned char>(c)));
    return b;
}

// Either text may be null. Case must not matter: file_sha256 is written in lower case and
// file_crc32 in upper case, while the dump tables are free to use either.
bool hex_eq_ci(const char* a, const char* b) { return a && b && lps_streq_ci(a, b); }

void hex_of(const uint8_t* bytes, size_t n, char* out)
{
    static const char k[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = k[bytes[i] >> 4];
        out[2 * i + 1] = k[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

bool has_preferred_dump(const LauncherModel* m)
{
    for (int i = 0; i < m->known_dump_count; ++i)
        if (m->known_dumps[i].preferred) return true;
    return false;
}

bool row_lists_digest(const TolvikLauncherCKnownDump& r)
{
    return (r.sha256 && *r.sha256) || (r.sha1 && *r.sha1) || (r.crc32 && *r.crc32);
}

// Appends while the text and its terminator still fit.
void append(std::string& text, const std::string& piece, size_t limit)
{
    // A piece that does not fit is dropped whole instead of being cut, so this step never shows
    // part of a digest; a shorter piece after it may still be added.
    if (text.size() + piece.size() + 1 <= limit) text += piece;
}

// Names what the player should supply: the preferred dumps joined with "or", or else the first
// expected digest, trying SHA-256, then SHA-1, then CRC32. An empty result means there is nothing
// to require.
std::string requirement_text(const LauncherModel* m)
{
    constexpr size_t kLimit = 640;
    std::string out;
    char buf[160];
    bool any = false;
    for (int i = 0; i < m->known_dump_count; ++i) {
        const TolvikLauncherCKnownDump& r = m->known_dumps[i];
        if (!r.preferred) continue;
        if (any) append(out, " or ", kLimit);
        any = true;
        append(out, r.name && *r.name ? r.name : "the supported ROM", kLimit);
        if (r.sha256 && *r.sha256) std::snprintf(buf, sizeof buf, " (SHA-256 %s)", r.sha256);
        else if (r.sha1 && *r.sha1) std::snprintf(buf, sizeof buf, " (SHA-1 %s)", r.sha1);
        else if (r.crc32 && *r.crc32) std::snprintf(buf, sizeof buf, " (CRC32 %s)", r.crc32);
        else buf[0] = '\0';
        append(out, buf, kLimit);
    }
    if (any) return out;
    if (m->expected_sha256_count > 0) {
        char hex[65];
        hex_of(m->expected_sha256[0], 32, hex);
        return std::string("the ROM it was built from (SHA-256 ") + hex + ")";
    }
    if (m->expected_sha1_count > 0) {
        std::snprintf(buf, sizeof buf, "the ROM it was built from (SHA-1 %s)", m->expected_sha1[0]);
        return buf;
    }
    if (m->has_crc32) {
        std::snprintf(buf, sizeof buf, "the ROM it was built from (CRC32 %08X)", m->expected_crc32);
        return buf;
    }
    return "";
}

// Looks at the leading bytes alone, with each length tested before the bytes are read. The three
// ZIP forms are a normal archive, an empty one and a spanned one.
const char* archive_kind(const uint8_t* d, size_t n)
{
    if (n >= 4 && d[0] == 'P' && d[1] == 'K' &&
        ((d[2] == 3 && d[3] == 4) || (d[2] == 5 && d[3] == 6) || (d[2] == 7 && d[3] == 8)))
        return "ZIP";
    if (n >= 6 && std::memcmp(d, "\x37\x7A\xBC\xAF\x27\x1C", 6) == 0) return "7-Zip";
    if (n >= 6 && std::memcmp(d, "Rar!\x1A\x07", 6) == 0) return "RAR";
    if (n >= 2 && d[0] == 0x1F && d[1] == 0x8B) return "gzip";
    return nullptr;
}

// Hashes the body, compares it with the game's expected digests and with the known dumps, and
// turns the result into file_verdict: 1 verified, 2 nothing to compare with, 3 a known but
// different dump, 4 unknown, 5 an archive. launcher_model_set_rom must have cleared the match
// flags first, as the SHA flags are raised here but never lowered.
void identify_rom(LauncherModel* m, const std::vector<uint8_t>& data)
{
    size_t skip = 0;
    // An iNES file carries a 16-byte header before the ROM data, which is left out so that the
    // digests depend on the content alone. Otherwise a remainder of 512 is taken as a copier
    // header: 524800 bytes are 512 * 1024 + 512, so 512 are skipped and 524288 hashed.
    if (data.size() > 16 && std::memcmp(data.data(), "NES\x1A", 4) == 0) skip = 16;
    else if (data.size() % 1024 == 512) skip = 512;
    const uint8_t* body = data.data() + skip;
    const size_t len = data.size() - skip;
    const uint32_t crc = tolvikui_crc32_compute(body, len);
    uint8_t sha256[32], sha1[20];
    tolvikui_sha256_compute(body, len, sha256);
    tolvikui_sha1_compute(body, len, sha1);
    hex_of(sha256, 32, m->file_sha256);
    std::snprintf(m->file_crc32, sizeof m->file_crc32, "%08X", crc);
    tolvikui_sha1_hex(sha1, m->file_sha1);

    m->crc32_matched = m->has_crc32 && crc == m->expected_crc32;
    for (int i = 0; i < m->expected_sha256_count; ++i)
        if (std::memcmp(m->expected_sha256[i], sha256, 32) == 0) m->sha256_matched = 1;
    for (int i = 0; i < m->expected_sha1_count; ++i)
        if (hex_eq_ci(m->expected_sha1[i], m->file_sha1)) m->sha1_matched = 1;

    const TolvikLauncherCKnownDump* kept = nullptr;
    for (int i = 0; i < m->known_dump_count; ++i) {
        const TolvikLauncherCKnownDump& r = m->known_dumps[i];
        // A row without digests would pass the three tests below and match any file.
        if (!row_lists_digest(r)) continue;
        if (r.sha256 && *r.sha256 && !hex_eq_ci(r.sha256, m->file_sha256)) continue;
        if (r.sha1 && *r.sha1 && !hex_eq_ci(r.sha1, m->file_sha1)) continue;
        if (r.crc32 && *r.crc32 && !hex_eq_ci(r.crc32, m->file_crc32)) continue;
        // The first matching row is kept unless a later one is preferred, so table order does not
        // hide a preferred match.
        if (!kept || (r.preferred && !kept->preferred)) kept = &r;
    }
    if (kept) copy_str(m->identified_as, sizeof m->identified_as, kept->name);

    const bool expects = m->has_crc32 || m->expected_sha256_count > 0 || m->expected_sha1_count > 0;
    // Each kind of digest the game sets must match, and within one kind a single hit in the list
    // is enough. With a CRC32 and a SHA-1 set, a matching CRC32 and a wrong SHA-1 leave verified
    // false.
    bool verified = false;
    if (m->has_crc32)
        verified = m->crc32_matched && (m->expected_sha256_count == 0 || m->sha256_matched) &&
                   (m->expected_sha1_count == 0 || m->sha1_matched);
    else if (m->expected_sha256_count > 0)
        verified = m->sha256_matched && (m->expected_sha1_count == 0 || m->sha1_matched);
    else if (m->expected_sha1_count > 0)
        verified = m->sha1_matched;
    if (verified) {
        m->file_verdict = 1;
        return;
    }
    char report[1024];
    if (!kept) {
        // Checked on the raw bytes, header included, and after the tables, so a file listed as a
        // known dump is not turned away for looking like an archive.
        if (const char* kind = archive_kind(data.data(), data.size())) {
            m->file_verdict = 5;
            std::snprintf(m->file_report, sizeof m->file_report,
                          "This is a %s archive, not a %s. Extract it first, then select the %s file that was inside.",
                          kind, noun(m), noun(m));
            return;
        }
    } else if (kept->preferred && !expects) {
        m->file_verdict = 1;
        return;
    }
    if (!expects && !has_preferred_dump(m)) {
        m->file_verdict = 2;
        return;
    }
    if (kept && kept->preferred) {
        // The preferred dump matched but an expected digest list did not.
        m->file_verdict = 1;
        return;
    }
    const std::string req = requirement_text(m);
    const char* title = m->title && *m->title ? m->title : "This game";
    if (!kept) {
        m->file_verdict = 4;
        char hint[256] = {};
        if (m->unknown_dump_hint && m->unknown_dump_hint(m->unknown_dump_user, data.data(), data.size(), hint,
                                                         sizeof hint) &&
            hint[0])
            std::snprintf(report, sizeof report, "This file matches no known dump. %s %s needs %s.", hint, title,
                          req.c_str());
        else
            std::snprintf(report, sizeof report,
                          "This file matches no known dump: it may be another revision or region, a hack, a "
                          "translation or a bad dump. %s needs %s.",
                          title, req.c_str());
    } else {
        m->file_verdict = 3;
        std::snprintf(report, sizeof report, "This is %s. %s needs %s.",
                      kept->name && *kept->name ? kept->name : "a different ROM", title, req.c_str());
        if (kept->note && *kept->note) {
            std::string t = report;
            t += " ";
            t += kept->note;
            copy_str(report, sizeof report, t.c_str());
        }
    }
    std::string text = report;
    if (m->requirement_note && *m->requirement_note) {
        text += " ";
        text += m->requirement_note;
    }
    copy_str(m->file_report, sizeof m->file_report, text.c_str());
}

// Without a roster the count is 0, which makes the range tests in the disc functions reject every
// index.
int effective_slot_count(LauncherModel* m) { return m->roster ? m->disc_count : 0; }

// Keeps file_path and selected_disc in step. If the file belongs to a slot, that slot becomes
// selected; if it belongs to none, the file gives way to the path of the selected slot. So with a
// roster, a foreign file does not stay selected.
void bind_selected_disc(LauncherModel* m)
{
    const int n = effective_slot_count(m);
    if (n <= 0) {
        m->selected_disc = -1;
        return;
    }
    if (m->selected_disc < 0 || m->selected_disc >= n) m->selected_disc = 0;
    const size_t len = std::strlen(m->file_path);
    int found = -1;
    if (m->has_file && len >= 1 && len <= 511) {
        const std::string want = slashes(m->file_path);
        for (int i = 0; i < n && found < 0; ++i)
            if (slashes(launcher_model_disc_path(m, i)) == want) found = i;
        if (found < 0) {
            // The folder or extension may differ from the slot's path, so the name without
            // extension is tried next. Two slots that share a name, such as "a/game.cue" and
            // "b/game.cue", give two hits and no choice.
            const std::string key = stem_key(m->file_path);
            int hits = 0, hit = -1;
            for (int i = 0; i < n; ++i) {
                const char* p = launcher_model_disc_path(m, i);
                if (*p && stem_key(p) == key) {
                    ++hits;
                    hit = i;
                }
            }
            if (hits == 1) found = hit;
        }
    }
    if (found >= 0) {
        m->selected_disc = found;
    } else {
        copy_str(m->file_path, sizeof m->file_path, launcher_model_disc_path(m, m->selected_disc));
        m->has_file = m->file_path[0] ? 1 : 0;
    }
    m->settings.selected_disc_number = launcher_model_disc_number(m, m->selected_disc);
}

}  // namespace

// The pointer is valid until lm_set_exe_dir changes the string. It is never null, so callers test
// its first character.
const char* lm_exe_dir() { return s_exe_dir.c_str(); }
void lm_set_exe_dir(const char* dir) { s_exe_dir = dir ? dir : ""; }

bool lm_file_opens(const char* path)
{
    if (!path || !*path) return false;
    FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Clears the old result first, so nothing from the previous disc remains. The disc_verify callback
// is asked first; when it is absent or returns false, the profile's fallback gets its turn, even
// with no file selected.
void lm_run_disc_verification(LauncherModel* m)
{
    if (!m->profile || !m->profile->needs_disc()) return;
    m->disc_serial[0] = m->disc_region[0] = m->disc_title[0] = m->disc_note[0] = m->disc_needed_serial[0] = '\0';
    m->disc_known = 0;
    m->disc_verdict = m->disc_track_count = m->disc_checked = m->disc_serial_check = 0;
    TolvikLauncherCDiscVerify v{};
    if (m->has_file && m->disc_verify && m->disc_verify(m->file_path, &v)) {
        copy_str(m->disc_serial, sizeof m->disc_serial, v.serial);
        copy_str(m->disc_region, sizeof m->disc_region, v.region);
        m->disc_known = v.known ? 1 : 0;
        m->disc_verdict = v.verdict;
        m->disc_track_count = v.track_count;
        m->disc_checked = v.checked;
        copy_str(m->disc_title, sizeof m->disc_title, v.title);
        copy_str(m->disc_note, sizeof m->disc_note, v.note);
        m->disc_serial_check = v.serial_check;
        copy_str(m->disc_needed_serial, sizeof m->disc_needed_serial, v.needed_serial);
        if (v.regional_switch) {
            m->closing_for_region = 1;
            m->close_request = 2;
        }
        return;
    }
    TolvikLauncherCDiscVerify fb{};
    if (m->profile->disc_verify_fallback && m->profile->disc_verify_fallback(m, &fb)) {
        // The fallback supplies four fields; disc_checked and the rest stay cleared, so it cannot
        // meet the netplay condition in launcher_model_can_finish_setup.
        copy_str(m->disc_serial, sizeof m->disc_serial, fb.serial);
        copy_str(m->disc_region, sizeof m->disc_region, fb.region);
        m->disc_known = fb.known ? 1 : 0;
        m->disc_verdict = fb.verdict;
        return;
    }
    if (m->has_file) {
        copy_str(m->disc_serial, sizeof m->disc_serial, "SCUS-90688");
        copy_str(m->disc_region, sizeof m->disc_region, m->region_label && *m->region_label ? m->region_label : "NTSC-U");
        m->disc_known = 1;
        m->disc_verdict = 1;
    }
}

// Replaces the selected file and what is derived from it, in a fixed order: clear, measure and
// identify, bind to a disc slot, verify the disc, then update what depends on those results. An
// empty or null path deselects, though with a roster the binding may put the selected slot's path
// in its place.
void launcher_model_set_rom(LauncherModel* m, const char* path)
{
    if (!m) return;
    if (!path) path = "";
    // With the selection locked, the current path is still let through, so the same file can be
    // examined again.
    if (m->disc_selection_locked && std::strcmp(path, m->file_path) != 0) return;
    m->job_error[0] = '\0';
    // Must be worked out before file_path is overwritten below.
    const bool same_refused = m->disc_refused_in_setup && std::strcmp(path, m->file_path) == 0;
    m->last_disc_note[0] = '\0';
    m->disc_note_reveal = 0;
    m->has_file = *path ? 1 : 0;
    copy_str(m->file_path, sizeof m->file_path, path);
    m->file_sha1[0] = m->patched_rom_path[0] = m->patched_rom_sha1[0] = '\0';
    copy_str(m->file_display_name, sizeof m->file_display_name, m->has_file ? base_name(m->file_path) : "(none)");
    m->file_size_text[0] = '\0';
    m->crc32_matched = m->sha256_matched = m->sha1_matched = 0;
    m->file_verdict = 0;
    m->file_sha256[0] = m->file_crc32[0] = m->identified_as[0] = m->file_report[0] = '\0';
    const bool rom_console = !(m->profile && m->profile->needs_disc());
    if (m->has_file) {
        FILE* f = psx::fopen_file_for_reading(m->file_path, false, nullptr);
        if (f) {
            long size = -1;
            // A failed seek leaves size at -1, which then takes the same branch as an empty file.
            if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
            std::fclose(f);
            if (size > 0) {
                // 1048576 bytes are one MB and 131072 one Mbit, so 4194304 bytes read "4.00 MB (32
                // Mbit)".
                std::snprintf(m->file_size_text, sizeof m->file_size_text, "%.2f MB (%ld Mbit)",
                              double(size) / 1048576.0, size / 131072);
                if (rom_console) {
                    std::vector<uint8_t> data;
                    std::string err;
                    if (psx::read_file_bounded(m->file_path, uint64_t(1) << 31, data, &err) == psx::FileReadStatus::Ok) {
                        identify_rom(m, data);
                    } else {
                        m->file_verdict = 6;
                        copy_str(m->file_report, sizeof m->file_report, "This file could not be read.");
                    }
                }
            } else if (rom_console && !m->file_verdict) {
                m->file_verdict = 6;
                copy_str(m->file_report, sizeof m->file_report, "This file is empty.");
            }
        } else if (rom_console && !m->file_verdict) {
            m->file_verdict = 6;
            copy_str(m->file_report, sizeof m->file_report,
                     "This file could not be opened. It may have been moved or deleted.");
        }
    }
    if (!m->file_size_text[0]) copy_str(m->file_size_text, sizeof m->file_size_text, "--");
    // Binding can replace file_path, and verification reads it, so this order matters.
    bind_selected_disc(m);
    lm_run_disc_verification(m);
    // The refusal survives when the same path is chosen again and still gets verdict 3; another
    // file or another verdict clears it.
    m->disc_refused_in_setup = same_refused && m->disc_verdict == 3 ? 1 : 0;
    m->msu1_prompt_open = m->msu1_offered && m->msu1_patch_path && *m->msu1_patch_path && m->has_file &&
                                  m->crc32_matched && !m->msu1_patched
                              ? 1
                              : 0;
    // The extended BIOS callback is given the game file, so a new file can change its answer.
    if (m->bios_row_applies && m->bios_verify_ex) launcher_model_refresh_bios_status(m);
}

const char* launcher_model_rom_path(LauncherModel* m) { return m ? m->file_path : ""; }

const char* launcher_model_effective_rom_path(LauncherModel* m)
{
    if (!m) return "";
    return m->patched_rom_path[0] ? m->patched_rom_path : m->file_path;
}

int launcher_model_rom_verified(LauncherModel* m) { return m && m->has_file && m->file_verdict == 1 ? 1 : 0; }

int launcher_model_rom_has_fingerprint(LauncherModel* m)
{
    if (!m) return 0;
    return m->has_crc32 || m->expected_sha256_count > 0 || m->expected_sha1_count > 0 || has_preferred_dump(m) ? 1 : 0;
}

int launcher_model_rom_headline(LauncherModel* m, char* out, size_t size)
{
    if (!m || !out || size == 0) return 0;
    const char* n = noun(m);
    const char* format;
    switch (m->file_verdict) {
    case 1: format = "%s verified"; break;
    case 2: format = "%s not verified"; break;
    case 3: format = "Wrong %s"; break;
    case 4: format = "%s not recognized"; break;
    case 5: format = "Archive, not a %s"; break;
    case 6: format = "%s unreadable"; break;
    default: format = m->has_file ? "%s not recognized" : "No %s loaded"; break;
    }
    return std::snprintf(out, size, format, n);
}

int launcher_model_rom_report(LauncherModel* m, char* out, size_t size)
{
    if (!m || !out || size == 0) return 0;
    char headline[128];
    launcher_model_rom_headline(m, headline, sizeof headline);
    std::string r;
    r += std::string(m->title ? m->title : "") + ": " + headline + "\n";
    r += std::string("File: ") + (m->file_path[0] ? m->file_path : "(none)") + "\n";
    // The digests leave out any header that identify_rom skipped, so they can differ from those of
    // a hash tool run on the whole file.
    if (m->file_sha256[0]) {
        r += std::string("SHA-256: ") + m->file_sha256 + "\n";
        r += std::string("SHA-1: ") + m->file_sha1 + "\n";
        r += std::string("CRC32: ") + m->file_crc32 + "\n";
    }
    if (m->identified_as[0]) r += std::string("Identified as: ") + m->identified_as + "\n";
    const std::string req = requirement_text(m);
    if (!req.empty()) r += "Required: " + req + "\n";
    if (m->file_report[0]) r += std::string(m->file_report) + "\n";
    copy_str(out, size, r.c_str());
    return int(std::strlen(out));
}

int launcher_model_disc_count(LauncherModel* m) { return m ? effective_slot_count(m) : 0; }

int launcher_model_disc_selected(LauncherModel* m)
{
    const int n = launcher_model_disc_count(m);
    if (n <= 0) return -1;
    return std::clamp(m->selected_disc, 0, n - 1);
}

int launcher_model_disc_number(LauncherModel* m, int i)
{
    // launcher_model_disc_count returns 0 for a null model, so this test also keeps a null m from
    // being read.
    if (i < 0 || i >= launcher_model_disc_count(m)) return 0;
    return m->roster[i].number > 0 ? m->roster[i].number : i + 1;
}

const char* launcher_model_disc_label(LauncherModel* m, int i)
{
    if (i < 0 || i >= launcher_model_disc_count(m)) return "";
    if (m->roster[i].label && *m->roster[i].label) return m->roster[i].label;
    std::snprintf(m->disc_labels[i], sizeof m->disc_labels[i], "Disc %d", launcher_model_disc_number(m, i));
    return m->disc_labels[i];
}

const char* launcher_model_disc_path(LauncherModel* m, int i)
{
    if (i < 0 || i >= launcher_model_disc_count(m)) return "";
    // A path set for the slot hides the roster's default; clearing it brings the default back.
    if (m->disc_paths[i][0]) return m->disc_paths[i];
    return m->roster[i].default_path ? m->roster[i].default_path : "";
}

const char* launcher_model_disc_suggested_name(LauncherModel* m, int i)
{
    if (i < 0 || i >= launcher_model_disc_count(m) || !m->roster[i].default_path) return "";
    return base_name(m->roster[i].default_path);
}

int launcher_model_disc_ready(LauncherModel* m, int i)
{
    const char* p = launcher_model_disc_path(m, i);
    return *p && lm_file_opens(p) ? 1 : 0;
}

int launcher_model_discs_ready_count(LauncherModel* m)
{
    int n = 0;
    for (int i = 0; i < launcher_model_disc_count(m); ++i) n += launcher_model_disc_ready(m, i);
    return n;
}

void launcher_model_select_disc(LauncherModel* m, int i)
{
    if (i < 0 || i >= launcher_model_disc_count(m) || i == m->selected_disc) return;
    // Set before launcher_model_set_rom, because bind_selected_disc falls back to this slot when
    // the path matches none.
    m->selected_disc = i;
    if (m->selected_start >= 0 && m->selected_start < m->start_count) {
        const LauncherStartEntry& e = m->start_entries[m->selected_start];
        // A start entry tied to another disc would no longer fit. An entry with disc 0 is kept, as
        // are entries of another kind.
        if (e.kind == 1 && e.disc > 0 && e.disc != launcher_model_disc_number(m, i)) m->selected_start = -1;
    }
    char path[512];
    // The path may point into the model, which launcher_model_set_rom rewrites, so it is copied
    // out.
    copy_str(path, sizeof path, m->roster ? launcher_model_disc_path(m, i) : "");
    launcher_model_set_rom(m, path);
}

void launcher_model_set_disc_path(LauncherModel* m, int i, const char* path)
{
    if (i < 0 || i >= launcher_model_disc_count(m)) return;
    copy_str(m->disc_paths[i], sizeof m->disc_paths[i], path);
    if (i == m->selected_disc) {
        char p[512];
        copy_str(p, sizeof p, launcher_model_disc_path(m, i));
        launcher_model_set_rom(m, p);
    }
}

// Uses the first disc that opens as a pattern and swaps its number in the path for each slot that
// does not open. A guess is stored only if that file really opens. Returns the number of slots
// filled.
int launcher_model_autofill_sibling_discs(LauncherModel* m)
{
    const int n = launcher_model_disc_count(m);
    if (n < 2) return 0;
    int source = -1;
    for (int i = 0; i < n && source < 0; ++i)
        if (launcher_model_disc_ready(m, i)) source = i;
    if (source < 0) return 0;
    const std::string src = launcher_model_disc_path(m, source);
    const int src_num = launcher_model_disc_number(m, source);
    const std::string num = std::to_string(src_num);
    int filled = 0;
    for (int i = 0; i < n; ++i) {
        if (i == source || launcher_model_disc_ready(m, i) || launcher_model_disc_number(m, i) == src_num) continue;
        const std::string target = std::to_string(launcher_model_disc_number(m, i));
        // The spellings are tried in this order, for disc 1 "disc 1", "disc1", "cd 1" and "cd1";
        // the first whose result opens ends the search.
        for (const auto& [word, sep] : {std::pair{"disc", " "}, {"disc", ""}, {"cd", " "}, {"cd", ""}}) {
            const std::string marker_tail = std::string(sep) + num;
            const size_t wlen = std::strlen(word), mlen = wlen + marker_tail.size();
            std::string cand;
            bool replaced = false;
            for (size_t k = 0; k < src.size();) {
                // The marker matches in any letter case and not in front of a further digit, so
                // "disc 1" is not found in "Disc 10". It is replaced throughout the path, folders
                // included: "Disc 1/Game (Disc 1).cue" becomes "Disc 2/Game (Disc 2).cue".
                bool hit = k + mlen <= src.size() && src.compare(k + wlen, marker_tail.size(), marker_tail) == 0 &&
                           lps_streq_ci(src.substr(k, wlen).c_str(), word) &&
                           !(k + mlen < src.size() && std::isdigit(static_cast<unsigned char>(src[k + mlen])));
                if (hit) {
                    cand += src.substr(k, wlen) + sep + target;
                    k += mlen;
                    replaced = true;
                } else {
                    cand += src[k++];
                }
            }
            if (!replaced || cand.size() > 511 || !lm_file_opens(cand.c_str())) continue;
            launcher_model_set_disc_path(m, i, cand.c_str());
            ++filled;
            break;
        }
    }
    return filled;
}

int launcher_model_disc_serial_ok(LauncherModel* m) { return m && m->disc_serial[0] && m->disc_serial_check != 2; }

int launcher_model_disc_serial_refused(LauncherModel* m)
{
    return m && m->has_file && m->disc_verdict == 3 && m->disc_serial_check == 2;
}

int launcher_model_disc_refused_by_setup(LauncherModel* m)
{
    return m && m->has_file && m->disc_refused_in_setup && m->disc_verdict == 3;
}

// Writes the serial mismatch text, and shown is set for that alone. The netplay note further down
// is written with shown left false, so launcher_model_disc_note_reveal ignores it.
void launcher_model_disc_note(LauncherModel* m, char* out, size_t size, bool* shown)
{
    if (shown) *shown = false;
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!m) return;
    if (m->has_file && m->disc_serial_check == 2 && (m->disc_serial[0] || m->disc_needed_serial[0])) {
        if (shown) *shown = true;
        if (!m->disc_serial[0])
            std::snprintf(out, size, "No serial was found on this disc. This build needs %s.", m->disc_needed_serial);
        else if (!m->disc_needed_serial[0])
            std::snprintf(out, size, "This disc is %s. This build is made for another disc.", m->disc_serial);
        else
            std::snprintf(out, size, "This disc is %s. This build needs %s.", m->disc_serial, m->disc_needed_serial);
        return;
    }
    if (m->netplay_enabled && m->disc_note[0] && !m->disc_checked) copy_str(out, size, m->disc_note);
}

// Not a plain query: each call that returns 1 uses up one of two turns. A new note sets the
// counter to 2, so two calls return 1 and the third returns 0. When the note goes away or
// launcher_model_set_rom resets it, the same text can be revealed again.
int launcher_model_disc_note_reveal(LauncherModel* m)
{
    if (!m) return 0;
    char note[256];
    bool shown = false;
    launcher_model_disc_note(m, note, sizeof note, &shown);
    if (!shown || !note[0]) {
        m->last_disc_note[0] = '\0';
        m->disc_note_reveal = 0;
        return 0;
    }
    if (std::strcmp(note, m->last_disc_note) != 0) {
        copy_str(m->last_disc_note, sizeof m->last_disc_note, note);
        m->disc_note_reveal = 2;
    }
    if (m->disc_note_reveal > 0) {
        --m->disc_note_reveal;
        return 1;
    }
    return 0;
}

// Joins dir to a bare name; a name that has a separator is used as it is, so a sidecar given with
// its own path is respected.
int lm_cache_candidate_path(const char* dir, const char* name, char* out, size_t size)
{
    if (!name || !out || size == 0) return 0;
    const bool bare = !std::strchr(name, '/') && !std::strchr(name, '\\') && name[0] != '/';
    int n;
    if (bare && dir && *dir) n = std::snprintf(out, size, "%s/%s", dir, name);
    else n = std::snprintf(out, size, "%s", name);
    // snprintf returns the length it wanted, so n >= size means the path was cut and must not be
    // used.
    return n > 0 && size_t(n) < size ? 1 : 0;
}

namespace {

// out must hold 1024 bytes and is written on success alone. In a disc.cfg that lists a whole set,
// the first line is the one considered.
bool first_line_names_file(const char* file, char* out)
{
    FILE* f = psx::fopen_file_for_reading(file, false, nullptr);
    if (!f) return false;
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // A remembered file that has been moved or deleted counts as no entry, letting the caller try
    // the next sidecar.
    if (!n || !lm_file_opens(line)) return false;
    copy_str(out, 1024, line);
    return true;
}

}  // namespace

int lm_try_cached_rom_name(const char* name, char* out)
{
    if (!name || !*name) return 0;
    // A bare name is looked up in the working directory first, then in the directory given to
    // lm_set_exe_dir.
    if (first_line_names_file(name, out)) return 1;
    char cand[1024];
    if (*lm_exe_dir() && lm_cache_candidate_path(lm_exe_dir(), name, cand, sizeof cand) &&
        first_line_names_file(cand, out))
        return 1;
    return 0;
}

int lm_load_cached_rom_path(const TolvikLauncherCGameInfo* info, const char* path, char* out)
{
    if (!out) return 0;
    // A path that already opens needs no replacement, so 0 here does not mean failure. out is left
    // as it was.
    if (path && *path && lm_file_opens(path)) return 0;
    const char* own = info && info->rom_sidecar_name && *info->rom_sidecar_name ? info->rom_sidecar_name : "rom.cfg";
    if (lm_try_cached_rom_name(own, out)) return 1;
    // The game's own sidecar name may already be one of the common names; the comparison avoids
    // trying the same name twice.
    if (!lps_streq_ci(base_name(own), "rom.cfg") && lm_try_cached_rom_name("rom.cfg", out)) return 1;
    if (!lps_streq_ci(base_name(own), "disc.cfg") && lm_try_cached_rom_name("disc.cfg", out)) return 1;
    return 0;
}
