// libFuzzer target: manifests through the manifest reader, and the same bytes
// as a selections file through the store's loader.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "mods/mod_package_manager.h"

namespace fs = std::filesystem;

namespace {

const fs::path& work_dir()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("manifest_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(d / "pkg/data");
        // Files a manifest may name: an overlay payload and a derived-disc patch.
        std::ofstream(d / "pkg/data/p.bin", std::ios::binary) << "payload";
        std::ofstream(d / "pkg/p.vcdiff", std::ios::binary) << "patch";
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path manifest = work_dir() / "pkg/manifest.toml";
    {
        std::ofstream f(manifest, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    LumivaneV4::ModPackage package;
    std::string error;
    LumivaneV4::ModPackageManager::read_manifest(manifest, package, &error);

    LumivaneV4::ModPackageManager store(work_dir() / "pkg");
    fs::rename(manifest, work_dir() / "pkg/state.toml");
    if (store.load_state(&error)) store.effective_selections(nullptr, nullptr, nullptr);
    return 0;
}
