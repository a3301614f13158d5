#pragma once
// How guest control re-enters native code: the publish ring (PCs handed back
// to execution, and whether native code starts there) and the segment-miss
// ring (dispatches that missed native code only through another segment alias).
#include <cstdint>

extern "C" {

struct PublishRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t site;
    uint32_t address;
    uint32_t value;
    uint32_t dispatchable;
};

struct SegmentMissRecord {
    uint64_t seq;
    uint32_t pc;
    uint32_t home;
    uint32_t ra;
    uint32_t sp;
    uint32_t frame;
    uint32_t kind;
};

constexpr uint64_t kPublishRingSize = 1024;
constexpr uint64_t kSegmentMissRingSize = 4096;
constexpr uint32_t kSegmentMissUniqueSlots = 1024;

typedef int (*NativeEntryTest)(uint32_t pc);

uint32_t psx_publish_note(int32_t site, uint32_t address, uint32_t value);
uint64_t psx_publish_seq(void);
int psx_publish_get(uint64_t index, PublishRecord* out);
int psx_publish_last_for(uint32_t address, PublishRecord* out);
const char* psx_publish_site_name(uint32_t site);

void psx_segment_miss_record_kind(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind);
void psx_segment_miss_record(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame);
uint32_t psx_segment_miss_home(uint32_t pc, NativeEntryTest test);
uint32_t psx_segment_miss_note(uint32_t pc, NativeEntryTest test, uint32_t ra, uint32_t sp, uint32_t frame);
uint64_t psx_segment_miss_total(void);
uint32_t psx_segment_miss_unique(void);
SegmentMissRecord psx_segment_miss_get(uint64_t index);
const char* psx_segment_miss_kind_name(uint32_t kind);
int psx_segment_miss_summary(uint32_t* pcs, uint32_t* homes, uint64_t* counts, uint32_t* kinds, int n);
void psx_segment_miss_reset(void);

}  // extern "C"
