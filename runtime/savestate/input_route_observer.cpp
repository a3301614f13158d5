/*
 * Observes a run that replays a controller route and writes evidence of it into a capture
 * directory. After one of the three init calls, a frame hands over its sample, then what the
 * serial port delivered, then a boundary. The boundary checks the delivery count, writes the
 * optional state streams and, at chosen frames, a checkpoint with a RAM hash and a picture.
 * Progress lives in s_o, and an open checkpoint log marks the observer as armed. A mismatch halts
 * the run through fail, and the last boundary closes the files and ends the run.
 */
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
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/savestate/route_container.h"

namespace {

// The checkpoint period defaults to 300 boundaries and can be set from 1 to 10000. In the neutral
// tail it is capped at 60, so the tail is sampled at least that often.
constexpr uint32_t kDefaultEvery = 300;
constexpr uint32_t kMaxEvery = 10000;
constexpr uint32_t kMaxTail = 60000;
constexpr uint32_t kTailEvery = 60;
constexpr size_t kMaxPath = 4095;
constexpr uint32_t kMaxWatches = 32;

// The whole state of one observation. The first planned samples belong to the route and go into
// the main hashes; the tail samples after them must be neutral. delivered counts the samples the
// serial port has confirmed, and a boundary number must equal it.
struct Observer {
    std::string dir;
    FILE* log = nullptr;  // checkpoints.jsonl: armed while open
    FILE* video = nullptr;  // video-state.jsonl, when asked for
    FILE* cpu = nullptr;    // cpu-state.jsonl
    FILE* ram = nullptr;    // ram-u16.jsonl
    FILE* sio = nullptr;    // sio-bytes.jsonl: the serial trace
    std::vector<uint32_t> watches;
    // Full audit: every delivered sample bound to its route frame and host frame.
    bool full = false;
    FILE* rows = nullptr;  // applied-input-boundaries.bin
    PsxSha256Ctx full_applied{}, full_tail{}, full_rows{};
    // source_pending is set when a source frame is announced and cleared when its sample is
    // applied. start_seen and start_frame record the boot boundary.
    bool source_pending = false, start_seen = false;
    uint32_t source_frame = 0, rows_written = 0, full_planned = 0, full_tail_count = 0;
    uint64_t start_frame = 0, first_row_frame = 0, last_row_frame = 0;
    // The last applied samples of both ports, kept for the next audit row. Port 2 stays zero
    // unless it is declared neutral.
    uint8_t last_p1[7] = {}, last_p2[7] = {};
    uint32_t sio_written = 0;  // serial transfers already written
    // dual and two select the kind of route; with neither set it is a single digital pad.
    bool dual = false, two = false;
    uint32_t planned = 0, tail = 0, every = kDefaultEvery;
    uint32_t delivered = 0, resumed = 0;
    // A pending flag is set by an input call and cleared by the matching applied call, so at most
    // one sample per port is in flight.
    bool pending = false, port2_pending = false;
    uint16_t pending_word = 0xFFFF, port2_word = 0xFFFF;
    uint8_t pending_sample[7] = {};
    // input_hash covers samples as supplied, expected_hash the DualShock samples after axis
    // conversion, and delivered_hash what the serial port sent. In a DualShock run the last two
    // take in the same bytes, since a mismatch halts the run.
    PsxSha256Ctx input_hash{}, delivered_hash{}, expected_hash{}, port2_input{}, port2_delivered{};
    bool first_non_neutral = false;
    int guest_analog = 0;
    // When set, the end of the run is reported through the terminal frame number instead of a
    // halt.
    bool defer_terminal = false;
    uint32_t terminal = 0;
};
Observer s_o;
// Hooks set by the host. They sit outside s_o, so replacing that state does not clear them.
void (*s_display_sync)(void) = nullptr;
void (*s_exit_sink)(const char*) = nullptr;
int (*s_watched_writes)(FILE*, const uint32_t*, uint32_t) = nullptr;
long (*s_event_dump)(FILE*) = nullptr;

bool env_is(const char* name, const char* value)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// Does not return, so code after a failed check may rely on the checked condition. Code 3 marks a
// failed observation, where normal completion halts with 0.
[[noreturn]] void fail(const char* reason)
{
    std::fprintf(stderr, "input route observation failed: %s\n", reason);
    std::fflush(stdout);
    std::fflush(stderr);
    psx_halt_silent(3, reason);
}

std::string hash_text(const PsxSha256Ctx& ctx)
{
    // Finalising ends a hash, so it is done on a copy and the running context can take more
    // samples afterwards.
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
    // O_EXCL turns an existing file into a failure here, so nothing is overwritten or appended to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? ::fdopen(fd, mode) : nullptr;
    if (!f) {
        // errno is printed before close, which could change it.
        std::fprintf(stderr, "output %s: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) ::close(fd);
        fail("cannot create new output");
    }
    return f;
}

// Watched RAM halfwords: a list of even offsets in C notation, each once.
bool parse_watches(const char* v, std::vector<uint32_t>* out)
{
    // The highest offset at which a whole halfword fits: 2097150 for 2 MiB of RAM.
    const uint32_t limit = memory_get_ram_bytes() - 2;
    out->clear();
    for (;;) {
        // strtoul would take leading blanks and signs, so the first character must be a digit.
        // That also rejects empty text and a trailing comma. The size test refuses a 33rd entry.
        if (*v < '0' || *v > '9' || out->size() == kMaxWatches) return false;
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, 0x hex and leading-zero octal: 0x10,32 gives 16 and 32, while
        // 16,0x10 fails as a duplicate and 010 is 8.
        const unsigned long n = std::strtoul(v, &end, 0);
        if (errno || end == v || n > limit || (n & 1) != 0) return false;
        for (uint32_t w : *out)
            if (w == n) return false;
        out->push_back(uint32_t(n));
        if (*end == '\0') return true;
        if (*end != ',') return false;
        v = end + 1;
    }
}

// An unset variable keeps the default the caller put in out. A set one must be plain decimal
// digits within lo and hi, and a bad value fails instead of being clamped.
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

// Outside the pass-through model the byte is scaled by 65280/65535 and rounded. Values 0 to 128
// come out unchanged and 129 to 255 one lower: 128 gives 8388607 / 65535 = 128, and 255 gives
// 16679167 / 65535 = 254. The neutral value 0x80 therefore stays neutral.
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
    // 32 pieces of 4096 bytes cover 131072 bytes; a piece that cannot be read fails the whole
    // digest.
    for (uint32_t i = 0; i < 32; ++i) {
        if (!memcard_debug_read_buffer(slot, i * 4096, 4096, piece.data())) return false;
        psx_sha256_update(&ctx, piece.data(), piece.size());
    }
    *out = hash_text(ctx);
    return true;
}

// The digest is compared as text later, so upper-case digits are refused here instead of showing
// up as a difference in card bytes.
bool valid_digest_text(const char* v)
{
    if (std::strlen(v) != 64) return false;
    for (const char* c = v; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
    return true;
}

// Checks that the memory cards loaded at the start are the ones the route declares. A slot must
// hold a card exactly when a digest is given for it, and the digests must agree. A DualShock route
// with no digests thus requires both slots to be empty, while other routes without digests skip
// the check.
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
    // An absent card 1 is listed with a null digest, but card 2 gets a digest key only when
    // present. The byte count below is 131072 for one card and 262144 for two.
    if (present[1]) text += ",\"card2_sha256\":\"" + digest[1] + "\"";
    text += ",\"bytes\":" + std::to_string(131072u * (unsigned(present[0]) + unsigned(present[1]))) + "}\n";
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok) fail("initial card observation write");
}

