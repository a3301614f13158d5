/*
 * Remembers what a guest function call did and replays it when the same call comes with the same
 * inputs. psx_datashard_enter looks for a shard with the same key, a0 to a3 and input bytes; a
 * match is applied in place of the call, otherwise a recording is armed. While g_ds_recording is
 * set, the shared record rec holds the flags of bytes read and written. psx_datashard_ret turns
 * them into a shard unless the recording was poisoned. There is one recording at a time.
 */
#include "runtime/cpu/data_shards.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_write.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"

using namespace data_shard;

// One recorded call. The bytes of all ranges lie back to back: after ranges {16, 4} and {64, 2},
// bytes 0 to 3 belong to the first and 4 to 5 to the second.
struct DataShard {
    uint32_t key = 0;
    uint32_t args[4] = {};
    uint32_t read_crc = 0;
    std::vector<uint32_t> read_ranges, write_ranges;  // {index, length} pairs
    std::vector<uint8_t> read_bytes, write_bytes;
    uint32_t regs[19] = {};  // r1-r15, r24, r25, HI, LO
    uint64_t cycles = 0;
    uint64_t hits = 0;
};

namespace {

struct Stats {
    uint64_t enters, replays, captures_armed, captures_ok, verify_fail, bytes_replayed, cyc_credited;
    uint32_t shards, last_key;
};

// The state at entry, kept because the function may change its argument registers before it
// returns.
struct Armed {
    CPUState* cpu = nullptr;
    uint32_t sp = 0, ra = 0, args[4] = {};
    uint64_t cyc0 = 0;
};

struct Shards {
    bool enabled = false;
    std::string folder;
    std::vector<std::unique_ptr<DataShard>> buckets[BUCKETS];  // front = newest
    uint32_t loaded_keys[MAX_LOADED_KEYS] = {};
    uint32_t loaded_n = 0;
    Armed armed;
    Stats stats{};
};
Shards d;

uint32_t bucket_of(uint32_t key) { return (key >> 2) & (BUCKETS - 1); }

uint32_t reg_at(const CPUState* cpu, int i)
{
    if (i < 15) return cpu->gpr[i + 1];
    if (i == 15) return cpu->gpr[24];
    if (i == 16) return cpu->gpr[25];
    return i == 17 ? cpu->hi : cpu->lo;
}
void set_reg(CPUState* cpu, int i, uint32_t v)
{
    if (i < 15) cpu->gpr[i + 1] = v;
    else if (i == 15) cpu->gpr[24] = v;
    else if (i == 16) cpu->gpr[25] = v;
    else if (i == 17) cpu->hi = v;
    else cpu->lo = v;
}

// Runs of set flags over the touched pages, in address order; a run crosses
// into the next page only when that page follows on and was touched too.
void build_ranges(const uint8_t* flags, std::vector<uint32_t>& ranges, std::vector<uint8_t>& bytes, bool from_live)
{
    // Sorting brings neighbouring pages together so that a run over a page edge stays whole: flags
    // at 0xFFE to 0x1001 give one range of length 4.
    std::sort(rec.pages, rec.pages + rec.npages);
    uint32_t start = 0, len = 0;
    auto close = [&] {
        if (len) ranges.push_back(start), ranges.push_back(len);
        len = 0;
    };
    for (uint32_t p = 0; p < rec.npages; ++p) {
        const uint32_t page = rec.pages[p];
        if (p && rec.pages[p - 1] + 1 != page) close();
        const uint32_t first = page << 12, end = std::min<uint32_t>(first + 4096, INDEX_SPACE);
        for (uint32_t i = first; i < end; ++i) {
            if (flags[i]) {
                if (!len) start = i;
                ++len;
            } else {
                close();
            }
        }
    }
    close();
    for (size_t r = 0; r < ranges.size(); r += 2)
        for (uint32_t i = 0; i < ranges[r + 1]; ++i) {
            const uint32_t index = ranges[r] + i;
            // Inputs come from the original bytes in the record, as the call may have overwritten
            // them since; outputs are the bytes now in memory.
            bytes.push_back(from_live ? live_byte(index) : rec.rd_orig[index]);
        }
}

// Compares live memory with the recorded inputs up to the first difference. A shard that read
// nothing matches on key and arguments alone.
bool inputs_match(const DataShard& s)
{
    size_t at = 0;
    for (size_t r = 0; r < s.read_ranges.size(); r += 2)
        for (uint32_t i = 0; i < s.read_ranges[r + 1]; ++i)
            if (live_byte(s.read_ranges[r] + i) != s.read_bytes[at++]) return false;
    return true;
}

// Puts the low byte first on any host: 0x12345678 goes out as 78 56 34 12.
void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

// The fixed part is 31 words, or 124 bytes: 8 of header, 4 arguments and 19 registers. The header
// carries the counts because the ranges and bytes after it vary in length.
void write_file(const DataShard& s)
{
    if (d.folder.empty()) return;
    std::string out;
    put32(out, FILE_MAGIC);
    put32(out, s.key);
    put32(out, uint32_t(s.cycles)), put32(out, uint32_t(s.cycles >> 32));
    put32(out, uint32_t(s.read_ranges.size() / 2)), put32(out, uint32_t(s.write_ranges.size() / 2));
    put32(out, uint32_t(s.read_bytes.size())), put32(out, uint32_t(s.write_bytes.size()));
    for (uint32_t a : s.args) put32(out, a);
    for (uint32_t r : s.regs) put32(out, r);
    for (uint32_t v : s.read_ranges) put32(out, v);
    out.append(s.read_bytes.begin(), s.read_bytes.end());
    for (uint32_t v : s.write_ranges) put32(out, v);
    out.append(s.write_bytes.begin(), s.write_bytes.end());
    char name[32];
    std::snprintf(name, sizeof name, "/%08X_%08X.dss", s.key, s.read_crc);
    std::error_code ec;
    std::filesystem::create_directories(d.folder, ec);
    // A shard that cannot be written stays in memory only.
    psx::atomic_write_file(d.folder + name, out, nullptr);
}

void end_recording()
{
    clear_touched();
    g_ds_recording = 0;
    d.armed = Armed{};
}

}  // namespace

