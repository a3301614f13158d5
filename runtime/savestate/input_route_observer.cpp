#include "runtime/cpu/precise_exec.h"
#include "runtime/savestate/input_route_observer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/png_write.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/savestate/route_container.h"

namespace {

constexpr uint32_t kDefaultEvery = 300;
constexpr uint32_t kMaxEvery = 10000;
constexpr uint32_t kMaxTail = 60000;
constexpr uint32_t kTailEvery = 60;
constexpr size_t kMaxPath = 4095;

struct Observer {
    std::string dir;
    FILE* log = nullptr;  // checkpoints.jsonl: armed while open
    FILE* video = nullptr;  // video-state.jsonl, when asked for
    bool dual = false, two = false;
    uint32_t planned = 0, tail = 0, every = kDefaultEvery;
    uint32_t delivered = 0, resumed = 0;
    bool pending = false, port2_pending = false;
    uint16_t pending_word = 0xFFFF, port2_word = 0xFFFF;
    uint8_t pending_sample[7] = {};
    PsxSha256Ctx input_hash{}, delivered_hash{}, expected_hash{}, port2_input{}, port2_delivered{};
    bool first_non_neutral = false;
    int guest_analog = 0;
    bool defer_terminal = false;
    uint32_t terminal = 0;
};
Observer s_o;
void (*s_display_sync)(void) = nullptr;
void (*s_exit_sink)(const char*) = nullptr;

bool env_is(const char* name, const char* value)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

[[noreturn]] void fail(const char* reason)
{
    std::fprintf(stderr, "input route observation failed: %s\n", reason);
    std::fflush(stdout);
    std::fflush(stderr);
    psx_halt_silent(3, reason);
}

std::string hash_text(const PsxSha256Ctx& ctx)
{
    PsxSha256Ctx copy = ctx;
    uint8_t d[32];
    psx_sha256_final(&copy, d);
    return route_file::hex32(d);
}

// Capture files are created new: a capture directory serves one run.
FILE* open_output(const char* name, const char* mode = "wb")
{
    const std::string path = s_o.dir + "/" + name;
    if (path.size() > kMaxPath) fail("output path too long");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
    if (!f) {
        std::fprintf(stderr, "output %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        fail("cannot create new output");
    }
    return f;
}

bool parse_bounded(const char* name, uint32_t lo, uint32_t hi, uint32_t* out)
{
    const char* v = std::getenv(name);
    if (!v) return true;
    char* end = nullptr;
    errno = 0;
    if (*v < '0' || *v > '9') return false;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (errno || *end || n < lo || n > hi) return false;
    *out = uint32_t(n);
    return true;
}

uint8_t convert_axis(uint8_t v)
{
    if (env_is("PSX_INPUT_ROUTE_AXIS_MODEL", "calderine-byte")) return v;
    return uint8_t((uint32_t(v) * 65280u + 32767u) / 65535u);
}

bool card_digest(int slot, std::string* out)
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<uint8_t> piece(4096);
    for (uint32_t i = 0; i < 32; ++i) {
        if (!memcard_debug_read_buffer(slot, i * 4096, 4096, piece.data())) return false;
        psx_sha256_update(&ctx, piece.data(), piece.size());
    }
    *out = hash_text(ctx);
    return true;
}

bool valid_digest_text(const char* v)
{
    if (std::strlen(v) != 64) return false;
    for (const char* c = v; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

void initial_cards()
{
    const char* want[2] = {std::getenv("PSX_INPUT_ROUTE_CARD1_SHA256"), std::getenv("PSX_INPUT_ROUTE_CARD2_SHA256")};
    if (!want[0] && !want[1] && !s_o.dual) return;
    std::string digest[2];
    bool present[2];
    for (int slot = 0; slot < 2; ++slot) {
        if (want[slot] && !valid_digest_text(want[slot])) fail("invalid initial card identity");
        present[slot] = memcard_is_present(slot) != 0;
        if (present[slot] != (want[slot] != nullptr)) fail("initial card presence differs");
        if (!present[slot]) continue;
        if (!card_digest(slot, &digest[slot])) fail("short initial card buffer read");
        if (digest[slot] != want[slot]) fail("loaded initial card bytes differ");
    }
    FILE* f = open_output("initial-cards.json");
    std::string text = std::string("{\"card1_present\":") + (present[0] ? "true" : "false") +
                       ",\"card2_present\":" + (present[1] ? "true" : "false") + ",\"card1_sha256\":" +
                       (present[0] ? "\"" + digest[0] + "\"" : "null");
    if (present[1]) text += ",\"card2_sha256\":\"" + digest[1] + "\"";
    text += ",\"bytes\":" + std::to_string(131072u * (unsigned(present[0]) + unsigned(present[1]))) + "}\n";
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) fail("initial card observation write");
}

int init_common(uint32_t planned)
{
    const char* dir = std::getenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    if (!dir) return 1;
    if (!*dir) return 0;
    s_o.dir = dir;
    initial_cards();
    s_o.planned = planned;
    if (std::getenv("PSX_INPUT_ROUTE_WATCH_U16")) return 0;  // RAM watches need the diagnostic product
    s_o.every = kDefaultEvery;
    s_o.tail = 0;
    if (!parse_bounded("PSX_INPUT_ROUTE_CAPTURE_EVERY", 1, kMaxEvery, &s_o.every)) return 0;
    if (!parse_bounded("PSX_INPUT_ROUTE_NEUTRAL_TAIL", 0, kMaxTail, &s_o.tail)) return 0;
    psx_sha256_init(&s_o.input_hash);
    if (const char* t = std::getenv("PSX_SOURCE_TERMINAL_RETURN")) {
        if (std::strcmp(t, "1") != 0) return 0;
        s_o.defer_terminal = true;
    }
    s_o.terminal = 0;
    psx_sha256_init(&s_o.delivered_hash);
    s_o.delivered = 0;
    s_o.pending = false;
    s_o.log = open_output("checkpoints.jsonl");
    if (env_is("PSX_INPUT_ROUTE_VIDEO_STATE", "1")) s_o.video = open_output("video-state.jsonl");
    return 1;
}

const char* applied_key() { return s_o.dual ? "applied_controller_sha256" : "applied_words_sha256"; }
const char* supplied_key() { return s_o.dual ? "supplied_controller_sha256" : "supplied_words_sha256"; }

std::string observation_tail()
{
    std::string out;
    if (s_o.dual) {
        if (env_is("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral")) out += ",\"port2_controller\":\"dualshock-neutral\"";
        const char* profile = env_is("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2")   ? "calderine-2.4.2-dualshock-mode"
                              : env_is("PSX_INPUT_ROUTE_MODE_MODEL", "mirewick-1.29.0") ? "mirewick-1.29.0-dualshock-mode"
                              : env_is("PSX_INPUT_ROUTE_AXIS_MODEL", "calderine-byte")
                                  ? "calderine-byte-dualshock-neutral-analog"
                                  : "mirewick-2.9.1-dualshock-neutral-analog";
        out += std::string(",\"controller_profile\":\"") + profile + "\",\"expected_protocol_sha256\":\"" +
               hash_text(s_o.expected_hash) + "\",\"original_controller_sha256\":\"" + hash_text(s_o.input_hash) +
               "\",\"guest_analog_mode\":" + std::to_string(s_o.guest_analog);
    }
    if (s_o.two)
        out += ",\"port_layout\":\"two-digital\",\"applied_port2_words_sha256\":\"" + hash_text(s_o.port2_delivered) +
               "\",\"supplied_port2_words_sha256\":\"" + hash_text(s_o.port2_input) + "\"";
    if (s_o.resumed) out += ",\"resumed_inputs\":" + std::to_string(s_o.resumed);
    return out;
}

void write_file(const char* name, const std::string& text, const char* write_reason, const char* close_reason)
{
    FILE* f = open_output(name);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (!ok) {
        std::fclose(f);
        fail(write_reason);
    }
    if (std::fclose(f) != 0) fail(close_reason);
}

// The displayed picture as an exclusively created PNG; its size for the checkpoint line.
void write_frame(uint32_t f, GpuDisplayInfo* info)
{
    if (s_display_sync) s_display_sync();
    gpu_get_display_info(info);
    const int w = info->width > 0 ? info->width : 1, h = info->height > 0 ? info->height : 1;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 0);
    if (info->width > 0 && info->height > 0 && !info->disabled) {
        size_t o = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t argb = gpu_display_pixel_argb(info, x, y);
                rgb[o++] = uint8_t(argb >> 16);
                rgb[o++] = uint8_t(argb >> 8);
                rgb[o++] = uint8_t(argb);
            }
    }
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06u.png", f);
    FILE* png = open_output(name);
    const bool ok = png_write_rgb(png, rgb.data(), w, h);
    if (std::fclose(png) != 0 || !ok) fail("frame write");
}