// Returns 1 without a capture directory but leaves the log closed, so that later calls do nothing.
// Returns 0 for a bad setting. The directory name must be stored first, because initial_cards
// already creates a file in it.
int init_common(uint32_t planned)
{
    const char* dir = std::getenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    if (!dir) return 1;
    if (!*dir) return 0;
    s_o.dir = dir;
    initial_cards();
    s_o.planned = planned;
    s_o.watches.clear();
    if (const char* w = std::getenv("PSX_INPUT_ROUTE_WATCH_U16"))
        if (!parse_watches(w, &s_o.watches)) return 0;
    s_o.every = kDefaultEvery;
    s_o.tail = 0;
    if (!parse_bounded("PSX_INPUT_ROUTE_CAPTURE_EVERY", 1, kMaxEvery, &s_o.every)) return 0;
    if (!parse_bounded("PSX_INPUT_ROUTE_NEUTRAL_TAIL", 0, kMaxTail, &s_o.tail)) return 0;
    psx_sha256_init(&s_o.input_hash);
    // Only the value 1 is accepted; another value fails the setup.
    if (const char* t = std::getenv("PSX_SOURCE_TERMINAL_RETURN")) {
        if (std::strcmp(t, "1") != 0) return 0;
        s_o.defer_terminal = true;
    }
    s_o.terminal = 0;
    psx_sha256_init(&s_o.delivered_hash);
    s_o.delivered = 0;
    s_o.pending = false;
    // Opening the log arms the observer, so it comes after all settings have been parsed: a return
    // of 0 above leaves it unarmed.
    s_o.log = open_output("checkpoints.jsonl");
    if (env_is("PSX_INPUT_ROUTE_CPU_STATE", "1")) s_o.cpu = open_output("cpu-state.jsonl");
    if (env_is("PSX_INPUT_ROUTE_VIDEO_STATE", "1")) s_o.video = open_output("video-state.jsonl");
    if (!s_o.watches.empty()) s_o.ram = open_output("ram-u16.jsonl");
    if (env_is("PSX_INPUT_ROUTE_TRACE", "1")) s_o.sio = open_output("sio-bytes.jsonl");
    return 1;
}

// The key names tell a reader of the output whether the hash covers 2-byte button words or 7-byte
// controller samples.
const char* applied_key() { return s_o.dual ? "applied_controller_sha256" : "applied_words_sha256"; }
const char* supplied_key() { return s_o.dual ? "supplied_controller_sha256" : "supplied_words_sha256"; }

bool port2_declared_neutral() { return env_is("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral"); }

