/*
 * Settles what a session starts with, in a fixed order: the BIOS lookup goes into the host
 * services, the disc is resolved, then the BIOS, and last the program-set lock is taken if the
 * request asks for it. The first check that fails ends the sequence, so a start without a BIOS
 * never reaches the lock. An empty disc can still pass and then means an empty drive.
 */
#include "launcher/launch_preparation.h"

#include <cstdio>

#include "launcher/bios_launch.h"
#include "launcher/bios_paths.h"
#include "launcher/disc_launch.h"
#include "launcher/launch_state.h"
#include "launcher/player_message.h"
#include "launcher/program_lock.h"
#include "runtime/gte/host_services.h"
#include "runtime/native/code_modules.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// Narrows the registry's 64-bit size to the core's 32-bit slot. A size of zero leaves *length as
// the caller set it.
BiosBackend* core_bios_backend_for_file(const char* path, uint32_t* crc32, uint32_t* length)
{
    uint64_t size = 0;
    const BiosBackend* b = bios_backend_for_file(path ? path : "", crc32, &size);
    if (length && size) *length = uint32_t(size);
    return const_cast<BiosBackend*>(b);
}

// The machine core identifies BIOS files through the host's registry lookup.
void install_core_services()
{
    PsxHostServices services = g_host_services;
    services.bios_backend_for_file = core_bios_backend_for_file;
    host_services_install(&services);
}

}  // namespace

bool prepare_launch(const LaunchRequest& r, LaunchChoice& choice, LaunchRefusal& refusal)
{
    install_core_services();
    if (r.described && !r.game_name.empty()) s_picker_game_name = r.game_name;

    // The settings already hold the roster disc the player picked last.
    const std::string& configured = r.settings_disc.empty() ? r.first_disc : r.settings_disc;
    // A description found beside the program, with no disc named anywhere,
    // starts with an empty drive as a start without one does.
    if (r.described && (r.game_given || (r.cli_disc && *r.cli_disc) || !configured.empty())) {
        const unsigned seen = s_player_message_seq;
        const fs::path disc = resolve_disc_for_runtime(configured, r.cli_disc, r.game_id, r.argv0);
        // Tested before the missing-disc case, so a named game whose disc was rejected reports the
        // verification sentence and not "no disc selected".
        if (disc.empty() && !s_wrong_disc_sentence.empty()) {
            refusal = {"wrong_disc", "Disc verification failed", s_wrong_disc_sentence, seen};
            return false;
        }
        if (disc.empty() && r.game_given) {
            std::fputs("lumivane: no disc image selected; exiting.\n", stderr);
            refusal = {"no_disc", "No disc selected", "No disc image was selected, so the game cannot start.", seen};
            return false;
        }
        choice.disc = disc;
    }

    // Sampled again so that messages raised by the disc check already count as seen in a BIOS
    // refusal.
    const unsigned seen = s_player_message_seq;
    const fs::path bios = resolve_bios_for_runtime(r.bios_path.c_str(), r.argv0, r.bios_given);
    if (bios.empty()) {
        std::fputs("lumivane: no BIOS selected; exiting.\n", stderr);
        refusal = {psx_bios_registry_count == 0 ? "setup_program" : "no_bios", "No PlayStation BIOS selected",
                   "No PlayStation BIOS was selected, so the game cannot start.", seen};
        return false;
    }

    choice.bios = bios;
    return !r.program_discs || take_program_set_lock(r.memcard_dir.c_str(), &refusal);
}

}  // namespace launcher
