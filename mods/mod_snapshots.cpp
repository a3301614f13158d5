/*
 * Gathers the state of active mods into one block, and later checks that block and hands each mod
 * its part back. Mods register providers, which size, write, validate and read a payload, or
 * guards, which can hold up a capture or recognise a legacy record. The registry is sorted by
 * name, and that order fixes both the record order and the hashing order of the layout cookie.
 * Capture validates its own result before returning it. Reading checks only the block's structure,
 * so payload validation has to be called first. Observers are told separately once an image is
 * loaded.
 */
#include "mods/mod_snapshots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mods/mod_netplay.h"
#include "mods/mod_runtime.h"
#include "mods/mod_values.h"
#include "runtime/savestate/mod_snapshot_services.h"

namespace {

constexpr uint32_t kMaxRegistrations = 64;
constexpr uint32_t kMaxObservers = 64;
// The cookie match tries every subset of these guards, so this limit bounds it to 256 hashes.
constexpr uint32_t kMaxLegacyGuards = 8;
constexpr size_t kMaxName = 96;
constexpr uint32_t kMagic = 0x504E534D;  // "MSNP"
constexpr uint32_t kBlockVersion = 1;
// Four 32-bit words: magic, block version, record count and a word that must be 0. Each record
// header has three: version, name length and payload size, followed by the name without a
// terminator and the payload.
constexpr uint64_t kHeaderBytes = 16;
constexpr uint64_t kRecordHeaderBytes = 12;
constexpr uint64_t kMaxBlockBytes = 16777216;
constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

// Serves providers and guards alike. A guard never has size, write or read; its version is 0
// unless it is a legacy guard, which also has validate. `ready` may be null in either kind.
struct SnapshotRegistration {
    char name[kMaxName + 1];
    uint32_t version;
    uint32_t (*size)(void);
    int (*write)(uint8_t*, uint32_t);
    int (*validate)(const uint8_t*, uint32_t);
    void (*read)(const uint8_t*, uint32_t);
    int (*ready)(void);
    uint32_t is_guard;
};

struct SnapshotObserver {
    char name[kMaxName + 1];
    PSXModSnapshotLoaded callback;
};

SnapshotRegistration s_registry[kMaxRegistrations];
uint32_t s_registry_count = 0;
uint32_t s_legacy_guards = 0;
SnapshotObserver s_observers[kMaxObservers];
uint32_t s_observer_count = 0;

bool valid_name(const char* name)
{
    return name && LumivaneV4::valid_mod_id(name);
}

bool active(const SnapshotRegistration& r)
{
    return mod_runtime_snapshot_package_active(r.name) != 0;
}

bool active_provider(const SnapshotRegistration& r)
{
    return !r.is_guard && active(r);
}

// Keeps the table sorted and returns null when it is full or the name is taken, so providers and
// guards share one set of names. With "a" and "c" present, "b" goes to index 1 and "c" moves to 2.
// That shift means a pointer into the registry is good only until the next insert.
SnapshotRegistration* insert(const char* name)
{
    if (s_registry_count >= kMaxRegistrations) return nullptr;
    uint32_t at = 0;
    while (at < s_registry_count && std::strcmp(s_registry[at].name, name) < 0) ++at;
    if (at < s_registry_count && std::strcmp(s_registry[at].name, name) == 0) return nullptr;
    for (uint32_t i = s_registry_count; i > at; --i) s_registry[i] = s_registry[i - 1];
    ++s_registry_count;
    SnapshotRegistration& r = s_registry[at];
    // After the shift this slot still holds the entry that moved up, so it is reset before use.
    r = SnapshotRegistration{};
    std::snprintf(r.name, sizeof r.name, "%s", name);
    return &r;
}

// FNV-1a over names and versions. The name's terminator is hashed too, which marks where it ends,
// and the version is hashed byte by byte so the result does not depend on the host's byte order.
struct Fnv {
    uint32_t hash = kFnvBasis;
    bool any = false;
    void bytes(const void* data, size_t n)
    {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * kFnvPrime;
    }
    void add(const char* name, uint32_t version)
    {
        any = true;
        bytes(name, std::strlen(name) + 1);
        const uint8_t v[4] = {uint8_t(version), uint8_t(version >> 8), uint8_t(version >> 16), uint8_t(version >> 24)};
        bytes(v, 4);
    }
    // 0 is reserved for "nothing was added", so a real hash that happens to be 0 becomes 1.
    uint32_t cookie() const { return !any ? 0 : (hash ? hash : 1); }
};

// The cookie over the active providers plus the legacy guards picked by `mask`.
uint32_t cookie_with(uint32_t mask)
{
    Fnv fnv;
    uint32_t legacy = 0;
    for (uint32_t i = 0; i < s_registry_count; ++i) {
        const SnapshotRegistration& r = s_registry[i];
        if (r.is_guard) {
            if (r.version == 0) continue;
            // Each legacy guard uses up one mask bit, picked or not: with two of them, mask 2
            // skips the first and adds the second. Plain guards were skipped above without using a
            // bit, which keeps the bits in step with s_legacy_guards.
            if (mask >> legacy++ & 1) fnv.add(r.name, r.version);
        } else if (active(r)) {
            fnv.add(r.name, r.version);
        }
    }
    return fnv.cookie();
}

void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::vector<const SnapshotRegistration*> active_providers()
{
    std::vector<const SnapshotRegistration*> out;
    for (uint32_t i = 0; i < s_registry_count; ++i)
        if (active_provider(s_registry[i])) out.push_back(&s_registry[i]);
    return out;
}

// The payload points into the parsed block, so a record must not outlive it.
struct Record {
    const SnapshotRegistration* registration;
    const uint8_t* payload;
    uint32_t size;
};

// Checks the block's structure against the current registry without calling any payload validator.
// On failure `out` may hold some records, which the callers discard.
bool parse_records(const uint8_t* block, uint64_t size, std::vector<Record>& out)
{
    out.clear();
    const size_t providers = active_providers().size();
    if (!block || size < kHeaderBytes || size > kMaxBlockBytes) return false;
    if (get_u32(block) != kMagic || get_u32(block + 4) != kBlockVersion || get_u32(block + 12) != 0) return false;
    const uint32_t count = get_u32(block + 8);
    // There may be more records than active providers, because legacy guards can account for the
    // rest.
    if (count < 1 || count > kMaxRegistrations || count < providers) return false;
    uint64_t at = kHeaderBytes;
    size_t counted = 0;
    std::string previous;
    for (uint32_t n = 0; n < count; ++n) {
        // `at` never passes `size`, so the subtraction cannot wrap. Lengths from the block are
        // compared with what remains, before anything is read.
        if (size - at < kRecordHeaderBytes) return false;
        const uint32_t version = get_u32(block + at);
        const uint32_t name_length = get_u32(block + at + 4);
        const uint32_t payload = get_u32(block + at + 8);
        at += kRecordHeaderBytes;
        if (name_length < 1 || name_length > kMaxName || name_length > size - at) return false;
        const std::string name(reinterpret_cast<const char*>(block + at), name_length);
        at += name_length;
        const SnapshotRegistration* r = nullptr;
        for (uint32_t i = 0; i < s_registry_count && !r; ++i)
            if (name == s_registry[i].name) r = &s_registry[i];
        // Version 0 belongs to a plain guard, which can never own a record.
        if (!r || r->version == 0 || r->version != version) return false;
        // Names must strictly increase, which rules out duplicates. The final count therefore
        // proves that each active provider has exactly one record.
        if (n > 0 && !(previous < name)) return false;
        previous = name;
        if (!r->is_guard) {
            if (!active(*r)) return false;
            ++counted;
        }
        if (payload > size - at) return false;
        out.push_back({r, block + at, payload});
        at += payload;
    }
    return at == size && counted == providers;
}

int capture_service(uint8_t** buffer, size_t* length)
{
    uint32_t size = 0;
    const int ok = psx_mod_snapshot_capture(buffer, &size);
    if (length) *length = size;
    return ok;
}

// The length is checked before narrowing: 0x100000010 would otherwise turn into 16 and pass for a
// short block.
int validate_service(const uint8_t* payload, size_t length)
{
    return length > kMaxBlockBytes ? 0 : psx_mod_snapshot_validate(payload, uint32_t(length));
}

int read_service(const uint8_t* payload, size_t length)
{
    if (length > kMaxBlockBytes) return 0;
    // psx_mod_snapshot_read returns nothing, so the block is parsed here first to report a
    // malformed one as 0.
    std::vector<Record> records;
    if (!parse_records(payload, length, records)) return 0;
    psx_mod_snapshot_read(payload, uint32_t(length));
    return 1;
}

void notify_service(const uint8_t* image, size_t length)
{
    psx_mod_snapshot_notify_loaded(image, length > UINT32_MAX ? UINT32_MAX : uint32_t(length));
}

}  // namespace

