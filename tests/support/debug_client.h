#pragma once
// Test helper: a loopback client of the debug command server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// A port that was free a moment ago on 127.0.0.1 and that no other test
// process holds. Picked below the kernel's ephemeral range (client
// connections of parallel tests take ports from there). A bind check alone
// leaves the seconds between the pick and the program's own bind open to a
// second test picking the same port, so each pick also takes a lock on a
// file named after the port, held until this test process ends.
inline int debug_free_port()
{
    static unsigned next = unsigned(getpid()) * 2654435761u;
    const std::string dir = "/tmp/brinefall-test-ports-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    for (int attempt = 0; attempt < 400; ++attempt) {
        next = next * 1664525u + 1013904223u;
        const int port = 20000 + int((next >> 8) % 12000u);
        const int lock = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;
        }
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;  // the lock stays open: the port is ours until exit
        if (lock >= 0) close(lock);
    }
    return 0;
}

// A receive buffer of RECEIVE_BUFFER bytes (when above 0) makes a client that reads slowly.
inline int debug_connect(int port, int receive_buffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline std::string debug_read_all(int fd)
{
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    return out;
}

// Sends the bytes as they are (no LF added) and reads until the server closes.
inline std::string debug_exchange(int port, const std::string& bytes)
{
    const int fd = debug_connect(port);
    if (fd < 0) return "<no connection>";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply = debug_read_all(fd);
    close(fd);
    return reply;
}
