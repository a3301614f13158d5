/*
 * Turns a BIOS name or a remembered setting into a file on disk, and recognises a BIOS by its
 * contents. The name search tries the path as given, then files with the same model token, then
 * folders from the executable upward; its result may still not exist, so callers check it.
 * Recognition reads the file under a size cap and compares size and CRC32 with the registered
 * backends. The retail search joins both ideas: fixed names find candidates and the contents
 * decide.
 */
#include "launcher/bios_paths.h"

#include <cctype>
#include <fstream>
#include <vector>

#include "config/config_values.h"
#include "config/settings_paths.h"
#include "launcher/launch_state.h"
#include "launcher/runtime_paths.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/disc/disc_files.h"
#include "runtime/native/code_modules.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {


// Returns the first match in directory order, which is unspecified, so with several matching files
// any of them may win.
fs::path scan_folder(const fs::path& dir, const std::string& token)
{
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return {};
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, which controls the loop: one unreadable entry is passed over
        // instead of ending the scan.
        std::error_code sec;
        if (fs::is_regular_file(it->path(), sec) && bios_name_matches(it->path(), token)) return it->path();
    }
    return {};
}

}  // namespace

std::string bios_model_token(const fs::path& file)
{
    std::string stem = file.stem().string();
    // Keeps what follows the last dash: "scph-5500.bin" gives "5500", while "SCPH1001.BIN" has no
    // dash and gives "SCPH1001". The two spellings of one model therefore do not match each other.
    if (const size_t dash = stem.rfind('-'); dash != std::string::npos) stem = stem.substr(dash + 1);
    return PS1::ascii_upper(stem);
}

bool bios_name_matches(const fs::path& file, const std::string& token)
{
    // A name ending in a dash yields an empty token, which must not match other such names.
    if (token.empty()) return false;
    const std::string ext = lower_ascii(file.extension().string());
    if (ext != ".bin" && ext != ".rom") return false;
    return bios_model_token(file) == PS1::ascii_upper(token);
}

fs::path resolve_bios_rom(const fs::path& path)
{
    if (path.empty()) return path;
    std::error_code ec;
    // A folder is not accepted as a ROM and goes on to the token search, like a missing file.
    if (fs::exists(path, ec) && !fs::is_directory(path, ec)) return path;
    const std::string token = bios_model_token(path);
    if (fs::path hit = scan_folder(path.parent_path(), token); !hit.empty()) return hit;
    if (fs::path hit = scan_folder(path.parent_path() / "bios", token); !hit.empty()) return hit;
    // The unchanged path signals that nothing was found; resolve_bios_path compares against its
    // input to see this.
    return path;
}

}  // namespace LumivaneV4

