// Installing a resolved plan: every promise the plan makes about the disc is
// proven (texture folders, stock bytes under overlays, the derived disc in
// the cache) before it replaces the committed plan.
#include "mods/mod_plan_install.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "mods/mod_function_overrides.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_runtime_state.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/disc/disc_image_reader.h"
#include "mods/mod_values.h"

// Handed to posix_spawn so that the decoder inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Always returns false so that callers can report and fail in one return statement. A null error
// pointer simply discards the message.
bool set_error(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

std::string lowered_extension(const fs::path& path)
{
    std::string ext = path.extension().string();
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

std::string digest_text(PsxSha256Ctx& ctx)
{
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    return hex_text(out, sizeof out);
}

bool chd_range_digest(const fs::path& disc_path, const ModResolution::Overlay& o, std::string& digest,
                      std::string* error)
{
    PS1::ISOReader reader;
    if (!reader.Open(disc_path.string())) return set_error(error, "cannot open stock CHD range: " + disc_path.string());
    const bool raw = o.target == ModPatchTarget::DiscRaw;
    // The target decides how o.offset is counted: in whole raw sectors or in the user data alone,
    // so the same offset means different places on the disc.
    const uint64_t size = raw ? PS1::kRawSectorBytes : PS1::kCookedSectorBytes;
    std::vector<uint8_t> sector(PS1::kRawSectorBytes);
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    // Only the length of the overlay's bytes is used. What gets hashed is the stock content they
    // would cover.
    uint64_t position = o.offset, remaining = o.bytes.size();
    while (remaining) {
        // In 2048-byte sectors, 3000 bytes at offset 5000 begin in sector 2 at byte 904. The first
        // pass hashes 1144 bytes up to the sector end, and the second hashes the other 1856 from
        // the start of sector 3.
        const uint64_t lba = position / size, start = position % size;
        if (lba >= reader.GetSectorCount()) return set_error(error, "overlay expected range exceeds stock CHD");
        const bool ok = raw ? reader.ReadRawSector(uint32_t(lba), sector.data())
                            : reader.ReadSector(uint32_t(lba), sector.data());
        if (!ok) return set_error(error, "cannot decode stock CHD overlay range");
        const uint64_t n = std::min(size - start, remaining);
        psx_sha256_update(&ctx, sector.data() + start, size_t(n));
        position += n;
        remaining -= n;
    }
    digest = digest_text(ctx);
    return true;
}

bool hash_file(const fs::path& path, std::string& digest, std::string* error)
{
    return mod_runtime_content_sha256(path, digest, error);
}

// The cached image is trusted only when its content is the plan's output.
bool cached_disc_matches(const fs::path& path, const ModResolution::DerivedDisc& d)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const uintmax_t size = fs::file_size(path, ec);
    // The size is compared first because it is cheap, and a wrong length saves hashing a whole
    // disc image.
    if (ec || size != d.output_size) return false;
    std::string digest;
    return hash_file(path, digest, nullptr) && digest == d.output_sha256;
}

// Checks presence and size only. derived_disc hashes the file right afterwards, which lets it
// report a wrong size and a wrong checksum separately.
bool valid_cached_disc(const fs::path& path, const ModResolution::DerivedDisc& d)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const uintmax_t size = fs::file_size(path, ec);
    return !ec && size == d.output_size;
}

