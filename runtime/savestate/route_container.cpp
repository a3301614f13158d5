/*
 * Reads the tagged input container and its two older fixed layouts, and writes single extension
 * entries and RAM checkpoints. A v3 read goes through read_container: header and exact file size
 * first, then the extension entries through parse_tag, then the checks that span several tags, and
 * last the pad records, which are merged into run-length steps. Results gather in a private
 * Parsed, and the caller's header is filled from it only once the whole file has passed; the
 * caller's step, marker and checkpoint arrays are written along the way and may be partly filled
 * after a failure. The readers return null for success or a fixed reason string.
 */
#include "runtime/savestate/route_container.h"

#include <cstring>
#include <memory>

#include "runtime/bus/hash.h"

namespace {

using namespace route_file;

// Built from shifts, so neither host byte order nor alignment matters: bytes 01 02 00 00 give
// 0x0201, which is 513.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool read_exact(FILE* f, void* out, size_t n) { return std::fread(out, 1, n, f) == n; }

// A seek past the end of a file can succeed, so this alone does not prove that the bytes exist.
// That proof comes from the file size check and the count of bytes left in read_container.
bool skip(FILE* f, uint64_t n) { return n == 0 || fseeko(f, off_t(n), SEEK_CUR) == 0; }

bool read_u32(FILE* f, uint32_t* v)
{
    uint8_t b[4];
    if (!read_exact(f, b, 4)) return false;
    *v = le32(b);
    return true;
}

bool printable_or_lf(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = uint8_t(s[i]);
        if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Reads a bounded text payload; 0 ok, 1 length refused or short, 2 bad byte.
int read_text(FILE* f, uint32_t length, uint32_t max, char* dest, bool name_rules)
{
    // dest needs max + 1 bytes, because the terminator goes to dest[length]: a 96-byte name fills
    // char[97] exactly.
    if (length < 1 || length > max) return 1;
    if (!read_exact(f, dest, length)) return 1;
    dest[length] = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = uint8_t(dest[i]);
        // The name rules let bytes from 0x80 up through, so UTF-8 names pass, but refuse a line
        // feed. The other rules take printable ASCII and line feeds.
        const bool bad = name_rules ? (c < 0x20 || c == 0x7F) : (c != '\n' && (c < 0x20 || c > 0x7E));
        if (bad) return 2;
    }
    return 0;
}

enum class Mode { Replay, Route };

// Borrowed pointers to the caller's arrays. A null step array means that record kind is refused;
// markers and checkpoints are used without a null test.
struct Arrays {
    DigitalStep* digital = nullptr;
    DualShockStep* dual = nullptr;
    TwoPadStep* two = nullptr;
    RouteMarker* markers = nullptr;
    RouteCheckpoint* checkpoints = nullptr;
};

// Everything learnt from one file, held back until the file is accepted. The seen flags catch
// duplicate tags and also drive the checks made after the last tag.
struct Parsed {
    InputRouteHeader h{};
    ReplayExtensions x{};
    uint32_t markers = 0, checkpoints = 0;
    bool seen_port = false, seen_events = false, seen_discs = false, seen_capacity = false;
    bool seen_anchor = false, seen_settings = false, seen_digests = false, seen_power = false, seen_cards = false;
    bool seen_thumb = false, seen_name = false, seen_product = false;
    // Bits 1, 2, 4, 8 and 16 stand for pin, serial, BIOS stem, boot mode and disc digest, so a
    // complete identity is 31.
    uint32_t identity_seen = 0;  // bit per identity tag
    uint32_t last_marker_kind = 0;
};

// Records: frame numbers 1..N, merged into steps. A record equal in content to
// the previous step lengthens it; a new step past the capacity fails.
const char* read_dual_records(FILE* f, uint32_t frames, DualShockStep* steps, uint32_t capacity, uint32_t* count)
{
    // The count reaches the caller only after the last record; an early return leaves it
    // untouched.
    uint32_t n = 0;
    for (uint32_t i = 1; i <= frames; ++i) {
        uint8_t r[12];
        if (!read_exact(f, r, 12)) return "short record";
        // Frame numbers must run from 1 without gaps, so a lost or repeated record shows up at
        // once.
        if (le32(r) != i || r[10] > 1 || r[11] != 0) return "record sequence/button/reserved";
        const uint16_t b = le16(r + 4);
        // Only the newest step is compared, so order is kept and the counts add up to the frame
        // count. Three equal records followed by a different one give two steps, with counts 3 and
        // 1.
        if (n && steps[n - 1].buttons == b && std::memcmp(steps[n - 1].axes, r + 6, 4) == 0 &&
            steps[n - 1].analog == r[10]) {
            ++steps[n - 1].count;
            continue;
        }
        // Tested only when a new step is needed: a full array still accepts records that lengthen
        // its last step.
        if (n >= capacity) return "step capacity";
        steps[n] = DualShockStep{1, b, {r[6], r[7], r[8], r[9]}, r[10]};
        ++n;
    }
    *count = n;
    return nullptr;
}

const char* read_digital_records(FILE* f, uint32_t frames, DigitalStep* steps, uint32_t capacity, uint32_t* count)
{
    uint32_t n = 0;
    for (uint32_t i = 1; i <= frames; ++i) {
        uint8_t r[8];
        if (!read_exact(f, r, 8)) return "short record";
        if (le32(r) != i || r[6] != 0 || r[7] != 0) return "record sequence/reserved";
        const uint16_t b = le16(r + 4);
        // The test of n comes first because no previous step exists at the first record.
        if (n && steps[n - 1].buttons == b) {
            ++steps[n - 1].count;
            continue;
        }
        if (n >= capacity) return "step capacity";
        steps[n++] = DigitalStep{1, b};
    }
    *count = n;
    return nullptr;
}

const char* read_two_records(FILE* f, uint32_t frames, TwoPadStep* steps, uint32_t capacity, uint32_t* count)
{
    uint32_t n = 0;
    for (uint32_t i = 1; i <= frames; ++i) {
        uint8_t r[12];
        if (!read_exact(f, r, 12)) return "short two-port record";
        if (le32(r) != i) return "two-port record sequence";
        if (le16(r + 6) != 0 || le16(r + 10) != 0) return "two-port record reserved";
        const uint16_t a = le16(r + 4), b = le16(r + 8);
        // Both pads must be unchanged for a merge; a change on either port starts a new step.
        if (n && steps[n - 1].port1 == a && steps[n - 1].port2 == b) {
            ++steps[n - 1].count;
            continue;
        }
        if (n >= capacity) return "step capacity";
        steps[n++] = TwoPadStep{1, a, b};
    }
    *count = n;
    return nullptr;
}

bool at_end(FILE* f)
{
    // End of file is known only after a read has failed, so one byte is tried. The ferror test
    // keeps a read error from passing as the end.
    uint8_t b;
    return std::fread(&b, 1, 1, f) == 0 && !std::ferror(f);
}

// Bytes a device adds to each record after the 4-byte frame number; other device values add none.
uint32_t device_bytes(uint8_t device) { return device == DEVICE_DIGITAL ? 4 : device == DEVICE_DUALSHOCK ? 8 : 0; }

// One tag of the extension area. The stream stands at the payload; on success
// it stands right after the payload (the caller reads the padding).
const char* parse_tag(FILE* f, Mode mode, uint32_t tag, uint32_t len, uint64_t start, Parsed& p, const Arrays& a,
                      std::unique_ptr<RouteCheckpoint>& scratch)
{
    InputRouteHeader& h = p.h;
    ReplayExtensions& x = p.x;
    const bool replay = mode == Mode::Replay;
    // Tags handled in this switch mean the same in both modes. Those that reach the default go on
    // to the replay tags or to the rules for unknown tags.
    switch (tag) {
    case TAG_BUILD_PIN: {
        // Duplicates are caught by input_route_v3_text, which refuses a destination that already
        // holds text. This relies on Parsed starting zeroed.
        if (const char* r = input_route_v3_text(f, len, h.build_pin)) return r;
        p.identity_seen |= 1;
        if (std::strlen(h.build_pin) != 40) return "pin length";
        for (const char* c = h.build_pin; *c; ++c)
            if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return "pin hex";
        return nullptr;
    }
    case TAG_DISC_SERIAL:
        // The bit may be set before the read succeeds, because a failure ends the whole parse.
        p.identity_seen |= 2;
        return input_route_v3_text(f, len, h.disc_serial);
    case TAG_BIOS_STEM:
        p.identity_seen |= 4;
        return input_route_v3_text(f, len, h.bios_stem);
    case TAG_BOOT_MODE: {
        if (const char* r = input_route_v3_text(f, len, h.boot_mode)) return r;
        p.identity_seen |= 8;
        for (const char* m : {"lle", "hle", "hle-calls", "hle-boot"})
            if (std::strcmp(h.boot_mode, m) == 0) return nullptr;
        return "boot mode";
    }
    case TAG_DISC_DIGEST: {
        // A binary digest has no reliable empty value, so its identity bit serves as the duplicate
        // test.
        if (p.identity_seen & 16) return "duplicate identity tag";
        uint8_t b[36];
        // 36 bytes are the kind, padded to 4, and the 32-byte digest.
        if (len != 36 || !read_exact(f, b, 36)) return "disc digest length";
        if ((b[0] != 1 && b[0] != 2) || b[1] || b[2] || b[3]) return "disc digest kind";
        h.disc_digest_kind = b[0];
        std::memcpy(h.disc_digest, b + 4, 32);
        p.identity_seen |= 16;
        return nullptr;
    }
    case TAG_MARKER: {
        uint8_t b[8];
        if (len != 8 || !read_exact(f, b, 8)) return "marker length";
        const uint32_t frame = le32(b);
        const uint8_t kind = b[4];
        // Kind 3, the END marker, exists only in replays.
        if (kind < 1 || kind > (replay ? 3 : 2) || b[5] || b[6] || b[7]) return "marker kind";
        if (frame > h.frame_count) return "marker frame";
        // Strictly ascending frames make the last marker the highest, and the pairing with
        // checkpoints in read_container depends on this order.
        if (p.markers && frame <= a.markers[p.markers - 1].frame) return "marker order";
        if (p.markers >= MAX_MARKERS) return "marker capacity";
        a.markers[p.markers++] = RouteMarker{frame, kind};
        p.last_marker_kind = kind;
        return nullptr;
    }
    case TAG_CHECKPOINT: {
        if (p.checkpoints >= MAX_CHECKPOINTS) return "checkpoint capacity";
        if (len != sizeof(RouteCheckpoint)) return "checkpoint length";
        // Allocated at the first checkpoint and reused for later ones. The nothrow form turns a
        // failed allocation into a reason string instead of an exception.
        if (!scratch) scratch.reset(new (std::nothrow) RouteCheckpoint);
        if (!scratch) return "checkpoint memory";
        if (!read_exact(f, scratch.get(), sizeof(RouteCheckpoint))) return "short checkpoint";
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(scratch.get());
        if (le32(raw + 4) != 0) return "checkpoint reserved";
        const uint32_t frame = le32(raw);
        if (frame > h.frame_count) return "checkpoint frame";
        if (p.checkpoints && frame <= a.checkpoints[p.checkpoints - 1].frame) return "checkpoint order";
        // The entry reaches the caller's table only after its checks. It is copied as raw file
        // bytes, so the fields have the right values only on a little-endian host.
        a.checkpoints[p.checkpoints++] = *scratch;
        return nullptr;
    }
    case TAG_PORT_LAYOUT: {
        if (p.seen_port) return "duplicate port layout";
        p.seen_port = true;
        uint8_t b[6];
        if ((len != 5 && len != 6) || !read_exact(f, b, len)) return "port layout length";
        // The length must fit the pad count: 5 bytes for one pad, 6 for two. This also ensures
        // that b[5] was read before it is used below.
        if ((b[0] != 1 && b[0] != 2) || b[1] || b[2] || b[3] || len != 4u + b[0]) return "port layout";
        h.port_count = b[0];
        h.port1_device = b[4];
        h.port2_device = b[0] == 2 ? b[5] : 0;
        if (h.port1_device > 2 || h.port2_device > 2) return "port device";
        // One DualShock gives 4 + 8 = 12 and two digital pads give 4 + 4 + 4 = 12, so the record
        // size alone cannot tell these layouts apart.
        if (h.record_size != 4 + device_bytes(h.port1_device) + device_bytes(h.port2_device))
            return "port record size";
        return nullptr;
    }
    case TAG_CONSOLE_EVENTS: {
        if (p.seen_events) return "duplicate console events";
        p.seen_events = true;
        uint32_t count = 0;
        // The count is bounded before it is multiplied, so 4 + 8 * count cannot wrap.
        if (len < 4 || !read_u32(f, &count) || count > MAX_EVENTS || len != 4 + 8 * count)
            return "console events length";
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t b[8];
            if (!read_exact(f, b, 8)) return "short console event";
            const uint32_t frame = le32(b);
            // Several events may share a frame; only a step backwards is refused.
            if (frame > h.frame_count || (i && frame < h.events[i - 1].frame) || b[6] || b[7])
                return "console event frame/reserved/order";
            if (b[4] < 1 || b[4] > 4) return "console event kind";
            // Kinds 1 and 2 must carry disc 0, kinds 3 and 4 a non-zero disc. Its upper bound is
            // checked in read_container, because the disc set may come later in the file.
            if ((b[4] <= 2) != (b[5] == 0)) return "console event disc";
            h.events[i] = RouteConsoleEvent{frame, b[4], b[5]};
        }
        h.event_count = count;
        return nullptr;
    }
    case TAG_DISC_SET: {
        if (p.seen_discs) return "duplicate disc set";
        p.seen_discs = true;
        uint32_t count = 0;
        // Each disc takes 36 bytes, so a set of two has length 4 + 72 = 76.
        if (len < 4 || !read_u32(f, &count) || count < 1 || count > MAX_DISCS || len != 4 + 36 * count)
            return "disc set length";
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t b[36];
            if (!read_exact(f, b, 36)) return "short disc set";
            if ((b[0] != 1 && b[0] != 2) || b[1] || b[2] || b[3]) return "disc set kind/reserved";
            h.disc_set[i].kind = b[0];
            std::memcpy(h.disc_set[i].digest, b + 4, 32);
        }
        h.disc_set_count = count;
        return nullptr;
    }
    case TAG_CAPACITY: {
        if (p.seen_capacity) return "duplicate capacity admission";
        p.seen_capacity = true;
        uint32_t one = 0, cap = 0;
        // The entry must repeat the exact frame limit of this reader; any other number is refused.
        if (len != 8 || !read_u32(f, &one) || !read_u32(f, &cap) || one != 1 || cap != MAX_FRAMES)
            return "capacity admission";
        h.capacity_admitted = 1;
        return nullptr;
    }
    default:
        break;
    }

    // In Route mode these tags fall through to the rules at the end: a thumbnail or name is
    // skipped as optional, while an anchor or settings entry is refused as mandatory.
    if (replay) {
        // Measured from the start of the container, not of the file, so a user of these offsets
        // has to add the position where the container began.
        const uint64_t here = uint64_t(ftello(f)) - start;
        switch (tag) {
        case TAG_REPLAY_THUMB: {
            if (p.seen_thumb) return "duplicate replay thumbnail";
            p.seen_thumb = true;
            uint8_t b[4];
            if (len < 4 || len > 262148 || !read_exact(f, b, 4)) return "replay thumbnail length";
            const uint32_t w = le16(b), hh = le16(b + 2);
            // Worked out in 64 bits, since two 16-bit sides times 4 can exceed 32 bits. A 128 by
            // 96 picture needs 4 + 49,152 = 49,156 bytes.
            if (!w || !hh || uint64_t(len) != 4 + 4ull * w * hh) return "replay thumbnail length";
            x.thumb_width = w;
            x.thumb_height = hh;
            x.thumb_offset = here + 4;
            return skip(f, len - 4) ? nullptr : "short replay thumbnail";
        }
        case TAG_REPLAY_NAME:
            if (p.seen_name) return "duplicate replay name";
            p.seen_name = true;
            switch (read_text(f, len, 96, x.name, true)) {
            case 1: x.name[0] = 0; return "replay name length";
            case 2: x.name[0] = 0; return "replay name byte";
            }
            return nullptr;
        case TAG_REPLAY_PRODUCT:
            if (p.seen_product) return "duplicate replay product";
            p.seen_product = true;
            switch (read_text(f, len, 1024, x.product, false)) {
            case 1: x.product[0] = 0; return "replay product length";
            case 2: x.product[0] = 0; return "replay product byte";
            }
            return nullptr;
        case TAG_REPLAY_ANCHOR:
            if (p.seen_anchor) return "duplicate replay anchor";
            p.seen_anchor = true;
            if (len < 1) return "replay anchor length";
            x.anchor_present = 1;
            // The anchor is not loaded; only its place and length are kept for a later read.
            x.anchor_offset = here;
            x.anchor_length = len;
            return skip(f, len) ? nullptr : "short replay anchor";
        case TAG_REPLAY_SETTINGS:
            if (p.seen_settings) return "duplicate replay settings";
            p.seen_settings = true;
            if (len < 1 || len > 4096) return "replay settings length";
            if (!read_exact(f, x.settings, len)) return "short replay settings";
            // settings has 4,097 bytes, which leaves room for this terminator at the longest
            // length.
            x.settings[len] = 0;
            x.settings_length = len;
            return printable_or_lf(x.settings, len) ? nullptr : "replay settings byte";
        case TAG_REPLAY_DIGESTS: {
            if (p.seen_digests) return "duplicate replay digests";
            p.seen_digests = true;
            uint32_t count = 0;
            // One digest more than there are frames is allowed. Three entries need a length of 4 +
            // 60 = 64.
            if (len < 4 || !read_u32(f, &count) || uint64_t(count) > uint64_t(h.frame_count) + 1 ||
                uint64_t(len) != 4 + 20ull * count)
                return "replay digests length";
            x.digest_count = count;
            x.digest_entry_length = len;
            // Points at the count word, and digest_entry_length includes it too, whereas the
            // thumbnail and card offsets point past their leading word.
            x.digest_offset = here;
            return skip(f, len - 4) ? nullptr : "short replay digests";
        }
        case TAG_REPLAY_POWER_ON: {
            if (p.seen_power) return "duplicate replay power-on";
            p.seen_power = true;
            uint32_t v = 0;
            if (len != 4 || !read_u32(f, &v)) return "replay power-on length";
            if (v != 0) return "replay power-on vblank";
            x.power_on = 1;
            return nullptr;
        }
        case TAG_REPLAY_CARDS: {
            if (p.seen_cards) return "duplicate replay cards";
            p.seen_cards = true;
            uint32_t mask = 0;
            // Each set bit of the mask stands for one card image: mask 3 needs 4 + 2 * 131,072 =
            // 262,148 bytes. Mask 0 is valid with length 4 and still counts as a cards entry.
            if (len < 4 || !read_u32(f, &mask) || mask > 3 ||
                uint64_t(len) != 4 + uint64_t(CARD_BYTES) * uint32_t(__builtin_popcount(mask)))
                return "replay cards length";
            x.cards_present = 1;
            x.card_mask = mask;
            x.cards_offset = here + 4;
            return skip(f, len - 4) ? nullptr : "short replay cards";
        }
        default:
            break;
        }
    }

    // An unknown tag may be skipped only if bit 31 is set and it lies outside the identity family.
    // For example, 0x80000120 is optional by its top bit but is still refused.
    if (!tag_optional(tag)) return "unsupported mandatory extension tag";
    if (tag_identity_family(tag)) return "unsupported identity/marker tag";
    return skip(f, len) ? nullptr : "short extension payload";
}

