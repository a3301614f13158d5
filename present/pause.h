#pragma once

extern "C" {
typedef int (*PsxPauseRefuseProbe)(void);
// The probe asked before each pause; a nonzero answer refuses the pause.
void psx_host_pause_set_refuse_probe(PsxPauseRefuseProbe probe);
PsxPauseRefuseProbe psx_host_pause_refuse_probe(void);
}