extern "C" {

// Everything but `ready` is required. The fields are copied, so the provider structure need not
// outlive the call, though its functions must.
int psx_mod_register_snapshot_provider(const char* name, const PSXModSnapshotProvider* provider)
{
    if (!valid_name(name) || !provider || provider->version == 0 || !provider->size || !provider->write ||
        !provider->validate || !provider->read)
        return 0;
    SnapshotRegistration* r = insert(name);
    if (!r) return 0;
    r->version = provider->version;
    r->size = provider->size;
    r->write = provider->write;
    r->validate = provider->validate;
    r->read = provider->read;
    r->ready = provider->ready;
    return 1;
}

int psx_mod_register_snapshot_guard(const char* name, PSXModSnapshotReady ready, uint32_t legacy_version,
                                    PSXModSnapshotValidate legacy_validate)
{
    // A legacy version and its validator come together or not at all.
    if (!valid_name(name) || (legacy_version != 0) != (legacy_validate != nullptr)) return 0;
    if (legacy_version && s_legacy_guards >= kMaxLegacyGuards) return 0;
    SnapshotRegistration* r = insert(name);
    if (!r) return 0;
    r->is_guard = 1;
    r->ready = ready;
    r->version = legacy_version;
    r->validate = legacy_validate;
    if (legacy_version) ++s_legacy_guards;
    return 1;
}

// Observers have their own table, kept in registration order, so a name may be used here and in
// the registry.
int psx_mod_register_snapshot_loaded_observer(const char* name, PSXModSnapshotLoaded callback)
{
    if (!valid_name(name) || !callback || s_observer_count >= kMaxObservers) return 0;
    for (uint32_t i = 0; i < s_observer_count; ++i)
        if (std::strcmp(s_observers[i].name, name) == 0) return 0;
    SnapshotObserver& o = s_observers[s_observer_count++];
    std::snprintf(o.name, sizeof o.name, "%s", name);
    o.callback = callback;
    return 1;
}

int psx_mod_snapshot_ready(void)
{
    for (uint32_t i = 0; i < s_registry_count; ++i) {
        const SnapshotRegistration& r = s_registry[i];
        if (r.ready && active(r) && !r.ready()) return 0;
    }
    return 1;
}

// Legacy guards are left out, so this equals cookie_with(0).
uint32_t psx_mod_snapshot_layout_cookie(void)
{
    Fnv fnv;
    for (const SnapshotRegistration* r : active_providers()) fnv.add(r->name, r->version);
    return fnv.cookie();
}

int psx_mod_snapshot_layout_cookie_matches(uint32_t cookie)
{
    if (s_registry_count == 0) return cookie == 0;
    // Accepts the current layout (mask 0) and any layout that also held some of the legacy guards'
    // records. Two such guards give masks 0 to 3.
    for (uint32_t mask = 0; mask < (1u << s_legacy_guards); ++mask)
        if (cookie_with(mask) == cookie) return 1;
    return 0;
}

// Having nothing to save is a success with a null block and size 0, so callers must check the
// block as well as the result. A returned block comes from malloc and belongs to the caller.
int psx_mod_snapshot_capture(uint8_t** block, uint32_t* size)
{
    if (!block || !size) return 0;
    *block = nullptr;
    *size = 0;
    if (s_registry_count == 0) return 1;
    for (uint32_t i = 0; i < s_registry_count; ++i) {
        const SnapshotRegistration& r = s_registry[i];
        if (r.ready && active(r) && !r.ready()) return 0;
    }
    const std::vector<const SnapshotRegistration*> providers = active_providers();
    if (providers.empty()) return 1;
    uint64_t total = kHeaderBytes;
    std::vector<uint32_t> sizes;
    for (const SnapshotRegistration* r : providers) {
        sizes.push_back(r->size());
        // A five-letter name with a 20-byte payload gives 16 + 12 + 5 + 20 = 53 bytes.
        total += kRecordHeaderBytes + std::strlen(r->name) + sizes.back();
        if (total > kMaxBlockBytes) return 0;
    }
    uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(total)));
    if (!out) return 0;
    auto failed = [&] {
        std::free(out);
        return 0;
    };
    put_u32(out, kMagic);
    put_u32(out + 4, kBlockVersion);
    put_u32(out + 8, uint32_t(providers.size()));
    put_u32(out + 12, 0);
    uint64_t at = kHeaderBytes;
    for (size_t i = 0; i < providers.size(); ++i) {
        const SnapshotRegistration* r = providers[i];
        const uint32_t n = r->size();
        // The buffer was laid out from the first answer, so a provider whose size has changed
        // since then would no longer fit.
        if (n != sizes[i]) return failed();
        const uint32_t name_length = uint32_t(std::strlen(r->name));
        put_u32(out + at, r->version);
        put_u32(out + at + 4, name_length);
        put_u32(out + at + 8, n);
        std::memcpy(out + at + kRecordHeaderBytes, r->name, name_length);
        at += kRecordHeaderBytes + name_length;
        if (!r->write(out + at, n)) return failed();
        at += n;
    }
    // The write callbacks run mod code, which may have changed the active set, readiness or sizes.
    // All three are checked again so that the block describes one consistent state.
    if (at != total || active_providers() != providers || !psx_mod_snapshot_ready()) return failed();
    for (size_t i = 0; i < providers.size(); ++i)
        if (providers[i]->size() != sizes[i]) return failed();
    if (!psx_mod_snapshot_validate(out, uint32_t(total))) return failed();
    *block = out;
    *size = uint32_t(total);
    return 1;
}

