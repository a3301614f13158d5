#include "platform/atomic_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace psx {

namespace {

bool write_all(int fd, std::string_view content)
{
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

}  // namespace

bool atomic_write_file(const std::filesystem::path& target, std::string_view content, std::string* error)
{
    if (target.empty() || !target.has_filename()) {
        if (error) *error = "destination has no filename";
        return false;
    }
    const std::string tmp = target.string() + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write_all(fd, content);
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        if (error) *error = "temporary write failed";
        return false;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        if (error) *error = std::strerror(e);
        return false;
    }
    return true;
}

}  // namespace psx
