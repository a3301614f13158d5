// Section 15: its size and fixed part, a command or output in flight carried
// across a save and a load, the reference tail's checks, and what a malformed
// section is refused for.
#include "tests/devices_mdec/mdec_fixture.h"

namespace {

using namespace mdec_test;

constexpr uint32_t TAIL_COST = 340 + 4, TAIL_BUDGET = 340 + 516;

std::vector<uint8_t> save() { return save_section(); }

uint64_t u64_at(const std::vector<uint8_t>& s, size_t at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(s[at + i]) << (8 * i);
    return v;
}

void put32(std::vector<uint8_t>& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + i] = uint8_t(v >> (8 * i));
}

class MdecSnapshot : public Mdec {
protected:
    // A colour picture of six macroblocks with its tables, from the decode vectors.
    void SetUp() override
    {
        Mdec::SetUp();
        const std::string v = std::string(MDEC_VECTORS) + "/colour_d2_s0_b0";
        qt_ = read_file(v + ".qt");
        const std::vector<uint8_t> sc = read_file(v + ".scale");
        for (size_t i = 0; i < sc.size(); i += 2) scale_.push_back(uint16_t(sc[i] | sc[i + 1] << 8));
        words_ = words_of(read_file(v + ".in"));
        want_ = read_file(v + ".out");
        load_tables(qt_, scale_);
    }

    std::vector<uint8_t> qt_, want_;
    std::vector<uint16_t> scale_;
    std::vector<uint32_t> words_;
};

TEST_F(MdecSnapshot, IdleSectionIsTheFixedPartWithNoColourDecode)
{
    power_on(nullptr);
    const std::vector<uint8_t> s = save();
    ASSERT_EQ(s.size(), 340u);
    EXPECT_EQ(s[0], 2);
    EXPECT_EQ(s[62], 3);  // depth
    EXPECT_EQ(s[63], 4);  // current block
    EXPECT_EQ(u64_at(s, 332), ~uint64_t(0));
    EXPECT_TRUE(mdec_snapshot_validate(s.data(), s.size()));
}

TEST_F(MdecSnapshot, ACommandSavedHalfwayResumesAfterALoad)
{
    data(decode_command(2, uint32_t(words_.size())));
    const size_t half = words_.size() / 2;
    data(std::vector<uint32_t>(words_.begin(), words_.begin() + half));
    const uint32_t status_before = status();
    const std::vector<uint8_t> s = save();
    EXPECT_EQ(s.size(), 340u + 4 * half);

    power_on(nullptr);  // a different machine: default tables, idle
    ASSERT_TRUE(mdec_snapshot_prepare(s.data(), s.size()));
    ASSERT_TRUE(mdec_snapshot_read(s.data(), s.size()));
    EXPECT_EQ(status(), status_before);
    data(std::vector<uint32_t>(words_.begin() + half, words_.end()));
    EXPECT_EQ(drain(), want_);

    // A load with no prepare before it grows the parameter buffer itself and resumes the same.
    power_on(nullptr);
    ASSERT_TRUE(mdec_snapshot_read(s.data(), s.size()));
    EXPECT_EQ(status(), status_before);
    data(std::vector<uint32_t>(words_.begin() + half, words_.end()));
    EXPECT_EQ(drain(), want_);
}

TEST_F(MdecSnapshot, UndeliveredOutputAndTheColourAgeSurviveALoad)
{
    psx_cycle_count = 1000;
    data(decode_command(2, uint32_t(words_.size())));
    data(words_);
    for (int i = 0; i < 10; ++i) mdec_read(DATA);
    psx_cycle_count = 5000;
    const std::vector<uint8_t> s = save();
    EXPECT_EQ(u64_at(s, 332), 4000u);
    const uint32_t next = mdec_read(DATA);

    power_on(nullptr);
    psx_cycle_count = 10000;
    ASSERT_TRUE(mdec_snapshot_read(s.data(), s.size()));
    EXPECT_EQ(mdec_color_age_cycles(), 4000u);
    EXPECT_EQ(mdec_read(DATA), next);
    EXPECT_EQ(debug().words_read, 11u);

    // A version-1 section whose age is 1000 means no colour decode yet.
    std::vector<uint8_t> v1 = s;
    put32(v1, 0, 1);
    put32(v1, 332, 1000);
    put32(v1, 336, 0);
    ASSERT_TRUE(mdec_snapshot_read(v1.data(), v1.size()));
    EXPECT_EQ(mdec_color_age_cycles(), ~uint64_t(0));
    EXPECT_EQ(mdec_recently_active(30), 0);
}