// The stages cannot be swapped: step capacity and record kind depend on tags, and tags may come in
// any order, so records are read only after the last tag and the checks across tags.
const char* read_container(FILE* f, Mode mode, const Arrays& a, Parsed& p)
{
    const off_t start = ftello(f);
    if (start < 0) return "unseekable route";
    uint8_t head[HEADER_BYTES];
    if (!read_exact(f, head, HEADER_BYTES)) return "short header";
    if (std::memcmp(head, MAGIC_V3, 8) != 0 || le32(head + 8) != 3) return "header identity";
    InputRouteHeader& h = p.h;
    h.record_size = le32(head + 12);
    h.frame_count = le32(head + 16);
    const uint32_t ext = le32(head + 24);
    if (h.frame_count < 1 || h.frame_count > MAX_FRAMES) return "frame count";
    if (le32(head + 20) != 0) return "flags";
    // Each entry is an 8-byte head plus a payload padded to 4, so a valid area is a multiple of 4.
    if (ext % 4 || ext > MAX_EXTENSION) return "extension size";
    if (fseeko(f, 0, SEEK_END) != 0) return "unseekable route";
    const off_t end = ftello(f);
    if (end < 0 || fseeko(f, start + off_t(HEADER_BYTES), SEEK_SET) != 0) return "unseekable route";
    // The container must reach exactly to the end of the file. Two 12-byte records with 16
    // extension bytes need 28 + 16 + 24 = 68 bytes.
    if (uint64_t(end - start) != HEADER_BYTES + uint64_t(ext) + uint64_t(h.record_size) * h.frame_count)
        return "file size";

    std::unique_ptr<RouteCheckpoint> scratch;
    uint64_t left = ext;
    while (left > 0) {
        uint8_t eh[8];
        if (left < 8 || !read_exact(f, eh, 8)) return "short extension entry";
        left -= 8;
        const uint32_t tag = le32(eh), len = le32(eh + 4);
        // Rounds up in 64 bits, so a length near the 32-bit limit does not wrap to a small one; 5
        // becomes 8.
        const uint64_t padded = (uint64_t(len) + 3) & ~uint64_t(3);
        // Checked before parse_tag runs, which keeps its reads and skips inside the extension
        // area.
        if (padded > left) return "extension length";
        if (const char* r = parse_tag(f, mode, tag, len, uint64_t(start), p, a, scratch)) return r;
        for (uint64_t i = len; i < padded; ++i) {
            int c = std::fgetc(f);
            // End of file is refused here as well, since fgetc then returns a negative value.
            if (c != 0) return "extension padding";
        }
        left -= padded;
    }

    if (h.frame_count > MAX_FRAMES_PLAIN && !h.capacity_admitted) return "long route lacks capacity admission";
    if (p.seen_port) {
        const bool one = h.port_count == 1 && (h.port1_device == DEVICE_DIGITAL || h.port1_device == DEVICE_DUALSHOCK);
        // Two pads are accepted only as a digital pair, in Route mode, and when the caller
        // supplied an array for them.
        const bool two = mode == Mode::Route && a.two && h.port_count == 2 && h.port1_device == DEVICE_DIGITAL &&
                         h.port2_device == DEVICE_DIGITAL;
        if (!one && !two) return "declared port layout not supported";
    } else if (h.record_size != 8 && h.record_size != 12) {
        // Without a port layout the size decides alone: 8 means digital records, 12 means
        // DualShock.
        return "record size";
    }
    if (h.event_count && !p.seen_discs) return "console events require disc set";
    // Disc numbers count from 1, with 0 for events that carry none, so with two discs the values 0
    // to 2 pass.
    for (uint32_t i = 0; i < h.event_count; ++i)
        if (h.events[i].disc > h.disc_set_count) return "console event disc index";
    // Identity is all or nothing: five tags or none at all.
    if (p.identity_seen && p.identity_seen != 31) return "partial identity";
    h.identity_present = p.identity_seen == 31;
    // Both lists ascend, so m never has to move back. With markers at 10 and 50, a checkpoint at
    // 50 finds its partner, while one at 30 stops at marker 50 and is refused.
    for (uint32_t c = 0, m = 0; c < p.checkpoints; ++c) {
        while (m < p.markers && a.markers[m].frame < a.checkpoints[c].frame) ++m;
        if (m == p.markers || a.markers[m].frame != a.checkpoints[c].frame) return "checkpoint without marker";
    }

    // Capacity admission doubles the step limit for routes only, because the replay reader's array
    // holds 65,536 steps.
    const uint32_t capacity = mode == Mode::Replay ? MAX_STEPS : h.capacity_admitted ? MAX_STEPS_ADMITTED : MAX_STEPS;
    uint32_t steps = 0;
    const char* r = nullptr;
    // The layout check above has already ensured that a.two is not null here.
    if (p.seen_port && h.port_count == 2) {
        r = read_two_records(f, h.frame_count, a.two, capacity, &steps);
    } else if (h.record_size == 8) {
        if (!a.digital) return "digital records not admitted";
        r = read_digital_records(f, h.frame_count, a.digital, capacity, &steps);
    } else {
        if (!a.dual) return "DualShock records not admitted";
        r = read_dual_records(f, h.frame_count, a.dual, capacity, &steps);
    }
    if (r) return r;
    h.step_count = steps;
    if (!at_end(f)) return "trailing bytes/read error";

    if (mode == Mode::Replay) {
        const ReplayExtensions& x = p.x;
        // A replay starts either from an anchor or from power-on, and must name exactly one of the
        // two.
        if (x.anchor_present && x.power_on) return "replay has an anchor and a power-on start";
        if (!x.anchor_present && !x.power_on) return "replay anchor missing";
        if (x.power_on && !x.cards_present) return "replay cards missing";
        if (!h.identity_present) return "replay identity missing";
        // Markers ascend, so looking at the last one is enough to show that the recording closes
        // on its final frame.
        if (!p.markers || p.last_marker_kind != MARKER_END || a.markers[p.markers - 1].frame != h.frame_count)
            return "replay END marker missing";
        if (!p.checkpoints || a.checkpoints[p.checkpoints - 1].frame != h.frame_count)
            return "replay END checkpoint missing";
    }
    return nullptr;
}

