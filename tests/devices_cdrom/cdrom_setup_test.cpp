// Power-on: the timing-model switches and their refusals, the clock tape, the
// power-on status; and the diagnostic rings' bookkeeping.
#include "cd_drive.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/cdrom/cd_clock_tape.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "tests/support/fresh_process.h"

using namespace cd_test;

namespace {

// A frame far past the newest burst an earlier test left (the rings outlive a test), so a read opens
// its own burst.
uint64_t frame_past_bursts()
{
    // A zeroed record and a last frame of 0 cover the case where no burst is held yet. Taking the
    // larger of the two frames matters because a test may set s_frame_count back to 0 while the
    // ring still holds later bursts: with the counter at 0 and a newest burst at 4000, the result
    // is 5000. The margin of 1000 is far beyond the 30-frame gap that still joins a burst.
    CdReadBurst newest{};
    const uint64_t last = cdrom_get_bursts(&newest, 1) == 1 ? newest.last_frame : 0;
    return std::max<uint64_t>(s_frame_count, last) + 1000;
}

// Shared ground for the tests that power the drive on: a data disc made with 20, a 1,000-word tape
// and a drive that has not been powered on yet, so a test can set its switches first. Members are
// destroyed in reverse order, which means drive_ goes before tree_, the directory tree its files
// live in.
class CdromSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Environment variables belong to the process, not to a test, so they are cleared before
        // and after. A switch left set by one test would otherwise change the next one's power-on.
        clear_model_env();
        disc_ = make_data_disc(tree_, 20);
        tape_ = tree_.path("tape.bin").string();
        // The word count in the header is passed apart from the words themselves. Here they agree
        // at 1,000; the tape loader's test uses the same helper to write files where they do not.
        write_tape(tape_, tape_words(1000, 1), 1000);
    }
    void TearDown() override { clear_model_env(); }
    TempTree tree_;
    std::string disc_, tape_;
    Drive drive_;
};

}  // namespace

// Each case starts from a cleared environment, sets its switches in order and powers on. The
// message is compared in full twice, on stderr and as the halt reason, so an extra line or a
// different refusal reached first would fail the case.
TEST_F(CdromSetup, RefusedModelSwitchesPrintTheirLineAndAskForExitStatusTwo)
{
    // Both files start with the base tape's words. same.bin has nothing beyond them and must be
    // refused as an extension, so an extension has to be longer than the tape, not merely equal.
    // longer.bin would be a good extension, and is refused below because its case sets no base
    // tape.
    write_tape(tree_.path("same.bin"), tape_words(1000, 1), 1000);
    write_tape(tree_.path("longer.bin"), tape_words(2000, 1), 2000);
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        std::string line;
    };
    // Gives a complete clock setup followed by the case's own switches. The variables are set in
    // list order with overwriting on, so an appended entry wins over an earlier one of the same
    // name; the missing.bin case relies on that to replace the valid tape path.
    const auto clocked = [&](std::vector<std::pair<const char*, std::string>> more) {
        std::vector<std::pair<const char*, std::string>> env = {
            {"PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2"},
            {"PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2"},
            {"PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline"},
            {"PSX_CD_SOURCE_CLOCK_TAPE", tape_}};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };
    // Several rows use a value that is accepted elsewhere, to show that the refusal comes from
    // what it depends on. PSX_CD_DRIVE_MODEL=mirewick-1.29.0 fails here for want of a clock, while
    // mirewick-9 fails with the clock present, on its own name. The third row has everything the
    // clock needs except the -pipeline ending on the read start model.
    const Case cases[] = {
        {{{"PSX_CD_FIRMWARE_MODEL", "bogus"}}, "[CDROM] Unsupported PSX_CD_FIRMWARE_MODEL=bogus\n"},
        {{{"PSX_CD_XA_EOF_MODEL", "calderine-2.2.2-x"}}, "[CDROM] Unsupported PSX_CD_XA_EOF_MODEL=calderine-2.2.2-x\n"},
        {{{"PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2"},
          {"PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2"},
          {"PSX_CD_READ_START_MODEL", "calderine-2.2.2"},
          {"PSX_CD_SOURCE_CLOCK_TAPE", tape_}},
         "[CDROM] Source clock needs a valid tape, source seek models and source pipeline\n"},
        {{{"PSX_CD_DRIVE_MODEL", "mirewick-1.29.0"}}, "[CDROM] PSX_CD_DRIVE_MODEL needs the source clock tape\n"},
        {clocked({{"PSX_CD_DRIVE_MODEL", "mirewick-9"}}), "[CDROM] Unsupported PSX_CD_DRIVE_MODEL=mirewick-9\n"},
        {{{"PSX_CD_INIT_DRAW_ORDER", "jitter-first"}}, "[CDROM] PSX_CD_INIT_DRAW_ORDER needs PSX_CD_DRIVE_MODEL\n"},
        {clocked({{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}, {"PSX_CD_INIT_DRAW_ORDER", "sideways"}}),
         "[CDROM] Unsupported PSX_CD_INIT_DRAW_ORDER=sideways\n"},
        {{{"PSX_CD_CDDA_MODEL", "calderine-2.3"}}, "[CDROM] Invalid source CDDA model or missing clock\n"},
        {clocked({{"PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION", tree_.path("same.bin").string()}}),
         "[CDROM] Source clock extension must preserve the entire original tape prefix\n"},
        // Each of the clock's needs missing alone, and a tape that does not load.
        {{{"PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2"},
          {"PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline"},
          {"PSX_CD_SOURCE_CLOCK_TAPE", tape_}},
         "[CDROM] Source clock needs a valid tape, source seek models and source pipeline\n"},
        {{{"PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2"},
          {"PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline"},
          {"PSX_CD_SOURCE_CLOCK_TAPE", tape_}},
         "[CDROM] Source clock needs a valid tape, source seek models and source pipeline\n"},
        {clocked({{"PSX_CD_SOURCE_CLOCK_TAPE", tree_.path("missing.bin").string()}}),
         "[CDROM] Source clock needs a valid tape, source seek models and source pipeline\n"},
        {{{"PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION", tree_.path("longer.bin").string()}},
         "[CDROM] Source clock extension must preserve the entire original tape prefix\n"},
        {clocked({{"PSX_CD_CDDA_MODEL", "calderine-2.4"}}), "[CDROM] Invalid source CDDA model or missing clock\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        clear_model_env();
        for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
        // The test library allows one stderr capture at a time, so the capture opened here has to
        // be ended by GetCapturedStderr before the next case starts its own.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Drive::power_on_status(disc_), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(std::string(psx_halt_reason()), c.line);
    }
}

// Checks that each accepted combination powers on with status 0 and then compares the flags word
// built from it. The word is exact, so a model that sets one bit too many or too few fails its
// row.
TEST_F(CdromSetup, AcceptedModelsAndTheirFlagsWord)
{
    struct Case {
        std::vector<std::pair<const char*, std::string>> env;
        uint32_t flags;
    };
    const std::vector<std::pair<const char*, std::string>> clock = {
        {"PSX_CD_TOC_SEEK_MODEL", "calderine-2.2.2"},
        {"PSX_CD_EXPLICIT_SEEK_MODEL", "calderine-2.2.2"},
        {"PSX_CD_READ_START_MODEL", "calderine-2.2.2-pipeline"},
        {"PSX_CD_SOURCE_CLOCK_TAPE", tape_}};
    auto with = [&](std::vector<std::pair<const char*, std::string>> more) {
        auto env = clock;
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };
    // Rows build on one another: the clock alone gives 0x3C, a mirewick drive adds 0x40 for 0x7C,
    // and jitter-first adds 0x100 for 0x17C. The word is not a plain sum of switches, though. The
    // calderine-2.7 and calderine-2.4.2 rows carry 0x100 with no draw order set, and the
    // calderine-2.10 tray gives 0x617C with one of those drives and 0x117C with the other. The
    // last row shows a DMA model value that is neither refused nor flagged.
    const Case cases[] = {
        {{{"PSX_CD_FIRMWARE_MODEL", "default"}, {"PSX_CD_COLD_STATUS_MODEL", ""}}, 0},
        {{{"PSX_CD_READ_START_MODEL", "calderine-2.2.2"}}, 0},
        {{{"PSX_CD_FIRMWARE_MODEL", "calderine-2.2.2"}, {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}}, 0x401},
        {clock, 0x3C},
        {with({{"PSX_CD_DRIVE_MODEL", "mirewick-1.29.0"}}), 0x7C},
        {with({{"PSX_CD_DRIVE_MODEL", "mirewick-1.29.0"}, {"PSX_CD_INIT_DRAW_ORDER", "jitter-first"}}), 0x17C},
        {with({{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}, {"PSX_CD_TRAY_MODEL", "calderine-2.10"}}), 0x617C},
        {with({{"PSX_CD_DRIVE_MODEL", "calderine-2.4.2"}, {"PSX_CD_TRAY_MODEL", "calderine-2.10"}}), 0x117C},
        {with({{"PSX_CD_DRIVE_MODEL", "calderine-2.6.2"}, {"PSX_CD_INIT_DRAW_ORDER", "floor-first"}}), 0x87C},
        {with({{"PSX_CD_CDDA_MODEL", "calderine-2.3"}}), 0xBC},
        {with({{"PSX_CD_DRIVE_MODEL", "mirewick-1.32.1"}}), 0x7C},
        {with({{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}, {"PSX_CD_TRAY_MODEL", "calderine-2.9"}}), 0x217C},
        {{{"PSX_CD_DMA_MODEL", "calderine-2.2.3"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        clear_model_env();
        for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
        EXPECT_EQ(Drive::power_on_status(disc_), 0);
        // The flags are read after the power-on because that is when the switches take effect;
        // setting the environment alone changes nothing until then.
        EXPECT_EQ(source_snapshot_flags(), c.flags);
    }

    // A longer tape with the same words first extends the clock's tape.
    write_tape(tree_.path("longer.bin"), tape_words(2000, 1), 2000);
    // The switches of the last table row are still set at this point, so they are cleared before
    // the extension case. The count of 2,000 afterwards shows that the longer tape has taken the
    // place of the 1,000-word one.
    clear_model_env();
    for (const auto& [name, value] : with({{"PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION", tree_.path("longer.bin").string()}}))
        ::setenv(name, value.c_str(), 1);
    EXPECT_EQ(Drive::power_on_status(disc_), 0);
    EXPECT_EQ(cdrom::clock_tape().count, 2000u);
}

// Follows the status byte through power-ons with and without a disc. By default a disc gives 0x02
// and an empty drive 0x10; under the cold status model a disc starts at 0x12, both bits together,
// until the first status command has reported it.
TEST_F(CdromSetup, PowerOnStatus)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x02);
    // Calls the init function directly with a null path, which differs from the empty path used
    // next: null leaves the mounted disc in place, while an empty string powers on with none.
    cdrom_init(nullptr);
    EXPECT_EQ(cdrom_has_disc(), 1) << "a null path keeps the disc";
    ASSERT_TRUE(drive_.power_on(""));
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x10);
    EXPECT_EQ(drive_.snapshot().disc_present, 0);

    ::setenv("PSX_CD_COLD_STATUS_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x12);
    // Reading the status is what clears bit 0x10, so the same command sent twice gives 0x12 and
    // then 0x02. Looking at the register through a snapshot, as the line above does, does not
    // clear it.
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().second, Bytes{0x12}) << "the shell-open bit is reported once";
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().second, Bytes{0x02});
    ASSERT_TRUE(drive_.power_on(""));
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x10);
}