// Builds the closing part of a JSON object: each piece starts with a comma, and the caller
// supplies the opening part before it and the brace after it. Checkpoints, input-end.json and
// complete.json share it.
std::string observation_tail()
{
    std::string out;
    if (s_o.full) {
        char text[768];
        // The three fault counters are constant zeros because write_full_audit_row halts the run
        // on such a fault, so no line is written after one.
        std::snprintf(text, sizeof text,
                      ",\"full_applied_input_schema\":\"TAS_SOURCE_CONTROLLER_V1\",\"full_applied_input_sha256\":\"%s\","
                      "\"full_applied_original_frames\":%u,\"tail_applied_input_sha256\":\"%s\",\"tail_applied_frames\":%u,"
                      "\"runtime_boundary_rows_sha256\":\"%s\",\"runtime_boundary_rows\":%u,"
                      "\"first_delivery_end_runtime_frame\":%llu,\"last_delivery_end_runtime_frame\":%llu,"
                      "\"missing_frames\":0,\"duplicate_frames\":0,\"out_of_order_frames\":0",
                      hash_text(s_o.full_applied).c_str(), s_o.full_planned, hash_text(s_o.full_tail).c_str(),
                      s_o.full_tail_count, hash_text(s_o.full_rows).c_str(), s_o.rows_written,
                      (unsigned long long)s_o.first_row_frame, (unsigned long long)s_o.last_row_frame);
        out += text;
    }
    if (s_o.dual) {
        if (env_is("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral")) out += ",\"port2_controller\":\"dualshock-neutral\"";
        // The mode model is looked at before the axis model, so it decides the name when both are
        // set.
        const char* profile = env_is("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2")   ? "calderine-2.4.2-dualshock-mode"
                              : env_is("PSX_INPUT_ROUTE_MODE_MODEL", "mirewick-1.29.0") ? "mirewick-1.29.0-dualshock-mode"
                              : env_is("PSX_INPUT_ROUTE_AXIS_MODEL", "calderine-byte")
                                  ? "calderine-byte-dualshock-neutral-analog"
                                  : "mirewick-2.9.1-dualshock-neutral-analog";
        // expected_protocol_sha256 covers the converted samples and original_controller_sha256 the
        // samples as supplied, so the two differ once an axis above 128 is rescaled.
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
    // Closing writes out buffered data and can fail after a good fwrite, so it has a reason text
    // of its own.
    if (std::fclose(f) != 0) fail(close_reason);
}

// The displayed picture as an exclusively created PNG; its size goes into the
// checkpoint line. A disabled display is one black pixel.
void write_frame(uint32_t f, GpuDisplayInfo* info, int* width, int* height)
{
    gpu_get_display_info(info);
    const bool shown = !info->disabled;
    // An out-of-range size falls back to 1 for that dimension alone. This also bounds the buffer
    // below to 640 by 512 by 3 bytes.
    const int w = shown && info->width >= 1 && info->width <= 640 ? info->width : 1;
    const int h = shown && info->height >= 1 && info->height <= 512 ? info->height : 1;
    // 24-bit pictures are read from the GPU's own VRAM; the rest from the renderers' copies.
    if (shown && !info->depth24 && s_display_sync) s_display_sync();
    std::vector<uint8_t> rgb;
    try {
        // Zero filling gives the black pixel of a disabled display.
        rgb.assign(size_t(w) * size_t(h) * 3, 0);
    } catch (...) {
        fail("screenshot allocation");
    }
    if (shown) {
        uint8_t* o = rgb.data();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, o += 3) gpu_display_pixel_rgb(info, x, y, o, o + 1, o + 2);
    }
    char name[32];
    // Boundary 300 becomes frame-000300.png. Exclusive creation means that a boundary captured
    // twice halts the run.
    std::snprintf(name, sizeof name, "frame-%06u.png", f);
    FILE* png = open_output(name);
    const bool ok = png_write_rgb(png, rgb.data(), w, h);
    if (std::fclose(png) != 0 || !ok) fail("screenshot write");
    *width = w;
    *height = h;
}

