// The CD-ROM commands over a drive read through its registers: the controller
// state, the last sector, the sector, command and event rings with their
// filters and their oldest held record, the read bursts and the timing totals.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/bus/frame_counter.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "tests/devices_cdrom/cd_drive.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;
using namespace cd_test;

// Same form as the replies: digits is a minimum width, filled with zeros, so hex(6, 2) gives 0x06.
std::string hex(uint32_t v, int digits)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%0*X", digits, v);
    return s;
}

// Two digits per byte without prefix or separator, as the dumps write their bytes. The comma makes
// the formatting and the append one loop body.
std::string lower_hex(const uint8_t* b, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) std::snprintf(two, sizeof two, "%02x", b[i]), out += two;
    return out;
}

// Pulls out the sequence numbers in reply order, so a single comparison checks both which records
// were chosen and how they are sorted.
std::vector<uint64_t> seqs(const json& reply)
{
    std::vector<uint64_t> out;
    for (const json& e : reply["entries"]) out.push_back(e["seq"].get<uint64_t>());
    return out;
}

// Gives each test a powered drive with a data disc and empty trace, command and sector rings. The
// tests work the drive through its registers, read the ring directly and build from it the reply
// they expect. The frame counter is a global that the records copy, so tests move it to mark when
// something happened.
class CdromCommands : public PolledDebugServer {
protected:
    void SetUp() override
    {
        clear_model_env();
        // Saved before it is overwritten, so that TearDown can put back the value that was there
        // before the test.
        saved_frame_ = s_frame_count;
        s_frame_count = 10;
        ASSERT_TRUE(drive_.power_on(make_data_disc(tree_, 40)));
        // Clearing comes after power-on, so that nothing from starting the drive stays in the
        // rings. Sequence numbers then begin at 0, which the tests count on when they expect
        // oldest to be 0.
        cdrom_debug_clear_trace();
        cdrom_debug_clear_command_history();
        cdrom_debug_clear_sector_history();
    }
    void TearDown() override { s_frame_count = saved_frame_; }
    // A reply that is not valid JSON becomes a discarded value instead of throwing.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }

    TempTree tree_;
    Drive drive_;
    uint64_t saved_frame_ = 0;
};

