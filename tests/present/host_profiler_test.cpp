// The host profiler's rings and the phase sampler's tables, driven directly the
// way the run loop, the host layers and the sampler thread drive them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics/host_profiler.h"
#include "platform/host_span.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/exec_state.h"
#include "tests/config/temp_tree.h"
#include "tests/support/fresh_process.h"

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
// process has block inputs and major page faults to count; false where the
// file system keeps none.
bool read_from_disk(const std::string& path)
{
    constexpr size_t kMiB = 1 << 20;
    const std::vector<char> bytes(8 * kMiB, 'x');
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> in(kMiB);
    const bool ok = read(fd, in.data(), in.size()) > 0;
    // One page of each further MiB through a mapping read without read-around:
    // each touch of a page no longer cached is a major fault, several of them
    // to outweigh the minor ones.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
        madvise(map, bytes.size(), MADV_RANDOM);
        volatile char sum = 0;
        for (size_t at = kMiB; at < bytes.size(); at += kMiB) sum = sum + static_cast<const char*>(map)[at];
        munmap(map, bytes.size());
    }
    close(fd);
    return ok;
}

uint64_t count_of(const PhotTable& t, uint32_t address)
{
    for (uint32_t i = 0; i < kPhotSlots; ++i)
        if (t.addr[i] == address) return t.count[i];
    return 0;
}

size_t thread_count()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

}  // namespace

