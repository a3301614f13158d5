// libFuzzer target: cue sheets through the parser, path resolution and the reader's span layout.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/disc/disc_path_resolution.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir()
{
    // The static initialiser runs once per process, so the image files are written a single time
    // and only the sheet changes between inputs.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("cue_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(d);
        // Files the sheets may name: a raw image, a cooked image, an odd-sized one.
        std::ofstream(d / "a.bin", std::ios::binary) << std::string(20 * 2352, '\x01');
        std::ofstream(d / "b.iso", std::ios::binary) << std::string(40 * 2048, '\x02');
        // 3000 bytes is one 2352-byte sector plus 648, or one 2048-byte sector plus 952, so the
        // file ends mid-sector either way.
        std::ofstream(d / "c.img", std::ios::binary) << std::string(3000, '\x03');
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path cue = work_dir() / "f.cue";
    {
        // The stream must close before the parser reads the sheet by path, or buffered text could
        // be missing.
        std::ofstream f(cue, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const LumivaneV4::CueSheet sheet = LumivaneV4::parse_cue_sheet(cue);
    (void)sheet.usable();
    (void)sheet.data_file_index();
    (void)LumivaneV4::resolve_disc_path(cue);
    PS1::ISOReader reader;
    if (reader.Open(cue.string())) {
        uint8_t buf[2352];
        bool valid = false;
        const uint32_t n = reader.GetSectorCount();
        // The sectors tried include both ends, the middle and n itself, one past the last: n = 20
        // gives 0, 1, 16, 10, 19, 20. The test on n keeps n - 1 from wrapping when the count is
        // zero.
        for (uint32_t lba : {0u, 1u, 16u, n / 2, n ? n - 1 : 0u, n}) {
            reader.ReadSector(lba, buf);
            reader.ReadRawSector(lba, buf);
            reader.ReadSubChannelQ(lba, buf, &valid);
        }
    }
    return 0;
}