TEST(CdClockTape, LoadingIdentityAndDraws)
{
    TempTree tree;
    // Loads into a new tape object on each call, so the result depends on the file alone and not
    // on what an earlier load left behind.
    const auto load = [&](const std::string& name) {
        CdClockTape t;
        return cd_tape_load(&t, tree.path(name).c_str()) == 1;
    };
    // The bad files fail in different ways: a count of zero, a count above the limit of 0x100000,
    // extra bytes after the last word, and a header that promises 4 words where 3 are stored.
    // good.bin differs from the last two only in having neither fault.
    write_tape(tree.path("zero.bin"), {}, 0);
    write_tape(tree.path("huge.bin"), {}, 0x100001);
    write_tape(tree.path("trailing.bin"), tape_words(4, 9), 4, true);
    write_tape(tree.path("short.bin"), tape_words(3, 9), 4);
    write_tape(tree.path("good.bin"), tape_words(4, 9), 4);
    EXPECT_FALSE(load("zero.bin"));
    EXPECT_FALSE(load("huge.bin"));
    EXPECT_FALSE(load("trailing.bin"));
    EXPECT_FALSE(load("short.bin"));
    EXPECT_FALSE(load("missing.bin"));
    EXPECT_TRUE(load("good.bin"));
    {
        // The length is given explicitly because the literal contains zero bytes, at which a C
        // string would end. The unnamed stream is destroyed at the end of the statement, so the 18
        // bytes are in the file before it is loaded.
        std::ofstream(tree.path("stub.bin"), std::ios::binary).write("PSX-CD-RNG1\0\0\0\0\0\4\0", 18);
        // One vector serves both sides of the limit: with 0x100001 words the file is refused, and
        // after pop_back its 0x100000 words are the most a tape can hold and load. In over.bin the
        // words really are present, unlike huge.bin, which only claims them.
        std::vector<uint32_t> all = tape_words(0x100001, 5);
        write_tape(tree.path("over.bin"), all, 0x100001);  // one word more than a tape may hold
        all.pop_back();
        write_tape(tree.path("max.bin"), all, 0x100000);
        write_tape(tree.path("magic.bin"), tape_words(4, 9), 4);
        // Opened for both reading and writing so that the file is edited in place and not emptied.
        // Offset 10 is the final '1' of PSX-CD-RNG1, and changing it to '2' spoils the magic while
        // the rest stays valid. The enclosing block closes the stream, which flushes the byte
        // before the loads below.
        std::fstream m(tree.path("magic.bin"), std::ios::binary | std::ios::in | std::ios::out);
        m.seekp(10);
        m.put('2');
    }
    EXPECT_FALSE(load("stub.bin"));
    EXPECT_FALSE(load("over.bin"));
    EXPECT_FALSE(load("magic.bin"));
    EXPECT_TRUE(load("max.bin"));
    {
        // A refused file leaves the tape as it was.
        CdClockTape kept;
        ASSERT_TRUE(cd_tape_load(&kept, tree.path("good.bin").c_str()));
        // A cursor other than 0 makes a reset visible. If a failed load cleared the tape first and
        // read the file afterwards, the cursor, the words or the identity would differ from the
        // copy taken here.
        kept.cursor = 2;
        const CdClockTape before = kept;
        for (const char* bad : {"zero.bin", "stub.bin", "magic.bin", "over.bin", "trailing.bin", "short.bin", "missing.bin"}) {
            EXPECT_EQ(cd_tape_load(&kept, tree.path(bad).c_str()), 0) << bad;
            EXPECT_EQ(kept.words, before.words) << bad;
            EXPECT_EQ(kept.count, 4u) << bad;
            EXPECT_EQ(kept.cursor, 2u) << bad;
            EXPECT_EQ(0, std::memcmp(kept.identity, before.identity, 32)) << bad;
        }
        EXPECT_EQ(cd_tape_load(nullptr, tree.path("good.bin").c_str()), 0);
        EXPECT_EQ(cd_tape_load(&kept, nullptr), 0);
    }

    // A draw skips the words whose masked value passes the bound.
    write_tape(tree.path("draws.bin"), {0xFFF, 0x1BB8, 0xBB9, 7}, 4);
    CdClockTape t;
    ASSERT_TRUE(cd_tape_load(&t, tree.path("draws.bin").c_str()));
    uint32_t v = 0;
    ASSERT_TRUE(cd_tape_draw(t, 0xFFF, 3000, v));
    EXPECT_EQ(v, 3000u);
    EXPECT_EQ(t.cursor, 2u);
    ASSERT_TRUE(cd_tape_draw(t, 0xFFF, 3000, v));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(t.cursor, 4u);
    EXPECT_FALSE(cd_tape_draw(t, 0xFFF, 3000, v));
    // Words are little-endian, all four bytes of them.
    write_tape(tree.path("wide.bin"), {0x12345678}, 1);
    // This reuses the tape whose cursor is at its end, 4. The draw that follows can succeed on a
    // one-word tape only if a successful load puts the cursor back to the start.
    ASSERT_TRUE(cd_tape_load(&t, tree.path("wide.bin").c_str()));
    ASSERT_TRUE(cd_tape_draw(t, 0xFFFFFFFFu, 0xFFFFFFFFu, v));
    EXPECT_EQ(v, 0x12345678u);

    // A position saved with a 1,000-word tape matches a 2,000-word tape that begins with it.
    std::vector<uint32_t> longer = tape_words(1000, 1), other = tape_words(2000, 2);
    // Builds 2,000 words whose first half is the short tape and whose second half comes from a
    // different sequence, so that the two tapes agree up to word 1,000 and then part.
    longer.insert(longer.end(), other.begin(), other.begin() + 1000);
    write_tape(tree.path("short1000.bin"), tape_words(1000, 1), 1000);
    write_tape(tree.path("long2000.bin"), longer, 2000);
    CdClockTape small, big;
    ASSERT_TRUE(cd_tape_load(&small, tree.path("short1000.bin").c_str()));
    ASSERT_TRUE(cd_tape_load(&big, tree.path("long2000.bin").c_str()));
    // The arguments are the loaded tape, then the saved identity, word count and cursor. A match
    // needs the first 1,000 words of the loaded tape to give the saved identity and the cursor to
    // lie within the saved count. Hence 1001 is refused even though the big tape has a word there,
    // and a 2,000-word position cannot be taken up on the small tape.
    EXPECT_TRUE(cd_tape_identity_matches(&big, small.identity, 1000, 400));
    EXPECT_TRUE(cd_tape_identity_matches(&small, small.identity, 1000, 400));
    EXPECT_FALSE(cd_tape_identity_matches(&big, small.identity, 1000, 1001));
    EXPECT_FALSE(cd_tape_identity_matches(&small, big.identity, 2000, 0));
    EXPECT_TRUE(cd_tape_identity_matches(&small, small.identity, 1000, 1000));  // a cursor at the end
    EXPECT_FALSE(cd_tape_identity_matches(nullptr, small.identity, 1000, 400));
    EXPECT_FALSE(cd_tape_identity_matches(&small, nullptr, 1000, 400));
    EXPECT_FALSE(cd_tape_identity_matches(&small, small.identity, 0, 0));
    // The identity is the SHA-256 of the tape as stored: the header, then the words; a prefix's has its own count.
    const auto file_hash = [&](const std::string& name) {
        std::ifstream f(tree.path(name), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
        std::array<uint8_t, 32> h{};
        psx_sha256_compute(bytes.data(), bytes.size(), h.data());
        return h;
    };
    EXPECT_EQ(0, std::memcmp(small.identity, file_hash("short1000.bin").data(), 32));
    EXPECT_EQ(0, std::memcmp(big.identity, file_hash("long2000.bin").data(), 32));
    // The 1,500-word prefix is a file that was not loaded as a tape before, so the match must come
    // from hashing the big tape's own first 1,500 words under a header with that count. Claiming
    // 1,499 words with the same hash has to fail, as both the count and the words hashed then
    // differ.
    write_tape(tree.path("prefix.bin"), std::vector<uint32_t>(longer.begin(), longer.begin() + 1500), 1500);
    EXPECT_TRUE(cd_tape_identity_matches(&big, file_hash("prefix.bin").data(), 1500, 0));
    EXPECT_FALSE(cd_tape_identity_matches(&big, file_hash("prefix.bin").data(), 1499, 0));
    // No position is saved with no words, even one whose identity is that of the empty prefix.
    EXPECT_FALSE(cd_tape_identity_matches(&big, file_hash("zero.bin").data(), 0, 0));
    // A longer position is refused by the tape's count, whatever words lie past it.
    CdClockTape cut = big;
    cut.count = 1000;
    EXPECT_FALSE(cd_tape_identity_matches(&cut, big.identity, 2000, 0));
    // A tape of one word.
    CdClockTape one;
    ASSERT_TRUE(cd_tape_load(&one, tree.path("wide.bin").c_str()));
    EXPECT_TRUE(cd_tape_identity_matches(&one, one.identity, 1, 1));
    // Changes one bit in a word after loading and leaves the stored identity alone. The position
    // that matched earlier must now be refused, which shows that the prefix is hashed from the
    // words at the time of the question.
    big.words[5] ^= 1;
    EXPECT_FALSE(cd_tape_identity_matches(&big, small.identity, 1000, 400));
}

// Drives each ring past a limit or over an edge and then checks what can still be read. Ring
// totals keep counting up while slots are reused, so a record's place is its sequence number
// modulo the ring's size.
TEST_F(CdromSetup, DiagnosticRingsKeepTheirNewestRecords)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    const CdTraceEntry* trace = nullptr;
    const uint64_t base = cdrom_debug_get_trace(&trace);
    // Each register read adds one trace entry, so the loop tops the total up to 65,537 whatever
    // the power-on has already logged. Entry 65,536 is then the first to wrap round and lands in
    // slot 0, over the oldest one.
    for (uint64_t i = base; i < 65537; ++i) cdrom_read(REG0);
    EXPECT_EQ(cdrom_debug_get_trace(&trace), 65537u);
    EXPECT_EQ(trace[0].seq, 65536u);
    EXPECT_EQ(trace[0].kind, 0x52);

    // Two read streams in a row that deliver nothing leave a silent run of 2.
    for (int i = 0; i < 2; ++i) {
        // A read command is followed at once by a pause. The pause answers twice, hence the two
        // calls after it; leaving the second unread would put its response in the way of the next
        // command.
        drive_.command(0x06);
        drive_.answer();
        drive_.command(0x09);
        drive_.answer();
        drive_.answer();
    }
    uint64_t starts = 0, silent = 0, run = 0;
    cdrom_silent_read_stats(&starts, &silent, &run);
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(silent, 2u);
    EXPECT_EQ(run, 2u);

    // Sectors delivered 30 frames apart share a burst; 31 apart open a new one.
    const uint64_t bursts = cdrom_get_burst_total();
    const uint64_t f0 = frame_past_bursts();
    drive_.command(0x02, {0x00, 0x02, 0x00});
    drive_.answer();
    drive_.command(0x06);
    drive_.answer();
    // The gap is measured from the previous sector, not from the start of the burst. f0 + 30 is 30
    // frames on and joins; f0 + 61 is 31 after that and opens the second burst. The frame number
    // is set before the drive runs, as it has to be in place when the sector is delivered.
    for (uint64_t frame : {f0, f0 + 30, f0 + 61}) {
        s_frame_count = frame;
        drive_.run_until_line();
        drive_.response();
        drive_.ack();
    }
    EXPECT_EQ(cdrom_get_burst_total(), bursts + 2);
    CdReadBurst newest[2];
    ASSERT_EQ(cdrom_get_bursts(newest, 2), 2);
    // Bursts come back newest first, so index 0 is the one opened at f0 + 61 and index 1 holds the
    // two sectors before it.
    EXPECT_EQ(newest[0].first_frame, f0 + 61);
    EXPECT_EQ(newest[1].sectors, 2u);

    // Loading shows while the read runs and for 30 frames after the burst's last sector.
    s_frame_count = f0 + 900;
    EXPECT_EQ(cdrom_load_in_progress(), 1);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    // With the read paused, the last sector's frame decides. It was f0 + 61, so f0 + 91 is 30
    // frames later and still counts, while f0 + 92 does not.
    for (const auto& [frame, loading] : {std::pair<uint64_t, int>{91, 1}, {92, 0}}) {
        s_frame_count = f0 + frame;
        EXPECT_EQ(cdrom_load_in_progress(), loading) << frame;
    }

    // The last sector copies from its first byte; an offset at its size copies nothing.
    uint8_t head[4] = {};
    CdLastSectorInfo info{};
    // The read began at 00:02:00, which is sector 0, and delivered three sectors, so the last one
    // is sector 2. Its first byte is 2 as well, which ties the bytes copied to the address
    // reported.
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 4, head, &info), 4);
    EXPECT_EQ(head[0], 2);
    EXPECT_EQ(cdrom_debug_copy_last_sector(2048, 4, head, &info), 0);
    EXPECT_EQ(info.lba, 2);
    EXPECT_EQ(info.size, 2048);

    // The sector history keeps up to 128 leading bytes.
    const CdSectorRecord* sectors = nullptr;
    const uint64_t n = cdrom_debug_get_sector_history(&sectors);
    const CdSectorRecord& last = sectors[(n - 1) % CD_SECTOR_ENTRIES];
    EXPECT_EQ(last.kept, 128);
    EXPECT_EQ(last.head[0], 2);
    EXPECT_EQ(last.data_delivered, 1);

    // A timing record 4,097 behind the total is gone.
    CdTimingRecord rec;
    const uint64_t total = cdrom_timing_total();
    EXPECT_TRUE(cdrom_timing_record(total - 1, &rec));
    EXPECT_FALSE(cdrom_timing_record(total, &rec));
    if (total > 4097) {
        EXPECT_FALSE(cdrom_timing_record(total - 4097, &rec));
    }
    char json[2048];
    cdrom_timing_reset();
    cdrom_timing_stats_json(json, sizeof json);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix. The fields after it are left unchecked.
    EXPECT_EQ(std::string(json).rfind("\"stream_starts\":0,\"records\":0,\"dropped\":0,", 0), 0u) << json;
}