// The display timing as the guest left it at this boundary: the GPU's display
// registers and where the field clock stands.
void write_video_state(uint32_t f, uint64_t host_frame)
{
    GpuVideoState v{};
    gpu_observer_video_state(&v);
    InterruptsFieldState field{};
    interrupts_observer_field_state(&field);
    // fail flushes only stdout and stderr, so the line is flushed here; otherwise it could be lost
    // when a later check halts the run.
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

// Where the guest stands at this boundary: CPU, interrupt controller, root counters.
void write_cpu_state(uint32_t f, uint64_t host_frame)
{
    // This stream halts without a CPU, while the RAM watch writes zeros for its two registers
    // instead.
    const CPUState* cpu = debug_cpu_ptr;
    if (!cpu) fail("CPU state unavailable");
    uint16_t values[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    timers_get_snapshot(values, modes, targets, toggles, fracs);
    int rc = std::fprintf(s_o.cpu,
                          "{\"frame\":%u,\"runtime_frame\":%llu,\"boundary\":\"before_next_input\",\"pc\":%u,\"ra\":%u,"
                          "\"sr\":%u,\"cause\":%u,\"epc\":%u,\"i_stat\":%u,\"i_mask\":%u,\"timers\":[",
                          f, (unsigned long long)host_frame, cpu->pc, cpu->gpr[31], cpu->cop0[cop0::SR],
                          cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC], interrupts_get_stat(), interrupts_get_mask());
    // One object per root counter. The loop stops at the first failed write, and the test below
    // reports it.
    for (uint32_t c = 0; c < 3 && rc >= 0; ++c)
        rc = std::fprintf(s_o.cpu,
                          "%s{\"channel\":%u,\"counter\":%u,\"mode\":%u,\"target\":%u,\"irq_line\":%d,\"fraction\":%u}",
                          c ? "," : "", c, unsigned(values[c]), modes[c], unsigned(targets[c]), int(toggles[c]),
                          fracs[c]);
    if (rc < 0 || std::fputs("]}\n", s_o.cpu) < 0 || std::ferror(s_o.cpu) || std::fflush(s_o.cpu) != 0)
        fail("CPU state write");
}

// Every serial transfer since the last boundary, oldest first.
void write_sio_trace(uint32_t f)
{
    const SioTraceEntry* ring = nullptr;
    const uint32_t total = sio_get_trace(&ring, nullptr);
    // The unsigned difference is the number of entries not yet written. More than the ring holds
    // means that some were overwritten, and the trace must have no gaps, so the run halts.
    if (total - s_o.sio_written > SIO_TRACE_LEN) fail("SIO trace overwritten");
    // sio_written carries over between boundaries, so each transfer is written once. The first
    // boundary starts from sequence number 0.
    for (; s_o.sio_written != total; ++s_o.sio_written) {
        const SioTraceEntry& e = ring[s_o.sio_written % SIO_TRACE_LEN];
        if (e.seq != s_o.sio_written) fail("SIO trace sequence mismatch");
        if (std::fprintf(s_o.sio,
                         "{\"boundary\":%u,\"seq\":%u,\"tx\":%u,\"rx\":%u,\"ctrl\":%u,\"dev_pre\":%u,\"dev_post\":%u}\n",
                         f, e.seq, unsigned(e.tx), unsigned(e.rx), unsigned(e.ctrl), unsigned(e.device_before),
                         unsigned(e.device_after)) < 0)
            fail("SIO trace write");
    }
    if (std::fflush(s_o.sio) != 0 || std::ferror(s_o.sio)) fail("SIO trace flush");
}

// The watched RAM halfwords in the order they were named.
void write_ram_watches(uint32_t f, uint64_t host_frame)
{
    const CPUState* cpu = debug_cpu_ptr;
    const uint8_t* ram = memory_get_ram_ptr();
    int rc = std::fprintf(s_o.ram,
                          "{\"frame\":%u,\"runtime_frame\":%llu,\"boundary\":\"before_next_input\",\"cpu_pc\":%u,"
                          "\"cpu_ra\":%u,\"ram_u16\":{",
                          f, (unsigned long long)host_frame, cpu ? cpu->pc : 0u, cpu ? cpu->gpr[31] : 0u);
    for (size_t i = 0; i < s_o.watches.size() && rc >= 0; ++i) {
        const uint32_t o = s_o.watches[i];
        // The halfword is put together low byte first: bytes 34 12 (hex) at offset 0x10 give the
        // key 000010 and the value 4660.
        rc = std::fprintf(s_o.ram, "%s\"%06X\":%u", i ? "," : "", o, unsigned(ram[o] | (ram[o + 1] << 8)));
    }
    if (rc < 0 || std::fputs("}}\n", s_o.ram) < 0 || std::ferror(s_o.ram) || std::fflush(s_o.ram) != 0)
        fail("RAM watch write");
}

// One history file: created new, filled by `fill` (false: a sequence or write
// fault already reported), closed; a failed write or close stops the run.
template <class Fill>
void write_history(const char* name, const char* reason, Fill fill)
{
    FILE* f = open_output(name);
    fill(f);
    // The stream's error flag stays set after a failed write, so the fill functions need not test
    // each one.
    if (std::ferror(f)) {
        std::fclose(f);
        fail(reason);
    }
    if (std::fclose(f) != 0) fail(reason);
}

// The oldest sequence number still held by a ring of `size` after `total` records.
uint64_t ring_first(uint64_t total, uint64_t size) { return total > size ? total - size : 0; }

// Writes the commands still in the ring, oldest first. Unlike in the serial trace, a wrapped ring
// is no fault: after 10 records in a ring of 4 the loop runs from 6 to 9. The sector, DMA, timing
// and register histories pick their range the same way.
void write_cd_commands(FILE* f)
{
    const CdCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    for (uint64_t seq = ring_first(total, CD_COMMAND_ENTRIES); seq < total; ++seq) {
        const CdCommandRecord& e = ring[seq % CD_COMMAND_ENTRIES];
        // A slot with another number does not hold the record asked for, so the run halts instead
        // of writing a wrong line.
        if (e.seq != seq) fail("CD command history sequence mismatch");
        std::fprintf(f,
                     "{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"kind\":%u,\"cmd\":%u,\"mode\":%u,\"pc\":%u,"
                     "\"func\":%u,\"stat\":%u,\"reading\":%u,\"read_msf\":[%u,%u,%u],\"params\":[",
                     (unsigned long long)e.seq, e.frame, (unsigned long long)e.cycle, unsigned(e.kind),
                     unsigned(e.cmd), unsigned(e.mode_reg), e.store_pc, e.func_addr, unsigned(e.stat_reg),
                     unsigned(e.reading), unsigned(e.read_min), unsigned(e.read_sec), unsigned(e.read_sect));
        // A count above the array size is cut to it, so the loop cannot read past the parameters.
        const unsigned params = e.param_count < sizeof e.params ? e.param_count : unsigned(sizeof e.params);
        for (unsigned i = 0; i < params; ++i) std::fprintf(f, "%s%u", i ? "," : "", unsigned(e.params[i]));
        std::fputs("]", f);
        // These keys appear only on records with a source clock, so a reader must treat them as
        // optional.
        if (e.source_clock)
            std::fprintf(f, ",\"source_clock\":true,\"random_cursor\":%u,\"random_calls\":%u", e.tape_cursor,
                         e.clock_draws);
        std::fputs("}\n", f);
    }
}

void write_cd_sectors(FILE* f)
{
    const CdSectorRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    for (uint64_t seq = ring_first(total, CD_SECTOR_ENTRIES); seq < total; ++seq) {
        const CdSectorRecord& e = ring[seq % CD_SECTOR_ENTRIES];
        if (e.seq != seq) fail("CD sector history sequence mismatch");
        std::fprintf(f, "{\"seq\":%llu,\"frame\":%u,\"lba\":%d,\"size\":%d,\"mode\":%u,\"data_delivered\":%u}\n",
                     (unsigned long long)e.seq, e.frame, e.lba, e.size, unsigned(e.mode), unsigned(e.data_delivered));
    }
}

// Counting down turns the newest-first array into oldest-first lines, the order of the other
// histories. With no bursts the file stays empty.
void write_cd_bursts(FILE* f)
{
    CdReadBurst bursts[CD_BURST_ENTRIES];
    const int32_t n = cdrom_get_bursts(bursts, CD_BURST_ENTRIES);
    for (int32_t i = n - 1; i >= 0; --i)  // given newest first
        std::fprintf(f, "{\"start_frame\":%u,\"end_frame\":%u,\"sectors\":%u,\"divisor\":%u}\n",
                     bursts[i].first_frame, bursts[i].last_frame, bursts[i].sectors, bursts[i].divisor);
}

void write_cd_dma(FILE* f)
{
    const DmaCdromRecord* ring = nullptr;
    const uint64_t total = dma_debug_get_cdrom_history(&ring);
    for (uint64_t seq = ring_first(total, DMA_CDROM_ENTRIES); seq < total; ++seq) {
        const DmaCdromRecord& e = ring[seq % DMA_CDROM_ENTRIES];
        if (e.seq != seq) fail("CD DMA history sequence mismatch");
        std::fprintf(f,
                     "{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"address\":%u,\"requested_words\":%u,"
                     "\"moved_words\":%u,\"lba\":%d,\"sector_offset\":%d,\"completed\":%u,\"pc\":%u}\n",
                     (unsigned long long)e.seq, e.frame_start, e.frame_end, e.start_addr, e.requested_words,
                     e.moved_words, e.lba, e.sector_read_pos_start, e.completed, e.pc);
    }
}

void write_cd_timing(FILE* f)
{
    const uint64_t total = cdrom_timing_total();
    for (uint64_t seq = ring_first(total, CD_TIMING_ENTRIES); seq < total; ++seq) {
        CdTimingRecord e{};
        // Records are fetched by sequence number, not through a ring pointer. A refused fetch
        // halts the run just as a wrong number does.
        if (!cdrom_timing_record(seq, &e) || e.seq != seq) fail("CD timing history sequence mismatch");
        std::fprintf(f,
                     "{\"seq\":%llu,\"frame\":%u,\"lba\":%d,\"due_cycle\":%llu,\"buffer_cycle\":%llu,"
                     "\"irq_arm_cycle\":%llu,\"intc_cycle\":%llu,\"flags\":%u}\n",
                     (unsigned long long)e.seq, e.frame, e.lba, (unsigned long long)e.scheduled,
                     (unsigned long long)e.start, (unsigned long long)e.armed, (unsigned long long)e.exposed,
                     unsigned(e.flags));
    }
}

// Register accesses, without data-port reads ('D') and the data-port half of reads ('R').
void write_cd_registers(FILE* f)
{
    const CdTraceEntry* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    for (uint64_t seq = ring_first(total, CD_TRACE_ENTRIES); seq < total; ++seq) {
        const CdTraceEntry& e = ring[seq % CD_TRACE_ENTRIES];
        if (e.seq != seq) fail("CD register history sequence mismatch");
        // 68 and 82 are the character codes of D and R. The sequence numbers in the file have gaps
        // where such entries were left out.
        if (e.kind == 68 || (e.kind == 82 && (e.a & 3u) == 2)) continue;
        std::fprintf(f,
                     "{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":%u,\"addr\":%u,\"val\":%u,\"pc\":%u,"
                     "\"guest_ra\":%u,\"index\":%u,\"istat\":%u,\"irq_enable\":%u,\"irq_flag\":%u,"
                     "\"response_read\":%u,\"response_count\":%u,\"sector_available\":%u,\"sector_pos\":%d}\n",
                     (unsigned long long)e.seq, (unsigned long long)e.cycle, e.frame, unsigned(e.kind), e.a, e.b,
                     e.store_pc, e.guest_ra, unsigned(e.index_reg), e.i_stat, unsigned(e.irq_enable),
                     unsigned(e.irq_flag), unsigned(e.response_read), unsigned(e.response_count),
                     unsigned(e.data_pending), e.data_pos);
    }
}

// The drive's and the device ring's histories at the end of the interval.
void write_histories()
{
    // This runs at the final boundary, and only with the serial trace on. Each file is closed
    // before the next one is created.
    write_history("cd-commands.jsonl", "CD command metadata write", write_cd_commands);
    write_history("cd-sectors.jsonl", "CD sector metadata write", write_cd_sectors);
    write_history("cd-bursts.jsonl", "CD burst metadata write", write_cd_bursts);
    write_history("cd-dma.jsonl", "CD DMA metadata write", write_cd_dma);
    write_history("cd-timing.jsonl", "CD timing metadata write", write_cd_timing);
    write_history("device-events.json", "device event metadata write", [](FILE* f) {
        if (!s_event_dump || s_event_dump(f) < 0) fail("device event metadata write");
    });
    write_history("cd-registers.jsonl", "CD register metadata write", write_cd_registers);
}

// The full-audit hashes open with their schema name and the port declaration.
void start_full_hash(PsxSha256Ctx* ctx, const char* schema)
{
    psx_sha256_init(ctx);
    // The length includes the terminating zero, which separates the schema name from the bytes
    // after it.
    psx_sha256_update(ctx, reinterpret_cast<const uint8_t*>(schema), std::strlen(schema) + 1);
    // Byte 4 is 2 when port 2 is declared neutral and 0 otherwise, so the declaration is part of
    // the hash even before a sample is added.
    const uint8_t declaration[8] = {2, 0, 0, 0, uint8_t(port2_declared_neutral() ? 2 : 0), 0, 0, 0};
    psx_sha256_update(ctx, declaration, sizeof declaration);
}

// One row per boundary after the first: the boundary must follow the boot
// boundary by exactly its number of host frames, one frame after the last.
void write_full_audit_row(uint32_t f, uint64_t host_frame)
{
    // A source frame still pending here was announced, but no sample was applied for it.
    if (s_o.source_pending) fail("full audit requested frame was never applied");
    // The boot boundary gets no row; it sets the host frame from which the others are counted.
    if (f == 0) {
        if (s_o.rows_written || s_o.start_seen) fail("full audit boundary rewound or duplicated");
        s_o.start_seen = true;
        s_o.start_frame = host_frame;
        return;
    }
    // The boundary number must be one past the rows written and equal to the samples audited so
    // far, planned and tail together.
    if (f != s_o.rows_written + 1 || f != s_o.full_planned + s_o.full_tail_count)
        fail("full audit missing/duplicate/out-of-order boundary");
    // With the boot boundary at host frame 100, boundary 3 must come at host frame 103.
    if (!s_o.start_seen || host_frame != s_o.start_frame + f)
        fail("full audit application is early or late from the boot boundary");
    if (s_o.rows_written && host_frame != s_o.last_row_frame + 1) fail("full audit runtime boundary shifted");
    // A row has 32 bytes: the boundary number in 0 to 3 and the host frame in 4 to 11, both low
    // byte first, two constants and the port 2 declaration in 12 to 14, the port 1 sample in 16 to
    // 22 and the port 2 sample in 23 to 29. Bytes 15, 30 and 31 stay zero.
    uint8_t row[32] = {};
    for (int i = 0; i < 4; ++i) row[i] = uint8_t(f >> (8 * i));
    for (int i = 0; i < 8; ++i) row[4 + i] = uint8_t(host_frame >> (8 * i));
    row[12] = 1;
    row[13] = 2;
    row[14] = port2_declared_neutral() ? 2 : 0;
    std::memcpy(row + 16, s_o.last_p1, 7);
    std::memcpy(row + 23, s_o.last_p2, 7);
    if (std::fwrite(row, 1, sizeof row, s_o.rows) != sizeof row) fail("full audit row write");
    psx_sha256_update(&s_o.full_rows, row, sizeof row);
    if (!s_o.rows_written) s_o.first_row_frame = host_frame;
    s_o.last_row_frame = host_frame;
    ++s_o.rows_written;
    // Rows are flushed every 60 boundaries and at the ends of the route and of the tail, which
    // limits what a halt in between can lose.
    if ((f % 60 == 0 || f == s_o.planned || f == s_o.planned + s_o.tail) && std::fflush(s_o.rows) != 0)
        fail("full audit row flush");
}

// The pointer is cleared before a failure is reported, so the stream cannot be closed twice
// through it. A stream that was not opened is skipped.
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
    int width = 1, height = 1;
    // The picture comes before the log line, so a line in the checkpoint log implies that its PNG
    // was written.
    write_frame(f, &info, &width, &height);
    char head[512];
    // f is split at planned: with 600 planned samples, boundary 660 reports 600 input frames and
    // 60 tail ticks. The two input hashes no longer change in the tail.
    std::snprintf(head, sizeof head,
                  "{\"frame\":%u,\"runtime_frame\":%llu,\"boundary\":\"before_next_input\",\"ram_bytes\":%u,"
                  "\"ram_sha256\":\"%s\",\"%s\":\"%s\",\"%s\":\"%s\",\"sio_samples\":%u,\"input_frames\":%u,"
                  "\"neutral_tail_ticks\":%u,\"width\":%u,\"height\":%u,\"display_disabled\":%s",
                  f, (unsigned long long)host_frame, ram_bytes, route_file::hex32(ram).c_str(), applied_key(),
                  hash_text(s_o.delivered_hash).c_str(), supplied_key(), hash_text(s_o.input_hash).c_str(),
                  s_o.delivered, f < s_o.planned ? f : s_o.planned, f > s_o.planned ? f - s_o.planned : 0,
                  unsigned(width), unsigned(height),
                  info.disabled ? "true" : "false");
    const std::string line = std::string(head) + observation_tail() + "}\n";
    if (std::fwrite(line.data(), 1, line.size(), s_o.log) != line.size()) fail("checkpoint write");
    if (std::fflush(s_o.log) != 0) fail("checkpoint flush");
}

}  // namespace

