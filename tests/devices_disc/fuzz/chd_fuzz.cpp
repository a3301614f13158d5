// libFuzzer target: CHD files through the container (header, map, metadata, hunks) and the
// CD layout on top of it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/disc/chd_disc.h"
#include "runtime/disc/chd_file.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The process id keeps fuzzers running side by side from overwriting each other's file; within
    // one process each input truncates and reuses the same path.
    static const fs::path path = fs::temp_directory_path() / ("chd_fuzz_" + std::to_string(::getpid()) + ".chd");
    {
        // The inner scope closes the stream, so the bytes are flushed before the file is opened by
        // name below.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    PS1::ChdFile file;
    if (file.open(path.string()) == PS1::ChdError::None) {
        std::vector<uint8_t> hunk(file.hunk_bytes());
        // The cap of 64 bounds the time per input, since the hunk count comes from the fuzzed
        // file.
        for (uint32_t h = 0; h < file.hunk_count() && h < 64; ++h) file.read_hunk(h, hunk.data());
        std::string meta;
        file.get_metadata(PS1::chd_tag('C', 'H', 'T', '2'), 0, meta);
    }
    std::unique_ptr<PS1::CHDState> state;
    std::vector<PS1::CDTrack> tracks;
    // This opens the same file again by path, whether or not the container pass above succeeded.
    if (PS1::chd_open_disc(path.string(), state, tracks)) {
        uint8_t sector[2352];
        PS1::CHDTrackMode mode;
        for (uint32_t lba = 0; lba < state->total_frames && lba < 256; ++lba) PS1::read_chd_raw(*state, lba, sector, &mode);
    }
    return 0;
}
