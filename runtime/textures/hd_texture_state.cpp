// The Beetle-layout tracking state image ("HDT1"): a pack's uploads and their
// fragments as little-endian bytes, so a reload or a save state can hand the
// tracking to another pack object of the same folder.
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/textures/hd_texture_pack_internal.h"

namespace hd_pack {

namespace {

constexpr uint32_t kStateMagic = 0x31544448u;  // "HDT1"
constexpr uint32_t kStateVersionWord = 1;      // version 1, reserved 0
// Magic 4, version 4, next serial 8, upload count 4 and a zero word 4.
constexpr size_t kHeaderBytes = 24;
// Serial 8, hash 4, width 2, height 2 and fragment count 4.
constexpr size_t kUploadBytes = 20;
// Six 16-bit fields: x, y, w, h, src_x, src_y.
constexpr size_t kFragmentBytes = 12;
// The two count limits below are reached first: 24 + 8192 * 20 + 262144 * 12 is 3309592 bytes.
constexpr size_t kMaxImageBytes = 8388608;
constexpr uint32_t kMaxUploads = 8192;
constexpr uint64_t kMaxFragments = 262144;

void append_u16_le(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void append_u32_le(std::vector<uint8_t>& out, uint32_t value)
{
    append_u16_le(out, value & 0xFFFFu);
    append_u16_le(out, value >> 16);
}

void append_u64_le(std::vector<uint8_t>& out, uint64_t value)
{
    append_u32_le(out, uint32_t(value));
    append_u32_le(out, uint32_t(value >> 32));
}

// Built from single bytes, so p needs no alignment and host byte order does not matter. The caller
// checks that the bytes exist.
uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t read_u32(const uint8_t* p) { return read_u16(p) | uint32_t(read_u16(p + 2)) << 16; }
uint64_t read_u64(const uint8_t* p) { return read_u32(p) | uint64_t(read_u32(p + 4)) << 32; }

// A fragment must be non-empty, lie inside VRAM without wrapping, and take its source from inside
// the upload. With width 40 and src_x 24, a w of 16 just fits and 17 is refused.
bool valid_fragment(uint32_t width, uint32_t height, const Fragment& f)
{
    return f.w >= 1 && f.h >= 1 && f.x <= 1023 && f.y <= 511 && f.x + f.w <= 1024 && f.y + f.h <= 512 &&
           f.src_x < width && f.src_y < height && f.src_x + f.w <= width && f.src_y + f.h <= height;
}

// The VRAM words one upload's fragments cover, a bit a word, so an overlap
// costs the rows a fragment spans rather than a pass over every earlier
// fragment of its upload (one upload may hold 262144 of them).
class CoverMap {
public:
    // One bit for each VRAM word: 512 rows of 16 64-bit words.
    CoverMap() : bits_(512 * kWordsPerRow, 0) {}
    // Marks f's words; false when one of them is marked already. f is a valid
    // fragment (inside VRAM, not empty).
    bool take(const Fragment& f) { return walk(f, true); }
    // Clears just this fragment's bits, so one map serves all uploads without being wiped each
    // time.
    void forget(const Fragment& f) { walk(f, false); }

private:
    static constexpr uint32_t kWordsPerRow = 1024 / 64;
    // Visits the 64-bit words each row of f touches and sets or clears the bits between lo and hi.
    // For x 60, w 10, word 0 gets bits 60..63 and word 1 gets bits 0..5. w must be at least 1, or
    // the computation of last goes wrong.
    bool walk(const Fragment& f, bool take)
    {
        const uint32_t first = f.x / 64, last = (f.x + f.w - 1) / 64;
        for (uint32_t y = f.y; y < f.y + f.h; ++y)
            for (uint32_t i = first; i <= last; ++i) {
                const uint32_t lo = (f.x > i * 64 ? f.x : i * 64) - i * 64;
                const uint32_t hi = (f.x + f.w < i * 64 + 64 ? f.x + f.w : i * 64 + 64) - i * 64;
                // Shifting a 64-bit value by 64 is undefined, so a span reaching the end of the
                // word takes the all-ones mask instead.
                const uint64_t mask = (hi == 64 ? ~0ull : (1ull << hi) - 1) & ~((1ull << lo) - 1);
                uint64_t& word = bits_[y * kWordsPerRow + i];
                if (!take) {
                    word &= ~mask;
                } else {
                    // Bits set before the clash stay set; the parser gives up on the whole image
                    // then, so the map is not used again.
                    if (word & mask) return false;
                    word |= mask;
                }
            }
        return true;
    }
    std::vector<uint64_t> bits_;
};

// Reads and validates a whole image. Passing null for uploads checks without keeping anything.
// next_serial is written only on success, but uploads may already hold some items on failure, so
// callers pass a scratch vector.
bool parse_tracking_state(const uint8_t* data, size_t size, uint64_t* next_serial,
                          std::vector<std::unique_ptr<Upload>>* uploads)
{
    if (!next_serial || !data || size < kHeaderBytes || size > kMaxImageBytes) return false;
    if (read_u32(data) != kStateMagic || read_u32(data + 4) != kStateVersionWord) return false;
    const uint64_t next = read_u64(data + 8);
    const uint32_t count = read_u32(data + 16);
    // The count is limited before it sizes the reserve below.
    if (next == 0 || read_u32(data + 20) != 0 || count > kMaxUploads) return false;
    std::vector<uint64_t> serials;
    serials.reserve(count);
    uint64_t fragments = 0, largest = 0;
    size_t at = kHeaderBytes;
    CoverMap covered;
    for (uint32_t i = 0; i < count; ++i) {
        // at never passes size, so the subtraction cannot wrap.
        if (size - at < kUploadBytes) return false;
        auto up = std::make_unique<Upload>();
        up->serial = read_u64(data + at);
        up->hash = read_u32(data + at + 8);
        const uint32_t width = read_u16(data + at + 12), height = read_u16(data + at + 14);
        const uint32_t n = read_u32(data + at + 16);
        at += kUploadBytes;
        if (up->serial == 0 || width == 0 || width > 1024 || height == 0 || height > 512 || n == 0) return false;
        // Tested before the reserve, so a huge count in the image cannot ask for a huge
        // allocation.
        if (fragments + n > kMaxFragments) return false;
        fragments += n;
        up->width = uint16_t(width);
        up->height = uint16_t(height);
        up->fragments.reserve(n);
        for (uint32_t k = 0; k < n; ++k) {
            if (size - at < kFragmentBytes) return false;
            const uint8_t* p = data + at;
            const Fragment f{read_u16(p), read_u16(p + 2), read_u16(p + 4),
                             read_u16(p + 6), read_u16(p + 8), read_u16(p + 10)};
            at += kFragmentBytes;
            // Fragments of one upload must not overlap; the first shared word rejects the image.
            if (!valid_fragment(width, height, f) || !covered.take(f)) return false;
            up->fragments.push_back(f);
        }
        // Fragments of different uploads may share words.
        for (const Fragment& f : up->fragments) covered.forget(f);
        // The bounds are not stored in the image but derived again from the fragments.
        up->bounds = fragment_bounds(up->fragments);
        // Serials must be unique because the pack finds uploads by serial.
        for (uint64_t s : serials)
            if (s == up->serial) return false;
        serials.push_back(up->serial);
        if (up->serial > largest) largest = up->serial;
        if (uploads) uploads->push_back(std::move(up));
    }
    // Refuses trailing bytes, and a next serial that is not above every serial in use, since later
    // uploads could then repeat one.
    if (at != size || largest >= next) return false;
    *next_serial = next;
    return true;
}

}  // namespace

}  // namespace hd_pack

using namespace hd_pack;

// Writes the tracking as a malloc block and returns 1, or returns 0 with both outputs cleared. A
// null pack gives a valid empty image of 24 bytes with next serial 1. Serial range, sizes and
// fragment bounds are checked before any byte is written.
extern "C" int hd_texture_pack_tracking_state_save(const HdTexturePack* pack, uint8_t** data, size_t* size)
{
    if (!data || !size) return 0;
    *data = nullptr;
    *size = 0;
    try {
        uint64_t next = 1, fragments = 0;
        if (pack) {
            next = pack->next_serial;
            if (next == 0 || pack->uploads.size() > kMaxUploads) return 0;
            for (const auto& up : pack->uploads) {
                if (up->serial == 0 || up->serial >= next || up->width < 1 || up->width > 1024 || up->height < 1 ||
                    up->height > 512 || up->fragments.empty())
                    return 0;
                fragments += up->fragments.size();
                if (fragments > kMaxFragments) return 0;
                for (const Fragment& f : up->fragments)
                    if (!valid_fragment(up->width, up->height, f)) return 0;
            }
        }
        const size_t uploads = pack ? pack->uploads.size() : 0;
        // The exact size, so the reserve below is enough: two uploads with three fragments in
        // total take 24 + 40 + 36 = 100 bytes.
        const uint64_t bytes = kHeaderBytes + kUploadBytes * uploads + kFragmentBytes * fragments;
        if (bytes > kMaxImageBytes) return 0;
        std::vector<uint8_t> out;
        out.reserve(bytes);
        append_u32_le(out, kStateMagic);
        append_u32_le(out, kStateVersionWord);
        append_u64_le(out, next);
        append_u32_le(out, uint32_t(uploads));
        append_u32_le(out, 0);
        if (pack) {
            for (const auto& up : pack->uploads) {
                append_u64_le(out, up->serial);
                append_u32_le(out, up->hash);
                append_u16_le(out, up->width);
                append_u16_le(out, up->height);
                append_u32_le(out, uint32_t(up->fragments.size()));
                for (const Fragment& f : up->fragments)
                    for (uint32_t v : {f.x, f.y, f.w, f.h, f.src_x, f.src_y}) append_u16_le(out, v);
            }
        }
        // Uses malloc because the caller releases the block with free. The header alone makes the
        // size non-zero.
        auto* block = static_cast<uint8_t*>(std::malloc(out.size()));
        if (!block) return 0;
        std::memcpy(block, out.data(), out.size());
        *data = block;
        *size = out.size();
        return 1;
    } catch (...) {
        return 0;
    }
}

// Runs the same parser as the load, so both accept the same images. Exceptions, such as a failed
// allocation, become 0 and do not cross the C boundary.
extern "C" int hd_texture_pack_tracking_state_check(const uint8_t* data, size_t size)
{
    try {
        uint64_t next = 0;
        return parse_tracking_state(data, size, &next, nullptr) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Replaces the pack's tracking with the image. Parsing goes into local variables, so an invalid
// image leaves the pack as it was; with a null pack a valid image still returns 1.
extern "C" int hd_texture_pack_tracking_state_load(HdTexturePack* pack, const uint8_t* data, size_t size)
{
    try {
        uint64_t next = 0;
        std::vector<std::unique_ptr<Upload>> uploads;
        if (!parse_tracking_state(data, size, &next, &uploads)) return 0;
        if (!pack) return 1;
        pack->next_serial = next;
        pack->uploads = std::move(uploads);
        // The move has destroyed the old uploads, and the index still refers to them until it is
        // rebuilt.
        upload_index_rebuild(*pack);
        return 1;
    } catch (...) {
        return 0;
    }
}
