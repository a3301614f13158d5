// Debug commands over the CD-ROM controller: its register and read state, the
// last delivered sector and its rings of sectors, commands and events.
#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "diagnostics/debug_device_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"

namespace debug_cmd {

namespace {

// Sizes the stack buffer of the sector dump and also caps the requested length, so the two must
// change together.
constexpr int kSectorBytes = 2340;

// Maps the one-letter kind of a trace entry to its reply word. Case matters: 'D' is a DMA entry
// and 'd' a CD-DA sector, 'S' is a sector and 's' a skipped one. A letter without a case here
// reads "unknown".
const char* trace_kind_name(uint8_t kind)
{
    switch (kind) {
        case 'A': return "xa_audio";
        case 'C': return "cmd";
        case 'D': return "dma";
        case 'F': return "fire_irq";
        case 'I': return "set_irq";
        case 'N': return "init";
        case 'O': return "overwrite";
        case 'P': return "int1_lost";
        case 'R': return "read";
        case 'S': return "sector";
        case 'W': return "write";
        case 'X': return "xa_unsupported";
        case 'a': return "xa_skip";
        case 'd': return "cdda_sector";
        case 'f': return "irq_masked";
        case 's': return "sector_skip";
        default: return "unknown";
    }
}

// The oldest sequence a ring of the given size still holds.
uint64_t oldest_held(uint64_t total, uint64_t size) { return total >= size ? total - size : 0; }

// Both bounds are inclusive and a negative one is open: with 100 and 200, frames 99 and 201 are
// outside. The sign is tested before the cast, since -1 as an unsigned number would be 4294967295
// and, as a lower bound, shut out nearly every frame.
bool outside_frames(uint32_t frame, int lo, int hi)
{
    return (lo >= 0 && frame < uint32_t(lo)) || (hi >= 0 && frame > uint32_t(hi));
}

// The state reply and the sector dump both describe the last sector through this helper, which
// keeps the object the same in the two. The caller writes the key before it.
void append_last_sector(std::string& r, int32_t lba, int32_t size, uint32_t frame, uint8_t mode, uint8_t have_raw)
{
    json_append(r, "{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u}", lba, size, frame, mode,
                have_raw);
}

void reply_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

}  // namespace

// Takes one snapshot and renders the whole reply from it, so the values belong together and no
// further controller call is made between fields.
void handle_cdrom_state(int id, const char*)
{
    CdromDebugSnapshot s{};
    cdrom_debug_snapshot(&s);
    // Data counts as available while the read position is short of the sector's end. A size of
    // 2048 with position 2048 gives 0, and so does an empty buffer of size 0.
    const int available = s.data_size > 0 && s.data_pos < s.data_size;
    std::string r;
    json_append(r,
                "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\","
                "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
                "\"param_count\":%d,\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,"
                "\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],"
                "\"read_cmd\":\"0x%02X\",\"read_delay\":%d,",
                id, (unsigned long long)s.trace_seq, s.disc_present, s.index_reg, s.stat_reg, s.request_reg,
                s.irq_enable, s.irq_flag, s.mode_reg, s.param_count, s.response_read, s.response_count, available,
                s.data_pos, s.data_size, s.reading, s.read_min, s.read_sec, s.read_sect, s.read_cmd, s.read_delay);
    // The second half stops right after the "last_sector" key: the helper must follow at once to
    // supply its value, and the append after that closes the object.
    json_append(r,
                "\"read_hold_cycles\":%llu,\"read_hold_events\":%llu,\"int1_pended\":%llu,\"int1_lost\":%llu,"
                "\"int1_pending_now\":%u,\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,"
                "\"ring_starved\":%llu,\"ring_dropped\":%llu,\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,"
                "\"seek_msf\":[%u,%u,%u],\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%d,\"phase\":%d},"
                "\"last_sector\":",
                (unsigned long long)s.read_hold_cycles, (unsigned long long)s.read_hold_events,
                (unsigned long long)s.int1_pended, (unsigned long long)s.int1_lost, s.dataready_pended,
                (unsigned long long)s.accel_consumer_waits, (unsigned long long)s.accel_consumer_wait_cycles,
                (unsigned long long)s.ring_starved, (unsigned long long)s.ring_dropped, s.filter_file,
                s.filter_channel, s.cd_muted, s.seek_min, s.seek_sec, s.seek_sect, s.pending_cmd, s.pending_active,
                s.pending_due_in, s.pending_phase);
    append_last_sector(r, s.last_sector_lba, s.last_sector_size, s.last_sector_frame, s.last_sector_mode,
                       s.last_sector_have_raw);
    json_append(r, ",\"i_stat\":\"0x%08X\"}", s.i_stat);
    debug_server_send_line(r.c_str());
}

// Returns a stretch of the last delivered sector as hex, together with the state of the current
// data buffer. The copy and both descriptions come from a single call.
void handle_cdrom_sector_dump(int id, const char* request)
{
    // A negative offset is raised to 0. There is no upper limit at this point; the copy call gets
    // the offset as it is and reports how much it delivered.
    const int offset = std::max(0, json_get_int(request, "offset", 0));
    const int len = std::clamp(json_get_int(request, "len", 128), 1, kSectorBytes);
    uint8_t bytes[kSectorBytes];
    CdLastSectorInfo info{};
    // A negative result is turned into 0, because the cast to size_t below would otherwise make it
    // a huge length. The reply's "len" is this number, so it can be smaller than the length asked
    // for.
    const int copied = std::max(0, cdrom_debug_copy_last_sector(offset, len, bytes, &info));
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},\"last\":", id,
                info.data_pending, info.data_pos, info.data_size);
    append_last_sector(r, info.lba, info.size, info.frame, info.mode, info.have_raw);
    json_append(r, ",\"offset\":%d,\"len\":%d,\"hex\":\"", offset, copied);
    json_append_hex(r, bytes, size_t(copied));
    r += "\"}";
    debug_server_send_line(r.c_str());
}

