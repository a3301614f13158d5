/*
 * Turns a slot number into a file name and moves state images, thumbnails and texture residency
 * between memory and those files. The shared Config s holds the parts of the name, so
 * savestate_configure has to run first: slot_file_path refuses until it has, and the slot
 * functions name their files through it. Disc and content scope then change which file the same
 * slot number reaches. Writes go through the atomic writer and whole files are read under a size
 * limit, with 0 returned on failure. A changed content scope or a raised title block also cancels
 * the queued requests.
 */
#include "runtime/savestate/savestate_slots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gte/host_services.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/state_image.h"
#include "runtime/savestate/state_thumbnail.h"
#include "runtime/savestate/image_bytes.h"

namespace fs = std::filesystem;
using namespace savestate_slots;

namespace {

// dir is where slot files lie, and an empty dir means names without a folder. root and bios_token
// are filled only when savestate_configure gets both a root and a BIOS token.
struct Config {
    bool configured = false;
    uint32_t bios_checksum = 0, entry_pc = 0;
    std::string root, bios_token, dir;
    uint32_t openbios_wordsum = 0;
    // 0 stands for a single-disc game, whose file names carry no disc part.
    int32_t disc_number = 0;
    std::string disc_token;
    // The discs savestate_slot_disc searches when the current disc has no file for a slot, in the
    // order given.
    std::vector<int32_t> roster;
    // Starts true because having no content plan is a valid scope with an empty token.
    bool content_scope_valid = true;
    std::string content_token;
    bool title_blocked = false;
};
Config s;

// The error is dropped on purpose of the callers' flow: a folder that already exists is no
// failure, and one that could not be made shows up as the failed write that follows.
void make_dirs(const std::string& path)
{
    if (path.empty()) return;
    std::error_code ec;
    fs::create_directories(path, ec);
}

// The loop stops at one character, so a lone "/" survives, while "/saves//" becomes "/saves".
std::string strip_separators(std::string root)
{
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    return root;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "state_" + 1..8 hex digits + "_slot" + two digits + ".pst": the flat layout.
bool legacy_flat_name(std::string_view n)
{
    if (n.substr(0, 6) != "state_") return false;
    size_t i = 6;
    while (i < n.size() && is_hex(n[i])) ++i;
    // For "state_80010000_slot03.pst" the scan stops at i = 14, which gives 8 digits and leaves
    // "_slot03.pst".
    const size_t digits = i - 6;
    // The rest must be exactly 11 characters, which also keeps the two digit lookups inside the
    // name. A disc or mods part before "_slot" fails the test, so such a file is left where it is.
    return digits >= 1 && digits <= 8 && n.substr(i).size() == 11 && n.substr(i, 5) == "_slot" &&
           is_digit(n[i + 5]) && is_digit(n[i + 6]) && n.substr(i + 7) == ".pst";
}

using image_bytes::le32;

// An image saved on the open replacement BIOS names its word sum.
const char* legacy_destination(const fs::path& file)
{
    // Twelve bytes hold three little-endian words: magic, version and BIOS word sum. Zeroing them
    // keeps the decoding below defined when the file cannot be opened.
    uint8_t head[12] = {};
    std::FILE* in = psx::fopen_file_for_reading(file, false, nullptr);
    const bool read = in && std::fread(head, 1, sizeof head, in) == sizeof head;
    if (in) std::fclose(in);
    const uint32_t version = le32(head + 4);
    // A file that cannot be read or does not match goes to the other folder. A configured word sum
    // of 0 means none is known, so it matches no image.
    const bool open = read && le32(head) == state_image::MAGIC &&
                      (version == state_image::VERSION || version == state_image::VERSION_WITH_MODS) &&
                      s.openbios_wordsum != 0 && le32(head + 8) == s.openbios_wordsum;
    return open ? "openbios" : "scph1001";
}

void migrate_flat_layout()
{
    const fs::path root(s.root);
    // The marker written at the end of an earlier run makes this a one-time job for each root.
    if (fs::exists(root / MIGRATION_MARKER)) return;
    make_dirs(s.root);
    int moved = 0, skipped = 0;
    std::error_code ec;
    // The names are collected before the first move, because renaming files while the iterator
    // walks the same folder could disturb the walk.
    std::vector<fs::path> candidates;
    for (const fs::directory_entry& e : fs::directory_iterator(root, ec))
        if (e.is_regular_file(ec) && legacy_flat_name(e.path().filename().string())) candidates.push_back(e.path());
    for (const fs::path& file : candidates) {
        const fs::path folder = root / legacy_destination(file);
        make_dirs(folder.string());
        const fs::path target = folder / file.filename();
        // A file already in the BIOS folder wins, since rename would replace it without asking on
        // POSIX systems. The older file stays in the root and counts as skipped.
        if (fs::exists(target, ec)) {
            ++skipped;
            continue;
        }
        if (std::rename(file.c_str(), target.c_str()) == 0) ++moved;
        else ++skipped;
    }
    char marker[128];
    std::snprintf(marker, sizeof marker, "lumivane-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
    // Written even when files were skipped or none were found, so skipped files are not tried
    // again at the next start.
    psx::atomic_write_file(root / MIGRATION_MARKER, marker, nullptr);
    if (moved || skipped) {
        std::printf("lumivane: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved,
                    skipped, s.root.c_str());
        std::fflush(stdout);
    }
}

// States of a multi-disc game saved before per-disc names say nothing of their disc.
void report_undiscriminated_states()
{
    // savestate_configure makes the call, so the disc scope has to be set before it for this
    // report to appear.
    if (s.disc_token.empty()) return;
    int count = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(s.dir, ec)) {
        const std::string n = e.path().filename().string();
        // Counts a name such as "state_80010000_slot03.pst" but not
        // "state_80010000_disc2_slot03.pst".
        if (n.rfind("state_", 0) == 0 && n.size() >= 4 && n.compare(n.size() - 4, 4, ".pst") == 0 &&
            n.find("_disc") == std::string::npos)
            ++count;
    }
    if (!count) return;
    std::printf("lumivane: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
                "which disc they were taken on, so rename with the disc token to use one.\n",
                count, s.dir.c_str());
    std::fflush(stdout);
}

// An empty file counts as no file, so it is not offered as a saved state. mtime may be null and is
// written only on success.
bool usable_file(const char* path, std::time_t* mtime)
{
    struct stat st{};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    if (mtime) *mtime = st.st_mtime;
    return true;
}

bool disc_file(int32_t slot, int32_t disc, std::time_t* mtime)
{
    // Twice PATH_CHARS leaves room after a folder name of 511 characters for the disc part, the
    // 70-character mods part and the extension.
    char path[PATH_CHARS * 2];
    return slot_file_path(slot, disc, "pst", path, sizeof path) && usable_file(path, mtime);
}

// An empty file fails too, so after true the vector holds at least one byte.
bool read_whole(const char* path, size_t max, std::vector<uint8_t>& out)
{
    return psx::read_file_bounded(path, max, out, nullptr) == psx::FileReadStatus::Ok && !out.empty();
}

// Writes beside the current disc's state, whichever disc savestate_slot_disc would name for the
// slot.
bool write_side_file(int32_t slot, const char* ext, std::string_view content)
{
    char path[PATH_CHARS * 2];
    if (!slot_file_path(slot, s.disc_number, ext, path, sizeof path)) return false;
    make_dirs(s.dir);
    return psx::atomic_write_file(path, content, nullptr);
}

}  // namespace

extern "C" {

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum)
{
    // The stamp is stored before the folder is looked at, so it holds for all three layouts: no
    // root, a root without a BIOS token, and a folder for each BIOS under the root.
    s.bios_checksum = bios_checksum;
    s.entry_pc = entry_pc;
    s.configured = true;
    if (!root || !*root) {
        s.dir.clear();
        return;
    }
    // Without a token the files lie directly in the root and no older files are moved.
    if (!bios_token || !*bios_token) {
        s.dir = strip_separators(root);
        make_dirs(s.dir);
        psx::atomic_write_clean_stale(s.dir);
        return;
    }
    s.root = strip_separators(root);
    s.bios_token = std::string(bios_token).substr(0, 31);
    // Has to be set before migrate_flat_layout, which compares the word sum in each old image with
    // it.
    s.openbios_wordsum = openbios_wordsum;
    migrate_flat_layout();
    const std::string dir = s.root + "/" + s.bios_token;
    // A folder name of 512 characters or more falls back to the root itself.
    s.dir = dir.size() < PATH_CHARS ? dir : s.root;
    make_dirs(s.dir);
    // Temporaries of writes a kill cut short are ours to remove.
    psx::atomic_write_clean_stale(s.dir);
    report_undiscriminated_states();
}

int32_t savestate_configured(void) { return s.configured; }
const char* savestate_dir(void) { return s.dir.c_str(); }
const char* savestate_root_dir(void) { return s.root.c_str(); }
const char* savestate_bios_token(void) { return s.bios_token.c_str(); }
uint32_t savestate_openbios_wordsum(void) { return s.openbios_wordsum; }

void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc)
{
    if (bios_checksum) *bios_checksum = s.bios_checksum;
    if (entry_pc) *entry_pc = s.entry_pc;
}

