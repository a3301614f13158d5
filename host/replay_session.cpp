/*
 * Records player 1's input at each frame boundary into a replay file, and plays such files back
 * while comparing the machine with the recorded digests. s_state drives it all:
 * replay_session_boundary passes each boundary to armed_step, record_step or play_step, and these
 * move the state on. A recording or playback that starts from an anchor state first waits for the
 * host to deliver or load it (ARMED, WAITING_LOAD), while one from power-on starts at once. A
 * finished recording is composed in memory, written and read back; a finished playback undoes its
 * settings and cards and leaves a verdict. The shared state has no lock, so the calls have to come
 * from one thread.
 */
#include "host/replay_session.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/replay_host.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "runtime/savestate/route_container.h"

namespace {

using namespace route_file;

// At 60 frames a second this is about 4 hours 37 minutes. The input buffer for all of it is
// allocated when a recording starts.
constexpr uint32_t kMaxFrames = 1000000;
// Digests at frames 0, 60, 120 up to 999960 make 16667, so a recording of full length fits with
// one entry to spare.
constexpr uint32_t kMaxDigests = 16668;
// armed_step drops the recording when the anchor image is larger than this.
constexpr uint32_t kMaxAnchorBytes = 8388608;
constexpr uint32_t kDigestEvery = 60;
// At 60 frames a second a power-on recording gets a fresh partial copy every 30 seconds.
constexpr uint32_t kPartialEvery = 1800;

// The frame is the number of inputs already given when the digest was taken, so 0 means before the
// first input. In the file the five fields are stored in this order as 32-bit words, and in a
// parts mask core is bit 0, av bit 1, aux bit 2 and ext bit 3.
struct Digest {
    uint32_t frame, core, av, aux, ext;
};

// record_step compares these with memcmp, so the struct must stay free of padding bytes; the
// present fields fill exactly 6 bytes.
struct FrameWord {
    uint16_t buttons;
    uint8_t axes[4];  // record order
};

// One recording in progress. The end_ fields are refreshed at each recorded boundary, so the
// recording can be closed at the latest one without asking the machine again.
struct Recording {
    std::string path;
    // Stays -1 for a recording to a given path; it only selects the wording of the saved message.
    int slot = -1;
    bool power_on = false;
    std::vector<uint8_t> cards;
    // Bit 0 stands for the first card and bit 1 for the second; the cards buffer has room for both
    // whatever the mask says.
    uint32_t card_mask = 0;
    std::vector<uint8_t> anchor;
    InputRouteHeader identity{};
    std::string settings, product;
    std::vector<FrameWord> words;
    // frames counts the stored input words, steps the runs of equal words among them. After the
    // boundary with index f has stored its word, frames is f + 1 while end_frame is still f.
    uint32_t frames = 0, steps = 0;
    std::vector<Digest> digests;
    std::vector<uint32_t> thumb;
    bool thumb_captured = false;
    uint32_t end_frame = 0;
    uint64_t end_cycle = 0;
    std::vector<uint8_t> end_ram;
    std::time_t started = 0;
    // Set by the toggle and acted on at a later boundary, where the end state can be sampled.
    bool stop = false;
};

// One playback and its findings. It outlives the end of the playback, because the result queries
// and the verdict read from it.
struct Playback {
    std::string path;
    bool power_on = false, cross_platform = false;
    std::string rec_pin, play_pin, rec_exe, play_exe, rec_platform, play_platform, rec_codegen, play_codegen;
    std::vector<DualShockStep> steps;
    // step_left is how many more frames the step at step_index lasts, counting the next one to be
    // played.
    uint32_t step_count = 0, step_index = 0, step_left = 0;
    uint32_t total = 0, played = 0;
    std::vector<Digest> digests;
    uint32_t next_digest = 0;
    // Becomes true once the player has let go of the controller; until then live input cannot stop
    // the playback.
    bool takeover = false;
    RouteCheckpoint end{};
    bool diverged = false;
    // The frame and parts belong to the first mismatch; later ones do not change them.
    uint32_t divergence_frame = 0, divergence_parts = 0, digests_checked = 0;
    bool end_reached = false;
    uint64_t end_cycle = 0, recorded_end_cycle = 0;
    uint32_t differing_pages = 0;
    // Each flag marks something end_playback has to undo.
    bool settings_switched = false, cards_installed = false;
    std::vector<uint8_t> anchor, cards;
};

int s_state = replay_state::IDLE;
int s_last_result = replay_result::INCOMPLETE;
std::string s_verdict_path;
// Holds a recording in the ARMED and RECORDING states and is null otherwise.
std::unique_ptr<Recording> s_rec;
// Created up front and replaced but never emptied, so the query functions can read it before the
// first playback.
std::unique_ptr<Playback> s_play = std::make_unique<Playback>();
bool s_exit_registered = false;

void osd(const char* text, int ms) { replay_host_osd(text, ms); }

template <typename... A>
std::string format(const char* fmt, A... args)
{
    // Longer text is cut at 2047 bytes.
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

void register_exit()
{
    // atexit runs a function once for each registration, so a second replay must not register it
    // again.
    if (s_exit_registered) return;
    s_exit_registered = true;
    std::atexit(replay_session_shutdown);
}

// ---- writing a file -------------------------------------------------------

void put32(std::string& out, uint32_t v)
{
    // Lowest byte first whatever the byte order of the machine: 60 becomes 3C 00 00 00.
    for (int i = 0; i < 4; ++i) out += char(uint8_t(v >> (8 * i)));
}

// Appends a tag, the payload length, the payload and zero bytes up to the next multiple of 4. The
// stored length leaves out the padding: a payload of 5 bytes is stored with length 5 and followed
// by 3 zeros, one of 8 gets none.
void put_entry(std::string& out, uint32_t tag, const void* payload, uint32_t length)
{
    put32(out, tag);
    put32(out, length);
    out.append(static_cast<const char*>(payload), length);
    out.append((4 - length % 4) % 4, '\0');
}

void put_text(std::string& out, uint32_t tag, const char* text) { put_entry(out, tag, text, uint32_t(std::strlen(text))); }

// "Title · m:ss · YYYY-MM-DD HH:MM", at most 96 bytes, cut at a UTF-8 boundary.
std::string replay_name(const Recording& r)
{
    std::string title = replay_host_game_title();
    if (title.empty()) title = "Replay";
    int rate = replay_host_frame_rate();
    // Keeps the division below from dividing by zero when the host has no usable rate.
    if (rate <= 0) rate = 60;
    // 5430 frames at 60 a second are 90 seconds, shown as 1:30.
    const uint32_t secs = r.end_frame / uint32_t(rate);
    char when[32] = {};
    std::tm tm{};
    localtime_r(&r.started, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    const std::string suffix = format(" \xC2\xB7 %u:%02u \xC2\xB7 %s", secs / 60, secs % 60, when);
    // The suffix begins with a space, which is dropped when no title goes before it.
    if (suffix.size() >= 96) return suffix.substr(1, 96);
    // Sizes are in bytes: with a time such as 1:30 the suffix takes 28, which leaves 68 for the
    // title. If the first byte cut off is a UTF-8 continuation byte (10xxxxxx), the loop steps
    // back to the start of that character so that no half character stays.
    size_t keep = std::min(title.size(), 96 - suffix.size());
    while (keep > 0 && keep < title.size() && (uint8_t(title[keep]) & 0xC0) == 0x80) --keep;
    return title.substr(0, keep) + suffix;
}

// Accepts ASCII from space to tilde and line feeds; an empty text passes.
bool printable_or_lf(const std::string& s)
{
    for (char c : s)
        if (c != '\n' && (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E)) return false;
    return true;
}

// Builds the whole file in memory; null or the reason.
const char* compose(const Recording& r, std::string& out, uint32_t* digest_count)
{
    // end_frame, not frames, is the length: input given after the last sampled boundary has no
    // known end state and is left out.
    const uint32_t n = r.end_frame;
    auto cp = std::make_unique<RouteCheckpoint>();
    route_checkpoint_compute(cp.get(), n, r.end_cycle, r.end_ram.data());
    const std::string name = replay_name(r);
    // A digest taken at the final boundary, with frame equal to n, still counts; play_step
    // compares it before it ends the playback.
    uint32_t digests = 0;
    for (const Digest& d : r.digests)
        if (d.frame <= n) ++digests;
    *digest_count = digests;

    if (n < 1 || n > kMaxFrames) return "frame count";
    if (r.words.empty()) return "record layout";
    // A replay starts either from an anchor or from power-on, never both.
    if (!r.anchor.empty() && r.power_on) return "replay anchor and power-on";
    if (r.power_on && (r.card_mask > 3 || (r.card_mask && r.cards.empty()))) return "replay cards";
    if (r.product.size() > 1024) return "replay product length";
    if (!printable_or_lf(r.product)) return "replay product byte";
    if (r.settings.size() > 4096) return "replay settings length";
    // Only control bytes are refused. Bytes of 0x80 and above pass, as the dots in the name and
    // many titles need them.
    for (char c : name)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) return "replay name";
    if (name.empty() || name.size() > 96) return "replay name";

    std::string ext;
    const InputRouteHeader& id = r.identity;
    put_text(ext, TAG_BUILD_PIN, id.build_pin);
    put_text(ext, TAG_DISC_SERIAL, id.disc_serial);
    put_text(ext, TAG_BIOS_STEM, id.bios_stem);
    put_text(ext, TAG_BOOT_MODE, id.boot_mode);
    // The kind goes in byte 0, three zero bytes follow, and the 32-byte digest starts at byte 4.
    uint8_t dd[36] = {id.disc_digest_kind};
    std::memcpy(dd + 4, id.disc_digest, 32);
    put_entry(ext, TAG_DISC_DIGEST, dd, 36);
    if (r.power_on) {
        const uint32_t zero = 0;
        put_entry(ext, TAG_REPLAY_POWER_ON, &zero, 4);
        std::string cards;
        // The mask comes first, then just the cards it names, packed together. With mask 2 the
        // second card follows the mask directly, so a reader must use the mask to place the
        // images.
        put32(cards, r.card_mask);
        for (uint32_t c = 0; c < 2; ++c)
            if (r.card_mask & (1u << c))
                cards.append(reinterpret_cast<const char*>(r.cards.data()) + size_t(c) * CARD_BYTES, CARD_BYTES);
        put_entry(ext, TAG_REPLAY_CARDS, cards.data(), uint32_t(cards.size()));
        if (!r.product.empty()) put_text(ext, TAG_REPLAY_PRODUCT, r.product.c_str());
    } else {
        put_entry(ext, TAG_REPLAY_ANCHOR, r.anchor.data(), uint32_t(r.anchor.size()));
    }
    if (!r.settings.empty()) put_text(ext, TAG_REPLAY_SETTINGS, r.settings.c_str());
    if (digests) {
        std::string d;
        // The count comes before the entries of 20 bytes each; playback skips these 4 bytes when
        // it seeks to the list.
        put32(d, digests);
        for (const Digest& e : r.digests) {
            if (e.frame > n) continue;
            for (uint32_t v : {e.frame, e.core, e.av, e.aux, e.ext}) put32(d, v);
        }
        put_entry(ext, TAG_REPLAY_DIGESTS, d.data(), uint32_t(d.size()));
    }
    // A power-on recording never captures a thumbnail, as only armed_step does so.
    if (!r.power_on && r.thumb_captured) {
        std::string t;
        t += char(THUMB_W & 0xFF);
        t += char(THUMB_W >> 8);
        t += char(THUMB_H & 0xFF);
        t += char(THUMB_H >> 8);
        // The top byte of each pixel is forced to 255 whatever the host delivered.
        for (uint32_t px : r.thumb) put32(t, px | 0xFF000000u);
        put_entry(ext, TAG_REPLAY_THUMB, t.data(), uint32_t(t.size()));
    }
    put_text(ext, TAG_REPLAY_NAME, name.c_str());
    // The end marker holds the frame count, lowest byte first, then the marker kind; the remaining
    // three bytes are zero.
    uint8_t marker[8] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), MARKER_END};
    put_entry(ext, TAG_MARKER, marker, 8);
    // The checkpoint goes out as the raw bytes of the struct, so a change to its layout changes
    // the file format.
    put_entry(ext, TAG_CHECKPOINT, cp.get(), sizeof(RouteCheckpoint));
    if (ext.size() > MAX_EXTENSION) return "extension size";