// The plan's derived disc in the cache, built when missing; empty without one.
bool derived_disc(const ModResolution& plan, fs::path& result)
{
    RuntimeMods& r = mod_runtime_state();
    result.clear();
    if (plan.derived_discs.empty()) return true;
    // Only the first entry is used; check_plan reports an error when there is more than one.
    const ModResolution::DerivedDisc& d = plan.derived_discs.front();
    std::string digest;
    // The patch must match the plan's hash before the decoder is given it. The digest variable is
    // used again for the finished image.
    if (!hash_file(d.patch_path, digest, &r.last_error) || digest != d.patch_sha256) {
        r.last_error = d.package + ": derived-disc patch checksum failed";
        return false;
    }
    // The fingerprint names the cached image: a netplay plan carries the title's own text there.
    if (!plain_path_component(plan.fingerprint)) {
        r.last_error = "derived-disc cache name is not a plain file name";
        return false;
    }
    const fs::path cache = r.manager.root / "cache";
    const fs::path cached = cache / (plan.fingerprint + ".bin");
    std::error_code ec;
    // A matching image is used at once, so neither the decoder nor the source disc is needed then.
    // One that does not match stays in place until the rebuilt image is ready to replace it.
    if (fs::exists(cached, ec)) {
        if (cached_disc_matches(cached, d)) {
            result = cached;
            return true;
        }
        std::printf("lumivane: cached derived disc %s does not match its plan; rebuilding\n", cached.c_str());
    }
    fs::create_directories(cache, ec);
    if (ec) {
        r.last_error = "cannot create derived-disc cache: " + ec.message();
        return false;
    }
    bool found = false;
    const fs::path decoder = xdelta3_decoder_path(r.manager.root, &found);
    if (!found) {
        r.last_error = "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string();
        return false;
    }
    const fs::path source = raw_image_path(r.disc_path, &r.last_error);
    if (source.empty()) return false;
    // The process id keeps two running instances from writing the same file. The temporary file
    // sits in the cache folder itself, so the later rename stays within one directory.
    const fs::path temporary = cache / (plan.fingerprint + ".tmp." + std::to_string(getpid()));
    // Clears a leftover from an earlier run; it is normal for there to be none, so the result is
    // not examined.
    fs::remove(temporary, ec);
    std::printf("lumivane: building derived disc for %s...\n", d.package.c_str());
    // Flushed so that the message shows before the decoder blocks this thread.
    std::fflush(stdout);
    if (!run_xdelta_decode(decoder, source, d.patch_path, temporary, &r.last_error)) {
        fs::remove(temporary, ec);
        return false;
    }
    if (!valid_cached_disc(temporary, d)) {
        fs::remove(temporary, ec);
        r.last_error = d.package + ": derived disc has the wrong output size";
        return false;
    }
    // The image is published only after its content hash matches, so the final name is not given
    // to a partial or wrong build.
    if (!hash_file(temporary, digest, nullptr) || digest != d.output_sha256) {
        fs::remove(temporary, ec);
        r.last_error = d.package + ": derived disc checksum failed";
        return false;
    }
    // If the plain rename fails, the old image is removed and the rename is tried once more.
    fs::rename(temporary, cached, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(cached, ignored);
        ec.clear();
        fs::rename(temporary, cached, ec);
    }
    if (ec) {
        fs::remove(temporary, ec);
        r.last_error = "cannot publish derived-disc cache: " + ec.message();
        return false;
    }
    std::printf("lumivane: cached derived disc %s\n", cached.c_str());
    result = cached;
    return true;
}

bool executable_file(const fs::path& path)
{
    std::error_code ec;
    // The regular-file test is needed as well, because directories can also carry execute
    // permission.
    return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

fs::path raw_image_path(const fs::path& disc_path, std::string* error)
{
    // Anything but a cue sheet is taken to be the image itself. For a sheet the result is the
    // first usable FILE entry, and an empty path means failure.
    if (lowered_extension(disc_path) != ".cue") return disc_path;
    std::istringstream sheet = psx::bounded_stream(disc_path);
    if (!sheet) {
        set_error(error, "cannot open disc CUE: " + disc_path.string());
        return {};
    }
    std::string line;
    while (std::getline(sheet, line)) {
        // getline leaves the carriage return of CRLF sheets in place, and it would otherwise end
        // up in an unquoted name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.size() - i < 4) continue;
        std::string word = line.substr(i, 4);
        for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (word != "FILE") continue;
        i = line.find_first_not_of(" \t", i + 4);
        if (i == std::string::npos) continue;
        std::string name;
        // FILE "My Disc.bin" BINARY gives My Disc.bin, while an unquoted name ends at the first
        // blank. An entry whose closing quote is absent is skipped and the search goes on.
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string::npos) continue;
            name = line.substr(i + 1, close - i - 1);
        } else {
            const size_t end = line.find_first_of(" \t", i);
            name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
        }
        // Names in the sheet are relative to the folder of the sheet, not to the current
        // directory.
        return (disc_path.parent_path() / name).lexically_normal();
    }
    set_error(error, "disc CUE has no source file: " + disc_path.string());
    return {};
}

