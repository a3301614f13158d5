#pragma once
// Files of another local user, for the tests of what the program refuses to
// trust. Making them needs root (CI runs the suite as root); elsewhere the
// caller skips with the reason.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace other_user {

// "nobody" on Debian; any uid other than the test's own serves.
constexpr uid_t kUid = 65534;
constexpr gid_t kGid = 65534;
constexpr const char* kSkip = "needs root to make files of another user (run the suite as root)";

inline bool can_chown() { return ::geteuid() == 0; }

// Hands the file or folder to the other user; false when that failed.
inline bool give_away(const std::filesystem::path& path)
{
    return ::lchown(path.c_str(), kUid, kGid) == 0;
}

}  // namespace other_user
