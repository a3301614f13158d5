/*
 * Holds an exclusive lock on a file in the memory-card folder and turns a failure into a launch
 * refusal. The C function locks the file and keeps the descriptor in s_lock; take_program_set_lock
 * maps its three results to success, a player warning with a refusal, or a refusal carrying its
 * own text. The descriptor stays open after success, because closing it would drop the lock.
 */
#include "launcher/program_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "launcher/player_message.h"

namespace {

// 1180 folder bytes, a separator, the 17-byte lock name and the terminator make 1199, so a path
// that passes the length check fits the 1200-byte buffer uncut.
constexpr size_t kFolderMax = 1180;
constexpr size_t kLockPathBytes = 1200;
constexpr const char* kLockName = ".program-set.lock";

int s_lock = -1;

}  // namespace

extern "C" int psx_program_set_lock_acquire(const char* folder)
{
    if (!folder || !folder[0]) return -1;
    const size_t len = std::strlen(folder);
    if (len > kFolderMax) return -1;
    char path[kLockPathBytes];
    const char last = folder[len - 1];
    std::snprintf(path, sizeof path, "%s%s%s", folder, last == '/' || last == '\\' ? "" : "/", kLockName);
    if (s_lock >= 0) return 1;
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        s_lock = fd;
        return 1;
    }
    // close may overwrite errno, so the flock error is kept first.
    const int err = errno;
    ::close(fd);
    s_lock = -1;
    return err == EWOULDBLOCK ? 0 : -1;
}

namespace launcher {

bool take_program_set_lock(const char* memcard_folder, LaunchRefusal* refusal)
{
    // Read before launcher_warning raises the counter: if it was 4, the refusal carries 4 while
    // the counter goes to 5.
    const unsigned seen = s_player_message_seq;
    const int r = psx_program_set_lock_acquire(memcard_folder);
    if (r == 1) return true;
    if (r == 0) {
        launcher_warning("Already running",
                         "Another program of this game is running from this folder. They share the same memory cards, "
                         "so only one can run at a time.\n\nClose the other one, then start this one again.");
        *refusal = {"already_running", "Already running", "", seen};
        return false;
    }
    const std::string folder = memcard_folder ? memcard_folder : "";
    std::fprintf(stderr, "lumivane: cannot lock %s/%s: %s\n", folder.c_str(), kLockName, std::strerror(errno));
    *refusal = {"program_lock", "Memory cards could not be locked",
                "The memory-card folder could not be locked, so this program cannot make sure it is the only one "
                "using those memory cards. The game does not start.\n\n" +
                    folder + "\n\nCheck that the folder exists and can be written.",
                seen};
    return false;
}

}  // namespace launcher
