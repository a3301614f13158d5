// The plan as a whole: one derived disc, one record per plugin id, valid
// writes, and no two contributions writing different bytes to one place.
// Of two conflicting items the earlier in plan order stays; the later is
// named first, dropped and reported. Then the fingerprint text.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// Gives lowercase digits without prefix or padding. A 64-bit value needs at most 16 digits and a
// terminator, which fits in the buffer.
std::string hex(uint64_t v)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    return hex_text(bytes.data(), bytes.size());
}

// Names a single byte as a half-open range: position 0x1f in the executable gives
// main_exe:0x1f-0x20.
std::string byte_resource(ModPatchTarget target, uint64_t p)
{
    return std::string(mod_patch_target_name(target)) + ":0x" + hex(p) + "-0x" + hex(p + 1);
}

// A run of bytes a write or overlay puts at absolute positions.
struct Span {
    uint64_t begin;
    // Borrowed from the write or overlay, so a span must not be used after its owner is moved,
    // changed or destroyed.
    const uint8_t* bytes;
    uint64_t size;
    // One past the last byte, so an empty run has end equal to begin.
    uint64_t end() const { return begin + size; }
};

// Lists the bytes a write claims. A full replacement claims its whole range, including bytes equal
// to the guard, while a sparse write claims only its fields. Two sparse writes can therefore share
// a guard range as long as their fields do not disagree.
std::vector<Span> owned(const Write& w)
{
    if (w.fields.empty()) return {{w.offset, w.replace.data(), w.replace.size()}};
    std::vector<Span> spans;
    for (const Write::Field& f : w.fields) spans.push_back({w.offset + f.offset, f.bytes.data(), f.bytes.size()});
    return spans;
}

// The first position, scanning a's spans, then b's, then upwards, where two
// overlapping runs put different bytes.
std::optional<uint64_t> first_difference(const std::vector<Span>& a, const std::vector<Span>& b)
{
    // Runs of 4 bytes at 10 and at 12 are compared at positions 12 and 13 only. Runs that do not
    // meet give an empty loop, and shared bytes that agree are no conflict.
    for (const Span& x : a)
        for (const Span& y : b)
            for (uint64_t p = std::max(x.begin, y.begin); p < std::min(x.end(), y.end()); ++p)
                if (x.bytes[p - x.begin] != y.bytes[p - y.begin]) return p;
    return std::nullopt;
}

bool valid_write(const Write& w)
{
    if (w.guard.empty()) return false;
    if (w.fields.empty()) return w.replace.size() == w.guard.size();
    // A write takes one form or the other; a sparse one must not carry a full replacement as well.
    if (!w.replace.empty()) return false;
    uint64_t previous_end = 0;
    for (const Write::Field& f : w.fields) {
        // Fields must be non-empty, ascending, free of overlap and inside the guard. After a
        // 2-byte field at 0, one at 1 is refused because previous_end is 2. The offset is compared
        // with the guard size before subtracting, so the difference cannot wrap.
        if (f.bytes.empty() || f.offset < previous_end || f.offset > w.guard.size() ||
            f.bytes.size() > w.guard.size() - f.offset)
            return false;
        previous_end = f.offset + f.bytes.size();
    }
    return true;
}

// The target is not compared, so the caller must have matched it already. Package and feature are
// left out on purpose of the test: the same bytes from two owners still count as identical.
bool identical(const Write& a, const Write& b)
{
    if (a.offset != b.offset || a.guard != b.guard || a.replace != b.replace || a.fields.size() != b.fields.size())
        return false;
    for (size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes) return false;
    return true;
}

void collision(ModResolution& plan, const std::string& package, const std::string& feature, const std::string& what,
               const std::string& subject, const std::string& related_package, const std::string& related_feature)
{
    std::string message =
        package + "/" + feature + " " + what + " " + subject + " with " + related_package + "/" + related_feature;
    // The message is copied here first because the next line moves it away.
    plan.errors.push_back(message);
    plan.diagnostics.push_back({std::move(message), subject, package, feature, related_package, related_feature});
}