// Lists delivered sectors newest first, optionally for one address. The count limits matching
// entries, not slots looked at, so a search by address can go back through the whole ring.
void handle_cdrom_sector_history(int id, const char* request)
{
    const uint64_t count = uint64_t(std::clamp(json_get_int(request, "count", 64), 1, int(CD_SECTOR_ENTRIES)));
    uint32_t lba = 0;
    // The address is read as hexadecimal while the entries print theirs in decimal: a request for
    // 0x10 finds entries shown as 16. Without the member, sectors of any address are listed.
    const bool by_lba = debug_hex_member(request, "lba", &lba);
    const CdSectorRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    // Sequences below this have been overwritten. The reply gives it next to "total" so that a
    // client can tell whether it missed records between two requests.
    const uint64_t oldest = oldest_held(total, CD_SECTOR_ENTRIES);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)oldest);
    int emitted = 0;
    // seq stays one above the record being read, which lets an unsigned counter end cleanly at 0.
    // With total 3 and oldest 0 the records visited are 2, 1 and 0.
    for (uint64_t seq = total; ring && seq > oldest && uint64_t(emitted) < count; --seq) {
        const CdSectorRecord& e = ring[(seq - 1) % CD_SECTOR_ENTRIES];
        // A slot is used only if it carries the sequence expected there; one holding a different
        // record is passed over, not listed under the wrong number.
        if (e.seq != seq - 1 || (by_lba && e.lba != int32_t(lba))) continue;
        // The stored length is limited to the size of the record's own byte array, so the hex
        // conversion can't run past it. "bytes_len" gives this limited value.
        const unsigned kept = std::min<unsigned>(e.kept, sizeof e.head);
        json_append(r,
                    "%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
                    "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
                    "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
                    "\"bytes_len\":%u,\"hex\":\"",
                    emitted ? "," : "", (unsigned long long)e.seq, e.lba, e.size, e.frame, e.mode, e.have_raw,
                    e.raw_mode, e.xa_file, e.xa_channel, e.xa_submode, e.xa_coding, e.data_delivered,
                    e.xa_audio_delivered, e.skip_reason, kept);
        json_append_hex(r, e.head, kept);
        r += "\"}";
        ++emitted;
    }
    json_append(r, "],\"emitted\":%d}", emitted);
    debug_server_send_line(r.c_str());
}