TEST_F(CdromCommands, SectorHistoryListsTheNewestFirstAndFiltersByLba)
{
    // The first read falls in frame 10 and the other two in frame 11, and LBA 16 is read twice, so
    // that both the frame stamp and the LBA filter have something to tell apart.
    drive_.read_sector(16);
    s_frame_count = 11;
    drive_.read_sector(17);
    drive_.read_sector(16);
    const CdSectorRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    // A lower bound only: the test fixes the reads it asks for, not how many sectors the drive
    // passes while serving them.
    ASSERT_GE(total, 3u);
    // Turns a sequence number into the expected entry, finding its place in the ring by the
    // remainder. kept is held to the size of head, as a record stores only the start of its
    // sector.
    const auto entry = [&](uint64_t seq) {
        const CdSectorRecord& e = ring[seq % CD_SECTOR_ENTRIES];
        const unsigned kept = std::min<unsigned>(e.kept, sizeof e.head);
        return json{{"seq", e.seq},
                    {"lba", e.lba},
                    {"size", e.size},
                    {"frame", e.frame},
                    {"mode", hex(e.mode, 2)},
                    {"have_raw", e.have_raw},
                    {"raw_mode", hex(e.raw_mode, 2)},
                    {"xa_file", e.xa_file},
                    {"xa_channel", e.xa_channel},
                    {"xa_submode", hex(e.xa_submode, 2)},
                    {"xa_coding", hex(e.xa_coding, 2)},
                    {"data_delivered", e.data_delivered},
                    {"xa_audio_delivered", e.xa_audio_delivered},
                    {"skip_reason", e.skip_reason},
                    {"bytes_len", kept},
                    {"hex", lower_hex(e.head, kept)}};
    };
    json all = json::array();
    // Runs from total down to 1 and uses s - 1, because an unsigned counter could never drop below
    // zero to end the loop.
    for (uint64_t s = total; s > 0; --s) all.push_back(entry(s - 1));
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_sector_history","id":2})"),
              (json{{"id", 2}, {"ok", true}, {"total", total}, {"oldest", 0}, {"entries", all}, {"emitted", total}}));
    EXPECT_EQ(all[0]["lba"], 16);
    EXPECT_EQ(all[0]["hex"].get<std::string>().substr(0, 8), "10000000");  // the sector's LBA leads its data
    EXPECT_EQ(all[0]["frame"], 11);
    EXPECT_EQ(all.back()["frame"], 10);

    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_sector_history","count":1})")), (std::vector<uint64_t>{total - 1}));
    // A count of zero is raised to one and still gives the newest record.
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_sector_history","count":0})")), (std::vector<uint64_t>{total - 1}));
    // Collected from the newest-first list, so it is already in the order the filtered reply must
    // have.
    std::vector<uint64_t> at16;
    for (const json& e : all)
        if (e["lba"] == 16) at16.push_back(e["seq"].get<uint64_t>());
    ASSERT_GE(at16.size(), 2u);
    // The lba argument is a string read as hexadecimal: "10" selects LBA 16.
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_sector_history","lba":"10"})")), at16);
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_sector_history","lba":"10","count":1})")),
              (std::vector<uint64_t>{at16[0]}));

    EXPECT_EQ(ask(R"({"cmd":"cdrom_sector_history_clear","id":5})"), "{\"id\":5,\"ok\":true}\n");
    EXPECT_EQ(ask(R"({"cmd":"cdrom_sector_history"})"),
              "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");

    // Once the ring has wrapped, the oldest held record is the one after the overwritten ones.
    const uint8_t head[4] = {1, 2, 3, 4};
    // Each record uses its own number as LBA. Three more than the ring holds push out sequences 0
    // to 2, so the oldest left is 3 and the newest has LBA CD_SECTOR_ENTRIES + 2.
    for (uint32_t i = 0; i < CD_SECTOR_ENTRIES + 3; ++i) cdrom::record_sector_history(int32_t(i), 4, 2, 0, head, 0);
    const json wrapped = ask_json(R"({"cmd":"cdrom_sector_history","count":100000})");
    EXPECT_EQ(wrapped["oldest"], 3);
    EXPECT_EQ(wrapped["emitted"], CD_SECTOR_ENTRIES);
    EXPECT_EQ(wrapped["entries"][0]["lba"], CD_SECTOR_ENTRIES + 2);
    EXPECT_EQ(wrapped["entries"][0]["hex"], "01020304");
    EXPECT_EQ(wrapped["entries"].back()["seq"], 3);
    // The default count is 64, though the ring is full.
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_sector_history"})")["emitted"], 64);
    cdrom_debug_clear_sector_history();
}

