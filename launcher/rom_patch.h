#pragma once
// Applies IPS, IPS32 and BPS patches held in memory to a ROM held in memory.
// Results are new malloc'd buffers that the caller frees; a refused patch
// leaves the outputs unchanged.
#include <cstddef>
#include <cstdint>

// 0 none, 1 IPS, 2 IPS32, 3 BPS.
int ips_detect_format(const uint8_t* patch, size_t patch_len);

int rom_patch_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
                    size_t* out_len);
int ips_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len);
int bps_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len);

// Enlarges *buffer to hold `needed` bytes (doubling); 0 when allocation fails.
int ips_grow(uint8_t** buffer, size_t* capacity, size_t needed);
// A BPS variable-length number; 0 when it runs past `usable` or does not fit.
int bps_read_number(const uint8_t* patch, size_t usable, size_t* pos, uint64_t* value);
