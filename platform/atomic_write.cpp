#include "platform/atomic_write.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace psx {

namespace {

constexpr int kUniqueAttempts = 32;
std::atomic<unsigned> s_temporary_counter{0};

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

// Opens the temporary for writing; -1 when no name could be created.
int open_temporary(const std::filesystem::path& target, const AtomicWriteOptions& o, std::string& name)
{
    if (!o.unique_temporary) {
        name = target.string() + "." + std::to_string(::getpid()) + ".tmp";
        return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, o.mode);
    }
    for (int i = 0; i < kUniqueAttempts; ++i) {
        name = target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(s_temporary_counter++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, o.mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool atomic_write_file(const std::filesystem::path& target, std::string_view content, std::string* error)
{
    const std::string_view pieces[] = {content};
    return atomic_write_file(target, pieces, AtomicWriteOptions{}, error);
}

bool atomic_write_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                       const AtomicWriteOptions& options, std::string* error)
{
    if (target.empty() || !target.has_filename()) {
        if (error) *error = "destination has no filename";
        return false;
    }
    std::string tmp;
    const int fd = open_temporary(target, options, tmp);
    bool ok = fd >= 0;
    for (size_t i = 0; ok && i < pieces.size(); ++i) ok = write_all(fd, pieces[i]);
    const char* reason = "temporary write failed";
    if (ok && options.sync && ::fsync(fd) != 0) {
        ok = false;
        reason = "sync to disk failed";
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        if (fd >= 0) ::unlink(tmp.c_str());
        if (error) *error = reason;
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