TEST_F(CdromCommands, CommandHistoryListsTheNewestFirstWithinTheAskedFrames)
{
    drive_.setloc(16);
    // Setloc was sent in frame 10, the read command goes out in 12 and Pause in 14. Frame 13 stays
    // empty, so a range of 12 to 13 has to leave out records on both sides.
    s_frame_count = 12;
    drive_.command(0x06);
    drive_.answer();
    s_frame_count = 14;
    drive_.command(0x09);
    // Pause answers twice, first to acknowledge and then when it is complete, so two answers are
    // taken.
    drive_.answer();
    drive_.answer();
    const CdCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    ASSERT_GE(total, 3u);
    // Parameters and responses are listed up to 16 bytes, whatever count the record states.
    const auto list = [](const uint8_t* b, unsigned n) {
        json out = json::array();
        for (unsigned i = 0; i < std::min(n, 16u); ++i) out.push_back(hex(b[i], 2));
        return out;
    };
    // Expected entry for one command record. A kind of C is a command carried out and Q one that
    // was queued; other letters show as unknown.
    const auto entry = [&](uint64_t seq) {
        const CdCommandRecord& e = ring[seq % CD_COMMAND_ENTRIES];
        return json{{"seq", e.seq},
                    {"cycle", e.cycle},
                    {"frame", e.frame},
                    {"kind", e.kind == 'C' ? "exec" : e.kind == 'Q' ? "queued" : "unknown"},
                    {"cmd", hex(e.cmd, 2)},
                    {"param_count", e.param_count},
                    {"params", list(e.params, e.param_count)},
                    {"stat", hex(e.stat_reg, 2)},
                    {"request", hex(e.request_reg, 2)},
                    {"irq_enable", hex(e.irq_enable, 2)},
                    {"irq_flag", hex(e.irq_flag, 2)},
                    {"mode", hex(e.mode_reg, 2)},
                    {"seek_msf", {e.seek_min, e.seek_sec, e.seek_sect}},
                    {"read_msf", {e.read_min, e.read_sec, e.read_sect}},
                    {"read_cmd", hex(e.read_cmd, 2)},
                    {"reading", e.reading},
                    {"pending_cmd", hex(e.pending_cmd, 2)},
                    {"pending", e.pending_active},
                    {"queued_cmd", hex(e.queued_cmd, 2)},
                    {"queued", e.queued_active},
                    {"func", hex(e.func_addr, 8)},
                    {"pc", hex(e.store_pc, 8)},
                    {"i_stat", hex(e.i_stat, 8)},
                    {"response", list(e.response, e.response_count)}};
    };
    json all = json::array();
    for (uint64_t s = total; s > 0; --s) all.push_back(entry(s - 1));
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_command_history","id":3})"),
              (json{{"id", 3}, {"ok", true}, {"total", total}, {"oldest", 0}, {"entries", all}, {"emitted", total}}));
    const json& setloc = all.back();
    EXPECT_EQ(setloc["cmd"], "0x02");
    // The bytes are binary-coded decimal and include the two-second lead of 150 sectors: 16 + 150
    // = 166, which is 2 seconds of 75 sectors and 16 over.
    EXPECT_EQ(setloc["params"], (json{"0x00", "0x02", "0x16"}));  // 00:02:16 is LBA 16

    // Frame bounds keep the records from frame_lo to frame_hi, both included; -1 leaves a side open.
    const auto frames = [](const json& reply) {
        std::vector<int> out;
        for (const json& e : reply["entries"]) out.push_back(e["frame"].get<int>());
        return out;
    };
    // The expected frames are picked from the full list with the same bounds, so they keep its
    // newest-first order and need no fixed number of records per frame.
    std::vector<int> want_12_13, want_from_12, want_to_12;
    for (const json& e : all) {
        const int f = e["frame"].get<int>();
        if (f >= 12 && f <= 13) want_12_13.push_back(f);
        if (f >= 12) want_from_12.push_back(f);
        if (f <= 12) want_to_12.push_back(f);
    }
    ASSERT_FALSE(want_12_13.empty());
    // Makes sure the bounds really cut something: the open upper side must bring in frame 14 and
    // the open lower side frame 10. Otherwise a reply that ignored a bound would pass.
    ASSERT_NE(want_from_12.size(), want_12_13.size());
    ASSERT_NE(want_to_12.size(), want_12_13.size());
    EXPECT_EQ(frames(ask_json(R"({"cmd":"cdrom_command_history","frame_lo":12,"frame_hi":13})")), want_12_13);
    EXPECT_EQ(frames(ask_json(R"({"cmd":"cdrom_command_history","frame_lo":12})")), want_from_12);
    EXPECT_EQ(frames(ask_json(R"({"cmd":"cdrom_command_history","frame_hi":12})")), want_to_12);
    // Zero is a real bound and does not mean unset. No record is from frame 0, so the list is
    // empty.
    EXPECT_EQ(frames(ask_json(R"({"cmd":"cdrom_command_history","frame_lo":0,"frame_hi":0})")), std::vector<int>{});
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_command_history","count":0})")), (std::vector<uint64_t>{total - 1}));

    EXPECT_EQ(ask(R"({"cmd":"cdrom_command_history_clear","id":6})"), "{\"id\":6,\"ok\":true}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_command_history"})")["total"], 0);
    // A null parameter pointer goes with a count of zero. Two records beyond the capacity leave
    // sequence 2 as the oldest.
    for (uint32_t i = 0; i < CD_COMMAND_ENTRIES + 2; ++i) cdrom::record_command_history('Q', 0x01, nullptr, 0);
    const json wrapped = ask_json(R"({"cmd":"cdrom_command_history","count":100000})");
    EXPECT_EQ(wrapped["oldest"], 2);
    EXPECT_EQ(wrapped["emitted"], CD_COMMAND_ENTRIES);
    EXPECT_EQ(wrapped["entries"][0]["kind"], "queued");
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_command_history"})")["emitted"], 128);
    cdrom_debug_clear_command_history();
}