// The display timing as the guest left it at this boundary: the GPU's display
// registers and where the field clock stands.
void write_video_state(uint32_t f, uint64_t host_frame)
{
    GpuVideoState v{};
    gpu_observer_video_state(&v);
    InterruptsFieldState field{};
    interrupts_observer_field_state(&field);
    if (std::fprintf(s_o.video,
                     "{\"frame\":%u,\"runtime_frame\":%llu,\"boundary\":\"before_next_input\",\"cycle\":%llu,"
                     "\"display_mode\":%u,\"vertical_start\":%u,\"vertical_end\":%u,\"gpu_field\":%u,\"lcf\":%u,"
                     "\"cycles_since_vblank\":%u,\"next_period\":%u,\"profile_field\":%u}\n",
                     f, (unsigned long long)host_frame, (unsigned long long)psx_get_cycle_count(),
                     unsigned(v.mode_bits), unsigned(v.v_display_y1), unsigned(v.v_display_y2),
                     unsigned(v.interlace_field), unsigned(v.lcf), field.cycles_since_vblank, field.period,
                     field.field) < 0 ||
        std::ferror(s_o.video) || std::fflush(s_o.video) != 0)
        fail("video state write");
}

void close_stream(FILE** f, const char* reason)
{
    if (!*f) return;
    const int rc = std::fclose(*f);
    *f = nullptr;
    if (rc != 0) fail(reason);
}

