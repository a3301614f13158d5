/*
 * Keeps one process-wide mod record and carries it from an empty state to a committed plan.
 * Initialization resets the record, scans the mods folder, loads the selections and hashes the
 * executable. A commit then settles the disc digest, prepares resources, resolves the selections
 * and hands the result to install_plan. Later queries, such as the save-state scope and the
 * netplay comparison, read what those two steps left behind, so they depend on that order.
 * Failures mostly travel through last_error, which mod_runtime_fail copies to the caller.
 */
#include "mods/mod_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "mods/mod_function_overrides.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_netplay.h"
#include "mods/mod_service_functions.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_values.h"
#include "platform/atomic_write.h"
#include "runtime/bus/hash.h"
#include "runtime/cpu/immediate_sites.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Borrowed pointer to the caller's progress function, set only while
// mod_runtime_prepare_for_launcher runs. Being thread-local, it stays null on other threads, whose
// commits therefore report nothing and cannot be canceled.
thread_local const ModPrepareProgress* active_prepare_progress = nullptr;
void (*g_progress_hook)() = nullptr;

// An empty string means no host fingerprint is set: commit_steps may then skip hashing the disc,
// and mod_runtime_verify_session_plan_fp accepts at once.
std::string& session_plan_fp()
{
    static std::string fp;
    return fp;
}

bool feature_in_use(const ModPackageManager& m, const std::string& id, const std::string& feature)
{
    return m.feature_enabled(id, feature) || m.feature_implicitly_enabled(id, feature);
}

// Whether nothing the selections turn on can depend on the disc's content, so
// a local start need not hash the disc.
bool offline_disc_independent(const RuntimeMods& r)
{
    // The answer errs towards hashing: one selected package that may look at the disc is enough
    // for false. A host that lists required disc digests settles it before any package is
    // examined.
    if (r.host.requires_disc_digest && r.host.requires_disc_digest()) return false;
    const ModPackageManager& m = r.manager;
    for (const auto& [id, versions] : m.catalog) {
        const ModPackage* p = m.selected_package(id);
        if (!p) continue;
        bool targeted = false;
        for (const ModTarget& t : p->targets) {
            if (t.game_id != "*" && t.game_id != r.game_id) continue;
            // A target for this game that names a disc digest needs the real digest to be matched,
            // so this returns before asking whether any feature is on.
            if (!t.disc_sha256.empty()) return false;
            targeted = true;
        }
        if (!targeted) continue;
        bool any = false;
        for (const ModFeature& f : p->features) any = any || feature_in_use(m, id, f.id);
        if (!any) continue;
        // From here the package has a feature in use. Another resolver, a preparation step or a
        // derived disc may read the image, whichever feature asked for it, so these are tested per
        // package and not per feature.
        if (p->resolver != "declarative" || !p->prepare.empty() || !p->derived_discs.empty()) return false;
        for (const ModResource& res : p->resources)
            if (feature_in_use(m, id, res.feature) && m.feature_resource_active(id, res.feature, res.id)) return false;
        for (const ModOverlay& o : p->overlays)
            if (feature_in_use(m, id, o.feature)) return false;
        // Patches to the main executable do not count, because they are matched against the
        // executable's own digest. A patch to any other target makes the disc's content matter.
        for (const ModPatch& patch : p->patches)
            if (patch.target != ModPatchTarget::MainExe && feature_in_use(m, id, patch.feature)) return false;
    }
    return true;
}

bool measured_disc_digest(const fs::path& path, std::string& digest, std::string* error)
{
    ModLaunchTimingScope timing(MOD_LAUNCH_DISC_HASH);
    // An empty path succeeds with an empty digest and reads nothing, so only real paths are
    // counted as hashes.
    if (!path.empty()) psx_mod_counter_add("startup.disc_hash", 1);
    const bool ok = mod_runtime_content_sha256(path, digest, error);
    if (ok) timing.set_ok();
    return ok;
}

fs::path imports_folder()
{
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME")) base = xdg;
    else if (const char* home = std::getenv("HOME")) base = fs::path(home) / ".cache";
    // With neither variable giving a folder, the system's temporary directory serves. The
    // error_code overload keeps a failed lookup from throwing.
    if (base.empty()) {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
    }
    return base / "lumivane/imports";
}

