#pragma once
// The CD view of a CHD file: track metadata, the LBA map with inserted pregaps, and a one-hunk cache.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/disc/chd_file.h"
#include "runtime/disc/chd_prefetch.h"
#include "runtime/disc/disc_image_reader.h"

namespace PS1 {

// The TYPE word of CHD track metadata.
enum class CHDTrackMode : uint32_t {
    Mode1 = 0,
    Mode1Raw = 1,
    Mode2 = 2,
    Mode2Form1 = 3,
    Mode2Form2 = 4,
    Mode2FormMix = 5,
    Mode2Raw = 6,
    Audio = 7,
};

struct CHDSpan {
    uint32_t first_lba = 0;
    uint32_t count = 0;
    uint64_t chd_frame = 0;
    CHDTrackMode mode = CHDTrackMode::Mode1;
    bool has_data = false;  // false: an inserted pregap that reads as zeros
};

struct CHDState {
    ChdFile file;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int32_t cached_hunk = -1;
    uint32_t total_frames = 0;
    std::vector<uint8_t> hunk;
    std::vector<CHDSpan> spans;
    std::unique_ptr<ChdPrefetcher> prefetch;
};

constexpr uint32_t kChdFrameBytes = 2448;

// Opens the CHD and lays out its tracks; false leaves `state` and `tracks` empty.
// Sequential reads decode ahead on `workers` threads (0: all on the reader's).
bool chd_open_disc(const std::string& path, std::unique_ptr<CHDState>& state, std::vector<CDTrack>& tracks,
                   unsigned workers = ChdPrefetcher::default_workers());
bool read_chd_raw(CHDState& state, uint32_t lba, uint8_t* dest, CHDTrackMode* mode);
uint32_t chd_cooked_offset(CHDTrackMode mode);

}  // namespace PS1
