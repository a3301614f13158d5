// libFuzzer target: archives through the ZIP reader, its DEFLATE decoder and
// the installer; the raw bytes also go straight to the decoder.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "mods/mod_inflate.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_zip.h"

namespace fs = std::filesystem;

namespace {

// The static is built by its lambda on the first call, so the folder is made once per process and
// reused for later inputs; the process id in its name keeps parallel fuzzing processes out of each
// other's files.
const fs::path& work_dir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("zip_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LumivaneV4::InflateSink ignore = [](const uint8_t*, size_t) { return true; };
    // The decoder gets the input first and without a ZIP around it, so inputs that fail as
    // archives still exercise it. Its sink drops the output and asks for more.
    LumivaneV4::inflate_deflate(data, size, 1u << 16, ignore, 4096);

    const fs::path file = work_dir() / "a.psxmod";
    {
        // The braces close the stream, which flushes the bytes before the archive is opened below.
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    LumivaneV4::ZipFile archive;
    std::vector<LumivaneV4::ZipEntry> entries;
    std::string error;
    if (!archive.open(file, &error) || !LumivaneV4::zip_read_directory(archive, entries, &error)) return 0;
    LumivaneV4::ByteBuffer payload;
    for (const LumivaneV4::ZipEntry& e : entries)
        if (!e.directory) LumivaneV4::zip_entry_extract(archive, e, ignore, payload, &error);

    LumivaneV4::ModPackageManager store(work_dir() / "mods");
    store.install_archive(file, nullptr, nullptr, &error);
    std::error_code ec;
    // Clearing the store keeps one input's install from changing the next run's outcome; the
    // error_code overload reports a failed removal without throwing.
    fs::remove_all(work_dir() / "mods", ec);
    return 0;
}
