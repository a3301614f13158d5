// The overlay capture store: which parts of RAM held code that ran in the
// interpreter, written as windows into "overlay_captures.json" (the latest
// snapshot), with every distinct snapshot kept under its hash in the ".d"
// history folder and an addendum log per process. CD-ROM DMA preserves code
// it is about to overwrite; the table of DMA load windows is kept as well.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/fntrace.h"
#include "setup/overlay_capture/capture_snapshot.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "platform/host_span.h"

namespace fs = std::filesystem;
using namespace overlay_capture;

namespace {

constexpr size_t PATH_MAX_CHARS = 767;
constexpr int WINDOW_CAP = 4096;
// Each queued snapshot holds a full copy of RAM, so this cap bounds memory: with 2 MB of RAM, 64
// of them take 128 MB before the bitmaps are counted.
constexpr uint32_t QUEUE_CAP = 64;
constexpr uint64_t FNV_BASIS = 0x14650FB0739D0383ull;
constexpr uint64_t FNV_PRIME = 0x100000001B3ull;

struct CaptureWindow {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// State shared by the emulation thread and the preserve writer. queue_mutex guards the queue, stop
// and writer_live; commit guards the store files and latest_committed during a write; history
// guards the addendum settings. The locks are taken one at a time, not nested. The counters are
// atomic, so the report can read them without a lock.
struct Store {
    std::string path;
    bool enabled = false;
    // Set by the first non-empty DMA load seen after the game has started; until then
    // overlay_capture_before_dma and write_current do nothing.
    bool active = false;
    std::vector<CaptureWindow> windows;
    std::atomic<uint64_t> sequence{0};
    // Highest sequence whose text reached the latest file; an older snapshot that finishes late
    // must not replace it.
    uint64_t latest_committed = 0;
    std::mutex commit;

    // Preserve queue.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::unique_ptr<CaptureSnapshot>> queue;
    bool stop = false;
    std::thread writer;
    bool writer_live = false;
    // held_now counts snapshots not yet finished, including the one being written; queued counts
    // those accepted so far and is not raised by a retry.
    std::atomic<uint32_t> queued{0}, held_now{0}, most_at_once{0}, committed_at_cap{0}, commit_at_cap_failed{0},
        writer_failed_attempts{0}, dropped{0}, given_up_at_quit{0};
    bool loss_printed = false, give_up_printed = false;

