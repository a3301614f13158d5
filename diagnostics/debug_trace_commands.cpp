// Debug commands over the parity and device traces: switch each on or off,
// reset it, and dump its records.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/parity_trace.h"

namespace debug_cmd {

namespace {

// 12 MiB, 0xC00000, reserved in one go so that appending records up to the stops below does not
// move the text repeatedly.
constexpr size_t kDumpText = 12582912;
// 2047 bytes under kDumpText. The loop tests the size before a record is added, so the last one
// and the closing text get about 2 KiB of the reserve.
constexpr size_t kParityTextStop = 0xBFF801;
// 255 bytes under kDumpText; a device record is one short object, so it needs less room than a
// parity record.
constexpr size_t kDeviceTextStop = 0xBFFF01;

// "reset" first, then "arm" 1 or 0 (other values leave the switch alone).
template <typename Reset, typename Arm>
void apply_ctl(const char* request, Reset reset, Arm arm)
{
    if (json_get_int(request, "reset", 0) != 0) reset();
    // -1 marks a missing member, which must differ from 0 because 0 disarms.
    const int on = json_get_int(request, "arm", -1);
    if (on == 0 || on == 1) arm(on);
}

// Reads a 64-bit number sent as a string, since json_get_int yields just an int. Base 0 takes
// "0x10" as 16 and "010" as 8; a missing or empty member gives the fallback, and text without
// digits gives 0.
uint64_t u64_member(const char* request, const char* key, uint64_t fallback)
{
    char text[32];
    if (!json_get_str(request, key, text, sizeof text) || !*text) return fallback;
    return std::strtoull(text, nullptr, 0);
}

// The records to copy and the 12 MiB working text; false after answering "oom".
template <typename Record>
bool dump_buffers(int id, uint32_t count, std::unique_ptr<Record[]>& records, std::string& out)
{
    // Null on failure instead of an exception. Nothing here fills the records, so a caller may
    // read just as many as the trace call reports back.
    records.reset(new (std::nothrow) Record[count]);
    try {
        if (records) out.reserve(kDumpText);
    } catch (...) {
        // Dropping the records turns a failed reserve into the same null that a failed allocation
        // leaves, so one test answers for both.
        records.reset();
    }
    if (!records) debug_reply_error(id, "oom");
    return records != nullptr;
}

// Whether a dispatch record only repeats the one after it, as transitions mode folds.
bool same_state(const ParityRecord& a, const ParityRecord& b)
{
    // Fields such as seq, frame, cycle, pc and ra are not compared, so records that differ in
    // those alone still fold together.
    return a.kind == b.kind && a.epc == b.epc && a.state == b.state && std::equal(a.w, a.w + kParityWatch, b.w);
}

// reps is the number of records this entry stands for; first leaves out the separating comma.
void append_parity(std::string& out, const ParityRecord& r, uint32_t reps, bool first)
{
    json_append(out,
                "%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
                "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
                "\"target\":\"0x%08X\",\"w\":",
                first ? "" : ",", (unsigned long long)r.seq, r.frame, (unsigned long long)r.cycle, reps,
                parity_kind_str(r.kind), r.cur_tcb, r.pc, r.ra, r.sp, r.epc, r.state, r.target);
    json_append_words(out, r.w, kParityWatch);
    out += ",\"wwpc\":";
    json_append_words(out, r.wwpc, kParityWatch);
    // wwcy and wwf are spelled out with six elements each, while the word arrays follow
    // kParityWatch, so a change of that count has to reach this format too.
    json_append(out, ",\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],\"wwt\":",
                (unsigned long long)r.wwcy[0], (unsigned long long)r.wwcy[1], (unsigned long long)r.wwcy[2],
                (unsigned long long)r.wwcy[3], (unsigned long long)r.wwcy[4], (unsigned long long)r.wwcy[5], r.wwf[0],
                r.wwf[1], r.wwf[2], r.wwf[3], r.wwf[4], r.wwf[5]);
    json_append_words(out, r.wwt, kParityWatch);
    out += '}';
}

}  // namespace

void handle_parity_ctl(int id, const char* request)
{
    apply_ctl(request, parity_trace_reset, parity_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n", id,
                          parity_trace_is_armed(), parity_trace_is_frozen(),
                          (unsigned long long)parity_trace_total());
}

void handle_devtrace_ctl(int id, const char* request)
{
    apply_ctl(request, device_trace_reset, device_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id, device_trace_is_armed(),
                          (unsigned long long)device_trace_total());
}

void handle_parity_dump(int id, const char* request)
{
    // A count of 0 or less becomes 1; a missing one asks for the whole ring.
    const uint32_t asked = uint32_t(std::clamp(json_get_int(request, "count", int(kParityRing)), 1, int(kParityRing)));
    const bool transitions = json_get_int(request, "transitions", 0) != 0;
    std::unique_ptr<ParityRecord[]> records;
    std::string out;
    if (!dump_buffers(id, asked, records, out)) return;
    const uint32_t n = parity_trace_get(records.get(), asked);
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[", id,
                (unsigned long long)parity_trace_total(), parity_trace_is_armed(), parity_trace_is_frozen(), n);
    uint32_t emitted = 0, reps = 1;
    for (uint32_t i = 0; i < n && out.size() < kParityTextStop; ++i) {
        const ParityRecord& r = records[i];
        // Folding keeps the last record of a run. With three equal dispatches, the first two raise
        // reps to 3 and are skipped, the third is written with reps 3, and reps returns to 1. The
        // i + 1 < n test keeps the look-ahead inside the filled records. Folding adds no text, so
        // the size stop cannot fall inside a run.
        if (transitions && r.kind == parity_kind::DISPATCH && i + 1 < n && same_state(r, records[i + 1])) {
            ++reps;
            continue;
        }
        append_parity(out, r, transitions && r.kind == parity_kind::DISPATCH ? reps : 1, emitted == 0);
        ++emitted;
        reps = 1;
    }
    // Comes last because it is known only now; it is below count when records were folded or the
    // text limit ended the loop.
    json_append(out, "],\"emitted\":%u}\n", emitted);
    debug_server_send_line(out.c_str());
}

void handle_devtrace_dump(int id, const char* request)
{
    // Limits the records fetched, before the filters below are applied, so a narrow filter can
    // return far fewer events than were asked for.
    const uint32_t asked = uint32_t(std::clamp(json_get_int(request, "count", 65536), 1, int(kDeviceRing)));
    // A half-open window: with cyc_lo 100 and cyc_hi 200, cycle 100 is kept and cycle 200 is
    // dropped.
    const uint64_t lo = u64_member(request, "cyc_lo", 0), hi = u64_member(request, "cyc_hi", ~0ull);
    const int source = json_get_int(request, "src", -1);
    std::unique_ptr<DeviceRecord[]> records;
    std::string out;
    if (!dump_buffers(id, asked, records, out)) return;
    const uint32_t n = device_trace_get(records.get(), asked);
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
                (unsigned long long)device_trace_total(), device_trace_is_armed(), n);
    uint32_t emitted = 0;
    for (uint32_t i = 0; i < n && out.size() < kDeviceTextStop; ++i) {
        const DeviceRecord& r = records[i];
        // A negative src admits any source. Its sign is tested before the cast, which would turn
        // -1 into 0xFFFFFFFF and match nothing sensible.
        if (r.cycle < lo || r.cycle >= hi || (source >= 0 && r.source != uint32_t(source))) continue;
        json_append(out, "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                    emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.source,
                    device_source_str(r.source), r.detail);
        ++emitted;
    }
    json_append(out, "],\"emitted\":%u}\n", emitted);
    debug_server_send_line(out.c_str());
}

}  // namespace debug_cmd
