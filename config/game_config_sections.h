#pragma once
// Readers of the game description's site tables, run by the loader.
#include <string>

#include <toml.hpp>

#include "config/game_config.h"

namespace LumivaneV4 {

// [[widescreen.signed_x_bound]], the offer flags, [widescreen.cull] with its
// rule tables and aspect cone, [widescreen.bg2d], [widescreen.backdrop] and
// [widescreen.dome].
void read_widescreen_sites(const toml::value& root, const std::string& path, GameConfig& c);

// [draw_distance], [quality] and [mod_immediate], read after the record is assembled.
void read_trailing_site_tables(const toml::value& root, const std::string& path, GameConfig& c);

}  // namespace LumivaneV4