// Disc 2 gives the token "_disc2"; 0 or a negative number gives none.
void savestate_set_disc_scope(int32_t disc)
{
    s.disc_number = disc > 0 ? disc : 0;
    s.disc_token = disc > 0 ? "_disc" + std::to_string(disc) : std::string();
}

int32_t savestate_disc_scope(void) { return s.disc_number; }

// Replaces the old roster. A null list or a count of 0 leaves it empty, and entries of 0 or below
// are passed over without using up one of the MAX_DISCS places.
void savestate_set_disc_roster(const int32_t* discs, int32_t count)
{
    s.roster.clear();
    for (int32_t i = 0; discs && i < count && int32_t(s.roster.size()) < MAX_DISCS; ++i)
        if (discs[i] > 0) s.roster.push_back(discs[i]);
}

int32_t savestate_note_disc_mounted(int32_t disc)
{
    // The scope follows the disc only when one was already set, so a single-disc game keeps its
    // file names. The rewind history is dropped in both cases.
    if (disc > 0 && s.disc_number > 0) savestate_set_disc_scope(disc);
    return psx_rewind_discard_history();
}

int32_t savestate_set_content_scope(const char* digest)
{
    bool valid = true;
    std::string token;
    if (digest && *digest) {
        const size_t n = std::strlen(digest);
        // With a wrong length or character the token stays empty and the scope is invalid.
        // slot_file_path then refuses every slot, which keeps such a run away from the files saved
        // without mods.
        valid = n == 64 && std::all_of(digest, digest + n, [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
        if (valid) token = std::string("_mods_") + digest;
    }
    const bool changed = valid != s.content_scope_valid || token != s.content_token;
    s.content_scope_valid = valid;
    s.content_token = token;
    // Requests queued under the old scope would now reach a different file for the same slot
    // number. Setting the same scope again leaves them queued.
    if (changed) savestate_cancel_queued();
    return valid;
}

int32_t savestate_content_scope_valid(void) { return s.content_scope_valid; }

void savestate_set_title_blocked(int32_t flag)
{
    // Lowering the flag only records it; requests cancelled when it was raised do not come back.
    s.title_blocked = flag != 0;
    if (flag) savestate_cancel_queued();
}

int32_t savestate_title_blocked(void) { return s.title_blocked; }

// Slot 3 of disc 2 with entry PC 0x80010000 and "pst" gives "state_80010000_disc2_slot03.pst"
// inside dir, while slot 12 ends in "_quick.pst". A mods token goes between the disc part and the
// slot part.
int32_t slot_file_path(int32_t slot, int32_t disc, const char* ext, char* buffer, size_t size)
{
    if (!buffer || !size) return 0;
    buffer[0] = 0;
    if (slot < 0 || slot > QUICK_SLOT || !s.configured || !s.content_scope_valid || !ext) return 0;
    const std::string disc_token = disc > 0 ? "_disc" + std::to_string(disc) : std::string();
    const char* sep = s.dir.empty() ? "" : "/";
    const int n = slot == QUICK_SLOT
                      ? std::snprintf(buffer, size, "%s%sstate_%08X%s%s_quick.%s", s.dir.c_str(), sep, s.entry_pc,
                                      disc_token.c_str(), s.content_token.c_str(), ext)
                      : std::snprintf(buffer, size, "%s%sstate_%08X%s%s_slot%02d.%s", s.dir.c_str(), sep,
                                      s.entry_pc, disc_token.c_str(), s.content_token.c_str(), slot, ext);
    // snprintf returns the length it wanted to write, so a name cut short is caught here and not
    // used as the name of some other file.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

int32_t savestate_slot_path(int32_t slot, char* buffer, size_t size)
{
    return slot_file_path(slot, s.disc_number, "pst", buffer, size);
}

// Prefers the current disc's file and otherwise takes the newest one among the roster discs. 0
// means a single-disc game or no file found.
int32_t savestate_slot_disc(int32_t slot)
{
    if (s.disc_number <= 0) return 0;
    if (disc_file(slot, s.disc_number, nullptr)) return s.disc_number;
    // During netplay the other discs are not searched, so the answer rests on the current disc
    // alone.
    if (g_host_services.psx_netplay_active()) return 0;
    int32_t best = 0;
    std::time_t best_time = 0;
    for (int32_t disc : s.roster) {
        std::time_t t = 0;
        if (disc == s.disc_number || !disc_file(slot, disc, &t)) continue;
        // Only a strictly newer file replaces the best one, so equal times keep the earlier roster
        // entry. On disc 2, times 100, 300 and 300 for discs 1, 3 and 4 give disc 3.
        if (!best || t > best_time) best = disc, best_time = t;
    }
    return best;
}

int32_t savestate_slot_exists(int32_t slot) { return savestate_slot_mtime(slot, nullptr); }

int32_t savestate_slot_mtime(int32_t slot, std::time_t* mtime)
{
    const int32_t disc = savestate_slot_disc(slot);
    // When no disc was found this asks for the current scope. That is the name without a disc part
    // in a single-disc game, and a failed lookup in a multi-disc one.
    return disc_file(slot, disc ? disc : s.disc_number, mtime) ? 1 : 0;
}

void savestate_render_thumb(uint32_t* pixels) { state_thumbnail_render(pixels, state_thumbnail::OPAQUE_BLACK); }

int32_t savestate_capture_thumb(int32_t slot)
{
    // FILE_BYTES is the one file length savestate_read_thumb accepts.
    std::vector<uint8_t> file(state_thumbnail::FILE_BYTES);
    std::vector<uint32_t> pixels(size_t(THUMB_WIDTH) * THUMB_HEIGHT);
    savestate_render_thumb(pixels.data());
    state_thumbnail_encode(pixels.data(), file.data());
    return write_side_file(slot, "thumb", std::string_view(reinterpret_cast<const char*>(file.data()), file.size()))
               ? 1
               : 0;
}

int32_t savestate_read_thumb(int32_t slot, uint32_t* pixels, int32_t width, int32_t height)
{
    // There is no scaling, so the caller must offer a buffer of exactly 128 x 96 pixels.
    if (!pixels || width != THUMB_WIDTH || height != THUMB_HEIGHT) return 0;
    char path[PATH_CHARS * 2];
    if (!slot_file_path(slot, s.disc_number, "thumb", path, sizeof path)) return 0;
    std::vector<uint8_t> file;
    // The decoder is given no length, so a file of another size has to be turned away first.
    if (!read_whole(path, state_thumbnail::FILE_BYTES, file) || file.size() != state_thumbnail::FILE_BYTES) return 0;
    return state_thumbnail_decode(file.data(), pixels) ? 1 : 0;
}

// On success the caller owns the image and releases it with free. The outputs are cleared first,
// so a failed read leaves null and 0.
int32_t savestate_read_slot(int32_t slot, uint8_t** image, size_t* size)
{
    if (!image || !size) return 0;
    *image = nullptr;
    *size = 0;
    char path[PATH_CHARS * 2];
    std::vector<uint8_t> bytes;
    if (!savestate_slot_path(slot, path, sizeof path) || !read_whole(path, MAX_SLOT_BYTES, bytes)) return 0;
    *image = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (!*image) return 0;
    // The vector frees its own memory on return, so the bytes move to a malloc block that can
    // outlive it.
    std::memcpy(*image, bytes.data(), bytes.size());
    *size = bytes.size();
    return 1;
}

int32_t savestate_write_slot(int32_t slot, const uint8_t* image, size_t size)
{
    if (!image || !size) return 0;
    char path[PATH_CHARS * 2];
    if (!savestate_slot_path(slot, path, sizeof path)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                     slot, s.dir.c_str(), int(s.configured));
        return 0;
    }
    make_dirs(s.dir);
    // The view does not copy the image, so the caller's buffer has to stay valid until the write
    // returns.
    const std::string_view pieces[] = {std::string_view(reinterpret_cast<const char*>(image), size)};
    psx::AtomicWriteOptions options;
    // Only the image asks for a sync; the side files are written without this option, as losing
    // one costs a picture or texture residency and not the state.
    options.sync = true;
    std::string error;
    if (!psx::atomic_write_file(path, pieces, options, &error)) {
        std::fprintf(stderr, "savestate: write_slot fopen('%s') failed: %s\n", path, error.c_str());
        return 0;
    }
    return 1;
}

// The reason is "not_configured" or "missing" from here, or whatever boot_state_check_buffer
// writes. message may be null.
int32_t savestate_slot_compatible(int32_t slot, char* message, size_t message_size)
{
    if (message && message_size) message[0] = 0;
    // Returns 0 so that each early exit can write its reason and fail in one statement.
    auto say = [&](const char* text) {
        if (message && message_size) std::snprintf(message, message_size, "%s", text);
        return 0;
    };
    if (!s.configured) return say("not_configured");
    uint8_t* image = nullptr;
    size_t size = 0;
    if (!savestate_read_slot(slot, &image, &size)) return say("missing");
    const int ok = boot_state_check_buffer(image, size, s.bios_checksum, s.entry_pc, message, message_size);
    std::free(image);
    return ok;
}

int32_t state_file_header_ok(const char* path)
{
    if (!path) return 0;
    uint8_t head[256];
    std::FILE* in = psx::fopen_file_for_reading(path, false, nullptr);
    if (!in) return 0;
    const size_t got = std::fread(head, 1, sizeof head, in);
    std::fclose(in);
    // Passes the number of bytes really read, so a file shorter than 256 bytes is judged by its
    // own length.
    return boot_state_check_buffer(head, got, s.bios_checksum, s.entry_pc, nullptr, 0);
}

int32_t savestate_write_hd_residency(int32_t slot)
{
    char path[PATH_CHARS * 2];
    if (!slot_file_path(slot, s.disc_number, "hdres", path, sizeof path)) return 0;
    uint8_t* bytes = nullptr;
    size_t length = 0;
    // With nothing to save, the slot's old residency file is removed; otherwise a later load would
    // pair it with a newer state.
    if (!g_savestate_frontend.gpu_hd_textures_residency_save(&bytes, &length) || !bytes || !length) {
        std::free(bytes);
        std::remove(path);
        return 0;
    }
    const bool ok = write_side_file(slot, "hdres", std::string_view(reinterpret_cast<const char*>(bytes), length));
    std::free(bytes);
    return ok ? 1 : 0;
}

int32_t savestate_read_hd_residency(int32_t slot)
{
    char path[PATH_CHARS * 2];
    std::vector<uint8_t> bytes;
    // An absent file returns 0 without a message, since a slot need not have one. The message
    // below is for data the frontend turned down.
    if (!slot_file_path(slot, s.disc_number, "hdres", path, sizeof path) ||
        !read_whole(path, MAX_RESIDENCY_BYTES, bytes))
        return 0;
    if (g_savestate_frontend.gpu_hd_textures_residency_load(bytes.data(), bytes.size())) return 1;
    std::fprintf(stderr,
                 "savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements resume "
                 "on new uploads\n",
                 slot);
    return 0;
}

}  // extern "C"