    // History.
    std::mutex history;
    bool history_on = false;
    std::string persist_folder, game_tag = "UNKNOWN", session_tag, addendum_path;
    uint32_t history_sequence = 0;
    // Only the last recorded hash is compared, so content that comes back after a different
    // snapshot gets a new line. It means something only while written is true.
    uint64_t last_hash = 0;
    bool written = false;
};

Store& store()
{
    // Not deleted at exit: destroying a std::thread that is still joinable calls std::terminate,
    // and the writer could still be using the mutexes.
    static Store* s = new Store;
    return *s;
}

// Bits run from the lowest up: word 10 is bit 2 of byte 1.
bool test_word(const uint8_t* bitmap, uint32_t word) { return (bitmap[word >> 3] >> (word & 7)) & 1; }

void base64_into(std::string& out, const uint8_t* data, size_t n)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    // One or two bytes are left over and get padded: the single byte 0x4D gives the indexes 19 and
    // 16 and two equals signs, TQ==.
    if (i < n) {
        const uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < n ? k[(v >> 6) & 63] : '=';
        out += '=';
    }
}

// Lists the set words as quoted hex addresses: word 0x4000 with orwith 0x80000000 becomes
// 0x80010000. No set bit gives an empty list.
void word_list(std::string& out, const uint8_t* bitmap, uint32_t first_word, uint32_t words, uint32_t orwith)
{
    out += '[';
    bool first = true;
    char item[16];
    for (uint32_t w = first_word; w < first_word + words; ++w) {
        if (!test_word(bitmap, w)) continue;
        std::snprintf(item, sizeof item, "\"0x%08X\"", (w * 4) | orwith);
        if (!first) out += ", ";
        out += item;
        first = false;
    }
    out += ']';
}

// The store file's text for a snapshot (or live memory when the snapshot's
// buffers point there).
std::string store_text(const SnapshotView& v, std::vector<SnapshotWindow>* windows = nullptr)
{
    const uint32_t ram = v.ram_bytes;
    const uint32_t end_page = 32 * v.page_words;
    const uint32_t floor_page = std::max<uint32_t>(g_overlay_region_floor, 0x10000) / 4096;
    // No window crosses 0x10000 or the overlay region floor. With the floor at 0x18000 (page 24),
    // set pages 14 to 25 become three windows: 14 to 15, 16 to 23 and 24 to 25. A floor of 0x10000
    // or less leaves the middle range empty.
    const uint32_t borders[4] = {0, 16, floor_page, end_page};
    std::string out = "[\n";
    bool any = false;
    auto page_set = [&](uint32_t p) { return p < 32 * v.page_words && ((v.page_bitmap[p >> 5] >> (p & 31)) & 1); };
    for (int r = 0; r < 3; ++r) {
        // The clamps keep lo <= hi even when the bitmap ends below the floor; such a range is
        // simply empty.
        const uint32_t lo = std::min(borders[r], end_page), hi = std::min(std::max(borders[r + 1], lo), end_page);
        for (uint32_t p = lo; p < hi;) {
            if (!page_set(p)) {
                ++p;
                continue;
            }
            uint32_t q = p;
            while (q < hi && page_set(q)) ++q;
            // A page has 1024 words, so its bits fill 128 whole bytes and the byte loops below
            // need no masking at the ends.
            const uint32_t first_word = p * 1024, words = (q - p) * 1024;
            bool evidence = false;
            for (uint32_t b = first_word / 8; b < (first_word + words) / 8 && !evidence; ++b)
                evidence = v.exec[b] || v.dispatch[b];
            if (evidence) {
                const uint32_t start = p * 4096, length = (q - p) * 4096;
                // Takes in the word after the window if RAM has one. The sum is made in 64 bits so
                // it can't wrap; a window ending at the top of RAM gets no guard.
                const uint32_t guard = uint64_t(start) + length + 4 <= ram ? 4 : 0;
                char head[200];
                std::snprintf(head, sizeof head,
                              "%s  {\n    \"schema\": \"lumivane overlay capture v3\",\n    \"load_addr\": \"0x%08X\",\n"
                              "    \"size\": %u,\n    \"guard_bytes\": %u,\n    \"bytes_b64\": \"",
                              any ? ",\n" : "", ((start & g_psx_ram_mask) & 0x7FF000u) | 0x80000000u, length + guard,
                              guard);
                out += head;
                base64_into(out, v.ram + start, length + guard);
                out += "\",\n    \"executed_pcs\": ";
                word_list(out, v.exec, first_word, words, 0x80000000u);
                out += ",\n    \"dispatch_entry_pcs\": ";
                word_list(out, v.dispatch, first_word, words, 0x80000000u);
                out += ",\n    \"dispatch_entry_segments\": {\"kuseg\": ";
                // Each plane is printed with its own segment base: word 0x4000 reads 0x00010000
                // for kuseg, 0x80010000 for kseg0 and 0xA0010000 for kseg1.
                word_list(out, v.seg[0], first_word, words, 0);
                out += ", \"kseg0\": ";
                word_list(out, v.seg[1], first_word, words, 0x80000000u);
                out += ", \"kseg1\": ";
                word_list(out, v.seg[2], first_word, words, 0xA0000000u);
                out += "},\n    \"function_entry_pcs\": [],\n    \"seeds\": ";
                word_list(out, v.dispatch, first_word, words, 0x80000000u);
                out += "\n  }";
                any = true;
                if (windows) {
                    SnapshotWindow w{((start & g_psx_ram_mask) & 0x7FF000u) | 0x80000000u,
                                     crc32_compute(v.ram + start, length), false, false, {}};
                    for (int plane = 0; plane < 3; ++plane)
                        for (uint32_t b = first_word / 8; b < (first_word + words) / 8; ++b) {
                            if (!v.seg[plane][b]) continue;
                            w.entered = true;
                            // Plane 1 is KSEG0, the segment load_addr is given in; an entry
                            // through either other plane sets this.
                            w.entered_elsewhere |= plane != 1;
                        }
                    // Ends at once for an entered window, so its code list stays empty. Otherwise
                    // an executed word 0x4000 holding 0x03E00008 is stored as 0x8001000003E00008.
                    for (uint32_t word = first_word; word < first_word + words && !w.entered; ++word) {
                        if (!test_word(v.exec, word)) continue;
                        uint32_t insn;
                        std::memcpy(&insn, v.ram + word * 4, 4);
                        w.code.push_back((uint64_t((word * 4) | 0x80000000u) << 32) | insn);
                    }
                    windows->push_back(std::move(w));
                }
            }
            p = q;
        }
    }
    // Without any window the text is still a valid empty array, and it is hashed and written like
    // any other.
    out += "\n]\n";
    return out;
}

// Sizes are compared first, so a file of another length is not read. A file that can't be opened
// or read in full counts as different.
bool same_content(const fs::path& file, const std::string& text)
{
    std::error_code ec;
    if (fs::file_size(file, ec) != text.size() || ec) return false;
    FILE* f = psx::fopen_file_for_reading(file.c_str(), false, nullptr);
    if (!f) return false;
    std::string have(text.size(), '\0');
    const size_t n = std::fread(have.data(), 1, have.size(), f);
    std::fclose(f);
    return n == text.size() && have == text;
}

// Drops white space outside strings so that a whole snapshot fits on one line of the addendum. The
// escaped flag keeps a quote after a backslash from ending the string.
std::string compact_json(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            out += c;
        }
    }
    return out;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Returns true only if the write, the flush, the fsync and the close all succeed, so a true result
