#pragma once
// Where a chosen disc image sits in the game's disc roster, which serial it must
// carry, and how to tell the player that it is the wrong disc.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_keys.h"

// The game description's disc roster, which the disc checks and input routes read.
struct NetplayDiscExpect {
    uint8_t require_cue;
    int32_t required_tracks;
    uint8_t has_required_leadout;
    uint32_t required_leadout_lba;
    std::string required_disc_fp;
};
extern NetplayDiscExpect g_netplay_disc_expect;

extern std::unordered_map<std::string, std::string> g_disc_serials, g_disc_netplay_fps;
extern std::vector<std::string> g_disc_metadata_roster, g_route_disc_serials, g_route_disc_netplay_fps;
extern std::vector<int> g_program_discs;

namespace LumivaneV4 {

// The dump digests and track-layout fingerprints a build requires of the disc.
std::vector<std::string>& required_disc_sha256();
std::vector<std::string>& required_disc_fps();

// Absolute, lexically folded, extension removed; compared byte for byte.
std::string disc_roster_key(std::filesystem::path path);

// By roster key first, then by a unique upper-cased stem; -1 when no unique place.
int32_t disc_roster_index(const std::vector<std::string>& roster, const std::filesystem::path& disc);

// The non-empty serials joined by ", ", each in key form when it has one.
std::string disc_roster_serial_list(const std::vector<std::string>& serials);

// 0 no judgement possible, 1 one of the list's serials, 2 not.
int disc_roster_judge_serial(const std::vector<std::string>& serials, uint64_t roster_count,
                             const std::string& serial);

std::string disc_roster_expected_serial(const std::vector<std::string>& roster,
                                        const std::vector<std::string>& serials,
                                        const std::vector<int>& program_discs, const std::filesystem::path& disc,
                                        const std::string& default_serial);

std::string disc_roster_wrong_disc_sentence(const std::string& disc_serial, const std::string& needed);

}  // namespace LumivaneV4

namespace launcher {

// The boot serial, or for a disc outside the roster without one, the first
// roster serial found in the disc's early metadata.
std::string serial_for_list_judgement(const std::string& disc, const LumivaneV4::DiscIdentity& identity);

}  // namespace launcher
