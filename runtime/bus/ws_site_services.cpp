/*
 * Holds the table of widescreen evaluators that interpreted code calls through, filled at start
 * with defaults that give the plain instruction results. Installing passes a caller's table to
 * hook_table_install to update the shared copy; resetting restores the defaults and clears the
 * live flag. Installing leaves that flag alone, so it has to be set separately.
 */
#include "runtime/bus/ws_site_services.h"

#include "runtime/bus/hook_table.h"

namespace {

// Without the widescreen layer there is no margin and no site: every
// evaluator gives the plain result.
int32_t zero(void) { return 0; }
uint32_t no_kinds(uint32_t) { return 0; }
int32_t width_320(void) { return 320; }
int32_t same_outcome(uint32_t, uint32_t, uint32_t, int32_t outcome) { return outcome; }
// A return of 0 means not listed and leaves *out unwritten, so the caller must keep its own
// result.
int32_t not_listed_packed(uint32_t, uint32_t, uint32_t, uint32_t, int32_t*) { return 0; }
int32_t not_listed_keep(uint32_t, uint32_t, int32_t, int32_t*) { return 0; }
int32_t not_listed_scale(uint32_t, uint32_t, int32_t, int32_t, int32_t*) { return 0; }
int32_t not_listed_angle(uint32_t, uint32_t, int32_t*) { return 0; }
int32_t not_listed_cone(const uint32_t*, uint32_t, uint32_t, int32_t, int32_t*) { return 0; }
int32_t no_sxy(uint32_t, uint32_t, WsSiteWordReader) { return 0; }
int32_t not_listed_word(uint32_t, uint32_t) { return 0; }
int32_t nclip_outcome(uint32_t, uint32_t, int32_t, int32_t outcome) { return outcome; }
int32_t lt_u(uint32_t v, uint32_t b) { return v < b; }
int32_t lt_s(int32_t v, int32_t b) { return v < b; }
// Only the low half of b counts, sign-extended: 0x12340140 compares against 320, 0x0000FFFF
// against -1.
int32_t lt_lower(int32_t v, int32_t b) { return v < int32_t(int16_t(b)); }
int32_t neg(int32_t v) { return v < 0; }
int32_t non_neg(int32_t v) { return v >= 0; }
// Zero-extending v lets one unsigned test reject both sides: with b = 320, v = 0xFFFF reads as
// 65535 and fails, as does 320. A negative bound turns huge, so b = 0xFFFF accepts every v.
int32_t vxrange(uint32_t v, uint32_t b) { return (v & 0xFFFF) < uint32_t(int32_t(int16_t(b))); }
uint32_t lui(uint32_t b) { return b << 16; }
int32_t same(int32_t v) { return v; }
int32_t same_edge(int32_t v, int32_t) { return v; }
uint32_t plain_and(uint32_t a, uint32_t x) { return a & x; }
int32_t no_imm(uint32_t) { return 0; }
int32_t no_cull(const uint32_t*, int32_t) { return 0; }
int32_t no_bltz(const uint32_t*, int32_t, int32_t) { return 0; }
int32_t same_backdrop(int32_t v, int32_t, int32_t) { return v; }
void no_ring(uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t) {}
void no_range(uint32_t, uint32_t) {}

// Filled by position, so entries must keep the struct's field order; lt_s and lt_lower share a
// signature and would swap without a compile error.
constexpr PsxWsSiteServices kDefaults = {
    zero,         zero,         no_kinds,     width_320,    zero,       same_outcome, not_listed_packed,
    not_listed_keep, not_listed_scale, not_listed_angle, not_listed_cone, no_sxy, not_listed_word,
    nclip_outcome, lt_u,        lt_u,         lt_s,         lt_lower,   neg,          non_neg,
    neg,          vxrange,      lui,          same,         same,       same,         same_edge,
    plain_and,    same,         same,         same,         same,       no_imm,       no_cull,
    no_bltz,      zero,         same_backdrop, no_ring,     no_range,
};

}  // namespace

extern "C" {

PsxWsSiteServices g_ws_site_services = kDefaults;
int32_t g_psx_ws_sites_live = 0;

void ws_site_services_install(const PsxWsSiteServices* services) { hook_table_install(g_ws_site_services, services); }

void ws_site_services_reset_defaults(void)
{
    g_ws_site_services = kDefaults;
    g_psx_ws_sites_live = 0;
}

}  // extern "C"
