// The setup wizard's disc and BIOS choices in "disc.cfg" and "bios.cfg", the
// adoption of a retail BIOS found near the project, and the refused disc.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "setup/codegen_host.h"

namespace setup_host {

namespace {

std::string working_dir()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Writes (or, for an empty text, removes) a side file in each known place.
void write_in_places(const char* name, const std::string& text, bool root, bool cwd, bool product, bool build)
{
    std::string p;
    if (root && !g_state.project_root.empty() && join_path(p, g_state.project_root, name, 1200)) write_line_file(p, text);
    if (cwd) {
        const std::string wd = working_dir();
        // An empty working directory means getcwd failed, and that place is skipped while the
        // others are still written.
        if (!wd.empty() && join_path(p, wd, name, 1200)) write_line_file(p, text);
    }
    if (product && !g_state.exe_path.empty()) write_sidecar_near_exe(g_state.exe_path, name, text);
    if (build && !g_state.build_dir.empty() && join_path(p, g_state.build_dir, g_state.exe_basename))
        write_sidecar_near_exe(p, name, text);
}

void persist_bios(const char* bios)
{
    // Null means no answer and changes nothing. An empty string, or a path that does not resolve
    // to an existing file, is an answer: it clears the choice, removes the bios.cfg files and sets
    // the explicit flag, which keeps resolve_bios_arg from searching for a BIOS on its own.
    if (!bios) return;
    g_state.wizard_bios_explicit = true;
    std::string resolved;
    g_state.wizard_bios = *bios && absolutize_existing_file(resolved, bios) ? resolved : std::string();
    write_in_places("bios.cfg", g_state.wizard_bios, true, true, true, true);
}

bool is_retail_image(const std::string& path)
{
    std::vector<uint8_t> bytes;
    // The name of a candidate proves nothing, so the content decides: the exact size first, then
    // the CRC-32 of the whole image.
    if (psx::read_file_bounded(path, kRetailBiosBytes, bytes, nullptr) != psx::FileReadStatus::Ok) return false;
    return bytes.size() == kRetailBiosBytes && crc32_compute(bytes.data(), bytes.size()) == kRetailBiosCrc32;
}

bool bios_from_cfg(const std::string& cfg_path, std::string& out, bool& cfg_exists)
{
    if (cfg_path.empty()) return false;
    // The flag is set but not reset here, so one variable can gather the answer over several
    // folders. A bios.cfg that is empty or names a lost file still sets it, although the function
    // returns false.
    if (is_file(cfg_path)) cfg_exists = true;
    const std::string line = first_line_trimmed(cfg_path);
    return !line.empty() && absolutize_existing_file(out, line);
}

}  // namespace

// Tries the choice in memory, then bios.cfg in the project root (or working directory if there is
// none), beside the executable and in the working directory, and last a search for a retail image.
// The first path that resolves wins.
bool resolve_bios_arg(std::string& out)
{
    out.clear();
    std::string resolved;
    if (!g_state.wizard_bios.empty() && absolutize_existing_file(resolved, g_state.wizard_bios)) {
        g_state.wizard_bios = resolved;
        out = resolved;
        return true;
    }
    bool any_cfg = false;
    std::string p;
    const std::string first_folder = g_state.project_root.empty() ? working_dir() : g_state.project_root;
    if (join_path(p, first_folder, "bios.cfg", 1200) && bios_from_cfg(p, out, any_cfg)) return true;
    if (!g_state.exe_path.empty() && join_path(p, folder_of(g_state.exe_path), "bios.cfg", 1200) &&
        bios_from_cfg(p, out, any_cfg))
        return true;
    if (join_path(p, working_dir(), "bios.cfg", 1200) && bios_from_cfg(p, out, any_cfg)) return true;
    out.clear();
    // An explicit choice or an existing bios.cfg shows that the user has had a say. If it does not
    // resolve, the call fails instead of adopting a different BIOS.
    if (g_state.wizard_bios_explicit || any_cfg) return false;

    static const char* const kSubfolders[] = {"bios", "", "system", "firmware", "lumivane/bios", "lumivane-v4/bios"};
    static const char* const kNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN", "scph-1001.bin"};
    std::vector<std::string> roots;
    if (!g_state.project_root.empty()) roots.push_back(g_state.project_root);
    if (!g_state.exe_path.empty()) roots.push_back(folder_of(g_state.exe_path));
    for (const std::string& root : roots) {
        std::string folder = root;
        // Each root is searched together with up to five folders above it. The walk ends early
        // when a folder is its own parent, at the top of the file system. The empty entry in
        // kSubfolders stands for the folder itself.
        for (int level = 0; level < 6; ++level) {
            for (const char* sub : kSubfolders) {
                std::string dir = folder;
                if (*sub && !join_path(dir, folder, sub)) continue;
                for (const char* name : kNames) {
                    std::string file;
                    if (!join_path(file, dir, name) || !is_file(file) || !is_retail_image(file)) continue;
                    char real[PATH_MAX];
                    out = ::realpath(file.c_str(), real) ? std::string(real) : file;
                    g_state.wizard_bios = out;
                    // The adopted path is kept in memory, so the next call returns it without
                    // searching, and is saved in all places but the build folder.
                    // wizard_bios_explicit stays as it was, since nobody chose this file.
                    write_in_places("bios.cfg", out, true, true, true, false);
                    std::fprintf(stderr, "lumivane-codegen: setup adopted retail BIOS %s\n", out.c_str());
                    return true;
                }
            }
            const std::string parent = folder_of(folder);
            if (parent == folder) break;
            folder = parent;
        }
    }
    out.clear();
    return false;
}

}  // namespace setup_host