// Fills state fields by hand with values that differ from their cleared ones, calls one cleanup
// function and reads the fields back. Setting them first matters: a field that already held its
// cleared value would pass without being touched.
TEST_F(CdromSetup, StoppingAReadOrCdAudioAndClearingTheBufferLeaveNothingBehind)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    cdrom::State& st = cdrom::s;
    st.reading = 1, st.read_has_sector = 1, st.read_cmd = 0x06, st.read_delay = 1234;
    st.timing_next_due = 999, st.pending_dataready = 1, st.pending_dataready_stat = 0x22;
    st.pending_present_due = 777, st.timing_pending_seq = 5;
    cdrom::stop_read_stream();
    EXPECT_EQ(st.reading, 0);
    EXPECT_EQ(st.read_has_sector, 0);
    EXPECT_EQ(st.read_cmd, 0);
    EXPECT_EQ(st.read_delay, 0);
    EXPECT_EQ(st.timing_next_due, 0u);
    EXPECT_EQ(st.pending_dataready, 0);
    EXPECT_EQ(st.pending_dataready_stat, 0);
    EXPECT_EQ(st.pending_present_due, 0u);
    // The cleared value is -1 because sequence numbers start at 0, so 0 would point at a real
    // timing record.
    EXPECT_EQ(st.timing_pending_seq, -1);

    // Stopping CD audio; the reference clock's CD-DA play state and paused seek too.
    for (bool clocked : {false, true}) {
        SCOPED_TRACE(clocked);
        clear_model_env();
        if (clocked) set_clocked_env(tape_);
        ASSERT_TRUE(drive_.power_on(disc_));
        st.cdda_playing = 1, st.cdda_track = 2, st.cdda_delay = 100, st.cdda_data_end_pending = 1;
        st.stat_reg = 0x82;
        st.cdda_ref.seeking = 1, st.cdda_ref.played = 3, st.cdda_ref.startup = 2, st.cdda_ref.buffer_index = 4;
        st.source_seek_paused = 0;
        cdrom::stop_cdda_playback();
        EXPECT_EQ(st.cdda_playing, 0);
        EXPECT_EQ(st.cdda_track, 0);
        EXPECT_EQ(st.cdda_delay, 0);
        EXPECT_EQ(st.cdda_data_end_pending, 0);
        EXPECT_EQ(st.stat_reg, 0x02);
        EXPECT_EQ(st.source_seek_paused, clocked ? 1 : 0);
        const int32_t left = clocked ? 0 : 1;
        EXPECT_EQ(st.cdda_ref.seeking, left);
        EXPECT_EQ(st.cdda_ref.played, clocked ? 0 : 3);
        EXPECT_EQ(st.cdda_ref.startup, clocked ? 0 : 2);
        EXPECT_EQ(st.cdda_ref.buffer_index, clocked ? 0 : 4);
    }

    // Clearing the sector buffer empties the FIFO and every slot; other request bits stay.
    st.data.count = 2048, st.data.pos = 5;
    for (cdrom::SectorSlot& slot : st.ring) slot.size = 2048, slot.loaded = 7, slot.data[0] = 0x5A;
    st.ring_read = 3, st.ring_write = 5;
    // Starts with the top two bits set so that the result tells them apart: clearing the buffer
    // drops 0x80 and leaves 0x40.
    st.request_reg = 0xC0;
    st.source_sector_unloaded = 1;
    cdrom::clear_sector_buffer();
    EXPECT_EQ(st.data.count, 0);
    EXPECT_EQ(st.data.pos, 0);
    for (const cdrom::SectorSlot& slot : st.ring) {
        EXPECT_EQ(slot.size, 0);
        EXPECT_EQ(slot.loaded, 0);
        EXPECT_EQ(slot.data[0], 0);
    }
    EXPECT_EQ(st.ring_read, 0);
    EXPECT_EQ(st.ring_write, 0);
    EXPECT_EQ(st.request_reg, 0x40);
    EXPECT_EQ(st.source_sector_unloaded, 0);

    // Resetting the XA decoder: no history, no stream identity, not active.
    st.xa_hist_l[0] = 11, st.xa_hist_l[1] = 12, st.xa_hist_r[0] = 13, st.xa_hist_r[1] = 14;
    st.xa_stream_file = 1, st.xa_stream_channel = 2, st.xa_stream_coding = 3, st.xa_stream_active = 1;
    cdrom::reset_xa_decoder();
    EXPECT_EQ(st.xa_hist_l[0], 0);
    EXPECT_EQ(st.xa_hist_l[1], 0);
    EXPECT_EQ(st.xa_hist_r[0], 0);
    EXPECT_EQ(st.xa_hist_r[1], 0);
    EXPECT_EQ(st.xa_stream_file, 0xFF);
    EXPECT_EQ(st.xa_stream_channel, 0xFF);
    EXPECT_EQ(st.xa_stream_coding, 0xFF);
    EXPECT_EQ(st.xa_stream_active, 0);
}