// The older formats have a 24-byte header and no extensions. A non-null digital array selects
// digital records, otherwise dual is used. The caller's header stays untouched on failure.
const char* read_old(FILE* f, const char magic[8], uint32_t version, uint32_t record_size, const char* frame_reason,
                     InputRouteHeader* header, DigitalStep* digital, DualShockStep* dual)
{
    uint8_t head[24];
    if (!read_exact(f, head, 24)) return "short header";
    if (std::memcmp(head, magic, 8) != 0 || le32(head + 8) != version || le32(head + 12) != record_size)
        return "header identity";
    InputRouteHeader h{};
    h.record_size = record_size;
    h.frame_count = le32(head + 16);
    if (h.frame_count < 1 || h.frame_count > MAX_FRAMES_PLAIN || le32(head + 20) != 0) return frame_reason;
    const char* r = digital ? read_digital_records(f, h.frame_count, digital, MAX_STEPS, &h.step_count)
                            : read_dual_records(f, h.frame_count, dual, MAX_STEPS, &h.step_count);
    if (r) return r;
    if (!at_end(f)) return "trailing bytes/read error";
    *header = h;
    return nullptr;
}

}  // namespace

extern "C" {

int input_route_v3_put_entry(FILE* f, uint32_t tag, const void* payload, uint32_t length)
{
    const uint8_t head[8] = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24),
                             uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    static const uint8_t zeros[4] = {};
    // The outer remainder turns 4 into 0: length 5 gets 3 zero bytes and length 8 gets none. The
    // head stores the unpadded length.
    const size_t pad = (4 - length % 4) % 4;
    return std::fwrite(head, 1, 8, f) == 8 && (length == 0 || std::fwrite(payload, 1, length, f) == length) &&
           (pad == 0 || std::fwrite(zeros, 1, pad, f) == pad);
}