// means the line was handed to the disk.
bool append_line(const std::string& log, const std::string& line)
{
    FILE* f = std::fopen(log.c_str(), "ab+");
    if (!f) return false;
    bool ok = true;
    // An append that stopped midway leaves the file without a final newline. Ending that line
    // first keeps the new one separate and readable.
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > 0) {
        std::fseek(f, -1, SEEK_END);
        const int last = std::fgetc(f);
        // C requires a repositioning call between reading from a stream and writing to it.
        std::fseek(f, 0, SEEK_END);
        if (last != '\n') ok = std::fputc('\n', f) != EOF;
    }
    ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0 &&
         fsync(fileno(f)) == 0;
    return std::fclose(f) == 0 && ok;
}

void write_addendum(Store& s, uint64_t hash, const char* reason, const fs::path& history_file, const std::string& text)
{
    std::lock_guard<std::mutex> lock(s.history);
    if (!s.history_on || (s.written && s.last_hash == hash)) return;
    // Raised before the append, so a failed line leaves a gap in the numbers and its number is not
    // used again.
    const uint32_t seq = ++s.history_sequence;
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llX", (unsigned long long)hash);
    std::string head = "{\"schema\":\"lumivane overlay capture addendum v";
    // Builds one line and appends it: version 2 names a separate snapshot file, version 1 carries
    // the captures inside the line.
    auto finish = [&](int version, const std::string& tail) {
        std::string line = head + char('0' + version) + "\",\"game\":" + json_string(s.game_tag) +
                           ",\"session\":" + json_string(s.session_tag) + ",\"sequence\":" + std::to_string(seq) +
                           ",\"reason\":" + json_string(reason ? reason : "snapshot") + ",\"fnv64\":\"" + hex + "\"," +
                           tail + "}\n";
        return append_line(s.addendum_path, line);
    };
    bool record_hash = true;
    bool ok;
    if (!s.persist_folder.empty()) {
        char name[900];
        std::snprintf(name, sizeof name, "%s/%s_%s_%04u_%s.json", s.persist_folder.c_str(), s.game_tag.c_str(),
                      s.session_tag.c_str(), seq, hex);
        std::string error;
        const std::string_view piece = text;
        if (psx::atomic_write_file(name, std::span<const std::string_view>(&piece, 1), {true, 0644, false}, &error)) {
            ok = finish(2, "\"snapshot\":" + json_string(name));
        } else {
            std::fprintf(stderr, "lumivane: failed to persist overlay capture snapshot %s\n", name);
            // The captures go into the line itself, so the evidence is still kept. The hash stays
            // unrecorded, so the same content tries the folder again next time.
            record_hash = false;
            ok = finish(1, "\"captures\":" + compact_json(text));
        }
    } else {
        ok = finish(1, "\"captures\":" + compact_json(text));
    }
    (void)history_file;
    // Returns without touching last_hash, so the same content is not skipped as a duplicate on the
    // next call.
    if (!ok) {
        std::fprintf(stderr, "lumivane: failed to append overlay capture history %s\n", s.addendum_path.c_str());
        return;
    }
    if (record_hash) {
        s.last_hash = hash;
        s.written = true;
    }
}

