// Manifest patches become guarded writes: filtered by option conditions,
// ordered, and filled with literal bytes or an option's encoded integer.
#include <algorithm>
#include <limits>

#include "mods/mod_resolve_steps.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

namespace {

bool integer_condition_holds(ModIntegerPredicateOp op, int64_t v, int64_t x)
{
    switch (op) {
    case ModIntegerPredicateOp::Eq: return v == x;
    case ModIntegerPredicateOp::Ne: return v != x;
    case ModIntegerPredicateOp::Lt: return v < x;
    case ModIntegerPredicateOp::Le: return v <= x;
    case ModIntegerPredicateOp::Gt: return v > x;
    case ModIntegerPredicateOp::Ge: return v >= x;
    }
    // An op value outside the cases above counts as a condition that does not hold, so selected
    // leaves the patch out.
    return false;
}

// The option's canonical integer plus the addend, without wrapping.
bool option_integer(const std::string& text, int64_t addend, int64_t& out)
{
    int64_t v = 0;
    // Text that is not a canonical integer fails here and leaves out untouched, as do the two
    // overflow tests below.
    if (!parse_canonical_int64(text, v)) return false;
    // The limit is moved by the addend instead of adding first, because signed overflow is
    // undefined. With an addend of 5, a v above max - 5 is refused. The sign of the addend is
    // tested first, so the subtraction itself cannot overflow.
    if (addend > 0 && v > std::numeric_limits<int64_t>::max() - addend) return false;
    if (addend < 0 && v < std::numeric_limits<int64_t>::min() - addend) return false;
    out = v + addend;
    return true;
}

bool in_range(ModValueEncoding encoding, int64_t value)
{
    return value >= 0 && uint64_t(value) <= value_encoding_max(encoding);
}

// Stores the low byte first: 0x1234 with width 2 becomes 34 12. Nothing is checked here, so bytes
// must already reach to at + width.
void put_le(std::vector<uint8_t>& bytes, uint64_t at, uint64_t value, uint64_t width)
{
    for (uint64_t i = 0; i < width; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// The lui immediate takes the high half, the ori immediate four bytes later
// the low half; ori does not sign-extend, so no carry adjustment.
constexpr uint64_t kOriOffset = 4;

bool selected(const ModPackage& package, const ModSelection& selection, const ModPatch& patch)
{
    const ModFeature* feature = find_feature(package.features, patch.feature);
    if (!feature || !mod_feature_enabled(package, selection, *feature)) return false;
    if (!conditions_match(package, selection, patch.feature, patch.conditions)) return false;
    // Without an integer condition the feature and option conditions alone decide.
    if (!patch.has_when_integer) return true;
    int64_t v = 0;
    // A value that does not parse makes the patch drop out silently. No error is recorded, unlike
    // a value that must be encoded.
    return parse_canonical_int64(
               effective_option_value(package, selection, patch.feature, patch.when_integer_option), v) &&
           integer_condition_holds(patch.when_integer_op, v, patch.when_integer_value);
}

}  // namespace

void collect_patch_writes(const ModPackage& package, const ModSelection& selection, ModResolution& plan)
{
    // These pointers refer into package.patches, so the package must stay unchanged until the loop
    // below ends.
    std::vector<const ModPatch*> patches;
    for (const ModPatch& p : package.patches)
        if (selected(package, selection, p)) patches.push_back(&p);
    // Patches with equal order keep their manifest order. The sequence matters later, since
    // check_writes keeps the earlier of two conflicting writes.
    std::stable_sort(patches.begin(), patches.end(),
                     [](const ModPatch* a, const ModPatch* b) { return a->order < b->order; });

    for (const ModPatch* p : patches) {
        ModResolution::Write w;
        w.target = p->target;
        w.offset = p->address;
        w.guard = p->expected;
        w.package = package.id;
        w.feature = p->feature;
        const std::string prefix = package.id + "/" + p->feature + ": ";

        if (!p->fields.empty()) {
            std::vector<ModResolution::Write::Field> fields;
            bool failed = false;
            // A field outside the guard is kept for the plan checks to refuse.
            auto keep = [&](uint64_t offset, std::vector<uint8_t> bytes) {
                // The offset is tested first so that the subtraction cannot wrap. With an 8-byte
                // guard, 4 bytes at offset 6 are outside, because only 2 remain.
                const bool inside = offset <= w.guard.size() && bytes.size() <= w.guard.size() - offset;
                // A field that equals the guard changes nothing and is not claimed, which leaves
                // those bytes free for other writes. The inside test must come first, or equal
                // could read past the guard.
                if (!inside || !std::equal(bytes.begin(), bytes.end(), w.guard.begin() + std::ptrdiff_t(offset)))
                    fields.push_back({offset, std::move(bytes)});
            };
            for (const ModPatchField& f : p->fields) {
                if (f.option.empty()) {
                    keep(f.offset, f.replace);
                    continue;
                }
                int64_t v = 0;
                const std::string text = effective_option_value(package, selection, p->feature, f.option);
                // One bad field gives up the whole patch, so a patch is not emitted with some of
                // its fields missing.
                if (!option_integer(text, f.addend, v) || !in_range(f.encoding, v)) {
                    plan.errors.push_back(prefix + "could not encode sparse field option " + f.option);
                    failed = true;
                    break;
                }
                if (f.encoding == ModValueEncoding::MipsLuiOriU32) {
                    // For 0x80123456 the high half 0x8012 is stored as 12 80 at the field offset,
                    // and the low half 0x3456 as 56 34 four bytes later. Each half passes through
                    // keep separately, so one may be dropped while the other stays.
                    const uint64_t high = uint64_t(v) >> 16, low = uint64_t(v) & 0xFFFF;
                    keep(f.offset, {uint8_t(high), uint8_t(high >> 8)});
                    keep(f.offset + kOriOffset, {uint8_t(low), uint8_t(low >> 8)});
                } else {
                    const uint64_t width = value_encoding_width(f.encoding);
                    std::vector<uint8_t> bytes(width);
                    put_le(bytes, 0, uint64_t(v), width);
                    keep(f.offset, std::move(bytes));
                }
            }
            // When every field already equals the guard there is nothing to write, and this is not
            // an error.
            if (failed || fields.empty()) continue;
            // valid_write requires each field to start at or after the end of the one before, so
            // the fields go out in ascending offset order.
            std::stable_sort(fields.begin(), fields.end(),
                             [](const auto& a, const auto& b) { return a.offset < b.offset; });
            w.fields = std::move(fields);
            plan.writes.push_back(std::move(w));
            continue;
        }

        if (p->replace_from_option.empty()) {
            w.replace = p->replace;
            plan.writes.push_back(std::move(w));
            continue;
        }

        const std::string text = effective_option_value(package, selection, p->feature, p->replace_from_option);
        const ModOption* option = find_option(package.options, p->feature, p->replace_from_option);
        // The texts are compared before any encoding, so a default that could not be encoded is
        // skipped without an error.
        if (p->omit_when_default && option && text == option->default_value) continue;
        int64_t v = 0;
        const ModValueEncoding encoding = p->replace_from_encoding;
        const uint64_t at = p->replace_from_offset;
        const uint64_t width = value_encoding_width(encoding);
        if (!option_integer(text, p->replace_from_addend, v) || !in_range(encoding, v) || at + width > w.guard.size()) {
            plan.errors.push_back(prefix + "could not encode replace_from option " + p->replace_from_option);
            continue;
        }
        // Starting from the guard keeps the bytes around the encoded value as they were and gives
        // replace the same size as the guard, which valid_write demands.
        w.replace = w.guard;
        if (encoding == ModValueEncoding::MipsLuiOriU32) {
            put_le(w.replace, at, uint64_t(v) >> 16, 2);
            put_le(w.replace, at + kOriOffset, uint64_t(v) & 0xFFFF, 2);
        } else {
            put_le(w.replace, at, uint64_t(v), width);
        }
        // A write that changes nothing is normally dropped. With omit_when_default set, the
        // default was already skipped above, so a value that happens to match the guard is still
        // emitted and claims its bytes.
        if (w.replace == w.guard && !p->omit_when_default) continue;
        plan.writes.push_back(std::move(w));
    }
}

}  // namespace LumivaneV4
