/*
 * Finds the user behind a loopback TCP connection by asking the kernel over a netlink socket. The
 * descriptor's two socket names are swapped into one request that describes the peer's own socket,
 * and the single reply is checked for size, type and identity before its user is taken. Every
 * failure goes through one helper that records a reason, and leaves the caller's uid unwritten.
 */
#include "platform/loopback_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace psx {

namespace {

// The kernel answers at once; this only bounds a kernel that never does.
constexpr int kAnswerWaitMs = 1000;

// Netlink expects the header and the body back to back, so both are sent as this one block.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The socket's address and port in the kernel's diagnostic form.
void put_end(const sockaddr_storage& a, __be16& port, __be32 (&address)[4])
{
    // Ports and addresses stay in network byte order. IPv4 fills only the first of the four words,
    // so the caller must pass zeroed ones; any other family is read as IPv6, so the family has to
    // be checked beforehand.
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        port = v4.sin_port;
        address[0] = v4.sin_addr.s_addr;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        port = v6.sin6_port;
        std::memcpy(address, &v6.sin6_addr, sizeof address);
    }
}

// Returns false so that a caller can report and leave in one statement.
bool fail(std::string* error, const std::string& why)
{
    if (error) *error = why;
    return false;
}

}  // namespace

bool loopback_peer_uid(int fd, uid_t& uid, std::string* error)
{
    sockaddr_storage peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
        return fail(error, std::string("the connection has no peer: ") + std::strerror(errno));
    if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || self.ss_family != peer.ss_family)
        return fail(error, "the connection is not TCP over IP");

    // The peer's own socket has the two ends the other way round.
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up this one socket and sends one reply.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = uint8_t(peer.ss_family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // With a peer at port 50000 connected to port 8080 here, the request names 50000 as source and
    // 8080 as destination.
    put_end(peer, request.body.id.idiag_sport, request.body.id.idiag_src);
    put_end(self, request.body.id.idiag_dport, request.body.id.idiag_dst);
    // This value tells the kernel to skip the cookie check, as none is known yet.
    request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return fail(error, std::string("the kernel's socket diagnostics cannot be asked: ") + std::strerror(errno));
    const timeval wait{0, kAnswerWaitMs * 1000};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[1024];
    ssize_t got = -1;
    if (sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof request)) {
        do got = recv(nl, answer, sizeof answer, 0);
        while (got < 0 && errno == EINTR);
    }
    // close may overwrite errno, so the reason is saved first.
    const int asked_errno = errno;
    close(nl);
    if (got < 0) return fail(error, std::string("the kernel's socket diagnostics did not answer: ") + std::strerror(asked_errno));

    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(h, size_t(got))) return fail(error, "the kernel's socket diagnostics answered nothing readable");
    // An error reply carries a negative errno, negated again for its text; ENOENT means that no
    // such socket was found.
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return fail(error, e->error == -ENOENT ? std::string("the peer's socket is gone")
                                               : std::string("the kernel's socket diagnostics refused: ") +
                                                     std::strerror(-e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return fail(error, "the kernel's socket diagnostics answered nothing readable");
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != request.body.id.idiag_sport || m->id.idiag_dport != request.body.id.idiag_dport ||
        std::memcmp(m->id.idiag_src, request.body.id.idiag_src, sizeof m->id.idiag_src) != 0 ||
        std::memcmp(m->id.idiag_dst, request.body.id.idiag_dst, sizeof m->id.idiag_dst) != 0)
        return fail(error, "the kernel's socket diagnostics answered for another socket");
    // A socket its program has closed belongs to no file and is listed with
    // the user 0: that says nothing about who made it.
    if (m->idiag_inode == 0) return fail(error, "the peer has already closed its socket");
    uid = uid_t(m->idiag_uid);
    return true;
}

}  // namespace psx