    out.clear();
    // Each frame takes 12 bytes: 4 for the number, 2 for the buttons, 4 for the axes and 2 of
    // padding.
    out.reserve(HEADER_BYTES + ext.size() + size_t(n) * 12);
    out.append(MAGIC_V3, 8);
    put32(out, 3);
    put32(out, 12);
    put32(out, n);
    put32(out, 0);
    put32(out, uint32_t(ext.size()));
    out += ext;
    for (uint32_t i = 0; i < n; ++i) {
        const FrameWord& w = r.words[i];
        // Frame numbers in the file start at 1, so the word at index 0 is stored as frame 1.
        put32(out, i + 1);
        out += char(w.buttons & 0xFF);
        out += char(w.buttons >> 8);
        out.append(reinterpret_cast<const char*>(w.axes), 4);
        out.append(2, '\0');
    }
    return nullptr;
}

// Working space for the reader, sized for its maximum counts. The vectors can throw when memory
// runs out, so callers create it inside a try block.
struct ReaderArrays {
    std::vector<DualShockStep> steps = std::vector<DualShockStep>(MAX_STEPS);
    std::vector<RouteMarker> markers = std::vector<RouteMarker>(MAX_MARKERS);
    std::vector<RouteCheckpoint> checkpoints = std::vector<RouteCheckpoint>(MAX_CHECKPOINTS);
    InputRouteHeader header{};
    ReplayExtensions ext{};
};