// Disturbs something, powers on again and looks at whether it survived. Several of these values
// are process-wide, so the order of the steps counts, and whatever a power-on does not reset is
// put back by hand.
TEST_F(CdromSetup, WhatAPowerOnResetsAndWhatItLeaves)
{
    // The disc divisor goes back to 1; the game's divisor stays.
    cdrom_set_speed(5);
    cdrom_set_game_speed(3);
    ASSERT_EQ(Drive::power_on_status(disc_), 0);
    EXPECT_EQ(cdrom_get_speed(), 1);
    EXPECT_EQ(cdrom_get_game_speed(), 3);
    // Since a power-on leaves the game's divisor alone, a 3 left here would carry on into the
    // tests that run afterwards.
    cdrom_set_game_speed(1);

    // The diagnostic rings start empty: the trace holds only the power-on's own entry.
    cdrom::record_command_history('C', 0x01, nullptr, 0);
    cdrom::record_sector_history(1, 0, 0, 0, nullptr, 0);
    ASSERT_EQ(Drive::power_on_status(disc_), 0);
    EXPECT_EQ(cdrom_debug_get_command_history(nullptr), 0u);
    EXPECT_EQ(cdrom_debug_get_sector_history(nullptr), 0u);
    EXPECT_EQ(cdrom_debug_get_trace(nullptr), 1u);
    {
        const CdTraceEntry* trace = nullptr;
        const CdCommandRecord* commands = nullptr;
        const CdSectorRecord* sectors = nullptr;
        cdrom_debug_get_trace(&trace);
        cdrom_debug_get_command_history(&commands);
        cdrom_debug_get_sector_history(&sectors);
        // Looks at the slots as well as the totals, because a reset that only set the total to 0
        // would leave old records in the arrays for a reader to find. Trace slot 1 is used, as
        // slot 0 holds the power-on's own entry.
        EXPECT_EQ(trace[1].seq, 0u);
        EXPECT_EQ(trace[1].kind, 0);
        EXPECT_EQ(commands[0].seq, 0u);
        EXPECT_EQ(commands[0].cmd, 0);
        EXPECT_EQ(sectors[0].lba, 0);
        EXPECT_EQ(sectors[0].kept, 0);
    }

    // The CD audio ring is reset at each power-on.
    cd_audio_recording_clear();
    ASSERT_EQ(Drive::power_on_status(disc_), 0);
    EXPECT_EQ(cd_audio_recording()->resets, 1u);

    // Mounting an image closes the one before: no descriptor is left behind.
    const auto open_files = [] {
        // Counts the entries of /proc/self/fd, where Linux lists a process's open descriptors. The
        // directory being read has a descriptor of its own, but it is there in both counts and so
        // cancels out.
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
        return n;
    };
    // The baseline is taken with an image already mounted. Each of the three power-ons that follow
    // then swaps one open image for another, and a descriptor left open would make the count grow
    // by one each time.
    ASSERT_EQ(Drive::power_on_status(disc_), 0);
    const size_t before = open_files();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Drive::power_on_status(disc_), 0);
    EXPECT_EQ(open_files(), before);

    // A newly mounted disc has no subchannel Q of its own yet (the field is saved with the state).
    EXPECT_EQ(cdrom::s.last_valid_subq_available, 0);
    // A disc's seek starts paused; without one it does not.
    EXPECT_EQ(cdrom::s.source_seek_paused, 1);
    ASSERT_EQ(Drive::power_on_status(""), 0);
    EXPECT_EQ(cdrom::s.source_seek_paused, 0);

    // A power-on without a tape after one with a tape has no tape and no draws.
    set_clocked_env(tape_);
    ASSERT_EQ(Drive::power_on_status(disc_), 0);
    ASSERT_EQ(cdrom::clock_tape().count, 1000u);
    clear_model_env();
    ASSERT_EQ(Drive::power_on_status(disc_), 0);
    EXPECT_EQ(cdrom::clock_tape().count, 0u);
    EXPECT_EQ(cdrom::clock_draws(), 0u);
}

TEST_F(CdromSetup, SpeedAndRateSettersClampAtTheirBounds)
{
    struct Row {
        int32_t set, divisor;
    };
    // Both speed setters follow the same rule: a negative value becomes 1, while 0 is kept as a
    // value of its own. The instant rate below has no such 0; it is held to the range 1 to 4096,
    // so 0 becomes 1 and 4097 becomes 4096.
    for (const Row& r : {Row{-3, 1}, Row{-1, 1}, Row{0, 0}, Row{1, 1}, Row{7, 7}}) {
        SCOPED_TRACE(r.set);
        cdrom_set_speed(r.set);
        EXPECT_EQ(cdrom_get_speed(), r.divisor);
        cdrom_set_game_speed(r.set);
        EXPECT_EQ(cdrom_get_game_speed(), r.divisor);
    }
    for (const Row& r : {Row{-5, 1}, Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{4096, 4096}, Row{4097, 4096}}) {
        SCOPED_TRACE(r.set);
        cdrom_set_instant_rate(r.set);
        EXPECT_EQ(cdrom_get_instant_rate(), r.divisor);
    }
    cdrom_set_speed(1);
    cdrom_set_game_speed(1);
    // Puts the process-wide rate back to 32, the start value that TheInstantRateStartsAt32 checks,
    // so that the 4096 left by the last row does not reach later tests.
    g_instant_max_per_frame = 32;
}

namespace {

// Runs one test of this program again as a process of its own (with CD_SETUP_FRESH_PROCESS
// set), for state that only a process start shows; true when it passed there.
bool passes_in_a_fresh_process(const char* test)
{
    // The leading :: is needed. Inside this namespace the one-argument function hides the shared
    // two-argument helper of the same name, and an unqualified call would not find it.
    return ::passes_in_a_fresh_process("CD_SETUP_FRESH_PROCESS=1", test);
}

}  // namespace

// The instant rate is 32 until something sets it: seen in a process of its own.
TEST(CdromSetupFresh, TheInstantRateStartsAt32)
{
    // The test plays two parts. Started normally it finds the variable unset and runs itself again
    // in a new process; there the variable is set, the real check runs, and the return keeps that
    // process from starting yet another. The string passed below must match the suite and test
    // name exactly, so renaming the test means changing it too.
    if (std::getenv("CD_SETUP_FRESH_PROCESS")) {
        EXPECT_EQ(cdrom_get_instant_rate(), 32);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("CdromSetupFresh.TheInstantRateStartsAt32"));
}

// Before the first sector there is no timing record, not even record 0, and no load shows;
// the first read's first sector is record 0, read back and counted in the statistics.
TEST(CdromSetupFresh, RecordZeroAndNoBurstBeforeTheFirstRead)
{
    if (!std::getenv("CD_SETUP_FRESH_PROCESS")) {
        EXPECT_TRUE(passes_in_a_fresh_process("CdromSetupFresh.RecordZeroAndNoBurstBeforeTheFirstRead"));
        return;
    }
    clear_model_env();
    TempTree tree;
    const std::string disc = make_data_disc(tree, 20);
    Drive drive;
    ASSERT_TRUE(drive.power_on(disc));
    CdTimingRecord r{};
    ASSERT_EQ(cdrom_timing_total(), 0u);
    // Record 0 is the awkward one to ask for, since a zeroed slot also carries sequence number 0.
    // The total has to decide that nothing is there yet.
    EXPECT_EQ(cdrom_timing_record(0, &r), 0);
    ASSERT_EQ(cdrom_get_burst_total(), 0u);
    EXPECT_EQ(cdrom_load_in_progress(), 0);

    drive.setloc(2);
    drive.command(0x06);
    drive.answer();
    // Each round lets the drive run until it raises its line, reads the response, takes the sector
    // and then acknowledges. The acknowledgement comes last, so the sector has been taken before
    // the drive is free to signal the next one.
    for (int i = 0; i < 3; ++i) {
        drive.run_until_line();
        drive.response();
        drive.take_sector_by_dma();
        drive.ack();
    }
    drive.command(0x09);
    drive.answer();
    drive.answer();
    const uint64_t total = cdrom_timing_total();
    ASSERT_GE(total, 3u);
    ASSERT_EQ(cdrom_timing_record(0, &r), 1);
    EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(r.lba, 2);
    EXPECT_TRUE(r.flags & CD_TIMING_DATA);
    uint64_t data = 0;
    // Reads back each record from 0 up to the total and counts those flagged as data. The
    // statistics are held against this count and not a fixed number, because the read may have
    // recorded more sectors than the three taken.
    for (uint64_t seq = 0; seq < total; ++seq) {
        ASSERT_EQ(cdrom_timing_record(seq, &r), 1) << seq;
        data += (r.flags & CD_TIMING_DATA) != 0;
    }
    char json[2048];
    cdrom_timing_stats_json(json, sizeof json);
    // The closing comma is part of the text searched for, so a count of 3 cannot be matched by 30.
    EXPECT_NE(std::string(json).find("\"data_sectors\":" + std::to_string(data) + ","), std::string::npos) << json;
    EXPECT_EQ(cdrom_get_burst_total(), 1u);
}

// The table amounts to one rule: pending when an XA stream is active, or when a read is running
// and the mode has any of the bits 0x08, 0x20 or 0x40. Mode 0x68 has all three and still gives 0
// without a read, and 0x80 does not count. The closing power-on clears away the hand-set state.
TEST_F(CdromSetup, TheMovieStreamQuery)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    struct Row {
        int32_t xa, reading;
        uint8_t mode;
        int32_t pending;
    };
    const Row rows[] = {
        {0, 0, 0, 0},    {1, 0, 0, 1},    {0, 1, 0, 0},    {0, 0, 0x68, 0}, {0, 1, 0x08, 1},
        {0, 1, 0x20, 1}, {0, 1, 0x40, 1}, {0, 1, 0x80, 0}, {1, 1, 0x80, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.xa << r.reading << " mode " << std::hex << int(r.mode));
        cdrom::s.xa_stream_active = r.xa, cdrom::s.reading = r.reading, cdrom::s.mode_reg = r.mode;
        EXPECT_EQ(cdrom_fmv_stream_pending(), r.pending);
    }
    ASSERT_TRUE(drive_.power_on(disc_));
}

TEST_F(CdromSetup, ClockTapeRestoreAtItsBounds)
{
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    const cdrom::CdClockTapeView view = cdrom::clock_tape();
    ASSERT_EQ(view.count, 1000u);
    // Copies the identity out of the view so that it can be given back as a saved one, and makes a
    // second version with a single bit changed that must be refused.
    std::array<uint8_t, 32> id{};
    std::copy(view.identity, view.identity + 32, id.begin());
    std::array<uint8_t, 32> other = id;
    other[0] ^= 1;
    struct Row {
        const uint8_t* id;
        uint32_t cursor;
        int32_t draws;
        bool taken;
    };
    // Rows are the identity, cursor, draws and whether the position is taken. The draws may not be
    // negative or exceed the cursor, as each draw uses up at least one word: 9 with 4 is fine
    // because words can be skipped, 5 with 6 is impossible. The cursor may stand at the tape's
    // end, 1000, but not beyond it.
    const Row rows[] = {
        {id.data(), 0, 0, true},  {id.data(), 5, 5, true},     {id.data(), 9, 4, true},
        {id.data(), 5, 6, false}, {id.data(), 5, -1, false},   {other.data(), 5, 5, false},
        {id.data(), 1000, 1000, true}, {id.data(), 1001, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.cursor << " " << r.draws << (r.id == other.data() ? " other" : ""));
        // Sets a known position, cursor 2 with 1 draw, before every row. A refused restore must
        // leave exactly that, and an accepted one must replace both numbers.
        ASSERT_TRUE(cdrom::clock_tape_restore(id.data(), 1000, 2, 1));
        EXPECT_EQ(cdrom::clock_tape_restore(r.id, 1000, r.cursor, r.draws), r.taken);
        EXPECT_EQ(cdrom::clock_tape_cursor(), r.taken ? r.cursor : 2u);
        EXPECT_EQ(cdrom::clock_draws(), r.taken ? uint32_t(r.draws) : 1u);
    }
}

