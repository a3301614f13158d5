#pragma once
// Data shards: one call of a guest function memoised. The first call with
// given arguments and input bytes is recorded; a later call with the same
// entry, arguments and inputs stores the recorded outputs, sets the returned
// registers, charges the cycles and skips the function.
#include <cstdint>

struct CPUState;

extern "C" {

struct DataShard;

// Cache folder "<root>/<name>/datashards"; nothing when either is null.
void ds_init(const char* root, const char* name);
void ds_set_enabled(int32_t on);
int32_t ds_enabled(void);
extern uint32_t g_ds_enabled;
// 1 when the call was replayed (cpu->pc is then r31), else 0.
int32_t psx_datashard_enter(CPUState* cpu, uint32_t key);
void psx_datashard_ret(CPUState* cpu);
uint64_t ds_apply(CPUState* cpu, const DataShard* shard);
// The statistics as JSON members without braces; the formatted length.
int32_t ds_stats_json(char* buf, int32_t size);
// Forgets every shard and the statistics (a new session).
void ds_reset(void);

}  // extern "C"

namespace data_shard {
constexpr uint32_t FILE_MAGIC = 0x31534450;  // "PDS1"
constexpr uint32_t BUCKETS = 64;
constexpr uint32_t MAX_LOADED_KEYS = 256;
constexpr uint32_t REPLAY_CHUNK = 2048;
}  // namespace data_shard
