// Writing the machine state image: the sinks, the section records with their
// compression, and the save entry points.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/atomic_write.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/state_image.h"
#include "runtime/savestate/state_image_sections.h"

namespace {

using namespace state_image;
using state_sections::SaveContext;

constexpr uint64_t RAW_GROWTH = 0x10000;
constexpr uint64_t COMPRESSED_START = 0x40000;
constexpr uint64_t COMPRESSED_BUFFER = 0x200000;

// Where one save goes: a growing buffer, compressed or raw. Files are written
// from a compressed buffer through the atomic file replacement.
struct Sink {
    // Sink has no destructor: the entry point that made it frees buf on failure or hands it to the
    // caller. used stays within cap.
    uint8_t* buf = nullptr;
    uint64_t used = 0;
    uint64_t cap = 0;
    bool raw = false;
};

// The next multiple of step at or above n: 0x10001 with a step of 0x10000 gives 0x20000.
uint64_t round_up(uint64_t n, uint64_t step) { return (n + step - 1) / step * step; }

bool grow_to(Sink& s, uint64_t cap)
{
    if (cap > SIZE_MAX) return false;
    // With a null buf this allocates afresh. On failure the old block is untouched and still in
    // s.buf, so the caller can free it.
    void* p = std::realloc(s.buf, size_t(cap));
    if (!p) return false;
    s.buf = static_cast<uint8_t*>(p);
    s.cap = cap;
    return true;
}

// Room for n more bytes: raw sinks grow in 64 KiB steps, compressed ones double.
bool reserve(Sink& s, uint64_t n)
{
    if (n > UINT64_MAX - s.used) return false;
    const uint64_t need = s.used + n;
    if (need <= s.cap) return true;
    if (s.raw) return grow_to(s, round_up(need, RAW_GROWTH));
    uint64_t cap = s.cap ? s.cap : COMPRESSED_START;
    // Doubling goes on until the need is met: a cap of 0x200000 and a need of 0x500000 end at
    // 0x800000. The test against half the maximum stops the doubling from wrapping.
    while (cap < need) {
        if (cap > UINT64_MAX / 2) return false;
        cap *= 2;
    }
    return grow_to(s, cap);
}

bool bs_write(Sink& s, const void* data, uint64_t n)
{
    if (!reserve(s, n)) return false;
    if (n) std::memcpy(s.buf + s.used, data, size_t(n));
    s.used += n;
    return true;
}

void put32(uint8_t* p, uint32_t v)
{
    // Lowest byte first whatever the host's byte order: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool write_record_header(Sink& s, uint32_t id, uint32_t flags, uint64_t length)
{
    uint8_t h[SECTION_HEADER_BYTES];
    put32(h, id);
    put32(h + 4, flags);
    put64(h + 8, length);
    return bs_write(s, h, sizeof h);
}

// A payload of 256 bytes or more is compressed in a compressing sink; when that
// cannot be done it is stored raw.
bool write_section(Sink& s, uint32_t id, const uint8_t* payload, uint64_t length)
{
    if (!payload && length) return false;
    if (!s.raw && length >= COMPRESS_FROM) {
        // compressBound is the worst case for this length, so compress2 has room enough; the four
        // extra bytes carry the inflated size that walk() reads before the stream.
        const uLong bound = compressBound(uLong(length));
        auto* packed = static_cast<uint8_t*>(std::malloc(size_t(bound) + 4));
        uLongf stream = bound;
        if (packed && compress2(packed + 4, &stream, payload, uLong(length), ZLIB_LEVEL) == Z_OK) {
            put32(packed, uint32_t(length));
            // The packed form is kept even when it is longer than the payload. Once a record is
            // begun, a failed write fails the whole save instead of falling back to raw.
            const bool ok = write_record_header(s, id, FLAG_COMPRESSED, uint64_t(stream) + 4) &&
                            bs_write(s, packed, uint64_t(stream) + 4);
            std::free(packed);
            return ok;
        }
        std::free(packed);
    }
    return write_record_header(s, id, FLAG_RAW, length) && bs_write(s, payload, length);
}

// A raw sink lets the component write straight into the image.
bool write_direct(Sink& s, uint32_t id, uint64_t n, const SaveContext& ctx)
{
    // The header goes in and the room is reserved before s.buf + s.used is taken, as either call
    // may move the buffer.
    if (!write_record_header(s, id, FLAG_RAW, n) || !reserve(s, n)) return false;
    StateWriter w;
    state_writer_init(&w, s.buf + s.used, size_t(n));
    if (!state_sections::write(id, ctx, &w)) return false;
    s.used += n;
    return true;
}

bool write_copied(Sink& s, uint32_t id, uint64_t n, const SaveContext& ctx)
{
    if (const uint8_t* block = state_sections::block(id)) return write_section(s, id, block, n);
    // malloc(0) may return null, which would look like a failure, so at least one byte is asked
    // for.
    auto* payload = static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1));
    if (!payload) return false;
    StateWriter w;
    state_writer_init(&w, payload, size_t(n));
    const bool ok = state_sections::write(id, ctx, &w) && write_section(s, id, payload, n);
    std::free(payload);
    return ok;
}

