/*
 * Finds save states and replays on disk, offers them to the launcher as starting points and hands
 * the user's choice on through environment variables. The scan reads slot files from the BIOS
 * folders and loose recordings from the replays folder, checks their headers and compares the
 * build hash in each with the current one. psx_start_from_load puts the resulting rows into the
 * model; later psx_start_from_apply asks the model for the choice and sets or clears the
 * variables. The functions share a record of which variables were set here, so that clearing
 * leaves others alone.
 */
#include "launcher/start_from.h"
#include "platform/file_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr uint32_t kStateMagic = 0x50535842;  // "BXSP"
constexpr uint32_t kThumbMagic = 0x48545350;  // "PSTH"
constexpr uint32_t kTagPowerOn = 0x306;
constexpr uint32_t kTagName = 0x80000305;
constexpr uint32_t kTagBuild = 0x80000308;
constexpr uint32_t kTagThumb = 0x80000304;
// Applied to states and replays separately, so a scan yields at most 48 rows, the size of the
// array in psx_start_from_load.
constexpr int kKeepPerKind = 24;

// Indexed in the same order as the vars array in psx_start_from_apply.
bool g_set_by_us[2];  // PSX_LOAD_SLOT, PSX_REPLAY_FILE

// A slot file whose name was understood. disc is 0 when the name has no disc part, slot is the
// number as written in the name, and build_hash is filled for states alone.
struct SlotFile {
    std::string bios;
    uint32_t game_hash = 0;
    int disc = 0;
    int slot = 0;
    int64_t mtime = 0;
    std::string path;
    uint32_t build_hash = 0;
};

// Assembled byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of p.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool stat_file(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

