// Interpreter-tier holds: while a replay or a netplay session holds the tier,
// overlays run in the interpreter so that both ends of a recording or a match
// execute the same instructions. The witness record shows afterwards whether
// anything native slipped through while a hold was active.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

// Counters stop at their top value instead of wrapping. At ~0 the count stays put and the
// witness's overflow flag is set, so a reader knows that the number is a lower bound.
void saturating_add(uint64_t& counter)
{
    if (counter == ~0ull) {
        g->witness.overflow = 1;
        return;
    }
    ++counter;
}

uint32_t valid_candidates() { return uint32_t(g->cand_n); }

// Bits of what changed since the first hold was taken.
uint32_t violation_bits()
{
    // The begin_ values come from the first hold of the interval. native_exec has no such value:
    // the hold forces it to 0, so a nonzero flag is a violation by itself. The counts are tested
    // for inequality, so a candidate or library that went away counts like a new one.
    const OverlayTierWitness& w = g->witness;
    uint32_t bits = 0;
    if (g->native_exec) bits |= VIOLATION_NATIVE_ON;
    if (valid_candidates() != w.begin_candidates) bits |= VIOLATION_CANDIDATES;
    if (uint32_t(g->ndlls) != w.begin_dlls) bits |= VIOLATION_LIBRARIES;
    if (g->stats.native_calls != w.begin_native_entries) bits |= VIOLATION_NATIVE_CALLS;
    return bits;
}

void update_violations(uint32_t pc)
{
    // Outside a hold the begin_ values are stale and native execution may be on, so a comparison
    // would report false violations.
    if (!tier_hold_active()) return;
    OverlayTierWitness& w = g->witness;
    const uint32_t bits = violation_bits();
    // The place of the first violation is stored while violations is still 0, which is why the
    // merge comes last. The bits accumulate: if one check finds libraries changed and a later one
    // native calls, both bits stay, but frame, cycle and pc remain those of the first.
    if (bits && !w.violations) {
        w.first_violation_frame = s_frame_count;
        w.first_violation_cycle = psx_get_cycle_count();
        w.first_violation_pc = pc;
    }
    w.violations |= bits;
}

// The measurement id: a short name of safe characters, else nothing.
void measurement_id(char* out, size_t size)
{
    // The result starts empty and is filled after every character has passed, so one bad character
    // gives no id rather than part of one. The accepted characters need no JSON escaping, which
    // lets the witness text insert the id as it is.
    out[0] = 0;
    const char* v = std::getenv("PSX_TIER_WITNESS_ID");
    if (!v) return;
    const size_t n = std::strlen(v);
    if (n > 96 || n >= size) return;
    for (size_t i = 0; i < n; ++i) {
        const char c = v[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return;
    }
    std::memcpy(out, v, n + 1);
}

}  // namespace

namespace overlay::detail {

bool tier_hold_active(void) { return g->holders[0] || g->holders[1]; }

void tier_note(uint32_t pc) { update_violations(pc); }

void tier_count_admission(bool blocked)
{
    saturating_add(g->witness.admission_checks);
    if (blocked) saturating_add(g->witness.blocked_admissions);
}

void tier_count_dispatch(bool blocked)
{
    saturating_add(g->witness.dispatch_checks);
    if (blocked) saturating_add(g->witness.blocked_dispatches);
}

}  // namespace overlay::detail

