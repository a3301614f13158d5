/*
 * Settles a session's disc, then its BIOS, then the program-set lock, and stops with status 1 at
 * the first one it cannot get. The core's BIOS lookup is installed before any of that. Each path
 * is written to the optional choice as soon as it is known, so a refusal over the BIOS leaves the
 * disc already filled in.
 */
#include "host/launch_preparation.h"

#include <cstdio>

#include "host/bios_launch.h"
#include "host/bios_paths.h"
#include "host/disc_launch.h"
#include "host/host_runtime_paths.h"
#include "host/launch_state.h"
#include "host/player_message.h"
#include "host/program_lock.h"
#include "host/start_refusal.h"
#include "host/title_options.h"
#include "runtime/native/code_modules.h"
#include "runtime/gte/host_services.h"

namespace fs = std::filesystem;

namespace host {

namespace {

BiosBackend* core_bios_backend_for_file(const char* path, uint32_t* crc32, uint32_t* length)
{
    uint64_t size = 0;
    const BiosBackend* b = bios_backend_for_file(path ? path : "", crc32, &size);
    // A size of zero leaves the caller's length as it was.
    if (length && size) *length = uint32_t(size);
    return const_cast<BiosBackend*>(b);
}

// The machine core identifies BIOS files through the host's registry lookup.
void install_core_services()
{
    // Starts from a copy of the current table, so replacing one entry keeps the other services.
    PsxHostServices services = g_host_services;
    services.bios_backend_for_file = core_bios_backend_for_file;
    host_services_install(&services);
}

}  // namespace

int prepare_launch(const HostCommandLine& cl, bool described, const GameDescriptionValues& game,
                   const PlayerStartValues& player, const char* argv0, LaunchChoice* choice)
{
    install_core_services();
    if (described && !game.name.empty()) s_picker_game_name = game.name;

    if (described) {
        // Read before the resolver runs; afterwards the count would already include any message
        // the resolver raised.
        const unsigned seen = s_player_message_seq;
        // The settings already hold the roster disc the player picked last.
        const std::string& configured = player.settings_disc_path.empty() ? game.first_disc : player.settings_disc_path;
        const fs::path disc =
            resolve_disc_for_runtime(configured, cl.disc_path ? cl.disc_path->c_str() : nullptr, game.id, argv0);
        if (disc.empty()) {
            // A stored sentence means a disc was tried and failed verification, which gets its own
            // refusal; otherwise none was selected.
            if (!s_wrong_disc_sentence.empty()) {
                refuse_start("wrong_disc", "Disc verification failed", s_wrong_disc_sentence, seen);
            } else {
                std::fputs("lumivane: no disc image selected; exiting.\n", stderr);
                refuse_start("no_disc", "No disc selected", "No disc image was selected, so the game cannot start.",
                             seen);
            }
            return 1;
        }
        if (choice) choice->disc = disc;
    }

    const unsigned seen = s_player_message_seq;
    const fs::path bios = resolve_bios_for_runtime(cl.bios_path.c_str(), argv0, cl.bios_given);
    if (bios.empty()) {
        std::fputs("lumivane: no BIOS selected; exiting.\n", stderr);
        // An empty BIOS registry is reported under a different reason code, though the text is the
        // same.
        refuse_start(psx_bios_registry_count == 0 ? "setup_program" : "no_bios", "No PlayStation BIOS selected",
                     "No PlayStation BIOS was selected, so the game cannot start.", seen);
        return 1;
    }

    if (choice) choice->bios = bios;
    // Taken last, so a start refused over its disc or BIOS never holds the lock. Sessions without
    // program discs skip it.
    if (!g_program_discs.empty() && !take_program_set_lock(player.memcard_dir.c_str())) return 1;
    return -1;
}

}  // namespace host