// A short read counts as failure, so on true the whole of out is filled.
bool read_exact(FILE* f, long offset, void* out, size_t n)
{
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

bool read_head(const std::string& path, void* out, size_t n)
{
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return false;
    const bool ok = read_exact(f, 0, out, n);
    std::fclose(f);
    return ok;
}

// Replaces control characters, line breaks included, with spaces, because the text may come from
// inside a replay file. Bytes above 127 are kept, which preserves UTF-8.
void set_label(LauncherStartEntry& e, const char* text)
{
    copy_str(e.label, sizeof e.label, text);
    for (char* c = e.label; *c; ++c)
        if (static_cast<unsigned char>(*c) <= 32 || *c == 127) *c = ' ';
}

// Matches "<prefix>_<hash>[_disc<n>]_slot<nn><ext>" over the whole name.
bool parse_slot_name(const std::string& name, const char* prefix, const char* ext, uint32_t& hash, int& disc,
                     int& slot)
{
    char with_disc[64], plain[64];
    // The doubled percent signs survive snprintf as scanf conversions. For states the result is
    // "state_%8X_disc%d_slot%2d.pst%n".
    std::snprintf(with_disc, sizeof with_disc, "%s_%%8X_disc%%d_slot%%2d%s%%n", prefix, ext);
    std::snprintf(plain, sizeof plain, "%s_%%8X_slot%%2d%s%%n", prefix, ext);
    unsigned h = 0;
    int d = 0, s = 0, used = 0;
    // sscanf doesn't count %n in its result, so 3 means hash, disc and slot were read. used is set
    // only after the extension has matched, and comparing it with the length rules out trailing
    // text. "state_1A2B3C4D_disc2_slot03.pst" gives disc 2 and slot 3.
    if (std::sscanf(name.c_str(), with_disc, &h, &d, &s, &used) == 3 && used == int(name.size()) && d >= 1) {
        hash = h;
        disc = d;
        slot = s;
        return true;
    }
    // Reset so that a length from the first attempt can't be mistaken for a match of the second.
    used = 0;
    if (std::sscanf(name.c_str(), plain, &h, &s, &used) == 2 && used == int(name.size())) {
        hash = h;
        disc = 0;
        slot = s;
        return true;
    }
    return false;
}

// Validates a replay's header, walks its extension records and fills row. On any failure it
// returns false and leaves row untouched. The label serves as a fallback when the file carries no
// name.
bool read_replay(const std::string& path, const char* label, int slot, int disc, bool codegen_known,
                 uint32_t codegen, LauncherStartEntry& row)
{
    struct stat st {};
    if (!stat_file(path, st) || st.st_size <= 0) return false;
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return false;
    uint8_t h[28];
    bool ok = read_exact(f, 0, h, sizeof h) && std::memcmp(h, "PSXRTI3\0", 8) == 0 && le32(h + 8) == 3;
    const uint32_t frames = ok ? le32(h + 16) : 0;
    const uint32_t ext = ok ? le32(h + 24) : 0;
    // Bounds the frame count to 1 through 1000000 and the extension area to 16 MiB in whole 4-byte
    // units, before the size is used to walk the records.
    ok = ok && frames >= 1 && frames <= 1000000 && ext < 16777217u && ext % 4 == 0;
    bool power_on = false, have_build = false;
    uint32_t build = 0;
    std::string name;
    int thumb_w = 0, thumb_h = 0, thumb_off = 0;
    if (ok && ext >= 8) {
        const uint64_t end = 28 + uint64_t(ext);
        uint64_t pos = 28;
        // Each record is a tag, a length and data padded to 4 bytes. A length of 5 takes 8 bytes
        // of data, so the next record starts 16 bytes further on. Unknown tags are stepped over.
        while (ok && pos + 8 <= end) {
            uint8_t rh[8];
            if (!read_exact(f, long(pos), rh, 8)) {
                ok = false;
                break;
            }
            const uint32_t tag = le32(rh), len = le32(rh + 4);
            const uint64_t padded = (uint64_t(len) + 3) & ~uint64_t(3);
            // Computed in 64 bits, so a huge length can't wrap around and pass the test. A record
            // reaching beyond the extension area rejects the whole file.
            if (len > end || pos + 8 + padded > end) {
                ok = false;
                break;
            }
            const long data = long(pos + 8);
            if (tag == kTagPowerOn) {
                power_on = true;
            } else if (tag == kTagName || tag == kTagBuild) {
                char text[1024] = {};
                const size_t n = std::min<size_t>(len, sizeof text - 1);
                if (n && !read_exact(f, data, text, n)) {
                    ok = false;
                    break;
                }
                if (tag == kTagName) {
                    name = text;
                } else {
                    const char* at = nullptr;
                    // The key counts only at the start of the text or right after a line break, so
                    // it isn't found inside another key. The 9 skips the line break and
                    // "codegen=".
                    if (std::strncmp(text, "codegen=", 8) == 0) at = text + 8;
                    else if (const char* nl = std::strstr(text, "\ncodegen=")) at = nl + 9;
                    if (at) {
                        char* stop = nullptr;
                        const unsigned long v = std::strtoul(at, &stop, 16);
                        if (stop != at) {
                            have_build = true;
                            build = uint32_t(v);
                        }
                    }
                }
            } else if (tag == kTagThumb && len >= 4) {
                uint8_t wh[4];
                if (!read_exact(f, data, wh, 4)) {
                    ok = false;
                    break;
                }
                const int w = le16(wh), hh = le16(wh + 2);
                // A thumbnail with bad dimensions or too little data is ignored, and the replay
                // stays listed without a picture. The size needed is 4 bytes per pixel plus the 4
                // bytes of width and height.
                if (w >= 1 && w <= 512 && hh >= 1 && hh <= 512 && uint64_t(len) >= uint64_t(w) * hh * 4 + 4) {
                    thumb_w = w;
                    thumb_h = hh;
                    // Skips the 8-byte record header and the 4 bytes of dimensions. For a first
                    // record at 28 the pixels begin at 40.
                    thumb_off = int(pos + 12);
                }
            }
            pos += 8 + padded;
        }
    }
    std::fclose(f);
    if (!ok) return false;
    row = LauncherStartEntry{};
    row.kind = 2;
    row.slot = slot;
    row.disc = disc;
    // 1 means the same build and 2 a different one. 0 means that one of the two hashes is unknown
    // and nothing was compared.
    row.build_match = codegen_known && have_build ? (build == codegen ? 1 : 2) : 0;
    row.power_on = power_on;
    const std::string partial = ".partial.psxrpl";
    row.partial = path.size() >= partial.size() && path.compare(path.size() - partial.size(), partial.size(), partial) == 0;
    row.frames = frames;
    row.mtime = int64_t(st.st_mtime);
    set_label(row, name.empty() ? label : name.c_str());
    copy_str(row.path, sizeof row.path, path.c_str());
    if (thumb_w) {
        copy_str(row.thumb_path, sizeof row.thumb_path, path.c_str());
        row.thumb_offset = thumb_off;
        row.thumb_width = thumb_w;
        row.thumb_height = thumb_h;
    }
    return true;
}

// Sorts newest first, then cuts. With 30 rows, 24 stay and dropped becomes 6.
void keep_newest(std::vector<LauncherStartEntry>& rows, int& dropped)
{
    std::sort(rows.begin(), rows.end(), newer);
    dropped = rows.size() > size_t(kKeepPerKind) ? int(rows.size()) - kKeepPerKind : 0;
    if (dropped) rows.resize(kKeepPerKind);
}

}  // namespace

