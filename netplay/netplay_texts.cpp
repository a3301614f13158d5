/*
 * Holds the user-facing sentences and the small decisions around starting a match: start failures,
 * end reasons, seat and version checks, the choice of transport and the mapping of seats to slots.
 * The functions keep no state between calls and work on their arguments alone. Both start-failure
 * functions share failure_text, and the report variant hides the addresses before it calls it.
 * Text outputs are cut to the caller's buffer, and a null or empty buffer is skipped.
 */
#include "netplay/netplay_texts.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kTransportIce = 1, kTransportLan = 2;
constexpr int kBindFailed = -3, kOnlineFailed = -4;
// The first limits how long a host is split off the listen address, the second how long a system
// message is quoted.
constexpr size_t kMaxHost = 63, kMaxSystemText = 80;

struct EndCode {
    const char* code;
    const char* sentence;
};
constexpr EndCode kEndCodes[] = {
    {"netplay_boot_mismatch",
     "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
    {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
    {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
    {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
    {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
    {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
};

bool printable(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (uint8_t(*p) < 0x20 || uint8_t(*p) > 0x7E) return false;
    return true;
}

std::string trimmed(const char* text)
{
    // Null becomes empty text. Line ends are removed only at the back, spaces and tabs at both
    // ends, so " 1.2\r\n" gives "1.2".
    std::string s = text ? text : "";
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return s.substr(a, b - a);
}

// Line `index` (0-based) of the join text; `game` keeps bytes of 0x80 and above.
void join_line(const char* join, int index, bool game, char* out, size_t size)
{
    if (!out || !size) return;
    out[0] = 0;
    if (!join) return;
    const char* p = join;
    // Index 6 steps over six newlines. Text with fewer lines leaves the output empty.
    for (int i = 0; i < index; ++i) {
        p = std::strchr(p, '\n');
        if (!p) return;
        ++p;
    }
    size_t n = 0;
    // Stopping at a carriage return makes both styles of line end work, and n + 1 keeps a byte for
    // the terminator.
    for (; *p && *p != '\n' && *p != '\r' && n + 1 < size; ++p) {
        const uint8_t c = uint8_t(*p);
        const bool keep = game ? (c >= 0x20 && c != 0x7F) : (c >= 0x20 && c <= 0x7E);
        out[n++] = keep ? char(c) : '?';
    }
    out[n] = 0;
}

void failure_text(int code, int engine_present, const char* bind_text, const char* peer_text, int stage,
                  int error_number, const char* error_text, char* out, size_t size)
{
    if (!out || !size) return;
    const std::string bind = bind_text ? bind_text : "", peer = peer_text ? peer_text : "";
    std::string host, port;
    // The last colon separates the port, so a host that has colons itself stays whole. ":7777"
    // gives port 7777 with the wildcard host, and text without a colon leaves both parts empty.
    if (const size_t colon = bind.rfind(':'); colon != std::string::npos && colon <= kMaxHost) {
        host = bind.substr(0, colon);
        port = bind.substr(colon + 1);
        if (host.empty()) host = "0.0.0.0";
    }
    // Large enough for the longest case: 80 characters of message, an 11-character number and the
    // fixed words come to 108.
    char detail[128];
    if (error_text && *error_text && std::strlen(error_text) <= kMaxSystemText && printable(error_text))
        std::snprintf(detail, sizeof detail, "(system error %d: %s)", error_number, error_text);
    else
        std::snprintf(detail, sizeof detail, "(system error %d)", error_number);

    if (!engine_present) {
        std::snprintf(out, size, "This build has no netplay: it was built without the netplay library.");
    } else if (code == kBindFailed && stage == 1) {
        // The kind decides the advice: 1 says the port is held, 2 that it is not allowed, 3 that
        // the address is not local. The precision limits in the texts fit a five-digit port and a
        // dotted IPv4 address.
        switch (bind_error_kind(error_number)) {
        case 2:
            std::snprintf(out, size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system does "
                          "not allow this port. Choose another port and start again.",
                          port.c_str(), host.c_str(), error_number);
            break;
        case 1:
            std::snprintf(out, size,
                          "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the "
                          "operating system holds that port. Choose another port and start again.",
                          port.c_str(), host.c_str(), error_number);
            break;
        case 3:
            std::snprintf(out, size,
                          "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                          "computer's addresses. Check the listen address and start again.",
                          host.c_str(), error_number);
            break;
        default:
            std::snprintf(out, size, "Netplay could not open UDP port %.5s on %.15s %s.", port.c_str(), host.c_str(),
                          detail);
        }
    } else if (code == kBindFailed && stage == 2) {
        std::snprintf(out, size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.",
                      bind.c_str());
    } else if (code == kBindFailed && stage == 3) {
        std::snprintf(out, size, "Netplay could not open a network socket %s.", detail);
    } else if (code == kBindFailed && stage == 4) {
        std::snprintf(out, size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
                      peer.c_str());
    } else if (code == kBindFailed) {
        // Catches a bind failure whose stage is none of 1 to 4, so it must stay after those tests.
        std::snprintf(out, size, "Netplay could not start its connection on %.60s.", bind.c_str());
    } else if (code == kOnlineFailed) {
        std::snprintf(out, size, "Netplay could not start the online connection.");
    } else {
        std::snprintf(out, size, "Netplay could not start (code %d).", code);
    }
}

}  // namespace

extern "C" {

const char* netplay_exit_reason_text(const char* code)
{
    // The result points to constant text that the caller must not free. Null means that the code
    // is missing or unknown, so the caller needs its own wording for that.
    if (!code) return nullptr;
    for (const EndCode& e : kEndCodes)
        if (std::strcmp(code, e.code) == 0) return e.sentence;
    return nullptr;
}

// Systems number the same error differently, so each kind accepts several values. For example, 98
// gives 1, which leads to the sentence about a port held by another program. 0 means no special
// advice.
int bind_error_kind(int e)
{
    if (e == 13 || e == 10013) return 2;
    if (e == 48 || e == 98 || e == 10048) return 1;
    if (e == 49 || e == 99 || e == 10049) return 3;
    return 0;
}

void netplay_start_failure_text(int code, int engine_present, const char* bind, const char* peer, int stage,
                                int error_number, const char* error_text, char* out, size_t size)
{
    failure_text(code, engine_present, bind, peer, stage, error_number, error_text, out, size);
}

void netplay_start_failure_report_text(int code, int engine_present, const char* bind, const char* peer, int stage,
                                       int error_number, const char* error_text, char* out, size_t size)
{
    // The report keeps a port but never an address.
    std::string hidden_bind = "(address)";
    const std::string b = bind ? bind : "";
    if (const size_t colon = b.rfind(':'); colon != std::string::npos) {
        const std::string port = b.substr(colon + 1);
        // Only one to five digits are kept as a port, so "host:7777" becomes "(address):7777"
        // while "host:77x7" becomes just "(address)".
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (digits) hidden_bind += ":" + port;
    }
    // An absent peer stays empty, so the text does not suggest that one was given.
    const char* hidden_peer = peer && *peer ? "(address)" : "";
    failure_text(code, engine_present, hidden_bind.c_str(), hidden_peer, stage, error_number, error_text, out, size);
}

int netplay_seat_refusal(int device_type, int port, char* out, size_t size)
{
    if (out && size) out[0] = 0;
    // Type 0 is the only one accepted. The output was emptied just before, so an accepted seat
    // leaves no old message behind.
    if (device_type == 0) return 0;
    const char* word = device_type == 1 ? "PS1 Mouse" : device_type == 2 ? "neGcon" : device_type == 3 ? "GunCon"
                                                                                                      : "device that is not a pad";
    // The refusal is still returned when there is no buffer for its message.
    if (out && size)
        std::snprintf(out, size,
                      "Netplay needs a pad or the keyboard: port %d is set to a %s. Change the controller for that port "
                      "and start again.",
                      port, word);
    return 1;
}

int netplay_boot_mode_settle(const int* match, int* local)
{
    if (!match || !local) return 0;
    int changed = 0;
    for (int i = 0; i < 3; ++i) {
        const int want = match[i] ? 1 : 0;
        // Compares on or off, not the raw numbers. With match {1,0,0} and local {2,0,1}, only the
        // last entry counts as a change, and local ends as {1,0,0}. Both arrays must hold three
        // entries.
        if ((local[i] != 0) != (want != 0)) changed = 1;
        local[i] = want;
    }
    return changed;
}

int netplay_boot_mismatch_final(uint32_t start, uint32_t now, uint32_t limit)
{
    // A start of 0 means that no wait has begun. The unsigned difference survives a wrap of the
    // counter: from 0xFFFFFFF0 to 0x10 is 32.
    return start != 0 && uint32_t(now - start) >= limit ? 1 : 0;
}

// Reads the seventh line and replaces bytes outside printable ASCII with question marks; the game
// name on the eighth line may keep its high bytes.
void netplay_lan_join_version(const char* join, char* out, size_t size) { join_line(join, 6, false, out, size); }
void netplay_lan_join_game(const char* join, char* out, size_t size) { join_line(join, 7, true, out, size); }

int netplay_lan_version_ok(const char* a, const char* b)
{
    std::string x = trimmed(a), y = trimmed(b);
    // A missing version counts as "dev", so two builds without one match each other, and either
    // matches a build that says "dev".
    if (x.empty()) x = "dev";
    if (y.empty()) y = "dev";
    return x == y ? 1 : 0;
}

int netplay_lan_game_ok(const char* a, const char* b)
{
    const std::string x = trimmed(a), y = trimmed(b);
    // Unlike versions, two empty names do not match: an unknown game is never accepted.
    return !x.empty() && x == y ? 1 : 0;
}

int psx_transport_decide(int requested, int force, int direct, int relay_a, int relay_b, int fallback, int ice_available)
{
    // Force is tested first so that neither a direct connection nor a fallback can bypass it. It
    // gives 2, or -1 when LAN was requested or ICE is unavailable.
    if (force) return requested != kTransportLan && ice_available ? 2 : -1;
    if (direct || requested == kTransportLan) return 0;
    // A relay gives way to route 0 only if fallback is allowed; otherwise the answer is -1, no
    // route.
    if (relay_a || relay_b) return fallback ? 0 : -1;
    // ICE that was requested but is not available ends as 0 and not as an error.
    return requested == kTransportIce && ice_available ? 1 : 0;
}

int psx_ice_hub_map_seats(const int* slot_connections, int lookup, int slot_count, int shift, const int* seats,
                          int seat_count, int* out_slots, int* error)
{
    if (error) *error = 0;
    const auto fail = [&](int code) {
        if (error) *error = code;
        return -1;
    };
    // The limit of 32 slots matches the size of taken below, so raise both together.
    if (slot_count < 2 || slot_count > 32 || seat_count < 1 || seat_count > 8 || !seats || !out_slots ||
        (lookup && !slot_connections))
        return fail(1);
    bool taken[32] = {};
    for (int i = 0; i < seat_count; ++i) {
        const int v = seats[i];
        if (v < 0) return fail(2);
        // Repeats are looked for before the slot is, so a repeated seat value reports 3.
        for (int k = 0; k < i; ++k)
            if (seats[k] == v) return fail(3);
        int slot = -1;
        if (lookup) {
            // The search starts at 1 because slot 0 is never given to a connection.
            for (int j = 1; j < slot_count && slot < 0; ++j)
                if (slot_connections[j] == v) slot = j;
            if (slot < 0) return fail(2);
        } else {
            // With shift, three slots and seats {1,0}, the output is {2,1}. Without shift, a seat
            // value of 0 would land on slot 0 and is refused with 2.
            slot = shift ? v + 1 : v;
            if (slot < 1 || slot >= slot_count) return fail(2);
        }
        if (taken[slot]) return fail(3);
        taken[slot] = true;
        // Entries are written as they are found, so after a failure the output may be partly
        // filled and must not be used.
        out_slots[i] = slot;
    }
    // Each slot from 1 up must have a connection, so success needs exactly one seat fewer than
    // there are slots.
    for (int j = 1; j < slot_count; ++j)
        if (!taken[j]) return fail(4);
    return 0;
}

// The codes are those that psx_ice_hub_map_seats stores in error, so a new code there needs a case
// here. The returned text is constant.
const char* psx_ice_hub_map_error_text(int code)
{
    switch (code) {
    case 0: return "ok";
    case 1: return "bad arguments";
    case 2: return "a connected seat holds no session slot";
    case 3: return "two connections for one seat";
    case 4: return "a session slot has no connection";
    default: return "unknown";
    }
}

}  // extern "C"
