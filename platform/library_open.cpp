#include "platform/library_open.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace psx {

void* open_library_descriptor(int fd, const std::filesystem::path& private_dir, std::string* error)
{
    // The loader knows a library by the name it was opened under, so each
    // load gets a name of its own: a descriptor's number alone comes back
    // for the next file, and would be taken for the one loaded before.
    static std::atomic<unsigned> s_loads{0};
    const std::filesystem::path name = private_dir / (".load-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(s_loads.fetch_add(1)) + ".so");
    const std::string target = "/dev/fd/" + std::to_string(fd);
    if (::symlink(target.c_str(), name.c_str()) != 0) {
        if (error) *error = "cannot make a name to load it by in " + private_dir.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    ::dlerror();
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        const char* why = ::dlerror();
        *error = why ? why : "unknown dlopen error";
    }
    ::unlink(name.c_str());
    return handle;
}

}  // namespace psx
