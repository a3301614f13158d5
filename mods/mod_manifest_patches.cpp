// [[patch]] entries: guarded byte changes of the main executable or the disc.
#include <limits>
#include <set>

#include "mods/mod_manifest_sections.h"
#include "runtime/bus/mips_isa.h"

namespace LumivaneV4::manifest {

using namespace mod_toml;

namespace {

// Size of a whole CD sector with its sync, header and error correction bytes.
constexpr uint64_t kRawSectorBytes = 2352;
// Size of the user data in a CD data sector, which is the unit for disc_user offsets.
constexpr uint64_t kUserSectorBytes = 2048;

// Reads a little-endian word, so the bytes 78 56 34 12 give 0x12345678. There is no bounds check;
// callers first make sure that the bytes they read exist.
uint32_t le32(const std::vector<uint8_t>& b, uint64_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A LUI loading a register, followed by an ORI that reads and writes the same
// register: the two immediates form one 32-bit constant.
bool linked_lui_ori(const std::vector<uint8_t>& guard, uint64_t at)
{
    const uint32_t lui = le32(guard, at), ori = le32(guard, at + 4);
    const uint32_t reg = mips::rt(lui);
    // Register 0 is excluded because MIPS hardwires it to zero, so a load into it would be lost. A
    // matching pair is LUI r8, 0x8001 followed by ORI r8, r8, 0x2340, which builds 0x80012340.
    return mips::op(lui) == mips::LUI && mips::rs(lui) == 0 && reg != 0 && mips::op(ori) == mips::ORI &&
           mips::rs(ori) == reg && mips::rt(ori) == reg;
}

// The guard bytes one field writes: all of them, except the MIPS pair, which
// writes only its two immediates and leaves the opcode bytes to the guard.
std::vector<uint64_t> written_bytes(const ModPatchField& f, bool dynamic)
{
    std::vector<uint64_t> bytes;
    if (dynamic && f.encoding == ModValueEncoding::MipsLuiOriU32) {
        // In a little-endian MIPS word the immediate is the low half, so it occupies the first two
        // bytes of each instruction. A field at offset 8 writes bytes 8, 9, 12 and 13.
        for (uint64_t d : {0, 1, 4, 5}) bytes.push_back(f.offset + d);
        return bytes;
    }
    const uint64_t width = dynamic ? value_encoding_width(f.encoding) : f.replace.size();
    for (uint64_t d = 0; d < width; ++d) bytes.push_back(f.offset + d);
    return bytes;
}

// Handles a patch whose new bytes come from an integer option. It relies on read_patches having
// set the feature, target, address and expected bytes. The whole range of the option is checked
// here, so no selectable value can later turn out not to fit.
void read_replace_from(const Context& c, const toml::value& entry, ModPatch& p)
{
    c.require_version(2, "replace_from requires format_version 2");
    const toml::value& rf = toml::find(entry, "replace_from");
    const std::string unknown = first_unknown_key(rf, {"option", "encoding", "offset", "addend", "omit_when_default"});
    if (!unknown.empty()) mod_fail("replace_from has unknown field: " + unknown);
    p.replace_from_option = required_string(rf, "option");
    const std::string encoding = required_string(rf, "encoding");
    const int64_t offset = lenient_integer(rf, "offset", 0);
    if (offset < 0) mod_fail("replace_from offset must not be negative");
    p.replace_from_offset = uint64_t(offset);
    p.replace_from_addend = lenient_integer(rf, "addend", 0);
    p.omit_when_default = lenient_bool(rf, "omit_when_default", false);
    if (!parse_value_encoding(encoding, p.replace_from_encoding)) mod_fail("replace_from encoding is unsupported");
    const bool mips = p.replace_from_encoding == ModValueEncoding::MipsLuiOriU32;
    // replace_from itself needs version 2, while these two additions raise the need to 3.
    if (mips || p.omit_when_default)
        c.require_version(3, "typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption* option = integer_option(c, p.feature, p.replace_from_option);
    if (!option) mod_fail("replace_from must reference a same-feature integer option");
    const uint64_t width = value_encoding_width(p.replace_from_encoding);
    // The offset is tested before it is subtracted, as the unsigned difference would wrap
    // otherwise. With 8 expected bytes and a 4-byte encoding, offset 4 fits, but offset 6 leaves
    // only 2 bytes and fails.
    if (p.replace_from_offset > p.expected.size() || p.expected.size() - p.replace_from_offset < width)
        mod_fail("replace_from value exceeds expected byte range");
    if (!option_range_fits(*option, p.replace_from_addend, p.replace_from_encoding))
        mod_fail("replace_from option range/addend does not fit encoding");
    if (mips) {
        // MIPS instructions are 4 bytes long and 4-byte aligned, so a complete pair is exactly 8
        // bytes at an address divisible by 4. The length test also guarantees the 8 bytes that
        // linked_lui_ori reads next.
        if (p.target != ModPatchTarget::MainExe || p.expected.size() != 8 || p.replace_from_offset != 0 ||
            p.replace_from_addend != 0 || p.address % 4 != 0)
            mod_fail(
                "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                "zero without an addend");
        if (!linked_lui_ori(p.expected, 0)) mod_fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
}

// Reads a patch that changes only parts of its guarded range. A field is either literal bytes or a
// value taken from an integer option, and one patch may mix both. Each must lie within the
// expected bytes, and no two may write the same byte.
void read_fields(const Context& c, const toml::value& entry, ModPatch& p)
{
    c.require_version(4, "sparse patch fields require format_version 4");
    const toml::array& fields = toml::find<toml::array>(entry, "fields");
    if (fields.empty()) mod_fail("sparse patch fields must not be empty");
    // Offsets already claimed by earlier fields, shared by the whole loop to detect overlap.
    std::set<uint64_t> owned;
    for (const toml::value& ft : fields) {
        (void)ft.as_table();
        const std::string unknown = first_unknown_key(ft, {"offset", "replace", "option", "encoding", "addend"});
        if (!unknown.empty()) mod_fail("sparse patch field has unknown field: " + unknown);
        ModPatchField f;
        const int64_t offset = lenient_integer(ft, "offset", 0);
        if (offset < 0) mod_fail("sparse patch field offset must not be negative");
        f.offset = uint64_t(offset);
        const bool literal = has(ft, "replace");
        // Any one of the option keys makes the field dynamic, so a literal field with a stray
        // addend is refused instead of having the addend ignored.
        const bool dynamic = has(ft, "option") || has(ft, "encoding") || has(ft, "addend");
        if (literal == dynamic)
            mod_fail("sparse patch field requires exactly one of literal replace or option encoding");
        uint64_t width = 0;
        if (literal) {
            if (!parse_hex_bytes(required_string(ft, "replace"), f.replace) || f.replace.empty())
                mod_fail("sparse patch literal field must be non-empty hex");
            width = f.replace.size();
        } else {
            if (!has(ft, "option") || !has(ft, "encoding"))
                mod_fail("sparse dynamic field requires option and encoding");
            f.option = required_string(ft, "option");
            const std::string encoding = required_string(ft, "encoding");
            f.addend = lenient_integer(ft, "addend", 0);
            if (!parse_value_encoding(encoding, f.encoding)) mod_fail("sparse dynamic field encoding is unsupported");
            const ModOption* option = integer_option(c, p.feature, f.option);
            if (!option) mod_fail("sparse dynamic field must reference a same-feature integer option");
            if (!option_range_fits(*option, f.addend, f.encoding))
                mod_fail("sparse dynamic field option range/addend does not fit encoding");
            if (f.encoding == ModValueEncoding::MipsLuiOriU32) {
                // Alignment is judged on the sum, so the patch itself may start off a word
                // boundary: address 0x80010002 with field offset 2 gives 0x80010004 and passes.
                // The two length tests must stay ahead of linked_lui_ori, which reads 8 bytes from
                // the field offset.
                const bool ok = f.addend == 0 && p.target == ModPatchTarget::MainExe &&
                                (p.address + f.offset) % 4 == 0 && f.offset <= p.expected.size() &&
                                p.expected.size() - f.offset >= 8 && linked_lui_ori(p.expected, f.offset);
                if (!ok)
                    mod_fail(
                        "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an "
                        "addend");
            }
            width = value_encoding_width(f.encoding);
        }
        // Covers literal and option fields alike, using the width found above, and again compares
        // the offset before subtracting it.
        if (f.offset > p.expected.size() || p.expected.size() - f.offset < width)
            mod_fail("sparse patch field exceeds expected guard");
        // Overlap is tracked byte by byte. A 4-byte field at 0 claims bytes 0 to 3, so another
        // field at 3 fails on its first insert, while one at 4 is accepted.
        for (uint64_t b : written_bytes(f, dynamic))
            if (!owned.insert(b).second) mod_fail("sparse patch fields overlap");
        p.fields.push_back(std::move(f));
    }
}

// Adds a numeric condition on an integer option of the same feature. It stands beside the ordinary
// conditions, and a patch may carry both.
void read_when_integer(const Context& c, const toml::value& entry, ModPatch& p)
{
    c.require_version(4, "when_integer requires format_version 4");
    const toml::value& wi = toml::find(entry, "when_integer");
    (void)wi.as_table();
    const std::string unknown = first_unknown_key(wi, {"option", "op", "value"});
    if (!unknown.empty()) mod_fail("when_integer has unknown field: " + unknown);
    p.has_when_integer = true;
    p.when_integer_option = required_string(wi, "option");
    if (!parse_integer_predicate_op(required_string(wi, "op"), p.when_integer_op))
        mod_fail("when_integer op must be eq, ne, lt, le, gt, or ge");
    p.when_integer_value = required_integer(wi, "value");
    const ModOption* option = integer_option(c, p.feature, p.when_integer_option);
    if (!option) mod_fail("when_integer must reference a same-feature integer option");
    const int64_t v = p.when_integer_value;
    if (v < option->min || v > option->max) mod_fail("when_integer value is outside option bounds");
    const bool equality =
        p.when_integer_op == ModIntegerPredicateOp::Eq || p.when_integer_op == ModIntegerPredicateOp::Ne;
    // An equality test on a value the option cannot take would have a fixed outcome. With min 0
    // and step 5, comparing eq with 7 is refused, while lt 7 is useful because it separates 5 from
    // 10. The difference is unsigned for the same reason as in read_integer_option.
    if (equality && (option->step <= 0 || (uint64_t(v) - uint64_t(option->min)) % uint64_t(option->step) != 0))
        mod_fail("when_integer equality value is not selectable");
}

// Checks the guarded range as a whole, which covers the written bytes too, because the replacement
// forms cannot reach beyond the expected bytes.
void check_extent(const ModPatch& p)
{
    const uint64_t length = p.expected.size();
    if (p.target == ModPatchTarget::MainExe) {
        // Testing the address first keeps the subtraction from wrapping. Four bytes at 0xFFFFFFFC
        // end exactly at the limit and pass, while five are refused.
        if (p.address >= (uint64_t(1) << 32) || length > (uint64_t(1) << 32) - p.address)
            mod_fail("main_exe patch exceeds 32-bit guest address space");
        return;
    }
    const uint64_t sector = p.target == ModPatchTarget::DiscRaw ? kRawSectorBytes : kUserSectorBytes;
    // Only the position within the sector matters. In raw mode a patch of 2 bytes at 2350 ends at
    // 2352 and passes, and one of 3 bytes crosses into the next sector.
    if (p.address % sector + length > sector) mod_fail("disc patch may not cross a sector boundary");
    // The quotient is the sector number, which has to fit in 32 bits.
    if (p.address / sector > std::numeric_limits<uint32_t>::max())
        mod_fail("disc patch LBA exceeds runtime index range");
}

}  // namespace

// Tells whether every value of the option, after the addend, can be stored in the encoding. The
// addend shifts the range evenly, so testing both ends is enough. For example, 1 to 256 with
// addend -1 becomes 0 to 255 and fits an encoding whose maximum is 255. A sum that overflows
// counts as not fitting.
bool option_range_fits(const ModOption& option, int64_t addend, ModValueEncoding encoding)
{
    int64_t low = 0, high = 0;
    if (__builtin_add_overflow(option.min, addend, &low) || __builtin_add_overflow(option.max, addend, &high))
        return false;
    // Negative results are refused. The cast of high is sound because min never exceeds max, so
    // high is at least low, which has just been found not negative.
    return low >= 0 && uint64_t(high) <= value_encoding_max(encoding);
}

// Reads the patches in steps that build on each other: target and address, then the expected
// bytes, then one of three replacement forms, and last the extent, order and conditions. The
// helpers for the forms check against the expected bytes, so those must be parsed first.
void read_patches(Context& c)
{
    if (!c.has("patch")) return;
    int64_t index = 0;
    for (const toml::value& entry : table_array(c.doc, "patch")) {
        ModPatch p;
        p.feature = c.owner(entry);
        if (!c.has_feature(p.feature)) mod_fail("patch references unknown feature");
        const std::string target = required_string(entry, "target");
        if (target == "main_exe") {
            p.target = ModPatchTarget::MainExe;
            const int64_t address = required_integer(entry, "address");
            if (address < 0) mod_fail("patch address is negative");
            p.address = uint64_t(address);
        } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
            // Plain "disc" is accepted as another name for disc_raw. The disc offset goes into the
            // same address field that main_exe patches use, and the target tells the two apart.
            p.target = target == "disc_user" ? ModPatchTarget::DiscUser : ModPatchTarget::DiscRaw;
            const int64_t offset = required_integer(entry, "offset");
            if (offset < 0) mod_fail("patch offset is negative");
            p.address = uint64_t(offset);
        } else {
            mod_fail("patch target must be main_exe, disc_raw, or disc_user");
        }
        if (!parse_hex_bytes(required_string(entry, "expected"), p.expected) || p.expected.empty())
            mod_fail("patch expected must be non-empty hex");
        // Counts the forms present, so both a missing replacement and two competing ones are
        // refused.
        const int forms = int(has(entry, "replace")) + int(has(entry, "replace_from")) + int(has(entry, "fields"));
        if (forms != 1) mod_fail("patch requires exactly one of replace, replace_from, or fields");
        if (has(entry, "replace")) {
            // Equal length is enough to rule out an empty replacement, since the expected bytes
            // are already known not to be empty.
            if (!parse_hex_bytes(required_string(entry, "replace"), p.replace) || p.replace.size() != p.expected.size())
                mod_fail("patch expected/replace must be equal-length non-empty hex");
        } else if (has(entry, "replace_from")) {
            read_replace_from(c, entry, p);
        } else {
            read_fields(c, entry, p);
        }
        check_extent(p);
        p.order = lenient_integer(entry, "order", index);
        read_conditions(entry, c.out.options, p.feature, p.conditions, "patch");
        // As with derived discs, the first condition is mirrored into the single pair, while
        // p.conditions keeps the complete set.
        if (!p.conditions.empty()) {
            p.when_option = p.conditions.begin()->first;
            p.when_value = p.conditions.begin()->second;
        }
        if (has(entry, "when_integer")) read_when_integer(c, entry, p);
        c.out.patches.push_back(std::move(p));
        ++index;
    }
}

}  // namespace LumivaneV4::manifest