// Takes one snapshot at a time and writes it with queue_mutex released, so the emulation thread
// can go on queueing during slow disk work. A failed snapshot goes to the back of the queue and is
// tried again without limit until stop is set.
void writer_loop()
{
    Store& s = store();
    pthread_setname_np(pthread_self(), "overlay-preserve");
    uint32_t consecutive = 0;
    for (;;) {
        std::unique_ptr<CaptureSnapshot> snap;
        {
            std::unique_lock<std::mutex> lock(s.queue_mutex);
            s.queue_cv.wait(lock, [&] { return s.stop || !s.queue.empty(); });
            // The wait ends with an empty queue only when stop is set, so a shutdown drains the
            // queue before the thread leaves.
            if (s.queue.empty()) return;
            snap = std::move(s.queue.front());
            s.queue.pop_front();
        }
        snap->result_hash = write_and_commit_snapshot(*snap, "preserve-outgoing");
        if (snap->result_hash) {
            consecutive = 0;
            --s.held_now;
            continue;
        }
        ++snap->failed_writes;
        ++s.writer_failed_attempts;
        ++consecutive;
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(s.queue_mutex);
            stopping = s.stop;
        }
        // At shutdown a snapshot is given up after five failures of its own or five in a row.
        // consecutive is not reset here, so once the store has failed five times running, each
        // remaining snapshot gets a single try until a write succeeds.
        if (stopping && (snap->failed_writes >= 5 || consecutive >= 5)) {
            ++s.given_up_at_quit;
            if (!s.give_up_printed) {
                s.give_up_printed = true;
                std::fprintf(stderr, "lumivane: ERROR: outgoing overlay snapshot could not be retained after shutdown "
                                     "retries (further ones are counted, not printed)\n");
            }
            --s.held_now;
            continue;
        }
        // Read now, because the move below leaves snap empty.
        const uint32_t n = snap->failed_writes;
        {
            std::lock_guard<std::mutex> lock(s.queue_mutex);
            // Needs no notify, as this thread is the one that waits on the queue. The snapshot may
            // now sit behind newer ones; the sequence check at commit allows for that.
            s.queue.push_back(std::move(snap));
        }
        // Waits 100, 200 and 300 ms after the first three failures of a snapshot, then one second
        // each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(n <= 3 ? 100 * n : 1000));
    }
}