const char* input_route_v3_text(FILE* f, uint32_t length, char dest[128])
{
    // A zero first byte means "not read yet", so the destination must be cleared before the first
    // call. Accepted text cannot begin with a zero byte.
    if (dest[0]) return "duplicate identity tag";
    if (length < 1 || length > 127) return "identity text length";
    if (!read_exact(f, dest, length)) {
        dest[0] = 0;
        return "short identity text";
    }
    dest[length] = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (uint8_t(dest[i]) < 0x20 || uint8_t(dest[i]) > 0x7E) {
            // Refused text is wiped, so the destination counts as empty again.
            std::memset(dest, 0, 128);
            return "identity text byte";
        }
    }
    return nullptr;
}

const char* input_dualshock_route_read_records_capacity(FILE* f, uint32_t frame_count, DualShockStep* steps,
                                                        uint32_t* step_count)
{
    // The stream must stand at the first record. Bytes after the last one are not examined here.
    return read_dual_records(f, frame_count, steps, MAX_STEPS, step_count);
}

const char* input_route_v3_read_ex(FILE* f, InputRouteHeader* header, DualShockStep* steps, RouteMarker* markers,
                                   RouteCheckpoint* checkpoints, ReplayExtensions* replay)
{
    std::memset(header, 0, sizeof *header);
    std::memset(replay, 0, sizeof *replay);
    // Parsed takes several kilobytes, so it lives on the heap rather than the stack.
    auto p = std::make_unique<Parsed>();
    Arrays a;
    a.dual = steps;
    a.markers = markers;
    a.checkpoints = checkpoints;
    // No marker or checkpoint counts are handed out. The caller can find the last of each by its
    // frame, which read_container has matched to frame_count.
    if (const char* r = read_container(f, Mode::Replay, a, *p)) return r;
    *header = p->h;
    *replay = p->x;
    return nullptr;
}