namespace launcher {

namespace {

constexpr uint32_t kRetailBiosBytes = 524288;
constexpr uint32_t kScph1001Crc = 0x37157331u;
// Several spellings are tried because file names are case-sensitive on some systems.
const char* const kRetailNames[] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN", "scph-1001.bin"};
// Tried in this order at each level; the empty entry is the folder itself.
const char* const kSubdirs[] = {"bios", "", "system", "firmware", "lumivane/bios", "lumivane-v4/bios"};

bool exists_quietly(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path absolute_or(const fs::path& p)
{
    std::error_code ec;
    const fs::path abs = LumivaneV4::host_absolute(p, ec);
    return ec ? p : abs;
}

// Larger than any BIOS dump; a file past it is refused before it is read.
constexpr uint64_t kBiosReadCap = 16u << 20;

bool read_whole(const fs::path& path, std::vector<uint8_t>& bytes, uint64_t* size)
{
    uint64_t n = 0;
    if (psx::regular_file_size(path, n, nullptr) != psx::FileReadStatus::Ok) return false;
    // Reported before the limits are applied, so a caller can name the size of a file that was
    // refused. After a full read the actual byte count replaces it.
    if (size) *size = n;
    if (n == 0 || n > kBiosReadCap) return false;
    if (psx::read_file_bounded(path, kBiosReadCap, bytes, nullptr) != psx::FileReadStatus::Ok) return false;
    if (size) *size = bytes.size();
    return !bytes.empty();
}

bool qualifies_as_retail(const fs::path& candidate)
{
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return false;
    // With no registry to compare against, the fixed size and CRC decide alone.
    if (psx_bios_registry_count == 0) {
        std::vector<uint8_t> bytes;
        uint64_t size = 0;
        return read_whole(candidate, bytes, &size) && size == kRetailBiosBytes &&
               crc32_compute(bytes.data(), bytes.size()) == kScph1001Crc;
    }
    uint32_t crc = 0;
    uint64_t size = 0;
    // A match with the bundled image does not count, since this search is for the player's own
    // dump.
    if (const BiosBackend* b = bios_backend_for_file(candidate, &crc, &size))
        return b->image && b != psx_bios_bundled();
    // No backend is linked in for this file, but it still qualifies if a module can be built here
    // and its CRC and size are known.
    return size > 0 && !s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str()) &&
           psx_bios_module_known_id(crc, uint32_t(size)) != nullptr;
}

}  // namespace

fs::path read_cached_path(const char* argv0, const std::string& file_name)
{
    std::istringstream in = psx::bounded_stream(sidecar_cfg_path(argv0, file_name));
    if (!in) return {};
    std::string line;
    // Only the first line counts. Trailing carriage returns are stripped so that a file with
    // Windows line endings gives the same path.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return {};
    return anchor_on_exe_dir(argv0, line);
}

bool write_cached_path(const char* argv0, const std::string& file_name, const fs::path& path)
{
    const fs::path dir = exe_dir_from_argv(argv0);
    std::string line;
    // An empty path writes a bare newline, which read_cached_path returns as empty, so this is how
    // a remembered choice is cleared.
    if (!path.empty()) {
        const fs::path abs = absolute_or(path);
        // Expressed against the executable's folder because read_cached_path anchors the line
        // there again; the two must change together.
        line = LumivaneV4::relative_to_folder(abs, absolute_or(dir), {}).string();
    }
    // Replaced whole through a sibling, so a crash mid-write never leaves a cut path.
    return psx::atomic_write_file(dir / file_name, line + "\n", nullptr);
}

fs::path resolve_bios_path(const char* name, const char* argv0)
{
    if (!name || !name[0]) return {};
    const fs::path n(name);
    if (exists_quietly(n)) return absolute_or(n);
    // A changed path means that a file with the same token was found near the name as given.
    if (const fs::path rom = LumivaneV4::resolve_bios_rom(n); rom != n) return absolute_or(rom);
    // A rooted name cannot be joined to other folders in a useful way, so it is returned even
    // though it does not exist.
    if (n.has_root_directory()) return n;
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    if (const fs::path dir = find_upward(exe_dir, n); !dir.empty()) return dir / n;
    // find_upward has already looked for the exact name; this second climb accepts files that
    // match by token, from the executable's folder up to the root.
    for (fs::path dir = absolute_or(exe_dir);;) {
        const fs::path candidate = dir / n;
        const fs::path rom = LumivaneV4::resolve_bios_rom(candidate);
        if (rom != candidate && exists_quietly(rom)) return rom;
        const fs::path parent = dir.parent_path();
        // At the root the parent equals the folder itself, and without this test the loop would
        // not end.
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }
    const fs::path nested = fs::path("lumivane-v4") / n;
    if (const fs::path dir = find_upward(exe_dir, nested); !dir.empty()) return dir / nested;
    return n;
}

const BiosBackend* bios_backend_for_file(const fs::path& path, uint32_t* crc32, uint64_t* size)
{
    std::vector<uint8_t> bytes;
    // On failure `crc32` is left as the caller set it, so callers start it at a known value.
    if (!read_whole(path, bytes, size)) return nullptr;
    return bios_backend_for_bytes(bytes.data(), bytes.size(), crc32);
}

const BiosBackend* bios_backend_for_bytes(const void* bytes, uint64_t size, uint32_t* crc32)
{
    const uint32_t crc = crc32_compute(bytes, size_t(size));
    // Written even when no backend matches; validate_bios_for_launch needs it for the module
    // lookup and its message.
    if (crc32) *crc32 = crc;
    for (int32_t i = 0; i < psx_bios_registry_count && i < PSX_BIOS_REGISTRY_MAX; ++i) {
        const BiosBackend* b = psx_bios_registry[i];
        // Both size and CRC must agree, and entries without an image are passed over.
        if (b && b->image && b->image->size == size && b->image->crc32 == crc) return b;
    }
    return nullptr;
}

bool read_bios_image(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error)
{
    std::string why;
    const psx::FileReadStatus read = psx::read_file_bounded(path, kBiosReadCap, bytes, &why);
    if (read == psx::FileReadStatus::Missing) {
        error = "cannot open BIOS file: " + path.string();
        return false;
    }
    if (read != psx::FileReadStatus::Ok) {
        error = "cannot use BIOS file: " + why;
        return false;
    }
    // A longer file loads its first 512 KiB, as the console's ROM socket would.
    if (bytes.size() < psxmem::BIOS_SIZE) {
        error = "BIOS file " + path.string() + " is " + std::to_string(bytes.size()) + " bytes (expected " +
                std::to_string(psxmem::BIOS_SIZE) + ")";
        // Emptied so that a caller cannot go on with a short image.
        bytes.clear();
        return false;
    }
    return true;
}

fs::path discover_retail_bios_near(const char* argv0)
{
    fs::path base = exe_dir_from_argv(argv0);
    if (base.empty()) return {};
    base = absolute_or(base);
    for (;;) {
        for (const char* sub : kSubdirs) {
            const fs::path dir = sub[0] ? base / sub : base;
            for (const char* name : kRetailNames) {
                const fs::path candidate = dir / name;
                // A file with a fitting name but other contents is passed over and the search goes
                // on, so the nearest qualifying file wins.
                if (!qualifies_as_retail(candidate)) continue;
                std::error_code ec;
                // Resolves links and dot segments; if that fails, the absolute form is returned
                // instead.
                const fs::path canonical = fs::weakly_canonical(candidate, ec);
                return ec ? absolute_or(candidate) : canonical;
            }
        }
        const fs::path parent = base.parent_path();
        if (parent.empty() || parent == base) return {};
        base = parent;
    }
}

}  // namespace launcher