// Returns true at once if the thread is already running, so it can be called before each use. It
// takes queue_mutex itself, which is not recursive, so callers must not hold it. The new thread
// blocks on that mutex until writer_live is set.
bool start_writer()
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.queue_mutex);
    if (s.writer_live) return true;
    s.stop = false;
    try {
        s.writer = std::thread(writer_loop);
    } catch (...) {
        return false;
    }
    s.writer_live = true;
    return true;
}

void note_loss(Store& s)
{
    ++s.dropped;
    if (!s.loss_printed) {
        s.loss_printed = true;
        std::fprintf(stderr, "lumivane: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch "
                             "(further losses are counted, not printed)\n");
    }
}

}  // namespace

namespace overlay_capture {

uint64_t write_and_commit_snapshot(const CaptureSnapshot& snap, const char* reason,
                                   std::vector<SnapshotWindow>* windows)
{
    return write_and_commit_view(snap.view(), snap.sequence, reason, windows);
}

// Writes the text under its hash in the history folder, then as the latest file, then logs it.
// Failure of either file gives 0, while a failed log line does not. A caller may repeat the call
// with the same sequence, since a history file that already holds the same text is left alone.
uint64_t write_and_commit_view(const SnapshotView& view, uint64_t sequence, const char* reason,
                               std::vector<SnapshotWindow>* windows)
{
    Store& s = store();
    if (s.path.empty()) return 0;
    if (windows) windows->clear();
    const std::string text = store_text(view, windows);
    const uint64_t hash = overlay_capture_hash(text.data(), text.size());
    // 0 is the failure value, so it can't also stand for a written snapshot.
    if (hash == 0) return 0;
    const std::string_view piece = text;
    const std::span<const std::string_view> pieces(&piece, 1);
    bool history_ok = true;
    fs::path history_file;
    {
        // Covers the choice of a name as well as both writes, so two threads can't pick the same
        // free name or store the latest file in the wrong order.
        std::lock_guard<std::mutex> lock(s.commit);
        const fs::path folder = s.path + ".d";
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!ec) fs::permissions(folder, fs::perms(0755), ec);
        char name[40];
        std::snprintf(name, sizeof name, "%016llX.json", (unsigned long long)hash);
        history_file = folder / name;
        // Ends at a free name or at a file with this very text. Different text under an equal hash
        // gets the suffix -1, then -2 and so on.
        for (uint32_t n = 1; fs::exists(history_file) && !same_content(history_file, text); ++n) {
            std::snprintf(name, sizeof name, "%016llX-%u.json", (unsigned long long)hash, n);
            history_file = folder / name;
        }
        if (!fs::exists(history_file)) {
            std::string error;
            if (!psx::atomic_write_file(history_file, pieces, {true, 0644, true}, &error)) {
                history_ok = false;
                std::fprintf(stderr, "lumivane: ERROR: additive capture history write failed: %s [%s]\n",
                             history_file.c_str(), error.c_str());
            }
        }
        // If snapshot 7 is written on the emulation thread while 5 still waits in the queue, 5
        // later gets its history file but leaves the latest file alone. Equality lets a retry
        // write its own number again.
        if (sequence >= s.latest_committed) {
            std::string error;
            if (!psx::atomic_write_file(s.path, pieces, {true, 0644, false}, &error)) {
                // The store still holds the older snapshot: the caller must not count this one as kept.
                std::fprintf(stderr, "lumivane: ERROR: latest capture write failed: %s [replace the latest file: %s]\n",
                             s.path.c_str(), error.c_str());
                return 0;
            }
            s.latest_committed = sequence;
        }
    }
    // The latest file may already have been replaced here. The 0 still marks the snapshot as not
    // kept, and the preserve writer will try it again.
    if (!history_ok) return 0;
    write_addendum(s, hash, reason, history_file, text);
    return hash;
}

uint64_t next_sequence() { return ++store().sequence; }