extern "C" {

// A null hook is allowed and skips the sync.
void input_route_observer_set_display_sync(void (*sync)(void)) { s_display_sync = sync; }
// Both dumps run at the final boundary. A null watched-write dump fails a run with RAM watches,
// and a null event dump fails one with the serial trace.
void input_route_observer_set_diagnostic_dumps(int (*watched_writes)(FILE*, const uint32_t*, uint32_t),
                                               long (*event_ring)(FILE*))
{
    s_watched_writes = watched_writes;
    s_event_dump = event_ring;
}
void input_route_observer_set_exit_origin_sink(void (*sink)(const char*)) { s_exit_sink = sink; }
// Does nothing while no sink is set.
void input_route_observer_note_exit_origin(const char* origin)
{
    if (s_exit_sink) s_exit_sink(origin);
}

// Refuses an empty route and a second start while the log is open. A result of 1 does not prove
// that the observer is armed, since init_common also returns it when no capture directory is set.
int input_route_observer_init(uint32_t planned)
{
    if (planned == 0 || s_o.log) return 0;
    return init_common(planned);
}

int input_route_observer_dualshock_init(uint32_t planned)
{
    if (planned == 0 || s_o.log || s_o.dual) return 0;
    // dual must be set before init_common, which reads it to decide whether the cards are checked.
    s_o.dual = true;
    psx_sha256_init(&s_o.expected_hash);
    s_o.full = env_is("PSX_INPUT_ROUTE_FULL_AUDIT", "1");
    if (s_o.full) {
        start_full_hash(&s_o.full_applied, "TAS_SOURCE_CONTROLLER_V1");
        start_full_hash(&s_o.full_tail, "TAS_TAIL_CONTROLLER_V1");
        psx_sha256_init(&s_o.full_rows);
    }
    const int armed = init_common(planned);
    // Without a capture directory init_common succeeds but opens no log, and then there is no
    // place for the row file either.
    if (armed && s_o.full && s_o.log) s_o.rows = open_output("applied-input-boundaries.bin");
    return armed;
}

int input_route_observer_two_digital_init(uint32_t planned)
{
    if (planned == 0 || s_o.log || s_o.dual || s_o.two) return 0;
    // Port 2 has its own pending flag and hashes but shares the delivered count with port 1.
    s_o.two = true;
    s_o.port2_pending = false;
    psx_sha256_init(&s_o.port2_input);
    psx_sha256_init(&s_o.port2_delivered);
    return init_common(planned);
}

// Takes the next sample before it reaches the serial port. Route samples are hashed, and past the
// planned count only the neutral word 0xFFFF is accepted.
void input_route_observer_input(uint16_t word)
{
    if (!s_o.log) return;
    if (s_o.dual) fail("digital input used for DualShock route");
    if (s_o.pending) fail("previous input was not delivered to SIO");
    s_o.pending = true;
    s_o.pending_word = word;
    if (s_o.delivered < s_o.planned) {
        // The bytes are hashed low first whatever the host's byte order: 0xFFEF goes in as EF FF.
        const uint8_t b[2] = {uint8_t(word), uint8_t(word >> 8)};
        psx_sha256_update(&s_o.input_hash, b, 2);
    } else if (word != 0xFFFF) {
        fail("post-input sample was not neutral");
    }
}

// Confirms what the serial port delivered. It must equal the pending word and come from a
// connected pad outside analog mode; only then does delivered advance and the next input become
// legal.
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
    // Printed once per run. delivered has already been raised, so the record number counts from 1.
    if (!s_o.first_non_neutral && word != 0xFFFF) {
        s_o.first_non_neutral = true;
        std::printf("input_route_first_non_neutral: record=%u buttons=%04X connected=%d analog=%d\n", s_o.delivered,
                    word, connected ? 1 : 0, 0);
    }
}