// Walks the command ring newest first, like the sector history, but selects by frame range.
// Entries outside the range don't use up the count.
void handle_cdrom_command_history(int id, const char* request)
{
    const uint64_t count = uint64_t(std::clamp(json_get_int(request, "count", 128), 1, int(CD_COMMAND_ENTRIES)));
    const int lo = json_get_int(request, "frame_lo", -1), hi = json_get_int(request, "frame_hi", -1);
    const CdCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    const uint64_t oldest = oldest_held(total, CD_COMMAND_ENTRIES);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)oldest);
    int emitted = 0;
    for (uint64_t seq = total; ring && seq > oldest && uint64_t(emitted) < count; --seq) {
        const CdCommandRecord& e = ring[(seq - 1) % CD_COMMAND_ENTRIES];
        if (e.seq != seq - 1 || outside_frames(e.frame, lo, hi)) continue;
        // 'C' marks a command being executed and 'Q' one being queued.
        const char* kind = e.kind == 'C' ? "exec" : e.kind == 'Q' ? "queued" : "unknown";
        json_append(r, "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\","
                       "\"param_count\":%u,\"params\":[",
                    emitted ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.cycle, e.frame, kind, e.cmd,
                    e.param_count);
        // At most 16 parameters are listed, while "param_count" shows the recorded number
        // unchanged.
        for (unsigned i = 0; i < std::min<unsigned>(e.param_count, 16); ++i)
            json_append(r, "%s\"0x%02X\"", i ? "," : "", e.params[i]);
        json_append(r,
                    "],\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
                    "\"mode\":\"0x%02X\",\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\","
                    "\"reading\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\","
                    "\"queued\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"response\":[",
                    e.stat_reg, e.request_reg, e.irq_enable, e.irq_flag, e.mode_reg, e.seek_min, e.seek_sec,
                    e.seek_sect, e.read_min, e.read_sec, e.read_sect, e.read_cmd, e.reading, e.pending_cmd,
                    e.pending_active, e.queued_cmd, e.queued_active, e.func_addr, e.store_pc, e.i_stat);
        // The reply has no count of its own for the response; the length of this array, at most
        // 16, stands for it.
        for (unsigned i = 0; i < std::min<unsigned>(e.response_count, 16); ++i)
            json_append(r, "%s\"0x%02X\"", i ? "," : "", e.response[i]);
        r += "]}";
        ++emitted;
    }
    json_append(r, "],\"emitted\":%d}", emitted);
    debug_server_send_line(r.c_str());
}