// Reads a replay file; null or the reason.
const char* read_replay(const char* path, ReaderArrays& a, FILE** keep = nullptr)
{
    FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return "cannot open the file";
    const char* r = input_route_v3_read_ex(f, &a.header, a.steps.data(), a.markers.data(), a.checkpoints.data(), &a.ext);
    // The file stays open only on success and when the caller asked for it; the caller must then
    // close it. In all other cases it is closed here.
    if (keep && !r) *keep = f;
    else std::fclose(f);
    return r;
}

// Writes the recording to a file that must not exist yet, then reads it back.
const char* write_recording(const Recording& r, const std::string& path, bool replace)
{
    std::string bytes;
    uint32_t digests = 0;
    if (const char* why = compose(r, bytes, &digests)) return why;
    psx::AtomicWriteOptions options;
    // A finished recording never overwrites a file, even one that appeared after the path was
    // checked. Partial copies pass replace, as each one takes the place of the last.
    options.no_replace = !replace;
    options.mode = 0644;
    std::string error;
    const std::string_view piece(bytes);
    if (!psx::atomic_write_file(path, std::span<const std::string_view>(&piece, 1), options, &error))
        return "the file already exists or cannot be created";
    std::unique_ptr<ReaderArrays> a;
    try {
        a = std::make_unique<ReaderArrays>();
    } catch (...) {
        // The file is already on disk here but cannot be verified, so it is removed, as after a
        // failed check below.
        std::remove(path.c_str());
        return "cannot reopen the replay";
    }
    // Copied into storage that outlives the reader arrays, so the returned pointer stays valid
    // until the next such failure on the same thread.
    static thread_local std::string reason;
    if (const char* why = read_replay(path.c_str(), *a)) {
        std::remove(path.c_str());
        reason = why;
        return reason.c_str();
    }
    // Compares the counts, lengths and start mode the reader found with what was meant to be
    // written. A power-on replay must show no anchor, an anchored one no cards.
    const bool same = a->header.frame_count == r.end_frame &&
                      a->ext.anchor_length == (r.power_on ? 0u : uint32_t(r.anchor.size())) &&
                      a->ext.digest_count == digests && a->ext.power_on == (r.power_on ? 1u : 0u) &&
                      a->ext.card_mask == (r.power_on ? r.card_mask : 0u);
    if (!same) {
        std::remove(path.c_str());
        return "the replay does not read back identically";
    }
    return nullptr;
}

std::string file_label(const std::string& path)
{
    std::string name = path;
    const size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    // The extension has 7 characters; asking for at least 8 keeps a file named just .psxrpl from
    // getting an empty label.
    if (name.size() >= 8 && name.compare(name.size() - 7, 7, ".psxrpl") == 0) name.resize(name.size() - 7);
    return name;
}

void finish_recording()
{
    // The session is idle and the recording taken out of s_rec before saving starts, so a failed
    // save ends the recording as well and is not tried again.
    s_state = replay_state::IDLE;
    std::unique_ptr<Recording> r = std::move(s_rec);
    if (!r) return;
    // After the first boundary frames is 1 but end_frame is still 0, so a recording closed then
    // holds no complete frame. One closed at the second boundary is saved with 1 frame.
    if (r->end_frame == 0 || r->frames == 0) {
        osd("Replay not saved: nothing was recorded", 2000);
        return;
    }
    if (const char* why = write_recording(*r, r->path, false)) {
        const std::string msg = format("Replay not saved: %s", why);
        osd(msg.c_str(), 2200);
        std::fprintf(stderr, "replay: %s (%s)\n", msg.c_str(), r->path.c_str());
        return;
    }
    // The partial copy goes only once the full file is written and checked; after a failed save it
    // stays as the last usable copy.
    if (r->power_on) {
        char partial[1100];
        if (replay_session_partial_path(r->path.c_str(), partial, sizeof partial)) std::remove(partial);
    }
    const std::string msg = r->slot >= 0 ? format("Replay saved: slot %d", r->slot + 1)
                                         : format("Replay saved: %s", file_label(r->path).c_str());
    osd(msg.c_str(), 2200);
    std::printf("replay_recorded: path=%s frames=%u steps=%u\n", r->path.c_str(), r->end_frame, r->steps);
    std::fflush(stdout);
}

