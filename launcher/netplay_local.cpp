/*
 * Keeps the list of ignored and blocked players in memory and on disk, and holds small helpers for
 * UDP ports and endpoint texts. The list lives in one static array that a load fills, a set
 * changes and then saves at once, and the query functions read; there is no locking, so calls from
 * several threads need their own. A load has to come first, because it fixes the path a save
 * writes to. The port helpers share no state with the list: they test a port by binding a socket
 * to it for a moment, and the endpoint helpers work on the text after the last colon.
 */
#include "launcher/netplay_local.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/atomic_write.h"
#include "platform/file_read.h"

namespace {

// Once the list holds this many, tolvik_moderation_set drops a new id without saving, while a
// known id can still be changed or removed.
constexpr int kMaxEntries = 512;

// An id has room for 39 characters and its null, the same limit the loader checks. A stored level
// is 1 or 2; 0 is expressed by having no entry.
struct ModerationEntry {
    char id[40];
    char name[64];
    int level;
};

// Entries 0 to s_count - 1 are in use, without gaps and in no lasting order, since a removal moves
// the last one.
ModerationEntry s_entries[kMaxEntries];
int s_count = 0;
char s_path[1024] = {};
bool s_loaded = false;

constexpr const char kHeader[] =
    "# Players you have chosen not to hear from, or not to meet.\n"
    "#\n"
    "# The key on the left is an opaque account id from the lobby server.\n"
    "# The name on the right is only a LABEL, so this file is readable --\n"
    "# it is never matched on, and it is whatever the player was last\n"
    "# called. Renaming does not escape this list, and nobody inherits an\n"
    "# entry by taking a name.\n"
    "#\n"
    "#   [ignored]  their chat is hidden\n"
    "#   [blocked]  hidden everywhere, and the matchmaker is asked not to\n"
    "#              pair you\n"
    "#\n"
    "# Written by the launcher; safe to edit by hand while it is closed.\n";
// Pins the length of the header text without its closing null, so an edit that changes the length
// fails to compile until the number is updated too.
static_assert(sizeof kHeader - 1 == 561);

void cut(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src ? src : "");
}

// Carriage returns and newlines are cut at the end only, which lets a file with Windows line
// endings match the section names exactly.
std::string trim(const std::string& s)
{
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\n' || s[b - 1] == '\r')) --b;
    return s.substr(a, b - a);
}

int find(const char* id)
{
    if (!id || !*id) return -1;
    for (int i = 0; i < s_count; ++i)
        if (std::strcmp(s_entries[i].id, id) == 0) return i;
    return -1;
}

