#pragma once
// The CD clock tape ("PSX-CD-RNG1"): random words recorded beforehand that the
// reference drive timing draws its jitter from, so a reference run repeats.
#include <cstdint>
#include <vector>

struct CdClockTape {
    std::vector<uint32_t> words;
    uint32_t count = 0;
    uint32_t cursor = 0;  // next word to use
    uint8_t identity[32] = {};
};

namespace cd_tape {
constexpr char MAGIC[16] = "PSX-CD-RNG1\0\0\0\0";
constexpr uint32_t HEADER_BYTES = 20;
constexpr uint32_t MAX_WORDS = 0x100000;
}  // namespace cd_tape

extern "C" {
// 1 after loading the file into tape; 0 with tape unchanged.
int cd_tape_load(CdClockTape* tape, const char* path);
// 1 when a saved position (identity, word count, cursor) describes tape or a prefix of it.
int cd_tape_identity_matches(const CdClockTape* tape, const uint8_t identity[32], uint32_t count, uint32_t cursor);
}

// Takes words from the cursor until one whose masked value is at most bound;
// false when the tape ran out first (the cursor then stands at the end).
bool cd_tape_draw(CdClockTape& tape, uint32_t mask, uint32_t bound, uint32_t& value);
