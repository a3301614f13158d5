/*
 * Feeds a route's button words to pad 1 by accepted update rather than by frame. update_configure
 * checks the environment settings, expands the route's steps into words and hands them to the
 * shared input_update_state record. debug_server_update_poll then takes the RAM gate word, or a
 * listed decision for that frame, and answers with the word due. Configuring must succeed before
 * polls are replayed, and the log stream has to be set afterwards, because configuring clears the
 * pointer. A disagreement ends in update_fail, which logs it and halts the process.
 */
#include "diagnostics/debug_update_replay.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/input_histogram.h"
#include "platform/file_read.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include "runtime/savestate/input_route_observer.h"

namespace {

constexpr uint32_t kDecisionsMax = 256;
// Offset of the last aligned 32-bit word in 2 MiB of RAM.
constexpr uint32_t kRamLast = 0x1FFFFC;

// The clock's twelve values by their use.
enum Clock { WATCH_A, ALIGN_B, ALIGN_C, GATE, WATCH_D, WATCH_E, LIMIT_16, LAST_FRAME, WATCHDOG, SHIFT, FREE_A, FREE_B };

// Both decision formats allow the first two values; the refresh pair needs the second format and
// the refresh guard as well.
enum Open : uint32_t { OPEN_HOLD = 0, OPEN_ADVANCE = 1, REFRESH_OPEN = 2, REFRESH_CLOSE = 3 };
enum Phase : int { PHASE_IDLE = 0, PHASE_OPENED = 1, PHASE_CONFIRMED = 2, PHASE_CLOSED = 3 };

struct Decision {
    uint32_t frame, open;
};

// What the replay knows beside the record the update decisions share.
struct Replay {
    bool enabled = false;
    uint32_t clock[12] = {};
    // The shared update record points into this vector, so it must not grow or be replaced while a
    // replay is set up.
    std::vector<uint16_t> words;
    std::vector<uint8_t> contexts;
    uint64_t last_accept_frame = 0;
    int phase = PHASE_IDLE;
    uint64_t phase_frame = 0;
    bool protected_mask_on = false;
    uint16_t protected_mask = 0;
    uint16_t guard_words[2] = {0xFFFF, 0xFFFF};
    bool previous_accept = false, refresh_guard = false;
    // In strictly rising frame order, as read_decisions enforces.
    std::vector<Decision> decisions;
    // Null until a stream is handed over; the logging code tests it before writing.
    FILE* log = nullptr;
} s;

// Reads a number at p and moves p past it, leaving p alone on failure. The first character must be
// a digit because strtoull by itself would accept blanks and a sign. Base 0 also allows the 0x and
// octal forms.
bool parse_number(const char*& p, uint64_t& out)
{
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 0);
    // strtoull covers 64 bits, so the 32-bit limit is checked here: 0xFFFFFFFF passes and
    // 0x100000000 does not.
    if (errno || end == p || v > 0xFFFFFFFFull) return false;
    out = v;
    p = end;
    return true;
}

// Exactly count comma-separated numbers and nothing after them.
bool parse_list(const char* text, uint32_t* out, int count)
{
    const char* p = text;
    for (int i = 0; i < count; ++i) {
        uint64_t v = 0;
        // The comma is due before each number except the first. "1,,2" fails, and so does "1, 2",
        // because the blank is not a digit.
        if ((i && *p++ != ',') || !parse_number(p, v)) return false;
        out[i] = uint32_t(v);
    }
    return *p == '\0';
}

bool even_ram(uint32_t v) { return v % 2 == 0 && v <= kRamLast; }

// ALIGN_B and ALIGN_C need just 4-byte alignment, while GATE must also lie inside RAM, since the
// poll reads a word there. The watchdog may be neither 0 nor above the last frame: with LAST_FRAME
// 600, 1 to 600 pass. FREE_A and FREE_B are not checked.
bool clock_valid(const uint32_t c[12])
{
    return even_ram(c[WATCH_A]) && c[ALIGN_B] % 4 == 0 && c[ALIGN_C] % 4 == 0 && c[GATE] % 4 == 0 &&
           c[GATE] <= kRamLast && even_ram(c[WATCH_D]) && even_ram(c[WATCH_E]) && c[LIMIT_16] <= 0xFFFF &&
           c[LAST_FRAME] >= 1 && c[LAST_FRAME] <= 60000 && c[WATCHDOG] != 0 && c[WATCHDOG] <= c[LAST_FRAME] &&
           c[SHIFT] <= 31;
}

