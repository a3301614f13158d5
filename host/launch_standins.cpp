/*
 * Finds the disc and BIOS files for a launch, matches a BIOS against the registered images before
 * activating it, and takes the lock that keeps a second process off the same program set. Both
 * resolvers answer with an empty path when they find no usable file.
 */
#include "host/launch_standins.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "host/host_runtime_paths.h"
#include "host/start_refusal.h"
#include "runtime/core/code_modules.h"
#include "runtime/core/hash.h"

namespace {

namespace fs = std::filesystem;

int s_lock_fd = -1;

bool is_file(const fs::path& p)
{
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

}  // namespace

// Returns 1 when the lock is held, 0 when flock is refused, and -1 when there is no folder or the
// file cannot be opened.
extern "C" int psx_program_set_lock_acquire(const char* folder)
{
    // A repeated call must stop here: flock on a newly opened descriptor would conflict with the
    // lock this process already has.
    if (s_lock_fd >= 0) return 1;
    if (!folder || !*folder) return -1;
    const std::string path = (fs::path(folder) / ".program-set.lock").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 0;
    }
    s_lock_fd = fd;  // held until the process ends
    return 1;
}

namespace host {

fs::path resolve_disc_for_runtime(const std::string& configured, const char* cli, const std::string&,
                                  const char* argv0)
{
    const std::string chosen = (cli && *cli) ? std::string(cli) : configured;
    if (chosen.empty()) return {};
    fs::path p(chosen);
    std::error_code ec;
    // A relative path is tried from the working directory first, then from the program's folder.
    if (p.is_relative() && !fs::exists(p, ec)) p = host::exe_dir_from_argv(argv0) / p;
    if (!is_file(p)) {
        psx_disc_warning_set(("The disc image " + chosen + " was not found.").c_str());
        return {};
    }
    return fs::absolute(p, ec).lexically_normal();
}

fs::path session_disc_path(const fs::path& disc) { return disc; }

fs::path resolve_bios_for_runtime(const char* bios_arg, const char* argv0, bool chosen_now)
{
    std::error_code ec;
    const fs::path arg = bios_arg ? fs::path(bios_arg) : fs::path();
    // A BIOS chosen just now never falls back to the included one. Otherwise openbios.bin beside
    // the program comes first and the argument is the fallback.
    if (chosen_now) return is_file(arg) ? fs::absolute(arg, ec) : fs::path();
    const fs::path included = host::exe_dir_from_argv(argv0) / "bios" / "openbios.bin";
    if (is_file(included)) return included;
    return is_file(arg) ? fs::absolute(arg, ec) : fs::path();
}

bool validate_bios_for_launch(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t crc = crc32_compute(bytes.data(), bytes.size());
    for (int i = 0; i < psx_bios_registry_seeded_count(); ++i) {
        const BiosBackend* b = psx_bios_registry[i];
        // Size and CRC-32 must both match, and the first match decides: its activation result is
        // returned without trying further entries.
        if (b && b->image && b->image->size == bytes.size() && b->image->crc32 == crc) return psx_bios_activate(b);
    }
    return false;
}

}  // namespace host