// Keeps two forms of the sample: the raw one goes into input_hash, and the one with converted axes
// into expected_hash and pending_sample, against which the delivery is checked. The neutral test
// in the tail looks at the raw axes.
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
    // This test comes before the general one, which would also fail, so that a wrong port 2 gets
    // its own message.
    if (env_is("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral") && !port2_neutral)
        fail("declared neutral port 2 delivery differs");
    // The serial side gives each pair of axes in swapped order, so the indexes 1, 0, 3, 2 restore
    // the order used by the input call.
    const uint8_t got[7] = {uint8_t(word), uint8_t(word >> 8), sticks[1], sticks[0], sticks[3], sticks[2],
                            uint8_t(sio_get_pad_mode_button(0) ? 1 : 0)};
    // Analog modes 0 and 1 are both accepted here, but the pad must be able to enter its
    // configuration mode.
    if (!s_o.pending || std::memcmp(got, s_o.pending_sample, 7) != 0 || analog_mode >= 2 || !config_capable ||
        !port2_neutral)
        fail("SIO delivery differs from complete DualShock route");
    if (s_o.delivered < s_o.planned) psx_sha256_update(&s_o.delivered_hash, got, 7);
    if (s_o.full) {
        if (!s_o.source_pending || s_o.source_frame != s_o.delivered + 1) fail("full audit input has no exact source frame");
        // An entry is the source frame in four bytes, then a 1 and the seven port 1 bytes and,
        // with port 2 declared neutral, a 2 and its seven bytes: 12 or 20 bytes in all.
        uint8_t entry[4 + 8 + 8];
        size_t n = 0;
        for (int i = 0; i < 4; ++i) entry[n++] = uint8_t(s_o.source_frame >> (8 * i));
        entry[n++] = 1;
        std::memcpy(entry + n, got, 7);
        n += 7;
        std::memcpy(s_o.last_p1, got, 7);
        if (port2_declared_neutral()) {
            const uint16_t w2 = uint16_t(sio_get_pad_buttons_slot(1));
            uint8_t st[4];
            sio_get_pad_sticks(1, st);
            const uint8_t p2[7] = {uint8_t(w2), uint8_t(w2 >> 8), st[1], st[0], st[3], st[2],
                                   uint8_t(sio_get_pad_mode_button(1) ? 1 : 0)};
            entry[n++] = 2;
            std::memcpy(entry + n, p2, 7);
            n += 7;
            std::memcpy(s_o.last_p2, p2, 7);
        }
        // delivered is raised only at the end, so the last planned sample still goes into
        // full_applied and the next one into full_tail.
        const bool planned = s_o.delivered < s_o.planned;
        psx_sha256_update(planned ? &s_o.full_applied : &s_o.full_tail, entry, n);
        ++(planned ? s_o.full_planned : s_o.full_tail_count);
        s_o.source_pending = false;
        s_o.source_frame = 0;
    }
    s_o.guest_analog = analog_mode;
    ++s_o.delivered;
    s_o.pending = false;
}

