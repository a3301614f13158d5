/*
 * Replaces the disc roster with local copies when PSX_TAS_RESUME_DISC_RELOCATION names a
 * relocation table. The digests of the active config and the input route go to the table loader,
 * together with asset_digest_hex for checking disc files. The global roster and the game's session
 * discs change only after the loader has succeeded.
 */
#include "host/disc_relocation_start.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/host_globals.h"
#include "launcher/disc_relocation.h"
#include "launcher/disc_roster.h"
#include "runtime/savestate/input_route_session.h"
#include "setup/file_digest.h"

namespace host {

namespace {

constexpr int kWholeContentDigest = 1;
constexpr int kRelocationRejected = 2;

std::string hex(const uint8_t digest[32])
{
    char text[65];
    // Each step writes two digits and a terminator, which the next step overwrites; the last
    // terminator lands in text[64].
    for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

std::string file_sha256_hex(const char* path)
{
    uint8_t digest[32];
    if (!path || !*path || psx_sha256_file(path, digest) != 0) return "";
    return hex(digest);
}

int reject()
{
    std::fputs("tas-stateio: disc resource relocation rejected\n", stderr);
    return kRelocationRejected;
}

}  // namespace

// An empty result means that no digest could be made or that it is not of the whole-content kind.
std::string asset_digest_hex(const std::filesystem::path& path)
{
    int kind = 0;
    uint8_t digest[32];
    if (!input_route_session_asset_digest(path.c_str(), &kind, digest) || kind != kWholeContentDigest) return "";
    return hex(digest);
}

int apply_disc_relocation(const HostCommandLine& cl, GameDescriptionValues& game)
{
    const char* table = std::getenv("PSX_TAS_RESUME_DISC_RELOCATION");
    // -1 means there is nothing to object to; it is returned both without a table and after a
    // successful relocation.
    if (!table) return -1;
    const char* state = std::getenv("PSX_TAS_RESUME_STATE");
    const char* compatible = std::getenv("PSX_TAS_RESUME_COMPATIBLE_BUILD");
    // Relocation requires a resume state, the compatible-build switch set to exactly "1" and a
    // disc path.
    if (!state || !*state || !compatible || std::string(compatible) != "1" || !cl.disc_path || cl.disc_path->empty())
        return reject();
    const std::string description = file_sha256_hex(g_active_config_path);
    const std::string route = file_sha256_hex(std::getenv("PSX_INPUT_ROUTE_FILE"));
    std::vector<std::string> local;
    if (!psx_tas_disc_relocation::load(table, description, route, g_disc_metadata_roster, *cl.disc_path,
                                       asset_digest_hex, local))
        return reject();

    g_disc_metadata_roster = local;
    game.session_discs.clear();
    if (g_program_discs.empty()) {
        game.session_discs = local;
    } else {
        // Positions are 1-based, so 2 picks local[1]. Positions outside the new roster are left
        // out.
        for (int pos : g_program_discs)
            if (pos >= 1 && size_t(pos) <= local.size()) game.session_discs.push_back(local[size_t(pos) - 1]);
    }
    // If no session disc remains, first_disc keeps its earlier value.
    if (!game.session_discs.empty()) game.first_disc = game.session_discs.front();
    std::printf("lumivane: disc roster relocated (%zu discs)\n", local.size());
    return -1;
}

}  // namespace host
