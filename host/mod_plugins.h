#pragma once
// The command-line audit of mod manifests against the registered plugins.
namespace host {
// Prints the audit for the folders after `--audit-mod-plugins` and returns
// the exit status (0 PASS, 1 FAIL).
int run_mod_plugin_audit(int argc, char** argv, int audit_index);
}  // namespace host