bool prepare_resources(const fs::path& disc_path, std::string* error, bool measuring)
{
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) return true;
    ModLaunchTimingScope timing(MOD_LAUNCH_PREPARE_RESOURCES);
    // A digest is reused as long as the path is the same and the digest is not empty. When
    // commit_steps passes measuring as false, the digest was left empty on purpose and must not be
    // computed here.
    if (measuring && !disc_path.empty() && (disc_path != r.disc_path || r.disc_sha256.empty())) {
        std::string digest;
        if (!measured_disc_digest(disc_path, digest, &r.last_error)) return mod_runtime_fail(error);
        r.disc_path = disc_path;
        r.disc_sha256 = digest;
    }
    // Without a launcher callback an empty function is passed on, so the manager takes the same
    // call in both cases.
    const ModPrepareProgress progress = active_prepare_progress ? *active_prepare_progress : ModPrepareProgress();
    if (!r.manager.prepare_resources(r.game_id, disc_path, imports_folder(), &r.last_error, false, progress))
        return mod_runtime_fail(error);
    timing.set_ok();
    return true;
}

// Where replacement textures of a feature live unless the player chose a folder.
std::string texture_folder_name(const std::string& game_id)
{
    if (game_id.empty()) return "game";
    std::string name = game_id;
    for (char& c : name) {
        // Replacing everything outside this set, dots and slashes included, keeps the name a
        // single path component: "AB.12/x" becomes "AB_12_x". Different ids can therefore share a
        // folder name.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    return name;
}

// Runs during initialization, once the selections are loaded. A failure is printed and the loop
// moves on, so a folder that cannot be made does not stop the start.
void make_texture_pack_folders(RuntimeMods& r)
{
    ModPackageManager& m = r.manager;
    const std::string folder = texture_folder_name(r.game_id);
    for (const auto& [id, versions] : m.catalog) {
        const ModPackage* p = m.selected_package(id);
        if (!p) continue;
        bool targeted = false;
        for (const ModTarget& t : p->targets) targeted = targeted || t.game_id == r.game_id || t.game_id == "*";
        if (!targeted) continue;
        for (const ModPlugin& plugin : p->plugins) {
            if (plugin.id != "psx.hd-textures") continue;
            // A path that is already set, such as the player's own choice, is left alone, and no
            // folders are created in it.
            if (!m.feature_resource_path(id, plugin.feature, "pack").empty()) continue;
            const ModResource* pack = find_resource(p->resources, plugin.feature, "pack");
            if (!pack || (pack->format != "folder" && pack->format != "directory")) continue;
            std::string message;
            if (!m.set_generated_feature_resource_default(id, plugin.feature, "pack",
                                                          (fs::path("texture-packs") / folder).string(), &message)) {
                std::fprintf(stderr, "lumivane: texture pack folder: %s\n", message.c_str());
                continue;
            }
            // The path is asked for again because the default was given as a relative one, and the
            // manager decides where it really lies.
            const fs::path effective = m.feature_resource_path(id, plugin.feature, "pack");
            std::error_code ec;
            fs::create_directories(effective / "replacements", ec);
            if (!ec) fs::create_directories(effective / "dumps", ec);
            if (ec) std::fprintf(stderr, "lumivane: texture pack folder: %s\n", ec.message().c_str());
        }
    }
}

// Every resource carries verified bytes and a digest (what another machine can check).
bool resources_verified(const ModResolution& plan, std::string* error)
{
    for (const ModResolution::Resource& res : plan.resources) {
        // 64 is the length of a SHA-256 digest in hexadecimal, two characters for each of its 32
        // bytes. Only the length is tested here, not the characters.
        if (res.bytes && res.sha256.size() == 64) continue;
        if (error)
            *error = res.package + "/" + res.feature + ": netplay requires a verified size and SHA-256 for resource " +
                     res.id;
        return false;
    }
    return true;
}

}  // namespace

// The record is built on the first call and lives until the process ends, so references to it and
// to its members stay valid. Their contents change with each initialization and commit.
RuntimeMods& mod_runtime_state()
{
    static RuntimeMods mods;
    return mods;
}