// Reads delivered, which the port 1 confirmation raises. Both port 2 calls must therefore come
// before input_route_observer_applied of the same frame: with 600 planned samples, a later
// confirmation would see 600 on the last one and leave it out of the hash.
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

// Leaves delivered alone, because port 1 counts the frame for both.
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

// Source frames count from 1, so the frame announced is the one after those delivered. The
// announcement must come before the sample is applied, which uses it up. Without the full audit
// the call is ignored.
void input_route_observer_source_frame(uint32_t frame)
{
    if (!s_o.log || !s_o.full) return;
    if (frame != s_o.delivered + 1 || s_o.source_pending) fail("full audit missing/duplicate/out-of-order source frame");
    s_o.source_pending = true;
    s_o.source_frame = frame;
}

// Closes a frame once f samples have been delivered and none is in flight; boundary 0 comes before
// the first sample. The optional streams get their output at every boundary, the checkpoint only
// at the frames picked below.
void input_route_observer_boundary(uint32_t f, uint64_t host_frame)
{
    if (!s_o.log) return;
    if (s_o.pending || s_o.port2_pending || f != s_o.delivered) fail("boundary does not follow exact SIO delivery count");
    if (s_o.full) write_full_audit_row(f, host_frame);
    if (s_o.video) write_video_state(f, host_frame);
    if (s_o.cpu) write_cpu_state(f, host_frame);
    if (s_o.sio) write_sio_trace(f);
    if (s_o.ram) write_ram_watches(f, host_frame);
    const uint32_t end = s_o.planned + s_o.tail;
    // With 650 planned samples, a tail of 100 and a period of 300, checkpoints fall at 0, 300,
    // 600, 650, 660, 720 and 750. A period below 60 is kept in the tail.
    const uint32_t period = f > s_o.planned ? std::min(s_o.every, kTailEvery) : s_o.every;
    if (f != s_o.planned && f != end && f % period != 0) return;
    capture(f, host_frame);
    const std::string applied = hash_text(s_o.delivered_hash);
    // With no tail this is also the last boundary, and both result files are written.
    if (f == s_o.planned) {
        char head[256];
        std::snprintf(head, sizeof head, "{\"frame\":%u,\"%s\":\"%s\",\"neutral_tail_ticks_planned\":%u", f,
                      applied_key(), applied.c_str(), s_o.tail);
        write_file("input-end.json", head + observation_tail() + "}\n", "input end write", "input end close");
    }
    if (f != end) return;
    if (s_o.ram) {
        FILE* dump = open_output("ram-writes.jsonl");
        const bool ok = s_watched_writes &&
                        s_watched_writes(dump, s_o.watches.data(), uint32_t(s_o.watches.size())) == 0 &&
                        !std::ferror(dump);
        if (std::fclose(dump) != 0 || !ok) fail("RAM write metadata export");
    }
    close_stream(&s_o.ram, "RAM watch close");
    close_stream(&s_o.cpu, "CPU state close");
    close_stream(&s_o.video, "video state close");
    // The open trace stream is what selects the histories, so this test must come before the
    // stream is closed and its pointer cleared.
    if (s_o.sio) write_histories();
    close_stream(&s_o.sio, "SIO trace close");
    close_stream(&s_o.rows, "full audit close");
    if (std::fclose(s_o.log) != 0) {
        s_o.log = nullptr;
        fail("checkpoint close");
    }
    // From here on the observer is disarmed, and further input or boundary calls return at once.
    s_o.log = nullptr;
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"frame\":%u,\"input_frames\":%u,\"neutral_tail_ticks\":%u,"
                  "\"stop_reason\":\"declared_observation_end_before_next_sample\",\"%s\":\"%s\","
                  "\"game_outcome\":\"unclassified\"",
                  f, s_o.planned, s_o.tail, applied_key(), applied.c_str());
    // Written after the streams are closed, so its presence shows that none of them failed to
    // write or close.
    write_file("complete.json", head + observation_tail() + "}\n", "completion write", "completion close");
    std::printf("input_route_complete: frames=%u words_sha256=%s\n", f, applied.c_str());
    psx_slice_diag_write(s_o.dir.c_str());
    std::fflush(stdout);
    // The deferred end leaves the final boundary number for the host to poll; otherwise the run
    // halts here with code 0.
    if (s_o.defer_terminal) {
        s_o.terminal = f;
        return;
    }
    psx_halt_silent(0, "input route observation complete");
}