int psx_mod_snapshot_validate(const uint8_t* block, uint32_t size)
{
    std::vector<Record> records;
    if (!parse_records(block, size, records)) return 0;
    for (const Record& r : records)
        if (!r.registration->validate || !r.registration->validate(r.payload, r.size)) return 0;
    return 1;
}

void psx_mod_snapshot_read(const uint8_t* block, uint32_t size)
{
    std::vector<Record> records;
    if (!parse_records(block, size, records)) return;
    // Legacy guard records are accepted but dropped, as guards have no read function.
    for (const Record& r : records)
        if (!r.registration->is_guard) r.registration->read(r.payload, r.size);
}

void psx_mod_snapshot_notify_loaded(const uint8_t* image, uint32_t size)
{
    if (!image || size == 0) return;
    std::vector<PSXModSnapshotLoaded> called;
    for (uint32_t i = 0; i < s_observer_count; ++i) {
        const SnapshotObserver& o = s_observers[i];
        if (!mod_runtime_snapshot_package_active(o.name)) continue;
        bool seen = false;
        // One callback registered under several names is called once per load, for its first
        // active name.
        for (PSXModSnapshotLoaded c : called) seen = seen || c == o.callback;
        if (seen) continue;
        called.push_back(o.callback);
        o.callback(image, size);
    }
}

