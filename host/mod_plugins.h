#pragma once
#include <cstdint>

// The mods' part of a session start, and the command-line audit of mod
// manifests against the registered plugins.
namespace host {
// Prints the audit for the folders after `--audit-mod-plugins` and returns
// the exit status (0 PASS, 1 FAIL).
int run_mod_plugin_audit(int argc, char** argv, int audit_index);

// Activates the committed plan's plugins, then takes up what they asked for:
// the audio buffer length (read and written), the override dispatcher, the
// save-state content scope and, in netplay, the title's display aspect; -1 to
// go on, else the exit status.
int session_mods_start(bool netplay, int32_t& audio_buffer_ms);
}  // namespace host
