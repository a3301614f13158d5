#pragma once
// Who is at the other end of a loopback TCP connection. The kernel's socket
// tables (/proc/net/tcp and tcp6) list every socket with the user that made
// it, so the peer's own socket names its user.
#include <sys/types.h>

#include <string>

namespace psx {

// The user of the socket at the other end of the accepted loopback
// connection fd. False, with the reason in *error, when it cannot be told.
bool loopback_peer_uid(int fd, uid_t& uid, std::string* error);

}  // namespace psx