void capture(uint32_t f, uint64_t host_frame)
{
    const uint32_t ram_bytes = memory_get_ram_bytes();
    uint8_t ram[32];
    psx_sha256_compute(memory_get_ram_ptr(), ram_bytes, ram);
    GpuDisplayInfo info{};
    write_frame(f, &info);
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"frame\":%u,\"runtime_frame\":%llu,\"boundary\":\"before_next_input\",\"ram_bytes\":%u,"
                  "\"ram_sha256\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"sio_samples\":%u,\"input_frames\":%u,"
                  "\"neutral_tail_ticks\":%u,\"width\":%u,\"height\":%u,\"display_disabled\":%s",
                  f, (unsigned long long)host_frame, ram_bytes, route_file::hex32(ram).c_str(), applied_key(),
                  hash_text(s_o.delivered_hash).c_str(), supplied_key(), hash_text(s_o.input_hash).c_str(),
                  s_o.delivered, f < s_o.planned ? f : s_o.planned, f > s_o.planned ? f - s_o.planned : 0,
                  unsigned(info.width > 0 ? info.width : 0), unsigned(info.height > 0 ? info.height : 0),
                  info.disabled ? "true" : "false");
    const std::string line = std::string(head) + observation_tail() + "}\n";
    if (std::fwrite(line.data(), 1, line.size(), s_o.log) != line.size()) fail("checkpoint write");
    if (std::fflush(s_o.log) != 0) fail("checkpoint flush");
}

}  // namespace