// Lists the names of regular files directly in the folder, in whatever order the system returns
// them. A folder that can't be opened gives an empty list.
std::vector<std::string> files_of(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (stat_file(folder + "/" + e->d_name, st)) out.emplace_back(e->d_name);
    }
    ::closedir(d);
    return out;
}

// Newest first, with the path deciding equal times. That keeps the sorted order independent of the
// order in which the directory was read.
bool newer(const LauncherStartEntry& a, const LauncherStartEntry& b)
{
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return std::strcmp(a.path, b.path) < 0;
}

// Takes the build hash out of the text of a header file, without compiling it. Returns 0, with out
// set to 0, if the file or a usable value is missing; the hash must lie within the first 2047
// bytes.
int psx_start_codegen_hash(const char* folder, uint32_t* out)
{
    if (out) *out = 0;
    std::string path = folder && *folder ? std::string(folder) + "/" : std::string();
    path += "overlay_codegen_hash.h";
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return 0;
    char text[2048] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    static const char kName[] = "PSX_OVERLAY_CODEGEN_HASH";
    for (const char* at = std::strstr(text, kName); at; at = std::strstr(at + 1, kName)) {
        const char* blank = at + sizeof kName - 1;
        // The name must be followed by a blank, so a longer identifier that begins the same way is
        // passed over.
        if (*blank != ' ' && *blank != '\t') continue;
        char* stop = nullptr;
        const unsigned long long v = std::strtoull(blank + 1, &stop, 16);
        // The difference includes the blank, so at least two characters must have been parsed.
        // This rejects a lone "0x", of which strtoull takes just the 0.
        if (stop - blank < 3) continue;
        if (out) *out = uint32_t(v);
        return 1;
    }
    return 0;
}

