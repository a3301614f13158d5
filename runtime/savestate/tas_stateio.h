#pragma once
// Frame-numbered state saves for comparison runs: the state file, the raw
// memory-card images beside it, and a JSON manifest that binds them to the
// build, configuration, input route and input position.
#include <cstdint>
#include <string>

struct TasStateioManifest {
    uint32_t frame;
    uint32_t requested_frame;
    uint32_t input_consumed;
    uint64_t cycle;
    uint64_t ram_digest;
    uint32_t bios_checksum;
    uint32_t entry_pc;
    uint64_t state_bytes;
    std::string config_digest, exe_sha256, route_sha256;
    std::string card1_sha256, card2_sha256;  // empty: no card
    std::string input_observer_sha256;       // empty: none
    uint32_t disc_number;
};

extern "C" {

// 1 when the manifest was written (created new) and closed.
int source_tas_stateio_manifest_write(const char* manifest_path, const TasStateioManifest* record,
                                      const char* state_path, const char* state_sha256);

// The input words a route has consumed; the debug server's route player installs its own.
void tas_stateio_set_input_consumed_source(uint32_t (*source)(void));

// Before a save: 0 (and a "[tas-stateio]" line) when the state's manifest
// exists already, so that a state never disagrees with its manifest.
int tas_stateio_save_allowed(const char* state_path, uint32_t frame);
// After the state file was written: cards, manifest and the "saved return" line; 1 on success.
int tas_stateio_finish(const char* state_path, uint32_t frame, uint64_t cycle, uint64_t ram_digest, uint32_t bios,
                       uint32_t entry);
// The same for a save asked for at an earlier return (requested) and written at frame.
int tas_stateio_finish_requested(const char* state_path, uint32_t frame, uint32_t requested, uint64_t cycle,
                                 uint64_t ram_digest, uint32_t bios, uint32_t entry);

}  // extern "C"