// Saves everything up to the current boundary under the partial name, as a replay that is complete
// in itself. A failure is only logged and the recording goes on.
void write_partial(const Recording& r)
{
    char partial[1100];
    if (!replay_session_partial_path(r.path.c_str(), partial, sizeof partial)) return;
    if (const char* why = write_recording(r, partial, true)) {
        std::fprintf(stderr, "replay: partial copy not written: %s (%s)\n", why, partial);
        return;
    }
    std::printf("replay_partial: path=%s frames=%u\n", partial, r.end_frame);
    std::fflush(stdout);
}

// Each refusal comes before s_rec and s_state are touched, so a failed start leaves the session
// idle. The last fallible step, the anchor request or the card capture, comes before the recording
// is handed over.
bool start_recording(const char* path, int slot, bool power_on)
{
    if (s_state != replay_state::IDLE) return false;
    char reason[256] = {};
    auto refuse = [&](const char* why) {
        const std::string msg = format("Replay not recorded: %s", why);
        osd(msg.c_str(), 2200);
        return false;
    };
    if (power_on && !replay_host_at_power_on()) return refuse("a replay from power-on must start at boot");
    if (!replay_host_can_record(reason, sizeof reason)) return refuse(reason);
    auto r = std::make_unique<Recording>();
    if (!replay_host_identity(&r->identity, reason, sizeof reason)) return refuse(reason);
    // Everything that record_step fills is allocated here, so running out of memory is reported at
    // the start and not in the middle of a recording.
    try {
        r->words.resize(kMaxFrames);
        r->end_ram.resize(RAM_HASHED);
        r->digests.reserve(kMaxDigests);
        r->thumb.resize(THUMB_W * THUMB_H);
        if (power_on) r->cards.assign(2 * size_t(CARD_BYTES), 0);
    } catch (...) {
        return refuse("out of memory");
    }
    r->path = path;
    r->slot = slot;
    r->power_on = power_on;
    // Room for the 4096 bytes compose accepts and the terminator; the product buffer below follows
    // the same rule with 1024.
    char settings[4097];
    if (power_on) {
        if (!replay_host_cards_capture(r->cards.data(), &r->card_mask)) return refuse("the memory cards cannot be read");
        replay_host_settings_capture(settings, sizeof settings);
        r->settings = settings;
        s_last_result = replay_result::INCOMPLETE;
        char product[1025];
        replay_host_product(product, sizeof product);
        r->product = product;
        // Called after the cards and settings were captured, so both show the machine before its
        // first recorded frame.
        replay_host_power_on_begin();
        r->started = std::time(nullptr);
        s_rec = std::move(r);
        s_state = replay_state::RECORDING;
        register_exit();
        osd("Recording replay from power-on", 1600);
        std::printf("replay_recording: path=%s power_on=1 cards=%u\n", path, s_rec->card_mask);
        std::fflush(stdout);
        return true;
    }
    // The anchor arrives later: the session stays ARMED until armed_step can take the image. The
    // settings are captured now, together with the request.
    if (!replay_host_request_anchor()) return refuse("out of memory");
    replay_host_settings_capture(settings, sizeof settings);
    r->settings = settings;
    s_last_result = replay_result::INCOMPLETE;
    s_rec = std::move(r);
    s_state = replay_state::ARMED;
    register_exit();
    return true;
}

// Accepts a path of 1 to 1023 bytes at which no readable file exists.
bool path_usable(const char* path)
{
    if (!path || !*path || std::strlen(path) >= 1024) return false;
    if (FILE* f = psx::fopen_file_for_reading(path, false, nullptr)) {
        std::fclose(f);
        return false;
    }
    return true;
}

// The recording step of one frame boundary; 1 when the outputs hold player 1's input.
int record_step(uint16_t buttons, const uint8_t sticks[4], uint16_t* out_buttons, uint8_t out_sticks[4])
{
    Recording& r = *s_rec;
    // The number of inputs stored so far, and so the index of the frame that starts now.
    const uint32_t f = r.frames;
    // The end state is sampled before anything else, because the recording may close at this
    // boundary, write a partial copy from it, or be closed by the shutdown before the next one.
    r.end_frame = f;
    r.end_cycle = replay_host_cycle();
    std::memcpy(r.end_ram.data(), replay_host_ram(), RAM_HASHED);
    if (f % kDigestEvery == 0 && r.digests.size() < kMaxDigests) {
        uint32_t d[4];
        // A digest the host cannot deliver is left out; playback goes by the frame numbers, so
        // gaps do no harm.
        if (replay_host_state_digest(d)) r.digests.push_back(Digest{f, d[0], d[1], d[2], d[3]});
    }
    if (r.stop) {
        finish_recording();
        return 0;
    }
    if (r.power_on && f > 0 && f % kPartialEvery == 0) write_partial(r);
    // The two axes of each stick change places: sticks 10, 20, 30, 40 are stored as 20, 10, 40,
    // 30. play_step swaps them back.
    const FrameWord w{buttons, {sticks[1], sticks[0], sticks[3], sticks[2]}};
    // A step is a run of equal words, so inputs A, A, B make two steps. Frame 0 is tested first
    // because it has no word before it.
    const bool new_step = f == 0 || std::memcmp(&w, &r.words[f - 1], sizeof w) != 0;
    // The step limit matches the size of the reader's step array; a longer recording could not be
    // read back. An unchanged input adds no step and may go on.
    if (f >= kMaxFrames || (new_step && r.steps >= MAX_STEPS)) {
        osd("Replay stopped: length limit reached", 2200);
        finish_recording();
        return 0;
    }
    r.words[f] = w;
    ++r.frames;
    if (new_step) ++r.steps;
    *out_buttons = buttons;
    // The game receives exactly the input that was stored, unswapped.
    std::memcpy(out_sticks, sticks, 4);
    return 1;
}