// Fills rows with states first and replays after them, each newest first, and returns how many
// were written.
int psx_start_scan(const char* saves, const char* codegen_folder, LauncherStartEntry* rows, int max,
                   StartScanSummary* summary)
{
    uint32_t codegen = 0;
    const bool codegen_known = psx_start_codegen_hash(codegen_folder, &codegen) != 0;
    // Filled before the argument checks, so the caller gets a valid summary even when the scan
    // stops here.
    if (summary) *summary = StartScanSummary{codegen_known ? 1 : 0, 0, 0, 0};
    if (!saves || !*saves || max < 1 || !rows) return 0;
    const std::string root = saves;

    // The BIOS folders, in scan order.
    static const char* const kBios[] = {"scph1001", "openbios"};
    std::vector<SlotFile> states, replays;
    for (const char* bios : kBios) {
        const std::string dir = root + "/" + bios;
        for (const std::string& name : files_of(dir)) {
            SlotFile sf;
            sf.bios = bios;
            sf.path = dir + "/" + name;
            struct stat st {};
            if (parse_slot_name(name, "state", ".pst", sf.game_hash, sf.disc, sf.slot)) {
                uint8_t head[36];
                // State slots are numbered 0 to 11 in the name. The header must hold at least 36
                // bytes and begin with the magic; the build hash is read from offset 16.
                if (sf.slot < 0 || sf.slot > 11 || !stat_file(sf.path, st) || st.st_size <= 0 ||
                    !read_head(sf.path, head, sizeof head) || le32(head) != kStateMagic)
                    continue;
                sf.build_hash = le32(head + 16);
                sf.mtime = int64_t(st.st_mtime);
                states.push_back(sf);
            } else if (parse_slot_name(name, "replay", ".psxrpl", sf.game_hash, sf.disc, sf.slot)) {
                // Replay slots are numbered 1 to 12, one higher than state slots.
                if (sf.slot < 1 || sf.slot > 12 || !stat_file(sf.path, st) || st.st_size <= 0) continue;
                sf.mtime = int64_t(st.st_mtime);
                replays.push_back(sf);
            }
        }
    }
    // The group of the newest slot file (first found among equal times) is the one listed.
    const std::vector<SlotFile>& pick_from = states.empty() ? replays : states;
    // Points into one of the two vectors, so neither may be changed while in_group is in use.
    const SlotFile* newest = nullptr;
    for (const SlotFile& sf : pick_from)
        if (!newest || sf.mtime > newest->mtime) newest = &sf;
    // A group is a BIOS folder plus a game hash. The disc is not part of it, so states from
    // several discs of one game are listed together.
    auto in_group = [&](const SlotFile& sf) {
        return newest && sf.bios == newest->bios && sf.game_hash == newest->game_hash;
    };

    StartScanSummary sum{codegen_known ? 1 : 0, 0, 0, 0};
    std::vector<LauncherStartEntry> state_rows, replay_rows;
    for (const SlotFile& sf : states) {
        if (!in_group(sf)) {
            ++sum.other_group_states;
            continue;
        }
        LauncherStartEntry e{};
        e.kind = 1;
        e.slot = sf.slot;
        e.disc = sf.disc;
        e.build_match = codegen_known ? (sf.build_hash == codegen ? 1 : 2) : 0;
        e.mtime = sf.mtime;
        char label[32];
        std::snprintf(label, sizeof label, "Slot %d", sf.slot + 1);
        set_label(e, label);
        copy_str(e.path, sizeof e.path, sf.path.c_str());
        // Swaps the four characters of ".pst" for ".thumb". The picture is optional: if its checks
        // fail, the state is listed without one.
        const std::string thumb = sf.path.substr(0, sf.path.size() - 4) + ".thumb";
        uint8_t th[12];
        struct stat tst {};
        if (read_head(thumb, th, sizeof th) && le32(th) == kThumbMagic && stat_file(thumb, tst)) {
            const uint32_t w = le32(th + 4), h = le32(th + 8);
            // 12 header bytes plus 4 per pixel. A 160 by 120 picture needs 76812 bytes.
            if (w >= 1 && w <= 512 && h >= 1 && h <= 512 && uint64_t(tst.st_size) >= uint64_t(w) * h * 4 + 12) {
                copy_str(e.thumb_path, sizeof e.thumb_path, thumb.c_str());
                e.thumb_offset = 12;
                e.thumb_width = int(w);
                e.thumb_height = int(h);
            }
        }
        state_rows.push_back(e);
    }
    keep_newest(state_rows, sum.dropped_states);

    const std::string replay_dir = root + "/replays";
    // Loose recordings are not filtered by group. They get slot -1 and their file name without the
    // extension as fallback label.
    for (const std::string& name : files_of(replay_dir)) {
        if (name.size() < 7 || name.compare(name.size() - 7, 7, ".psxrpl") != 0) continue;
        LauncherStartEntry e;
        if (read_replay(replay_dir + "/" + name, name.substr(0, name.size() - 7).c_str(), -1, 0, codegen_known,
                        codegen, e))
            replay_rows.push_back(e);
    }
    for (const SlotFile& sf : replays) {
        if (!in_group(sf)) continue;
        char label[32];
        std::snprintf(label, sizeof label, "Replay %d", sf.slot);
        LauncherStartEntry e;
        // Subtracting 1 gives the row the same zero-based slot numbering as the state rows.
        if (read_replay(sf.path, label, sf.slot - 1, sf.disc, codegen_known, codegen, e)) replay_rows.push_back(e);
    }
    keep_newest(replay_rows, sum.dropped_replays);

    std::vector<LauncherStartEntry> all = state_rows;
    all.insert(all.end(), replay_rows.begin(), replay_rows.end());
    // Since states come first, a small max cuts replays first. Rows lost here are not included in
    // the dropped counts.
    const int n = std::min<int>(int(all.size()), max);
    std::copy(all.begin(), all.begin() + n, rows);
    if (summary) *summary = sum;
    return n;
}

