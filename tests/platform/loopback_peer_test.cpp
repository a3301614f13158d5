// Who owns the other end of a loopback connection, told by the kernel for that
// one connection: a live socket names its user, a closed one names no one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/loopback_peer.h"
#include "tests/support/other_user.h"

namespace {

struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    Listener()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~Listener() { close(fd); }
    int connect_to() const
    {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? c : -1;
    }
};

// Runs `client` in a child (as the other user when `other`), waits for it to
// end, then accepts the connection it left.
template <typename Fn>
int accept_from_child(const Listener& l, bool other, Fn&& client)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (other && (setgid(other_user::kGid) != 0 || setuid(other_user::kUid) != 0)) _exit(2);
        _exit(client() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return accept(l.fd, nullptr, nullptr);
}

}  // namespace

TEST(LoopbackPeer, NamesTheOwnerOfALiveSocketAndNoOneForAClosedOne)
{
    Listener l;
    const int mine = l.connect_to();
    ASSERT_GE(mine, 0);
    const int served = accept(l.fd, nullptr, nullptr);
    uid_t uid = 12345;
    std::string why;
    ASSERT_TRUE(psx::loopback_peer_uid(served, uid, &why)) << why;
    EXPECT_EQ(uid, geteuid());
    // Half-closed after its request, as a client that waits for the reply does: still its owner's.
    shutdown(mine, SHUT_WR);
    ASSERT_TRUE(psx::loopback_peer_uid(served, uid, &why)) << why;
    EXPECT_EQ(uid, geteuid());
    close(served);
    close(mine);

    // Connect, send, close before the server looks: the kernel still lists the
    // socket, with user 0, but it belongs to no one any more.
    const int orphan = accept_from_child(l, false, [&] {
        const int c = l.connect_to();
        const bool sent = c >= 0 && send(c, "{\"cmd\":\"write_ram\"}\n", 20, MSG_NOSIGNAL) == 20;
        close(c);
        return sent;
    });
    ASSERT_GE(orphan, 0);
    uid = 12345;
    EXPECT_FALSE(psx::loopback_peer_uid(orphan, uid, &why));
    EXPECT_EQ(why, "the peer has already closed its socket");
    EXPECT_EQ(uid, 12345u);
    close(orphan);
}

TEST(LoopbackPeer, AnotherUsersSocketNamesThatUserOpenOrClosedNeverRoot)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    Listener l;
    int held[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
    // The child keeps its socket open until told to go.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(other_user::kGid) != 0 || setuid(other_user::kUid) != 0) _exit(2);
        const int c = l.connect_to();
        char go;
        (void)!write(held[1], "c", 1);
        (void)!read(held[1], &go, 1);
        close(c);
        _exit(0);
    }
    char ready;
    ASSERT_EQ(read(held[0], &ready, 1), 1);
    const int open_peer = accept(l.fd, nullptr, nullptr);
    uid_t uid = 0;
    std::string why;
    ASSERT_TRUE(psx::loopback_peer_uid(open_peer, uid, &why)) << why;
    EXPECT_EQ(uid, other_user::kUid);
    (void)!write(held[0], "g", 1);
    waitpid(pid, nullptr, 0);
    // Once that user has closed it, nothing about the socket reads as root.
    uid = 0;
    EXPECT_FALSE(psx::loopback_peer_uid(open_peer, uid, &why));
    EXPECT_EQ(why, "the peer has already closed its socket");
    close(open_peer);
    close(held[0]);
    close(held[1]);

    const int closed_peer = accept_from_child(l, true, [&] {
        const int c = l.connect_to();
        close(c);
        return c >= 0;
    });
    EXPECT_FALSE(psx::loopback_peer_uid(closed_peer, uid, &why));
    EXPECT_EQ(why, "the peer has already closed its socket");
    close(closed_peer);
}
