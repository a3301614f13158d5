// Fast loading besides the disc-speed divisor: warm routes (loading sequences
// the game's configuration lists, recognised by their Setloc targets and then
// served at their own rate) and the short boost after a state load that cuts
// the drive's pending delays so the game resumes at once.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_state.h"

namespace cdrom {

FastLoading fast;

namespace {

constexpr int32_t DEFAULT_ROUTE_RATE = 32;
constexpr int32_t BOOST_VBLANKS = 180;
constexpr int32_t BOOST_DELAY_CAP = 4096;
constexpr int32_t RATE_MAX = 4096;

// PSX_POST_LOAD_PROBE: unset, set (the boost line), or beginning with 1 (the caps' lines too).
enum { PROBE_OFF, PROBE_ON, PROBE_CAPS } s_post_load_probe = PROBE_OFF;

// Forgets the progress through a route but keeps the registered routes, the enabled switch and the
// counters.
void drop_route()
{
    fast.active = 0;
    fast.active_index = -1;
    fast.armed = 0;
    fast.next = 0;
    fast.last_lba = -1;
}

// The caps of the boost: nothing the drive waits for lies more than 4,096 cycles ahead.
void apply_caps(bool log)
{
    const uint64_t t = now();
    const uint64_t cap = t + BOOST_DELAY_CAP;
    if (s.pending.active && s.pending.due > cap) {
        if (log)
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", s.pending.kind,
                         clamp_distance(s.pending.due, t), BOOST_DELAY_CAP);
        s.pending.due = cap;
    }
    if (s.reading && !xa_streaming() && s.read_delay > BOOST_DELAY_CAP) {
        if (log) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", s.read_delay, BOOST_DELAY_CAP);
        s.read_delay = BOOST_DELAY_CAP;
        s.timing_next_due = cap;
    }
    if (s.irq_present_due > cap) s.irq_present_due = cap;
}

}  // namespace

bool warm_route_active() { return fast.active != 0; }

int32_t warm_route_rate()
{
    if (fast.active_index < 0 || fast.active_index >= fast.route_count) return DEFAULT_ROUTE_RATE;
    return fast.routes[fast.active_index].rate;
}

void fast_loading_power_on()
{
    // This also discards the registered routes, so registration has to come after power-on.
    fast = FastLoading{};
    const char* probe = std::getenv("PSX_POST_LOAD_PROBE");
    s_post_load_probe = !probe ? PROBE_OFF : probe[0] == '1' ? PROBE_CAPS : PROBE_ON;
}

void warm_route_disarm() { drop_route(); }

// Follows the game's Setloc targets through a route. With arm target 500 and entries 1,000 and
// 1,200, a Setloc to 500 arms it, 1,000 makes it active, 1,200 advances it, a repeated 1,200 is
// ignored, and 3,000 drops it and counts a mismatch.
void warm_route_on_setloc(int32_t lba)
{
    if (!fast.configured || !fast.enabled) return;
    // Arm targets are tested before anything else, even in the middle of a route. A route entry
    // equal to some route's arm target therefore re-arms instead of advancing, without counting a
    // mismatch.
    for (int i = 0; i < fast.route_count; ++i) {
        if (fast.routes[i].arm_lba != lba) continue;
        fast.armed = 1;
        fast.armed_lba = lba;
        fast.active = 0;
        fast.active_index = -1;
        fast.next = 0;
        fast.last_lba = lba;
        return;
    }
    if (fast.active) {
        if (lba == fast.last_lba) return;
        const WarmRoute& r = fast.routes[fast.active_index];
        // Once next has reached count the route stays active until a different target arrives.
        if (fast.next < r.count && r.lbas[fast.next] == lba) {
            fast.last_lba = lba;
            ++fast.next;
        } else {
            drop_route();
            ++fast.mismatches;
        }
        return;
    }
    if (!fast.armed) return;
    // Arming lasts for one Setloc. Routes may share an arm target, as the first entry decides
    // between them; if two share that as well, the one registered first wins.
    fast.armed = 0;
    for (int i = 0; i < fast.route_count; ++i) {
        if (fast.routes[i].arm_lba == fast.armed_lba && fast.routes[i].lbas[0] == lba) {
            fast.active = 1;
            fast.active_index = i;
            fast.next = 1;
            fast.last_lba = lba;
            ++fast.matches;
            return;
        }
    }
    ++fast.mismatches;
}

}  // namespace cdrom

using namespace cdrom;

extern "C" {

void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count, int32_t rate)
{
    // A list that does not fit is ignored without a report. Requiring at least one entry is what
    // lets warm_route_on_setloc read lbas[0] unchecked.
    if (fast.route_count >= WARM_ROUTES_MAX || count < 1 || count > WARM_ROUTE_LBAS || arm_lba < 0 || !lbas) return;
    WarmRoute& r = fast.routes[fast.route_count++];
    r = WarmRoute{};
    r.arm_lba = arm_lba;
    std::copy(lbas, lbas + count, r.lbas);
    r.count = count;
    r.rate = std::clamp(rate, 1, RATE_MAX);
    fast.configured = 1;
}

int32_t cdrom_warm_route_set_enabled(int32_t on)
{
    fast.enabled = on ? 1 : 0;
    if (!fast.enabled) drop_route();
    return fast.enabled;
}

void cdrom_warm_route_stats_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return;
    // With no route active, the first registered one stands in for the route fields, while
    // active_route stays -1. The text has no enclosing braces, so the caller must supply them.
    const WarmRoute* r = fast.active ? &fast.routes[fast.active_index] : fast.route_count ? &fast.routes[0] : nullptr;
    std::snprintf(buffer, size_t(size),
                  "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                  "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%" PRIu64
                  ",\"mismatches\":%" PRIu64 ",\"sectors\":%" PRIu64 ",\"consumer_waits\":%" PRIu64
                  ",\"consumer_wait_cycles\":%" PRIu64,
                  fast.configured, fast.enabled, fast.armed, fast.active, fast.route_count,
                  fast.active ? fast.active_index : -1, r ? r->arm_lba : -1, r ? r->count : 0, fast.next,
                  r ? r->rate : 0, fast.matches, fast.mismatches, fast.sectors, fast.consumer_waits,
                  fast.consumer_wait_cycles);
}

void cdrom_accelerate_after_savestate(void)
{
    fast.boost_vblanks = BOOST_VBLANKS;
    // Caps the restored delays at once, without waiting for the next vblank.
    apply_caps(s_post_load_probe == PROBE_CAPS);
    if (s_post_load_probe != PROBE_OFF)
        std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", BOOST_VBLANKS,
                     BOOST_DELAY_CAP);
}

void cdrom_savestate_boost_vblank(void)
{
    if (fast.boost_vblanks <= 0) return;
    // Repeated at each vblank because the game keeps issuing commands and reads with new delays.
    // Capping comes before the count goes down, so all 180 vblanks get it.
    apply_caps(false);
    --fast.boost_vblanks;
}

int32_t cdrom_savestate_cd_wait_active(void)
{
    if (fast.boost_vblanks <= 0) return 0;
    // A command that is already due does not count as waiting, since no drive delay is left in it.
    const bool command_ahead = s.pending.active && s.pending.due > now();
    return command_ahead || (s.reading && !xa_streaming()) ? 1 : 0;
}

int32_t cdrom_savestate_boost_vblanks_remaining(void) { return fast.boost_vblanks; }

}  // extern "C"
