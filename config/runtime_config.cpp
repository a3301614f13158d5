#include "config/runtime_config.h"

namespace LumivaneV4 {

RuntimeConfig parse_runtime_block(const toml::value&, const std::filesystem::path&)
{
    return RuntimeConfig{};
}

}  // namespace LumivaneV4