int armed_step(uint16_t buttons, const uint8_t sticks[4], uint16_t* out_buttons, uint8_t out_sticks[4])
{
    uint8_t* image = nullptr;
    size_t size = 0;
    const int got = replay_host_take_anchor(&image, &size);
    // The image is not ready: the session stays ARMED and live input stays in use.
    if (got == 0) return 0;
    // The image belongs to this function from here on and is freed on every way out.
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(image, &std::free);
    if (got < 0 || !image || size == 0 || size > kMaxAnchorBytes) {
        s_rec.reset();
        s_state = replay_state::IDLE;
        osd("Replay not recorded: the anchor state could not be saved", 2400);
        return 0;
    }
    // A cancelled recording is dropped only after the image has been collected, so the pending
    // anchor request does not stay behind in the host.
    if (s_rec->stop) {
        s_rec.reset();
        s_state = replay_state::IDLE;
        osd("Replay cancelled", 1200);
        return 0;
    }
    s_rec->anchor.assign(image, image + size);
    s_state = replay_state::RECORDING;
    s_rec->frames = s_rec->steps = 0;
    s_rec->thumb_captured = replay_host_thumb(s_rec->thumb.data()) != 0;
    s_rec->started = std::time(nullptr);
    osd("Recording replay", 1200);
    std::printf("replay_recording: path=%s\n", s_rec->path.c_str());
    std::fflush(stdout);
    // This same boundary becomes frame 0, so its digest and input are recorded at once.
    return record_step(buttons, sticks, out_buttons, out_sticks);
}

// ---- playback -------------------------------------------------------------

const char* kResultNames[] = {"incomplete", "in_sync", "diverged", "stopped_by_input", "failed"};

// Mask 5 gives "core,aux" and mask 0 gives "none".
std::string parts_text(uint32_t mask)
{
    static const char* names[] = {"core", "av", "aux", "ext"};
    std::string out;
    for (int i = 0; i < 4; ++i)
        if (mask & (1u << i)) out += (out.empty() ? "" : ",") + std::string(names[i]);
    return out.empty() ? "none" : out;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        const uint8_t b = uint8_t(c);
        if (b < 0x20) out += format("\\u%04x", b);
        else if (c == '"' || c == '\\') (out += '\\') += c;
        else out += c;
    }
    return out + "\"";
}

void write_verdict(int result, const std::string& reason)
{
    if (s_verdict_path.empty()) return;
    const Playback& p = *s_play;
    // The second member of each pair is finished JSON: text must go through json_string, while
    // numbers, true, false and null go in bare.
    std::vector<std::pair<std::string, std::string>> f;
    f.emplace_back("schema", json_string("lumivane-replay-verdict/1"));
    f.emplace_back("result", json_string(kResultNames[result]));
    f.emplace_back("frames_played", std::to_string(p.played));
    f.emplace_back("frames_total", std::to_string(p.total));
    f.emplace_back("first_divergence_frame", p.diverged ? std::to_string(p.divergence_frame) : "null");
    f.emplace_back("divergence_parts", p.diverged ? json_string(parts_text(p.divergence_parts)) : "null");
    f.emplace_back("digests_checked", std::to_string(p.digests_checked));
    // These values exist only when playback got to its last frame; otherwise the keys are left
    // out.
    if (p.end_reached) {
        f.emplace_back("end_cycle", std::to_string(p.end_cycle));
        f.emplace_back("recorded_end_cycle", std::to_string(p.recorded_end_cycle));
        f.emplace_back("differing_ram_pages", std::to_string(p.differing_pages));
    }
    f.emplace_back("recorded_build", json_string(p.rec_pin));
    f.emplace_back("player_build", json_string(p.play_pin));
    f.emplace_back("recorded_exe_sha256", json_string(p.rec_exe));
    f.emplace_back("player_exe_sha256", json_string(p.play_exe));
    f.emplace_back("recorded_platform", json_string(p.rec_platform));
    f.emplace_back("player_platform", json_string(p.play_platform));
    f.emplace_back("recorded_codegen", json_string(p.rec_codegen));
    f.emplace_back("player_codegen", json_string(p.play_codegen));
    f.emplace_back("cross_platform", p.cross_platform ? "true" : "false");
    f.emplace_back("power_on", p.power_on ? "true" : "false");
    f.emplace_back("replay", json_string(p.path));
    f.emplace_back("reason", json_string(reason));
    std::string text = "{\n";
    for (size_t i = 0; i < f.size(); ++i)
        text += "  " + json_string(f[i].first) + ": " + f[i].second + (i + 1 < f.size() ? ",\n" : "\n");
    text += "}\n";
    // A verdict that cannot be written is skipped; automation sees its absence.
    psx::atomic_write_file(s_verdict_path, text, nullptr);
}

// The way out of every playback that has already switched the settings. It undoes the flagged
// changes and frees the large buffers but keeps the findings in s_play for the queries.
void end_playback(int result, const std::string& message)
{
    // Written first, while the playback is still untouched.
    write_verdict(result, message);
    Playback& p = *s_play;
    if (p.settings_switched) replay_host_settings_restore();
    if (p.cards_installed) replay_host_cards_restore();
    p.settings_switched = p.cards_installed = false;
    p.steps.clear();
    p.steps.shrink_to_fit();
    p.digests.clear();
    p.anchor.clear();
    p.anchor.shrink_to_fit();
    p.cards.clear();
    s_state = replay_state::IDLE;
    s_last_result = result;
    // The shutdown passes an empty message, which shows nothing.
    if (!message.empty()) osd(message.c_str(), 2400);
}

// Reports a playback that never started. It neither changes s_state nor restores anything, so it
// fits only before the settings are applied; after that end_playback must be used. The result 0
// lets callers return it directly.
int refuse_playback(const std::string& why)
{
    const std::string msg = "Replay not played: " + why;
    osd(msg.c_str(), 2600);
    std::fprintf(stderr, "replay: %s\n", msg.c_str());
    s_last_result = replay_result::FAILED;
    write_verdict(replay_result::FAILED, msg);
    return 0;
}

// Looks up a key in text made of key=value lines and cuts the value to max bytes. In
// "platform=a\ncodegen=b" the key codegen gives "b". A missing key gives an empty text, which
// callers treat as unknown.
std::string product_value(const std::string& text, const char* key, size_t max)
{
    const std::string want = std::string(key) + "=";
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        // Compared only at the start of a line, so a key that appears inside another line's value
        // does not match.
        if (text.compare(at, want.size(), want) == 0) return text.substr(at + want.size(), eol - at - want.size()).substr(0, max);
        at = eol + 1;
    }
    return {};
}