TEST_F(MdecSnapshot, MalformedSectionsAreRefusedAndChangeNothing)
{
    data(decode_command(2, uint32_t(words_.size())));
    data(std::vector<uint32_t>(words_.begin(), words_.begin() + 4));
    const std::vector<uint8_t> good = save();
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        size_t size;
    };
    const Case cases[] = {
        {"too short", 0, 2, 339},
        {"version 3", 0, 3, good.size()},
        {"version 0", 0, 0, good.size()},
        {"received past the limit", 324, 0x400001, good.size()},
        {"received past the section", 324, 9, good.size()},
        {"expected past the limit", 8, 0x400001, good.size()},
        {"output past the limit", 328, 0x800001, good.size()},
        {"output past the section", 328, 1, good.size()},
        {"position past the output", 48, 1, good.size()},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        put32(bad, c.at, c.value);
        bad.resize(c.size);
        EXPECT_FALSE(mdec_snapshot_validate(bad.data(), uint32_t(bad.size()))) << c.what;
        EXPECT_FALSE(mdec_snapshot_read(bad.data(), uint32_t(bad.size()))) << c.what;
    }
    EXPECT_FALSE(mdec_snapshot_validate(nullptr, 340));
    EXPECT_EQ(save(), good);
    // Bytes after the fast model's part are ignored.
    std::vector<uint8_t> longer = good;
    longer.resize(good.size() + 10);
    EXPECT_TRUE(mdec_snapshot_read(longer.data(), longer.size()));
}

TEST_F(MdecSnapshot, ReferenceTailChecks)
{
    power_on("calderine-2.3");
    const std::vector<uint8_t> early = save();
    ASSERT_EQ(early.size(), 340u + 913u);
    EXPECT_EQ(std::string(early.begin() + 340, early.begin() + 344), "SMF1");
    EXPECT_EQ(early[TAIL_COST], 474 & 0xFF);
    EXPECT_TRUE(mdec_snapshot_validate(early.data(), early.size()));

    power_on("calderine-2.6.2");
    const std::vector<uint8_t> later = save();
    EXPECT_FALSE(mdec_snapshot_validate(early.data(), early.size()));  // block cost 474 in a 512 run
    power_on("calderine-2.3");
    EXPECT_FALSE(mdec_snapshot_validate(later.data(), later.size()));

    // The budget must lie in -(block cost)..128.
    for (const auto& [budget, ok] : {std::pair<int32_t, bool>{-474, true}, {-475, false}, {128, true}, {129, false}}) {
        std::vector<uint8_t> s = early;
        put32(s, TAIL_BUDGET, uint32_t(budget));
        EXPECT_EQ(mdec_snapshot_validate(s.data(), s.size()), ok) << budget;
    }
    // Decoder positions one past their range (fields just before the budget).
    for (const auto& [back, value] : {std::pair<uint32_t, uint32_t>{32, 2}, {28, 65}, {24, 65}, {20, 6}, {8, 128}, {4, 64}}) {
        std::vector<uint8_t> s = early;
        put32(s, TAIL_BUDGET - back, value);
        EXPECT_FALSE(mdec_snapshot_validate(s.data(), s.size())) << back;
        put32(s, TAIL_BUDGET - back, value - 1);
        EXPECT_TRUE(mdec_snapshot_validate(s.data(), s.size())) << back;
    }
    std::vector<uint8_t> tag = early;
    tag[343] = '2';
    EXPECT_FALSE(mdec_snapshot_validate(tag.data(), tag.size()));
    std::vector<uint8_t> error = early;
    put32(error, 340 + 653, 1);
    EXPECT_FALSE(mdec_snapshot_validate(error.data(), error.size()));

    // A fast-model section has no tail for a reference run.
    power_on(nullptr);
    const std::vector<uint8_t> fast = save();
    power_on("calderine-2.3");
    EXPECT_FALSE(mdec_snapshot_validate(fast.data(), fast.size()));
}

