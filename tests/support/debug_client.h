#pragma once
// Test helper: a loopback client of the debug command server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// A port that was free a moment ago on 127.0.0.1. Picked below the kernel's
// ephemeral range (client connections of parallel tests take ports from
// there) and spread by process, so tests running side by side rarely race
// for one port between this check and the program's own bind.
inline int debug_free_port()
{
    static unsigned next = unsigned(getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 200; ++attempt) {
        next = next * 1664525u + 1013904223u;
        const int port = 20000 + int((next >> 8) % 12000u);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

inline int debug_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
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
