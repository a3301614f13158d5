/*
 * Matches a disc to a regional executable and decides whether the running one may go on with it.
 * load must run first: it fills root, self and profiles, which identify, inside and remember rely
 * on, and an empty profile list switches the feature off. startup takes the disc from the command
 * line or the saved record, has identify find its profile and compares that profile's backend with
 * self. When they are the same file it stores the choice and lets the run continue. picked makes
 * the same comparison for a single disc path and reports the result as a code.
 */
#include "launcher/regional_startup.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/atomic_write.h"
#include "platform/toml_guard.h"
#include "platform/trusted_path.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_path_resolution.h"
#include "setup/file_digest.h"

namespace LumivaneV4::regional {

std::filesystem::path root;
std::filesystem::path self;
std::vector<Profile> profiles;
bool disc_selection_locked = false;
std::string selected_disc;

namespace fs = std::filesystem;

namespace {

constexpr const char* kCatalog = "regional-launch.toml";
constexpr const char* kSelection = "europe-selection.toml";
constexpr int kCatalogSearchDepth = 4;

fs::path canonical_as_far_as_exists(const fs::path& p)
{
    // weakly_canonical resolves links in the part of the path that exists and folds the rest as
    // text. If it fails, folding the whole path as text still gives something to compare.
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : out;
}

bool same_file(const fs::path& a, const fs::path& b)
{
    // Equal paths count as the same file even when nothing exists there. equivalent reports an
    // error for missing files, and that is taken as "different".
    if (a == b) return true;
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

std::string hex(const uint8_t digest[32])
{
    // Holds 64 digits and a terminator. Each snprintf writes two digits and a NUL, which the next
    // pair overwrites: byte 1 goes to text[2] and text[3], with its NUL at text[4].
    char text[65];
    for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

}  // namespace

void load(const char* argv0)
{
    root.clear();
    profiles.clear();
    disc_selection_locked = false;
    self = canonical_as_far_as_exists(fs::absolute(argv0 ? argv0 : ""));

    fs::path folder = self.parent_path(), catalog;
    std::string text;
    for (int i = 0; i < kCatalogSearchDepth && !folder.empty(); ++i) {
        std::error_code ec;
        // A catalog decides which program runs, so one that another user
        // could have placed or can change is passed over; what is judged is
        // what is read.
        if (fs::is_regular_file(folder / kCatalog, ec) &&
            psx::read_trusted_file_or_note(folder / kCatalog, "regional catalog", kTomlMaxBytes, text)) {
            catalog = folder / kCatalog;
            break;
        }
        // The filesystem root is its own parent, so without this stop the same folder would be
        // tried again.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    if (catalog.empty()) return;

    // root has to be set before the entries are read, because inside resolves each backend against
    // it. It is canonical so that the textual prefix test there compares like with like.
    root = canonical_as_far_as_exists(catalog.parent_path());
    const TomlDocument doc = parse_toml_text(text, catalog.string());
    if (!doc.ok()) throw std::runtime_error(doc.error);
    const toml::value& top = doc.value;
    if (top.is_table() && top.contains("disc_selection_locked") && top.at("disc_selection_locked").is_boolean())
        disc_selection_locked = top.at("disc_selection_locked").as_boolean();

    // Entries collect in a local list and reach profiles only after the last check, so a catalog
    // that throws part way leaves profiles empty.
    std::vector<Profile> loaded;
    for (const toml::value& entry : toml::find(top, "profile").as_array()) {
        Profile p;
        p.id = toml::find<std::string>(entry, "id");
        p.sha256 = toml::find<std::string>(entry, "sha256");
        p.size = toml::find<int64_t>(entry, "size");
        p.backend = inside(toml::find<std::string>(entry, "backend"));
        if (p.id.empty() || p.sha256.size() != 64 || p.size == 0) throw std::runtime_error("Invalid regional identity");
        // Ids and backends must both be unique: identify then has at most one candidate per
        // serial, and one executable stands for one release.
        for (const Profile& other : loaded)
            if (other.id == p.id || same_file(other.backend, p.backend))
                throw std::runtime_error("Duplicate regional profile");
        loaded.push_back(std::move(p));
    }
    // The running program has to be one of the backends, since later decisions rest on comparing a
    // profile's backend with self.
    bool declared = false;
    for (const Profile& p : loaded) declared = declared || same_file(p.backend, self);
    if (!declared) throw std::runtime_error("Executable not declared in regional catalog");
    profiles = std::move(loaded);
}

fs::path inside(const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute()) throw std::runtime_error("Profile backend must be relative");
    const fs::path full = canonical_as_far_as_exists(root / relative);
    // With root /opt/g, "../x" resolves to /opt/x, whose relative form "../x" starts with ".." and
    // is refused, while "bin/../a" resolves to /opt/g/a and passes. Links are resolved beforehand,
    // so one that leads out of the folder is refused as well.
    const fs::path rel = full.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") throw std::runtime_error("Profile backend escapes package");
    return full;
}

const Profile* identify(const std::string& disc, bool require_backend)
{
    const DiscPathResolution where = resolve_disc_path(disc);
    const DiscIdentity id = identify_disc(disc, "", 0, false, false, nullptr);
    if (!id.image_opened || !id.has_iso_header || where.fell_back_to_binary) return nullptr;
    std::string digest;
    for (const Profile& p : profiles) {
        if (p.id != id.boot_serial) continue;
        // The cheap tests on serial and size come first, so that a whole image is hashed only for
        // a plausible profile. file_size throws on failure; both callers catch that.
        if (int64_t(fs::file_size(where.data_path)) != p.size) continue;
        // Computed at most once per call and then reused for further profiles.
        if (digest.empty()) {
            uint8_t bytes[32];
            if (psx_sha256_file(where.data_path.c_str(), bytes) != 0) return nullptr;
            digest = hex(bytes);
        }
        // An exact string comparison with the output of hex, so the catalog's digest has to be in
        // lower case.
        if (digest != p.sha256) continue;
        std::error_code ec;
        if (require_backend && !fs::is_regular_file(p.backend, ec)) continue;
        // Points into profiles, so it stays valid only until load clears or replaces that list.
        return &p;
    }
    return nullptr;
}

void remember(const Profile& profile, const std::string& disc)
{
    // startup reads back only "disc" and identifies it afresh; "profile" is not consulted there.
    toml::value record(toml::table{{"profile", profile.id}, {"disc", disc}});
    std::string error;
    if (!psx::atomic_write_file(root / kSelection, toml::format(record), &error))
        throw std::runtime_error("Cannot save regional selection");
}

int picked(const char* disc)
{
    if (profiles.empty()) return 0;
    try {
        // The path is made absolute because the record may be read later from another working
        // directory.
        const std::string path = fs::absolute(disc ? disc : "").lexically_normal().string();
        const Profile* p = identify(path, true);
        if (!p) return -1;
        if (!same_file(p->backend, self)) return 1;
        remember(*p, path);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "regional selection: %s\n", e.what());
        return -1;
    }
}

int startup(int argc, char** argv)
{
    try {
        load(argc > 0 ? argv[0] : nullptr);
        if (profiles.empty()) return -1;

        std::string disc;
        bool disc_given = false, probe = false, select_only = false, exec_probe = false, ui_route_probe = false;
        for (int i = 1; i < argc; ++i) {
            const auto is = [&](const char* name) { return std::strcmp(argv[i], name) == 0; };
            if (is("--disc") && i + 1 < argc) {
                disc = argv[++i];
                disc_given = true;
            } else if (is("--game") && i + 1 < argc) {
                // Skips the value of --game so that it cannot be mistaken for an option.
                ++i;
            } else if (is("--regional-probe")) {
                probe = true;
            } else if (is("--regional-select-only")) {
                select_only = true;
            } else if (is("--regional-exec-probe")) {
                exec_probe = true;
            } else if (is("--regional-ui-route-probe")) {
                ui_route_probe = exec_probe = true;
            }
        }

        std::error_code ec;
        if (!disc_given && fs::exists(fs::symlink_status(root / kSelection, ec))) {
            const TomlDocument doc = read_toml_file(root / kSelection);
            // A damaged record must not block the start: it is reported, disc is emptied, and the
            // run goes on as if nothing had been saved.
            try {
                if (!doc.ok()) throw std::runtime_error(doc.error);
                disc = toml::find<std::string>(doc.value, "disc");
            } catch (const std::exception&) {
                std::fputs("Ignoring unreadable European selection record\n", stderr);
                disc.clear();
            }
        }
        if (disc.empty()) return probe || select_only ? 1 : -1;

        disc = fs::absolute(disc).lexically_normal().string();
        const Profile* p = identify(disc, true);
        if (!p) {
            std::fputs("Unsupported European disc or missing backend\n", stderr);
            // An unsupported disc named on the command line is an error, while a remembered one
            // only means that a normal start continues without it.
            if (disc_given || probe) return 1;
            return select_only ? 1 : -1;
        }
        if (probe || select_only) {
            if (select_only) remember(*p, disc);
            std::printf("regional profile=%s backend=%s\n", p->id.c_str(), p->backend.filename().c_str());
            std::fflush(stdout);
            return 0;
        }
        if (same_file(p->backend, self)) {
            // This probe returns before selected_disc and the saved record are touched, so it
            // leaves the player's choice as it was.
            if (exec_probe) {
                std::printf("regional entered=%s\n", p->id.c_str());
                std::fflush(stdout);
                return 0;
            }
            selected_disc = disc;
            remember(*p, disc);
            return -1;
        }
        if (ui_route_probe) picked(disc.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "regional launcher: %s\n", e.what());
        return 1;
    }
}

}  // namespace LumivaneV4::regional
