/*
 * Holds one process-wide refusal callback, null until set; setting replaces the previous one.
 */
#include "present/pause.h"

namespace {
PsxPauseRefuseProbe s_probe = nullptr;
}

extern "C" {
void psx_host_pause_set_refuse_probe(PsxPauseRefuseProbe probe)
{
    s_probe = probe;
}
PsxPauseRefuseProbe psx_host_pause_refuse_probe(void)
{
    return s_probe;
}
}