TEST_F(CdromCommands, TraceListsTheNewestOldestFirstWithTheirKinds)
{
    // The trace was emptied in SetUp, so it holds only frames 20 and 21: setting the location in
    // the first, command 0x01 and its answer in the second.
    s_frame_count = 20;
    drive_.setloc(16);
    s_frame_count = 21;
    drive_.command(0x01);
    drive_.answer();
    const CdTraceEntry* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    // With at least four entries, the last three below leave one out, and total - 3 cannot wrap
    // below zero.
    ASSERT_GE(total, 4u);
    // Expected trace entry. The letters are case-sensitive, D being dma and d cdda_sector, and one
    // that is not in the table stays unknown.
    const auto entry = [&](uint64_t seq) {
        const CdTraceEntry& e = ring[seq % CD_TRACE_ENTRIES];
        static const std::pair<uint8_t, const char*> names[] = {
            {'A', "xa_audio"}, {'C', "cmd"},   {'D', "dma"},          {'F', "fire_irq"},    {'I', "set_irq"},
            {'N', "init"},     {'O', "overwrite"}, {'P', "int1_lost"}, {'R', "read"},        {'S', "sector"},
            {'W', "write"},    {'X', "xa_unsupported"}, {'a', "xa_skip"}, {'d', "cdda_sector"}, {'f', "irq_masked"},
            {'s', "sector_skip"}};
        const char* kind = "unknown";
        for (const auto& [k, n] : names)
            if (k == e.kind) kind = n;
        return json{{"seq", e.seq},           {"kind", kind},
                    {"addr", hex(e.a, 8)},    {"val", hex(e.b, 8)},
                    {"w", e.c},               {"func", hex(e.func_addr, 8)},
                    {"pc", hex(e.store_pc, 8)}, {"frame", e.frame},
                    {"i_stat", hex(e.i_stat, 8)}, {"index", e.index_reg},
                    {"stat", hex(e.stat_reg, 2)}, {"request", hex(e.request_reg, 2)},
                    {"irq_enable", hex(e.irq_enable, 2)}, {"irq_flag", hex(e.irq_flag, 2)},
                    {"mode", hex(e.mode_reg, 2)}, {"param", e.param_count},
                    {"resp_read", e.response_read}, {"resp_count", e.response_count},
                    {"sector_avail", e.data_pending}, {"sector_pos", e.data_pos},
                    {"sector_size", e.data_size}, {"pending_cmd", hex(e.pending_cmd, 2)},
                    {"pending", e.pending_active}, {"pending_delay", e.pending_due_in},
                    {"reading", e.reading},   {"read_cmd", hex(e.read_cmd, 2)},
                    {"read_delay", e.read_delay}};
    };
    json last3 = json::array();
    // The count picks the newest entries, but they are listed oldest first, the reverse of the
    // sector and command histories.
    for (uint64_t s = total - 3; s < total; ++s) last3.push_back(entry(s));
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_trace_dump","id":4,"count":3})"),
              (json{{"id", 4}, {"ok", true}, {"total", total}, {"oldest", 0}, {"entries", last3}, {"emitted", 3}}));
    json all = json::array();
    std::vector<std::string> kinds;
    // One pass fills both lists, so that the search below can look through plain strings.
    for (uint64_t s = 0; s < total; ++s) all.push_back(entry(s)), kinds.push_back(all.back()["kind"]);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_trace_dump"})")["entries"], all);
    // Working the drive must have left each of these: register writes and reads, a command carried
    // out and an interrupt raised.
    for (const char* k : {"write", "cmd", "set_irq", "read"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_trace_dump","count":0})")), (std::vector<uint64_t>{total - 1}));

    std::vector<uint64_t> at21, to20;
    for (const json& e : all) {
        if (e["frame"] == 21) at21.push_back(e["seq"].get<uint64_t>());
        if (e["frame"] == 20) to20.push_back(e["seq"].get<uint64_t>());
    }
    ASSERT_FALSE(at21.empty());
    ASSERT_FALSE(to20.empty());
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_trace_dump","frame_lo":21,"frame_hi":21})")), at21);
    // Nothing is later than frame 21, so leaving the upper side open selects the same entries as
    // the closed range above; the same goes for frame 20 on the lower side.
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_trace_dump","frame_lo":21})")), at21);
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_trace_dump","frame_hi":20})")), to20);
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"cdrom_trace_dump","frame_lo":20,"frame_hi":20})")), to20);

    EXPECT_EQ(ask(R"({"cmd":"cdrom_trace_clear","id":7})"), "{\"id\":7,\"ok\":true}\n");
    EXPECT_EQ(ask(R"({"cmd":"cdrom_trace_dump"})"),
              "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}\n");
    // Z has no name in the table, which tests the fallback. Five entries beyond the capacity
    // overwrite sequences 0 to 4, and as the trace lists oldest first, sequence 5 leads the reply.
    for (uint32_t i = 0; i < CD_TRACE_ENTRIES + 5; ++i) cdrom::trace_cdrom('Z', i, 0, 0);
    const json wrapped = ask_json(R"({"cmd":"cdrom_trace_dump","count":100000})");
    EXPECT_EQ(wrapped["oldest"], 5);
    EXPECT_EQ(wrapped["emitted"], CD_TRACE_ENTRIES);
    EXPECT_EQ(wrapped["entries"][0]["seq"], 5);
    EXPECT_EQ(wrapped["entries"][0]["kind"], "unknown");
    // The trace's default count is 256, against 64 for sectors and 128 for commands.
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_trace_dump"})")["emitted"], 256);
    cdrom_debug_clear_trace();
}