extern "C" {

// Takes one counted reference for the holder and returns 1, or 0 when the holder index is out of
// range or its count is full. Each successful call needs its own release with the same holder.
int overlay_loader_tier_hold(uint32_t holder)
{
    if (holder > HOLDER_NETPLAY) return 0;
    OverlayTierWitness& w = g->witness;
    // One more increment would wrap the count to 0 and make the tier look free while holds are
    // still out.
    if (g->holders[holder] == ~0u) {
        w.overflow = 1;
        return 0;
    }
    // Only the hold that finds the tier free takes the baseline and saves native_exec. If a nested
    // hold did so, it would save the forced 0, and the last release would leave native execution
    // off.
    if (!tier_hold_active()) {
        g->tier_saved_native_exec = g->native_exec;
        w.begin_frame = s_frame_count;
        w.begin_cycle = psx_get_cycle_count();
        w.begin_candidates = valid_candidates();
        w.begin_dlls = uint32_t(g->ndlls);
        w.begin_native_entries = g->stats.native_calls;
        saturating_add(w.intervals);
        g->native_exec = 0;
    }
    ++g->holders[holder];
    update_violations(0);
    return 1;
}

void overlay_loader_tier_release(uint32_t holder)
{
    if (holder > HOLDER_NETPLAY || g->holders[holder] == 0) return;
    // The check must run before the decrement, because update_violations ignores calls once no
    // hold is active. With replay and netplay both holding, the first release returns below and
    // the second closes the interval.
    update_violations(0);
    --g->holders[holder];
    if (tier_hold_active()) return;
    OverlayTierWitness& w = g->witness;
    w.end_frame = s_frame_count;
    w.end_cycle = psx_get_cycle_count();
    w.end_candidates = valid_candidates();
    w.end_dlls = uint32_t(g->ndlls);
    w.end_native_entries = g->stats.native_calls;
    g->native_exec = g->tier_saved_native_exec;
}

int overlay_loader_tier_held(void) { return tier_hold_active() ? 1 : 0; }

void overlay_loader_tier_witness(OverlayTierWitness* out)
{
    // The check runs even for a null out, so a caller can use this to refresh the violations
    // alone.
    update_violations(0);
    if (!out) return;
    *out = g->witness;
    out->holders_replay = g->holders[HOLDER_REPLAY];
    out->holders_netplay = g->holders[HOLDER_NETPLAY];
    out->native_exec = uint32_t(g->native_exec);
    out->load_frozen = uint32_t(overlay_loader_load_frozen());
    out->candidates = valid_candidates();
    out->dlls = uint32_t(g->ndlls);
    out->native_entries = g->stats.native_calls;
    // An open interval has no end yet, so the copy gets the present values as its end. The stored
    // witness keeps its own end fields until the last release writes them.
    if (tier_hold_active()) {
        out->end_frame = s_frame_count;
        out->end_cycle = psx_get_cycle_count();
        out->end_candidates = out->candidates;
        out->end_dlls = out->dlls;
        out->end_native_entries = out->native_entries;
    }
}

int overlay_loader_tier_witness_json(char* buffer, size_t size)
{
    if (!buffer || size == 0) return 0;
    OverlayTierWitness w;
    overlay_loader_tier_witness(&w);
    char id[100];
    measurement_id(id, sizeof id);
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    const int n = std::snprintf(
        buffer, size,
        "{\"schema\":\"overlay-tier-witness-v1\",\"source\":\"\",\"tree\":\"\",\"measurement\":\"%s\","
        "\"holders\":{\"replay\":%u,\"netplay\":%u},\"native_exec\":%u,\"load_frozen\":%u,\"candidates\":%u,"
        "\"dlls\":%u,\"native_entries\":%llu,\"intervals\":%llu,\"admission_checks\":%llu,"
        "\"blocked_admissions\":%llu,\"dispatch_checks\":%llu,\"blocked_dispatches\":%llu,"
        "\"blocked_flag_changes\":%llu,"
        "\"begin\":{\"frame\":%llu,\"cycle\":%llu,\"candidates\":%u,\"dlls\":%u,\"native_entries\":%llu},"
        "\"end\":{\"frame\":%llu,\"cycle\":%llu,\"candidates\":%u,\"dlls\":%u,\"native_entries\":%llu},"
        "\"violations\":%u,\"first_violation\":{\"frame\":%llu,\"cycle\":%llu,\"pc\":%u},\"overflow\":%u}",
        id, w.holders_replay, w.holders_netplay, w.native_exec, w.load_frozen, w.candidates, w.dlls,
        u(w.native_entries), u(w.intervals), u(w.admission_checks), u(w.blocked_admissions), u(w.dispatch_checks),
        u(w.blocked_dispatches), u(w.blocked_flag_changes), u(w.begin_frame), u(w.begin_cycle), w.begin_candidates,
        w.begin_dlls, u(w.begin_native_entries), u(w.end_frame), u(w.end_cycle), w.end_candidates, w.end_dlls,
        u(w.end_native_entries), w.violations, u(w.first_violation_frame), u(w.first_violation_cycle),
        w.first_violation_pc, w.overflow);
    // snprintf returns the length the full text needs, without the terminator. A text of 1024
    // characters in a buffer of 1024 is therefore cut, and the caller gets an empty string and 0
    // instead of broken JSON.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = 0;
        return 0;
    }
    return n;
}

int32_t overlay_loader_set_native_exec(int32_t on)
{
    // During a hold neither request touches native_exec or the value saved for the last release. A
    // request to switch it on is counted as blocked, and the count is returned, capped to what
    // int32_t can hold.
    if (tier_hold_active()) {
        update_violations(0);
        if (!on) return 1;
        saturating_add(g->witness.blocked_flag_changes);
        return int32_t(g->witness.blocked_flag_changes > 0x7FFFFFFF ? 0x7FFFFFFF : g->witness.blocked_flag_changes);
    }
    g->native_exec = on ? 1 : 0;
    return g->native_exec;
}

int32_t overlay_loader_set_load_freeze(int32_t frozen)
{
    // Unfreezing during a hold is counted as blocked but still stored. overlay_loader_load_frozen
    // keeps reporting 1 because of the hold, and the stored value takes effect after the last
    // release.
    if (!frozen && tier_hold_active()) saturating_add(g->witness.blocked_flag_changes);
    g->load_freeze = frozen ? 1 : 0;
    return g->load_freeze;
}

int32_t overlay_loader_load_frozen(void) { return (tier_hold_active() || g->load_freeze) ? 1 : 0; }

}  // extern "C"