void check_plugins(ModResolution& plan)
{
    std::vector<ModResolution::Plugin> kept;
    for (ModResolution::Plugin& n : plan.plugins) {
        // The first record of an id wins. A repeat from the same package and feature is dropped
        // silently, and one from another owner is reported as a collision.
        const auto k = std::find_if(kept.begin(), kept.end(), [&](const auto& p) { return p.id == n.id; });
        if (k == kept.end()) {
            kept.push_back(std::move(n));
        } else if (k->package != n.package || k->feature != n.feature) {
            collision(plan, n.package, n.feature, "collides at", "plugin:" + n.id, k->package, k->feature);
        }
    }
    plan.plugins = std::move(kept);
}

// Each write is compared only with those already accepted, so a write that was dropped cannot
// cause a later one to be dropped too.
void check_writes(ModResolution& plan)
{
    std::vector<Write> accepted;
    for (Write& b : plan.writes) {
        // This must come first, since the comparisons below rely on fields lying inside a
        // non-empty guard.
        if (!valid_write(b)) {
            plan.errors.push_back(b.package + "/" + b.feature + ": resolver emitted invalid write");
            continue;
        }
        // The drive patches one sector at a time: a write must lie within one.
        if (b.target != ModPatchTarget::MainExe) {
            const uint64_t unit = b.target == ModPatchTarget::DiscRaw ? 2352 : 2048;
            // With 2048-byte sectors, offset 4090 lies 2042 bytes into its sector. A 6-byte guard
            // ends exactly at 2048 and passes, while 8 bytes would reach 2050 and be refused.
            if (b.offset % unit + b.guard.size() > unit) {
                plan.errors.push_back(b.package + "/" + b.feature + ": disc write at " + mod_patch_target_name(b.target) +
                                      " offset " + std::to_string(b.offset) + " crosses a sector boundary");
                continue;
            }
        }
        bool dropped = false;
        for (const Write& a : accepted) {
            if (a.target != b.target) continue;
            // An exact repeat is dropped without an error, and the accepted copy keeps its own
            // package and feature as the owner.
            if (identical(a, b)) {
                dropped = true;
                break;
            }
            const Span ga{a.offset, a.guard.data(), a.guard.size()}, gb{b.offset, b.guard.data(), b.guard.size()};
            // Both guards state what is stored before patching, so where they overlap they must
            // agree. If they differ, the two writes cannot both apply to the same content, even
            // when their replacements never touch.
            if (const auto p = first_difference({ga}, {gb})) {
                collision(plan, b.package, b.feature, "has an incompatible guard at", byte_resource(b.target, *p),
                          a.package, a.feature);
                dropped = true;
                break;
            }
            if (const auto p = first_difference(owned(a), owned(b))) {
                collision(plan, b.package, b.feature, "collides at", byte_resource(b.target, *p), a.package,
                          a.feature);
                dropped = true;
                break;
            }
        }
        // Moving is allowed only now, because the loop above reads b through borrowed spans.
        if (!dropped) accepted.push_back(std::move(b));
    }
    plan.writes = std::move(accepted);
}

// Overlays are tested against the writes that survived check_writes, then against earlier accepted
// overlays. A conflict with a write always costs the overlay its place, not the write.
void check_overlays(ModResolution& plan)
{
    std::vector<Overlay> accepted;
    for (Overlay& o : plan.overlays) {
        const std::vector<Span> range{{o.offset, o.bytes.data(), o.bytes.size()}};
        bool dropped = false;
        for (const Write& w : plan.writes) {
            if (w.target != o.target) continue;
            if (const auto p = first_difference(owned(w), range)) {
                collision(plan, o.package, o.feature, "collides at", byte_resource(o.target, *p), w.package,
                          w.feature);
                dropped = true;
                break;
            }
        }
        // The loop does not start if a write has already ruled the overlay out, so an overlay
        // reports at most one collision.
        for (size_t i = 0; !dropped && i < accepted.size(); ++i) {
            const Overlay& p = accepted[i];
            if (p.target != o.target) continue;
            // Overlays with the same range and bytes but different expected hashes are not merged.
            // They do not collide either, so both stay and install_plan tests both hashes.
            if (p.offset == o.offset && p.bytes == o.bytes && p.expected_sha256 == o.expected_sha256) {
                dropped = true;
                break;
            }
            if (const auto at = first_difference({{p.offset, p.bytes.data(), p.bytes.size()}}, range)) {
                collision(plan, o.package, o.feature, "collides at", byte_resource(o.target, *at), p.package,
                          p.feature);
                dropped = true;
            }
        }
        if (!dropped) accepted.push_back(std::move(o));
    }
    plan.overlays = std::move(accepted);
}

}  // namespace

