#pragma once
// The start-up lines that name the session's video options once they are settled.
namespace host {

struct Session;

// Geometry correction, widescreen, internal resolution, supersampling and the
// screen-colour model, each printed only when it changes the picture.
void session_video_report(const Session& s);

}  // namespace host
