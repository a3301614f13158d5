#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/file_read.h"

namespace psx {

namespace {

// Far beyond the table of a busy machine, far below a costly read.
constexpr uint64_t kTableMax = uint64_t(64) << 20;

// An address as the kernel's table writes it: each 32-bit word of the address
// as stored (network order), printed as a native integer, then the port.
std::string table_address(const sockaddr_storage& a)
{
    char text[64];
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        std::snprintf(text, sizeof text, "%08X:%04X", unsigned(v4.sin_addr.s_addr), unsigned(ntohs(v4.sin_port)));
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t words[4];
    std::memcpy(words, &v6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", unsigned(words[0]), unsigned(words[1]),
                  unsigned(words[2]), unsigned(words[3]), unsigned(ntohs(v6.sin6_port)));
    return text;
}

// An IPv4 address written as IPv6 does when an IPv6 socket reaches it.
sockaddr_storage mapped(const sockaddr_storage& a)
{
    sockaddr_storage out{};
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
    return out;
}

// The uid column of the row whose local end is `local` and remote end `remote`.
bool find_row(const char* table, const std::string& local, const std::string& remote, uid_t& uid, bool& readable)
{
    std::string text;
    if (read_file_bounded(table, kTableMax, text, nullptr) != FileReadStatus::Ok) return false;
    readable = true;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state, queues, timer, retransmits;
        unsigned long owner = 0;
        if (!(fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> owner)) continue;
        if (here == local && there == remote) {
            uid = uid_t(owner);
            return true;
        }
    }
    return false;
}

}  // namespace

bool loopback_peer_uid(int fd, uid_t& uid, std::string* error)
{
    sockaddr_storage peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) {
        if (error) *error = std::string("the connection has no peer: ") + std::strerror(errno);
        return false;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
        if (error) *error = "the connection is not TCP over IP";
        return false;
    }
    // The peer's own socket has the two ends the other way round.
    bool readable = false;
    if (find_row(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", table_address(peer),
                 table_address(self), uid, readable))
        return true;
    if (peer.ss_family == AF_INET &&
        find_row("/proc/net/tcp6", table_address(mapped(peer)), table_address(mapped(self)), uid, readable))
        return true;
    if (error) *error = readable ? "the peer's socket is not in the kernel's table" : "the kernel's socket table cannot be read";
    return false;
}

}  // namespace psx
