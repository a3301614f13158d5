// Installing a ".psxmod" archive: checked, unpacked into a private staging
// folder, validated there, and published into the installed tree by a rename.
#include <algorithm>
#include <cstdio>

#include "mods/mod_package_manager.h"
#include "mods/mod_values.h"
#include "mods/mod_zip.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Unpacks every entry below `staging`; the first failure's message. An
// entry's bytes go to its file as they are decoded, and its own checks
// (stream, size, CRC) decide before a failed write or a missing folder does.
bool extract_entries(const ZipSource& archive, const std::vector<ZipEntry>& entries, const fs::path& staging,
                     ByteBuffer& payload, std::string& error)
{
    for (const ZipEntry& e : entries) {
        const fs::path target = staging / fs::path(e.name).lexically_normal();
        std::error_code ec;
        if (e.directory) {
            fs::create_directories(target, ec);
            if (ec) {
                error = "cannot create archive directory: " + ec.message();
                return false;
            }
            continue;
        }
        std::string refusal;
        std::FILE* f = nullptr;
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            refusal = "cannot create archive parent directory: " + ec.message();
        else if (!(f = std::fopen(target.c_str(), "wb")))
            refusal = "cannot extract archive entry: " + e.name;
        bool written = f != nullptr;
        const bool checked = zip_entry_extract(
            archive, e,
            [&](const uint8_t* bytes, size_t size) {
                written = written && std::fwrite(bytes, 1, size, f) == size;
                return true;
            },
            payload, &error);
        if (f && std::fclose(f) != 0) written = false;
        if (!checked) return false;
        if (!refusal.empty()) {
            error = refusal;
            return false;
        }
        if (!written) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
    }
    return true;
}

// A store folder on the way to the new package that is a link would take the
// archive's files somewhere outside the store.
bool is_link(const fs::path& p)
{
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// Paths the reader joined with the staging folder, moved to the installed one.
fs::path rebased(const fs::path& p, const fs::path& staging, const fs::path& target)
{
    const fs::path relative = p.lexically_relative(staging);
    return relative.empty() || *relative.begin() == ".." ? p : target / relative;
}

}  // namespace

bool ModPackageManager::install_archive(const fs::path& archive_path, std::string* id_out, std::string* version_out,
                                        std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    // Read as it is needed rather than mapped: another program may shorten
    // the file meanwhile, which then fails the install instead of the process.
    ZipFile archive;
    std::string message;
    if (!archive.open(archive_path, &message)) return fail(message);
    std::vector<ZipEntry> entries;
    if (!zip_read_directory(archive, entries, &message)) return fail(message);
    if (std::none_of(entries.begin(), entries.end(),
                     [](const ZipEntry& e) { return e.name == "manifest.toml" && !e.directory; }))
        return fail("archive root does not contain manifest.toml");

    const fs::path staging_root = root / ".staging";
    if (is_link(staging_root)) return fail("install staging root is a link; remove " + staging_root.string());
    std::error_code ec;
    fs::create_directories(staging_root, ec);
    if (ec) return fail("cannot create install staging root: " + ec.message());
    ByteBuffer buffer;
    uint32_t crc = 0;
    if (!zip_archive_crc32(archive, buffer, crc, &message)) return fail(message);
    const fs::path staging = staging_root / ("install-" + std::to_string(crc));
    if (fs::exists(staging, ec) || fs::is_symlink(staging, ec))
        return fail("install staging path already exists; remove " + staging.string());
    fs::create_directory(staging, ec);
    if (ec) return fail("cannot create staging directory: " + ec.message());

    // From here on every failure takes the staging folder with it.
    auto discard = [&](const std::string& why) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(why);
    };
    if (!extract_entries(archive, entries, staging, buffer, message)) return discard(message);

    ModPackage package;
    if (!read_manifest(staging / "manifest.toml", package, &message)) return discard(message);
    if (!strip_developer_features(package))
        return discard("this package contains only developer-channel features, which are not available in this build");
    // Both name a folder of the store: each must stay one plain name.
    if (!plain_path_component(package.id) || !plain_path_component(package.version))
        return discard("package id or version is not a plain folder name");
    for (const fs::path& folder : {installed_root(), installed_root() / package.id})
        if (is_link(folder)) return discard("package folder is a link; remove " + folder.string());
    const fs::path target = installed_root() / package.id / package.version;
    if (fs::exists(target, ec)) return discard("package version is already installed");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return discard("cannot create package directory: " + ec.message());
    fs::rename(staging, target, ec);
    if (ec) return discard("cannot publish installed package: " + ec.message());

    for (ModOverlay& o : package.overlays)
        if (!o.path.empty()) o.path = rebased(o.path, staging, target);
    for (ModDerivedDisc& d : package.derived_discs) d.path = rebased(d.path, staging, target);
    package.root = target;
    package.origin = ModPackageOrigin::Installed;
    if (id_out) *id_out = package.id;
    if (version_out) *version_out = package.version;
    const std::string id = package.id, version = package.version;
    catalog[id][version] = std::move(package);
    return true;
}

}  // namespace LumivaneV4