extern "C" {

void input_route_observer_set_display_sync(void (*sync)(void)) { s_display_sync = sync; }
void input_route_observer_set_exit_origin_sink(void (*sink)(const char*)) { s_exit_sink = sink; }
void input_route_observer_note_exit_origin(const char* origin)
{
    if (s_exit_sink) s_exit_sink(origin);
}

int input_route_observer_init(uint32_t planned)
{
    if (planned == 0 || s_o.log) return 0;
    return init_common(planned);
}

int input_route_observer_dualshock_init(uint32_t planned)
{
    if (planned == 0 || s_o.log || s_o.dual) return 0;
    s_o.dual = true;
    psx_sha256_init(&s_o.expected_hash);
    return init_common(planned);
}

int input_route_observer_two_digital_init(uint32_t planned)
{
    if (planned == 0 || s_o.log || s_o.dual || s_o.two) return 0;
    s_o.two = true;
    s_o.port2_pending = false;
    psx_sha256_init(&s_o.port2_input);
    psx_sha256_init(&s_o.port2_delivered);
    return init_common(planned);
}

void input_route_observer_input(uint16_t word)
{
    if (!s_o.log) return;
    if (s_o.dual) fail("digital input used for DualShock route");
    if (s_o.pending) fail("previous input was not delivered to SIO");
    s_o.pending = true;
    s_o.pending_word = word;
    if (s_o.delivered < s_o.planned) {
        const uint8_t b[2] = {uint8_t(word), uint8_t(word >> 8)};
        psx_sha256_update(&s_o.input_hash, b, 2);
    } else if (word != 0xFFFF) {
        fail("post-input sample was not neutral");
    }
}

void input_route_observer_applied(uint16_t word, int32_t connected, int32_t analog)
{
    if (!s_o.log) return;
    if (s_o.dual) fail("digital observation used for DualShock route");
    if (!s_o.pending || analog != 0 || !connected || word != s_o.pending_word) fail("SIO delivery differs from digital route");
    if (s_o.delivered < s_o.planned) {
        const uint8_t b[2] = {uint8_t(word), uint8_t(word >> 8)};
        psx_sha256_update(&s_o.delivered_hash, b, 2);
    }
    ++s_o.delivered;
    s_o.pending = false;
    if (!s_o.first_non_neutral && word != 0xFFFF) {
        s_o.first_non_neutral = true;
        std::printf("input_route_first_non_neutral: record=%u buttons=%04X connected=%d analog=%d\n", s_o.delivered,
                    word, connected ? 1 : 0, 0);
    }
}

void input_route_observer_dualshock_input(uint16_t word, const uint8_t axes[4], uint8_t analog_button)
{
    if (!s_o.log) return;
    if (!s_o.dual || s_o.pending) fail("invalid DualShock sample sequence");
    const uint8_t raw[7] = {uint8_t(word), uint8_t(word >> 8), axes[0], axes[1], axes[2], axes[3], analog_button};
    const bool planned = s_o.delivered < s_o.planned;
    if (planned) psx_sha256_update(&s_o.input_hash, raw, 7);
    else if (word != 0xFFFF || axes[0] != 0x80 || axes[1] != 0x80 || axes[2] != 0x80 || axes[3] != 0x80 || analog_button)
        fail("post-input DualShock sample was not neutral");
    const uint8_t conv[7] = {raw[0], raw[1], convert_axis(axes[0]), convert_axis(axes[1]), convert_axis(axes[2]),
                             convert_axis(axes[3]), analog_button};
    std::memcpy(s_o.pending_sample, conv, 7);
    if (planned) psx_sha256_update(&s_o.expected_hash, conv, 7);
    s_o.pending = true;
}

void input_route_observer_dualshock_applied(uint16_t word, const uint8_t sticks[4], int32_t port2_neutral,
                                            int32_t config_capable, int32_t analog_mode)
{
    if (!s_o.log) return;
    if (env_is("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral") && !port2_neutral)
        fail("declared neutral port 2 delivery differs");
    const uint8_t got[7] = {uint8_t(word), uint8_t(word >> 8), sticks[1], sticks[0], sticks[3], sticks[2],
                            uint8_t(sio_get_pad_mode_button(0) ? 1 : 0)};
    if (!s_o.pending || std::memcmp(got, s_o.pending_sample, 7) != 0 || analog_mode >= 2 || !config_capable ||
        !port2_neutral)
        fail("SIO delivery differs from complete DualShock route");
    if (s_o.delivered < s_o.planned) psx_sha256_update(&s_o.delivered_hash, got, 7);
    s_o.guest_analog = analog_mode;
    ++s_o.delivered;
    s_o.pending = false;
}

void input_route_observer_port2_input(uint16_t word)
{
    if (!s_o.log) return;
    if (!s_o.two) fail("P2 input used without a two-pad route");
    if (s_o.port2_pending) fail("previous P2 input was not delivered to SIO");
    if (s_o.delivered < s_o.planned) {
        const uint8_t b[2] = {uint8_t(word), uint8_t(word >> 8)};
        psx_sha256_update(&s_o.port2_input, b, 2);
    } else if (word != 0xFFFF) {
        fail("post-input P2 sample was not neutral");
    }
    s_o.port2_pending = true;
    s_o.port2_word = word;
}

void input_route_observer_port2_applied(uint16_t word, int32_t connected, int32_t analog)
{
    if (!s_o.log) return;
    if (!s_o.two) fail("P2 observation used without a two-pad route");
    if (!s_o.port2_pending || analog != 0 || !connected || word != s_o.port2_word) fail("SIO delivery differs from P2 route");
    if (s_o.delivered < s_o.planned) {
        const uint8_t b[2] = {uint8_t(word), uint8_t(word >> 8)};
        psx_sha256_update(&s_o.port2_delivered, b, 2);
    }
    s_o.port2_pending = false;
}

// Source frames are named only in a full audit, which needs the diagnostic product.
void input_route_observer_source_frame(uint32_t) {}

void input_route_observer_boundary(uint32_t f, uint64_t host_frame)
{
    if (!s_o.log) return;
    if (s_o.pending || s_o.port2_pending || f != s_o.delivered) fail("boundary does not follow exact SIO delivery count");
    if (s_o.video) write_video_state(f, host_frame);
    const uint32_t end = s_o.planned + s_o.tail;
    const uint32_t period = f > s_o.planned ? std::min(s_o.every, kTailEvery) : s_o.every;
    if (f != s_o.planned && f != end && f % period != 0) return;
    capture(f, host_frame);
    const std::string applied = hash_text(s_o.delivered_hash);
    if (f == s_o.planned) {
        char head[256];
        std::snprintf(head, sizeof head, "{\"frame\":%u,\"%s\":\"%s\",\"neutral_tail_ticks_planned\":%u", f,
                      applied_key(), applied.c_str(), s_o.tail);
        write_file("input-end.json", head + observation_tail() + "}\n", "input end write", "input end close");
    }
    if (f != end) return;
    close_stream(&s_o.video, "video state close");
    if (std::fclose(s_o.log) != 0) {
        s_o.log = nullptr;
        fail("checkpoint close");
    }
    s_o.log = nullptr;
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"frame\":%u,\"input_frames\":%u,\"neutral_tail_ticks\":%u,"
                  "\"stop_reason\":\"declared_observation_end_before_next_sample\",\"%s\":\"%s\","
                  "\"game_outcome\":\"unclassified\"",
                  f, s_o.planned, s_o.tail, applied_key(), applied.c_str());
    write_file("complete.json", head + observation_tail() + "}\n", "completion write", "completion close");
    psx_slice_diag_write(s_o.dir.c_str());
    std::printf("input_route_complete: frames=%u words_sha256=%s\n", f, applied.c_str());
    std::fflush(stdout);
    if (s_o.defer_terminal) {
        s_o.terminal = f;
        return;
    }
    psx_halt_silent(0, "input route observation complete");
}

void input_route_observer_set_end(uint32_t count)
{
    if (!s_o.log) return;
    if (count == 0 || count != s_o.delivered || s_o.pending || s_o.port2_pending) fail("invalid dynamic input end");
    s_o.planned = count;
}

void input_route_observer_resume(uint32_t count)
{
    if (!s_o.log) return;
    if (count >= s_o.planned + s_o.tail) fail("resume is past the observation interval");
    s_o.delivered = s_o.resumed = count;
    s_o.pending = s_o.port2_pending = false;
}

uint32_t input_route_observer_terminal_frame(void) { return s_o.terminal; }

FILE* input_route_observer_output(const char* name)
{
    if (s_o.dir.empty() || !name) return nullptr;
    return open_output(name);
}

int input_route_observer_checkpoint_active(void) { return 0; }
int input_route_observer_checkpoint_save(const char*, uint32_t, uint32_t) { return 0; }
int input_route_observer_checkpoint_prepare(void) { return 0; }

void input_route_observer_reset_for_tests(void)
{
    if (s_o.log) std::fclose(s_o.log);
    if (s_o.video) std::fclose(s_o.video);
    s_o = Observer{};
}

}  // extern "C"