// Byte by byte with bit 0x20 ignored: ASCII letters match in either case.
bool equal_fold(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((uint8_t(a[i]) | 0x20) != (uint8_t(b[i]) | 0x20)) return false;
    return true;
}

int play_step(uint16_t buttons, const uint8_t sticks[4], uint16_t* out_buttons, uint8_t out_sticks[4])
{
    Playback& p = *s_play;
    // Compared before this frame's input is given, the same point at which record_step took the
    // digest.
    if (p.next_digest < p.digests.size() && p.digests[p.next_digest].frame == p.played) {
        // The index moves on even when the host cannot deliver a digest, or the list would wait at
        // this frame for good.
        const Digest& want = p.digests[p.next_digest++];
        uint32_t d[4];
        if (replay_host_state_digest(d)) {
            ++p.digests_checked;
            const uint32_t rec[4] = {want.core, want.av, want.aux, want.ext};
            uint32_t mask = 0;
            for (int i = 0; i < 4; ++i)
                if (d[i] != rec[i]) mask |= 1u << i;
            // A mismatch does not stop playback; the first one is kept for the verdict and the
            // rest are only counted as checked.
            if (mask && !p.diverged) {
                p.diverged = true;
                p.divergence_frame = p.played;
                p.divergence_parts = mask;
                std::printf("replay_diverged: frame=%u parts=%s core=%08x/%08x av=%08x/%08x aux=%08x/%08x "
                            "ext=%08x/%08x\n",
                            p.played, parts_text(mask).c_str(), d[0], rec[0], d[1], rec[1], d[2], rec[2], d[3], rec[3]);
                std::fflush(stdout);
            }
        }
    }
    if (p.played < p.total) {
        // No button is pressed (the pad reports pressed buttons as 0) and all axes lie between 80
        // and 176 around the centre, so slight stick drift does not count as input.
        const bool let_go = buttons == 0xFFFF && sticks[0] >= 80 && sticks[0] <= 176 && sticks[1] >= 80 &&
                            sticks[1] <= 176 && sticks[2] >= 80 && sticks[2] <= 176 && sticks[3] >= 80 &&
                            sticks[3] <= 176;
        // Input takes over only after the controller has been at rest once. A button still held
        // from starting the replay therefore does not end it.
        if (let_go) {
            p.takeover = true;
        } else if (p.takeover) {
            end_playback(replay_result::STOPPED_BY_INPUT, "Playback stopped: you have control");
            return 0;
        }
        const DualShockStep& s = p.steps[p.step_index];
        *out_buttons = s.buttons;
        // Undoes the axis swap made in record_step.
        out_sticks[0] = s.axes[1];
        out_sticks[1] = s.axes[0];
        out_sticks[2] = s.axes[3];
        out_sticks[3] = s.axes[2];
        ++p.played;
        // With steps lasting 2 and 3 frames, the first serves frames 0 and 1, and after frame 1
        // the index moves on with 3 left. It stays on the last step, so it never passes the end.
        if (--p.step_left == 0 && p.step_index + 1 < p.step_count) p.step_left = p.steps[++p.step_index].count;
        return 1;
    }
    // All inputs have been given and the machine stands at the final boundary, where the recording
    // sampled its end state.
    auto cp = std::make_unique<RouteCheckpoint>();
    route_checkpoint_compute(cp.get(), p.played, replay_host_cycle(), replay_host_ram());
    uint32_t pages = 0;
    for (uint32_t i = 0; i < PAGES; ++i)
        if (cp->page_hash[i] != p.end.page_hash[i]) ++pages;
    p.end_reached = true;
    p.end_cycle = cp->cycle;
    p.recorded_end_cycle = p.end.cycle;
    p.differing_pages = pages;
    // Needs the same cycle count as well as the same memory hash.
    const bool ram_equal = std::memcmp(cp->ram_sha256, p.end.ram_sha256, 32) == 0 && cp->cycle == p.end.cycle;
    // Bit 1, av, is masked out: a divergence with mask 2 alone can still end in sync, while mask 3
    // leaves bit 0 and cannot.
    const bool bad_divergence = p.diverged && (p.divergence_parts & ~2u) != 0;
    const bool in_sync = ram_equal && !bad_divergence;
    std::printf("replay_end: frames=%u result=%s cycle=%llu recorded_cycle=%llu differing_pages=%u "
                "digests_checked=%u first_divergence=%d divergence_parts=%s\n",
                p.played, in_sync ? "in_sync" : "out_of_sync", (unsigned long long)p.end_cycle,
                (unsigned long long)p.recorded_end_cycle, pages, p.digests_checked,
                p.diverged ? int(p.divergence_frame) : -1, p.diverged ? parts_text(p.divergence_parts).c_str() : "none");
    std::fflush(stdout);
    if (in_sync) {
        end_playback(replay_result::IN_SYNC, "Replay finished (in sync)");
    } else {
        // The unsigned difference wraps and the cast gives it back its sign: an end at 100 against
        // a recorded 130 gives -30.
        const long long delta = (long long)(p.end_cycle - p.recorded_end_cycle);
        end_playback(replay_result::DIVERGED, format("Replay finished (out of sync: %u RAM pages, cycle %+lld)", pages, delta));
    }
    return 0;
}

}  // namespace

