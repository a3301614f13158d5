#pragma once
// The exported resident-pack interface for mods' native code.
#include <cstdint>

#include "mods/mod_resident_pack.h"

extern "C" {

typedef int (*PSXResidentDeriveFn)(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t size,
                                   uint32_t stock, void* user);

struct PSXResidentFileSpec {
    const char* path;
    uint32_t size;  // 0: any
    const char* sha256;
};

struct PSXResidentSpec {
    uint32_t struct_size;
    const char* title;
    const char* format;
    const PSXResidentFileSpec* files;
    uint32_t file_count;
    uint32_t require_stock;
    uint32_t max_file_bytes;  // 0: 737,280,000
    PSXResidentDeriveFn derive;
    void* user;
    uint32_t keep;  // 0: 3
};

struct PSXResidentGuestRange {
    uint32_t start;
    uint32_t end;
};

const PSXResidentPack* psx_resident_prepare(const PSXResidentSpec* spec);
int psx_resident_emit(PSXResidentSink* sink, uint32_t file, int32_t kind, const uint8_t* key, const uint8_t* data,
                      uint32_t size);

uint32_t psx_resident_file_count(const PSXResidentPack* pack);
const uint8_t* psx_resident_file(const PSXResidentPack* pack, uint32_t index, uint32_t* size, uint32_t* stored);
uint32_t psx_resident_file_lba(const PSXResidentPack* pack, uint32_t index);
uint32_t psx_resident_file_stock(const PSXResidentPack* pack, uint32_t index);
uint32_t psx_resident_modified_files(const PSXResidentPack* pack);
const uint8_t* psx_resident_find_lba(const PSXResidentPack* pack, uint32_t lba, uint32_t bytes, uint32_t* file);
uint32_t psx_resident_derived_count(const PSXResidentPack* pack);
const uint8_t* psx_resident_derived(const PSXResidentPack* pack, uint32_t index, uint32_t* file, int32_t* kind,
                                    uint8_t* key, uint32_t* size);
int psx_resident_guest_ranges_match(const PSXResidentGuestRange* ranges, uint32_t count, const char* sha256);
int psx_resident_status_json(char* buffer, int capacity);
void psx_resident_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, int served);
int psx_resident_events_json(char* buffer, int capacity, uint64_t frame_lo, uint64_t frame_hi, uint32_t max);
// Resident reads into the emulated drive: a ReadN run of count sectors (count x
// 2048 bytes in data) completed into guest RAM at destination (4-byte aligned),
// or one sector fed to the running read; 1 when the drive took it, else 0.
int32_t psx_mod_resident_cd_read(uint32_t destination, const uint8_t* data, int32_t first_lba, int32_t count);
int32_t psx_mod_resident_cd_sector(int32_t lba, const uint8_t* data);

}  // extern "C"
