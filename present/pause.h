#pragma once

extern "C" {
typedef int (*PsxPauseRefuseProbe)(const char* reason);
// The probe asked with the reason before each host pause; nonzero refuses it.
void psx_host_pause_set_refuse_probe(PsxPauseRefuseProbe probe);
PsxPauseRefuseProbe psx_host_pause_refuse_probe(void);
}