TEST_F(CdromCommands, StateAndLastSectorShowTheSectorWaitingForItsTransfer)
{
    drive_.setloc(16);
    drive_.command(0x06);
    // Takes the acknowledgement of the read command first; the sector arrives later with an
    // interrupt of its own, which the next call runs the drive up to.
    drive_.answer();
    drive_.run_until_line();
    drive_.response();
    // With index 0 selected, REG3 is the request register. Its bit 7 is cleared and then set, so
    // that the write of 0x80 is a new request for the data.
    drive_.select(0);
    cdrom_write(REG3, 0x00);
    cdrom_write(REG3, 0x80);  // the sector into the transfer buffer
    // Taken before the reply is asked for, as the values to compare with. The checks that follow
    // make sure a sector is loaded and not yet read to its end.
    const CdromDebugSnapshot s = drive_.snapshot();
    ASSERT_GT(s.data_size, 0);
    ASSERT_LT(s.data_pos, s.data_size);
    json state = ask_json(R"({"cmd":"cdrom_state","id":9})");
    EXPECT_EQ(state["id"], 9);
    EXPECT_EQ(state["has_disc"], 1);
    EXPECT_EQ(state["sector_available"], 1) << state.dump();
    EXPECT_EQ(state["sector_size"], s.data_size);
    EXPECT_EQ(state["reading"], s.reading);
    EXPECT_EQ(state["read_cmd"], "0x06");
    EXPECT_EQ(state["last_sector"]["lba"], 16);
    EXPECT_EQ(state["last_sector"]["size"], s.last_sector_size);
    EXPECT_EQ(state["i_stat"], hex(s.i_stat, 8));
    EXPECT_EQ(state["seek_msf"], (json{s.seek_min, s.seek_sec, s.seek_sect}));
    EXPECT_EQ(state["read_msf"], (json{s.read_min, s.read_sec, s.read_sect}));

    // The last sector's bytes from an offset; the length is 1 to a whole raw sector.
    uint8_t bytes[2340];
    CdLastSectorInfo info{};
    // Copies as much of the last sector as there is, up to 2340 bytes, which is a raw sector of
    // 2352 without its 12 sync bytes. The dumps below are compared with slices of this copy.
    const int size = cdrom_debug_copy_last_sector(0, 2340, bytes, &info);
    ASSERT_GT(size, 16);
    // current describes the transfer buffer and how far it has been read, last the sector most
    // recently read from the disc. The dumped bytes start at the offset: here bytes 2, 3 and 4.
    EXPECT_EQ(ask(R"({"cmd":"cdrom_sector_dump","id":8,"offset":2,"len":3})"),
              "{\"id\":8,\"ok\":true,\"current\":{\"available\":1,\"read_pos\":" + std::to_string(info.data_pos) +
                  ",\"size\":" + std::to_string(info.data_size) + "},\"last\":{\"lba\":16,\"size\":" +
                  std::to_string(info.size) + ",\"frame\":" + std::to_string(info.frame) + ",\"mode\":\"" +
                  hex(info.mode, 2) + "\",\"have_raw\":" + std::to_string(info.have_raw) +
                  "},\"offset\":2,\"len\":3,\"hex\":\"" + lower_hex(bytes + 2, 3) + "\"}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_sector_dump"})")["hex"], lower_hex(bytes, 128));
    // A negative offset is raised to 0 and a length of zero to 1, so the reply holds just the
    // first byte.
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_sector_dump","offset":-5,"len":0})")["hex"], lower_hex(bytes, 1));
    // A length beyond the sector is cut to the bytes there are.
    const json whole = ask_json(R"({"cmd":"cdrom_sector_dump","len":100000})");
    EXPECT_EQ(whole["len"], size);
    EXPECT_EQ(whole["offset"], 0);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_sector_dump","offset":1})")["hex"], lower_hex(bytes + 1, 128));
    // An offset past the end is still answered, with no bytes, instead of being refused.
    const json beyond = ask_json(R"({"cmd":"cdrom_sector_dump","offset":3000})");
    EXPECT_EQ(beyond["len"], 0);
    EXPECT_EQ(beyond["hex"], "");

    // Taken by DMA: nothing left to transfer.
    for (uint32_t i = cdrom_dma_sector_word_count(); i > 0; --i) cdrom_dma_read();
    // The loop above took its word count once, before the first transfer, and read that many
    // words. Both commands must now show the buffer as used up.
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_state"})")["sector_available"], 0);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_sector_dump"})")["current"]["available"], 0);
    drive_.ack();
}

