/*
 * Checks what a path names, and its size, before reading it, then checks again on the open
 * descriptor, because the name may point elsewhere by then. The shared steps are stat_status and
 * classify. Reads by path go on through read_bounded to read_descriptor, which fills the caller's
 * buffer under a byte cap, while the open functions hand a checked descriptor or stream to the
 * caller. Failure texts go through fail, which accepts a null error pointer.
 */
#include "platform/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace psx {

namespace {

// The S_IS tests exclude one another, so their order does not matter; the last text catches types
// that a platform adds.
const char* kind_of(mode_t mode)
{
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "something other than a file";
}

// Returns the status it was given, so a caller can store the reason and leave in one expression.
FileReadStatus fail(FileReadStatus status, std::string* error, std::string text)
{
    if (error) *error = std::move(text);
    return status;
}

// A block device passes only when the caller allows it. The bounded readers pass false, since
// st_size does not give a device's content length.
FileReadStatus classify(const std::filesystem::path& path, const struct stat& st, bool allow_block,
                        std::string* error)
{
    if (S_ISREG(st.st_mode) || (allow_block && S_ISBLK(st.st_mode))) return FileReadStatus::Ok;
    return fail(FileReadStatus::NotAFile, error, path.string() + " is " + kind_of(st.st_mode) + ", not a file");
}

// Uses stat, not lstat, so a link is judged by its target and a dangling link counts as Missing.
FileReadStatus stat_status(const std::filesystem::path& path, struct stat& st, std::string* error)
{
    if (path.empty()) return fail(FileReadStatus::Missing, error, "no file was named");
    if (::stat(path.c_str(), &st) == 0) return FileReadStatus::Ok;
    // Copied at once, because building the message allocates and could change errno.
    const int e = errno;
    // ENOTDIR means that a parent part of the path is a file, as in "a.txt/b", so nothing can
    // exist there either.
    if (e == ENOENT || e == ENOTDIR) return fail(FileReadStatus::Missing, error, path.string() + " does not exist");
    return fail(FileReadStatus::Unreadable, error, path.string() + " cannot be read: " + std::strerror(e));
}

FileReadStatus too_large(const std::filesystem::path& path, uint64_t size, uint64_t max_bytes, std::string* error)
{
    return fail(FileReadStatus::TooLarge, error,
                path.string() + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes) +
                    " it can be");
}

// The rest of an open regular file, at most max_bytes of it.
template <typename Bytes>
FileReadStatus read_descriptor(int fd, const std::filesystem::path& path, uint64_t max_bytes, Bytes& out,
                               std::string* error)
{
    out.clear();
    struct stat st {};
    FileReadStatus status = FileReadStatus::Ok;
    // Asks the descriptor rather than the name, so the type and size belong to the very file that
    // is read.
    if (::fstat(fd, &st) != 0) {
        status = fail(FileReadStatus::Unreadable, error, path.string() + " cannot be read: " + std::strerror(errno));
    } else if (status = classify(path, st, false, error); status == FileReadStatus::Ok) {
        if (uint64_t(st.st_size) > max_bytes) {
            status = too_large(path, uint64_t(st.st_size), max_bytes, error);
        } else {
            // One byte past the cap tells a file that grew since the look from one that did not.
            out.resize(size_t(st.st_size) + 1);
            // A 10-byte file under a cap of 100 gets an 11-byte buffer: the first read returns 10,
            // the second returns 0 and the loop ends. Short reads are normal, so got carries the
            // position between rounds.
            size_t got = 0;
            while (got < out.size()) {
                const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
                // A signal interrupted the read before it moved any bytes; try again.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    status = fail(FileReadStatus::Unreadable, error,
                                  path.string() + " cannot be read: " + std::strerror(errno));
                    break;
                }
                if (n == 0) break;
                got += size_t(n);
                // A full buffer means the file grew. Double it, but never past max_bytes + 1: with
                // a cap of 100, an 11-byte buffer goes to 22, 44, 88 and then 101. Once that last
                // one is full the loop ends.
                if (got == out.size() && out.size() <= max_bytes)
                    out.resize(size_t(std::min<uint64_t>(max_bytes + 1, uint64_t(out.size()) * 2)));
            }
            // Here got is at most max_bytes + 1, which is enough to prove the cap was passed
            // without reading the rest.
            if (status == FileReadStatus::Ok && got > max_bytes) status = too_large(path, got, max_bytes, error);
            // Drops the spare byte and any unused growth, so the size of out is exactly what was
            // read.
            out.resize(status == FileReadStatus::Ok ? got : 0);
        }
    }
    if (status != FileReadStatus::Ok) out.clear();
    return status;
}