// The file holds 8 magic bytes, a little-endian 32-bit count and one byte per frame, so 600 frames
// make 612 bytes. Size, magic and count must each agree with the route before the bytes are taken
// over.
bool read_contexts(const char* path, uint32_t frames)
{
    std::vector<uint8_t> bytes;
    if (psx::read_file_bounded(path, 12 + uint64_t(frames), bytes, nullptr) != psx::FileReadStatus::Ok) return false;
    static const char kMagic[8] = {'P', 'S', 'X', 'C', 'T', 'X', '1', 0};
    if (bytes.size() != 12 + size_t(frames) || std::memcmp(bytes.data(), kMagic, 8) != 0) return false;
    const uint32_t count = uint32_t(bytes[8]) | uint32_t(bytes[9]) << 8 | uint32_t(bytes[10]) << 16 |
                           uint32_t(bytes[11]) << 24;
    if (count != frames) return false;
    s.contexts.assign(bytes.begin() + 12, bytes.end());
    return input_update_set_contexts(s.contexts.data());
}

// Plain digits with no 0x form, unlike parse_number. Testing the limit after each digit keeps v
// far from the 64-bit range, so long input cannot wrap around.
bool parse_decimal(const char*& p, uint32_t& out)
{
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    out = uint32_t(v);
    return true;
}

bool read_decisions(const char* path)
{
    std::string text;
    if (psx::read_file_bounded(path, 1 << 16, text, nullptr) != psx::FileReadStatus::Ok) return false;
    const size_t first_end = text.find('\n');
    if (first_end == std::string::npos) return false;
    const std::string first = text.substr(0, first_end);
    // The header picks the highest open value a line may carry, 1 or 3; 0 marks an unknown header.
    const uint32_t open_max = first == "PSX-UPDATE-DECISIONS1" ? 1 : first == "PSX-UPDATE-DECISIONS2" ? 3 : 0;
    if (!open_max) return false;
    s.decisions.clear();
    size_t at = first_end + 1;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline, and a file that ends in one yields no empty line
        // after it. A blank line in between fails the parse.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const char* p = line.c_str();
        Decision d{};
        if (!parse_decimal(p, d.frame) || *p++ != ' ' || !parse_decimal(p, d.open) || *p != '\0') return false;
        // Frames must rise strictly, so "10 1" followed by "10 0" is refused and a poll finds at
        // most one decision for its frame.
        if (s.decisions.size() >= kDecisionsMax || d.open > open_max || d.frame > s.clock[LAST_FRAME] ||
            (!s.decisions.empty() && d.frame <= s.decisions.back().frame))
            return false;
        s.decisions.push_back(d);
    }
    return true;
}

// A refresh opens (2) and closes (3) on consecutive frames, and only under the refresh guard.
bool decisions_valid()
{
    const std::vector<Decision>& d = s.decisions;
    for (size_t i = 0; i < d.size(); ++i) {
        if (!s.refresh_guard) {
            if (d[i].open > OPEN_ADVANCE) return false;
            continue;
        }
        if (d[i].open == REFRESH_OPEN &&
            (i + 1 == d.size() || d[i + 1].open != REFRESH_CLOSE || d[i + 1].frame != d[i].frame + 1))
            return false;
        // The mirror of the test above, needed because a close without an open before it would
        // otherwise pass.
        if (d[i].open == REFRESH_CLOSE && (i == 0 || d[i - 1].open != REFRESH_OPEN || d[i - 1].frame + 1 != d[i].frame))
            return false;
    }
    return true;
}

// Reads the companion settings in the order they depend on each other: the mask needs the
// contexts, the guard needs the mask, and decisions_valid needs to know about the guard. An unset
// variable is skipped; a bad one fails the whole configuration.
bool optional_settings()
{
    if (const char* path = std::getenv("PSX_INPUT_UPDATE_CONTEXTS"))
        if (!read_contexts(path, uint32_t(s.words.size()))) return false;
    if (const char* mask = std::getenv("PSX_INPUT_UPDATE_PROTECTED_RAW_MASK")) {
        const char* p = mask;
        uint64_t v = 0;
        // The text must be one number from 1 to 0xFFFF with nothing after it; a mask of 0 would
        // cover no button.
        if (s.contexts.empty() || !parse_number(p, v) || *p || v < 1 || v > 0xFFFF) return false;
        s.protected_mask_on = true;
        s.protected_mask = uint16_t(v);
    }
    if (const char* predictor = std::getenv("PSX_INPUT_UPDATE_PREDICTOR")) {
        if (std::strcmp(predictor, "previous-accept") != 0) return false;
        s.previous_accept = true;
    }
    if (const char* guard = std::getenv("PSX_INPUT_UPDATE_REFRESH_GUARD")) {
        uint32_t g[4];
        if (!s.protected_mask_on || !parse_list(guard, g, 4)) return false;
        for (const uint32_t v : {g[0], g[2], g[3]})
            if (v % 2 || v > 0x1FFFFE) return false;
        if (g[1] % 4) return false;
        s.refresh_guard = true;
    }
    if (const char* path = std::getenv("PSX_INPUT_UPDATE_DECISIONS"))
        if (!read_decisions(path)) return false;
    return decisions_valid();
}

