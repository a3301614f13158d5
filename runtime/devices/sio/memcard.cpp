// Memory-card files: binding, loading, formatting, durable flushes, replay
// cards and rebinding.
#include "runtime/devices/sio/memcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "platform/trusted_path.h"

namespace {

// FLUSH_REFUSED marks a write held back on purpose or a read-only file, FLUSH_FAILED other
// trouble. In both cases the slot stays dirty, so a later flush tries again.
constexpr int32_t FLUSH_OK = 0, FLUSH_FAILED = -1, FLUSH_REFUSED = -2;
constexpr uint32_t DIR_FRAMES_END = 16;     // frames 1..15: directory
constexpr uint32_t BROKEN_FRAMES_END = 36;  // frames 16..35: broken-frame list
constexpr uint32_t SPARE_HEADER_FRAME = 63;
constexpr uint8_t DIR_FREE = 0xA0;
// Compared with the high four bits of a directory frame's first byte, so 0x51 and 0x52 count as in
// use and 0xA0 does not.
constexpr uint8_t DIR_IN_USE_FIRST = 0x50;

MemcardSlot cards[2];
// Holds the player's two slots, binding and tail ownership included, while replay cards occupy the
// live ones.
MemcardSlot replay_saved_cards[2];
bool replay_cards_in = false;
MemcardExtensionFn extension_load = nullptr;
MemcardExtensionFn extension_save = nullptr;

bool bad_slot(int32_t slot) { return slot < 0 || slot > 1; }

uint8_t* frame_at(uint8_t* image, uint32_t frame) { return image + frame * MEMCARD_FRAME_BYTES; }

// The slot owns its tail. Pointer and length are cleared together so that a second call does
// nothing and no stale length remains.
void free_tail(MemcardSlot& c)
{
    delete[] c.ext_tail;
    c.ext_tail = nullptr;
    c.ext_len = 0;
}

// The tail has to go first, since the memset wipes the only pointer to it.
void clear_record(MemcardSlot& c)
{
    free_tail(c);
    std::memset(&c, 0, sizeof c);
}

// Stores a path in the slot; one that does not fit is refused (the slot keeps
// its binding), never cut.
bool bind_path(int32_t slot, const std::string& path)
{
    // The limit leaves room for the terminating zero, which the copy below includes. Binding
    // changes the name alone: image, presence and dirty mark stay as they were.
    if (path.size() >= MEMCARD_PATH_MAX) {
        std::fprintf(stderr, "lumivane: memory card %d path is too long (%zu bytes, at most %u): %s\n", slot + 1,
                     path.size(), MEMCARD_PATH_MAX - 1, path.c_str());
        return false;
    }
    std::memcpy(cards[slot].path, path.c_str(), path.size() + 1);
    return true;
}

// File names count from 1, so slot 0 in folder "saves" gives "saves/card1.mcd".
std::string default_path(const char* folder, int32_t slot)
{
    return std::string(folder) + "/card" + std::to_string(slot + 1) + ".mcd";
}

// Reads up to n bytes; the count read, or -1 on a read error.
ssize_t read_full(int fd, uint8_t* out, size_t n)
{
    // A read may return less than asked, so the loop goes on until n bytes or the end of the file,
    // and an interrupted call is repeated. A count below n therefore means the file ended.
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

void run_load_codec(int32_t slot)
{
    MemcardSlot& c = cards[slot];
    // A codec that rejects the tail leaves the card usable in memory, but the mark makes
    // memcard_flush refuse to write it.
    if (extension_load && extension_load(slot, c.image, c.ext_tail, c.ext_len) < 0) c.ext_codec_failed = 1;
}

// Loads an open card file into a slot; true when the whole image was read.
bool load_file(int32_t slot, int fd)
{
    MemcardSlot& c = cards[slot];
    // The old tail and both error marks belong to the previous file and must not outlive it. A
    // short file returns false with the image partly overwritten, so callers then mark the slot as
    // not present.
    free_tail(c);
    c.ext_tail_error = 0;
    c.ext_codec_failed = 0;
    if (read_full(fd, c.image, MEMCARD_BYTES) != ssize_t(MEMCARD_BYTES)) return false;
    // Reading one more byte tells a plain card from one with a tail, so a plain card needs no
    // allocation.
    uint8_t first = 0;
    const ssize_t more = read_full(fd, &first, 1);
    if (more < 0) {
        // The image itself is whole, so the card still loads. The mark blocks later flushes, which
        // would otherwise replace the file without the tail that could not be read.
        c.ext_tail_error = 1;
    } else if (more == 1) {
        // Room for one byte beyond a whole tail tells a tail that is too long.
        uint8_t* tail = new (std::nothrow) uint8_t[MEMCARD_BYTES + 1];
        const ssize_t rest = tail ? read_full(fd, tail + 1, MEMCARD_BYTES) : -1;
        // A tail may be at most MEMCARD_BYTES long, counting the byte already read. If all
        // MEMCARD_BYTES further bytes arrive, the tail is one too long and is dropped.
        if (rest < 0 || uint64_t(rest) + 1 > MEMCARD_BYTES) {
            delete[] tail;
            c.ext_tail_error = 1;
        } else {
            tail[0] = first;
            c.ext_tail = tail;
            c.ext_len = uint32_t(rest + 1);
        }
    }
    // Runs after the tail is settled, because the codec is handed the tail pointer and length
    // along with the image.
    run_load_codec(slot);
    return true;
}

// A card the player made read-only is said once per slot, not at every save.
bool read_only_said[2] = {false, false};
// A file that is no card image is said once per file it is bound to.
std::string no_header_said[2];

// A loaded file whose first frame is no card header may be some other file
// of the right size: the game sees it as it is (and may offer to format it),
// and the player is told which file it was.
void note_missing_header(int32_t slot)
{
    const MemcardSlot& c = cards[slot];
    if (c.image[0] == 'M' && c.image[1] == 'C') return;
    // The path is remembered instead of a flag, so binding the slot to another file allows a new
    // message.
    if (no_header_said[slot] == c.path) return;
    no_header_said[slot] = c.path;
    std::fprintf(stderr, "lumivane: memory card %d (%s) does not start with a card header; the game sees it as it is\n",
                 slot + 1, c.path);
}

// FLUSH_OK, FLUSH_FAILED, or FLUSH_REFUSED for a read-only card. A card that
// is the player's link (into a synced folder, say) is written through to the
// file it names; one another user could have planted is not followed.
int32_t publish(int32_t slot, const char* path, const uint8_t* image, const uint8_t* tail, uint32_t tail_len)
{
    const std::string_view pieces[] = {
        std::string_view(reinterpret_cast<const char*>(image), MEMCARD_BYTES),
        std::string_view(reinterpret_cast<const char*>(tail), tail ? tail_len : 0),
    };
    psx::AtomicWriteOptions options;
    options.sync = true;
    options.mode = 0600;
    options.follow_link = true;
    options.trusted_links_only = true;
    options.keep_read_only = true;
    std::string error;
    if (psx::atomic_write_file(path, pieces, options, &error)) {
        // A successful write re-arms the message, so a card made read-only again later is reported
        // again.
        if (slot >= 0) read_only_said[slot] = false;
        return FLUSH_OK;
    }
    // The read-only case is told apart by the exact text of the error, so this string has to stay
    // equal to the one atomic_write_file reports.
    const bool read_only = error == "the file is read-only";
    if (!read_only || slot < 0 || !read_only_said[slot])
        std::fprintf(stderr, "lumivane: memory card %s not written: %s%s\n", path, error.c_str(),
                     read_only ? "; saves to it are kept in memory until it is writable" : "");
    if (read_only && slot >= 0) read_only_said[slot] = true;
    return read_only ? FLUSH_REFUSED : FLUSH_FAILED;
}

// A card bound through a link someone else could have planted (in a shared
// folder, say) would read and write whatever file it names: the card is
// unbound and left out, with one message. Otherwise the file the name leads
// to, found in the same walk that judged the links.
bool refuse_untrusted_link(int32_t slot, std::string& file)
{
    MemcardSlot& c = cards[slot];
    std::string why;
    std::filesystem::path destination;
    if (psx::links_are_trusted(c.path, &why, &destination)) {
        // An empty destination means the bound path is itself the file to open. Callers open this
        // result and do not resolve the name a second time.
        file = destination.empty() ? std::string(c.path) : destination.string();
        return false;
    }
    std::fprintf(stderr, "lumivane: memory card %d (%s) is not used: %s; the game runs without it\n", slot + 1, c.path,
                 why.c_str());
    free_tail(c);
    // With the path empty, memcard_flush has nowhere to write, so the refused file is neither read
    // nor written from here on.
    c.path[0] = '\0';
    c.present = c.dirty = 0;
    return true;
}

// Opens the card's file as found above; a link put in its place since is not
// followed (the open file must be the very file of that name).
int open_card_file(const std::string& file, std::string* why)
{
    const int fd = psx::open_file_for_reading(file, false, why);
    struct stat opened {}, named {};
    // fstat describes the open file and lstat the name itself without following a link. Equal
    // device and inode numbers prove they are the same; a link now at that name has its own inode
    // and fails.
    if (fd < 0 || (::fstat(fd, &opened) == 0 && ::lstat(file.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
                   opened.st_ino == named.st_ino))
        return fd;
    ::close(fd);
    if (why) *why = file + " was replaced while it was being opened";
    return -1;
}

// Binds and loads one card at start.
void init_slot(int32_t slot, const char* folder, const char* explicit_path, bool enabled)
{
    if (!enabled) return;
    std::string path;
    // An explicit path wins over the folder. With neither, the slot stays empty and unbound.
    if (explicit_path && *explicit_path) path = explicit_path;
    else if (folder && *folder) path = default_path(folder, slot);
    std::string file;
    // The order matters: refuse_untrusted_link judges the path that bind_path has just stored, and
    // fills in file for the open below.
    if (path.empty() || !bind_path(slot, path) || refuse_untrusted_link(slot, file)) return;
    MemcardSlot& c = cards[slot];
    // Never waits on a FIFO or device put in the card's place.
    std::string why;
    const psx::FileReadStatus usable = psx::check_readable_file(file, false, &why);
    const int fd = usable == psx::FileReadStatus::Ok ? open_card_file(file, &why) : -1;
    if (fd >= 0) {
        // A file that is too short leaves the slot bound but not present, so sector reads and
        // writes fail and nothing marks it dirty.
        c.present = load_file(slot, fd) ? 1 : 0;
        ::close(fd);
        if (c.present) note_missing_header(slot);
        if (!c.present)
            std::fprintf(stderr, "lumivane: memory card %d (%s) is not a whole card image; it stays out and the file "
                         "is kept\n", slot + 1, c.path);
        return;
    }
    // Formatting is reserved for a file that does not exist; any other reason for not opening ends
    // here.
    if (usable != psx::FileReadStatus::Missing) {
        // A card the program cannot read is never formatted over.
        std::fprintf(stderr, "lumivane: memory card %d (%s) could not be opened (%s); it stays out and the file is "
                     "kept\n", slot + 1, c.path, why.c_str());
        return;
    }
    memcard_format(c.image);
    // The new card becomes present only once its file is written. If that fails, the game sees no
    // card instead of one whose saves have no file.
    if (publish(slot, c.path, c.image, nullptr, 0) != FLUSH_OK) return;
    c.present = 1;
    run_load_codec(slot);
}

uint8_t frame_xor(const uint8_t* frame, uint32_t n)
{
    uint8_t x = 0;
    for (uint32_t i = 0; i < n; ++i) x ^= frame[i];
    return x;
}

}  // namespace

extern "C" {

// Creates each folder along the path in turn: "a/b/c" makes "a", then "a/b", then "a/b/c". Results
// of mkdir are ignored since a folder that already exists is the usual case; -1 is returned only
// for a path that is too long.
int32_t ensure_dir(const char* path)
{
    if (!path || !*path) return 0;
    std::string p = path;
    if (p.size() >= MEMCARD_PATH_MAX) {
        std::fprintf(stderr, "lumivane: folder path is too long (%zu bytes, at most %u): %s\n", p.size(),
                     MEMCARD_PATH_MAX - 1, path);
        return -1;
    }
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    // Starting at 1 skips a leading slash, which would give an empty name. Backslashes are turned
    // into slashes as they are met, so the later prefixes use one separator.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/' && p[i] != '\\') continue;
        p[i] = '/';
        ::mkdir(p.substr(0, i).c_str(), 0755);
    }
    ::mkdir(p.c_str(), 0755);
    return 0;
}

void memcard_format(uint8_t* image)
{
    // Frames from 64 to the end keep this 0xFF fill; the lower ones are overwritten below.
    std::memset(image, 0xFF, MEMCARD_BYTES);
    uint8_t* header = frame_at(image, 0);
    std::memset(header, 0, MEMCARD_FRAME_BYTES);
    header[0] = 'M';
    header[1] = 'C';
    for (uint32_t f = 1; f < DIR_FRAMES_END; ++f) {
        uint8_t* d = frame_at(image, f);
        std::memset(d, 0, MEMCARD_FRAME_BYTES);
        d[0] = DIR_FREE;
        d[8] = d[9] = 0xFF;
    }
    for (uint32_t f = DIR_FRAMES_END; f < BROKEN_FRAMES_END; ++f) {
        uint8_t* d = frame_at(image, f);
        std::memset(d, 0, MEMCARD_FRAME_BYTES);
        std::memset(d, 0xFF, 4);
        d[8] = d[9] = 0xFF;
    }
    for (uint32_t f = 0; f < BROKEN_FRAMES_END; ++f) {
        uint8_t* d = frame_at(image, f);
        // The last byte of a frame is the XOR of the bytes before it. It is computed after the
        // contents are set: the header gives 0x4D ^ 0x43 = 0x0E, and a free directory frame 0xA0,
        // as its two 0xFF bytes cancel out.
        d[MEMCARD_FRAME_BYTES - 1] = frame_xor(d, MEMCARD_FRAME_BYTES - 1);
    }
    for (uint32_t f = BROKEN_FRAMES_END; f < SPARE_HEADER_FRAME; ++f)
        std::memset(frame_at(image, f), 0, MEMCARD_FRAME_BYTES);
    // Copied last so that the spare header carries the finished checksum too.
    std::memcpy(frame_at(image, SPARE_HEADER_FRAME), header, MEMCARD_FRAME_BYTES);
}

int32_t memcard_format_file(const char* path)
{
    if (!path || !*path) return -1;
    uint8_t* image = new (std::nothrow) uint8_t[MEMCARD_BYTES];
    if (!image) return -1;
    memcard_format(image);
    const bool ok = publish(-1, path, image, nullptr, 0) == FLUSH_OK;
    delete[] image;
    return ok ? 0 : -1;
}

int32_t memcard_init_slots(const char* folder, const MemcardInitOptions* options)
{
    // During a replay the live slots hold replay cards and the player's are parked, so starting
    // again would mix the two.
    if (replay_cards_in) return 0;
    clear_record(cards[0]);
    clear_record(cards[1]);
    ensure_dir(folder);
    // Without options both slots are enabled and use the default names in the folder.
    init_slot(0, folder, options ? options->card1_path : nullptr, !options || options->card1_enabled);
    init_slot(1, folder, options ? options->card2_path : nullptr, !options || options->card2_enabled);
    return 0;
}

int32_t memcard_init(const char* folder) { return memcard_init_slots(folder, nullptr); }

int32_t memcard_is_present(int32_t slot) { return bad_slot(slot) ? 0 : int32_t(cards[slot].present); }

int32_t memcard_read_sector(int32_t slot, int32_t frame, uint8_t* out)
{
    if (bad_slot(slot) || frame < 0 || frame >= int32_t(MEMCARD_FRAMES) || !out || !cards[slot].present) return -1;
    std::memcpy(out, frame_at(cards[slot].image, uint32_t(frame)), MEMCARD_FRAME_BYTES);
    return 0;
}

int32_t memcard_write_sector(int32_t slot, int32_t frame, const uint8_t* in)
{
    if (bad_slot(slot) || frame < 0 || frame >= int32_t(MEMCARD_FRAMES) || !in || !cards[slot].present) return -1;
    std::memcpy(frame_at(cards[slot].image, uint32_t(frame)), in, MEMCARD_FRAME_BYTES);
    // The write reaches memory only; the dirty mark is what makes a later memcard_flush put it
    // into the file.
    cards[slot].dirty = 1;
    return 0;
}

// Writes a dirty, bound slot to its file. Refusals come before any write, and the dirty mark and
// the kept tail change only after publish succeeds, so a failed flush can simply be repeated.
void memcard_flush(int32_t slot)
{
    if (bad_slot(slot) || replay_cards_in) return;
    MemcardSlot& c = cards[slot];
    if (!c.dirty || !c.path[0]) return;
    // The tail in memory is missing or was not understood, so writing now would lose what the file
    // holds after the image.
    if (c.ext_tail_error || c.ext_codec_failed) {
        c.last_flush_result = FLUSH_REFUSED;
        return;
    }
    uint8_t* produced = nullptr;
    uint32_t produced_len = 0;
    if (extension_save) {
        produced = new (std::nothrow) uint8_t[MEMCARD_BYTES];
        if (!produced) {
            c.last_flush_result = FLUSH_FAILED;
            return;
        }
        const int32_t n = extension_save(slot, c.image, produced, MEMCARD_BYTES);
        // A negative count is the codec's refusal, and one above the buffer size cannot be used.
        // Either way the old file stays.
        if (n < 0 || n > int32_t(MEMCARD_BYTES)) {
            delete[] produced;
            c.last_flush_result = FLUSH_REFUSED;
            return;
        }
        produced_len = uint32_t(n);
    }
    // The test is on the pointer, not the length: a codec that produces 0 bytes removes the tail,
    // whereas without a codec the loaded tail is written back unchanged.
    const uint8_t* tail = produced ? produced : c.ext_tail;
    const uint32_t tail_len = produced ? produced_len : c.ext_len;
    if (const int32_t result = publish(slot, c.path, c.image, tail, tail_len); result != FLUSH_OK) {
        delete[] produced;
        c.last_flush_result = result;
        return;
    }
    c.last_flush_result = FLUSH_OK;
    c.dirty = 0;
    if (produced) {
        // The file now holds the produced tail, so the slot takes over that buffer in place of its
        // old one. An empty result is freed instead, as a slot without a tail has a null pointer.
        free_tail(c);
        if (produced_len) {
            c.ext_tail = produced;
            c.ext_len = produced_len;
        } else {
            delete[] produced;
        }
    }
}

void memcard_flush_all(void)
{
    memcard_flush(0);
    memcard_flush(1);
}

int32_t memcard_last_flush_result(int32_t slot) { return bad_slot(slot) ? -1 : cards[slot].last_flush_result; }

int32_t memcard_export_raw(int32_t slot, uint8_t* out)
{
    if (bad_slot(slot) || !out || !cards[slot].present) return -1;
    std::memcpy(out, cards[slot].image, MEMCARD_BYTES);
    return 0;
}

int32_t memcard_import_raw(int32_t slot, const uint8_t* in)
{
    // The slot needs a path but no present card, so an import can fill a slot whose file never
    // loaded. Replay cards have no path and are therefore refused.
    if (bad_slot(slot) || !in || !cards[slot].path[0]) return -1;
    MemcardSlot& c = cards[slot];
    std::memcpy(c.image, in, MEMCARD_BYTES);
    free_tail(c);
    // The imported image has no tail, so the old file's error marks are cleared; otherwise the
    // flush below would refuse. The codec runs afterwards and may set its mark anew.
    c.ext_tail_error = 0;
    c.ext_codec_failed = 0;
    run_load_codec(slot);
    c.present = 1;
    c.dirty = 1;
    memcard_flush(slot);
    return c.last_flush_result;
}

int32_t memcard_debug_info(int32_t slot, const MemcardSlot** record, uint8_t* first_two, uint32_t* present,
                           uint32_t* dirty)
{
    if (bad_slot(slot)) return -1;
    const MemcardSlot& c = cards[slot];
    if (record) *record = &c;
    if (first_two) first_two[0] = c.image[0], first_two[1] = c.image[1];
    if (present) *present = c.present;
    if (dirty) *dirty = c.dirty;
    return 0;
}

int32_t memcard_debug_read_buffer(int32_t slot, uint32_t offset, uint32_t size, uint8_t* out)
{
    if (bad_slot(slot) || !cards[slot].present || offset >= MEMCARD_BYTES || size == 0 || !out) return 0;
    // Comparing with the space left avoids adding offset and size, which could overflow. From 10
    // bytes before the end, a request for 100 returns 10.
    const uint32_t n = size < MEMCARD_BYTES - offset ? size : MEMCARD_BYTES - offset;
    std::memcpy(out, cards[slot].image + offset, n);
    return int32_t(n);
}

// Describes a card file without binding it to a slot. A missing or unreadable file is not an
// error: the result is 0 with exists left at 0, and -1 is returned only when summary is null.
int32_t memcard_summary_path(const char* path, MemcardSummary* summary)
{
    if (!summary) return -1;
    *summary = MemcardSummary{};
    summary->total = MEMCARD_DIR_ENTRIES;
    if (!path || !*path) return 0;
    const int fd = psx::open_file_for_reading(path, false, nullptr);
    if (fd < 0) return 0;
    summary->exists = 1;
    uint8_t* image = new (std::nothrow) uint8_t[MEMCARD_BYTES];
    if (!image) {
        ::close(fd);
        return 0;
    }
    const ssize_t got = read_full(fd, image, MEMCARD_BYTES);
    ::close(fd);
    // Only a whole image with a card header is examined, so a short or foreign file shows as
    // existing but not valid, with no entries in use.
    if (got == ssize_t(MEMCARD_BYTES) && image[0] == 'M' && image[1] == 'C') {
        summary->valid = 1;
        for (uint32_t i = 1; i <= MEMCARD_DIR_ENTRIES; ++i) {
            const bool used = (frame_at(image, i)[0] & 0xF0) == DIR_IN_USE_FIRST;
            summary->in_use[i - 1] = used;
            summary->used += used;
        }
    }
    delete[] image;
    struct stat st {};
    if (::stat(path, &st) == 0) {
        summary->mtime = int64_t(st.st_mtime);
        summary->size = uint64_t(st.st_size);
    } else {
        // If the file can no longer be queried, the size falls back to the bytes read, which is at
        // most one image.
        summary->size = got > 0 ? uint64_t(got) : 0;
    }
    return 0;
}

void memcard_set_extension_codec(MemcardExtensionFn load, MemcardExtensionFn save)
{
    // The codec works as a pair: with one function missing neither is installed, since tails could
    // then be read but not produced, or the reverse.
    const bool install = load && save;
    extension_load = install ? load : nullptr;
    extension_save = install ? save : nullptr;
    // A card loaded before the codec existed is not written until it is loaded again.
    for (MemcardSlot& c : cards) c.ext_codec_failed = install ? c.present : 0;
}

int32_t memcard_extension_codec_active(void) { return extension_load && extension_save ? 1 : 0; }

int32_t memcard_replay_supported(void)
{
    // A replay supplies bare images, so it is turned down while a codec is active or either slot
    // has a tail or an unresolved tail error.
    if (memcard_extension_codec_active()) return 0;
    for (const MemcardSlot& c : cards)
        if (c.ext_tail || c.ext_len || c.ext_tail_error || c.ext_codec_failed) return 0;
    return 1;
}

int32_t memcard_replay_begin(const uint8_t* cards_in, uint32_t mask)
{
    if (!cards_in || mask >= 4 || !memcard_replay_supported()) return -1;
    // Only the first begin saves the player's cards. A further begin during a replay just replaces
    // the replay cards, or the saved set would be overwritten with them.
    if (!replay_cards_in) {
        memcard_flush_all();
        for (const MemcardSlot& c : cards)
            if (c.dirty && c.path[0]) return -1;
        std::memcpy(replay_saved_cards, cards, sizeof cards);
        // The saved copy now holds the records, so the live ones are wiped without freeing
        // anything. This also empties the paths, which leaves replay cards with no file to be
        // written to.
        std::memset(cards, 0, sizeof cards);
        replay_cards_in = true;
    } else {
        clear_record(cards[0]);
        clear_record(cards[1]);
    }
    for (int32_t slot = 0; slot < 2; ++slot) {
        // cards_in must hold two full images back to back whatever the mask says, as both are
        // copied. Mask 2 makes only slot 1 present.
        std::memcpy(cards[slot].image, cards_in + size_t(slot) * MEMCARD_BYTES, MEMCARD_BYTES);
        cards[slot].present = (mask >> slot) & 1;
    }
    return 0;
}

void memcard_replay_end(void)
{
    if (!replay_cards_in) return;
    // Changes made to the replay cards are dropped here. Their tails are freed before the saved
    // records, with their own pointers, are copied over them.
    free_tail(cards[0]);
    free_tail(cards[1]);
    std::memcpy(cards, replay_saved_cards, sizeof cards);
    std::memset(replay_saved_cards, 0, sizeof replay_saved_cards);
    replay_cards_in = false;
}

int32_t memcard_rebind_dir(const char* folder)
{
    if (replay_cards_in || !folder || !*folder) return -1;
    if (ensure_dir(folder) != 0) return -1;
    int32_t result = 0;
    for (int32_t slot = 0; slot < 2; ++slot) {
        MemcardSlot& c = cards[slot];
        // A slot with neither card nor path was left out at start and stays so.
        if (!c.present && !c.path[0]) continue;
        if (!bind_path(slot, default_path(folder, slot))) {
            result = -1;
            continue;
        }
        // A card that never loaded whole is not copied into the new folder.
        if (!c.present) continue;
        // Marked dirty even if nothing changed, because the file at the new path has yet to
        // receive this image. The outcome of the flush is found in last_flush_result; the value
        // returned here covers the paths alone.
        c.dirty = 1;
        memcard_flush(slot);
    }
    return result;
}

// Changes names without loading or writing: memcard_reload_bound reads the new files, while a
// flush of a dirty slot writes to them. A null or empty path leaves its slot as it is, unlike in
// memcard_rebind_path.
int32_t memcard_rebind_paths(const char* path1, const char* path2)
{
    if (replay_cards_in) return -1;
    const char* paths[2] = {path1, path2};
    int32_t result = 0;
    for (int32_t slot = 0; slot < 2; ++slot)
        if (paths[slot] && *paths[slot] && !bind_path(slot, paths[slot])) result = -1;
    return result;
}

int32_t memcard_rebind_path(int32_t slot, const char* path)
{
    if (replay_cards_in || bad_slot(slot)) return -1;
    MemcardSlot& c = cards[slot];
    // An empty path unbinds the slot and takes the card out; unsaved writes are given up with the
    // dirty mark.
    if (!path || !*path) {
        c.path[0] = '\0';
        c.present = c.dirty = 0;
        return 0;
    }
    if (!bind_path(slot, path)) return -1;
    std::string folder(path);
    const size_t sep = folder.find_last_of("/\\");
    // The file's folder is made in advance: "saves/a.mcd" creates "saves". A bare name or a file
    // directly under the root needs none.
    if (sep != std::string::npos && sep > 0) ensure_dir(folder.substr(0, sep).c_str());
    return 0;
}

// Reads both bound files again and discards unsaved changes in memory. Unlike init_slot it does
// not create a missing card: the slot goes out but keeps its path, unless the link check has
// unbound it.
int32_t memcard_reload_bound(void)
{
    if (replay_cards_in) return 0;
    for (int32_t slot = 0; slot < 2; ++slot) {
        MemcardSlot& c = cards[slot];
        std::string file;
        const int fd = c.path[0] && !refuse_untrusted_link(slot, file) ? open_card_file(file, nullptr) : -1;
        if (fd < 0) {
            free_tail(c);
            c.present = c.dirty = 0;
            // These marks describe a tail that is no longer held; left set, they would keep
            // memcard_replay_supported at 0 for an empty slot.
            c.ext_tail_error = c.ext_codec_failed = 0;
            continue;
        }
        c.present = load_file(slot, fd) ? 1 : 0;
        // Memory now mirrors the file, so nothing is waiting to be written.
        c.dirty = 0;
        ::close(fd);
        if (c.present) note_missing_header(slot);
    }
    return 0;
}

}  // extern "C"
