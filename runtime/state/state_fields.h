#pragma once
// A device's state-image section is one field list: a function template
// `fields(V& v, State& s)` that names every field in wire order with
// v.u8/u16/i16/u32/u64/i32/i64/bytes. The visitors here size it (at compile time),
// write it little-endian through a StateWriter, and read it back, so size,
// writer and reader can never disagree.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/state/state_writer.h"

namespace state_fields {

// Counts the bytes of a field list; usable in constant expressions.
struct Sizer {
    uint32_t bytes = 0;
    constexpr void u8(const uint8_t&) { bytes += 1; }
    constexpr void u16(const uint16_t&) { bytes += 2; }
    constexpr void i16(const int16_t&) { bytes += 2; }
    constexpr void u32(const uint32_t&) { bytes += 4; }
    constexpr void u64(const uint64_t&) { bytes += 8; }
    constexpr void i32(const int32_t&) { bytes += 4; }
    constexpr void i64(const int64_t&) { bytes += 8; }
    constexpr void bytes_of(const void*, size_t n) { bytes += uint32_t(n); }
};

struct Writer {
    StateWriter* w;
    void u8(const uint8_t& v) { state_write_u8(w, v); }
    void u16(const uint16_t& v) { state_write_u16(w, v); }
    void i16(const int16_t& v) { state_write_u16(w, uint16_t(v)); }
    void u32(const uint32_t& v) { state_write_u32(w, v); }
    void u64(const uint64_t& v) { state_write_u64(w, v); }
    void i32(const int32_t& v) { state_write_u32(w, uint32_t(v)); }
    void i64(const int64_t& v) { state_write_u64(w, uint64_t(v)); }
    void bytes_of(const void* p, size_t n) { state_write_bytes(w, p, n); }
};

// Reads a section the caller has checked to be exactly the list's size.
struct Reader {
    const uint8_t* p;
    uint64_t get(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
        p += n;
        return v;
    }
    void u8(uint8_t& v) { v = uint8_t(get(1)); }
    void u16(uint16_t& v) { v = uint16_t(get(2)); }
    void i16(int16_t& v) { v = int16_t(uint16_t(get(2))); }
    void u32(uint32_t& v) { v = uint32_t(get(4)); }
    void u64(uint64_t& v) { v = get(8); }
    void i32(int32_t& v) { v = int32_t(uint32_t(get(4))); }
    void i64(int64_t& v) { v = int64_t(get(8)); }
    void bytes_of(void* dst, size_t n)
    {
        std::memcpy(dst, p, n);
        p += n;
    }
};

// Writes a section through its writer into a raw block of size bytes (the
// fixed blocks components also exchange outside the image); returns the end.
inline uint8_t* write_block(uint8_t* out, uint32_t size, void (*write)(StateWriter*))
{
    StateWriter w;
    state_writer_init(&w, out, size);
    write(&w);
    return out + size;
}

// The byte size of the field list Fields(v, state) for a default state.
template <typename State, typename Fields>
constexpr uint32_t section_bytes(Fields fields)
{
    Sizer sizer;
    State state{};
    fields(sizer, state);
    return sizer.bytes;
}

}  // namespace state_fields

extern "C" {

// A section of the machine state image, registered by the component whose
// state it covers; the image is the registered sections in id order.
struct PsxStateSection {
    uint32_t id;
    const char* name;
    // The payload size now; 0 while the section is absent from the image.
    uint32_t (*bytes)(void);
    void (*write)(StateWriter* writer);
    // 1 when the section can be read back; nothing changes either way.
    int (*validate)(const uint8_t* section, uint32_t length);
    // 1 when read; 0 leaves the component as it was.
    int (*read)(const uint8_t* section, uint32_t length);
};

// 1 when registered (a second registration of an id replaces the first); 0 when full or incomplete.
int psx_state_register_section(const PsxStateSection* section);
const PsxStateSection* psx_state_section(uint32_t id);
int psx_state_section_count(void);
// The sections in id order.
const PsxStateSection* psx_state_section_at(int index);

}  // extern "C"
