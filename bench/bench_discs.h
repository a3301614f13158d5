#pragma once
// A raw Mode 2 disc image whose sectors carry text-like data, its cue sheet,
// and a CHD made from it by chdman with its default codecs; built once per
// benchmark run in a temporary folder.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/disc/cd_sector.h"

namespace bench_disc {

namespace fs = std::filesystem;
inline constexpr uint32_t kSectors = 3000;  // about 7 MB of raw sectors

struct DiscImages {
    fs::path dir, cue, chd;
    bool have_chd = false;
    DiscImages()
    {
        dir = fs::temp_directory_path() / ("disc_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        cue = dir / "bench.cue";
        chd = dir / "bench.chd";
        std::ofstream bin(dir / "bench.bin", std::ios::binary);
        std::vector<uint8_t> s(2352);
        uint32_t x = 12345;
        for (uint32_t lba = 0; lba < kSectors; ++lba) {
            std::memcpy(s.data(), PS1::kCdSyncPattern, 12);
            const uint32_t t = lba + 150;
            s[12] = static_cast<uint8_t>(t / 4500 / 10 * 16 + t / 4500 % 10);
            s[13] = static_cast<uint8_t>((t / 75 % 60) / 10 * 16 + (t / 75 % 60) % 10);
            s[14] = static_cast<uint8_t>((t % 75) / 10 * 16 + (t % 75) % 10);
            s[15] = 2;
            for (uint32_t i = 16; i < 2352; ++i) {
                x = x * 1103515245u + 12345u;
                s[i] = static_cast<uint8_t>('a' + (x >> 16) % 16);
            }
            bin.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
        }
        bin.close();
        std::ofstream(cue) << "FILE \"bench.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
        const std::string cmd = "chdman createcd -f -i '" + cue.string() + "' -o '" + chd.string() + "' >/dev/null 2>&1";
        have_chd = std::system(cmd.c_str()) == 0;
    }
    ~DiscImages()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

inline const DiscImages& images()
{
    static const DiscImages d;
    return d;
}

}  // namespace bench_disc
