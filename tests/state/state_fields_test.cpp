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

template <typename V>
constexpr void fields(V& v, Sample& s)
{
    v.u8(s.a), v.u16(s.b);
    for (uint32_t& w : s.c) v.u32(w);
    v.i32(s.d), v.u64(s.e), v.i64(s.f), v.bytes_of(s.tag, sizeof s.tag);
}

constexpr uint32_t kBytes = state_fields::section_bytes<Sample>([](auto& v, Sample& s) { fields(v, s); });
static_assert(kBytes == 1 + 2 + 8 + 4 + 8 + 8 + 3);

TEST(StateFields, OneListSizesWritesAndReadsLittleEndian)
{
    Sample in{0x11, 0x2233, {0x44556677, 0x8899AABB}, -2, 0x0102030405060708ull, -3, {'x', 'y', 'z'}};
    std::vector<uint8_t> buf(kBytes);
    StateWriter w;
    state_writer_init(&w, buf.data(), buf.size());
    state_fields::Writer writer{&w};
    fields(writer, in);
    ASSERT_EQ(w.count, kBytes);
    EXPECT_EQ(buf[1], 0x33);  // low byte first
    EXPECT_EQ(buf[2], 0x22);

    Sample out{};
    state_fields::Reader reader{buf.data()};
    fields(reader, out);
    EXPECT_EQ(std::memcmp(&in.c, &out.c, sizeof in.c), 0);
    EXPECT_EQ(out.a, in.a);
    EXPECT_EQ(out.b, in.b);
    EXPECT_EQ(out.d, -2);
    EXPECT_EQ(out.e, in.e);
    EXPECT_EQ(out.f, -3);
    EXPECT_EQ(std::memcmp(out.tag, "xyz", 3), 0);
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
    const int before = psx_state_section_count();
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
}

}  // namespace