// Takes ownership in either case: when it returns false the snapshot is gone, and the caller must
// fall back on live memory.
bool enqueue_snapshot(std::unique_ptr<CaptureSnapshot> snap)
{
    Store& s = store();
    if (!snap || !start_writer()) return false;
    {
        std::lock_guard<std::mutex> lock(s.queue_mutex);
        s.queue.push_back(std::move(snap));
        ++s.queued;
        // Raised under the lock that guards the pop, so the writer can't finish the snapshot and
        // lower the unsigned count before it was raised.
        const uint32_t held = ++s.held_now;
        if (held > s.most_at_once) s.most_at_once = held;
    }
    s.queue_cv.notify_one();
    return true;
}

// Writes on the calling thread straight from live RAM and bitmaps, without a copy, so they must
// not change during the call. The text is built in several passes over them.
uint64_t write_current(const char* reason, uint32_t lo, uint32_t hi, bool widen)
{
    if (!store().active) return 0;
    std::vector<uint32_t> pages;
    SnapshotView v = live_view(lo, hi, widen, pages);
    return write_and_commit_view(v, next_sequence(), reason);
}

}  // namespace overlay_capture

extern "C" {

// Mixes in one byte at a time, so order matters; a length of zero returns FNV_BASIS.
uint64_t overlay_capture_hash(const void* data, size_t length)
{
    uint64_t h = FNV_BASIS;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= FNV_PRIME;
    }
    return h;
}

// Null or empty selects the default name in the working directory. A path of more than 767 bytes
// is refused and the earlier path stays in force.
int overlay_capture_set_path(const char* path)
{
    const std::string p = path && *path ? path : "overlay_captures.json";
    if (p.size() >= PATH_MAX_CHARS + 1) {
        std::fprintf(stderr, "lumivane: overlay capture path is too long (%zu bytes)\n", p.size());
        return 0;
    }
    store().path = p;
    return start_writer() ? 1 : 0;
}

int overlay_capture_set_out_dir(const char* folder)
{
    std::string p = std::string(folder && *folder ? folder : ".") + "/overlay_captures.json";
    if (p.size() > PATH_MAX_CHARS) p.resize(PATH_MAX_CHARS);
    store().path = p;
    return start_writer() ? 1 : 0;
}

void overlay_capture_set_enabled(int on) { store().enabled = on != 0; }
int overlay_capture_active(void) { return store().active ? 1 : 0; }
// The pointer belongs to the store and holds until the path is set again or reset.
const char* overlay_capture_path(void) { return store().path.c_str(); }

// Call it after the path is set: the addendum's folder is taken from the path here and does not
// follow a later change. Each call begins a new session, with the numbering restarted and no
// remembered hash.
void overlay_capture_configure_history(int on, const char* persist_folder, const char* game_id)
{
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.history);
    s.history_on = on != 0;
    s.persist_folder.clear();
    s.history_sequence = 0;
    s.last_hash = 0;
    s.written = false;
    std::string tag = game_id && *game_id ? game_id : "UNKNOWN";
    // The tag becomes part of a file name, so anything but letters, digits and hyphens is
    // replaced: AB-12.3 becomes AB-12_3.
    for (char& c : tag)
        if (!std::isalnum((unsigned char)c) && c != '-') c = '_';
    if (tag.size() > 63) tag.resize(63);
    s.game_tag = tag;
    if (persist_folder && *persist_folder) s.persist_folder = persist_folder;
    const std::string base = s.path.empty() ? "overlay_captures.json" : s.path;
    const size_t slash = base.rfind('/');
    std::string folder = slash == std::string::npos ? "." : base.substr(0, slash);
    if (folder.size() > 511) folder.resize(511);
    s.addendum_path = folder + "/overlay_captures.addendum.jsonl";
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    // UTC time plus process id keeps the files of runs started in the same second apart.
    s.session_tag = std::string(stamp) + "-p" + std::to_string(getpid());
    if (s.history_on)
        std::printf("lumivane: durable overlay capture history enabled (%s%s%s)\n", s.addendum_path.c_str(),
                    s.persist_folder.empty() ? "" : "; immutable dir=", s.persist_folder.c_str());
}