using namespace setup_host;

extern "C" {

int host_persist_setup(void*, const char* disc, const char* bios)
{
    // The BIOS is stored before the disc is looked at, so a call without a disc still saves it.
    // Unlike an empty BIOS, an empty disc leaves the existing disc.cfg alone.
    persist_bios(bios);
    if (!disc || !*disc) return 0;
    write_in_places("disc.cfg", disc, true, true, true, true);
    return 0;
}

int host_persist_setup_discs(void*, const char* const* discs, int count, const char* bios)
{
    persist_bios(bios);
    if (!discs || count < 1) return 0;
    const int n = count < kMaxDiscs ? count : kMaxDiscs;
    g_state.wizard_disc_count = 0;
    std::string joined;
    bool any = false;
    for (int i = 0; i < kMaxDiscs; ++i) g_state.wizard_discs[i].clear();
    for (int i = 0; i < n; ++i) {
        const std::string d = discs[i] ? std::string(discs[i]).substr(0, 1023) : std::string();
        g_state.wizard_discs[i] = d;
        if (!d.empty()) {
            // The count reaches to the last filled slot, gaps included: {"a.cue", "", "c.cue"}
            // gives 3 and {"a.cue", "", ""} gives 1. The joined text keeps an empty line for each
            // gap, so a line's position remains the disc's position.
            g_state.wizard_disc_count = i + 1;
            any = true;
        }
        if (i) joined += '\n';
        joined += discs[i] ? discs[i] : "";
    }
    // A joined text of 8238 characters is the longest that is written. A longer one, or a list of
    // empty names, leaves disc.cfg untouched, though the list in memory has already been replaced.
    if (joined.size() + 2 > 8240 || !any) return 0;
    write_in_places("disc.cfg", joined, true, true, true, true);
    return 0;
}

// The launcher record's shapes of the two persistence hooks.
void host_persist_setup_record(void* user, const char* rom, const char* bios, const char*, LauncherModel*)
{
    host_persist_setup(user, rom, bios);
}

void host_persist_setup_discs_record(void* user, const char** discs, int count, const char* bios, LauncherModel*)
{
    host_persist_setup_discs(user, discs, count, bios);
}

void psx_setup_wrap_disc_verify(TolvikLauncherCGameInfo* info)
{
    // Wrapping twice would store host_disc_verify as its own inner hook, and the next verification
    // would recurse without end.
    if (!info || !info->disc_verify || info->disc_verify == host_disc_verify) return;
    g_state.inner_disc_verify = info->disc_verify;
    info->disc_verify = host_disc_verify;
}

int host_disc_verify(const char* disc_path, TolvikLauncherCDiscVerify* out)
{
    if (!g_state.inner_disc_verify) return 0;
    const int result = g_state.inner_disc_verify(disc_path, out);
    // The inner verifier has the first word. Its result passes through unchanged when it is 0,
    // when there is no path or output to work with, or when no refusal is remembered.
    if (result == 0 || !disc_path || !out || !*disc_path || g_state.refused_disc.empty()) return result;
    // Both slash styles count as equal, so "D:\games\a.cue" matches "D:/games/a.cue". Letter case
    // still matters.
    auto same = [](const char* a, const char* b) {
        for (;; ++a, ++b) {
            const char x = *a == '\\' ? '/' : *a, y = *b == '\\' ? '/' : *b;
            if (x != y) return false;
            if (!x) return true;
        }
    };
    if (same(disc_path, g_state.refused_disc.c_str())) {
        out->verdict = TOLVIK_VERDICT_REFUSED;
        char note[320];
        std::snprintf(note, sizeof note, "verdict=refused serial=%.16s expected=%.96s tracks=%d; setup refused the selected disc",
                      out->serial, out->needed_serial, out->track_count);
        copy_message(out->note, sizeof out->note, note);
        note_launcher("disc", note);
    } else {
        // Verifying another disc forgets the refusal, so going back to the refused one gives the
        // inner verdict again until setup refuses it anew.
        g_state.refused_disc.clear();
    }
    return result;
}

void psx_setup_refusal_after_prepare(const char* disc, long exit_code, int refused_given_disc)
{
    // Success clears the remembered disc, and exit code 3 replaces it when the refusal concerned
    // the disc that was given. Any other outcome keeps the earlier refusal.
    if (exit_code == 0) g_state.refused_disc.clear();
    else if (exit_code == 3 && refused_given_disc && disc && *disc) g_state.refused_disc = std::string(disc).substr(0, 1023);
}

}  // extern "C"