// Returns false so that a failing step can record its reason in last_error and leave with a single
// return statement. A null error pointer drops the copy but last_error keeps the text.
bool mod_runtime_fail(std::string* error)
{
    if (error) *error = mod_runtime_state().last_error;
    return false;
}

// The digest is cleared first, so an early failure cannot leave an older value behind. An empty
// path counts as success, while a missing host service is an error only for a non-empty path.
bool mod_runtime_content_sha256(const fs::path& path, std::string& digest, std::string* error)
{
    digest.clear();
    if (path.empty()) return true;
    const ModHostDiscServices& host = mod_runtime_state().host;
    if (!host.content_sha256) {
        if (error) *error = "cannot fingerprint image: " + path.string();
        return false;
    }
    return host.content_sha256(path.string(), digest, error);
}

bool mod_runtime_preparation_continues(float fraction, const std::string& stage, std::string* error)
{
    // Both the pointer and the function it points to may be empty. Either case means nobody is
    // listening, and the work goes on.
    if (!active_prepare_progress || !*active_prepare_progress) return true;
    if ((*active_prepare_progress)(fraction, stage)) return true;
    if (error) *error = "Preparation canceled.";
    return false;
}

bool netplay_resources_verified(const ModResolution& plan, std::string* error)
{
    return resources_verified(plan, error);
}

void mod_runtime_set_host_disc_services(const ModHostDiscServices& services)
{
    mod_runtime_state().host = services;
}

ModPackageManager& mod_runtime_manager()
{
    return mod_runtime_state().manager;
}

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id, uint32_t entry,
                            const fs::path& exe_path, std::string* error)
{
    // Everything from an earlier run is dropped before the first check that can fail. An early
    // return thus leaves an empty, uninitialized record and not a mix of two games.
    RuntimeMods& r = mod_runtime_state();
    mod_runtime_clear_disc_request_provider();
    mod_runtime_clear_disc_content();
    mod_runtime_clear_disc_callbacks();
    reset_live_option_overrides();
    session_plan_fp().clear();
    netplay_profile_reset_session(false);
    netplay_forget_offline_manager();
    r.manager.set_root({});
    mod_runtime_clear_function_entry_hooks();
    psx_mod_clear_function_replacements();
    r.plan = {};
    r.plan_committed = false;
    r.last_plan = {};
    r.game_id.clear();
    r.last_error.clear();
    r.exe_sha256.clear();
    r.disc_sha256.clear();
    r.disc_path.clear();
    r.derived_disc_path.clear();
    r.entry_pc = 0;
    r.initialized = r.main_writes_done = r.disc_patches_enabled = r.disc_overlay_disabled = false;
    r.own_features_plan = false;
    mod_runtime_note_dispatch_listening();
    r.selections_unreadable = false;

    ModPackageManager& m = r.manager;
    if (mods_root.empty()) {
        r.last_error = "no mods folder";
        return mod_runtime_fail(error);
    }
    m.set_root(mods_root);
    // Temporaries of writes a kill cut short ("state.toml" and the rest) are ours to remove.
    psx::atomic_write_clean_stale(mods_root);
    r.game_id = game_id;
    // Drops the top three address bits, which on the PlayStation select the memory segment, so
    // 0x80010000 and 0xA0010000 both become 0x00010000.
    r.entry_pc = entry & 0x1FFFFFFF;
    if (!m.scan(&r.last_error)) return mod_runtime_fail(error);
    if (!m.load_state(&r.last_error)) {
        // A damaged selections file turns mods off for this run; it names itself in the message.
        r.selections_unreadable = true;
        // initialized stays false on this path, so a commit still checks for the required disc and
        // then succeeds without a plan. The flag set above lets mod_runtime_savestate_scope give
        // the shared scope instead of an error.
        m.set_root(mods_root);
        m.catalog.clear();
        return mod_runtime_fail(error);
    }
    for (const std::string& skipped : m.scan_messages)
        std::fprintf(stderr, "lumivane: mod manifest ignored: %s\n", skipped.c_str());
    for (const std::string& id : m.dormant_selections())
        std::printf("lumivane: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
    make_texture_pack_folders(r);
    // A missing executable digest only means targets naming one never match.
    if (!mod_runtime_content_sha256(exe_path, r.exe_sha256, nullptr)) r.exe_sha256.clear();
    // Set only after every step that can fail. The dispatch state is announced again below because
    // it was last announced while this flag was still false.
    r.initialized = true;
    mod_runtime_note_dispatch_listening();
    return true;
}

namespace {
bool commit_steps(const fs::path& disc_path, std::string* error, bool local);
}  // namespace

bool mod_runtime_commit(const fs::path& disc_path, std::string* error, bool local)
{
    ModLaunchTimingScope timing(MOD_LAUNCH_COMMIT);
    const bool ok = commit_steps(disc_path, error, local);
    if (ok) timing.set_ok();
    return ok;
}

namespace {

// Settles the disc digest in one of three ways: left empty when a local start cannot depend on it,
// reused when a local start names the same disc again, or measured. A commit that is not local
// measures every time, even for an unchanged path.
bool commit_steps(const fs::path& disc_path, std::string* error, bool local)
{
    RuntimeMods& r = mod_runtime_state();
    // Comes before the initialized check, so the required disc is enforced even when mods are off.
    if (r.host.required_disc_matches && !r.host.required_disc_matches(disc_path.string(), &r.last_error))
        return mod_runtime_fail(error);
    r.own_features_plan = false;
    if (!r.initialized) return true;
    if (!mod_runtime_preparation_continues(-1.0f, "Checking selected content", &r.last_error))
        return mod_runtime_fail(error);

    bool measuring = true;
    if (local && session_plan_fp().empty() && offline_disc_independent(r)) {
        r.disc_path = disc_path;
        r.disc_sha256.clear();
        measuring = false;
    } else if (!(local && disc_path == r.disc_path && !r.disc_sha256.empty())) {
        // The reason for a failed hash is dropped here on purpose. The empty digest makes
        // prepare_resources measure a non-empty path again, and a second failure there ends the
        // commit with its message.
        std::string digest;
        if (!measured_disc_digest(disc_path, digest, nullptr)) digest.clear();
        r.disc_path = disc_path;
        r.disc_sha256 = digest;
    }
    if (!prepare_resources(disc_path, error, measuring)) return false;
    ModResolution plan;
    {
        ModLaunchTimingScope timing(MOD_LAUNCH_RESOLVE);
        plan = r.manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false);
        if (plan.ok) timing.set_ok();
    }
    // A local commit persists the plan and skips the netplay verification; any other commit does
    // the reverse.
    return install_plan(std::move(plan), local, !local, error);
}

}  // namespace