// These names appear in error messages and in the fingerprint text, so renaming one changes the
// fingerprint of plans that use it.
const char* mod_patch_target_name(ModPatchTarget target)
{
    switch (target) {
    case ModPatchTarget::MainExe: return "main_exe";
    case ModPatchTarget::DiscRaw: return "disc_raw";
    case ModPatchTarget::DiscUser: return "disc_user";
    }
    return "main_exe";
}

// Findings are appended to errors and diagnostics, while plan.ok is left as it was.
void check_plan(ModResolution& plan)
{
    // Several derived discs are reported together but none is removed, unlike the conflicts
    // handled below.
    if (plan.derived_discs.size() > 1) {
        std::string message = "more than one derived-disc provider is active: ";
        for (size_t i = 0; i < plan.derived_discs.size(); ++i)
            message += (i ? ", " : "") + plan.derived_discs[i].package;
        plan.errors.push_back(message);
    }
    check_plugins(plan);
    // Must run before check_overlays, which treats the remaining writes as settled.
    check_writes(plan);
    check_overlays(plan);
}

// Lines follow the order of the plan and of each manifest, so the same contents in another order
// give a different text. Any change to the wording or separators here changes fingerprints as
// well.
std::string plan_fingerprint_text(const ModResolution& plan, const std::map<std::string, ModSelection>& selections,
                                  const std::string& disc_sha256)
{
    std::string text = "source_disc=" + disc_sha256 + "\n";
    for (const ModPackage* package : plan.packages) {
        // A package without any feature outside host_only adds no header, feature or option lines.
        const bool listed = std::any_of(package->features.begin(), package->features.end(),
                                        [](const ModFeature& f) { return !f.host_only; });
        if (!listed) continue;
        const auto s = selections.find(package->id);
        // A package with no stored selection is described through an empty one, so its features
        // and options still get lines.
        const ModSelection selection = s == selections.end() ? ModSelection{} : s->second;
        text += package->id + "@" + package->version + "\n";
        for (const ModFeature& f : package->features) {
            if (f.host_only) continue;
            text += "feature:" + f.id + "=" + (mod_feature_enabled(*package, selection, f) ? "enabled" : "disabled") +
                    "\n";
            for (const ModOption& o : package->options)
                if (o.feature == f.id)
                    text += "feature:" + f.id + ":" + o.id + "=" +
                            effective_option_value(*package, selection, f.id, o.id) + "\n";
        }
    }
    for (const Write& w : plan.writes) {
        const std::string target = mod_patch_target_name(w.target);
        if (w.fields.empty()) {
            // A full write at 0x1f0 from 01 02 to 03 04 reads main_exe@1f0:0102>0304, followed by
            // package and feature.
            text += target + "@" + hex(w.offset) + ":" + hex_bytes(w.guard) + ">" + hex_bytes(w.replace) + ":" +
                    w.package + ":" + w.feature + "\n";
        } else {
            // The prefix and the owned list keep a sparse write distinct from a full one. Field
            // offsets stay relative to the write's own offset.
            text += "sparse_" + target + "@" + hex(w.offset) + ":guard=" + hex_bytes(w.guard) + ":owned=";
            for (const Write::Field& f : w.fields) text += hex(f.offset) + "=" + hex_bytes(f.bytes) + ",";
            text += ":" + w.package + ":" + w.feature + "\n";
        }
    }
    // Overlay contents enter through their hash and not byte by byte, which keeps the text short
    // for large ranges.
    for (const Overlay& o : plan.overlays)
        text += std::string(o.target == ModPatchTarget::DiscRaw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
                hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature + "\n";
    for (const ModResolution::DerivedDisc& d : plan.derived_discs)
        text += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
                d.output_sha256 + ":" + d.package + "\n";
    for (const ModResolution::Plugin& p : plan.plugins)
        if (!p.host_only) text += "plugin:" + p.id + ":" + p.package + ":" + p.feature + "\n";
    for (const ModResolution::Resource& r : plan.resources) {
        text += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=";
        // A resource with loaded bytes is described by format, size and hash; otherwise only its
        // path identifies it.
        text += r.bytes ? r.format + ":" + std::to_string(r.bytes->size()) + ":" + r.sha256 : r.path;
        text += "\n";
    }
    return text;
}

}  // namespace LumivaneV4
