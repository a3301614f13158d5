// The plan's writes into the main executable: applied once per boot when the
// guest first enters the executable's entry address, and only when every
// guarded byte holds what the plan expects.
#include <cstdio>
#include <map>
#include <set>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime_state.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/native/fntrace.h"

namespace LumivaneV4 {

namespace {

// Patches guest RAM from the plan in two situations. At boot, a dispatch to the entry address
// triggers one check of the guards and then the writes. After a savestate load the guards are
// checked again, this time also accepting bytes the plan itself writes, and the savestate plugins
// are called after the writes. Both paths finish checking before they write, so a mismatch leaves
// RAM untouched. They share main_writes_done, which also decides whether dispatches are still
// listened to.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;

bool main_exe(const ModResolution::Write& w)
{
    return w.target == ModPatchTarget::MainExe;
}

void write_bytes(uint32_t address, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i) psx_host_write_byte(address + uint32_t(i), bytes[i]);
    // Code run from the changed range must be taken anew.
    dirty_ram_mark_executable_range(address & kPhysicalMask, uint32_t(bytes.size()));
}

// Without fields the whole replacement goes in at the write's address. With fields only those
// spans are written, each offset counted from that address, and the bytes between them stay as the
// game has them.
void apply_main_write(const ModResolution::Write& w)
{
    const uint32_t offset = uint32_t(w.offset);
    if (w.fields.empty()) {
        write_bytes(offset, w.replace);
        return;
    }
    for (const ModResolution::Write::Field& f : w.fields) write_bytes(offset + uint32_t(f.offset), f.bytes);
}

// The bytes the plan writes, by guest address; a later write of an address wins.
std::map<uint32_t, uint8_t> written_image(const ModResolution& plan)
{
    // Filled in plan order, the same order in which the writes are applied, so overlapping writes
    // end with the same bytes here as in RAM.
    std::map<uint32_t, uint8_t> image;
    for (const ModResolution::Write& w : plan.writes) {
        if (!main_exe(w)) continue;
        const uint32_t offset = uint32_t(w.offset);
        if (w.fields.empty()) {
            for (size_t i = 0; i < w.replace.size(); ++i) image[offset + uint32_t(i)] = w.replace[i];
            continue;
        }
        for (const ModResolution::Write::Field& f : w.fields)
            for (size_t i = 0; i < f.bytes.size(); ++i) image[offset + uint32_t(f.offset + i)] = f.bytes[i];
    }
    return image;
}

// The first guarded address whose byte is neither expected nor (with an
// image) the plan's own; 0 with `missed` false when all hold.
uint32_t first_guard_miss(const ModResolution& plan, const std::map<uint32_t, uint8_t>* image, bool& missed)
{
    missed = false;
    for (const ModResolution::Write& w : plan.writes) {
        if (!main_exe(w)) continue;
        for (size_t i = 0; i < w.guard.size(); ++i) {
            const uint32_t address = uint32_t(w.offset) + uint32_t(i);
            const uint8_t byte = uint8_t(psx_read_byte(address));
            if (byte == w.guard[i]) continue;
            // Restored RAM may have been saved before or after patching. With guard byte 0x24 and
            // a planned 0x00 at an address, both values pass and 0xFF is a miss.
            if (image) {
                const auto own = image->find(address);
                if (own != image->end() && own->second == byte) continue;
            }
            // A separate flag is needed because 0 could itself be the address that failed.
            missed = true;
            return address;
        }
    }
    return 0;
}

}  // namespace

// Dispatches matter only while the entry is known and still awaited. Call this again after
// changing any of the three values, or the listener keeps its old state.
void mod_runtime_note_dispatch_listening()
{
    const RuntimeMods& r = mod_runtime_state();
    fntrace_listen(FNTRACE_LISTEN_MODS, r.initialized && r.entry_pc && !r.main_writes_done);
}

void mod_runtime_on_dispatch(uint32_t address)
{
    RuntimeMods& r = mod_runtime_state();
    // The mask drops the top three address bits, so 0x80010000 and 0xA0010000 both compare as
    // 0x00010000. entry_pc therefore has to be held in that form.
    if (!r.initialized || r.main_writes_done || (address & kPhysicalMask) != r.entry_pc) return;
    bool missed = false;
    const uint32_t miss = first_guard_miss(r.plan, nullptr, missed);
    // Set before the outcome is looked at: a rejected plan is not tried again when the entry
    // address is reached later in the same boot.
    r.main_writes_done = true;
    mod_runtime_note_dispatch_listening();
    if (missed) {
        std::fprintf(stderr, "lumivane: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     r.plan.fingerprint.c_str(), miss);
        return;
    }
    for (const ModResolution::Write& w : r.plan.writes)
        if (main_exe(w)) apply_main_write(w);
    if (!r.plan.writes.empty()) std::printf("lumivane: applied mod plan %s\n", r.plan.fingerprint.c_str());
}

void mod_runtime_on_savestate_loaded()
{
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized || !r.plan.ok || r.own_features_plan) return;
    // The loaded RAM is checked whatever this boot did at its entry: a plan
    // rejected there, or RAM from another program, is never written over.
    const std::map<uint32_t, uint8_t> image = written_image(r.plan);
    bool missed = false;
    const uint32_t miss = first_guard_miss(r.plan, &image, missed);
    if (missed) {
        std::fprintf(stderr, "lumivane: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                     r.plan.fingerprint.c_str(), miss);
        return;
    }
    bool applied = false;
    for (const ModResolution::Write& w : r.plan.writes) {
        if (!main_exe(w)) continue;
        apply_main_write(w);
        applied = true;
    }
    // The entry check accepts only the expected bytes, so running it over RAM patched here could
    // reject the plan's own work. Marking the writes done prevents that.
    r.main_writes_done = true;
    mod_runtime_note_dispatch_listening();
    for (const ModResolution::Plugin& record : r.plan.plugins) {
        PluginCallScope scope(&record, nullptr);
        mod_invoke_savestate_plugin(record.id);
    }
    if (applied) std::printf("lumivane: reapplied mod plan %s after savestate restore\n", r.plan.fingerprint.c_str());
}

const char* const kMainWritesNeedEntry =
    "needs the game's entry address (entry_pc in a game description, --game) to patch the main program; its "
    "patches are not applied";

// Looks at the patches the package declares, so it can answer before a plan exists. A known entry
// address settles it at once.
bool main_writes_need_entry(const ModPackage& package, const std::string& feature)
{
    if (mod_runtime_state().entry_pc != 0) return false;
    for (const ModPatch& p : package.patches)
        if (p.feature == feature && p.target == ModPatchTarget::MainExe) return true;
    return false;
}

void note_main_writes_without_entry(const ModResolution& plan)
{
    static bool told = false;
    if (told || mod_runtime_state().entry_pc != 0) return;
    std::set<std::string> features;
    for (const ModResolution::Write& w : plan.writes)
        if (main_exe(w)) features.insert(w.package + "/" + w.feature);
    if (features.empty()) return;
    // Set only once there is something to report, so an earlier plan without main program writes
    // does not use up the single message.
    told = true;
    std::string names;
    for (const std::string& f : features) names += (names.empty() ? "" : ", ") + f;
    std::printf("lumivane: mod %s %s\n", names.c_str(), kMainWritesNeedEntry);
    std::fflush(stdout);
}

}  // namespace LumivaneV4