// Binds and closes at once, so the answer holds for that moment and the caller still has to handle
// a failed bind later. The wildcard address is used so that a port taken on a single local address
// counts as busy too.
bool probe(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

void tolvik_moderation_load(const char* folder)
{
    s_count = 0;
    s_loaded = true;
    std::snprintf(s_path, sizeof s_path, "%s/moderation.ini", folder && *folder ? folder : ".");
    std::istringstream in = psx::bounded_stream(s_path);
    std::string line;
    int level = 0;  // 0 before the first section and in unknown sections
    while (in && std::getline(in, line) && s_count < kMaxEntries) {
        // The cut comes before the trim, so the limit applies to the raw line, leading blanks
        // included.
        if (line.size() > 511) line.resize(511);
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            level = line == "[ignored]" ? 1 : line == "[blocked]" ? 2 : 0;
            continue;
        }
        if (level == 0) continue;
        const size_t eq = line.find('=');
        // Without an equals sign eq is npos and substr takes the whole line, so a bare id is
        // accepted as an entry with an empty name.
        const std::string key = trim(line.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        // A longer key is skipped, not cut, as a shortened id would name a different account. Ids
        // stored by tolvik_moderation_set are at most 39 characters and pass.
        if (key.empty() || key.size() > 39) continue;
        ModerationEntry& e = s_entries[s_count++];
        e = {};
        cut(e.id, sizeof e.id, key.c_str());
        cut(e.name, sizeof e.name, value.c_str());
        e.level = level;
    }
}

int tolvik_moderation_save(void)
{
    // Before a load s_path is empty and the list on disk is unknown; writing then would replace it
    // with nothing.
    if (!s_loaded) return -1;
    std::string text = kHeader;
    // One pass for each level groups the entries under their section, ignored first. The heading
    // is added with the first match, so a level without entries leaves no empty section.
    for (int level : {1, 2}) {
        bool any = false;
        for (int i = 0; i < s_count; ++i) {
            if (s_entries[i].level != level) continue;
            if (!any) text += level == 1 ? "\n[ignored]\n" : "\n[blocked]\n";
            any = true;
            text += std::string(s_entries[i].id) + " = " + s_entries[i].name + "\n";
        }
    }
    // A crash or a full disk mid-save must not lose the whole list.
    return psx::atomic_write_file(s_path, text, nullptr) ? 0 : -1;
}

void tolvik_moderation_set(const char* id, const char* name, int level)
{
    if (!id || !*id) return;
    char key[40];
    // Cut the id the way it is stored before searching; otherwise a 45-character id would miss its
    // stored 39 characters and be added again on each call.
    cut(key, sizeof key, id);
    int i = find(key);
    if (level == 1 || level == 2) {
        if (i < 0) {
            if (s_count >= kMaxEntries) return;
            i = s_count++;
            s_entries[i] = {};
            cut(s_entries[i].id, sizeof s_entries[i].id, key);
        }
        // An empty or null name keeps the label already stored, so a caller that knows just the id
        // can change the level.
        if (name && *name) cut(s_entries[i].name, sizeof s_entries[i].name, name);
        s_entries[i].level = level;
    } else if (level == 0) {
        if (i < 0) return;
        // Fills the hole with the last entry instead of shifting the rest. For the last entry
        // itself this is a harmless self-copy before the count drops.
        s_entries[i] = s_entries[s_count - 1];
        --s_count;
    } else {
        return;
    }
    // Reached after a real change of the list; the unknown id, full list and bad level cases have
    // returned above. The change stays in memory even if the write fails.
    tolvik_moderation_save();
}

int tolvik_moderation_level(const char* id)
{
    const int i = find(id);
    return i < 0 ? 0 : s_entries[i].level;
}
// A blocked player counts as ignored as well, since both levels differ from 0.
int tolvik_moderation_is_ignored(const char* id) { return tolvik_moderation_level(id) != 0; }
int tolvik_moderation_is_blocked(const char* id) { return tolvik_moderation_level(id) == 2; }
int tolvik_moderation_count(void) { return s_count; }

// Each output may be null if the caller does not want it. An index is good until the next removal,
// which can put another player in its place.
int tolvik_moderation_get(int index, char* id, size_t id_cap, char* name, size_t name_cap, int* level)
{
    if (index < 0 || index >= s_count) return 0;
    if (id && id_cap) cut(id, id_cap, s_entries[index].id);
    if (name && name_cap) cut(name, name_cap, s_entries[index].name);
    if (level) *level = s_entries[index].level;
    return 1;
}

// With ids "abc" and "defg" and a capacity of 8, the first takes 3 characters, the second would
// need 3 + 1 + 4 + 1 = 9, so the buffer holds "abc" and the result is 8. A result of at least the
// capacity therefore means the list was cut; result + 1 bytes are enough for a retry.
int tolvik_moderation_blocked_list(char* buffer, size_t capacity)
{
    if (buffer && capacity) buffer[0] = 0;
    size_t total = 0, written = 0;
    bool full = false;
    for (int i = 0; i < s_count; ++i) {
        if (s_entries[i].level != 2) continue;
        const size_t sep = total ? 1 : 0;
        const size_t n = std::strlen(s_entries[i].id);
        if (buffer && !full && written + sep + n + 1 <= capacity) {
            if (sep) buffer[written++] = ';';
            std::memcpy(buffer + written, s_entries[i].id, n);
            written += n;
            buffer[written] = 0;
        } else {
            // Stays set, so a shorter id further on is not squeezed in and the buffer remains an
            // unbroken start of the full list.
            full = true;
        }
        total += sep + n;
    }
    return int(total);
}

// The range is tested before the probe because the cast to 16 bits would wrap: 65537 would test
// port 1.
int launcher_udp_port_available(int port) { return port >= 1 && port <= 65535 && probe(port) ? 1 : 0; }

// Stops at the end of the port range even with attempts left: from 65530 with 32 attempts it tries
// six ports.
int launcher_udp_find_free_port(int start, int attempts)
{
    if (start < 1 || start > 65535) start = kLobbyDefaultPort;
    if (attempts <= 0) attempts = 32;
    for (int port = start; attempts > 0 && port <= 65535; ++port, --attempts)
        if (probe(port)) return port;
    return -1;
}

// Tries ports 7778 to 7809 in order and writes the first free one. The text takes 12 characters
// and a null, within the 16 bytes demanded.
int launcher_udp_prepare_guest_bind(char* buffer, size_t capacity)
{
    if (!buffer || capacity < 16) return -1;
    for (int port = kGuestPortFirst; port < kGuestPortFirst + kGuestPortCount; ++port) {
        if (!probe(port)) continue;
        const int n = std::snprintf(buffer, capacity, "0.0.0.0:%d", port);
        return n > 0 && size_t(n) < capacity ? 0 : -1;
    }
    return -1;
}

int launcher_endpoint_port(const char* endpoint)
{
    if (!endpoint || !*endpoint) return kLobbyDefaultPort;
    const char* colon = std::strrchr(endpoint, ':');
    if (!colon || !colon[1]) return kLobbyDefaultPort;
    long v = 0;
    // Stops at the first non-digit or once the value passes 65535, so a long digit string cannot
    // overflow: "70000" ends at 70000 and falls back to the default port, while "80x" gives 80.
    for (const char* p = colon + 1; *p >= '0' && *p <= '9' && v <= 65535; ++p) v = v * 10 + (*p - '0');
    return v >= 1 && v <= 65535 ? int(v) : kLobbyDefaultPort;
}

int launcher_endpoint_set_port(char* endpoint, size_t capacity, int port)
{
    if (!endpoint || capacity < 4 || port < 1 || port > 65535) return -1;
    const char* colon = std::strrchr(endpoint, ':');
    // The host is copied out first because the formatting below writes into the same buffer it
    // came from, and source and target must not overlap.
    std::string host(endpoint, colon ? size_t(colon - endpoint) : std::strlen(endpoint));
    if (host.size() > 63) host.resize(63);
    if (host.empty()) host = "0.0.0.0";
    const int n = std::snprintf(endpoint, capacity, "%s:%d", host.c_str(), port);
    return n > 0 && size_t(n) < capacity ? 0 : -1;
}