void mod_snapshot_install_services(void)
{
    // Starts from the installed table, so services not set below keep their current values.
    PsxModSnapshotServices services = g_mod_snapshot_services;
    services.psx_mod_snapshot_ready = psx_mod_snapshot_ready;
    services.psx_mod_snapshot_capture = capture_service;
    services.psx_mod_snapshot_layout_cookie = psx_mod_snapshot_layout_cookie;
    services.psx_mod_snapshot_layout_cookie_matches = psx_mod_snapshot_layout_cookie_matches;
    services.psx_mod_snapshot_validate = validate_service;
    services.psx_mod_snapshot_read = read_service;
    services.psx_mod_snapshot_notify_loaded = notify_service;
    services.psx_mod_netplay_savestates_supported = psx_mod_netplay_savestates_supported;
    services.psx_mod_netplay_has_state_digest = psx_mod_netplay_has_state_digest;
    services.psx_mod_netplay_state_digest = [] { return uint32_t(psx_mod_netplay_state_digest()); };
    mod_snapshot_services_install(&services);
}

void mod_snapshot_clear_for_tests(void)
{
    // Resetting the counts is enough, since every slot is filled afresh when it is used again.
    s_registry_count = 0;
    s_legacy_guards = 0;
    s_observer_count = 0;
}

}  // extern "C"
