/*
 * Records timed hardware events into a fixed ring and writes them out as JSON. Recording takes the
 * next sequence number, stores the event with the current cycle, guest addresses and interrupt
 * registers in the slot given by that number modulo the ring size, and overwrites the oldest once
 * full. The dumps share one range calculation and one record formatter, and differ in whether they
 * write to a stream, a file or a caller's buffer. Sequence numbers start again at 0 after a clear.
 */
#include "diagnostics/event_ring.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/atomic_write.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/diag_services.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"

namespace {

EventRingRecord s_ring[kEventRingSize];
uint64_t s_seq = 0;

const char* kind_name(uint16_t kind)
{
    static const char* const kNames[] = {"NONE",    "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                         "DMA_DONE", "MODE",       "DMA_SCHED", "ENQ",        "DEQ"};
    // Kinds past the end of the table print as "NONE" rather than reading beyond it.
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "NONE";
}

const char* mode_name(uint8_t mode)
{
    switch (mode) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
    }
}

// Formats one record as a JSON object. With the widest values this stays under 300 characters, so
// the callers' 512-byte lines hold it whole.
int render(const EventRingRecord& r, char* out, size_t size)
{
    return std::snprintf(out, size,
                         "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                         "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                         "\"detail\":%u,\"aux\":\"0x%08X\"}",
                         (unsigned long long)r.seq, (unsigned long long)r.cycle, kind_name(r.kind), mode_name(r.mode),
                         r.pc, r.func, r.ovl, r.istat, r.imask, unsigned(r.detail), r.aux);
}

// Sequence number of the oldest of the last n records, limited to what the ring still holds. With
// 70000 recorded, n = 256 gives 69744 and n = 65536 gives 4464; with 100 recorded, n = 256 gives
// 0.
uint64_t first_of_last(uint64_t n)
{
    const uint64_t kept = s_seq < kEventRingSize ? s_seq : kEventRingSize;
    return s_seq - (n < kept ? n : kept);
}

}  // namespace

extern "C" {

// Stores just the low byte of detail but returns the full value, so a caller gets back what it
// passed in. Anything wider that must survive belongs in aux.
uint32_t event_ring_record_aux(int32_t kind, uint32_t detail, uint32_t aux)
{
    const uint64_t seq = s_seq++;
    // No overlay entries run in this build, so the mode is native or interpreted.
    s_ring[seq % kEventRingSize] = EventRingRecord{seq,
                                                   psx_get_cycle_count(),
                                                   g_debug_last_store_pc,
                                                   g_debug_current_func_addr,
                                                   0,
                                                   interrupts_get_stat(),
                                                   interrupts_get_mask(),
                                                   aux,
                                                   uint16_t(kind),
                                                   uint8_t(g_dirty_interp_active ? 3 : 1),
                                                   uint8_t(detail)};
    return detail;
}

// The plain recorders pass one value: its low byte is the detail, and the
// whole value (a resume PC, an I_STAT word) is kept in aux.
uint32_t event_ring_record(int32_t kind, int32_t detail)
{
    event_ring_record_aux(kind, uint32_t(detail), uint32_t(detail));
    return uint32_t(detail);
}

void event_ring_clear(void)
{
    s_seq = 0;
    std::memset(s_ring, 0, sizeof s_ring);
}

uint64_t event_ring_total(void) { return s_seq; }

long event_ring_dump_stream(std::FILE* file)
{
    if (!file) return -1;
    long written = 0;
    char line[512];
    std::fputc('[', file);
    for (uint64_t s = first_of_last(kEventRingSize); s < s_seq; ++s) {
        render(s_ring[s % kEventRingSize], line, sizeof line);
        std::fprintf(file, "%s%s", written ? ",\n" : "", line);
        ++written;
    }
    std::fputs("]\n", file);
    // The stream's error flag stays set once raised, so one test at the end covers the writes
    // above.
    return std::ferror(file) ? -1 : written;
}

// Builds the text in memory first and hands it to the atomic writer in one piece. Returns the
// number of records written.
long event_ring_dump_file(const char* path)
{
    char* data = nullptr;
    size_t size = 0;
    std::FILE* mem = open_memstream(&data, &size);
    if (!mem) return -1;
    const long n = event_ring_dump_stream(mem);
    // The pointer and size from open_memstream are dependable only after a flush or close, so this
    // must come before data is used.
    const bool closed = std::fclose(mem) == 0;
    const bool ok = n >= 0 && closed &&
                    psx::atomic_write_file(path && *path ? path : "event_ring.json", std::string_view(data, size),
                                           nullptr);
    // The buffer belongs to the caller of open_memstream and has to be freed on failure as well.
    std::free(data);
    return ok ? n : -1;
}

// Returns the length of the text, or 0 when the buffer is null or under 640 bytes. Records go out
// oldest first, so when space runs out the newest of the requested range are missing, while
// "total" still reports the full count.
int event_ring_dump_json(char* buffer, int size, int count)
{
    if (!buffer || size < 640) return 0;
    int at = std::snprintf(buffer, size_t(size), "{\"total\":%llu,\"events\":[", (unsigned long long)s_seq);
    char line[512];
    bool first = true;
    for (uint64_t s = first_of_last(count <= 0 ? 256 : uint64_t(count)); s < s_seq; ++s) {
        // Going on needs more than 600 free bytes, which covers a comma, a line of at most 511
        // characters and the closing "]}". The snprintf results can therefore be added to at
        // without a truncation check. With size 640 and a header of 21 characters, one record is
        // written and then the loop stops.
        if (at >= size - 600) break;
        render(s_ring[s % kEventRingSize], line, sizeof line);
        at += std::snprintf(buffer + at, size_t(size - at), "%s%s", first ? "" : ",", line);
        first = false;
    }
    at += std::snprintf(buffer + at, size_t(size - at), "]}");
    return at;
}

}  // extern "C"