bool mod_runtime_prepare_for_launcher(const fs::path& disc_path, std::string* error,
                                      const ModPrepareProgress& progress)
{
    // The old pointer is saved when the object is built, before the assignment below, and comes
    // back on every way out, exceptions included. Without this the thread would keep a pointer to
    // a progress function that may be gone.
    struct Restore {
        const ModPrepareProgress* saved = active_prepare_progress;
        ~Restore() { active_prepare_progress = saved; }
    } restore;
    active_prepare_progress = &progress;
    return mod_runtime_commit(disc_path, error, true);
}

bool mod_runtime_prepare_resources(const fs::path& disc_path, std::string* error)
{
    return prepare_resources(disc_path, error, true);
}

bool mod_runtime_try_prepare_cached(const fs::path&)
{
    return false;
}

void mod_runtime_set_progress_hook(void (*hook)())
{
    g_progress_hook = hook;
}

void mod_runtime_call_progress_hook()
{
    if (g_progress_hook) g_progress_hook();
}

const ModResolution& mod_runtime_plan()
{
    return mod_runtime_state().plan;
}

const ModResolution& mod_runtime_last_plan()
{
    return mod_runtime_state().last_plan;
}

std::string mod_runtime_fingerprint()
{
    return mod_runtime_state().plan.fingerprint;
}

fs::path mod_runtime_root()
{
    return mod_runtime_state().manager.root;
}

std::string mod_runtime_effective_disc_path()
{
    return mod_runtime_state().derived_disc_path.string();
}

