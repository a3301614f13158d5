#pragma once
// The session-start step: every mod-owned host setting back to its baseline
// and the mod sessions opened, so nothing one session changed leaks into the
// next.
#include "host/session.h"

namespace host {

// False (after printing why) when the session may not start: the start then
// ends with status 1 and no refusal record.
bool begin_game_session(Session& s, bool netplay);

}  // namespace host
