/*
 * Holds one hook and a table of guest store addresses that share it. The lookup by PC drops the
 * segment bits, so 0x80012340 and 0x00012340 are the same site.
 */
#include "runtime/cpu/store_value_sites.h"

#include "runtime/cpu/decoded_code.h"

namespace {

constexpr uint32_t kSegmentFree = 0x1FFFFFFFu;

uint32_t s_sites[interp::STORE_VALUE_SITES_MAX];
int32_t s_count = 0;
PsxStoreValueHook s_hook = nullptr;

// A site decoded before the change keeps its old handler until decoded again.
void forget_sites()
{
    for (int32_t i = 0; i < s_count; ++i) interp::forget_decoded(s_sites[i]);
}

}  // namespace

namespace interp {

PsxStoreValueHook store_value_hook_at(uint32_t pc)
{
    for (int32_t i = 0; i < s_count; ++i)
        if (s_sites[i] == (pc & kSegmentFree)) return s_hook;
    return nullptr;
}

}  // namespace interp

extern "C" void psx_interp_set_store_value_sites(const uint32_t* pcs, int32_t count, PsxStoreValueHook hook)
{
    forget_sites();
    s_count = 0;
    s_hook = hook;
    if (!pcs || !hook) return;
    for (int32_t i = 0; i < count && s_count < interp::STORE_VALUE_SITES_MAX; ++i)
        s_sites[s_count++] = pcs[i] & kSegmentFree;
    // The new sites may already be decoded as plain stores; the earlier call covered the old ones
    // before the table was overwritten.
    forget_sites();
}
