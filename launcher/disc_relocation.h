#pragma once
// The disc relocation table of a resumed tool-assisted run: the recorded disc
// roster mapped onto this machine's images, bound to one game description and
// one input route by their digests. All or nothing: any fault refuses it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace psx_tas_disc_relocation {

// Exactly 64 lower-case hexadecimal digits.
bool hex64(const std::string& text);

// True with the local paths in roster order in `out`; false leaves `out` untouched.
bool load(const std::filesystem::path& table, const std::string& first_binding, const std::string& second_binding,
          const std::vector<std::string>& roster, const std::string& expected_first_local,
          const std::function<std::string(const std::filesystem::path&)>& digest, std::vector<std::string>& out);

}  // namespace psx_tas_disc_relocation
