#include "mods/mod_runtime.h"

#include <cstdio>


namespace LumivaneV4 {

namespace {

struct RuntimeMods {
    ModPackageManager manager;
    ModResolution plan;
    ModResolution last_plan;
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;
    std::string disc_sha256;
    std::filesystem::path disc_path;
    uint32_t entry_pc = 0;
    bool initialized = false;
    bool plan_committed = false;
    ModHostDiscServices host;
};

RuntimeMods& state()
{
    static RuntimeMods mods;
    return mods;
}

bool fail(std::string* error)
{
    if (error) *error = state().last_error;
    return false;
}

bool measure_disc(const std::filesystem::path& path, std::string& digest, std::string* error)
{
    digest.clear();
    if (path.empty()) return true;
    const ModHostDiscServices& host = state().host;
    if (!host.content_sha256) {
        if (error) *error = "cannot fingerprint image: " + path.string();
        return false;
    }
    return host.content_sha256(path.string(), digest, error);
}

bool feature_in_use(const ModPackageManager& m, const std::string& id, const std::string& feature)
{
    return m.feature_enabled(id, feature) || m.feature_implicitly_enabled(id, feature);
}

// Whether nothing the selections turn on can depend on the disc's content, so
// a local start need not hash the disc.
bool offline_disc_independent(const RuntimeMods& r)
{
    if (r.host.requires_disc_digest && r.host.requires_disc_digest()) return false;
    const ModPackageManager& m = r.manager;
    for (const auto& [id, versions] : m.catalog) {
        const ModPackage* p = m.selected_package(id);
        if (!p) continue;
        bool targeted = false;
        for (const ModTarget& t : p->targets) {
            if (t.game_id != "*" && t.game_id != r.game_id) continue;
            if (!t.disc_sha256.empty()) return false;
            targeted = true;
        }
        if (!targeted) continue;
        bool any = false;
        for (const ModFeature& f : p->features) any = any || feature_in_use(m, id, f.id);
        if (!any) continue;
        if (p->resolver != "declarative" || !p->prepare.empty() || !p->derived_discs.empty()) return false;
        for (const ModResource& res : p->resources)
            if (feature_in_use(m, id, res.feature) && m.feature_resource_active(id, res.feature, res.id)) return false;
        for (const ModOverlay& o : p->overlays)
            if (feature_in_use(m, id, o.feature)) return false;
        for (const ModPatch& patch : p->patches)
            if (patch.target != ModPatchTarget::MainExe && feature_in_use(m, id, patch.feature)) return false;
    }
    return true;
}

// Takes the plan as the session's once it holds no error; the last plan is
// kept either way for the launcher's diagnostics.
bool install_plan(ModResolution plan, std::string* error)
{
    RuntimeMods& r = state();
    r.last_plan = plan;
    for (const ModResolution::ImplicitFeature& f : plan.implicit_features)
        std::printf("lumivane: mod feature %s/%s activated implicitly (required by %s/%s)\n", f.package.c_str(),
                    f.feature.c_str(), f.required_by_package.c_str(), f.required_by_feature.c_str());
    if (!plan.ok) {
        r.last_error.clear();
        for (size_t i = 0; i < plan.errors.size(); ++i) r.last_error += (i ? "\n" : "") + plan.errors[i];
        return fail(error);
    }
    r.plan = std::move(plan);
    r.plan_committed = true;
    r.last_error.clear();
    return true;
}

}  // namespace

void mod_runtime_set_host_disc_services(const ModHostDiscServices& services)
{
    state().host = services;
}

ModPackageManager& mod_runtime_manager()
{
    return state().manager;
}

bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry,
                            const std::filesystem::path& exe_path, std::string* error)
{
    RuntimeMods& r = state();
    const ModHostDiscServices host = r.host;
    r.manager.set_root({});
    r.plan = {};
    r.last_plan = {};
    r.plan_committed = false;
    r.game_id.clear();
    r.last_error.clear();
    r.exe_sha256.clear();
    r.disc_sha256.clear();
    r.disc_path.clear();
    r.entry_pc = 0;
    r.initialized = false;
    r.host = host;

    ModPackageManager& m = r.manager;
    m.set_root(mods_root);
    r.game_id = game_id;
    r.entry_pc = entry & 0x1FFFFFFF;
    if (!m.scan(&r.last_error) || !m.load_state(&r.last_error)) return fail(error);
    for (const std::string& skipped : m.scan_messages)
        std::fprintf(stderr, "lumivane: mod manifest ignored: %s\n", skipped.c_str());
    for (const std::string& id : m.dormant_selections())
        std::printf("lumivane: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
    // A missing executable digest only means targets naming one never match.
    if (!measure_disc(exe_path, r.exe_sha256, nullptr)) r.exe_sha256.clear();
    r.initialized = true;
    return true;
}

bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error, bool local)
{
    RuntimeMods& r = state();
    if (r.host.required_disc_matches && !r.host.required_disc_matches(disc_path.string(), &r.last_error))
        return fail(error);
    if (!r.initialized) return true;

    if (local && offline_disc_independent(r)) {
        r.disc_path = disc_path;
        r.disc_sha256.clear();
    } else if (!(local && disc_path == r.disc_path && !r.disc_sha256.empty())) {
        r.disc_path = disc_path;
        if (!measure_disc(disc_path, r.disc_sha256, &r.last_error)) {
            r.disc_sha256.clear();
            return fail(error);
        }
    }
    return install_plan(r.manager.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false), error);
}

const ModResolution& mod_runtime_plan()
{
    return state().plan;
}

const ModResolution& mod_runtime_last_plan()
{
    return state().last_plan;
}

std::string mod_runtime_fingerprint()
{
    return state().plan.fingerprint;
}

}  // namespace LumivaneV4