// Scans and passes the result to the model, even when it is empty, so an old list doesn't remain.
// Without a saves folder it uses "saves" below the codegen folder, or in the working directory if
// there is none.
void psx_start_from_load(LauncherModel* m, const char* codegen_folder, const char* saves)
{
    if (!launcher_model_start_from_available(m)) return;
    const std::string base = codegen_folder ? codegen_folder : "";
    const std::string folder = saves ? std::string(saves) : (base.empty() ? std::string("saves") : base + "/saves");
    static LauncherStartEntry entries[48];
    StartScanSummary sum{};
    const int n = psx_start_scan(folder.c_str(), base.c_str(), entries, 48, &sum);
    launcher_model_set_start_entries(m, entries, n, &sum);
    if (n == 0) return;
    int kinds[3] = {}, matches[3] = {};
    for (int i = 0; i < n; ++i) {
        ++kinds[entries[i].kind == 2 ? 2 : 1];
        ++matches[std::clamp(entries[i].build_match, 0, 2)];
    }
    std::fprintf(stderr, "launcher: START FROM lists %d save state(s) and %d replay(s): %d made by this build, %d by "
                 "another, %d not checked\n", kinds[1], kinds[2], matches[1], matches[2], matches[0]);
}

// Translates the model's choice into values without touching the environment. With skip set, or no
// model, both values stay empty.
void psx_start_from_vars(LauncherModel* m, bool skip, PsxStartFromVars* out)
{
    if (!out) return;
    *out = PsxStartFromVars{};
    if (skip || !m) return;
    int slot = -1;
    const char* path = nullptr;
    const int kind = launcher_model_start_handover(m, &slot, &path);
    if (kind == 1) std::snprintf(out->load_slot.value, sizeof out->load_slot.value, "%d", slot);
    // A path of 512 characters or more is left out whole, as a shortened one would name another
    // file.
    if (kind == 2 && path && std::strlen(path) < 512) copy_str(out->replay_file.value, sizeof out->replay_file.value, path);
}

// Brings the environment in line with the choice. With clear set, both values are empty, so the
// variables set by an earlier call are removed, while ones that came from outside stay.
void psx_start_from_apply(LauncherModel* m, bool clear)
{
    PsxStartFromVars v;
    psx_start_from_vars(m, clear, &v);
    PsxStartFromVar* vars[2] = {&v.load_slot, &v.replay_file};
    for (int i = 0; i < 2; ++i) {
        if (vars[i]->value[0]) {
            ::setenv(vars[i]->name, vars[i]->value, 1);
            g_set_by_us[i] = true;
        } else if (g_set_by_us[i]) {
            ::unsetenv(vars[i]->name);
            g_set_by_us[i] = false;
        }
    }
}