// Looks by name first so that a FIFO or device is not opened at all; opening some devices has side
// effects.
template <typename Bytes>
FileReadStatus read_bounded(const std::filesystem::path& path, uint64_t max_bytes, Bytes& out, std::string* error)
{
    out.clear();
    struct stat st {};
    if (const FileReadStatus s = stat_status(path, st, error); s != FileReadStatus::Ok) return s;
    if (const FileReadStatus s = classify(path, st, false, error); s != FileReadStatus::Ok) return s;
    if (uint64_t(st.st_size) > max_bytes) return too_large(path, uint64_t(st.st_size), max_bytes, error);
    // Non-blocking, so a FIFO put in the file's place since the look above cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        return fail(FileReadStatus::Unreadable, error, path.string() + " cannot be read: " + std::strerror(e));
    }
    // The result is kept in a variable so that the descriptor is closed on success and failure
    // alike.
    const FileReadStatus status = read_descriptor(fd, path, max_bytes, out, error);
    ::close(fd);
    return status;
}

}  // namespace

// A look only. The name can change hands afterwards, so the open functions repeat the test on
// their descriptor.
FileReadStatus check_readable_file(const std::filesystem::path& path, bool allow_block_device, std::string* error)
{
    struct stat st {};
    if (const FileReadStatus s = stat_status(path, st, error); s != FileReadStatus::Ok) return s;
    return classify(path, st, allow_block_device, error);
}

FileReadStatus read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes, std::string& out,
                                 std::string* error)
{
    return read_bounded(path, max_bytes, out, error);
}

FileReadStatus read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>& out,
                                 std::string* error)
{
    return read_bounded(path, max_bytes, out, error);
}

FileReadStatus read_open_file_bounded(int fd, const std::filesystem::path& path, uint64_t max_bytes, std::string& out,
                                      std::string* error)
{
    return read_descriptor(fd, path, max_bytes, out, error);
}

// An empty file gives a good stream with no lines and a refused one gives a failed stream, so test
// the stream before the first read to tell them apart.
std::istringstream bounded_stream(const std::filesystem::path& path, uint64_t max_bytes)
{
    std::string text;
    std::istringstream in;
    if (read_file_bounded(path, max_bytes, text, nullptr) == FileReadStatus::Ok) in.str(std::move(text));
    else in.setstate(std::ios::failbit);
    return in;
}

// On success the caller owns the descriptor and must close it. It is not inherited across exec.
int open_file_for_reading(const std::filesystem::path& path, bool allow_block_device, std::string* error)
{
    struct stat st {};
    if (stat_status(path, st, error) != FileReadStatus::Ok) return -1;
    if (classify(path, st, allow_block_device, error) != FileReadStatus::Ok) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fail(FileReadStatus::Unreadable, error, path.string() + " cannot be read: " + std::strerror(errno));
        return -1;
    }
    // Looked at again once open: something else may have taken the name meanwhile.
    const int flags = ::fcntl(fd, F_GETFL);
    // The order matters: fstat refills st before classify judges it. O_NONBLOCK was needed only
    // for the open and is cleared here, so later reads behave as usual.
    if (::fstat(fd, &st) != 0 || classify(path, st, allow_block_device, error) != FileReadStatus::Ok || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        // When classify refused the file it has already given its reason; the general text fills
        // in for the system calls.
        if (error && error->empty()) *error = path.string() + " cannot be read";
        ::close(fd);
        return -1;
    }
    return fd;
}

// After fdopen the stream owns the descriptor, so one fclose releases both. If fdopen fails the
// descriptor is still ours to close.
std::FILE* fopen_file_for_reading(const std::filesystem::path& path, bool allow_block_device, std::string* error)
{
    const int fd = open_file_for_reading(path, allow_block_device, error);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        // The message is built before the close, which could overwrite errno.
        fail(FileReadStatus::Unreadable, error, path.string() + " cannot be read: " + std::strerror(errno));
        ::close(fd);
    }
    return f;
}

// Size is 0 after a failure and for an empty file, so only the status tells the two apart.
FileReadStatus regular_file_size(const std::filesystem::path& path, uint64_t& size, std::string* error)
{
    size = 0;
    struct stat st {};
    if (const FileReadStatus s = stat_status(path, st, error); s != FileReadStatus::Ok) return s;
    if (const FileReadStatus s = classify(path, st, false, error); s != FileReadStatus::Ok) return s;
    size = uint64_t(st.st_size);
    return FileReadStatus::Ok;
}

}  // namespace psx