TEST_F(CdromCommands, BurstsRateAndTimingAnswerWhatTheDriveKept)
{
    // The rate outlives a single request, so it is kept here and restored once the checks are
    // done. Asking with n at 0 reads it without changing it.
    const int rate = cdrom_get_instant_rate();
    EXPECT_EQ(ask(R"({"cmd":"cdrom_instant_rate","id":3,"n":0})"),
              "{\"id\":3,\"ok\":true,\"instant_max_per_frame\":" + std::to_string(rate) + "}\n");
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_instant_rate","n":7})")["instant_max_per_frame"], 7);
    // Only a positive n sets the rate: leaving it out, or sending -3, keeps the 7 set just before.
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_instant_rate"})")["instant_max_per_frame"], 7);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_instant_rate","n":-3})")["instant_max_per_frame"], 7);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_instant_rate","n":1})")["instant_max_per_frame"], 1);
    cdrom_set_instant_rate(rate);

    // SetUp does not clear the bursts, so the total is compared with its value before this test.
    const uint64_t before = cdrom_get_burst_total();
    s_frame_count = 1000;
    // Two sectors three frames apart count as one burst, from 1000 to 1003. The jump to frame 2000
    // starts a second, so three sectors make two bursts.
    cdrom::burst_note_sector(4, 2);
    s_frame_count = 1003;
    cdrom::burst_note_sector(4, 2);
    s_frame_count = 2000;
    cdrom::burst_note_sector(9, 1);
    const json bursts = ask_json(R"({"cmd":"cdrom_bursts","id":5,"count":2})");
    EXPECT_EQ(bursts["total"], before + 2);
    ASSERT_EQ(bursts["bursts"].size(), 2u) << bursts.dump();
    const json& newest = bursts["bursts"][0];
    // Both end frames are counted, so a burst within one frame has length 1, and the older one has
    // 1003 - 1000 + 1 = 4.
    EXPECT_EQ(std::vector<int>({newest["start_frame"], newest["end_frame"], newest["frames"], newest["sectors"],
                                newest["rate"], newest["divisor"]}),
              std::vector<int>({2000, 2000, 1, 1, 9, 1}));
    const json& older = bursts["bursts"][1];
    EXPECT_EQ(std::vector<int>({older["start_frame"], older["end_frame"], older["frames"], older["sectors"],
                                older["rate"], older["divisor"]}),
              std::vector<int>({1000, 1003, 4, 2, 4, 2}));
    // The time in milliseconds is not fixed by the test, so it only has an upper limit.
    EXPECT_LT(older["ms"].get<uint64_t>(), 60000u);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_bursts","count":0})")["bursts"].size(), 1u);
    // Unless asked, the newest 32; at most the 128 kept.
    for (uint32_t i = 0; i < 140; ++i) {
        // Steps of 100 frames are wide enough to make each sector a burst of its own. That gives
        // 140 bursts, more than the 128 kept, the newest starting at 3000 + 100 * 139 = 16900.
        s_frame_count = 3000 + 100 * i;
        cdrom::burst_note_sector(1, 1);
    }
    const json dflt = ask_json(R"({"cmd":"cdrom_bursts"})");
    ASSERT_EQ(dflt["bursts"].size(), 32u);
    EXPECT_EQ(dflt["bursts"][0]["start_frame"], 3000 + 100 * 139);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_bursts","count":1000})")["bursts"].size(), 128u);

    // The timing totals join the reply's own members; a reset starts them over.
    drive_.read_sector(16);
    // There must be timing records before the checks below, or a reset to zero would prove
    // nothing.
    ASSERT_GT(cdrom_timing_total(), 0u);
    char stats[2048];
    // These totals serve only as the message shown if the reply does not parse as an object.
    cdrom_timing_stats_json(stats, sizeof stats);
    const json timing = ask_json(R"({"cmd":"cdrom_timing","id":6})");
    ASSERT_TRUE(timing.is_object()) << stats;
    EXPECT_EQ(timing["id"], 6);
    EXPECT_GT(timing["records"].get<uint64_t>(), 0u) << timing.dump();
    // Only a reset of exactly 1 clears the totals; with 2 they stay as they were. The clearing
    // comes before the reply is written, so the request that resets already shows zero records.
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_timing","reset":2})")["records"], timing["records"]);
    EXPECT_EQ(ask_json(R"({"cmd":"cdrom_timing","reset":1})")["records"], 0);
}

}  // namespace
