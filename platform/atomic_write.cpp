#include "platform/atomic_write.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/trusted_path.h"

namespace psx {

namespace {

// Temporaries are "<target>.tmp.<pid>.<six letters or digits>": unique, and the
// pid tells the start-up's clean-up whether their writer can still be at work.
constexpr std::string_view kMarker = ".tmp.";
constexpr size_t kRandomChars = 6;
constexpr int kNameAttempts = 100;
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Any failure before the rename reads the same; the failure record keeps the system's own words.
constexpr const char* kTemporaryFailed = "temporary write failed";

std::atomic<uint64_t> s_counter{0};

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

std::string random_suffix()
{
    thread_local std::mt19937_64 gen{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
    uint64_t bits = gen() ^ s_counter.fetch_add(0x9E3779B97F4A7C15ull);
    std::string out;
    for (size_t i = 0; i < kRandomChars; ++i) {
        out += kAlphabet[bits % (sizeof kAlphabet - 1)];
        bits /= sizeof kAlphabet - 1;
    }
    return out;
}

// Creates a temporary no other writer can have: the name is new (O_EXCL, which
// also refuses a link planted under it) and lies beside the target, so the
// rename never crosses a file system. -1 when none could be made.
int create_temporary(const std::filesystem::path& target, unsigned mode, std::string& name)
{
    const std::string stem = target.string() + std::string(kMarker) + std::to_string(::getpid()) + ".";
    for (int i = 0; i < kNameAttempts; ++i) {
        name = stem + random_suffix();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The pid in a temporary's name when the name is one of ours, else 0.
pid_t temporary_owner(const std::string& name)
{
    const size_t marker = name.rfind(kMarker);
    if (marker == std::string::npos || marker == 0) return 0;
    const size_t digits = marker + kMarker.size();
    const size_t dot = name.find('.', digits);
    if (dot == std::string::npos || dot == digits || name.size() - dot - 1 != kRandomChars) return 0;
    pid_t pid = 0;
    for (size_t i = digits; i < dot; ++i) {
        // A number that would not fit a pid is no writer's.
        if (name[i] < '0' || name[i] > '9' || pid > (std::numeric_limits<pid_t>::max() - 9) / 10) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    for (size_t i = dot + 1; i < name.size(); ++i)
        if (!std::strchr(kAlphabet, name[i])) return 0;
    return pid;
}

// The file a chain of links ends at (which need not exist yet); false when
// the chain loops or cannot be read.
bool link_destination(const std::filesystem::path& start, std::filesystem::path& out)
{
    std::filesystem::path at = start;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = at;
            return true;
        }
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) return false;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return false;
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
    return atomic_write_file(target, pieces, options, error, nullptr);
}

bool atomic_write_file(const std::filesystem::path& given, std::span<const std::string_view> pieces,
                       const AtomicWriteOptions& options, std::string* error, AtomicWriteFailure* failure)
{
    using Step = AtomicWriteFailure::Step;
    auto fail = [&](Step step, const std::string& tmp, int code, const std::string& reason) {
        if (error) *error = reason;
        if (failure) *failure = AtomicWriteFailure{step, tmp, code ? std::strerror(code) : reason};
        return false;
    };
    if (given.empty() || !given.has_filename()) return fail(Step::Create, "", 0, "destination has no filename");
    std::filesystem::path target = given;
    // The chain is judged and followed in one walk: a link planted after a
    // separate look would otherwise be followed unjudged.
    if (std::string why; options.follow_link && options.trusted_links_only) {
        if (!links_are_trusted(given, &why, &target))
            return fail(Step::Create, "", 0, "its symbolic link is not followed: " + why);
        if (target.empty()) return fail(Step::Create, "", 0, "its symbolic link cannot be followed");
    } else if (options.follow_link && !link_destination(given, target)) {
        return fail(Step::Create, "", 0, "its symbolic link cannot be followed");
    }
    if (options.keep_read_only) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
            return fail(Step::Create, "", 0, "the file is read-only");
    }
    std::string tmp;
    const int fd = create_temporary(target, options.mode & 07777, tmp);
    if (fd < 0) {
        const int e = errno;
        return fail(Step::Create, tmp, e, kTemporaryFailed);
    }
    std::string reason;
    int code = 0;
    auto note = [&](const char* what) {
        code = errno;
        reason = what;
    };
    for (size_t i = 0; reason.empty() && i < pieces.size(); ++i)
        if (!write_all(fd, pieces[i])) note(kTemporaryFailed);
    // A replaced file keeps who may read it: a private file stays private.
    struct stat old {};
    if (reason.empty() && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd, old.st_mode & 07777) != 0)
        note(kTemporaryFailed);
    if (reason.empty() && options.sync && ::fsync(fd) != 0) note(kTemporaryFailed);
    if (::close(fd) != 0 && reason.empty()) note(kTemporaryFailed);
    if (!reason.empty()) {
        ::unlink(tmp.c_str());
        return fail(Step::Write, tmp, code, reason);
    }
    if (options.no_replace) {
        // A hard link is created only where no name exists, so a file that
        // appeared meanwhile is never replaced.
        const int linked = ::link(tmp.c_str(), target.c_str());
        const int e = errno;
        ::unlink(tmp.c_str());
        if (linked != 0)
            return fail(Step::Replace, tmp, e,
                        e == EEXIST ? std::string("the file already exists")
                                    : std::string("cannot create it: ") + std::strerror(e));
        return true;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail(Step::Replace, tmp, e, std::strerror(e));
    }
    return true;
}

bool crash_write_file(const char* target, const char* data, size_t size)
{
    static constexpr char kSuffix[] = ".crash-tmp";
    char tmp[4096];
    const size_t n = target ? std::strlen(target) : 0;
    if (n == 0 || n + sizeof kSuffix > sizeof tmp) return false;
    std::memcpy(tmp, target, n);
    std::memcpy(tmp + n, kSuffix, sizeof kSuffix);
    ::unlink(tmp);
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += size_t(w);
    }
    const bool ok = ::close(fd) == 0 && done == size && ::rename(tmp, target) == 0;
    if (!ok) ::unlink(tmp);
    return ok;
}

size_t atomic_write_clean_stale(const std::filesystem::path& folder)
{
    size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t owner = temporary_owner(name);
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // its writer may still be at work
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace psx