// Lists the controller trace oldest first, unlike the sector and command histories. It also picks
// its window before filtering, so a frame range can leave fewer entries than the count even when
// older matches are still in the ring.
void handle_cdrom_trace_dump(int id, const char* request)
{
    const uint64_t count = uint64_t(std::clamp(json_get_int(request, "count", 256), 1, int(CD_TRACE_ENTRIES)));
    const int lo = json_get_int(request, "frame_lo", -1), hi = json_get_int(request, "frame_hi", -1);
    const CdTraceEntry* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    const uint64_t oldest = oldest_held(total, CD_TRACE_ENTRIES);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)oldest);
    int emitted = 0;
    // Starts count records before the end: total 1000 with count 256 begins at sequence 744 and
    // ends at 999. With fewer records than the count it begins at the oldest one.
    const uint64_t first = std::max(total > count ? total - count : 0, oldest);
    for (uint64_t seq = first; ring && seq < total; ++seq) {
        const CdTraceEntry& e = ring[seq % CD_TRACE_ENTRIES];
        // Skips slots that hold another sequence than the expected one, then applies the inclusive
        // frame bounds. "emitted" at the end tells how many entries passed.
        if (e.seq != seq || outside_frames(e.frame, lo, hi)) continue;
        json_append(r,
                    "%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,"
                    "\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,"
                    "\"stat\":\"0x%02X\",\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\","
                    "\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,\"sector_avail\":%u,"
                    "\"sector_pos\":%d,\"sector_size\":%d,\"pending_cmd\":\"0x%02X\",\"pending\":%u,"
                    "\"pending_delay\":%d,\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
                    emitted ? "," : "", (unsigned long long)e.seq, trace_kind_name(e.kind), e.a, e.b, e.c,
                    e.func_addr, e.store_pc, e.frame, e.i_stat, e.index_reg, e.stat_reg, e.request_reg, e.irq_enable,
                    e.irq_flag, e.mode_reg, e.param_count, e.response_read, e.response_count, e.data_pending,
                    e.data_pos, e.data_size, e.pending_cmd, e.pending_active, e.pending_due_in, e.reading, e.read_cmd,
                    e.read_delay);
        ++emitted;
    }
    json_append(r, "],\"emitted\":%d}", emitted);
    debug_server_send_line(r.c_str());
}

void handle_cdrom_sector_history_clear(int id, const char*)
{
    cdrom_debug_clear_sector_history();
    reply_ok(id);
}

void handle_cdrom_command_history_clear(int id, const char*)
{
    cdrom_debug_clear_command_history();
    reply_ok(id);
}

void handle_cdrom_trace_clear(int id, const char*)
{
    cdrom_debug_clear_trace();
    reply_ok(id);
}

}  // namespace debug_cmd

namespace debug_cmd {

// Without a positive "n" this is a plain query and changes nothing. The reply reads the rate back
// through the getter, so it shows the value in force and not the one requested.
void handle_cdrom_instant_rate(int id, const char* request)
{
    const int n = json_get_int(request, "n", 0);
    if (n > 0) cdrom_set_instant_rate(n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}", id, cdrom_get_instant_rate());
}

void handle_cdrom_bursts(int id, const char* request)
{
    // The upper limit equals the size of the array below, so the burst call is not asked for more
    // records than fit.
    const int count = std::clamp(json_get_int(request, "count", 32), 1, int(CD_BURST_ENTRIES));
    CdReadBurst bursts[CD_BURST_ENTRIES];
    const int n = cdrom_get_bursts(bursts, count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"instant_max_per_frame\":%d,\"bursts\":[", id,
                          (unsigned long long)cdrom_get_burst_total(), cdrom_get_instant_rate());
    for (int i = 0; i < n; ++i) {
        const CdReadBurst& b = bursts[i];
        // Both end frames belong to the burst, hence the + 1: frames 10 to 12 make 3. The time is
        // the plain difference between the end and start milliseconds.
        debug_server_send_fmt("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,"
                              "\"rate\":%u,\"divisor\":%u}",
                              i ? "," : "", b.first_frame, b.last_frame, b.last_frame - b.first_frame + 1,
                              (unsigned long long)(b.end_ms - b.start_ms), b.sectors, b.rate, b.divisor);
    }
    debug_server_send_line("]}\n");
}

void handle_cdrom_timing(int id, const char* request)
{
    // The reset happens before the statistics are read, so the reply to a reset request shows the
    // fresh state, not the figures just dropped. Values other than 1 do not reset.
    if (json_get_int(request, "reset", 0) == 1) cdrom_timing_reset();
    char stats[2048];
    // The reply below looks at the first character of this text to decide on the comma, so it must
    // be terminated even when there is nothing to report; an empty text then adds neither comma
    // nor members.
    cdrom_timing_stats_json(stats, sizeof stats);
    // The statistics come as members without braces; a leading comma joins them.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, stats[0] && stats[0] != ',' ? "," : "", stats);
}

}  // namespace debug_cmd
