#pragma once
// Loading a native library from a descriptor, so that the bytes the caller
// checked through that descriptor are the bytes that run, whatever its name
// leads to by the time the loader opens it.
#include <filesystem>
#include <string>

namespace psx {

// Loads the library open at `fd` (RTLD_NOW | RTLD_LOCAL). The loader takes
// names only: it is handed a link of a name used once, made for the moment of
// the call in `private_dir` (a folder only the player may write to), that
// leads to the descriptor. Null with the loader's reason in *error.
void* open_library_descriptor(int fd, const std::filesystem::path& private_dir, std::string* error);

}  // namespace psx