extern "C" {

int replay_session_state(void) { return s_state; }
// ARMED and WAITING_LOAD are left out, because in these states no input is recorded or replaced
// yet.
int replay_session_owns_p1(void) { return s_state == replay_state::RECORDING || s_state == replay_state::PLAYING; }
int replay_session_rec_visible(uint64_t ms)
{
    // Shown for the first half of each second, so the sign blinks.
    return (s_state == replay_state::ARMED || s_state == replay_state::RECORDING) && ms % 1000 < 500;
}

int replay_session_toggle_record(void)
{
    if (s_state == replay_state::ARMED || s_state == replay_state::RECORDING) {
        // Only asks for the stop; the next boundary samples the end state and saves, or in the
        // ARMED state drops the recording once the anchor is there.
        s_rec->stop = true;
        return 1;
    }
    if (s_state == replay_state::WAITING_LOAD || s_state == replay_state::PLAYING) {
        osd("Replay playing: take over to record", 1800);
        return 0;
    }
    const int slot = replay_session_next_free_slot();
    if (slot < 0) {
        osd("No free replay slots", 2200);
        return 0;
    }
    char path[1024];
    if (!replay_session_slot_path(slot, path, sizeof path)) {
        osd("Replay not recorded: save states are not available", 2200);
        return 0;
    }
    return start_recording(path, slot, false) ? 1 : 0;
}

int replay_session_record_to(const char* path)
{
    if (!path_usable(path)) return 0;
    return start_recording(path, -1, false) ? 1 : 0;
}

int replay_session_record_power_on(const char* path)
{
    if (!path_usable(path)) return 0;
    return start_recording(path, -1, true) ? 1 : 0;
}

// Returns 1 when the outputs hold the input for this frame. On 0 they are left unwritten, so the
// caller has to go on with its own input.
int replay_session_boundary(uint16_t buttons, const uint8_t sticks[4], uint16_t* out_buttons, uint8_t out_sticks[4])
{
    switch (s_state) {
    case replay_state::ARMED: return armed_step(buttons, sticks, out_buttons, out_sticks);
    case replay_state::RECORDING: return record_step(buttons, sticks, out_buttons, out_sticks);
    case replay_state::WAITING_LOAD: {
        const int r = replay_host_take_load_result();
        if (r == 0) return 0;
        if (r < 0) {
            end_playback(replay_result::FAILED, "Replay not played: its anchor state does not load in this build");
            return 0;
        }
        // The boundary that reports the loaded anchor also plays frame 0, just as armed_step
        // records frame 0 at once.
        s_state = replay_state::PLAYING;
        return play_step(buttons, sticks, out_buttons, out_sticks);
    }
    case replay_state::PLAYING: return play_step(buttons, sticks, out_buttons, out_sticks);
    default: return 0;
    }
}

// Closes whatever is running, from the exit handler or a direct call. A recording is saved up to
// its last boundary, an armed one has nothing to save, and when idle nothing happens, so a
// repeated call does no harm.
void replay_session_shutdown(void)
{
    if (s_state == replay_state::ARMED) {
        s_rec.reset();
        s_state = replay_state::IDLE;
    } else if (s_state == replay_state::RECORDING) {
        finish_recording();
    } else if (s_state == replay_state::WAITING_LOAD || s_state == replay_state::PLAYING) {
        end_playback(replay_result::INCOMPLETE, "");
    }
}

// Null or an empty path turns the verdict off; longer paths are cut to 1023 bytes.
void replay_session_set_verdict_path(const char* path) { s_verdict_path = path ? std::string(path).substr(0, 1023) : ""; }
int replay_session_last_result(void) { return s_last_result; }
int replay_session_digests_checked(void) { return int(s_play->digests_checked); }

// Returns 0 and leaves the outputs alone when no mismatch was found. Either pointer may be null.
int replay_session_first_divergence(uint32_t* frame, uint32_t* parts)
{
    if (!s_play->diverged) return 0;
    if (frame) *frame = s_play->divergence_frame;
    if (parts) *parts = s_play->divergence_parts;
    return 1;
}

int replay_session_play_slot(int slot)
{
    char path[1024];
    if (!replay_session_slot_exists(slot) || !replay_session_slot_path(slot, path, sizeof path)) {
        if (s_state != replay_state::IDLE) return refuse_playback("a replay is already recording or playing");
        return refuse_playback("that slot is empty");
    }
    return replay_session_play_file(path);
}

int replay_session_play_file(const char* path)
{
    if (s_state != replay_state::IDLE) return refuse_playback("a replay is already recording or playing");
    // Replaced only after the idle check, so a running playback is not lost; the findings of the
    // previous one go here.
    s_play = std::make_unique<Playback>();
    Playback& p = *s_play;
    p.path = path ? std::string(path).substr(0, 1023) : "";

    std::unique_ptr<ReaderArrays> a;
    try {
        a = std::make_unique<ReaderArrays>();
    } catch (...) {
        return refuse_playback("out of memory");
    }
    FILE* f = nullptr;
    if (const char* why = read_replay(p.path.c_str(), *a, &f)) return refuse_playback(why);
    // Kept open because the cards, anchor and digests are read below from the offsets the reader
    // found; the early returns close it too.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(f, &std::fclose);
    const ReplayExtensions& x = a->ext;
    if (x.power_on) {
        p.power_on = true;
        if (!replay_host_at_power_on()) return refuse_playback("it starts at power-on: play it from startup (--replay FILE)");
        // A card missing from the mask stays all zero.
        p.cards.assign(2 * size_t(CARD_BYTES), 0);
        if (fseeko(f, off_t(x.cards_offset), SEEK_SET) != 0) return refuse_playback("cannot read the memory cards");
        // The images are packed in the file but have fixed places in the buffer: with mask 2 the
        // one image read goes to the second place.
        for (uint32_t c = 0; c < 2; ++c)
            if ((x.card_mask & (1u << c)) &&
                std::fread(p.cards.data() + size_t(c) * CARD_BYTES, 1, CARD_BYTES, f) != CARD_BYTES)
                return refuse_playback("cannot read the memory cards");
    } else {
        p.anchor.resize(x.anchor_length);
        if (fseeko(f, off_t(x.anchor_offset), SEEK_SET) != 0 ||
            std::fread(p.anchor.data(), 1, x.anchor_length, f) != x.anchor_length)
            return refuse_playback("cannot read the anchor");
    }
    if (x.digest_count) {
        p.digests.resize(x.digest_count);
        // Skips the count in front of the entries.
        if (fseeko(f, off_t(x.digest_offset + 4), SEEK_SET) != 0) return refuse_playback("cannot read the state digests");
        for (Digest& d : p.digests) {
            uint8_t b[20];
            if (std::fread(b, 1, 20, f) != 20) return refuse_playback("cannot read the state digests");
            uint32_t v[5];
            for (int i = 0; i < 5; ++i)
                v[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
                       uint32_t(b[4 * i + 3]) << 24;
            d = Digest{v[0], v[1], v[2], v[3], v[4]};
        }
        // Frames must rise strictly and not pass the end. play_step looks only at the next digest,
        // so one out of order would never match and would block all that follow.
        for (size_t i = 0; i < p.digests.size(); ++i)
            if (p.digests[i].frame > a->header.frame_count || (i && p.digests[i].frame <= p.digests[i - 1].frame))
                return refuse_playback("state digest order");
    }
    file.reset();

    InputRouteHeader mine{};
    char reason[256] = {};
    if (!replay_host_identity(&mine, reason, sizeof reason)) return refuse_playback(reason);
    const InputRouteHeader& rec = a->header;
    // A different disc is refused outright, as are a different BIOS and boot mode below; a
    // different build only brings a warning.
    if (std::strcmp(mine.disc_serial, rec.disc_serial) != 0 || mine.disc_digest_kind != rec.disc_digest_kind ||
        std::memcmp(mine.disc_digest, rec.disc_digest, 32) != 0)
        return refuse_playback("it was recorded on a different game or disc image");
    char product[1025];
    replay_host_product(product, sizeof product);
    const std::string rp = x.product, pp = product;
    p.rec_exe = product_value(rp, "exe_sha256", 64);
    p.play_exe = product_value(pp, "exe_sha256", 64);
    const std::string rec_crc = product_value(rp, "bios_crc32", 15), play_crc = product_value(pp, "bios_crc32", 15);
    p.rec_platform = product_value(rp, "platform", 23);
    p.play_platform = product_value(pp, "platform", 23);
    p.rec_codegen = product_value(rp, "codegen", 15);
    p.play_codegen = product_value(pp, "codegen", 15);
    // The checksums decide when both sides have one, with letter case ignored; otherwise the BIOS
    // names are compared in the same way.
    const bool bios_same = !rec_crc.empty() && !play_crc.empty() ? equal_fold(rec_crc, play_crc)
                                                                : equal_fold(rec.bios_stem, mine.bios_stem);
    if (!bios_same) return refuse_playback("it was recorded with a different BIOS");
    if (std::strcmp(rec.boot_mode, mine.boot_mode) != 0) return refuse_playback("it was recorded with a different boot mode");
    p.rec_pin = rec.build_pin;
    p.play_pin = mine.build_pin;
    // The executable hashes count only when both are known, so a replay without one is judged by
    // the build pin alone.
    const bool other_build =
        p.rec_pin != p.play_pin || (!p.rec_exe.empty() && !p.play_exe.empty() && p.rec_exe != p.play_exe);
    p.cross_platform = p.rec_pin == p.play_pin && !p.rec_platform.empty() && !p.play_platform.empty() &&
                       p.rec_platform != p.play_platform;

    char diff[512] = {};
    // No refuse_playback may follow this call: from here on the settings are changed, and only
    // end_playback puts them back.
    replay_host_settings_apply(x.settings, diff, sizeof diff);
    p.settings_switched = true;
    p.end = a->checkpoints[0];
    // Looks for the checkpoint taken at the last frame; the first entry stands in when none has
    // that number.
    for (uint32_t i = 0; i < MAX_CHECKPOINTS; ++i)
        if (a->checkpoints[i].frame == rec.frame_count) {
            p.end = a->checkpoints[i];
            break;
        }
    // The reader's array has its maximum size; only the first step_count entries belong to this
    // replay.
    p.steps.assign(a->steps.begin(), a->steps.begin() + rec.step_count);
    p.step_count = rec.step_count;
    p.step_left = p.steps[0].count;
    p.total = rec.frame_count;
    s_last_result = replay_result::INCOMPLETE;
    if (p.power_on) {
        // The cards go in before power-on begins, so that the game finds them from its first
        // frame.
        if (!replay_host_cards_install(p.cards.data(), x.card_mask)) {
            end_playback(replay_result::FAILED, "Replay not played: its memory cards cannot be inserted");
            return 0;
        }
        p.cards_installed = true;
        replay_host_power_on_begin();
        s_state = replay_state::PLAYING;
    } else {
        if (!replay_host_load_anchor(p.anchor.data(), p.anchor.size())) {
            end_playback(replay_result::FAILED, "Replay not played: the anchor state cannot be loaded");
            return 0;
        }
        // Loading finishes later; the boundary calls ask for the result and only then start to
        // play.
        s_state = replay_state::WAITING_LOAD;
    }
    register_exit();
    auto or_q = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
    // One message is shown, the most telling first: another platform, then another build, then
    // different settings. A replay from another platform can also count as another build, so that
    // test has to come first.
    if (p.cross_platform) {
        osd(format("Replay from the same build on another platform (%s)", p.rec_platform.c_str()).c_str(), 2600);
        std::fprintf(stderr, "replay: recorded on build %s for %s (exe %s), this is the %s build (exe %s)\n",
                     p.rec_pin.c_str(), p.rec_platform.c_str(), or_q(p.rec_exe).c_str(), p.play_platform.c_str(),
                     or_q(p.play_exe).c_str());
    } else if (other_build) {
        osd("Replay from a different build: it may go out of sync", 2600);
        std::fprintf(stderr, "replay: recorded on build %s (exe %s), this is %s (exe %s)\n", p.rec_pin.c_str(),
                     or_q(p.rec_exe).c_str(), p.play_pin.c_str(), or_q(p.play_exe).c_str());
    } else if (diff[0]) {
        osd(format("Replay may go out of sync: different %s", diff).c_str(), 2600);
    } else {
        osd("Replay playing", 1200);
    }
    std::printf("replay_playing: path=%s frames=%u other_build=%d power_on=%d cross_platform=%d\n", p.path.c_str(),
                p.total, other_build ? 1 : 0, p.power_on ? 1 : 0, p.cross_platform ? 1 : 0);
    std::fflush(stdout);
    return 1;
}

}  // extern "C"