bool save_sections(Sink& s, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const uint8_t* mods,
                   size_t mods_length)
{
    const SaveContext ctx{cpu, mods_length ? mods : nullptr, mods_length, s.raw};
    uint32_t ids[std::size(state_sections::WRITE_ORDER)];
    uint64_t lengths[std::size(state_sections::WRITE_ORDER)];
    uint32_t count = 0;
    uint64_t image_bytes = HEADER_BYTES;
    // A first pass fixes which sections exist and how long they are, because the header holds
    // their count and comes before them. A length of 0 leaves the section out.
    for (uint32_t id : state_sections::WRITE_ORDER) {
        const uint64_t n = state_sections::write_bytes(id, ctx);
        if (!n) continue;
        ids[count] = id;
        lengths[count++] = n;
        image_bytes += SECTION_HEADER_BYTES + n;
    }
    // A raw sink gets its whole size at once, so the buffer need not move while sections are
    // written into it. A buffer kept from an earlier capture is used again when it is large
    // enough.
    if (s.raw && s.cap < image_bytes && !grow_to(s, round_up(image_bytes, RAW_GROWTH))) return false;

    uint8_t header[HEADER_BYTES];
    // Word i lands at offset 4 * i, where the header check and the loader look for it: count is
    // word 7 at offset 28, the cookie is word 8 at 32.
    const uint32_t words[9] = {MAGIC,          ctx.mods ? VERSION_WITH_MODS : VERSION, bios_checksum, entry_pc,
                               CODEGEN_HASH,   ABI_TAG,         CODEGEN_VERSION,       count,
                               boot_state_layout_cookie()};
    for (int i = 0; i < 9; ++i) put32(header + 4 * i, words[i]);
    if (!bs_write(s, header, sizeof header)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const bool ok = s.raw ? write_direct(s, ids[i], lengths[i], ctx) : write_copied(s, ids[i], lengths[i], ctx);
        if (!ok) return false;
    }
    return true;
}

// Brings the machine to one instant and writes it into the sink.
bool save_to(Sink& s, CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!cpu || !g_mod_snapshot_services.psx_mod_snapshot_ready()) return false;
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    spu_catch_up();
    uint8_t* mods = nullptr;
    size_t mods_length = 0;
    // The capture hands over an allocated block, which is freed below whether or not the sections
    // could be saved.
    if (!g_mod_snapshot_services.psx_mod_snapshot_capture(&mods, &mods_length)) return false;
    const bool ok = save_sections(s, cpu, bios_checksum, entry_pc, mods, mods_length);
    std::free(mods);
    return ok;
}

char s_capture_path[512];
uint32_t s_capture_checksum;
uint32_t s_capture_entry_pc;

}  // namespace

extern "C" {

// On success the caller owns the block and releases it with free; when the save fails, the caller
// gets null and length 0.
int boot_state_save_buffer(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out, size_t* out_len)
{
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    Sink s;
    if (!grow_to(s, COMPRESSED_BUFFER) || !save_to(s, cpu, bios_checksum, entry_pc)) {
        std::free(s.buf);
        return 0;
    }
    *out = s.buf;
    *out_len = size_t(s.used);
    return 1;
}

int boot_state_save_buffer_raw(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len)
{
    if (!out || !out_len) return 0;
    *out = nullptr;
    *out_len = 0;
    Sink s;
    s.raw = true;
    if (!save_to(s, cpu, bios_checksum, entry_pc)) {
        std::free(s.buf);
        return 0;
    }
    *out = s.buf;
    *out_len = size_t(s.used);
    return 1;
}

int boot_state_capture_raw(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** buffer,
                           size_t* capacity, size_t* out_len)
{
    if (out_len) *out_len = 0;
    // Buffer and capacity must be both empty or both set: a null buffer with capacity 100 is
    // refused. A given block must come from the malloc family, since it may go through realloc.
    if (!buffer || !capacity || !out_len || (*buffer == nullptr) != (*capacity == 0)) return 0;
    Sink s;
    s.buf = *buffer;
    s.cap = *capacity;
    s.raw = true;
    // Buffer and capacity are handed back on failure too, because realloc may have moved the block
    // and the caller's old pointer would then be dead.
    const bool ok = save_to(s, cpu, bios_checksum, entry_pc);
    *buffer = s.buf;
    *capacity = size_t(s.cap);
    if (ok) *out_len = size_t(s.used);
    return ok ? 1 : 0;
}

int boot_state_save(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (!path || std::strlen(path) + 4 >= PATH_MAX_CHARS) return 0;
    uint8_t* image = nullptr;
    size_t size = 0;
    if (!boot_state_save_buffer(cpu, bios_checksum, entry_pc, &image, &size)) return 0;
    const std::string_view pieces[] = {std::string_view(reinterpret_cast<const char*>(image), size)};
    psx::AtomicWriteOptions options;
    options.sync = true;
    const bool ok = psx::atomic_write_file(path, pieces, options, nullptr);
    std::free(image);
    return ok ? 1 : 0;
}

int boot_state_replace_file(const char* from, const char* to)
{
    return from && to && std::rename(from, to) == 0 ? 1 : 0;
}

// A null path disarms the capture, as an empty stored path marks that none is waiting.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc)
{
    s_capture_path[0] = 0;
    if (path) std::snprintf(s_capture_path, sizeof s_capture_path, "%s", path);
    s_capture_checksum = bios_checksum;
    s_capture_entry_pc = entry_pc;
}

int boot_state_trigger_capture(CPUState* cpu)
{
    if (!s_capture_path[0]) return 0;
    char path[sizeof s_capture_path];
    // Copied and cleared before the save, so a request fires once even if the save fails, and the
    // path passed on is not the global that has just been emptied.
    std::memcpy(path, s_capture_path, sizeof path);
    s_capture_path[0] = 0;
    return boot_state_save(cpu, s_capture_checksum, s_capture_entry_pc, path);
}

}  // extern "C"