// Moves the end of the route to the samples delivered so far, with nothing in flight, and the tail
// then counts from here. Called before the boundary of that count, it makes that boundary the
// input end.
void input_route_observer_set_end(uint32_t count)
{
    if (!s_o.log) return;
    if (count == 0 || count != s_o.delivered || s_o.pending || s_o.port2_pending) fail("invalid dynamic input end");
    s_o.planned = count;
}

// Starts counting at a restored position, which must lie before the last boundary. The skipped
// samples are not added to the hashes, and resumed_inputs in the output gives their number.
void input_route_observer_resume(uint32_t count)
{
    if (!s_o.log) return;
    if (s_o.full) fail("full audit resume requires its verified actual observer checkpoint");
    if (count >= s_o.planned + s_o.tail) fail("resume is past the observation interval");
    s_o.delivered = s_o.resumed = count;
    s_o.pending = s_o.port2_pending = false;
}

// Stays 0 unless a deferred run has reached its last boundary.
uint32_t input_route_observer_terminal_frame(void) { return s_o.terminal; }

// Gives the host a further file in the capture directory, which the caller must close. It returns
// null without a directory or a name, but a name already in use halts the run. The directory stays
// set after completion, so the call still works then.
FILE* input_route_observer_output(const char* name)
{
    if (s_o.dir.empty() || !name) return nullptr;
    return open_output(name);
}

int input_route_observer_checkpoint_active(void) { return 0; }
int input_route_observer_checkpoint_save(const char*, uint32_t, uint32_t) { return 0; }
int input_route_observer_checkpoint_prepare(void) { return 0; }

// Closes what is open without looking at errors and starts from a fresh state, so that a new init
// call is accepted.
void input_route_observer_reset_for_tests(void)
{
    if (s_o.log) std::fclose(s_o.log);
    for (FILE* f : {s_o.video, s_o.cpu, s_o.ram, s_o.sio, s_o.rows})
        if (f) std::fclose(f);
    s_o = Observer{};
}

}  // extern "C"