bool stock_overlay_digest(const fs::path& disc_path, const ModResolution::Overlay& o, std::string& digest,
                          std::string* error)
{
    // A CHD is compressed, so its ranges must be read through the disc reader instead of by file
    // offset.
    if (lowered_extension(disc_path) == ".chd") return chd_range_digest(disc_path, o, digest, error);
    const fs::path image = raw_image_path(disc_path, error);
    if (image.empty()) return false;
    std::ifstream in;
    if (psx::check_readable_file(image, true, nullptr) == psx::FileReadStatus::Ok) in.open(image, std::ios::binary);
    if (!in.is_open()) return set_error(error, "cannot open stock image range: " + image.string());
    in.seekg(0, std::ios::end);
    const std::streamoff file_size = in.tellg();
    if (file_size < 0) return set_error(error, "cannot size stock image: " + image.string());
    bool raw_sectors = false;
    const bool user = o.target == ModPatchTarget::DiscUser;
    // Sector geometry matters only for user-data offsets; a raw offset is used directly as a
    // position in the file.
    if (user && !PS1::ISOReader::FirstFileIsRaw(disc_path.string(), &raw_sectors))
        return set_error(error, "cannot determine stock image sector geometry: " + disc_path.string());
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<char> chunk_bytes(PS1::kCookedSectorBytes);
    uint64_t position = o.offset, remaining = o.bytes.size();
    while (remaining) {
        uint64_t file_offset = position, chunk = remaining;
        if (user && raw_sectors) {
            // A user offset skips the non-data parts of raw sectors. With 2352-byte raw sectors,
            // offset 5000 is byte 904 of sector 2, so the file offset is 904 + 2 * 2352 + 24 =
            // 5632. The chunk is cut at 1144 bytes, since user data is not contiguous beyond the
            // sector.
            const uint64_t in_sector = position & 0x7FF;
            file_offset = in_sector + (position >> 11) * PS1::kRawSectorBytes + 24;
            chunk = std::min<uint64_t>(PS1::kCookedSectorBytes - in_sector, remaining);
        }
        // Also limits the contiguous case to the size of chunk_bytes.
        chunk = std::min<uint64_t>(chunk, PS1::kCookedSectorBytes);
        // The offset is compared before subtracting, so the unsigned difference cannot wrap.
        if (file_offset > uint64_t(file_size) || uint64_t(file_size) - file_offset < chunk)
            return set_error(error, "overlay expected range exceeds stock image");
        // seekg does nothing on a stream in a failed state, so the flags are reset before each
        // seek.
        in.clear();
        in.seekg(std::streamoff(file_offset));
        if (!in.read(chunk_bytes.data(), std::streamsize(chunk)))
            return set_error(error, "cannot read stock image overlay range");
        psx_sha256_update(&ctx, chunk_bytes.data(), size_t(chunk));
        position += chunk;
        remaining -= chunk;
    }
    digest = digest_text(ctx);
    return true;
}

