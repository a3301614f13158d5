#pragma once
// Replays and input routes in a session.
struct CPUState;

namespace host {

struct Session;

// The replay identity, the digest prefetch, the replay control's options and
// the input route's admission and identity check; -1 to go on, else the exit status.
int session_replays(Session& s, CPUState* cpu);

}  // namespace host