const char* input_route_v3_read_impl_capacity(FILE* f, InputRouteHeader* header, DigitalStep* digital,
                                              DualShockStep* dual, TwoPadStep* two, RouteMarker* markers,
                                              uint32_t* marker_count, RouteCheckpoint* checkpoints,
                                              uint32_t* checkpoint_count)
{
    auto p = std::make_unique<Parsed>();
    Arrays a{digital, dual, two, markers, checkpoints};
    *marker_count = 0;
    *checkpoint_count = 0;
    // On failure both counts stay zero, but the header keeps whatever the caller had in it, unlike
    // in input_route_v3_read_ex.
    const char* r = read_container(f, Mode::Route, a, *p);
    if (r) return r;
    *header = p->h;
    *marker_count = p->markers;
    *checkpoint_count = p->checkpoints;
    return nullptr;
}

const char* input_route_v1_read(FILE* f, InputRouteHeader* header, DigitalStep* steps)
{
    return read_old(f, MAGIC_V1, 1, 8, "frame count", header, steps, nullptr);
}

const char* input_route_v2_read(FILE* f, InputRouteHeader* header, DualShockStep* steps)
{
    return read_old(f, MAGIC_V2, 2, 12, "frame count/reserved", header, nullptr, steps);
}

void route_checkpoint_compute(RouteCheckpoint* out, uint32_t frame, uint64_t cycle, const uint8_t* ram)
{
    // Clearing also zeroes the reserved field, which parse_tag requires when the checkpoint is
    // read back.
    std::memset(out, 0, sizeof *out);
    out->frame = frame;
    out->cycle = cycle;
    // ram must hold at least 2 MiB; the page loop below covers the same bytes, 512 * 4,096.
    psx_sha256_compute(ram, RAM_HASHED, out->ram_sha256);
    for (uint32_t page = 0; page < PAGES; ++page) {
        // The hash restarts for each page, so a change in RAM alters only the hashes of the pages
        // it touches.
        uint64_t hash = 0xCBF29CE484222325ull;
        const uint8_t* p = ram + size_t(page) * PAGE_BYTES;
        for (uint32_t i = 0; i < PAGE_BYTES; ++i) {
            hash ^= p[i];
            hash *= 0x100000001B3ull;
        }
        out->page_hash[page] = hash;
    }
}

}  // extern "C"

namespace route_file {
std::string hex32(const uint8_t digest[32])
{
    static const char digits[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 0; i < 32; ++i) {
        // The high half of the byte comes first: 0xA5 becomes "a5".
        s[size_t(2 * i)] = digits[digest[i] >> 4];
        s[size_t(2 * i + 1)] = digits[digest[i] & 15];
    }
    return s;
}
}  // namespace route_file
