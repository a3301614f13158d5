// The host profiler's rings and the phase sampler's tables, driven directly the
// way the run loop, the host layers and the sampler thread drive them.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/host_profiler.h"
#include "platform/host_span.h"
#include "tests/config/temp_tree.h"

namespace {

rusage usage_now()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
}

uint64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Reads a file back from the disk rather than the page cache, so that the
// process has block inputs to count; false where the file system keeps none.
bool read_from_disk(const std::string& path)
{
    const std::vector<char> bytes(1 << 20, 'x');
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> in(bytes.size());
    const bool ok = read(fd, in.data(), in.size()) > 0;
    close(fd);
    return ok;
}

}  // namespace

// Each stamp keeps its frame, values, host time and the process's fault and
// block counts; only the newest ring's worth can be read back.
TEST(HostProfiler, FrameStampsKeepTheirValuesWithinTheRing)
{
    TempTree tree;
    const bool blocks_counted = read_from_disk(tree.path("blocks.bin").string());
    const uint64_t t0 = host_frame_stamp_total();
    const rusage before = usage_now();
    const uint64_t clock_before = host_clock_us();
    host_frame_stamp(7, 11, 12);
    host_frame_stamp(8, 21, 22);
    const rusage after = usage_now();
    ASSERT_EQ(host_frame_stamp_total(), t0 + 2);

    uint32_t frame = 0, a = 0, b = 0, faults = 0, blocks = 0;
    uint64_t us = 0, us2 = 0;
    ASSERT_TRUE(host_frame_stamp_get(t0, &frame, &us, &a, &b, &faults, &blocks));
    EXPECT_EQ(frame, 7u);
    EXPECT_EQ(a, 11u);
    EXPECT_EQ(b, 12u);
    EXPECT_GE(us, clock_before);
    EXPECT_LE(us, host_clock_us());
    const uint64_t faults_before = uint64_t(before.ru_minflt + before.ru_majflt);
    EXPECT_GE(faults, faults_before);
    EXPECT_LE(faults, uint64_t(after.ru_minflt + after.ru_majflt));
    EXPECT_GT(faults, 0u);
    EXPECT_GE(blocks, uint64_t(before.ru_inblock / 2));
    EXPECT_LE(blocks, uint64_t(after.ru_inblock / 2));
    if (blocks_counted && before.ru_inblock >= 4) {
        EXPECT_GT(blocks, 0u);
    }
    ASSERT_TRUE(host_frame_stamp_get(t0 + 1, &frame, &us2, &a, &b, nullptr, nullptr));
    EXPECT_EQ(frame, 8u);
    EXPECT_EQ(a, 21u);
    EXPECT_EQ(b, 22u);
    EXPECT_GE(us2, us);
    EXPECT_TRUE(host_frame_stamp_get(t0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(host_frame_stamp_get(t0 + 2, &frame, &us, &a, &b, &faults, &blocks));

    // A full ring later the first is gone and the second is the oldest kept.
    for (uint64_t i = 0; i < kHostFrameStampRing - 1; ++i) host_frame_stamp(uint32_t(100 + i), 0, 0);
    host_frame_stamp(9, 31, 32);
    ASSERT_EQ(host_frame_stamp_total(), t0 + 2 + kHostFrameStampRing);
    EXPECT_FALSE(host_frame_stamp_get(t0 + 1, &frame, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(host_frame_stamp_get(t0 + 2, &frame, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(frame, 100u);
    ASSERT_TRUE(host_frame_stamp_get(t0 + 1 + kHostFrameStampRing, &frame, nullptr, &a, &b, nullptr, nullptr));
    EXPECT_EQ(frame, 9u);
    EXPECT_EQ(a, 31u);
    EXPECT_EQ(b, 32u);
}

// A span shorter than 50 us is not kept; a kept one carries the frame of the
// latest stamp and whether the stamping thread recorded it.
TEST(HostProfiler, SpansKeepWhatLastsAndNameTheirThread)
{
    const uint64_t mono_before = monotonic_us();
    const uint64_t mono = host_monotonic_us();
    EXPECT_GE(mono, mono_before);
    EXPECT_LE(mono, monotonic_us());
    EXPECT_EQ(phase_monotonic_second(), monotonic_us() / 1000000u);

    host_frame_stamp(4242, 0, 0);  // this thread is the emulation thread now
    const uint64_t s = host_span_total();
    host_span_record(HOST_SPAN_DISC_READ, 1000, 49, 5);
    EXPECT_EQ(host_span_total(), s);
    host_span_record(HOST_SPAN_DISC_READ, 1000, 50, -3);
    host_span_record(HOST_SPAN_MOD_WORK, 2000, 0x100000000ull, 1);
    host_span_record(HOST_SPAN_MOD_WORK, 3000, 0xFFFFFFFFull, 2);
    std::thread([] { host_span_record(HOST_SPAN_LAZY_LOAD, 4000, 60, 4); }).join();
    ASSERT_EQ(host_span_total(), s + 4);
    HostSpanRecord r{};
    ASSERT_TRUE(host_span_get(s, &r));
    EXPECT_EQ(r.start_us, 1000u);
    EXPECT_EQ(r.duration_us, 50u);
    EXPECT_EQ(r.frame, 4242u);
    EXPECT_EQ(r.value, -3);
    EXPECT_EQ(r.kind, HOST_SPAN_DISC_READ);
    EXPECT_EQ(r.on_emu_thread, 1u);
    ASSERT_TRUE(host_span_get(s + 1, &r));
    EXPECT_EQ(r.duration_us, 0xFFFFFFFFu);
    ASSERT_TRUE(host_span_get(s + 2, &r));
    EXPECT_EQ(r.duration_us, 0xFFFFFFFFu);
    EXPECT_EQ(r.start_us, 3000u);
    ASSERT_TRUE(host_span_get(s + 3, &r));
    EXPECT_EQ(r.on_emu_thread, 0u);
    EXPECT_EQ(r.kind, HOST_SPAN_LAZY_LOAD);
    EXPECT_FALSE(host_span_get(s + 4, &r));
    EXPECT_FALSE(host_span_get(s, nullptr));

    // An end measures from its start on the same clock; a start ahead of the clock lasts nothing.
    while (host_clock_us() < 50) {
    }  // a span from the origin must last long enough to be kept
    const uint64_t before = host_clock_us();
    host_span_end(HOST_SPAN_FRAME_PRESENT, 0, 9);
    const uint64_t after = host_clock_us();
    ASSERT_EQ(host_span_total(), s + 5);
    ASSERT_TRUE(host_span_get(s + 4, &r));
    EXPECT_GE(r.duration_us, before);
    EXPECT_LE(r.duration_us, after);
    EXPECT_EQ(r.value, 9);
    EXPECT_EQ(r.start_us, 0u);
    host_span_end(HOST_SPAN_FRAME_PRESENT, after + 1000000000ull, 9);
    EXPECT_EQ(host_span_total(), s + 5);
    EXPECT_LT(host_clock_us(), host_monotonic_us()) << "the clock counts from its origin";

    // A full ring later the oldest span is gone.
    for (uint64_t i = 0; i < kHostSpanRing; ++i) host_span_record(HOST_SPAN_NONE, i, 50, 0);
    EXPECT_FALSE(host_span_get(s + 4, &r));
    ASSERT_TRUE(host_span_get(s + 5, &r));
    EXPECT_EQ(r.start_us, 0u);
    EXPECT_EQ(r.kind, HOST_SPAN_NONE);

    EXPECT_STREQ(host_span_kind_name(HOST_SPAN_NONE), "none");
    EXPECT_STREQ(host_span_kind_name(HOST_SPAN_FRAME_PRESENT), "frame_present");
    EXPECT_STREQ(host_span_kind_name(HOST_SPAN_DISC_READ), "disc_read");
    EXPECT_STREQ(host_span_kind_name(HOST_SPAN_DISC_READ + 1), "?");
}

// Samples land in their second's bucket by phase (a bucket reused by a later
// second starts over), and the native and static ones count their addresses.
TEST(HostProfiler, PhaseSamplesFillTheirSecondsBucket)
{
    const PhaseProfile& p = phase_profile();
    const uint64_t all = p.samples_all, interp = p.interp_all, native = p.native_total, statics = p.static_total;
    const uint64_t second = 7000 * kPhaseBuckets + 5;
    phase_sample(second, 1, false, 0x1111, 0x2222);
    phase_sample(second, 2, true, 0x80012340, 0x2222);
    phase_sample(second, 2, false, 0x80012340, 0);
    phase_sample(second, 3, false, 0x1111, 0x80020000);
    phase_sample(second, 4, true, 0, 0);
    phase_sample(second, 0, false, 0x1111, 0x2222);
    phase_sample(second, 5, false, 0, 0);
    const PhaseBucket& b = p.buckets[second % kPhaseBuckets];
    EXPECT_EQ(b.second, second);
    EXPECT_EQ(b.total, 7u);
    EXPECT_EQ(b.interp, 1u);
    EXPECT_EQ(b.native, 2u);
    EXPECT_EQ(b.statics, 1u);
    EXPECT_EQ(b.gpu, 1u);
    EXPECT_EQ(b.exc, 2u);
    EXPECT_EQ(p.samples_all, all + 7);
    EXPECT_EQ(p.interp_all, interp + 1);
    EXPECT_EQ(p.native_total, native + 2);
    EXPECT_EQ(p.static_total, statics + 1);
    const auto count_of = [](const PhotTable& t, uint32_t address) {
        for (uint32_t i = 0; i < kPhotSlots; ++i)
            if (t.addr[i] == address) return t.count[i];
        return uint64_t(0);
    };
    EXPECT_EQ(count_of(p.native_hot, 0x80012340), 2u);
    EXPECT_EQ(count_of(p.native_hot, 0x1111), 0u) << "only native samples count native addresses";
    EXPECT_EQ(count_of(p.static_hot, 0x80020000), 1u);
    EXPECT_EQ(count_of(p.static_hot, 0x2222), 0u);

    phase_sample(second + kPhaseBuckets, 4, false, 0, 0);
    EXPECT_EQ(b.second, second + kPhaseBuckets);
    EXPECT_EQ(b.total, 1u);
    EXPECT_EQ(b.gpu, 1u);
    EXPECT_EQ(b.interp, 0u);
    EXPECT_EQ(b.native, 0u);
    EXPECT_EQ(b.statics, 0u);
    EXPECT_EQ(b.exc, 0u);
    phase_sample(second + 1, 1, false, 0, 0);
    EXPECT_EQ(b.total, 1u) << "the next second has its own bucket";
}

// Addresses probe up to sixteen slots from their hash, wrapping at the table's
// end; an address that finds none is counted as dropped, and 0 is never kept.
TEST(HostProfiler, HotTablesProbeSixteenSlotsThenDrop)
{
    static PhotTable t{};
    phot_add_to(&t, 0);
    for (uint32_t i = 0; i < kPhotSlots; ++i) ASSERT_EQ(t.addr[i], 0u);
    // Addresses 16 KiB apart share a hash; pick one that hashes near the end.
    uint32_t base = 0, h = 0;
    for (uint32_t w = 1; w < 8192; ++w) {
        h = (w * 2481u) & (kPhotSlots - 1);
        if (h == kPhotSlots - 3) {
            base = w * 4;
            break;
        }
    }
    ASSERT_NE(base, 0u);
    for (uint32_t k = 0; k < 16; ++k) phot_add_to(&t, base + k * 16384);
    for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t slot = (h + k) & (kPhotSlots - 1);
        EXPECT_EQ(t.addr[slot], base + k * 16384) << k;
        EXPECT_EQ(t.count[slot], 1u) << k;
    }
    phot_add_to(&t, base + 15 * 16384);
    EXPECT_EQ(t.count[(h + 15) & (kPhotSlots - 1)], 2u);
    EXPECT_EQ(t.drops, 0u);
    phot_add_to(&t, base + 16 * 16384);
    EXPECT_EQ(t.drops, 1u);
    EXPECT_EQ(t.addr[(h + 16) & (kPhotSlots - 1)], 0u);
    phot_add_to(&t, base);
    EXPECT_EQ(t.count[h], 2u);
}

// The sampler thread samples the current second, once started, however often it is started.
TEST(HostProfilerDeathTest, TheSamplerThreadSamplesTheCurrentSecond)
{
    EXPECT_EXIT(
        {
            const uint64_t all = phase_profile().samples_all;
            phase_sampler_start();
            phase_sampler_start();
            for (int i = 0; i < 5000 && phase_profile().samples_all < all + 3; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (phase_profile().samples_all < all + 3) std::_Exit(2);
            const uint64_t now = phase_monotonic_second();
            const PhaseBucket& b = phase_profile().buckets[now % kPhaseBuckets];
            const PhaseBucket& prev = phase_profile().buckets[(now - 1) % kPhaseBuckets];
            if (b.second != now && prev.second != now - 1) std::_Exit(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}
