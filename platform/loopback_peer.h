#pragma once
// Who is at the other end of a loopback TCP connection. The kernel's socket
// diagnostics answer for one socket by its exact addresses and ports: the
// peer's own socket, with the user that owns it.
#include <sys/types.h>

#include <string>

namespace psx {

// The user of the socket at the other end of the accepted loopback
// connection fd. False, with the reason in *error, when it cannot be told:
// among others when the peer has already closed its socket, which the kernel
// then lists with no owner at all.
bool loopback_peer_uid(int fd, uid_t& uid, std::string* error);

}  // namespace psx
