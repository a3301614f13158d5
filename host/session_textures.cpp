// Replacement textures for the session: the texture-pack folder the player
// chose opens as the HD texture session once the renderer exists.
#include <cstdio>

#include "host/session.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace host {

void session_textures(const Session& s)
{
    const LumivaneV4::SessionConfig& c = s.settings;
    if (c.texture_pack.empty()) return;
    if (c.texture_replace && s.video.effective_renderer != RendererKind::OpenGL)
        std::printf("lumivane: texture pack: replacements show on the OpenGL renderer only\n");
    char message[1024];
    if (!gpu_hd_textures_configure(c.texture_pack.c_str(), c.texture_replace ? 1 : 0, c.texture_dump ? 1 : 0, message,
                                   sizeof message))
        std::fprintf(stderr, "lumivane: texture pack: %s\n", message);
}

}  // namespace host
