/*
 * File probes that report errors as plain false instead of throwing, a positioned read and an
 * upper-casing helper for the disc readers.
 */
#include "runtime/disc/disc_files.h"

#include <cctype>
#include <system_error>

namespace PS1 {
namespace fs = std::filesystem;

std::string ascii_upper(std::string s)
{
    // toupper is undefined for negative values, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool path_exists(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

bool is_existing_file(const fs::path& p)
{
    std::error_code ec;
    return path_exists(p) && !fs::is_directory(p, ec);
}

bool read_exact_at(std::istream& s, uint64_t offset, void* dest, uint64_t bytes)
{
    // An end-of-file state left by an earlier read would make the seek fail. A short read returns
    // false but may have written part of dest.
    s.clear();
    s.seekg(static_cast<std::streamoff>(offset));
    if (s.fail()) {
        s.clear();
        return false;
    }
    s.read(static_cast<char*>(dest), static_cast<std::streamsize>(bytes));
    const bool ok = static_cast<uint64_t>(s.gcount()) == bytes;
    s.clear();
    return ok;
}

}  // namespace PS1