// Assembles a little-endian word. It yields 0 when there is no RAM or the word runs past its end,
// and the poll takes a gate of 0 as open.
uint32_t ram_u32(uint32_t offset)
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram || offset + 4 > memory_get_ram_bytes()) return 0;
    return uint32_t(ram[offset]) | uint32_t(ram[offset + 1]) << 8 | uint32_t(ram[offset + 2]) << 16 |
           uint32_t(ram[offset + 3]) << 24;
}

void log_line(const char* line)
{
    if (!s.log) return;
    // Flushed line by line, so the log reaches up to the last poll even if the process ends
    // abruptly.
    if (std::fputs(line, s.log) < 0 || std::fflush(s.log) != 0) update_fail("log flush");
}

uint16_t current_word()
{
    const InputUpdateReplay& u = input_update_state();
    // 0xFFFF is the neutral word, since a digital pad reports a held button as a 0 bit. It also
    // stands in once the words have run out.
    return u.accepted < u.total ? u.words[u.accepted] : 0xFFFF;
}

// Whether a pending word has moved off the current update or the frame is not after the last decision.
bool decision_out_of_order(uint64_t frame)
{
    const InputUpdateReplay& u = input_update_state();
    return (u.previous_advance && u.expected != int32_t(current_word())) || frame <= u.last_decision_frame;
}

// A refresh opens: the next update presses a protected button while the current one is neutral.
bool refresh_may_open()
{
    const InputUpdateReplay& u = input_update_state();
    // Two words must be left, the current one and the next, because both are looked at below.
    if (s.phase != PHASE_IDLE || !u.running || !s.protected_mask_on || u.accepted + 2 > u.total) return false;
    if (u.words[u.accepted] != 0xFFFF || !u.contexts || u.contexts[u.accepted] || u.contexts[u.accepted + 1])
        return false;
    return (u.words[u.accepted + 1] & s.protected_mask) != s.protected_mask && s.guard_words[0] == 0xFFFF &&
           s.guard_words[1] == 0xFFFF;
}

// Marks the shared record as failed, adds a log line if an advance was pending, and ends through
// update_fail, so callers need no return after it.
[[noreturn]] void latched_failure(uint64_t frame)
{
    InputUpdateReplay& u = input_update_state();
    u.failed = true;
    if (u.previous_advance && s.log) {
        std::fprintf(s.log, "{\"kind\":\"decision_failure\",\"decision_frame\":%llu,\"observed_open\":0,\"accepted\":%u}\n",
                     (unsigned long long)frame, u.accepted);
        std::fflush(s.log);
    }
    update_fail("poll/acceptance phase mismatch");
}

}  // namespace

