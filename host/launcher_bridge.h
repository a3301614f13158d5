#pragma once
// The game side of the launcher window: what it must know of the game before
// it opens, and the disc verdict it asks for when the player picks an image.
#include <cstdint>
#include <string>

#include "launcher/launcher_records.h"

extern std::string g_lnch_expected_serial;
extern uint32_t g_lnch_expected_crc;
extern int g_lnch_has_crc;
extern std::string g_lnch_argv0;
extern int g_lnch_can_regen;
// The fingerprint and netplay acceptance of the disc the start accepted; a
// newly chosen disc must be accepted again.
extern std::string g_session_disc_fp;
extern int g_session_netplay_disc_ok;

// 0 when the path or the record is missing (nothing written), else 1 with the
// verdict in the record and the launcher's "disc" status row written.
int qx_disc_verify(const char* path, TolvikLauncherCDiscVerify* out);
