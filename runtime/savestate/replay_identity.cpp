/*
 * Keeps the current disc and BIOS names in one static record and fills a replay header from it.
 * Setting a disc drops the cached digest; the next request computes it from the stored path and
 * keeps it until a disc is set again. The product call has to come before a header can be filled,
 * because it alone sets the BIOS stem.
 */
#include "runtime/savestate/replay_identity.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/savestate/disc_digest.h"
#include "runtime/savestate/route_container.h"

namespace {

struct Identity {
    std::string serial, disc_path, bios_stem;
    bool cached = false;
    int kind = 0;
    uint8_t digest[32] = {};
};
Identity s_id;

// A null text becomes an empty string, which replay_identity_identity later takes as "not set".
std::string cut(const char* text, size_t n) { return text ? std::string(text).substr(0, n) : std::string(); }

void copy_text(char dest[128], const std::string& text) { std::snprintf(dest, 128, "%s", text.c_str()); }

}  // namespace

extern "C" {

const char* replay_build_pin(void)
{
#ifdef BRINEFALL_BUILD_PIN
    // The check runs once, on the first call. A pin that is not exactly 40 digits of 0-9 or a-f is
    // replaced by zeros, so upper-case digits are refused as well.
    static const char* pin = [] {
        const char* p = BRINEFALL_BUILD_PIN;
        if (std::strlen(p) != 40) return "0000000000000000000000000000000000000000";
        for (const char* c = p; *c; ++c)
            if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')))
                return "0000000000000000000000000000000000000000";
        return p;
    }();
    return pin;
#else
    return "0000000000000000000000000000000000000000";
#endif
}

const char* replay_boot_mode_text(int hle, int boot_skip)
{
    if (hle && boot_skip) return "hle";
    if (hle) return "hle-calls";
    if (boot_skip) return "hle-boot";
    return "lle";
}

void replay_identity_set_product(const char* serial, const char* disc_path, const char* bios_path)
{
    replay_identity_set_disc(serial, disc_path);
    s_id.bios_stem = disc_digest::bios_stem(bios_path);
}

void replay_identity_set_disc(const char* serial, const char* disc_path)
{
    // 127 characters leave room for the terminator in the 128-byte header field.
    s_id.serial = cut(serial, 127);
    s_id.disc_path = cut(disc_path, disc_digest::MAX_PATH_CHARS);
    // Without this the digest of the former disc would be recorded under the new serial.
    s_id.cached = false;
}

const char* replay_disc_digest(int* kind, uint8_t digest[32])
{
    if (!s_id.cached) {
        int k = 0;
        // The digest goes into locals first, so a failure leaves the record uncached and the next
        // call tries again.
        uint8_t d[32];
        if (const char* r = disc_digest::content_digest(s_id.disc_path.c_str(), disc_digest_cache_sha256, &k, d))
            return r;
        s_id.kind = k;
        std::memcpy(s_id.digest, d, 32);
        s_id.cached = true;
    }
    *kind = s_id.kind;
    std::memcpy(digest, s_id.digest, 32);
    return nullptr;
}

int replay_identity_prefetch_disc_digest(void)
{
    int kind = 0;
    uint8_t d[32];
    return replay_disc_digest(&kind, d) ? 0 : 1;
}

int replay_identity_identity(InputRouteHeader* out, int hle, int boot_skip, char* reason, size_t size)
{
    // Both failure returns come before the first write to the header, so a refused header keeps
    // its old contents.
    if (s_id.serial.empty() || s_id.bios_stem.empty()) {
        std::snprintf(reason, size, "%s", "a disc with a boot serial and a BIOS file are required");
        return 0;
    }
    int kind = 0;
    uint8_t d[32];
    if (const char* r = replay_disc_digest(&kind, d)) {
        std::snprintf(reason, size, "%s", r);
        return 0;
    }
    out->identity_present = 1;
    copy_text(out->build_pin, replay_build_pin());
    copy_text(out->disc_serial, s_id.serial);
    copy_text(out->bios_stem, s_id.bios_stem);
    copy_text(out->boot_mode, replay_boot_mode_text(hle, boot_skip));
    out->disc_digest_kind = uint8_t(kind);
    std::memcpy(out->disc_digest, d, 32);
    return 1;
}

}  // extern "C"