// Keeps the latest bytes loaded at each exact start offset. Loading the same bytes again changes
// nothing, and other bytes or another length replace the entry. Loads that overlap from different
// offsets stay as separate windows.
void overlay_capture_on_dma(uint32_t ram_offset, uint32_t length, const uint8_t* data)
{
    Store& s = store();
    if (length == 0 || !s.enabled || !data) return;
    HostSpanScope span(HOST_SPAN_CAPTURE_ON_DMA);
    if (!s.active) {
        if (!fntrace_is_game_started()) return;
        s.active = true;
    }
    for (CaptureWindow& w : s.windows) {
        if (w.offset != ram_offset) continue;
        if (w.bytes.size() == length && std::memcmp(w.bytes.data(), data, length) == 0) return;
        try {
            w.bytes.assign(data, data + length);
        } catch (...) {
        }
        return;
    }
    // At the cap new offsets are ignored, while known ones were handled in the loop above and
    // still update.
    if (s.windows.size() >= WINDOW_CAP) return;
    try {
        s.windows.push_back({ram_offset, std::vector<uint8_t>(data, data + length)});
    } catch (...) {
    }
}

// Has to be called before the transfer changes RAM, because both the snapshot and the fallback
// read the outgoing bytes. Pages without an executed word are left alone, so plain data loads cost
// only the bitmap scan.
void overlay_capture_before_dma(uint32_t address, uint32_t length)
{
    Store& s = store();
    if (length == 0 || !s.enabled || !s.active) return;
    HostSpanScope span(HOST_SPAN_CAPTURE_BEFORE_DMA);
    const uint32_t ram = memory_get_ram_bytes();
    const uint32_t offset = address & g_psx_ram_mask & 0x7FFFFFu;
    if (offset >= ram) return;
    // Added in 64 bits so a huge length can't wrap, then clipped to RAM: offset 0x1FF800 with
    // length 0x1000 in 2 MB ends at 0x1FFFFF.
    const uint32_t last = std::min<uint64_t>(uint64_t(offset) + length, ram) - 1;
    const uint32_t first_page = offset >> 12, last_page = last >> 12;
    bool ran = false;
    for (uint32_t p = first_page; p <= last_page && !ran; ++p) ran = page_ran_code(g_dirty_ram_exec_pc_bitmap, p);
    if (!ran) return;
    // Rounds out to whole pages: offset 0x10F00 with length 0x200 touches pages 0x10 and 0x11,
    // giving [0x10000, 0x12000).
    const uint32_t lo = first_page << 12, hi = (last_page + 1) << 12;
    // With the queue full, the emulation thread pays for the write itself, so no further RAM copy
    // is made.
    if (s.held_now >= QUEUE_CAP) {
        if (write_current("preserve-sync-fallback", lo, hi, true)) {
            ++s.committed_at_cap;
        } else {
            ++s.commit_at_cap_failed;
            note_loss(s);
        }
    } else {
        // A missing thread or too little memory for the copies both lead to a direct write from
        // live memory. Its success is not counted in committed_at_cap, which is kept for the full
        // queue.
        std::unique_ptr<CaptureSnapshot> snap = start_writer() ? snapshot_create(lo, hi) : nullptr;
        if (!snap || !enqueue_snapshot(std::move(snap))) {
            if (!write_current("preserve-sync-fallback", lo, hi, true)) note_loss(s);
        }
    }
    // Done even after a loss, since old executed bits would otherwise be paired with the new
    // bytes. Only the pages the transfer touches are cleared; the neighbours added by widening
    // keep their evidence.
    clear_page_evidence(first_page, last_page);
}

// Covers all of RAM, so there is no border to widen across.
uint64_t overlay_capture_write_json(void)
{
    return write_current("shutdown-or-manual", 0, memory_get_ram_bytes(), false);
}