// Every position and count of the reference tail at its largest value is
// taken and one past it refused; a tail of another size is refused; checking a
// section changes nothing, and a loaded one still takes tables.
TEST_F(MdecSnapshot, ReferenceTailBoundsAtTheirEdgesAndAValidateThatChangesNothing)
{
    power_on("calderine-2.3");
    const std::vector<uint8_t> early = save();
    const struct {
        const char* what;
        uint32_t back, most;
    } fields[] = {
        {"input read position", 60, 31}, {"input count", 56, 32}, {"output read position", 52, 31},
        {"output count", 48, 32},        {"state", 36, 4},        {"block words", 16, 48},
        {"words emitted", 12, 48},
    };
    for (const auto& f : fields) {
        std::vector<uint8_t> s = early;
        put32(s, TAIL_BUDGET - f.back, f.most);
        EXPECT_TRUE(mdec_snapshot_validate(s.data(), s.size())) << f.what;
        put32(s, TAIL_BUDGET - f.back, f.most + 1);
        EXPECT_FALSE(mdec_snapshot_validate(s.data(), s.size())) << f.what << ", one past";
    }
    std::vector<uint8_t> longer = early, shorter = early;
    longer.push_back(0);
    shorter.pop_back();
    EXPECT_FALSE(mdec_snapshot_validate(longer.data(), longer.size()));
    EXPECT_FALSE(mdec_snapshot_validate(shorter.data(), shorter.size()));

    std::vector<uint8_t> other = early;
    put32(other, TAIL_BUDGET - 56, 5);
    ASSERT_TRUE(mdec_snapshot_validate(other.data(), other.size()));
    EXPECT_EQ(save(), early) << "a validate does not load";

    ASSERT_TRUE(mdec_snapshot_read(early.data(), early.size()));
    std::vector<uint32_t> setup = {0x40000001u};
    const std::vector<uint32_t> qt = words_of(qt_), scale = pairs(scale_);
    setup.insert(setup.end(), qt.begin(), qt.end());
    setup.push_back(0x60000000u);
    setup.insert(setup.end(), scale.begin(), scale.end());
    for (uint32_t w : setup) {
        data(w);
        mdec_source_advance(128);
    }
    const std::vector<uint8_t> tables = save();
    EXPECT_NE(std::vector<uint8_t>(tables.begin() + 70, tables.begin() + 70 + 128),
              std::vector<uint8_t>(early.begin() + 70, early.begin() + 70 + 128))
        << "the tables arrived";
}

// The colour age: a save at the cycle of the decode carries age 0; a guest
// clock moved back before the decode carries none.
TEST_F(MdecSnapshot, ColourAgeAtTheDecodesCycleAndBeforeIt)
{
    psx_cycle_count = 7000;
    data(decode_command(2, uint32_t(words_.size())));
    data(words_);
    std::vector<uint8_t> s = save();
    EXPECT_EQ(u64_at(s, 332), 0u);
    psx_cycle_count = 6000;
    s = save();
    EXPECT_EQ(u64_at(s, 332), ~uint64_t(0));
}

// The limits on received halfwords, expected halfwords and output bytes hold
// at their edges, with sections long enough to carry them.
TEST_F(MdecSnapshot, SizeLimitsAtTheirEdges)
{
    const std::vector<uint8_t> idle = save();
    ASSERT_EQ(idle.size(), 340u);
    auto with = [&](uint32_t at, uint32_t value, size_t extra) {
        std::vector<uint8_t> s = idle;
        put32(s, at, value);
        s.resize(s.size() + extra);
        return s;
    };
    const struct {
        const char* what;
        uint32_t at, limit;
        size_t per_unit;
    } limits[] = {{"received", 324, 0x400000, 2}, {"expected", 8, 0x400000, 0}, {"output", 328, 0x800000, 1}};
    for (const auto& l : limits) {
        std::vector<uint8_t> s = with(l.at, l.limit, l.per_unit * l.limit);
        EXPECT_TRUE(mdec_snapshot_validate(s.data(), uint32_t(s.size()))) << l.what;
        s = with(l.at, l.limit + 1, l.per_unit * (l.limit + 1));
        EXPECT_FALSE(mdec_snapshot_validate(s.data(), uint32_t(s.size()))) << l.what << ", one past";
    }
}

// Output still waiting and a new command's first parameters travel together;
// a load puts the saved output back over what the decoder made since.
TEST_F(MdecSnapshot, WaitingOutputBesideANewCommandsParameters)
{
    data(decode_command(2, uint32_t(words_.size())));
    data(words_);
    for (int i = 0; i < 10; ++i) mdec_read(DATA);
    data(decode_command(2, uint32_t(words_.size())));  // taken while output waits
    data(std::vector<uint32_t>(words_.begin(), words_.begin() + 3));
    const std::vector<uint8_t> s = save();
    ASSERT_EQ(debug().received, 6u);
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + 52, s.begin() + 60), std::vector<uint8_t>(8, 0)) << "reserved words";
    const std::vector<uint8_t> rest = drain();

    // Other output in the buffer: a decode with the tables of power-on.
    power_on(nullptr);
    data(decode_command(2, uint32_t(words_.size())));
    data(words_);
    ASSERT_EQ(mdec_snapshot_prepare(s.data(), uint32_t(s.size())), 1);
    EXPECT_EQ(mdec_snapshot_read(s.data(), uint32_t(s.size())), 1);
    EXPECT_EQ(debug().received, 6u);
    EXPECT_EQ(drain(), rest);

    std::vector<uint8_t> short_section = s;
    short_section.resize(339);
    EXPECT_EQ(mdec_snapshot_prepare(short_section.data(), uint32_t(short_section.size())), 0);
}