TEST_F(CdromSetup, TheIdentityStringTakesUpToFourLetters)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    // The command answers twice. The first answer is thrown away, and the identity letters are
    // what follows the first four bytes of the second.
    const auto id = [&] {
        drive_.command(0x1A);
        drive_.answer();
        const Bytes r = drive_.answer().second;
        return std::string(r.begin() + 4, r.end());
    };
    cdrom_set_id_string("SCEA");
    cdrom_set_id_string(nullptr);
    EXPECT_EQ(id(), "SCEA") << "null changes nothing";
    cdrom_set_id_string("");
    EXPECT_EQ(id(), "SCEA");
    // The current letters are SCEA, so W and X replace the first two and EA stays, giving WXEA.
    // The next call passes five letters and the fifth is dropped.
    cdrom_set_id_string("WX");
    EXPECT_EQ(id(), "WXEA") << "a shorter string sets its own letters only";
    cdrom_set_id_string("SCEEX");
    EXPECT_EQ(id(), "SCEE");
    // The string is set back to SCEA, as it was set at the start, so that later tests do not see
    // SCEE.
    cdrom_set_id_string("SCEA");
}

// Each diagnostic record copies the state it describes, field by field.
TEST_F(CdromSetup, DiagnosticRecordsCopyTheStateTheyDescribe)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    cdrom::State& st = cdrom::s;
    // Due times are stored as absolute cycles but reported as the time left. They are set relative
    // to this one reading, and no step before the checks runs the drive, so 1234 and 99 come back
    // exactly.
    const uint64_t t = drive_.now();
    s_frame_count = 4242;
    // Most fields get a value of their own, so that a record which copied the wrong one would show
    // a mismatch. Flags that can only be 0 or 1 are set to 1, away from the zero of a cleared
    // record.
    st.index_reg = 1, st.stat_reg = 0x22, st.irq_enable = 0x1B, st.irq_flag = 3, st.param_count = 4;
    st.response_read = 1, st.response_count = 5, st.data.pos = 10, st.data.count = 2048, st.request_reg = 0x80;
    st.mode_reg = 0xA0, st.pending.kind = 0x1A, st.pending.active = 1, st.pending.due = t + 1234;
    st.pending.phase = 2, st.reading = 1, st.read_cmd = 6, st.read_delay = 4321;
    st.seek_min = 11, st.seek_sec = 12, st.seek_sect = 13, st.read_min = 14, st.read_sec = 15, st.read_sect = 16;
    st.queued.cmd = 0x19, st.queued.queued = 1, st.queued.count = 2, st.filter_file = 7, st.filter_channel = 8;
    st.cd_muted = 1, st.irq_present_due = t + 99, st.last_sector_lba = 77, st.last_sector_size = 100;
    st.last_sector_frame = 55, st.last_sector_mode = 2, st.last_sector_have_raw = 1, st.pending_dataready = 1;
    for (int i = 0; i < 16; ++i) st.response_fifo[i] = uint8_t(0xA0 + i);
    for (int i = 0; i < 100; ++i) st.last_sector_buffer[i] = uint8_t(i * 3);
    cdrom::counters.int1_pended = 11, cdrom::counters.int1_lost = 12, cdrom::counters.ring_starved = 13;
    cdrom::counters.ring_dropped = 14, cdrom::counters.accel_consumer_waits = 15;
    cdrom::counters.accel_consumer_wait_cycles = 16;
    g_disc_speed_divisor = 3;
    // Where the guest is: its return address, function and last store, and an interrupt line up.
    PsxDiagServices diag = g_diag_services;
    diag.debug_guest_ra = [] { return 0x80011110u; };
    diag_services_install(&diag);
    g_debug_current_func_addr = 0x80012340;
    g_debug_last_store_pc = 0x80056780;
    // Raises the interrupt line so that the status word is not zero. Comparing the records with a
    // zero status would also pass if they left the field unset.
    cdrom::raise_irq_line();
    ASSERT_NE(interrupts_get_stat(), 0u);

    const CdTraceEntry* trace = nullptr;
    const uint64_t traced = cdrom_debug_get_trace(&trace);
    // The total read just before the call is the new entry's sequence number, and that number
    // modulo the ring size is its slot. The same pattern is used for the command and sector
    // histories below.
    cdrom::trace_cdrom(0x77, 0x12345678, 0x9ABCDEF0, 0x42);
    ASSERT_EQ(cdrom_debug_get_trace(&trace), traced + 1);
    const CdTraceEntry& e = trace[traced % CD_TRACE_ENTRIES];
    EXPECT_EQ(e.seq, traced);
    EXPECT_EQ(e.cycle, t);
    EXPECT_EQ(e.a, 0x12345678u);
    EXPECT_EQ(e.b, 0x9ABCDEF0u);
    EXPECT_EQ(e.c, 0x42);
    EXPECT_EQ(e.kind, 0x77);
    EXPECT_EQ(e.frame, 4242u);
    EXPECT_EQ(e.i_stat, interrupts_get_stat());
    EXPECT_EQ(e.guest_ra, 0x80011110u);
    EXPECT_EQ(e.func_addr, 0x80012340u);
    EXPECT_EQ(e.store_pc, 0x80056780u);
    EXPECT_EQ(e.index_reg, 1);
    EXPECT_EQ(e.stat_reg, 0x22);
    EXPECT_EQ(e.irq_enable, 0x1B);
    EXPECT_EQ(e.irq_flag, 3);
    EXPECT_EQ(e.param_count, 4);
    EXPECT_EQ(e.response_read, 1);
    EXPECT_EQ(e.response_count, 5);
    EXPECT_EQ(e.data_pending, 1);
    EXPECT_EQ(e.request_reg, 0x80);
    EXPECT_EQ(e.mode_reg, 0xA0);
    EXPECT_EQ(e.pending_cmd, 0x1A);
    EXPECT_EQ(e.pending_active, 1);
    EXPECT_EQ(e.reading, 1);
    EXPECT_EQ(e.read_cmd, 6);
    EXPECT_EQ(e.data_pos, 10);
    EXPECT_EQ(e.data_size, 2048);
    EXPECT_EQ(e.pending_due_in, 1234);
    EXPECT_EQ(e.read_delay, 4321);
    // A FIFO read to its end has no data pending; no second response pending is due in 0.
    st.data.pos = 2048, st.pending.active = 0;
    cdrom::trace_cdrom(0x78, 0, 0, 0);
    EXPECT_EQ(trace[(traced + 1) % CD_TRACE_ENTRIES].seq, traced + 1);
    EXPECT_EQ(trace[(traced + 1) % CD_TRACE_ENTRIES].data_pending, 0);
    EXPECT_EQ(trace[(traced + 1) % CD_TRACE_ENTRIES].pending_due_in, 0);
    EXPECT_EQ(trace[(traced + 1) % CD_TRACE_ENTRIES].pending_active, 0);
    st.data.pos = 10, st.pending.active = 1;

    const CdCommandRecord* commands = nullptr;
    const uint64_t recorded = cdrom_debug_get_command_history(&commands);
    const uint8_t params[3] = {0x21, 0x22, 0x23};
    cdrom::record_command_history('Q', 0x1B, params, 3);
    ASSERT_EQ(cdrom_debug_get_command_history(&commands), recorded + 1);
    const CdCommandRecord& c = commands[recorded % CD_COMMAND_ENTRIES];
    EXPECT_EQ(c.seq, recorded);
    EXPECT_EQ(c.cycle, t);
    EXPECT_EQ(c.frame, 4242u);
    EXPECT_EQ(c.i_stat, interrupts_get_stat());
    EXPECT_EQ(c.func_addr, 0x80012340u);
    EXPECT_EQ(c.store_pc, 0x80056780u);
    EXPECT_EQ(c.kind, 'Q');
    EXPECT_EQ(c.cmd, 0x1B);
    EXPECT_EQ(c.param_count, 3);
    // The fourth byte is checked to be 0 so that the copy is known to stop after three parameters.
    // The response is checked the same way: five bytes, then a zero where the FIFO itself holds
    // 0xA5.
    EXPECT_EQ(Bytes(c.params, c.params + 4), (Bytes{0x21, 0x22, 0x23, 0}));
    EXPECT_EQ(c.stat_reg, 0x22);
    EXPECT_EQ(c.request_reg, 0x80);
    EXPECT_EQ(c.irq_enable, 0x1B);
    EXPECT_EQ(c.irq_flag, 3);
    EXPECT_EQ(c.mode_reg, 0xA0);
    EXPECT_EQ(Bytes({c.seek_min, c.seek_sec, c.seek_sect, c.read_min, c.read_sec, c.read_sect}),
              (Bytes{11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(c.read_cmd, 6);
    EXPECT_EQ(c.reading, 1);
    EXPECT_EQ(c.pending_cmd, 0x1A);
    EXPECT_EQ(c.pending_active, 1);
    EXPECT_EQ(c.queued_cmd, 0x19);
    EXPECT_EQ(c.queued_active, 1);
    EXPECT_EQ(c.source_clock, 0);
    EXPECT_EQ(c.tape_cursor, cdrom::clock_tape_cursor());
    EXPECT_EQ(c.clock_draws, cdrom::clock_draws());
    EXPECT_EQ(c.response_count, 5);
    EXPECT_EQ(Bytes(c.response, c.response + 6), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0}));
    // Counts past the FIFO are cut to it; a negative count and no parameters copy nothing.
    st.response_count = 40;
    cdrom::record_command_history('C', 0x01, params, 40);
    EXPECT_EQ(commands[(recorded + 1) % CD_COMMAND_ENTRIES].param_count, 16);
    EXPECT_EQ(commands[(recorded + 1) % CD_COMMAND_ENTRIES].response_count, 16);
    EXPECT_EQ(commands[(recorded + 1) % CD_COMMAND_ENTRIES].response[15], 0xAF);
    st.response_count = -1;
    // The count of 3 is recorded even though the parameter pointer is null, while the bytes stay
    // 0. A reader therefore cannot take the count as proof that the bytes were captured.
    cdrom::record_command_history('C', 0x01, nullptr, 3);
    EXPECT_EQ(commands[(recorded + 2) % CD_COMMAND_ENTRIES].param_count, 3);
    EXPECT_EQ(commands[(recorded + 2) % CD_COMMAND_ENTRIES].params[0], 0);
    EXPECT_EQ(commands[(recorded + 2) % CD_COMMAND_ENTRIES].response_count, 0);
    cdrom::record_command_history('C', 0x01, params, -2);
    EXPECT_EQ(commands[(recorded + 3) % CD_COMMAND_ENTRIES].param_count, 0);
    EXPECT_EQ(commands[(recorded + 3) % CD_COMMAND_ENTRIES].seq, recorded + 3);
    // A record that reuses a ring slot starts clean.
    st.response_count = 0;
    // Four records were added above, so starting at 4 fills the ring up to its last free slot. The
    // record after the loop lands on the slot of the first one, which held 0x21 and 0xA0; its null
    // parameters and empty response would let such leftovers show.
    for (int i = 4; i < CD_COMMAND_ENTRIES; ++i) cdrom::record_command_history('C', 0x01, params, 0);
    cdrom::record_command_history('C', 0x02, nullptr, 2);
    EXPECT_EQ(commands[recorded % CD_COMMAND_ENTRIES].seq, recorded + CD_COMMAND_ENTRIES);
    EXPECT_EQ(commands[recorded % CD_COMMAND_ENTRIES].params[0], 0);
    EXPECT_EQ(commands[recorded % CD_COMMAND_ENTRIES].response[0], 0);
    st.response_count = 5;

    const CdSectorRecord* sectors = nullptr;
    const uint64_t kept = cdrom_debug_get_sector_history(&sectors);
    uint8_t head[200];
    for (int i = 0; i < 200; ++i) head[i] = uint8_t(255 - i);
    // The final argument packs eight one-byte fields, lowest byte first. The value
    // 0x0807060504030201 therefore gives 1 for raw_mode, 2 for xa_file and so on up to 8 for
    // skip_reason, and a swapped pair would show at once.
    cdrom::record_sector_history(-12, 200, 2, 1, head, 0x0807060504030201ull);
    const CdSectorRecord& r = sectors[kept % CD_SECTOR_ENTRIES];
    EXPECT_EQ(r.seq, kept);
    EXPECT_EQ(r.lba, -12);
    EXPECT_EQ(r.size, 200);
    EXPECT_EQ(r.frame, 4242u);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.have_raw, 1);
    EXPECT_EQ(Bytes({r.raw_mode, r.xa_file, r.xa_channel, r.xa_submode, r.xa_coding, r.data_delivered,
                     r.xa_audio_delivered, r.skip_reason}),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.kept, 128);
    EXPECT_EQ(Bytes(r.head, r.head + 128), Bytes(head, head + 128));
    // Below 128 bytes the sector's own size limits the copy. Five bytes, 255 down to 251, are kept
    // and the sixth stays 0; the negative size after it keeps none.
    cdrom::record_sector_history(3, 5, 0, 0, head, 0);
    EXPECT_EQ(sectors[(kept + 1) % CD_SECTOR_ENTRIES].kept, 5);
    EXPECT_EQ(Bytes(sectors[(kept + 1) % CD_SECTOR_ENTRIES].head, sectors[(kept + 1) % CD_SECTOR_ENTRIES].head + 6),
              (Bytes{255, 254, 253, 252, 251, 0}));
    cdrom::record_sector_history(3, -5, 0, 0, nullptr, 0);
    EXPECT_EQ(sectors[(kept + 2) % CD_SECTOR_ENTRIES].kept, 0);
    EXPECT_EQ(sectors[(kept + 2) % CD_SECTOR_ENTRIES].seq, kept + 2);
    // A record that reuses a ring slot starts clean.
    for (int i = 3; i < CD_SECTOR_ENTRIES; ++i) cdrom::record_sector_history(3, 0, 0, 0, nullptr, 0);
    cdrom::record_sector_history(4, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(sectors[kept % CD_SECTOR_ENTRIES].seq, kept + CD_SECTOR_ENTRIES);
    EXPECT_EQ(sectors[kept % CD_SECTOR_ENTRIES].head[0], 0);
    EXPECT_EQ(sectors[kept % CD_SECTOR_ENTRIES].xa_file, 0);

    CdromDebugSnapshot snap{};
    cdrom_debug_snapshot(&snap);
    cdrom_debug_snapshot(nullptr);
    // Two trace entries were added since the total was read. Taking a snapshot, also with a null
    // pointer, must not add a trace entry of its own.
    EXPECT_EQ(snap.trace_seq, traced + 2);
    EXPECT_EQ(Bytes({snap.index_reg, snap.stat_reg, snap.request_reg, snap.irq_enable, snap.irq_flag, snap.mode_reg}),
              (Bytes{1, 0x22, 0x80, 0x1B, 3, 0xA0}));
    EXPECT_EQ(Bytes({snap.seek_min, snap.seek_sec, snap.seek_sect}), (Bytes{11, 12, 13}));
    EXPECT_EQ(snap.pending_cmd, 0x1A);
    EXPECT_EQ(snap.queued_cmd, 0x19);
    EXPECT_EQ(snap.queued_active, 1);
    EXPECT_EQ(snap.queued_param_count, 2);
    EXPECT_EQ(snap.disc_present, 1);
    EXPECT_EQ(snap.param_count, 4);
    EXPECT_EQ(snap.response_read, 1);
    EXPECT_EQ(snap.response_count, 5);
    EXPECT_EQ(snap.data_pos, 10);
    EXPECT_EQ(snap.data_pending, 1);
    EXPECT_EQ(snap.data_size, 2048);
    EXPECT_EQ(snap.reading, 1);
    EXPECT_EQ(snap.read_min, 14);
    EXPECT_EQ(snap.read_sec, 15);
    EXPECT_EQ(snap.read_sect, 16);
    EXPECT_EQ(snap.read_cmd, 6);
    EXPECT_EQ(snap.filter_file, 7);
    EXPECT_EQ(snap.filter_channel, 8);
    EXPECT_EQ(snap.cd_muted, 1);
    EXPECT_EQ(snap.read_delay, 4321);
    EXPECT_EQ(snap.irq_present_in, 99);
    EXPECT_EQ(snap.pending_active, 1);
    EXPECT_EQ(snap.pending_due_in, 1234);
    EXPECT_EQ(snap.pending_phase, 2);
    EXPECT_EQ(snap.disc_speed_divisor, 3);
    EXPECT_EQ(snap.i_stat, interrupts_get_stat());
    EXPECT_EQ(snap.last_sector_lba, 77);
    EXPECT_EQ(snap.last_sector_size, 100);
    EXPECT_EQ(snap.last_sector_frame, 55u);
    EXPECT_EQ(snap.last_sector_mode, 2);
    EXPECT_EQ(snap.last_sector_have_raw, 1);
    EXPECT_EQ(snap.int1_pended, 11u);
    EXPECT_EQ(snap.int1_lost, 12u);
    EXPECT_EQ(snap.ring_starved, 13u);
    EXPECT_EQ(snap.ring_dropped, 14u);
    EXPECT_EQ(snap.accel_consumer_waits, 15u);
    EXPECT_EQ(snap.accel_consumer_wait_cycles, 16u);
    EXPECT_EQ(snap.dataready_pended, 1);
    // Dues already passed read 0; none pending reads 0.
    st.irq_present_due = t - 1, st.pending.due = t;
    cdrom_debug_snapshot(&snap);
    EXPECT_EQ(snap.irq_present_in, 0);
    EXPECT_EQ(snap.pending_due_in, 0);
    // The opposite case: the due time is 50 cycles ahead but the response is not active, so it
    // must not be reported. A presentation due of 0 means that none is waiting.
    st.pending.active = 0, st.pending.due = t + 50;
    st.irq_present_due = 0, st.data.pos = 2048;
    cdrom_debug_snapshot(&snap);
    EXPECT_EQ(snap.pending_due_in, 0);
    EXPECT_EQ(snap.irq_present_in, 0);
    EXPECT_EQ(snap.data_pending, 0);
    st.data.pos = 10;

    // The last sector's bytes: from an offset inside it, at most what is left.
    struct Copy {
        int32_t offset, length, got;
    };
    // The stored size is 100, so 10 bytes asked for at offset 98 yield 2, and offset 100 yields
    // none. Negative offsets and lengths copy nothing. The sector's details are still filled in
    // when no byte is copied, as the loop checks them for every row.
    for (const Copy& k : {Copy{0, 4, 4}, Copy{98, 10, 2}, Copy{99, 1, 1}, Copy{100, 1, 0}, Copy{-1, 4, 0},
                          Copy{150, 1, 0}, Copy{0, 0, 0}, Copy{5, -1, 0}}) {
        SCOPED_TRACE(testing::Message() << k.offset << " " << k.length);
        uint8_t out[16] = {};
        CdLastSectorInfo info{};
        EXPECT_EQ(cdrom_debug_copy_last_sector(k.offset, k.length, out, &info), k.got);
        // The buffer was filled with the index times 3, cut to a byte, so offset 98 should give
        // 294 - 256 = 38. The byte after the last one copied must still be 0, which catches a copy
        // that runs too far.
        for (int i = 0; i < k.got; ++i) EXPECT_EQ(out[i], uint8_t((k.offset + i) * 3));
        EXPECT_EQ(out[k.got], 0);
        EXPECT_EQ(info.data_pending, 1);
        EXPECT_EQ(info.data_pos, 10);
        EXPECT_EQ(info.data_size, 2048);
        EXPECT_EQ(info.lba, 77);
        EXPECT_EQ(info.size, 100);
        EXPECT_EQ(info.frame, 55u);
        EXPECT_EQ(info.mode, 2);
        EXPECT_EQ(info.have_raw, 1);
    }
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 4, nullptr, nullptr), 0);
    {
        CdLastSectorInfo info{};
        st.data.pos = 2048;
        cdrom_debug_copy_last_sector(0, 4, nullptr, &info);
        EXPECT_EQ(info.data_pending, 0) << "the FIFO read to its end";
        EXPECT_EQ(info.data_pos, 2048);
        st.data.pos = 10;
    }
    // The stored size is set above a whole sector's worth of bytes. The copy must then be limited
    // by SECTOR_BYTES, so that two bytes from the end yield 2 and not the 8 asked for.
    st.last_sector_size = 5000;  // no more than a whole sector is kept
    uint8_t tail[8] = {};
    EXPECT_EQ(cdrom_debug_copy_last_sector(cdrom::SECTOR_BYTES - 2, 8, tail, nullptr), 2);
    EXPECT_EQ(cdrom_debug_copy_last_sector(cdrom::SECTOR_BYTES, 8, tail, nullptr), 0);
    st.last_sector_size = 1;
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 8, tail, nullptr), 1);
    st.last_sector_size = 0;
    EXPECT_EQ(cdrom_debug_copy_last_sector(0, 8, tail, nullptr), 0);

    // The host's loading queries.
    struct Query {
        int32_t reading, xa;
        uint8_t mode;
        int32_t cdda, read_now, xa_mode, data_read;
    };
    // Read off the rows, a data read is active when reading without an active XA stream; loading
    // now also needs mode bit 0x40 clear and no CD audio playing; XA mode is that bit alone. With
    // neither reading nor XA, the load query is not checked, since its answer then also depends on
    // how recent the last burst is.
    for (const Query& q : {Query{1, 0, 0x00, 0, 1, 0, 1}, Query{1, 1, 0x00, 0, 0, 0, 0}, Query{1, 0, 0x40, 0, 0, 1, 1},
                           Query{1, 0, 0x00, 1, 0, 0, 1}, Query{0, 0, 0x40, 0, 0, 1, 0}, Query{0, 1, 0x00, 0, 0, 0, 0},
                           Query{0, 0, 0x00, 0, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << q.reading << q.xa << int(q.mode) << q.cdda);
        st.reading = q.reading, st.xa_stream_active = q.xa, st.mode_reg = q.mode, st.cdda_playing = q.cdda;
        EXPECT_EQ(cdrom_data_load_read_now(), q.read_now);
        EXPECT_EQ(cdrom_xa_mode_enabled(), q.xa_mode);
        EXPECT_EQ(cdrom_data_read_active(), q.data_read);
        if (q.xa) {
            EXPECT_EQ(cdrom_load_in_progress(), 0) << "XA audio is not loading";
        } else if (q.reading) {
            EXPECT_EQ(cdrom_load_in_progress(), 1);
        }
    }

    // Everything changed outside the drive's own state goes back to its default here, before the
    // clocked part begins and before other tests can see it.
    g_disc_speed_divisor = 1;
    s_frame_count = 0;
    g_debug_current_func_addr = g_debug_last_store_pc = 0;
    diag_services_reset_defaults();
    drive_.clear_line();

    // Under the reference clock a command record carries the tape's cursor and draws.
    set_clocked_env(tape_);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x01);
    drive_.answer();
    // The seek is there to use the tape: the check after it requires at least one draw, so that
    // the record's cursor and draw count are compared with live values and not with zeros.
    drive_.command(0x15);
    drive_.answer();
    drive_.answer();
    ASSERT_GT(cdrom::clock_draws(), 0u);
    const uint64_t clocked = cdrom_debug_get_command_history(&commands);
    cdrom::record_command_history('C', 0x01, nullptr, 0);
    EXPECT_EQ(commands[clocked % CD_COMMAND_ENTRIES].source_clock, 1);
    EXPECT_EQ(commands[clocked % CD_COMMAND_ENTRIES].tape_cursor, cdrom::clock_tape_cursor());
    EXPECT_EQ(commands[clocked % CD_COMMAND_ENTRIES].clock_draws, cdrom::clock_draws());
    clear_model_env();
    ASSERT_TRUE(drive_.power_on(disc_));
}