extern "C" {

int update_configure(const DebugRouteFile::Step* steps, uint32_t step_count, uint32_t frame_count)
{
    const char* clock = std::getenv("PSX_INPUT_UPDATE_CLOCK");
    if (!clock) return 1;
    InputUpdateReplay& u = input_update_state();
    // A second configuration is refused before anything is cleared, so a replay already in place
    // keeps its state.
    if (s.enabled || u.running) return 0;
    s = Replay{};
    u = InputUpdateReplay{};
    if (!parse_list(clock, s.clock, 12) || !clock_valid(s.clock)) return 0;
    // Spreads each step over its frames, stopping at frame_count. Steps of 3 frames 0xFFFF and 2
    // frames 0xBFFF with frame_count 5 give FFFF FFFF FFFF BFFF BFFF.
    for (uint32_t i = 0; i < step_count && s.words.size() < frame_count; ++i)
        for (int32_t n = 0; n < steps[i].frames && s.words.size() < frame_count; ++n) s.words.push_back(steps[i].buttons);
    // A longer route was cut by the loops above, but a shorter one is refused. The first two words
    // must also be neutral.
    if (s.words.size() != frame_count || frame_count < 2 || s.words[0] != 0xFFFF || s.words[1] != 0xFFFF) return 0;
    u.words = s.words.data();
    u.total = uint32_t(s.words.size());
    if (!optional_settings()) {
        // Cleared first, because its words pointer refers to the vector that the next line
        // releases.
        u = InputUpdateReplay{};
        s = Replay{};
        return 0;
    }
    // Set last, so polls keep returning the live buttons until the settings have been accepted.
    s.enabled = true;
    return 1;
}

int update_replay_enabled(void) { return s.enabled ? 1 : 0; }
uint32_t update_replay_last_frame(void) { return s.clock[LAST_FRAME]; }
uint32_t update_replay_watchdog(void) { return s.clock[WATCHDOG]; }
void update_replay_set_log(FILE* log) { s.log = log; }

uint32_t debug_server_update_poll(uint32_t port, uint32_t buttons, uint32_t pad_analog_mode)
{
    // Other ports get their live buttons back. With the replay enabled, pad 1's live word is not
    // used below.
    if (port != 0 || !s.enabled) return buttons;
    if (pad_analog_mode) update_fail("non-digital P1 poll");
    InputUpdateReplay& u = input_update_state();
    const uint64_t frame = s_frame_count;
    const uint32_t gate = ram_u32(s.clock[GATE]);
    uint32_t open = gate == 0 ? 1
                    : (s.previous_accept && gate == 1 && u.running && s.last_accept_frame + 1 == frame) ? 1
                                                                                                         : 0;
    bool measured = false;
    // A listed decision replaces what the gate word said for this frame; measured remembers that,
    // for the log.
    for (const Decision& d : s.decisions)
        if (d.frame == frame) {
            open = d.open;
            measured = true;
            break;
        }
    uint16_t word = 0xFFFF;
    if (open == REFRESH_CLOSE) {
        if (s.phase != PHASE_CONFIRMED || frame != s.phase_frame + 1) latched_failure(frame);
        if (u.running && u.accepted < u.total) {
            if (decision_out_of_order(frame)) latched_failure(frame);
            word = current_word();
            u.previous_advance = false;
            u.last_decision_frame = frame;
        }
        s.phase = PHASE_CLOSED;
    } else if (open == REFRESH_OPEN) {
        int16_t next = -1;
        if (!refresh_may_open() || !input_update_poll(frame, 1, &next)) latched_failure(frame);
        word = uint16_t(next);
        s.phase = PHASE_OPENED;
        s.phase_frame = frame;
    } else {
        if (s.phase != PHASE_IDLE || u.failed) latched_failure(frame);
        if (u.running && u.accepted < u.total) {
            int16_t next = -1;
            if (!input_update_poll(frame, int(open), &next)) latched_failure(frame);
            word = next < 0 ? 0xFFFF : uint16_t(next);
        }
    }
    // The gate is logged as read from RAM, even where a listed decision overrode it; the second
    // line then gives the value used.
    if (s.log) {
        char line[160];
        std::snprintf(line, sizeof line, "{\"kind\":\"poll\",\"frame\":%llu,\"accepted\":%u,\"gate\":%u,\"word\":%u}\n",
                      (unsigned long long)frame, u.accepted, gate, word);
        log_line(line);
        if (measured) {
            std::snprintf(line, sizeof line, "{\"kind\":\"measured_decision\",\"frame\":%llu,\"open\":%d}\n",
                          (unsigned long long)s_frame_count, int(open));
            log_line(line);
        }
    }
    return word;
}

void update_fail(const char* reason)
{
    const InputUpdateReplay& u = input_update_state();
    if (s.log) {
        // Written directly and not through log_line, which calls this function on a write error
        // and would recurse. The reason goes in unescaped, so it must contain no quotes or
        // backslashes.
        std::fprintf(s.log, "{\"kind\":\"failure\",\"frame\":%llu,\"accepted\":%u,\"reason\":\"%s\"}\n",
                     (unsigned long long)s_frame_count, u.accepted, reason);
        std::fflush(s.log);
        if (FILE* dump = input_route_observer_output("update-failure-access.jsonl")) {
            const uint32_t watched[4] = {s.clock[WATCH_A], s.clock[GATE], s.clock[WATCH_D], s.clock[WATCH_E]};
            debug_server_dump_watched_writes(dump, watched, 4);
            std::fclose(dump);
        }
    }
    std::fprintf(stderr, "accepted-update replay failed: %s\n", reason);
    // Flushed here so that the output does not depend on how the halt ends the process.
    std::fflush(stdout);
    std::fflush(stderr);
    psx_halt_silent(4, reason);
}

void update_replay_reset_for_tests(void)
{
    // Closed before the record is reset, since the reset drops the pointer to it.
    if (s.log) std::fclose(s.log);
    s = Replay{};
    input_update_state() = InputUpdateReplay{};
}

}  // extern "C"
