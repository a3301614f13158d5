#pragma once
// The setup host fills the launcher's own game-info record (its setup members)
// and answers its disc checks: one record for both sides.
#include "launcher/launcher_records.h"

extern "C" {

// Progress of a setup job: a text (or null) and a fraction; a negative fraction
// carries no new one.
typedef LauncherProgressFn TolvikProgressFn;
typedef LauncherBuildHook TolvikSetupJobFn;
typedef int (*TolvikDiscVerifyFn)(const char* disc_path, TolvikLauncherCDiscVerify* out);

enum TolvikDiscVerdict { TOLVIK_VERDICT_OK = 1, TOLVIK_VERDICT_WARNING = 2, TOLVIK_VERDICT_REFUSED = 3 };

}  // extern "C"