// The timing statistics agree with the timing records they summarise, worked
// out here from the records themselves over a read with prompt, slow and
// missed sectors, and count the delays each command kind scheduled.
TEST_F(CdromSetup, TimingStatisticsSummariseTheirRecords)
{
    ASSERT_TRUE(drive_.power_on(disc_));
    s_frame_count = frame_past_bursts();
    // Reads the steady clock in milliseconds, for bracketing the start and end stamps of the burst
    // checked near the end of this test.
    const auto steady_ms = [] {
        using namespace std::chrono;
        return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    const uint64_t ms_before = steady_ms();
    // A reset of the timing window does not set the record total back to 0. The first sequence
    // number of this window is therefore remembered, and sums are taken from there up to the new
    // total.
    const uint64_t first = cdrom_timing_total();
    const uint64_t t0 = drive_.now();
    cdrom_timing_reset();
    drive_.setloc(2);
    drive_.command(0x06);
    drive_.answer();
    for (int i = 0; i < 6; ++i) {
        drive_.run_until_line();
        drive_.response();
        // Sector 2 is acknowledged without being taken, while the rest are transferred. This gives
        // the records a missed sector as well as prompt ones.
        if (i != 2) drive_.take_sector_by_dma();
        if (i == 3) drive_.run(3 * 451584);  // the guest is slow: sectors behind this one wait or are lost
        drive_.ack();
    }
    // A scheduler that steps coarsely starts sectors late, by up to one step.
    for (const uint32_t step : {40u, 800u, 4000u, 9000u}) {
        for (int n = 0; n < 2000000 && !drive_.line_raised(); ++n) {
            psx_cycle_count += step;
            cdrom_advance(step);
        }
        ASSERT_TRUE(drive_.line_raised());
        drive_.clear_line();
        drive_.response();
        drive_.take_sector_by_dma();
        drive_.ack();
    }
    // Pause, stop, motor on and seek are each sent once, after the single read. The count fields
    // checked later are expected to be 1 for each kind.
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    drive_.command(0x08);  // Stop
    drive_.answer();
    drive_.answer();
    drive_.command(0x07);  // MotorOn
    drive_.answer();
    drive_.answer();
    drive_.setloc(12);
    drive_.command(0x15);  // SeekL
    drive_.answer();
    drive_.answer();

    const uint64_t total = cdrom_timing_total();
    ASSERT_GT(total, first + 5);
    uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[4] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, over = 0;
    // The earliest schedule starts at the largest value so that the first data record replaces it.
    // The span is the latest start minus the earliest schedule, which mixes two different stamps
    // on purpose, as the statistics do the same.
    uint64_t pended = 0, lost = 0, refills = 0, earliest = UINT64_MAX, latest = 0;
    for (uint64_t seq = first; seq < total; ++seq) {
        CdTimingRecord r;
        ASSERT_TRUE(cdrom_timing_record(seq, &r));
        if (!(r.flags & CD_TIMING_DATA)) continue;
        ++data;
        if (r.start < r.scheduled) {
            ++early;
        } else if (r.start == r.scheduled) {
            ++exact;
        } else {
            const uint64_t d = r.start - r.scheduled;
            ++late, late_sum += d, late_max = std::max(late_max, d);
            // Sorts lateness with inclusive upper edges: up to 64, up to 1024, up to 5000, and
            // beyond. Exact starts are not counted here; they have a place of their own in front
            // of these four in the printed list.
            ++bins[d <= 64 ? 0 : d <= 1024 ? 1 : d <= 5000 ? 2 : 3];
        }
        if (r.flags & CD_TIMING_ARMED) ++armed, arm_sum += r.armed - r.start, arm_max = std::max(arm_max, r.armed - r.start);
        if (r.flags & CD_TIMING_EXPOSED) {
            const uint64_t e = r.exposed - r.start;
            ++exposed, exp_sum += e, exp_max = std::max(exp_max, e);
            // Strictly greater, so a sector shown exactly 451584 cycles after its start does not
            // count as over. The hand-made records further down test both sides of that edge.
            over += e > 451584;
        }
        pended += (r.flags & CD_TIMING_PENDED) != 0;
        lost += (r.flags & CD_TIMING_LOST) != 0;
        refills += (r.flags & CD_TIMING_DMA_REFILL) != 0;
        earliest = std::min(earliest, r.scheduled);
        latest = std::max(latest, r.start);
        // Every data sector the guest was told of is armed and shown, a pended one when its turn came,
        // after it started; a lost one never was.
        if (r.flags & CD_TIMING_LOST) {
            EXPECT_FALSE(r.flags & CD_TIMING_ARMED) << seq;
        } else {
            EXPECT_TRUE(r.flags & CD_TIMING_ARMED) << seq;
            EXPECT_TRUE(r.flags & CD_TIMING_EXPOSED) << seq;
            EXPECT_GE(r.armed, r.start) << seq;
            if (r.flags & CD_TIMING_PENDED) {
                EXPECT_GT(r.armed, r.start) << seq;
            }
        }
    }
    ASSERT_GT(data, 4u);
    EXPECT_GT(pended + lost, 0u) << "the slow guest left sectors waiting";
    EXPECT_GT(exact, 0u) << "sectors start when they are due";
    EXPECT_GT(late, 0u) << "the coarse steps start some late";
    EXPECT_EQ(early, 0u);
    EXPECT_LT(late_max, 9000u) << "late by less than the coarsest step";
    char json[2048];
    cdrom_timing_stats_json(json, sizeof json);
    std::string j = json;
    // Finds a field by its quoted name and reads the number after it; the 3 skips the two quotes
    // and the colon. Quoting keeps a short name such as lost from matching inside a longer one. It
    // reads j by reference, so j has to be assigned again after each new statistics call or the
    // old text would be searched.
    const auto field = [&](const std::string& name) -> uint64_t {
        const size_t at = j.find("\"" + name + "\":");
        if (at == std::string::npos) {
            ADD_FAILURE() << name << " missing in " << j;
            return UINT64_MAX;
        }
        return std::stoull(j.substr(at + name.size() + 3));
    };
    // Whole-number division, matching the statistics, with 0 when there is nothing to average so
    // that an empty window does not divide by zero.
    const auto avg = [](uint64_t sum, uint64_t n) { return n ? sum / n : 0; };
    EXPECT_EQ(field("records"), total - first);
    EXPECT_EQ(field("dropped"), 0u);
    EXPECT_EQ(field("data_sectors"), data);
    EXPECT_EQ(field("schedule_exact"), exact);
    EXPECT_EQ(field("schedule_early"), early);
    EXPECT_EQ(field("schedule_late"), late);
    EXPECT_EQ(field("late_cycles_avg"), avg(late_sum, late));
    EXPECT_EQ(field("late_cycles_max"), late_max);
    char bins_text[160];
    std::snprintf(bins_text, sizeof bins_text, "\"late_bins\":[%llu,%llu,%llu,%llu,%llu]", (unsigned long long)exact,
                  (unsigned long long)bins[0], (unsigned long long)bins[1], (unsigned long long)bins[2],
                  (unsigned long long)bins[3]);
    EXPECT_NE(j.find(bins_text), std::string::npos) << bins_text << " in " << j;
    EXPECT_EQ(field("irq_armed"), armed);
    EXPECT_EQ(field("arm_delay_avg"), avg(arm_sum, armed));
    EXPECT_EQ(field("arm_delay_max"), arm_max);
    EXPECT_EQ(field("intc_exposed"), exposed);
    EXPECT_EQ(field("exposure_delay_avg"), avg(exp_sum, exposed));
    EXPECT_EQ(field("exposure_delay_max"), exp_max);
    EXPECT_EQ(field("exposure_over_1x_sector"), over);
    EXPECT_EQ(field("pended"), pended);
    EXPECT_EQ(field("lost"), lost);
    EXPECT_EQ(field("dma_refills"), refills);
    EXPECT_EQ(field("data_span_cycles"), latest - earliest);
    // The window runs from the reset to now, including the idle time and the commands after the
    // read, unlike the data span, which covers the data sectors alone.
    EXPECT_EQ(field("window_cycles"), drive_.now() - t0);
    EXPECT_EQ(field("stream_starts"), 1u);
    EXPECT_EQ(field("read_start_count"), 1u);
    EXPECT_EQ(field("pause_count"), 1u);
    EXPECT_EQ(field("stop_count"), 1u);
    EXPECT_EQ(field("motor_count"), 1u);
    EXPECT_EQ(field("seek_count"), 1u);
    // The combined latency is expected to be exactly the sum of the five kinds. Each must also be
    // above zero, so a kind that was counted but added no delay is noticed.
    uint64_t latency = 0;
    for (const char* kind : {"read_start", "pause", "seek", "motor", "stop"}) {
        const uint64_t cycles = field(std::string(kind) + "_cycles");
        EXPECT_GT(cycles, 0u) << kind;
        latency += cycles;
    }
    EXPECT_EQ(field("latency_upper_cycles"), latency);
    CdTimingRecord r;
    EXPECT_EQ(cdrom_timing_record(total - 1, nullptr), 0);
    EXPECT_EQ(cdrom_timing_record(UINT64_MAX, &r), 0);
    EXPECT_EQ(cdrom_timing_record(total - 1, &r), 1);
    EXPECT_EQ(r.seq, total - 1);
    // The bursts, newest first: as many as asked for and held, none for no room.
    CdReadBurst bursts[200];
    const uint64_t burst_total = cdrom_get_burst_total();
    ASSERT_GT(burst_total, 0u);
    EXPECT_EQ(cdrom_get_bursts(nullptr, 2), 0);
    EXPECT_EQ(cdrom_get_bursts(bursts, 0), 0);
    EXPECT_EQ(cdrom_get_bursts(bursts, -1), 0);
    // Plants a marker in the second element. Asking for one burst must leave it alone, which shows
    // that the limit is obeyed and not just returned.
    bursts[1].sectors = 777;
    EXPECT_EQ(cdrom_get_bursts(bursts, 1), 1);
    EXPECT_EQ(bursts[1].sectors, 777u) << "one asked for, one written";
    EXPECT_EQ(uint64_t(cdrom_get_bursts(bursts, 200)), std::min<uint64_t>(burst_total, CD_BURST_ENTRIES));
    EXPECT_EQ(bursts[0].sectors, 12u) << "the read's sectors came within 30 frames of each other";
    EXPECT_EQ(bursts[0].first_frame, uint32_t(s_frame_count));
    EXPECT_EQ(bursts[0].last_frame, uint32_t(s_frame_count));
    EXPECT_EQ(bursts[0].rate, uint32_t(cdrom_get_instant_rate()));
    EXPECT_EQ(bursts[0].divisor, 1u);
    EXPECT_GE(bursts[0].start_ms, ms_before);
    EXPECT_LE(bursts[0].start_ms, bursts[0].end_ms);
    EXPECT_LE(bursts[0].end_ms, steady_ms());
    // Past the ring's 4,096 records the oldest are dropped and only the kept ones are summed.
    cdrom_timing_reset();
    // Opens 5,000 records directly, without the drive, with stamps 10 cycles apart. The ring keeps
    // 4,096, so 904 are dropped, and the span of those kept is 4,095 steps of 10, or 40,950
    // cycles.
    for (int i = 0; i < 5000; ++i) {
        CdTimingRecord& rec = cdrom::timing_open_record();
        rec.flags = CD_TIMING_DATA;
        rec.scheduled = rec.start = uint64_t(i) * 10;
    }
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    EXPECT_EQ(field("records"), 5000u);
    EXPECT_EQ(field("dropped"), 5000u - CD_TIMING_ENTRIES);
    EXPECT_EQ(field("data_sectors"), uint64_t(CD_TIMING_ENTRIES));
    EXPECT_EQ(field("data_span_cycles"), uint64_t(CD_TIMING_ENTRIES - 1) * 10);
    // The records kept are the newest 4,096: the oldest of them reads, the one before it does not.
    const uint64_t now_total = cdrom_timing_total();
    EXPECT_EQ(cdrom_timing_record(now_total - 1, &r), 1);
    EXPECT_EQ(cdrom_timing_record(now_total - CD_TIMING_ENTRIES, &r), 1);
    EXPECT_EQ(r.seq, now_total - CD_TIMING_ENTRIES);
    EXPECT_EQ(cdrom_timing_record(now_total - CD_TIMING_ENTRIES - 1, &r), 0);
    EXPECT_EQ(cdrom_timing_record(now_total, &r), 0);
    // A record opened in a reused slot starts clean.
    cdrom::timing_open_record();
    ASSERT_EQ(cdrom_timing_record(now_total, &r), 1);
    EXPECT_EQ(r.flags, 0);
    EXPECT_EQ(r.start, 0u);
    EXPECT_EQ(r.scheduled, 0u);
    // An empty window reads all zeros; one record gives its own delays exactly.
    cdrom_timing_reset();
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    for (const char* name : {"data_sectors", "late_cycles_avg", "late_cycles_max", "arm_delay_avg", "arm_delay_max",
                             "exposure_delay_avg", "exposure_delay_max", "data_span_cycles"})
        EXPECT_EQ(field(name), 0u) << name;
    {
        CdTimingRecord& rec = cdrom::timing_open_record();
        rec.flags = CD_TIMING_DATA | CD_TIMING_ARMED | CD_TIMING_EXPOSED;
        // All stamps are 0 on purpose: cycle 0 is a real time, and the delays and the span must
        // come out as 0 and not as a huge value from an unset minimum.
        rec.scheduled = rec.start = rec.armed = rec.exposed = 0;
    }
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    EXPECT_EQ(field("data_span_cycles"), 0u);
    EXPECT_EQ(field("arm_delay_max"), 0u);
    EXPECT_EQ(field("exposure_delay_max"), 0u);
    cdrom_timing_reset();
    {
        CdTimingRecord& rec = cdrom::timing_open_record();
        rec.flags = CD_TIMING_DATA | CD_TIMING_ARMED | CD_TIMING_EXPOSED;
        // Delays are measured from the start, lateness from the schedule: 150 - 100 = 50 late, 170
        // - 150 = 20 to arming, 190 - 150 = 40 to exposure. With a single record the span equals
        // its lateness, 50.
        rec.scheduled = 100, rec.start = 150, rec.armed = 170, rec.exposed = 190;
    }
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    EXPECT_EQ(field("late_cycles_avg"), 50u);
    EXPECT_EQ(field("late_cycles_max"), 50u);
    EXPECT_EQ(field("arm_delay_avg"), 20u);
    EXPECT_EQ(field("arm_delay_max"), 20u);
    EXPECT_EQ(field("exposure_delay_avg"), 40u);
    EXPECT_EQ(field("exposure_delay_max"), 40u);
    EXPECT_EQ(field("data_span_cycles"), 50u);
    // Lateness at each bin's edge; a record that is not a data sector is left out.
    cdrom_timing_reset();
    // Six values on either side of the three edges: 64 falls in the first bin, 65 and 1024 in the
    // second, 1025 and 5000 in the third, 5001 in the last. With no exact start in front, the list
    // reads 0,1,2,2,1.
    for (const uint64_t late_by : {64u, 65u, 1024u, 1025u, 5000u, 5001u}) {
        CdTimingRecord& rec = cdrom::timing_open_record();
        rec.flags = CD_TIMING_DATA;
        rec.scheduled = 1000, rec.start = 1000 + late_by;
    }
    {
        CdTimingRecord& rec = cdrom::timing_open_record();
        // This record is 7 cycles late and marked as pended but lacks the data flag. It raises the
        // record count to 7, while the data count stays at 6 and neither the bins nor the pended
        // count may include it.
        rec.flags = CD_TIMING_PENDED;
        rec.scheduled = 1000, rec.start = 1007;
    }
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    EXPECT_EQ(field("records"), 7u);
    EXPECT_EQ(field("data_sectors"), 6u);
    EXPECT_EQ(field("pended"), 0u);
    EXPECT_NE(j.find("\"late_bins\":[0,1,2,2,1]"), std::string::npos) << j;
    // Exposure one sector late is not over it, a cycle more is; early sectors give no span; refills count.
    cdrom_timing_reset();
    for (const uint64_t exposed_by : {451584u, 451585u}) {
        CdTimingRecord& rec = cdrom::timing_open_record();
        rec.flags = CD_TIMING_DATA | CD_TIMING_EXPOSED | CD_TIMING_DMA_REFILL;
        // The start lies 1,000 cycles before the schedule, so latest start minus earliest schedule
        // would be negative. In unsigned numbers that would wrap to a huge span; the expected
        // result is 0.
        rec.scheduled = 5000, rec.start = 4000, rec.exposed = 4000 + exposed_by;
    }
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    EXPECT_EQ(field("exposure_over_1x_sector"), 1u);
    EXPECT_EQ(field("dma_refills"), 2u);
    EXPECT_EQ(field("schedule_early"), 2u);
    EXPECT_EQ(field("data_span_cycles"), 0u) << "the newest start is before the earliest schedule";
    // A delay of no cycles, or one already passed, counts once and adds nothing.
    cdrom_timing_reset();
    // The zero and the negative delay both count as a command, which makes two, but neither may
    // change the sum. A negative value added as it stands would pull the total below zero.
    cdrom::probe_add(cdrom::PROBE_STOP, 0);
    cdrom::probe_add(cdrom::PROBE_STOP, -5);
    cdrom_timing_stats_json(json, sizeof json);
    j = json;
    EXPECT_EQ(field("stop_count"), 2u);
    EXPECT_EQ(field("stop_cycles"), 0u);
    EXPECT_EQ(field("latency_upper_cycles"), 0u);
    // A buffer of one byte gets only the terminator.
    char one[1] = {'x'};
    cdrom_timing_stats_json(one, 1);
    EXPECT_EQ(one[0], '\0');
    // No buffer, or no room, writes nothing.
    char untouched[4] = "abc";
    cdrom_timing_stats_json(untouched, 0);
    cdrom_timing_stats_json(untouched, -1);
    cdrom_timing_stats_json(nullptr, 64);
    EXPECT_STREQ(untouched, "abc");
}
