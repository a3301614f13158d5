/*
 * Appends little-endian values to a bounded buffer, or only counts bytes when set up with a null
 * buffer. An item that does not fit whole returns 0 and moves neither cur nor count.
 */
#include "runtime/state/state_writer.h"

#include <cstring>

namespace {

// Shifting makes the byte order independent of the host: uint16_t 0x1234 is stored as 34 12.
template <typename T>
int put_le(StateWriter* w, T v)
{
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(uint64_t(v) >> (8 * i));
    return state_write_bytes(w, b, sizeof(T));
}

}  // namespace

extern "C" {

void state_writer_init(StateWriter* w, uint8_t* buffer, size_t size)
{
    w->cur = buffer;
    w->end = buffer ? buffer + size : nullptr;
    w->count = 0;
}

int state_write_bytes(StateWriter* w, const void* data, size_t n)
{
    if (!w) return 0;
    if (w->cur) {
        if (size_t(w->end - w->cur) < n) return 0;
        if (n) std::memcpy(w->cur, data, n);
        w->cur += n;
    }
    w->count += n;
    return 1;
}

// Null means either counting mode, where count still grows by n, or no room, where nothing
// changes.
uint8_t* state_write_reserve(StateWriter* w, size_t n)
{
    if (!w) return nullptr;
    if (!w->cur) {
        w->count += n;
        return nullptr;
    }
    if (size_t(w->end - w->cur) < n) return nullptr;
    uint8_t* at = w->cur;
    w->cur += n;
    w->count += n;
    return at;
}

int state_write_u8(StateWriter* w, uint8_t v) { return put_le(w, v); }
int state_write_u16(StateWriter* w, uint16_t v) { return put_le(w, v); }
int state_write_u32(StateWriter* w, uint32_t v) { return put_le(w, v); }
int state_write_u64(StateWriter* w, uint64_t v) { return put_le(w, v); }

}  // extern "C"