// The colour age a section carries: a version-2 age of 1000 is an age, a
// version-1 age other than 1000 too, and an age equal to the clock is a decode at 0.
TEST_F(MdecSnapshot, ColourAgesALoadTakes)
{
    const std::vector<uint8_t> idle = save();
    psx_cycle_count = 50000;
    const struct {
        uint32_t version;
        uint64_t age, want;
    } cases[] = {{2, 1000, 1000}, {1, 500, 500}, {1, 1000, ~uint64_t(0)}, {2, 50000, 50000}};
    for (const auto& c : cases) {
        std::vector<uint8_t> s = idle;
        put32(s, 0, c.version);
        put32(s, 332, uint32_t(c.age));
        put32(s, 336, uint32_t(c.age >> 32));
        ASSERT_EQ(mdec_snapshot_read(s.data(), uint32_t(s.size())), 1) << c.version << " " << c.age;
        EXPECT_EQ(mdec_color_age_cycles(), c.want) << c.version << " " << c.age;
    }
}

TEST_F(MdecSnapshot, ReferenceCommandSavedHalfwayResumesAfterALoad)
{
    power_on("mirewick-1.32.1");
    control(DMA_IN | DMA_OUT);
    auto feed = [](const std::vector<uint32_t>& words, std::vector<uint32_t>& out) {
        for (uint32_t w : words) {
            while (status() & (1u << 30)) mdec_source_advance(128);
            data(w);
            mdec_source_advance(128);
            while (!(status() & (1u << 31))) out.push_back(mdec_read(DATA));
        }
    };
    std::vector<uint32_t> scale_words = pairs(scale_);
    std::vector<uint32_t> setup = {0x40000001u};
    const std::vector<uint32_t> qt = words_of(qt_);
    setup.insert(setup.end(), qt.begin(), qt.end());
    setup.push_back(0x60000000u);
    setup.insert(setup.end(), scale_words.begin(), scale_words.end());
    setup.push_back(decode_command(2, uint32_t(words_.size())));
    std::vector<uint32_t> straight, resumed;
    feed(setup, straight);
    const size_t half = words_.size() / 2;
    feed(std::vector<uint32_t>(words_.begin(), words_.begin() + half), straight);
    const std::vector<uint8_t> s = save();
    resumed = straight;
    feed(std::vector<uint32_t>(words_.begin() + half, words_.end()), straight);
    for (int i = 0; i < 20; ++i) mdec_source_advance(128);
    while (!(status() & (1u << 31))) straight.push_back(mdec_read(DATA));

    power_on("mirewick-1.32.1");
    ASSERT_TRUE(mdec_snapshot_read(s.data(), s.size()));
    feed(std::vector<uint32_t>(words_.begin() + half, words_.end()), resumed);
    for (int i = 0; i < 20; ++i) mdec_source_advance(128);
    while (!(status() & (1u << 31))) resumed.push_back(mdec_read(DATA));
    EXPECT_GT(straight.size(), 100u);
    EXPECT_EQ(resumed, straight);
}

TEST_F(MdecSnapshot, AReferenceSectionLoadsIntoAFastRunWithItsScaleTableConverted)
{
    // Block costs of 512 and 474: the tag is matched on its four bytes alone.
    for (const char* model : {"calderine-2.4.2", "calderine-2.3"}) {
        SCOPED_TRACE(model);
        power_on(model);
        control(DMA_IN | DMA_OUT);
        std::vector<uint32_t> setup = {0x40000001u};
        const std::vector<uint32_t> qt = words_of(qt_), scale = pairs(scale_);
        setup.insert(setup.end(), qt.begin(), qt.end());
        setup.push_back(0x60000000u);
        setup.insert(setup.end(), scale.begin(), scale.end());
        for (uint32_t w : setup) {
            data(w);
            mdec_source_advance(128);
        }
        const std::vector<uint8_t> s = save();

        power_on(nullptr);
        ASSERT_TRUE(mdec_snapshot_read(s.data(), s.size()));
        data(decode_command(2, uint32_t(words_.size())));
        data(words_);
        EXPECT_EQ(drain(), want_);
    }

    // A fast section followed by bytes of a tail's size, or by the tag alone, keeps its table as stored.
    power_on(nullptr);
    load_tables(qt_, scale_);
    const std::vector<uint8_t> fast = save();
    for (const size_t extra : {size_t(913), size_t(4)}) {
        std::vector<uint8_t> s = fast;
        s.resize(fast.size() + extra, 0);
        if (extra == 4) std::memcpy(s.data() + fast.size(), "SMF1", 4);
        power_on(nullptr);
        ASSERT_TRUE(mdec_snapshot_read(s.data(), s.size())) << extra;
        data(decode_command(2, uint32_t(words_.size())));
        data(words_);
        EXPECT_EQ(drain(), want_) << extra;
    }
}

}  // namespace
