#pragma once
// The mods' part of a session start, and the command-line audit of mod
// manifests against the registered plugins.
namespace host {
// Prints the audit for the folders after `--audit-mod-plugins` and returns
// the exit status (0 PASS, 1 FAIL).
int run_mod_plugin_audit(int argc, char** argv, int audit_index);

// Activates the committed plan's plugins, installs the override dispatcher
// and fixes the save-state content scope; -1 to go on, else the exit status.
int session_mods_start();
}  // namespace host