// Each stamp keeps its frame, values, host time and the process's fault and
// block counts; only the newest ring's worth can be read back.
TEST(HostProfiler, FrameStampsKeepTheirValuesWithinTheRing)
{
    TempTree tree;
    const bool blocks_counted = read_from_disk(tree.path("blocks.bin").string());
    const uint64_t t0 = host_frame_stamp_total();
    while (host_clock_us() == 0) {
    }  // a stamp's time must be told from an unset one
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
    EXPECT_GT(clock_before, 0u);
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
    while (host_clock_us() < 1000) {
    }  // a span from 400 us must last long enough to be kept
    const uint64_t before = host_clock_us();
    host_span_end(HOST_SPAN_FRAME_PRESENT, 400, 9);
    const uint64_t after = host_clock_us();
    ASSERT_EQ(host_span_total(), s + 5);
    ASSERT_TRUE(host_span_get(s + 4, &r));
    EXPECT_GE(r.duration_us, before - 400);
    EXPECT_LE(r.duration_us, after - 400);
    EXPECT_EQ(r.value, 9);
    EXPECT_EQ(r.start_us, 400u);
    host_span_end(HOST_SPAN_FRAME_PRESENT, after + 1000000000ull, 9);
    EXPECT_EQ(host_span_total(), s + 5);
    EXPECT_LT(host_clock_us(), host_monotonic_us()) << "the clock counts from its origin";

    // A full ring later the oldest span is gone; a slot once read takes its next span.
    for (uint64_t i = 0; i < kHostSpanRing; ++i) host_span_record(HOST_SPAN_NONE, i, 50, 0);
    EXPECT_FALSE(host_span_get(s + 4, &r));
    ASSERT_TRUE(host_span_get(s + kHostSpanRing, &r));
    EXPECT_EQ(r.start_us, kHostSpanRing - 5);
    ASSERT_TRUE(host_span_get(s + kHostSpanRing, &r)) << "and is read again";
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
    for (uint32_t i = 0; i < kPhotSlots; ++i) ASSERT_EQ(t.count[i], 0u);
    EXPECT_EQ(t.drops, 0u);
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

// The sampler thread samples the current second, once started, however often
// it is started; native samples take the overlay loader's address (none
// without a loader), static ones none in this build, and a thread outside an
// exception counts no exception samples.
TEST(HostProfilerDeathTest, TheSamplerThreadSamplesTheCurrentSecond)
{
    EXPECT_EXIT(
        {
            const PhaseProfile& p = phase_profile();
            // Waits for three more samples of the counter; false if none come.
            const auto three_more = [](const uint64_t& counter) {
                const uint64_t from = counter;
                for (int i = 0; i < 5000 && counter < from + 3; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return counter >= from + 3;
            };
            g_setup_services.overlay_loader_native_inprogress = nullptr;
            g_exec_phase = 0;
            const size_t threads = thread_count();
            phase_sampler_start();
            phase_sampler_start();
            if (thread_count() != threads + 1) std::_Exit(4);
            if (!three_more(p.samples_all)) std::_Exit(2);
            const uint64_t now = phase_monotonic_second();
            const PhaseBucket& b = p.buckets[now % kPhaseBuckets];
            const PhaseBucket& prev = p.buckets[(now - 1) % kPhaseBuckets];
            if (b.second != now && prev.second != now - 1) std::_Exit(3);

            g_exec_phase = 2;
            if (!three_more(p.native_total)) std::_Exit(5);
            if (count_of(p.native_hot, 1) != 0 || p.native_hot.drops != 0) std::_Exit(6);
            g_setup_services.overlay_loader_native_inprogress = [] { return 0x80012344u; };
            if (!three_more(p.native_total)) std::_Exit(7);
            if (count_of(p.native_hot, 0x80012344u) == 0) std::_Exit(8);
            g_exec_phase = 3;
            if (!three_more(p.static_total)) std::_Exit(9);
            if (count_of(p.static_hot, 1) != 0 || p.static_hot.drops != 0) std::_Exit(10);
            g_exec_phase = 0;
            const uint64_t later = phase_monotonic_second();
            for (uint64_t sec : {now, now + 1, later}) {
                const PhaseBucket& x = p.buckets[sec % kPhaseBuckets];
                if (x.second == sec && x.exc != 0) std::_Exit(11);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// In a process that has not used them yet: nothing is stamped or recorded, the
// first entries sit at index 0 and 1, a span before any stamp is of frame 0,
// and the clock's first reading is its origin.
TEST(HostProfilerAtStart, TheRingsAndTheClockStartEmpty)
{
    if (std::getenv("HOST_PROFILER_CHILD")) {
        EXPECT_EQ(host_clock_us(), 0u);
        EXPECT_LT(host_clock_us(), 60000000u);
        EXPECT_EQ(host_frame_stamp_total(), 0u);
        EXPECT_EQ(host_span_total(), 0u);
        host_span_record(HOST_SPAN_DISC_READ, 5, 60, 1);
        host_span_record(HOST_SPAN_DISC_READ, 6, 70, 2);
        host_frame_stamp(40, 1, 2);
        host_frame_stamp(41, 3, 4);
        HostSpanRecord r{};
        ASSERT_TRUE(host_span_get(0, &r));
        EXPECT_EQ(r.duration_us, 60u);
        EXPECT_EQ(r.frame, 0u);
        EXPECT_EQ(r.on_emu_thread, 0u) << "no thread has stamped a frame yet";
        ASSERT_TRUE(host_span_get(1, &r));
        EXPECT_EQ(r.duration_us, 70u);
        uint32_t frame = 0, a = 0;
        ASSERT_TRUE(host_frame_stamp_get(0, &frame, nullptr, &a, nullptr, nullptr, nullptr));
        EXPECT_EQ(frame, 40u);
        EXPECT_EQ(a, 1u);
        ASSERT_TRUE(host_frame_stamp_get(1, &frame, nullptr, &a, nullptr, nullptr, nullptr));
        EXPECT_EQ(frame, 41u);
        EXPECT_EQ(a, 3u);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("HOST_PROFILER_CHILD=1", "HostProfilerAtStart.*"));
}

// A reader that meets a slot its writer holds gets no entry rather than a
// half-written or unwritten one.
TEST(HostProfiler, ReadersBesideAWriterSeeWholeEntriesOrNone)
{
    constexpr uint32_t kSentinel = 0xDEADBEEF;
    constexpr uint64_t kWrites = 200000;
    std::atomic<bool> done{false};
    const uint64_t stamps0 = host_frame_stamp_total(), spans0 = host_span_total();
    std::thread writer([&] {
        for (uint64_t i = 0; i < kWrites; ++i) {
            host_frame_stamp(uint32_t(i), uint32_t(i * 3), uint32_t(i * 5));
            host_span_record(HOST_SPAN_MOD_WORK, i, 50 + (i & 1023), int32_t(i));
        }
        done = true;
    });
    uint64_t bad_stamps = 0, bad_spans = 0;
    while (!done) {
        const uint64_t s = host_frame_stamp_total();
        if (s > stamps0) {
            uint32_t frame = kSentinel, a = kSentinel, b = kSentinel;
            if (host_frame_stamp_get(s - 1, &frame, nullptr, &a, &b, nullptr, nullptr) &&
                (frame != uint32_t(s - 1 - stamps0) || a != frame * 3 || b != frame * 5))
                ++bad_stamps;
        }
        const uint64_t t = host_span_total();
        if (t > spans0) {
            HostSpanRecord r{kSentinel, kSentinel, kSentinel, 0, 0, 0};
            if (host_span_get(t - 1, &r) && (r.start_us != t - 1 - spans0 || r.duration_us != 50 + (r.start_us & 1023)))
                ++bad_spans;
        }
    }
    writer.join();
    EXPECT_EQ(bad_stamps, 0u);
    EXPECT_EQ(bad_spans, 0u);
}

// The native stack sampler is not offered on this platform, and says so.
TEST(HostProfiler, TheNativeStackSamplerIsUnsupported)
{
    host_sampler_start();
    EXPECT_EQ(host_sampler_supported(), 0);
    EXPECT_EQ(host_sampler_seq(), 0u);
    EXPECT_EQ(host_sampler_image_base(), 0u);
    uint8_t record[16] = {};
    EXPECT_FALSE(host_sampler_get(0, record));
}
