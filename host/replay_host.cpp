/*
 * Connects the replay session to the emulator: it captures and applies settings, requests and
 * loads anchor states, digests the running machine, exchanges memory cards and describes the
 * product. replay_host_setup comes first and fills the one Adapter that the other calls read. A
 * background thread then computes the disc digest and the file hashes under the identity mutex,
 * and the calls that need them wait on that mutex. Anchors and power-on recordings also hold
 * overlays in the interpreter tier, and the hold is released once the session is idle.
 */
#include "host/replay_host.h"
#include "host/replay_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mods/mod_runtime.h"
#include "netplay/netplay.h"
#include "platform/file_read.h"
#include "present/fast_loading.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/savestate/disc_digest.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/replay_identity.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"
#include "runtime/savestate/route_container.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/state_image.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/state_digests.h"
#include "setup/overlay_loader/overlay_loader.h"

// Set by the replay options when the environment asks for a recording. It permits recording while
// an input route plays and adds the input seed to the product text.
uint8_t g_replay_scripted_record = 0;

// Ensures that the loader is asked for one hold at a time and that a release happens only when a
// hold exists.
uint8_t s_replay_overlay_pinned = 0;

namespace {

// Replays hold overlays in the interpreter tier so that recording and playback
// execute the same instructions. False when the loader refuses the hold;
// taken tells whether this call took it.
bool replay_overlay_pin(bool* taken)
{
    static const bool disabled = [] {
        const char* v = std::getenv("PSX_REPLAY_NO_OVERLAY_PIN");
        return v && v[0] == '1';
    }();
    *taken = false;
    // Success without a new hold: taken stays false, so a caller whose own request then fails does
    // not release a hold that someone else relies on.
    if (disabled || s_replay_overlay_pinned) return true;
    if (!overlay_loader_tier_hold(overlay::HOLDER_REPLAY)) return false;
    s_replay_overlay_pinned = 1;
    *taken = true;
    return true;
}

void replay_overlay_unpin()
{
    if (!s_replay_overlay_pinned) return;
    s_replay_overlay_pinned = 0;
    overlay_loader_tier_release(overlay::HOLDER_REPLAY);
}

// Guards the product and disc identity, the file paths and the hashes. The digest thread keeps it
// for its whole run, so taking it can mean waiting for that work to end.
std::mutex s_replay_identity_mutex;
std::thread s_replay_digest_thread;
bool s_join_registered = false;

struct Adapter {
    std::string disc_serial;
    std::string exe_file, bios_file;
    std::string exe_sha256;
    uint32_t bios_crc32 = 0;
    // bios_crc32 means something only while this is true; the number is stored even after a failed
    // read.
    bool bios_crc_valid = false;
    // Tells that hashing was attempted, not that it succeeded, so an unreadable file is not read
    // again on each request.
    bool hashed = false;
    // Borrowed from the setup; the digests read through it, and while it is null no digest is
    // given.
    CPUState* cpu = nullptr;
    // The running settings as text, taken just before a replay's settings replace them.
    std::string saved_settings;
    std::string save_root;
    std::string game_title;
    std::string renderer = "software";
    char export_dir[1024] = {};
    int64_t vblank = -1;
    int load_slot_env = -1;  // PSX_LOAD_SLOT set, read once
};
Adapter s_a;

// Values a replay file sets are checked before use: one outside its range is
// reported as a difference and the running value stays.
constexpr int32_t kMaxDiscDivisor = 16;
constexpr int32_t kMaxInstantRate = 4096;
constexpr int32_t kMaxTurboWall = 64;

bool env_is_one(const char* name)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

// A negative cache means not read yet. After the first call the environment is not consulted
// again.
bool once_env_one(int& cache, const char* name)
{
    if (cache < 0) cache = env_is_one(name) ? 1 : 0;
    return cache == 1;
}
int s_no_digests = -1, s_digest_parts = -1;

long parse_number(const char* v)
{
    char* end = nullptr;
    while (*v == ' ' || *v == '\t') ++v;
    const long n = std::strtol(v, &end, 10);
    // Text after the number voids it: "12" gives 12, while "12x" and an empty string give 0.
    return end == v || *end ? 0 : n;
}

// Extends a comma-separated list in place, so diff must already be a terminated string. A name
// that does not fit is cut at size, still terminated; a null or zero-sized buffer drops it.
void append_diff(char* diff, size_t size, const char* name)
{
    if (!diff || !size) return;
    const size_t used = std::strlen(diff);
    std::snprintf(diff + used, size - used, "%s%s", used ? ", " : "", name);
}

// Keeps printable ASCII without spaces, at most 200 characters, so the result fits one key=value
// line. The comparison on playback uses the same filtered form.
std::string mods_fingerprint()
{
    std::string out;
    for (char c : LumivaneV4::mod_runtime_fingerprint())
        if (uint8_t(c) >= 0x21 && uint8_t(c) <= 0x7E && out.size() < 200) out += c;
    return out.empty() ? "none" : out;
}

// Streams the file in 1 MiB blocks into whichever of the two hashes is given. complete turns true
// only if reading reached the end without an error; an empty path or a failed open leaves it
// false.
void hash_file(const std::string& path, PsxSha256Ctx* sha, uint32_t* crc, bool* complete)
{
    *complete = false;
    FILE* f = path.empty() ? nullptr : psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return;
    std::vector<uint8_t> block(1u << 20);
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        if (sha) psx_sha256_update(sha, block.data(), n);
        if (crc) *crc = crc32_update(*crc, block.data(), n);
        // A short read means the end of the file or an error, and ferror tells the two apart.
        if (n < block.size()) {
            *complete = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
}

// Executable SHA-256 and BIOS CRC-32, once until the BIOS path changes; the caller holds the mutex.
void replay_product_hash_locked()
{
    if (s_a.hashed) return;
    s_a.hashed = true;
    PsxSha256Ctx sha;
    psx_sha256_init(&sha);
    bool complete = false;
    hash_file(s_a.exe_file, &sha, nullptr, &complete);
    if (complete) {
        uint8_t d[32];
        psx_sha256_final(&sha, d);
        s_a.exe_sha256 = route_file::hex32(d);
    }
    // This CRC-32 starts from all ones and is inverted at the end, so both steps belong together.
    uint32_t crc = 0xFFFFFFFFu;
    hash_file(s_a.bios_file, nullptr, &crc, &complete);
    s_a.bios_crc32 = ~crc;
    s_a.bios_crc_valid = complete;
}

// Each key written here needs a branch in replay_settings_apply_text; a key unknown there is
// reported as a difference.
void settings_text(std::string& out)
{
    char line[256];
    auto add = [&](const char* key, long value) {
        std::snprintf(line, sizeof line, "%s=%ld\n", key, value);
        out += line;
    };
    add("cd_speed", cdrom_get_speed());
    add("cd_instant_rate", cdrom_get_instant_rate());
    add("turbo_loads", g_turbo_loads_enabled ? 1 : 0);
    add("turbo_load_wall", g_turbo_load_wall_multiplier);
    add("p1_connected", sio_get_pad_connected(0) ? 1 : 0);
    add("p1_config_capable", sio_get_pad_config_capable(0) ? 1 : 0);
    out += "mods=" + mods_fingerprint() + "\n";
    add("cd_game_speed", cdrom_get_game_speed());
    add("auto_skip_fmv", g_mod_host.auto_skip_fmv ? 1 : 0);
    add("idle_skip", psx_idle_skip_is_enabled() ? 1 : 0);
    add("p1_analog", sio_get_pad_analog(0) ? 1 : 0);
    add("p2_connected", sio_get_pad_connected(1) ? 1 : 0);
    add("p2_config_capable", sio_get_pad_config_capable(1) ? 1 : 0);
    add("p2_analog", sio_get_pad_analog(1) ? 1 : 0);
    // Fixed lines, not read from any setting. On apply, "kept" turns the old low-RAM view off, and
    // "all" is the one value accepted without a difference.
    out += "game_entry_low_ram=kept\nlow_ram_stores=all\n";
}

void pad_analog(int port, long value)
{
    const int want = value != 0;
    // The setter also takes stick positions, here centred, so it is called only when the mode
    // really changes.
    if ((sio_get_pad_analog(port) != 0) != (want != 0)) sio_set_pad_analog(port, want, 0x80, 0x80, 0x80, 0x80);
}

// A divisor or rate from a replay file, applied only inside its range.
void apply_ranged(const char* key, long v, long lo, long hi, void (*set)(int32_t), char* diff, size_t size)
{
    if (v < lo || v > hi) append_diff(diff, size, key);
    else set(int32_t(v));
}

}  // namespace

namespace host {

std::mutex& replay_identity_mutex() { return s_replay_identity_mutex; }

void replay_host_setup(const ReplayHostSetup& setup)
{
    // The join has to come before the lock below: the thread needs the mutex to finish, so joining
    // while holding it would deadlock.
    replay_digest_thread_join();
    // The join passes 1 to cut a running digest short; this withdraws that request before the new
    // prefetch starts.
    disc_digest_cache_cancel(0);
    {
        std::lock_guard<std::mutex> lock(s_replay_identity_mutex);
        replay_identity_set_product(setup.disc_serial, setup.disc_path, setup.bios_path);
        input_route_session_set_product(setup.disc_serial, setup.disc_path, setup.bios_path);
        disc_digest_cache_set_path(setup.digest_cache && *setup.digest_cache ? setup.digest_cache : nullptr);
        // Compared before bios_file is overwritten. A new BIOS path makes the next request hash
        // both files again.
        if (s_a.bios_file != (setup.bios_path ? setup.bios_path : "")) s_a.hashed = false;
        s_a.exe_file = setup.exe_path ? setup.exe_path : "";
        s_a.bios_file = setup.bios_path ? setup.bios_path : "";
    }
    s_a.disc_serial = setup.disc_serial ? setup.disc_serial : "";
    s_a.cpu = setup.cpu;
    s_a.save_root = setup.save_root ? setup.save_root : "";
    s_a.game_title = setup.game_title ? setup.game_title : "";
    s_a.renderer = setup.renderer ? setup.renderer : "software";
    // Started last, outside the lock, so the thread can take the mutex and finds the new paths in
    // place.
    replay_digest_prefetch_start();
}

}  // namespace host

extern "C" {

void replay_host_set_vblank(int64_t vblank) { s_a.vblank = vblank; }

void replay_host_osd(const char* text, int32_t ms)
{
    std::printf("replay_osd: %s\n", text);
    // Flushed so that a program reading the output through a pipe sees the message at once.
    std::fflush(stdout);
    host_osd_push(text, ms);
}

// The first obstacle found gives the reason. reason is written only on refusal, and both ports
// must hold an ordinary pad.
int replay_host_can_record(char* reason, size_t size)
{
    const char* r = nullptr;
    char slot[1024];
    if (psx_netplay_active()) r = "netplay is active";
    else if (input_route_session_recording()) r = "a route is recording";
    else if (input_route_session_owns_ports() && !g_replay_scripted_record) r = "an input route is playing";
    else if (sio_get_multitap()) r = "a multitap is attached";
    else if (psx_selfcheck_input_locked()) r = "a deterministic self-check owns input";
    else if (!memcard_replay_supported()) r = "extended memory cards are not supported by this replay format";
    else if (!savestate_slot_path(0, slot, sizeof slot)) r = "save states are not available for this game";
    else if (psx_rewind_is_open()) r = "rewind is open";
    if (r) {
        std::snprintf(reason, size, "%s", r);
        return 0;
    }
    for (int port = 0; port < 2; ++port) {
        if (sio_get_port_device(port) != sio::DEVICE_PAD) {
            std::snprintf(reason, size, "port %d needs a pad or the keyboard", port + 1);
            return 0;
        }
    }
    return 1;
}

int replay_host_identity(InputRouteHeader* out, char* reason, size_t size)
{
    // Waits until a running prefetch has finished, because the thread holds the mutex throughout.
    std::lock_guard<std::mutex> lock(s_replay_identity_mutex);
    return replay_identity_identity(out, psx_bios_hle_enabled(), psx_bios_hle_boot_skip_enabled(), reason, size);
}

int replay_host_request_anchor(void)
{
    bool taken = false;
    // The hold comes before the request, so the anchor belongs to a run that is already in the
    // interpreter tier. If the request is refused, only a hold taken by this call is undone.
    if (!replay_overlay_pin(&taken)) return 0;
    const int ok = savestate_request_anchor();
    if (!ok && taken) replay_overlay_unpin();
    return ok;
}
int replay_host_take_anchor(uint8_t** image, size_t* size) { return savestate_take_anchor(image, size); }
int replay_host_load_anchor(const uint8_t* image, size_t size)
{
    // A replay's anchor comes from a file: it is checked as a save state is before anything is queued.
    uint32_t bios = 0, entry = 0;
    savestate_get_integrity(&bios, &entry);
    char why[256] = {};
    if (!boot_state_check_buffer(image, size, bios, entry, why, sizeof why)) {
        std::fprintf(stderr, "replay: anchor state refused: %s\n", why);
        return 0;
    }
    // Taken after the check, so a refused image leaves the overlay tier untouched.
    bool taken = false;
    if (!replay_overlay_pin(&taken)) return 0;
    const int ok = savestate_request_load_blob_quiet(image, size);
    if (!ok && taken) replay_overlay_unpin();
    return ok;
}

// Meant for polling: 1 for a finished load, -1 for a failed one, 0 while there is no result.
// Completion is asked first, and then the failure is not queried in the same call.
int replay_host_take_load_result(void)
{
    if (savestate_take_load_completed()) return 1;
    if (savestate_take_load_failed()) return -1;
    return 0;
}

void replay_host_settings_capture(char* buffer, size_t size)
{
    std::string text;
    settings_text(text);
    std::snprintf(buffer, size, "%s", text.c_str());
}

// Applies the lines in order and lists in diff what could not be matched. Lines without "=" are
// skipped, and a setting whose key is absent keeps its running value.
void replay_settings_apply_text(const char* text, char* diff, size_t size)
{
    if (diff && size) diff[0] = 0;
    if (!text) return;
    const std::string all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t eol = all.find('\n', at);
        // Lets a last line without a newline count as well.
        if (eol == std::string::npos) eol = all.size();
        const std::string line = all.substr(at, eol - at);
        at = eol + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // Parsed for every key, so a value that is not a number acts as 0 in the numeric branches.
        const long v = parse_number(value.c_str());
        const char* k = key.c_str();
        if (key == "cd_speed") apply_ranged(k, v, 0, kMaxDiscDivisor, cdrom_set_speed, diff, size);
        else if (key == "cd_instant_rate") {
            // A rate of 0 or less leaves the running rate alone and is not listed as a difference.
            if (v > 0) apply_ranged(k, v, 1, kMaxInstantRate, cdrom_set_instant_rate, diff, size);
        } else if (key == "turbo_loads") g_turbo_loads_enabled = v != 0;
        else if (key == "turbo_load_wall") {
            if (v < 0 || v > kMaxTurboWall) append_diff(diff, size, k);
            else g_turbo_load_wall_multiplier = int32_t(v);
        } else if (key == "p1_connected") sio_set_pad_connected(0, v != 0);
        else if (key == "p1_config_capable") sio_set_pad_config_capable(0, v != 0);
        else if (key == "mods") {
            // Mods are compared, not switched; the player is left with the enabled set and a note
            // in diff.
            if (value != mods_fingerprint()) append_diff(diff, size, "enabled mods");
        } else if (key == "cd_game_speed") apply_ranged(k, v, 0, kMaxDiscDivisor, cdrom_set_game_speed, diff, size);
        else if (key == "auto_skip_fmv") g_mod_host.auto_skip_fmv = v != 0;
        else if (key == "idle_skip") g_idle_skip_enabled = v != 0;
        else if (key == "p1_analog") pad_analog(0, v);
        else if (key == "p2_connected") sio_set_pad_connected(1, v != 0);
        else if (key == "p2_config_capable") sio_set_pad_config_capable(1, v != 0);
        else if (key == "p2_analog") pad_analog(1, v);
        else if (key == "game_entry_low_ram") memory_set_low_ram_view_old(value == "kept" ? 0 : 1);
        else if (key == "low_ram_stores") {
            if (value != "all") append_diff(diff, size, "low_ram_stores");
        } else append_diff(diff, size, k);
    }
}

void replay_host_settings_apply(const char* text, char* diff, size_t size)
{
    s_a.saved_settings.clear();
    // Has to be captured before anything below changes a setting, as this text is what the restore
    // applies.
    settings_text(s_a.saved_settings);
    // The old view is the default for a replay whose text has no game_entry_low_ram line; a line
    // saying "kept" turns it off again.
    memory_set_low_ram_view_old(1);
    replay_settings_apply_text(text, diff, size);
}

// The saved text always holds game_entry_low_ram=kept, so this also ends the old low-RAM view. No
// diff buffer is passed, so differences are dropped.
void replay_host_settings_restore(void) { replay_settings_apply_text(s_a.saved_settings.c_str(), nullptr, 0); }

int replay_host_thumb(uint32_t* pixels)
{
    savestate_render_thumb(pixels);
    return 1;
}

const char* replay_host_game_title(void) { return s_a.game_title.c_str(); }
int replay_host_frame_rate(void) { return psx_video_timing_is_pal() ? 50 : 60; }

const uint8_t* replay_host_ram(void)
{
    // With the old low-RAM view selected the replay sees its 16 bytes in place of RAM's first 16.
    static std::vector<uint8_t> copy;
    const uint8_t* ram = memory_get_ram_ptr();
    const uint8_t* low = memory_low_ram_view();
    // Without the old view the live RAM is returned and nothing is copied. Otherwise the result
    // points to a static copy that the next call rewrites.
    if (low == ram) return ram;
    copy.assign(ram, ram + memory_get_ram_bytes());
    std::memcpy(copy.data(), low, 16);
    return copy.data();
}

uint64_t replay_host_cycle(void) { return psx_cycle_count; }

int replay_host_state_digest(uint32_t out[4])
{
    // 0 means no digest was produced and out is untouched, either by choice of the environment or
    // because no CPU has been set.
    if (once_env_one(s_no_digests, "PSX_REPLAY_NO_DIGESTS") || !s_a.cpu) return 0;
    const bool parts = once_env_one(s_digest_parts, "PSX_REPLAY_DIGEST_PARTS");
    if (parts) {
        CoreDigestParts p{};
        netplay_core_digest_parts(s_a.cpu, &p);
        std::printf("replay_digest_parts: cpu=%08x clock_irq=%08x timers=%08x ram=%08x dirty=%08x pc=%08x\n", p.cpu,
                    p.core, p.timers, p.ram, p.dirty, s_a.cpu->pc);
    }
    out[0] = netplay_core_digest(s_a.cpu);
    out[1] = netplay_av_digest();
    out[2] = netplay_aux_digest();
    out[3] = netplay_baseline_ext_digest();
    return 1;
}

// Derives the replay names from the path of save slot 0: "saves/state_ABC_slot0.bin" gives the
// folder "saves" and the base "replay_ABC".
int replay_host_slot_base(char* dir, size_t dir_size, char* base, size_t base_size)
{
    char slot[1024];
    if (!savestate_slot_path(0, slot, sizeof slot) || !slot[0]) return 0;
    std::string path(slot);
    const size_t cut = path.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "." : path.substr(0, cut);
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // The last "_slot" is taken, so a game name that contains the same text stays whole.
    const size_t s = name.rfind("_slot");
    // Position 6 is the first after "state_". In "state_slot0" the marker is found at 5,
    // overlapping the prefix, and the name is refused.
    if (name.rfind("state_", 0) != 0 || s == std::string::npos || s < 6) return 0;
    const std::string b = "replay_" + name.substr(6, s - 6);
    // A result that would not fit is refused, since a shortened path could name a different file.
    if (folder.size() >= dir_size || b.size() >= base_size) return 0;
    std::snprintf(dir, dir_size, "%s", folder.c_str());
    std::snprintf(base, base_size, "%s", b.c_str());
    return 1;
}

// Uses the save root, else the folder of save slot 0, else the current folder. The text lives in
// the Adapter and is rewritten by the next call, so a caller that keeps it needs a copy.
const char* replay_host_export_dir(void)
{
    std::string root = s_a.save_root;
    if (root.empty()) {
        char slot[1024];
        if (savestate_slot_path(0, slot, sizeof slot) && slot[0]) {
            std::string p(slot);
            const size_t cut = p.find_last_of("/\\");
            root = cut == std::string::npos ? "." : p.substr(0, cut);
        } else {
            root = ".";
        }
    }
    std::snprintf(s_a.export_dir, sizeof s_a.export_dir, "%s/replays", root.c_str());
    return s_a.export_dir;
}

const char* replay_host_disc_serial(void) { return s_a.disc_serial.empty() ? "replay" : s_a.disc_serial.c_str(); }

// True on VBlank 0 alone, and not when PSX_LOAD_SLOT is set, even to an empty value, because a run
// that loads a slot does not begin at power-on.
int replay_host_at_power_on(void)
{
    if (s_a.load_slot_env < 0) {
        const char* v = std::getenv("PSX_LOAD_SLOT");
        s_a.load_slot_env = v ? 1 : 0;
    }
    return s_a.vblank == 0 && s_a.load_slot_env == 0;
}

// Called at the end of each replay frame, so a hold does not outlast the session that needed it by
// more than a frame.
void replay_overlay_unpin_if_idle(void)
{
    if (replay_session_state() == replay_state::IDLE) replay_overlay_unpin();
}

void replay_host_power_on_begin(void)
{
    bool taken = false;
    replay_overlay_pin(&taken);
}

int replay_host_cards_capture(uint8_t* cards, uint32_t* mask)
{
    *mask = 0;
    // cards must have room for two cards, the second starting at CARD_BYTES. A mask bit is set
    // only when its export succeeds, so mask 2 means that just the second card was captured.
    for (int slot = 0; slot < 2; ++slot)
        if (memcard_export_raw(slot, cards + size_t(slot) * route_file::CARD_BYTES) == 0) *mask |= 1u << slot;
    return 1;
}

// The card module reports success as 0, turned into 1 here. replay_host_cards_restore is the
// matching end.
int replay_host_cards_install(const uint8_t* cards, uint32_t mask) { return memcard_replay_begin(cards, mask) == 0 ? 1 : 0; }
void replay_host_cards_restore(void) { memcard_replay_end(); }

void replay_host_product(char* buffer, size_t size)
{
    std::string text;
    char line[160];
    {
        std::lock_guard<std::mutex> lock(s_replay_identity_mutex);
        // Does the hashing here if the thread has not got to it, and returns at once if it has. A
        // file that could not be read leaves out its line.
        replay_product_hash_locked();
        if (!s_a.exe_sha256.empty()) text += "exe_sha256=" + s_a.exe_sha256 + "\n";
        std::snprintf(line, sizeof line, "codegen=%08x\n", overlay_loader_codegen_hash());
        text += line;
        if (s_a.bios_crc_valid) {
            std::snprintf(line, sizeof line, "bios_crc32=%08x\n", s_a.bios_crc32);
            text += line;
        }
    }
    text += "renderer=" + s_a.renderer + "\nplatform=macos-x64\n";
    const char* seed = std::getenv("PSX_REPLAY_TEST_INPUT_SEED");
    // The seed is listed only for scripted recordings, as the test pattern is not used in others.
    if (seed && *seed && g_replay_scripted_record) {
        std::snprintf(line, sizeof line, "input_seed=%lu\n", std::strtoul(seed, nullptr, 10));
        text += line;
    }
    std::snprintf(buffer, size, "%s", text.c_str());
}

// Follows the same order as the setup: join, withdraw the cancel, change under the lock, restart.
// The executable and BIOS stay the same, so their hashes are kept.
void replay_identity_follow_disc(const char* serial, const char* disc_path)
{
    replay_digest_thread_join();
    disc_digest_cache_cancel(0);
    {
        std::lock_guard<std::mutex> lock(s_replay_identity_mutex);
        replay_identity_set_disc(serial, disc_path);
        input_route_session_set_disc(serial, disc_path);
    }
    s_a.disc_serial = serial ? serial : "";
    replay_digest_prefetch_start();
}

void replay_digest_prefetch_start(void)
{
    // Assigning to a std::thread that is still joinable terminates the process, so the old one is
    // joined first.
    if (s_replay_digest_thread.joinable()) s_replay_digest_thread.join();
    // Registered once. At exit the join runs before the thread object is destroyed, which would
    // also terminate the process if it were still joinable.
    if (!s_join_registered) {
        s_join_registered = true;
        std::atexit(replay_digest_thread_join);
    }
    s_replay_digest_thread = std::thread([] {
        // Held across both steps, so nobody reads the identity while the digest or the hashes are
        // half done.
        std::lock_guard<std::mutex> lock(s_replay_identity_mutex);
        replay_identity_prefetch_disc_digest();
        replay_product_hash_locked();
    });
}

// Asks for cancellation first so that a long digest does not delay the join. The caller must not
// hold the identity mutex, and must pass 0 to the cancel call before another prefetch.
void replay_digest_thread_join(void)
{
    disc_digest_cache_cancel(1);
    if (s_replay_digest_thread.joinable()) s_replay_digest_thread.join();
}

}  // extern "C"