uint32_t overlay_capture_count(void) { return uint32_t(store().windows.size()); }

// Lays the recorded loads over a zeroed buffer, so bytes no window supplies count as zero. Where
// windows overlap, the one whose offset was recorded later wins. Running out of memory gives 0.
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size)
{
    std::vector<uint8_t> buf;
    try {
        buf.assign(size, 0);
    } catch (...) {
        return 0;
    }
    for (const CaptureWindow& w : store().windows) {
        if (w.offset < address || w.offset - address >= size) continue;
        const uint32_t at = w.offset - address;
        // Cuts a window at the end of the region: for address 0x10000 and size 0x100, one of 0x80
        // bytes at 0x100C0 has at = 0xC0 and supplies 0x40 bytes.
        const size_t n = std::min<size_t>(w.bytes.size(), size - at);
        std::memcpy(buf.data() + at, w.bytes.data(), n);
    }
    return crc32_compute(buf.data(), buf.size());
}

// Returns the length without the terminator, or -1 if the text does not fit, with the buffer then
// left as an empty string. The counters are read one by one and may change in between.
int overlay_capture_queue_report_json(char* buffer, int size)
{
    if (!buffer || size <= 0) return -1;
    Store& s = store();
    const int n = std::snprintf(buffer, size_t(size),
                                "{\"cap\": %u, \"queued\": %u, \"held_now\": %u, \"most_at_once\": %u, "
                                "\"committed_at_cap\": %u, \"commit_at_cap_failed\": %u, "
                                "\"writer_failed_attempts\": %u, \"dropped\": %u, \"given_up_at_quit\": %u}",
                                QUEUE_CAP, s.queued.load(), s.held_now.load(), s.most_at_once.load(),
                                s.committed_at_cap.load(), s.commit_at_cap_failed.load(),
                                s.writer_failed_attempts.load(), s.dropped.load(), s.given_up_at_quit.load());
    if (n < 0 || n >= size) {
        buffer[0] = 0;
        return -1;
    }
    return n;
}

void overlay_capture_wait_pending(void)
{
    Store& s = store();
    // Comes before stop is set, and outside queue_mutex, so that the writer can still take in the
    // handed-over write and drain it.
    autocapture_hand_over_failed_job();
    {
        std::lock_guard<std::mutex> lock(s.queue_mutex);
        if (!s.writer_live) goto summary;
        s.stop = true;
    }
    s.queue_cv.notify_all();
    // Joined with queue_mutex released, because the writer needs that mutex to finish; holding it
    // here would deadlock.
    s.writer.join();
    {
        std::lock_guard<std::mutex> lock(s.queue_mutex);
        // Lets a later start_writer create a new thread, so capturing can go on after a wait.
        s.writer_live = false;
        s.stop = false;
    }
summary:
    if (s.queued || s.committed_at_cap || s.dropped)
        std::printf("lumivane: overlay capture: %u outgoing snapshots queued (most at once %u, cap %u), %u committed "
                    "on the emulation thread at the cap, %u dropped and %u given up at quit because the store could "
                    "not be written\n",
                    s.queued.load(), s.most_at_once.load(), QUEUE_CAP, s.committed_at_cap.load(), s.dropped.load(),
                    s.given_up_at_quit.load());
}

void overlay_capture_reset_for_tests(void)
{
    // Joins the writer first, so that no thread uses the store while its fields are cleared
    // without locks.
    overlay_capture_wait_pending();
    Store& s = store();
    s.path.clear();
    s.enabled = s.active = false;
    s.windows.clear();
    // The sequence counter itself runs on; with this at 0, whichever snapshot comes next may write
    // the latest file.
    s.latest_committed = 0;
    s.queued = s.held_now = s.most_at_once = s.committed_at_cap = s.commit_at_cap_failed = 0;
    s.writer_failed_attempts = s.dropped = s.given_up_at_quit = 0;
    s.history_on = false;
    s.written = false;
}

}  // extern "C"
