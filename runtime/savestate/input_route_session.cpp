/*
 * Replays a recorded controller route: admission reads and checks the route file, sets the pads to
 * a starting state and arms the statics below. The disc roster and event executor must be set
 * before admission, which checks both. Afterwards two counters advance separately:
 * input_route_session_boundary runs the console events and markers due at its boundary, while
 * input_route_release_override hands out one pad word per call and, when capturing, reports to the
 * observer. That call also leaves the second pad's word or the DualShock axes in statics, so their
 * getters belong after it. Nothing here locks, so calls must not overlap.
 */
#include "runtime/savestate/input_route_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_read.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/disc_digest.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/replay_identity.h"
#include "runtime/savestate/route_container.h"

namespace {

using namespace route_file;

// Holds two independent digests of the same disc. The route pair comes from the full-file provider
// and the replay pair from disc_digest_cache_sha256; each is valid only while its cached flag is
// set, and setting a disc drops both flags.
struct Product {
    std::string serial, disc_path, bios_stem;
    bool route_cached = false, replay_cached = false;
    int route_kind = 0, replay_kind = 0;
    uint8_t route_digest[32] = {}, replay_digest[32] = {};
};
Product s_product;
// Disc image paths in the order of the route's disc set; a console event refers to them by a
// number starting at 1.
std::vector<std::string> s_roster;
InputRouteEventExecutor s_executor = nullptr;

// s_frame is the number of the next boundary, so while a boundary is being handled it is already
// one ahead. s_next_event and s_next_marker index the first entry not yet finished. s_all_matched
// starts at 1 and a single mismatch clears it for the rest of the route.
uint32_t s_active = 0, s_frame = 0, s_next_event = 0, s_next_marker = 0, s_all_matched = 1;
uint8_t s_owns_ports = 0, s_route_armed = 0, s_exit_after_markers = 0;
InputRouteHeader s_meta{};
RouteMarker s_markers[MAX_MARKERS];
uint32_t s_marker_count = 0, s_checkpoint_count = 0;
// Allocated on the first PSXRTI3 admission and then kept, because later reads of an admitted route
// fill the same buffer.
std::unique_ptr<RouteCheckpoint[]> s_checkpoints;
// A "PSXRTI3" route passed admission; the checkpoint buffer alone outlives a refused one.
uint8_t s_v3_admitted = 0;

// Release state.
uint8_t s_release_loaded = 0, s_release_dual = 0, s_release_two_digital = 0;
// At most one of the three step arrays is in use once a route is admitted; s_release_dual and
// s_release_two_digital tell which.
std::vector<DigitalStep> s_digital;
std::vector<DualShockStep> s_dual;
std::vector<TwoPadStep> s_two_digital;
// The steps are run-length coded: s_step_index selects the current step and s_step_remaining
// counts the words it still has to give.
uint32_t s_step_count = 0, s_step_index = 0, s_step_remaining = 0;
uint16_t s_release_port2 = 0xFFFF;
uint8_t s_dual_axes[4] = {0x80, 0x80, 0x80, 0x80};
uint8_t s_dual_mode_button = 0;
// s_release_in_observer is set around calls into the observer, so that the exit handler can tell
// an exit from inside the observer from any other exit.
uint8_t s_release_capture = 0, s_release_in_observer = 0;
uint32_t s_release_consumed = 0;
std::string s_release_complete_path;

const char* env(const char* name) { return std::getenv(name); }
// An unset variable matches no value, so callers need no null check of their own.
bool env_is(const char* name, const char* value)
{
    const char* v = env(name);
    return v && std::strcmp(v, value) == 0;
}

int full_file_provider(const char* path, uint8_t out[32]) { return disc_digest_full_sha256(path, out); }

// Returns 0, the failure value of the callers, so a rejection can be logged and returned in one
// statement.
int refuse(const char* reason, const char* path)
{
    std::fprintf(stderr, "input route rejected: %s (%s)\n", reason, path ? path : "");
    return 0;
}

// Puts the first port in a fixed starting state, with no multitap, a connected pad, sticks centred
// at 128 and no button held (0xFFFF, as pressed buttons read as 0 bits), so that earlier live
// input does not leak into the replay.
void pad0_cold(int config_capable)
{
    sio_set_multitap(0);
    sio_set_pad_connected(0, 1);
    sio_set_pad_config_capable(0, config_capable);
    sio_set_pad_analog(0, 0, 128, 128, 128, 128);
    sio_set_pad_state_slot(0, 0xFFFF);
}

// Returns null when the route's events and discs can be honoured, otherwise the reason. It reads
// s_meta, so the header must be stored there first. A disc set is checked even when the route has
// no events.
const char* validate_event_roster()
{
    if (s_meta.event_count) {
        if (!s_executor) return "console event executor not configured";
        for (uint32_t i = 0; i < s_meta.event_count; ++i)
            if (s_meta.events[i].kind == 1) return "console reset event not supported";
    }
    if (!s_meta.event_count && !s_meta.disc_set_count) return nullptr;
    // The counts must be equal, since roster entry i is compared with disc set entry i; the same
    // images in another order are refused.
    if (s_roster.size() != s_meta.disc_set_count) return "console event disc roster count";
    for (uint32_t i = 0; i < s_meta.disc_set_count; ++i) {
        int kind = 0;
        uint8_t d[32];
        // content_digest returns null on success and a reason text on failure, so a true result
        // here means the image could not be hashed.
        if (disc_digest::content_digest(s_roster[i].c_str(), full_file_provider, &kind, d))
            return "console event disc roster unreadable";
        if (kind != s_meta.disc_set[i].kind || std::memcmp(d, s_meta.disc_set[i].digest, 32) != 0)
            return "console event disc roster digest";
    }
    return nullptr;
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Runs at process exit and acts only if the exit came from inside an observer call. The presence
// of complete.json then decides whether the capture is noted as complete or as failed.
void release_capture_at_exit()
{
    if (!s_release_in_observer) return;
    input_route_observer_note_exit_origin(file_exists(s_release_complete_path) ? "input_route_capture_complete"
                                                                               : "input_route_capture_failed");
}

// Starts the observer when a capture directory is configured. Without one it returns 1, as having
// no capture is not a failure. It returns 0 after printing a reason, and the caller must then drop
// the route.
int release_capture_begin(const char* path, uint32_t frames, bool dual)
{
    const char* dir = env("PSX_INPUT_ROUTE_CAPTURE_DIR");
    if (!dir) return 1;
    // These settings are refused as soon as they exist, whatever their value, while those in the
    // second list may be present with the value "0". The first offender found is the one named in
    // the message.
    static const char* const any_value[] = {"PSX_INPUT_ROUTE_WATCH_U16", "PSX_INPUT_ROUTE_CARD1_SHA256"};
    static const char* const non_zero[] = {"PSX_INPUT_ROUTE_NEUTRAL_TAIL", "PSX_INPUT_ROUTE_CPU_STATE",
                                           "PSX_INPUT_ROUTE_VIDEO_STATE", "PSX_INPUT_ROUTE_TRACE"};
    const char* diagnostic = nullptr;
    for (const char* name : any_value)
        if (!diagnostic && env(name)) diagnostic = name;
    for (const char* name : non_zero)
        if (!diagnostic && env(name) && std::strcmp(env(name), "0") != 0) diagnostic = name;
    if (diagnostic) {
        std::fprintf(stderr,
                     "input route rejected: %s needs the diagnostic product; a release product honours "
                     "PSX_INPUT_ROUTE_CAPTURE_DIR and PSX_INPUT_ROUTE_CAPTURE_EVERY only (%s)\n",
                     diagnostic, path);
        return 0;
    }
    const std::string complete = std::string(dir) + "/complete.json";
    if (complete.size() >= 4096) return refuse("the capture directory name is too long", path);
    // A directory with a complete.json is refused because the exit handler reads that file as
    // proof that this capture finished; an older one would give a false result.
    if (*dir && file_exists(complete)) return refuse("the capture directory already holds a finished capture", path);
    s_release_complete_path = complete;
    static bool registered = false;
    // atexit handlers add up, so the flag keeps a second admission in the same process from
    // registering the handler again. The handler reads the path from the static, which holds the
    // latest one.
    if (!registered) {
        registered = true;
        std::atexit(release_capture_at_exit);
    }
    // Set during initialisation too, so an exit from within the observer's init is also attributed
    // to the capture.
    s_release_in_observer = 1;
    const int ok = dual ? input_route_observer_dualshock_init(frames) : input_route_observer_init(frames);
    s_release_in_observer = 0;
    if (!ok) return refuse("the capture directory or interval is not valid", path);
    s_release_capture = 1;
    s_release_consumed = 0;
    std::printf("input_route_capture: product=release frames=%u\n", frames);
    std::fflush(stdout);
    return 1;
}

// Clearing alone keeps a vector's capacity, so shrink_to_fit is called to ask for the memory back;
// admission sizes all three arrays to MAX_STEPS_ADMITTED. The marker count goes as well, since a
// refused read may have filled it.
void clear_arrays()
{
    s_digital.clear();
    s_dual.clear();
    s_two_digital.clear();
    s_digital.shrink_to_fit();
    s_dual.shrink_to_fit();
    s_two_digital.shrink_to_fit();
    s_marker_count = 0;
}

// 0..128 stay, 129..255 become one less: the byte scale of the pad's protocol.
uint8_t convert_axis(uint8_t v)
{
    if (env_is("PSX_INPUT_ROUTE_AXIS_MODEL", "calderine-byte")) return v;
    // The added 32767 rounds to nearest. For 128 the quotient is 128, for 129 it is 8453887 /
    // 65535 = 128, and for 255 it is 254, so the centre value stays at 128.
    return uint8_t((uint32_t(v) * 65280u + 32767u) / 65535u);
}

// Gives the next pad word and consumes one unit of the current step. Past the last step it keeps
// returning 0xFFFF. Two-pad and DualShock routes also leave their extra data in statics, which
// hold until the next call.
uint16_t release_next_word()
{
    uint16_t word = 0xFFFF;
    if (s_release_two_digital) {
        s_release_port2 = 0xFFFF;
        if (s_step_index >= s_step_count) return 0xFFFF;
        word = s_two_digital[s_step_index].port1;
        s_release_port2 = s_two_digital[s_step_index].port2;
    } else if (s_release_dual) {
        // Reset before the end check, so that once the steps run out the sticks are centred and
        // the mode button is up instead of holding the last step's values.
        s_dual_mode_button = 0;
        std::memset(s_dual_axes, 0x80, 4);
        if (s_step_index >= s_step_count) return 0xFFFF;
        const DualShockStep& st = s_dual[s_step_index];
        word = st.buttons;
        std::memcpy(s_dual_axes, st.axes, 4);
        s_dual_mode_button = st.analog;
    } else {
        if (s_step_index >= s_step_count) return 0xFFFF;
        word = s_digital[s_step_index].buttons;
    }
    // The old value is compared, so a step with count 3 gives its word at 3, 2 and 1, and the
    // third call moves on. The next step's count is loaded here, while the first step's count is
    // loaded by admission.
    if (s_step_remaining-- == 1) {
        ++s_step_index;
        if (s_step_index < s_step_count)
            s_step_remaining = s_release_dual ? s_dual[s_step_index].count
                                              : s_release_two_digital ? s_two_digital[s_step_index].count
                                                                      : s_digital[s_step_index].count;
    }
    return word;
}

// Lists the start addresses of the pages whose hashes differ. Only the first 16 are written, but
// count receives the full number, which lets the caller add an ellipsis: 20 differing pages give
// 16 addresses and a count of 20.
std::string page_list(const uint64_t* got, const uint64_t* want, uint32_t* count)
{
    std::string out;
    uint32_t n = 0;
    char item[16];
    for (uint32_t p = 0; p < PAGES; ++p) {
        if (got[p] == want[p]) continue;
        if (n < 16) {
            std::snprintf(item, sizeof item, "%s0x%06X", n ? "," : "", p * PAGE_BYTES);
            out += item;
        }
        ++n;
    }
    *count = n;
    return out;
}

FILE* s_receipts = nullptr;  // "disc-events.jsonl", closed by the process end

std::string json_text(const char* text)
{
    std::string out = "\"";
    char buf[8];
    for (const char* c = text ? text : ""; *c; ++c) {
        if (uint8_t(*c) < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", uint8_t(*c));
            out += buf;
        } else {
            if (*c == '"' || *c == '\\') out += '\\';
            out += *c;
        }
    }
    return out + "\"";
}

// Disarms the session after a failed event. With s_active at 0, later boundaries return -1 without
// running the remaining events or markers.
void fail_session() { s_owns_ports = s_route_armed = 0, s_active = 0; }

}  // namespace

extern "C" {

// Goes through set_disc so that the cached digests are dropped together with the old path.
void input_route_session_set_product(const char* serial, const char* disc_path, const char* bios_path)
{
    input_route_session_set_disc(serial, disc_path);
    s_product.bios_stem = disc_digest::bios_stem(bios_path);
}

void input_route_session_set_disc(const char* serial, const char* disc_path)
{
    s_product.serial = serial ? std::string(serial).substr(0, 127) : "";
    s_product.disc_path = disc_path ? std::string(disc_path).substr(0, disc_digest::MAX_PATH_CHARS) : "";
    // Both digests belong to the previous path; keeping a flag would let the old disc's hash stand
    // for the new one.
    s_product.route_cached = s_product.replay_cached = false;
}

// Replaces the roster. A count of 0 empties it and succeeds. All paths are checked before the
// first is stored, so a refused list leaves the roster empty and never half filled.
int input_route_session_set_disc_roster(const char* const* paths, uint32_t count)
{
    s_roster.clear();
    if (count == 0) return 1;
    if (count > MAX_DISCS || !paths) return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (!paths[i] || !*paths[i] || std::strlen(paths[i]) > disc_digest::MAX_PATH_CHARS) return 0;
    for (uint32_t i = 0; i < count; ++i) s_roster.emplace_back(paths[i]);
    return 1;
}

void input_route_session_set_event_executor(InputRouteEventExecutor executor) { s_executor = executor; }

// Admits a route file and arms it, returning 1, or prints a reason and returns 0. Checks run from
// cheap to costly, and the observer is started only after the route itself has passed, so a bad
// route never opens a capture.
int input_route_session_admit(const char* path)
{
    if (s_active || s_route_armed) return refuse("a route is already armed", path);
    FILE* f = path ? psx::fopen_file_for_reading(path, false, nullptr) : nullptr;
    if (!f) return refuse("cannot open", path);
    char magic[8];
    // The magic is read only to choose a reader; the rewind lets that reader parse the file from
    // its first byte.
    if (std::fread(magic, 1, 8, f) != 8 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return refuse("short header", path);
    }
    const bool v3 = std::memcmp(magic, MAGIC_V3, 8) == 0, v1 = std::memcmp(magic, MAGIC_V1, 8) == 0,
               v2 = std::memcmp(magic, MAGIC_V2, 8) == 0;
    if (!v1 && !v2 && !v3) {
        std::fclose(f);
        return refuse("unsupported route format", path);
    }
    s_v3_admitted = 0;
    try {
        // The step kind of a PSXRTI3 route is known only after its header is read, and the readers
        // write through plain pointers, so all three arrays get full size first. The unused ones
        // are emptied once the kind is known.
        s_digital.assign(MAX_STEPS_ADMITTED, DigitalStep{});
        s_two_digital.assign(MAX_STEPS_ADMITTED, TwoPadStep{});
        s_dual.assign(MAX_STEPS_ADMITTED, DualShockStep{});
        if (v3 && !s_checkpoints) s_checkpoints.reset(new RouteCheckpoint[MAX_CHECKPOINTS]);
    } catch (...) {
        std::fclose(f);
        clear_arrays();
        return refuse("out of memory", path);
    }
    InputRouteHeader h{};
    const char* why = nullptr;
    bool dual = false, two = false;
    if (v3) {
        why = input_route_v3_read_impl_capacity(f, &h, s_digital.data(), s_dual.data(), s_two_digital.data(),
                                                s_markers, &s_marker_count, s_checkpoints.get(), &s_checkpoint_count);
        if (!why) {
            // validate_event_roster works on s_meta, so the header is stored before the route is
            // accepted; the refusal paths below put an empty header back.
            s_meta = h;
            why = validate_event_roster();
        }
        two = h.port_count == 2;
        // A PSXRTI3 route is DualShock either by its single declared port or, when it declares no
        // ports, by the 12-byte record size.
        dual = (h.port_count == 1 && h.port1_device == DEVICE_DUALSHOCK) || (h.port_count == 0 && h.record_size == 12);
    } else if (v2) {
        why = input_route_v2_read(f, &h, s_dual.data());
        dual = true;
    } else {
        why = input_route_v1_read(f, &h, s_digital.data());
    }
    // A close error refuses the route too, but it does not replace an earlier and more useful
    // reason.
    if (std::fclose(f) != 0 && !why) why = "close error";
    // A route that presses the Analog button is refused unless the mode model setting has one of
    // the two accepted values. DualShock routes without such a press need no setting.
    if (!why && dual && !env_is("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2") &&
        !env_is("PSX_INPUT_ROUTE_MODE_MODEL", "mirewick-1.29.0")) {
        for (uint32_t i = 0; i < h.step_count; ++i)
            if (s_dual[i].analog == 1) {
                why = "physical Analog press is not qualified";
                break;
            }
    }
    if (!why && two && env("PSX_INPUT_ROUTE_CAPTURE_DIR")) why = "two-port release capture is not supported";
    if (why) {
        clear_arrays();
        s_meta = InputRouteHeader{};
        return refuse(why, path);
    }
    if (!release_capture_begin(path, h.frame_count, dual)) {
        clear_arrays();
        s_meta = InputRouteHeader{};
        return 0;
    }
    s_route_armed = 1;
    s_v3_admitted = v3 ? 1 : 0;
    if (dual) {
        s_dual.resize(h.step_count);
        s_digital.clear();
        s_two_digital.clear();
    } else if (two) {
        s_two_digital.resize(h.step_count);
        s_digital.clear();
        s_dual.clear();
    } else {
        s_digital.resize(h.step_count);
        s_dual.clear();
        s_two_digital.clear();
    }
    s_step_count = h.step_count;
    s_step_index = 0;
    // release_next_word loads a count only when it moves to a following step, so the first one is
    // set here. This reads element 0 and so needs a route with at least one step.
    s_step_remaining = dual ? s_dual[0].count : two ? s_two_digital[0].count : s_digital[0].count;
    s_release_dual = dual;
    s_release_two_digital = two;
    s_release_loaded = 1;
    if (dual && (!v3 || h.port_count <= 1)) pad0_cold(1);
    std::printf("input_route_preloaded: start_frame=0 frames=%u steps=%u format=%s product=release\n", h.frame_count,
                h.step_count, v3 ? "PSXRTI3" : v2 ? "PSXRTI2" : "PSXRTI1");
    std::fflush(stdout);
    if (!v3) return 1;
    s_meta = h;
    s_next_marker = s_next_event = s_frame = 0;
    // Boundaries need handling only if there are events or markers. Without either,
    // input_route_session_boundary returns -1 at once and the steps are still replayed.
    s_active = (h.event_count || s_marker_count) ? 1 : 0;
    if (!dual) {
        s_owns_ports = 1;
        pad0_cold(0);
        if (two) {
            sio_set_pad_connected(1, 1);
            sio_set_pad_config_capable(1, 0);
        }
    }
    // Needs both the setting and at least one marker, because the exit is taken when the last
    // marker has been handled.
    s_exit_after_markers = env_is("PSX_INPUT_ROUTE_EXIT_AFTER_MARKERS", "1") && s_marker_count ? 1 : 0;
    std::printf("input_route_extension: identity=%s markers=%u checkpoints=%u\n",
                h.identity_present ? "present" : "absent", s_marker_count, s_checkpoint_count);
    std::fflush(stdout);
    return 1;
}

// Returns 1 if no route is armed or the route carries no identity. Any recorded identity is
// refused with 0, and the rows printed show what differs. The pin row is always among them, as
// this product has no pin to compare.
int input_route_session_verify_identity(int hle, int boot_skip)
{
    if (!s_route_armed || !s_meta.identity_present) return 1;
    const char* row = "  %-10s route=%s  product=%s\n";
    std::fprintf(stderr, "lumivane: input route refused: it was recorded on a different product\n");
    std::fprintf(stderr, row, "pin", s_meta.build_pin, "(none: built outside a lumivane git checkout)");
    auto or_none = [](const std::string& s) { return s.empty() ? std::string("(none)") : s; };
    if (s_product.serial != s_meta.disc_serial)
        std::fprintf(stderr, row, "disc", s_meta.disc_serial, or_none(s_product.serial).c_str());
    // The BIOS name is compared without regard to case, unlike the serial and the boot mode.
    if (strcasecmp(s_product.bios_stem.c_str(), s_meta.bios_stem) != 0)
        std::fprintf(stderr, row, "bios", s_meta.bios_stem, or_none(s_product.bios_stem).c_str());
    const char* mode = replay_boot_mode_text(hle, boot_skip);
    if (std::strcmp(mode, s_meta.boot_mode) != 0) std::fprintf(stderr, row, "boot", s_meta.boot_mode, mode);
    // Hashing the whole image is slow, so the digest is kept until the disc is set again. If the
    // image cannot be hashed, the reason takes the place of the product's value.
    if (!s_product.route_cached) {
        if (const char* why = disc_digest::content_digest(s_product.disc_path.c_str(), full_file_provider,
                                                          &s_product.route_kind, s_product.route_digest)) {
            std::fprintf(stderr, row, "disc hash", "(recorded)", why);
            return 0;
        }
        s_product.route_cached = true;
    }
    auto kind_text = [](int k) { return std::string(k == 1 ? "cue" : "file") + " image"; };
    if (s_product.route_kind != s_meta.disc_digest_kind)
        std::fprintf(stderr, row, "disc hash", kind_text(s_meta.disc_digest_kind).c_str(),
                     kind_text(s_product.route_kind).c_str());
    else if (std::memcmp(s_product.route_digest, s_meta.disc_digest, 32) != 0)
        std::fprintf(stderr, row, "disc hash", hex32(s_meta.disc_digest).c_str(),
                     hex32(s_product.route_digest).c_str());
    return 0;
}

// Fills the identity fields of a header for the current product, or writes a reason to error and
// returns 0. A full-file digest already at hand is preferred; otherwise the replay digest is used
// and computed on first need.
int input_route_session_identity(InputRouteHeader* out, int hle, int boot_skip, char* error, size_t size)
{
    if (s_product.serial.empty() || s_product.bios_stem.empty()) {
        std::snprintf(error, size, "%s", "a disc with a boot serial and a BIOS file are required");
        return 0;
    }
    int kind = 0;
    uint8_t d[32];
    if (s_product.route_cached) {
        kind = s_product.route_kind;
        std::memcpy(d, s_product.route_digest, 32);
    } else {
        if (!s_product.replay_cached) {
            if (const char* why = disc_digest::content_digest(s_product.disc_path.c_str(), disc_digest_cache_sha256,
                                                              &s_product.replay_kind, s_product.replay_digest)) {
                std::snprintf(error, size, "%s", why);
                return 0;
            }
            s_product.replay_cached = true;
        }
        kind = s_product.replay_kind;
        std::memcpy(d, s_product.replay_digest, 32);
    }
    out->identity_present = 1;
    std::snprintf(out->build_pin, sizeof out->build_pin, "%s", "0000000000000000000000000000000000000000");
    std::snprintf(out->disc_serial, sizeof out->disc_serial, "%s", s_product.serial.c_str());
    std::snprintf(out->bios_stem, sizeof out->bios_stem, "%s", s_product.bios_stem.c_str());
    std::snprintf(out->boot_mode, sizeof out->boot_mode, "%s", replay_boot_mode_text(hle, boot_skip));
    out->disc_digest_kind = uint8_t(kind);
    std::memcpy(out->disc_digest, d, 32);
    return 1;
}

int input_route_session_asset_digest(const char* path, int* kind, uint8_t digest[32])
{
    if (!kind || !digest) return 0;
    return disc_digest::content_digest(path, full_file_provider, kind, digest) ? 0 : 1;
}

// Computes the replay digest ahead of time, so that a later input_route_session_identity call need
// not wait for it. Either cached digest is enough, since that function accepts both.
int input_route_session_prefetch_disc_digest(void)
{
    if (s_product.route_cached || s_product.replay_cached) return 1;
    if (disc_digest::content_digest(s_product.disc_path.c_str(), disc_digest_cache_sha256, &s_product.replay_kind,
                                    s_product.replay_digest))
        return 0;
    s_product.replay_cached = true;
    return 1;
}

uint32_t input_route_session_port_count(void) { return s_route_armed ? s_meta.port_count : 0; }
int input_route_session_owns_ports(void) { return s_owns_ports; }
int input_route_session_armed(void) { return s_owns_ports || s_route_armed; }
int input_route_session_preserves_ports_on_refresh(void) { return input_route_session_armed(); }

int input_route_session_recording(void) { return 0; }
int input_route_session_record_begin(const char* path)
{
    std::fprintf(stderr, "input route recording refused: recording needs the diagnostic product (%s)\n",
                 path ? path : "");
    return 0;
}
void input_route_session_record_input(void) {}
int input_route_session_request_marker(void) { return 0; }
// Writes a bare JSON member without braces, for use inside a larger object. The result is
// snprintf's length, 17 here, even when the buffer was too small to hold it.
int input_route_session_record_status(char* buffer, size_t size)
{
    return std::snprintf(buffer, size, "%s", "\"recording\":false");
}

// Handles one boundary and returns what the caller should do: -1 to go on, 2 after a failed event,
// and once the last marker is done with exit requested, 0 if all checkpoints matched or 3 if not.
// Events run before markers, so a marker's RAM hash includes the effect of events at the same
// boundary.
int input_route_session_boundary(void)
{
    if (!s_active) return -1;
    const uint32_t b = s_frame++;
    // Only the entry at the front is compared, and for equality, so events must be sorted by
    // frame; an entry with a frame already passed would hold back those behind it. Several events
    // may share a frame.
    while (s_next_event < s_meta.event_count && s_meta.events[s_next_event].frame == b) {
        const RouteConsoleEvent& e = s_meta.events[s_next_event];
        const char* path = nullptr;
        if (e.kind == 4) {
            int kind = 0;
            uint8_t d[32];
            // Disc numbers start at 1, so disc 1 is s_roster[0] and 0 is invalid. The image is
            // hashed again because the file may have changed since admission.
            const bool have = e.disc >= 1 && e.disc <= s_roster.size();
            if (have) path = s_roster[e.disc - 1].c_str();
            if (!have || disc_digest::content_digest(path, full_file_provider, &kind, d) ||
                kind != s_meta.disc_set[e.disc - 1].kind || std::memcmp(d, s_meta.disc_set[e.disc - 1].digest, 32)) {
                std::fprintf(stderr,
                             "input route event failed: frame=%u kind=%u disc=%u reason=disc changed after admission\n",
                             b, e.kind, e.disc);
                fail_session();
                return 2;
            }
        }
        char error[160] = {};
        // s_next_event moves on only after success, so during the call it still names the running
        // event, which event_position and the receipts depend on. A missing executor counts as a
        // failure.
        if (s_executor && s_executor(e.kind, e.disc, path, error, sizeof error)) {
            ++s_next_event;
            continue;
        }
        std::fprintf(stderr, "input route event failed: frame=%u kind=%u disc=%u%s%s\n", b, e.kind, e.disc,
                     error[0] ? " reason=" : "", error);
        fail_session();
        return 2;
    }
    if (s_next_marker >= s_marker_count || s_markers[s_next_marker].frame != b) return -1;
    while (s_next_marker < s_marker_count && s_markers[s_next_marker].frame == b) {
        const RouteMarker& m = s_markers[s_next_marker++];
        const RouteCheckpoint* cp = nullptr;
        // There is no early exit, so if two checkpoints carry the same frame the later one is
        // used.
        for (uint32_t i = 0; i < s_checkpoint_count; ++i)
            if (s_checkpoints[i].frame == b) cp = &s_checkpoints[i];
        auto now = std::make_unique<RouteCheckpoint>();
        route_checkpoint_compute(now.get(), b, psx_cycle_count, memory_get_ram_ptr());
        // A marker without a checkpoint is reported as unrecorded and leaves the overall result
        // alone.
        const char* result = "unrecorded";
        if (cp) {
            // RAM hash and cycle must both agree. If only the cycle differs, this is a mismatch
            // whose page list can be empty, with a count of 0.
            const bool match = std::memcmp(now->ram_sha256, cp->ram_sha256, 32) == 0 && now->cycle == cp->cycle;
            result = match ? "match" : "mismatch";
            if (!match) s_all_matched = 0;
        }
        std::printf("input_route_marker: frame=%u kind=%s cycle=%llu ram_sha256=%s checkpoint=%s\n", m.frame,
                    m.kind == MARKER_MENU ? "menu" : "gameplay", (unsigned long long)now->cycle,
                    hex32(now->ram_sha256).c_str(), result);
        if (cp && std::strcmp(result, "match") != 0) {
            uint32_t n = 0;
            const std::string pages = page_list(now->page_hash, cp->page_hash, &n);
            std::printf("input_route_marker_expected: frame=%u cycle=%llu ram_sha256=%s differing_pages=%s%s (%u)\n",
                        m.frame, (unsigned long long)cp->cycle, hex32(cp->ram_sha256).c_str(), pages.c_str(),
                        n > 16 ? ",..." : "", n);
        }
        std::fflush(stdout);
    }
    if (s_next_marker < s_marker_count) return -1;
    std::printf("input_route_markers_complete: markers=%u result=%s\n", s_marker_count,
                s_all_matched ? "match" : "mismatch");
    std::fflush(stdout);
    if (s_exit_after_markers) return s_all_matched ? 0 : 3;
    return -1;
}

// Returns the next pad word as 0 to 0xFFFF, or -1 if no route is loaded; the wider type keeps
// 0xFFFF, no button held, apart from -1. When capturing, the order is fixed: report what the port
// held for the previous word, report the boundary, then announce the new word.
int input_route_release_override(void)
{
    if (!s_release_loaded) return -1;
    if (!s_release_capture) {
        ++s_release_consumed;
        return release_next_word();
    }
    s_release_in_observer = 1;
    // The first call has no earlier word to report. It announces boundary 0 and word 0; the second
    // reports word 0 as applied and then boundary 1.
    if (s_release_consumed > 0) {
        if (s_release_dual) {
            bool neutral = false;
            if (!sio_get_multitap()) {
                neutral = sio_get_pad_connected(0) != 0;
                // With this setting the second pad must itself be neutral: config capable, no
                // button held, mode button up and all four stick bytes at 0x80. One deviation
                // makes the reported flag 0.
                if (env_is("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral")) {
                    uint8_t p2[4];
                    sio_get_pad_sticks(1, p2);
                    neutral = neutral && sio_get_pad_config_capable(1) && sio_get_pad_buttons_slot(1) == 0xFFFF &&
                              !sio_get_pad_mode_button(1) && p2[0] == 0x80 && p2[1] == 0x80 && p2[2] == 0x80 &&
                              p2[3] == 0x80;
                }
            }
            uint8_t sticks[4];
            sio_get_pad_sticks(0, sticks);
            input_route_observer_dualshock_applied(uint16_t(sio_get_pad_buttons_slot(0)), sticks, neutral ? 1 : 0,
                                                   sio_get_pad_config_capable(0), sio_get_pad_analog(0));
        } else {
            input_route_observer_applied(uint16_t(sio_get_pad_buttons_slot(0)), sio_get_pad_connected(0),
                                         sio_get_pad_analog(0));
        }
    }
    input_route_observer_boundary(s_release_consumed, s_frame_count);
    // The interval has ended, so the word now in the port is returned again and no step is
    // consumed.
    if (input_route_observer_terminal_frame()) {
        s_release_in_observer = 0;
        return sio_get_pad_buttons_slot(0) & 0xFFFF;
    }
    const uint16_t word = release_next_word();
    if (s_release_dual) {
        // Source frames count from 1 while s_release_consumed counts from 0, so the first word
        // belongs to source frame 1.
        input_route_observer_source_frame(s_release_consumed + 1);
        input_route_observer_dualshock_input(word, s_dual_axes, s_dual_mode_button);
    } else {
        input_route_observer_input(word);
    }
    s_release_in_observer = 0;
    ++s_release_consumed;
    return word;
}

// Gives the second pad's word that belongs to the last release_next_word call. It returns 0 and
// leaves word untouched unless a two-pad route is loaded.
int input_route_session_release_port2(uint16_t* word)
{
    if (!word || !s_release_loaded || !s_release_two_digital) return 0;
    *word = s_release_port2;
    return 1;
}

// Applies the given buttons together with the axes and mode button of the current step. Each axis
// pair is passed in swapped order: step axes 10, 20, 30, 40 reach the port as 20, 10, 40, 30.
int input_route_session_release_dualshock(uint16_t word)
{
    if (!s_release_loaded || !s_release_dual) return 0;
    sio_set_pad_state_slot(0, word);
    sio_set_pad_sticks(0, convert_axis(s_dual_axes[1]), convert_axis(s_dual_axes[0]), convert_axis(s_dual_axes[3]),
                       convert_axis(s_dual_axes[2]));
    sio_set_pad_mode_button(0, s_dual_mode_button);
    return 1;
}

// Creates a file for writing and fails if the path exists, so earlier results are never
// overwritten. The caller owns the stream. If fdopen fails the descriptor still belongs to this
// function and is closed here.
FILE* psx_file_create_new(const char* path)
{
    if (!path) return nullptr;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

// Reports the boundary and index of the event being run. The boundary is s_frame - 1 because the
// counter has already advanced; before the first boundary, or with no events left, it returns 0.
int input_route_session_event_position(uint32_t* frame, uint32_t* ordinal)
{
    if (!s_active || s_frame == 0 || s_next_event >= s_meta.event_count) return 0;
    if (frame) *frame = s_frame - 1;
    if (ordinal) *ordinal = s_next_event;
    return 1;
}

// Appends one JSON line about a console event and returns 1, also when the audit is off and
// nothing is written. It must be called while the event is running: once s_next_event has moved
// on, the line would carry the next ordinal. An event at boundary 300 is logged with
// route_boundary 300 and source_input_frame 301.
int input_route_session_event_receipt(uint8_t kind, uint8_t disc, int result, uint64_t runtime_frame, uint64_t cycle,
                                      const InputRouteDriveObservation* before,
                                      const InputRouteDriveObservation* after, const char* data_path,
                                      int data_path_available, const char* reason)
{
    if (!env_is("PSX_INPUT_ROUTE_FULL_AUDIT", "1")) return 1;
    // The file is created with the first receipt, and from then on the stream stays open for the
    // later ones.
    if (!s_receipts) {
        const char* dir = env("PSX_INPUT_ROUTE_CAPTURE_DIR");
        if (!dir || !*dir) return 0;
        const std::string path = std::string(dir) + "/disc-events.jsonl";
        if (path.size() > 4095) return 0;
        s_receipts = psx_file_create_new(path.c_str());
        if (!s_receipts) return 0;
    }
    if (!input_route_session_event_position(nullptr, nullptr)) return 0;
    const InputRouteDriveObservation none{};
    if (!before) before = &none;
    if (!after) after = &none;
    std::fprintf(s_receipts,
                 "{\"source_input_frame\":%u,\"route_boundary\":%u,\"runtime_frame\":%llu,\"phase\":\"before_next_input\","
                 "\"ordinal\":%u,\"event\":%u,\"disc_index\":%u,\"cycle\":%llu,\"result\":%d,\"tray_open_before\":%u,"
                 "\"tray_open_after\":%u,\"media_ready_after\":%u,\"actual_sectors\":%u,\"actual_tracks\":%u,"
                 "\"actual_source_available\":%d,\"actual_bin_path\":%s,\"reason\":%s}\n",
                 s_frame, s_frame - 1, (unsigned long long)runtime_frame, s_next_event, kind, disc,
                 (unsigned long long)cycle, result, before->tray_open, after->tray_open, after->media_ready,
                 after->sectors, after->tracks, data_path_available, json_text(data_path).c_str(),
                 json_text(reason).c_str());
    // Flushed after each line so that receipts already written survive a later abrupt end, and a
    // write error is reported for the event it hit.
    return !std::ferror(s_receipts) && std::fflush(s_receipts) == 0 ? 1 : 0;
}

// Copies the session's progress for a savestate. It refuses while release steps are loaded, since
// the step position is not part of the copied state.
int input_route_session_checkpoint_get(InputRouteSessionCheckpoint* out)
{
    if (!out || s_release_loaded) return 0;
    *out = InputRouteSessionCheckpoint{s_active, s_owns_ports, s_route_armed, s_frame,
                                       s_next_marker, s_next_event, s_all_matched, s_exit_after_markers};
    return 1;
}

// Compares a saved state with the route now in place: ownership, arming and the exit setting must
// be equal, and the indices must be in range. The frame may be frame_count + 1, since after
// boundary 600 of a 600-frame route the counter stands at 601.
int input_route_session_checkpoint_validate(const InputRouteSessionCheckpoint* p)
{
    return p && !s_release_loaded && p->active <= 1 && p->owns_ports == s_owns_ports &&
                   p->route_armed == s_route_armed && p->frame <= s_meta.frame_count + 1 &&
                   p->next_marker <= s_marker_count && p->next_event <= s_meta.event_count && p->all_matched <= 1 &&
                   p->exit_after_markers == s_exit_after_markers
               ? 1
               : 0;
}

// Restores the progress and, if receipts are given, writes them to a new file so that later ones
// continue it. The counters are changed only after the receipts were written and flushed.
int input_route_session_checkpoint_restore(const InputRouteSessionCheckpoint* p, const char* receipts, size_t length)
{
    if (!input_route_session_checkpoint_validate(p) || s_receipts || (length && !receipts)) return 0;
    if (length) {
        size_t lines = 0;
        // Each finished event has one line, so with next_event at 3 the text must hold exactly
        // three line breaks and end with one; a cut-off last line is refused.
        for (size_t i = 0; i < length; ++i) lines += receipts[i] == '\n';
        if (lines != p->next_event || receipts[length - 1] != '\n') return 0;
        const char* dir = env("PSX_INPUT_ROUTE_CAPTURE_DIR");
        if (!dir) return 0;
        const std::string path = std::string(dir) + "/disc-events.jsonl";
        if (path.size() > 4095) return 0;
        s_receipts = psx_file_create_new(path.c_str());
        if (!s_receipts) return 0;
        if (std::fwrite(receipts, 1, length, s_receipts) != length || std::fflush(s_receipts) != 0) return 0;
    } else if (p->next_event != 0) {
        return 0;
    }
    s_active = p->active;
    s_frame = p->frame;
    s_next_marker = p->next_marker;
    s_next_event = p->next_event;
    s_all_matched = p->all_matched;
    return 1;
}

int input_route_session_checkpoint_flush(void) { return !s_receipts || std::fflush(s_receipts) == 0 ? 1 : 0; }

uint32_t input_route_session_release_consumed(void) { return s_release_consumed; }

namespace {
// Reads an admitted "PSXRTI3" route again with only one kind of step array, so a route of another kind is refused.
const char* read_admitted(FILE* f, DigitalStep* digital, DualShockStep* dual, TwoPadStep* two, uint32_t* steps,
                          uint32_t* frames)
{
    *steps = *frames = 0;
    // The earlier admission is required because it checked the roster and allocated the checkpoint
    // buffer that this read fills again, along with the markers.
    if (!s_v3_admitted || !s_checkpoints) return "PSXRTI3 route was not admitted";
    InputRouteHeader h{};
    const char* why = input_route_v3_read_impl_capacity(f, &h, digital, dual, two, s_markers, &s_marker_count,
                                                        s_checkpoints.get(), &s_checkpoint_count);
    // The port count is tested here as well, so a two-pad caller never gets steps from a route
    // with another number of ports.
    if (!why && two && h.port_count != 2) why = "route does not declare two digital pads";
    if (why) return why;
    *steps = h.step_count;
    *frames = h.frame_count;
    return nullptr;
}
}  // namespace

const char* input_route_session_read_v3_digital(FILE* f, DigitalStep* steps, uint32_t* step_count,
                                                uint32_t* frame_count)
{
    return read_admitted(f, steps, nullptr, nullptr, step_count, frame_count);
}

const char* input_route_session_read_v3_dualshock(FILE* f, DualShockStep* steps, uint32_t* step_count,
                                                  uint32_t* frame_count)
{
    return read_admitted(f, nullptr, steps, nullptr, step_count, frame_count);
}

const char* input_route_session_read_v3_two_digital(FILE* f, TwoPadStep* steps, uint32_t* step_count,
                                                    uint32_t* frame_count)
{
    return read_admitted(f, nullptr, nullptr, steps, step_count, frame_count);
}

void input_route_admit_cold_p1(void) { pad0_cold(1); }

// Returns the route, release and observer state to its initial values, including the executor and
// roster, which a test must set again. The product description and the checkpoint buffer are kept.
void input_route_session_reset_for_tests(void)
{
    s_active = s_frame = s_next_event = s_next_marker = 0;
    s_all_matched = 1;
    s_owns_ports = s_route_armed = s_exit_after_markers = 0;
    s_meta = InputRouteHeader{};
    clear_arrays();
    s_checkpoint_count = 0;
    s_v3_admitted = 0;
    s_release_loaded = s_release_dual = s_release_two_digital = 0;
    s_step_count = s_step_index = s_step_remaining = 0;
    s_release_port2 = 0xFFFF;
    std::memset(s_dual_axes, 0x80, 4);
    s_dual_mode_button = 0;
    s_release_capture = s_release_in_observer = 0;
    s_release_consumed = 0;
    s_roster.clear();
    s_executor = nullptr;
    input_route_observer_reset_for_tests();
}

}  // extern "C"