void mod_runtime_enable_disc_patches()
{
    mod_runtime_state().disc_patches_enabled = true;
}

// Must be called after mod_runtime_initialize, which empties the value. While it is set, a local
// commit no longer skips the disc digest.
void mod_runtime_set_session_plan_fp(const std::string& fingerprint)
{
    session_plan_fp() = fingerprint;
}

std::string mod_runtime_session_plan_fp()
{
    return session_plan_fp();
}

std::string mod_runtime_plan_fingerprint_portable(const fs::path&, std::string*)
{
    const RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) return {};
    // Resolves a copy of the manager and installs nothing, so the committed plan stays as it is.
    // The digests are those already in the record; no disc is read, and both parameters are
    // ignored. An empty result means no plan that another machine could check.
    const ModPackageManager copy = r.manager;
    const ModResolution plan = copy.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false);
    if (!plan.ok || !resources_verified(plan, nullptr)) return {};
    return plan.fingerprint;
}

std::string mod_runtime_plan_fingerprint_portable()
{
    return mod_runtime_plan_fingerprint_portable(mod_runtime_state().disc_path, nullptr);
}

bool mod_runtime_verify_session_plan_fp(std::string* error)
{
    const std::string& host_fp = session_plan_fp();
    if (host_fp.empty()) return true;
    const std::string here = mod_runtime_plan_fingerprint_portable(mod_runtime_state().disc_path, nullptr);
    // An empty local fingerprint counts as a mismatch, since nothing could be established. The
    // message then leaves out both values; otherwise it shows the first 16 characters of each.
    if (!here.empty() && here == host_fp) return true;
    if (error) {
        *error = "this machine resolves the session's mods differently from the host";
        if (!here.empty()) *error += " (host " + host_fp.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
    }
    return false;
}

// Builds the scope in two layers. It starts empty, becomes the plan's fingerprint if any package
// in the plan asks for isolation, and is then hashed together with the immediate selectors when
// those are live.
bool mod_runtime_savestate_scope(std::string& scope, std::string* error)
{
    scope.clear();
    if (error) error->clear();
    const RuntimeMods& r = mod_runtime_state();
    if (!r.initialized) {
        // No mods folder, or an unreadable selections file, means that mods are off, so the shared
        // scope is right. Any other uninitialized state is refused.
        if (r.manager.root.empty() || r.selections_unreadable) return true;
        if (error) *error = "Save-state mod catalog is unavailable";
        return false;
    }
    if (!r.plan_committed) {
        if (error) *error = "Save-state content plan has not been committed";
        return false;
    }
    bool isolated = false;
    for (const ModPackage* p : r.plan.packages) isolated = isolated || (p && p->save_compatibility == "isolated");
    if (isolated) {
        const std::string& fp = r.plan.fingerprint;
        if (!r.plan.ok || !valid_sha256_text(fp) || !resources_verified(r.plan, nullptr)) {
            if (error && error->empty()) *error = "Isolated save states require a verified content plan";
            return false;
        }
        scope = fp;
    }
    if (g_psx_mod_immediate_live) {
        // The earlier scope goes into the text, so isolation still separates states after hashing.
        // The comma after each selector keeps neighbours apart: 1 then 12 gives "1,12,", while 11
        // then 2 gives "11,2,".
        std::string text = "lumivane/fixed-immediates/v1\n" + scope + "\n";
        for (uint32_t i = 0; i < 64; ++i) text += std::to_string(psx_mod_immediate_selector(i)) + ",";
        uint8_t digest[32];
        psx_sha256_compute(text.data(), text.size(), digest);
        scope = hex_text(digest, sizeof digest);
    }
    return true;
}

}  // namespace LumivaneV4

extern "C" int mod_runtime_snapshot_package_active(const char* package_id)
{
    using namespace LumivaneV4;
    const RuntimeMods& r = mod_runtime_state();
    // A null id, an uninitialized runtime, a plan that is not ok and an own-features plan all
    // answer 0 before the package list is searched.
    if (!package_id || !r.initialized || !r.plan.ok || r.own_features_plan) return 0;
    for (const ModPackage* p : r.plan.packages)
        if (p && p->id == package_id) return 1;
    return 0;
}