fs::path xdelta3_decoder_path(const fs::path& mods_root, bool* found)
{
    // The search order is the environment variable, this location next to the mods folder, then
    // PATH. found is written without a test, so it must not be null.
    const fs::path beside = mods_root.parent_path() / "xdelta3";
    *found = true;
    // A configured path is final: if it is not executable, found is false and the other places are
    // not tried. The path is still returned so the error can name it. An empty variable counts as
    // unset.
    if (const char* configured = std::getenv("LUMIVANE_XDELTA3"); configured && *configured) {
        *found = executable_file(configured);
        return configured;
    }
    if (executable_file(beside)) return beside;
    if (const char* path = std::getenv("PATH")) {
        const std::string dirs = path;
        for (size_t start = 0; start <= dirs.size();) {
            // find returns npos for the last entry, and min turns that into the end of the string.
            // The loop then stops because start becomes one past it.
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string dir = dirs.substr(start, end - start);
            // Empty and relative entries are skipped, since they would depend on the current
            // directory. For /usr/bin::tools only /usr/bin is searched.
            if (!dir.empty() && fs::path(dir).is_absolute() && executable_file(fs::path(dir) / "xdelta3"))
                return fs::path(dir) / "xdelta3";
            start = end + 1;
        }
    }
    *found = false;
    return beside;
}

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch,
                       const fs::path& output, std::string* error, int timeout_ms)
{
    // The -n option turns off the decoder's own checksum test, so the caller must verify the
    // output, as derived_disc does. The strings must outlive argv, which points into them.
    const std::string args[] = {decoder.string(), "-f", "-n", "-d", "-s", source.string(), patch.string(),
                                output.string()};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    // No shell is involved, so paths with spaces need no quoting. posix_spawn does not search
    // PATH, so decoder must already be a usable path.
    if (posix_spawn(&child, decoder.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return set_error(error, "cannot start trusted xdelta3 decoder");
    // A steady clock keeps the timeout right even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        // With WNOHANG a child that is still running gives 0, which leads on to the deadline test
        // and a short sleep.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return set_error(error, "trusted xdelta3 decoder failed");
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            // The killed child must still be waited for, or it would remain as a zombie process.
            waitpid(child, &status, 0);
            return set_error(error, "trusted xdelta3 decoder timed out");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal fails here too. Its output may be partial, and removing it is left
    // to the caller.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return set_error(error, "trusted xdelta3 decoder failed");
    return true;
}

// Works in two stages: everything that can fail runs first, and only then are the live hooks, disc
// content and plan replaced. A new check that can fail belongs before that replacement, or a
// failure would leave the runtime half switched.
bool install_plan(ModResolution plan, bool persist, bool verify_for_netplay, std::string* error)
{
    RuntimeMods& r = mod_runtime_state();
    // Kept even when the install fails, so last_plan may differ from the committed r.plan. It is a
    // copy because plan is still needed below.
    r.last_plan = plan;
    for (const ModResolution::ImplicitFeature& f : plan.implicit_features)
        std::printf("lumivane: mod feature %s/%s activated implicitly (required by %s/%s)\n", f.package.c_str(),
                    f.feature.c_str(), f.required_by_package.c_str(), f.required_by_feature.c_str());
    if (!plan.ok) {
        r.last_error.clear();
        // Joins all errors with newlines, so the caller sees every problem at once and not just
        // the first.
        for (size_t i = 0; i < plan.errors.size(); ++i) r.last_error += (i ? "\n" : "") + plan.errors[i];
        return mod_runtime_fail(error);
    }
    for (const ModResolution::Plugin& p : plan.plugins) {
        if (p.id != "psx.hd-textures") continue;
        const ModPackage* package = r.manager.selected_package(p.package);
        if (package && !texture_install_check(*package, p.feature, &r.last_error, true)) return mod_runtime_fail(error);
    }
    if (verify_for_netplay &&
        (!netplay_resources_verified(plan, &r.last_error) || !mod_runtime_verify_session_plan_fp(&r.last_error)))
        return mod_runtime_fail(error);
    for (const ModResolution::Overlay& o : plan.overlays) {
        // An overlay without an expected hash makes no claim about the stock bytes, so there is
        // nothing to compare.
        if (o.expected_sha256.empty()) continue;
        ModLaunchTimingScope timing(MOD_LAUNCH_OVERLAY_VERIFY, o.package.c_str(), o.feature.c_str());
        std::string digest;
        if (!stock_overlay_digest(r.disc_path, o, digest, &r.last_error)) return mod_runtime_fail(error);
        if (digest != o.expected_sha256) {
            r.last_error = o.package + "/" + o.feature + ": stock overlay range checksum failed";
            return mod_runtime_fail(error);
        }
        // Reached only when the digest matched; the early returns above leave the scope without
        // its success mark.
        timing.set_ok();
    }
    fs::path derived;
    {
        ModLaunchTimingScope timing(MOD_LAUNCH_DERIVED_DISC);
        // Leaves derived empty when the plan has no derived disc, which is a success.
        if (!derived_disc(plan, derived)) return mod_runtime_fail(error);
        timing.set_ok();
    }
    if (!mod_runtime_preparation_continues(1.0f, "Content ready", &r.last_error)) return mod_runtime_fail(error);
    // The last step that can fail. State is saved only after all the checks passed, and a failed
    // save leaves the committed plan as it was.
    if (persist && !r.manager.save_state(&r.last_error)) return mod_runtime_fail(error);

    // Hooks, disc content and option overrides of the previous plan are cleared before the new
    // plan takes its place.
    mod_runtime_clear_disc_request_provider();
    mod_runtime_clear_function_entry_hooks();
    mod_runtime_clear_disc_content();
    reset_live_option_overrides();
    // plan is moved from here on, so later code must read r.plan, as the last call below does.
    r.plan = std::move(plan);
    r.plan_committed = true;
    {
        ModLaunchTimingScope timing(MOD_LAUNCH_BUILD_DISC_INDEX);
        build_disc_index();
        timing.set_ok();
    }
    psx_mod_clear_function_replacements();
    // Assigned even when empty, so that the path of an earlier plan's derived disc does not
    // linger.
    r.derived_disc_path = derived;
    // The new plan's executable writes have not been made yet, whatever the flag said for the old
    // plan.
    r.main_writes_done = false;
    mod_runtime_note_dispatch_listening();
    r.last_error.clear();
    note_main_writes_without_entry(r.plan);
    return true;
}

}  // namespace LumivaneV4