extern "C" {

uint32_t g_ds_enabled = 0;

void ds_init(const char* root, const char* name)
{
    if (!root || !name) return;
    d.folder = std::string(root) + "/" + name + "/datashards";
}

void ds_set_enabled(int32_t on)
{
    d.enabled = on != 0;
    g_ds_enabled = d.enabled ? 1 : 0;
    if (!d.enabled && g_ds_recording) {
        if (rec.rd_flag) clear_touched();
        g_ds_recording = 0;
        d.armed = Armed{};
    }
}

int32_t ds_enabled(void) { return d.enabled ? 1 : 0; }

// The folder survives, so ds_init need not be called again, but replay stays off until
// ds_set_enabled turns it on.
void ds_reset(void)
{
    const std::string folder = d.folder;
    if (g_ds_recording && rec.rd_flag) clear_touched();
    g_ds_recording = 0;
    for (auto& b : d.buckets) b.clear();
    d = Shards{};
    d.folder = folder;
    g_ds_enabled = 0;
    rec.captures_poisoned = 0;
    rec.last_poison_key = 0;
    std::fill(std::begin(rec.poison_counts), std::end(rec.poison_counts), 0u);
}

// Returns 1 when the call was replayed and pc already holds the return address, so the caller must
// skip the function; 0 means run it.
int32_t psx_datashard_enter(CPUState* cpu, uint32_t key)
{
    if (!d.enabled || !cpu) return 0;
    ++d.stats.enters;
    d.stats.last_key = key;
    // Recordings do not nest. Another context, or the armed key coming again before its return was
    // seen, poisons the capture, and this call runs normally.
    if (g_ds_recording) {
        // A different function of the same context is part of the recorded call.
        if (cpu == d.armed.cpu && key != rec.armed_key) return 0;
        poison(POISON_STALE);
        return 0;
    }
    if (d.loaded_n < MAX_LOADED_KEYS && std::find(d.loaded_keys, d.loaded_keys + d.loaded_n, key) ==
                                            d.loaded_keys + d.loaded_n)
        d.loaded_keys[d.loaded_n++] = key;
    for (const auto& s : d.buckets[bucket_of(key)]) {
        if (s->key != key || !std::equal(s->args, s->args + 4, cpu->gpr + 4)) continue;
        if (!inputs_match(*s)) {
            // One key can have several shards for different memory contents, so a mismatch moves
            // on to the next.
            ++d.stats.verify_fail;
            continue;
        }
        ++s->hits;
        ++d.stats.replays;
        ds_apply(cpu, s.get());
        cpu->pc = cpu->gpr[31];
        return 1;
    }
    if (!maps_ready()) return 0;
    clear_touched();
    d.armed.cpu = cpu;
    rec.armed_key = key;
    d.armed.sp = cpu->gpr[29];
    d.armed.ra = cpu->gpr[31];
    std::copy(cpu->gpr + 4, cpu->gpr + 8, d.armed.args);
    d.armed.cyc0 = psx_get_cycle_count();
    g_ds_recording = 1;
    ++d.stats.captures_armed;
    return 0;
}

// A return belongs to the armed call only if context, sp and ra all equal those at entry; returns
// of functions called inside it are passed over.
void psx_datashard_ret(CPUState* cpu)
{
    if (!g_ds_recording || cpu != d.armed.cpu || cpu->gpr[29] != d.armed.sp || cpu->gpr[31] != d.armed.ra) return;
    g_ds_recording = 0;
    if (!rec.poisoned) {
        auto s = std::make_unique<DataShard>();
        s->key = rec.armed_key;
        std::copy(d.armed.args, d.armed.args + 4, s->args);
        build_ranges(rec.rd_flag, s->read_ranges, s->read_bytes, false);
        build_ranges(rec.wr_flag, s->write_ranges, s->write_bytes, true);
        s->read_crc = crc32_compute(s->read_bytes.data(), s->read_bytes.size());
        for (int i = 0; i < 19; ++i) s->regs[i] = reg_at(cpu, i);
        s->cycles = psx_get_cycle_count() - d.armed.cyc0;
        ++d.stats.captures_ok;
        ++d.stats.shards;
        write_file(*s);
        auto& bucket = d.buckets[bucket_of(s->key)];
        bucket.insert(bucket.begin(), std::move(s));
    }
    end_recording();
}

uint64_t ds_apply(CPUState* cpu, const DataShard* s)
{
    if (!cpu || !s) return 0;
    size_t at = 0;
    for (size_t r = 0; r < s->write_ranges.size(); r += 2) {
        const uint32_t index = s->write_ranges[r], len = s->write_ranges[r + 1];
        const bool ram = index < SCRATCH_BASE;
        // RAM index 0x1000 becomes 0x80001000, and SCRATCH_BASE + 0x10 becomes 0x1F800010.
        const uint32_t base = ram ? 0x80000000u + index : 0x1F800000u + (index - SCRATCH_BASE);
        for (uint32_t i = 0; i < len; ++i) psx_write_byte(base + i, s->write_bytes[at++]);
        // The replayed bytes may have replaced guest code, so the RAM range is reported.
        if (ram) dirty_ram_mark_executable_range(index, len);
    }
    d.stats.bytes_replayed += s->write_bytes.size();
    // Registers such as s0 to s7, sp and ra are not in a shard, since under the MIPS calling
    // convention a function hands them back unchanged.
    for (int i = 0; i < 19; ++i) set_reg(cpu, i, s->regs[i]);
    // The skipped call's time passes as it would have, interrupts landing at the return.
    for (uint64_t left = s->cycles; left;) {
        // With two and a half chunks left the loop runs three times, so interrupts are checked
        // along the way and not just once at the end.
        const uint32_t chunk = uint32_t(std::min<uint64_t>(left, REPLAY_CHUNK));
        psx_advance_cycles(chunk);
        left -= chunk;
        psx_check_interrupts_at(cpu, cpu->gpr[31]);
    }
    d.stats.cyc_credited += s->cycles;
    return s->cycles;
}

// Writes the fields without outer braces. As with snprintf, the result is the wanted length and
// can exceed the buffer when the text was cut.
int32_t ds_stats_json(char* buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    return std::snprintf(
        buf, size_t(size),
        "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
        "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
        "\"recording\":%u,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
        "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        d.enabled ? 1 : 0, u(d.stats.enters), u(d.stats.replays), u(d.stats.captures_armed), u(d.stats.captures_ok),
        u(rec.captures_poisoned), u(d.stats.verify_fail), d.stats.shards, u(d.stats.bytes_replayed),
        u(d.stats.cyc_credited), g_ds_recording ? 1u : 0u, d.stats.last_key, rec.last_poison_key,
        rec.poison_counts[POISON_MMIO], rec.poison_counts[POISON_DMA], rec.poison_counts[POISON_THREAD],
        rec.poison_counts[POISON_BUDGET], rec.poison_counts[POISON_STALE]);
}

}  // extern "C"
