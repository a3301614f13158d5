/*
 * Checks that state is saved and restored byte for byte, and that the registry of state sections
 * keeps its rules. One field list serves three purposes: it sizes a section at compile time,
 * writes it through a cursor and reads it back. The writer is then driven directly at its limits
 * and without a buffer. The section test works on a registry shared by the whole process and
 * leaves it full, so a test that needs a free slot cannot run after it in the same process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/state/state_fields.h"

namespace {

struct Sample {
    uint8_t a;
    uint16_t b;
    uint32_t c[2];
    int32_t d;
    uint64_t e;
    int64_t f;
    char tag[3];
};

// The order of the calls is the stored layout. V may be the sizing visitor, the writer or the
// reader; the sample is a non-const reference because the reader stores into it.
template <typename V>
constexpr void fields(V& v, Sample& s)
{
    v.u8(s.a), v.u16(s.b);
    for (uint32_t& w : s.c) v.u32(w);
    v.i32(s.d), v.u64(s.e), v.i64(s.f), v.bytes_of(s.tag, sizeof s.tag);
}

constexpr uint32_t kBytes = state_fields::section_bytes<Sample>([](auto& v, Sample& s) { fields(v, s); });
// The stored form is packed to 34 bytes, whereas the struct itself has padding after its first
// member.
static_assert(kBytes == 1 + 2 + 8 + 4 + 8 + 8 + 3);

TEST(StateFields, OneListSizesWritesAndReadsLittleEndian)
{
    Sample in{0x11, 0x2233, {0x44556677, 0x8899AABB}, -2, 0x0102030405060708ull, -3, {'x', 'y', 'z'}};
    std::vector<uint8_t> buf(kBytes);
    StateWriter w;
    state_writer_init(&w, buf.data(), buf.size());
    state_fields::Writer writer{&w};
    fields(writer, in);
    // Fatal on a mismatch, because the reader below takes the bytes from a buffer that must be
    // completely filled.
    ASSERT_EQ(w.count, kBytes);
    EXPECT_EQ(buf[1], 0x33);  // low byte first
    EXPECT_EQ(buf[2], 0x22);

    Sample out{};
    state_fields::Reader reader{buf.data()};
    fields(reader, out);
    // Only the array is compared as raw memory; comparing whole structs would also compare padding
    // bytes.
    EXPECT_EQ(std::memcmp(&in.c, &out.c, sizeof in.c), 0);
    EXPECT_EQ(out.a, in.a);
    EXPECT_EQ(out.b, in.b);
    EXPECT_EQ(out.d, -2);
    EXPECT_EQ(out.e, in.e);
    EXPECT_EQ(out.f, -3);
    EXPECT_EQ(std::memcmp(out.tag, "xyz", 3), 0);
}

// The cursor stops short of the buffer's end without moving, skips bytes of a
// null source, counts without a buffer, and reserves only what fits.
TEST(StateFields, TheWriterRefusesWhatDoesNotFitAndCountsWithoutABuffer)
{
    uint8_t buf[8];
    // The fill value shows which bytes the writer left alone.
    std::memset(buf, 0xEE, sizeof buf);
    StateWriter w;
    // The limit is one less than the array, so the last byte reveals a write past the end.
    state_writer_init(&w, buf, 7);
    EXPECT_EQ(state_write_u32(&w, 0x11223344), 1);
    EXPECT_EQ(state_write_u32(&w, 0x55667788), 0) << "three bytes left";
    EXPECT_EQ(w.count, 4u);
    EXPECT_EQ(w.cur, buf + 4);
    EXPECT_EQ(state_write_bytes(&w, nullptr, 2), 1);
    EXPECT_EQ(state_write_u8(&w, 0x99), 1);
    EXPECT_EQ(w.count, 7u);
    EXPECT_EQ(state_write_u8(&w, 0), 0) << "full";
    EXPECT_EQ(state_write_bytes(&w, buf, 0), 1) << "nothing fits in nothing";
    // The first word fills bytes 0 to 3 low byte first, the null source skips 4 and 5, 0x99 lands
    // in 6, and 7 lies beyond the limit.
    const uint8_t want[8] = {0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE, 0x99, 0xEE};
    EXPECT_EQ(std::memcmp(buf, want, 8), 0);
    EXPECT_EQ(state_write_bytes(nullptr, buf, 1), 0);
    EXPECT_EQ(state_write_reserve(nullptr, 1), nullptr);

    state_writer_init(&w, buf, 8);
    EXPECT_EQ(state_write_u16(&w, 0xA1B2), 1);
    EXPECT_EQ(buf[0], 0xB2);
    EXPECT_EQ(buf[1], 0xA1);
    // Two bytes are used, so seven more would need nine of eight; the refusal leaves the count at
    // 2.
    EXPECT_EQ(state_write_reserve(&w, 7), nullptr);
    EXPECT_EQ(w.count, 2u);
    EXPECT_EQ(state_write_reserve(&w, 6), buf + 2);
    EXPECT_EQ(w.count, 8u);
    EXPECT_EQ(w.cur, buf + 8);
    EXPECT_EQ(state_write_reserve(&w, 0), buf + 8);

    // No buffer: every write and reservation only counts.
    state_writer_init(&w, nullptr, 100);
    EXPECT_EQ(w.end, nullptr);
    EXPECT_EQ(state_write_u64(&w, 1), 1);
    // Null is also the answer when only counting, so here the count, not the pointer, shows that
    // the reservation was taken: 8 + 1000 + 3 = 1011, well past the stated size of 100.
    EXPECT_EQ(state_write_reserve(&w, 1000), nullptr);
    EXPECT_EQ(state_write_bytes(&w, buf, 3), 1);
    EXPECT_EQ(w.count, 1011u);
    EXPECT_EQ(w.cur, nullptr);
}

uint32_t four(void) { return 4; }
void write_none(StateWriter*) {}
int accept(const uint8_t*, uint32_t) { return 1; }

TEST(StateSections, RegisteredInIdOrderAndReplacedById)
{
    static const PsxStateSection late = {40, "late", four, write_none, accept, accept};
    static const PsxStateSection early = {30, "early", four, write_none, accept, accept};
    static const PsxStateSection early_again = {30, "early again", four, write_none, accept, accept};
    static const PsxStateSection incomplete = {31, "incomplete", four, nullptr, accept, accept};
    // Other sections may already be registered, so later counts are relative to this one.
    const int before = psx_state_section_count();
    // The higher id goes in first, so the order found below cannot come from the order of
    // registration.
    ASSERT_EQ(psx_state_register_section(&late), 1);
    ASSERT_EQ(psx_state_register_section(&early), 1);
    EXPECT_EQ(psx_state_register_section(&incomplete), 0);
    EXPECT_EQ(psx_state_register_section(&early_again), 1);
    EXPECT_EQ(psx_state_section_count(), before + 2);
    EXPECT_STREQ(psx_state_section(30)->name, "early again");
    int at_early = -1, at_late = -1;
    for (int i = 0; i < psx_state_section_count(); ++i) {
        if (psx_state_section_at(i)->id == 30) at_early = i;
        if (psx_state_section_at(i)->id == 40) at_late = i;
    }
    EXPECT_LT(at_early, at_late);
    EXPECT_EQ(psx_state_section(31), nullptr);
    EXPECT_EQ(psx_state_section_at(-1), nullptr);
    EXPECT_EQ(psx_state_section_at(psx_state_section_count()), nullptr);
    EXPECT_NE(psx_state_section_at(psx_state_section_count() - 1), nullptr);
    EXPECT_EQ(psx_state_register_section(nullptr), 0);
    // Each entry lacks a different callback; the section with id 31 above covers the missing
    // writer.
    for (const PsxStateSection& missing : {PsxStateSection{32, "x", nullptr, write_none, accept, accept},
                                           PsxStateSection{32, "x", four, write_none, nullptr, accept},
                                           PsxStateSection{32, "x", four, write_none, accept, nullptr}})
        EXPECT_EQ(psx_state_register_section(&missing), 0);
    EXPECT_EQ(psx_state_section(32), nullptr);

    // The registry holds 64 sections; a full one still replaces by id.
    static PsxStateSection more[64];
    int added = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        more[i] = {1000 + i, "more", four, write_none, accept, accept};
        added += psx_state_register_section(&more[i]);
    }
    EXPECT_EQ(psx_state_section_count(), 64);
    // With none registered before, 62 are accepted, ids 1000 to 1061, and 1062 is the first one
    // refused.
    EXPECT_EQ(added, 64 - before - 2);
    EXPECT_EQ(psx_state_section(1000u + uint32_t(added)), nullptr);
    EXPECT_EQ(psx_state_section_at(64), nullptr) << "past the full table";
    EXPECT_EQ(psx_state_register_section(&early), 1);
    EXPECT_STREQ(psx_state_section(30)->name, "early");
}

}  // namespace
