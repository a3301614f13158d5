// Debug commands of the replacement textures: the HD texture session's state
// and switches, the tracked uploads under a VRAM point, and the FMV
// replacement state. The session's pack folder is the one the player chose; a
// client can switch and reload it but not point it elsewhere.
#include <cstdio>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/renderer_kind.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace debug_cmd {

namespace {

// Upper bounds handed to json_quoted_within for the pack folder and the diagnostic text, the two
// strings of free length in the hd_textures reply.
constexpr size_t kRootChars = 8191;
constexpr size_t kDiagnosticChars = 4095;

}  // namespace

// Query and command in one: with none of the three members present it just reports. The value -1
// stands for "not asked", so 0 stays usable as "switch off".
void handle_hd_textures(int id, const char* request)
{
    GpuHdTexturesDiag d;
    gpu_hd_textures_get_diag(&d);
    const int replacements = json_get_int(request, "replacements", -1);
    const int dump = json_get_int(request, "dump", -1);
    const bool reload = json_get_int(request, "reload", 0) != 0;
    if (replacements != -1 || dump != -1 || reload) {
        // -1 passes here because it is the absent value; 2 or -2 is refused before anything has
        // changed.
        if (replacements < -1 || replacements > 1 || dump < -1 || dump > 1)
            return debug_reply_error(id, "replacements and dump must be 0 or 1");
        if (!d.root || !*d.root) return debug_reply_error(id, "no texture pack is configured; enable the mod and click Play");
        char message[512] = "";
        // The copy keeps the folder's text steady while the session that lent the pointer is
        // configured with it.
        const std::string root = d.root;
        // A change of replacements goes through configure, which takes both switches at once, so
        // an absent dump is filled in from the current state: replacements 1 while d.dump is 0
        // becomes configure(root, 1, 0). The reload member counts in the other branch alone.
        if (replacements != -1) {
            if (!gpu_hd_textures_configure(root.c_str(), replacements, dump != -1 ? dump : d.dump, message,
                                           sizeof message))
                return debug_reply_error(id, message);
        } else {
            // The dump switch is set before the reload, so it keeps its new value even when the
            // reload fails and the reply is an error.
            if (dump != -1) gpu_hd_textures_set_dump_enabled(dump);
            if (reload && !gpu_hd_textures_reload(message, sizeof message)) return debug_reply_error(id, message);
        }
        // Read again so that the reply shows the state after the change, not the one the request
        // found.
        gpu_hd_textures_get_diag(&d);
    }
    const bool gl = RendererKind(gr_backend()) == RendererKind::OpenGL;
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"root\":%s,\"active\":%s,\"replacements\":%s,\"dump\":%s,\"format\":%d,"
        "\"backend\":\"%s\",\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
        "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
        "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
        "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
        "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":%s}",
        id, json_quoted_within(d.root, kRootChars).c_str(), d.active ? "true" : "false", d.replacements ? "true" : "false",
        d.dump ? "true" : "false", d.format, renderer_kind_name(renderer_kind_of(gr_backend())), gl ? "true" : "false",
        (unsigned long long)d.replacement_count, (unsigned long long)d.draw_queries,
        (unsigned long long)d.matched_draws, (unsigned long long)d.ready_draws, (unsigned long long)d.applied_draws,
        (unsigned long long)d.dumped_textures, (unsigned long long)d.pending_dump_sources,
        (unsigned long long)d.composition_hits, (unsigned long long)d.composition_builds,
        (unsigned long long)d.composition_pixels, (unsigned long long)d.gl_uploads,
        (unsigned long long)d.gl_evictions, (unsigned long long)d.decoded_images,
        (unsigned long long)d.decode_evictions, (unsigned long long)d.decoded_bytes,
        json_quoted_within(d.diagnostic, kDiagnosticChars).c_str());
}

void handle_hd_uploads(int id, const char* request)
{
    // Static, so these 16 KiB stay off the stack; the next call overwrites them, and the text has
    // to be sent before returning.
    static char uploads[16384];
    const int count = gpu_hd_textures_debug_uploads_at(json_get_int(request, "x", 0), json_get_int(request, "y", 0),
                                                       uploads, sizeof uploads);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[%s]}", id, count, uploads);
}

void handle_fmv_hd(int id, const char*)
{
    char state[512] = "";
    // A result longer than "{}" is spliced into the reply: {"enabled":1} loses its first brace and
    // keeps its last, which closes {"id":7,"ok":true,"enabled":1}. Other results fall back to
    // "enabled":0.
    const int32_t n = gl_renderer_fmv_hd_debug_json(state, int32_t(sizeof state));
    // The renderer answers one object; its members go into the reply.
    std::string members = n > 2 && state[0] == '{' ? std::string(state + 1) : std::string("\"enabled\":0}");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s", id, members.c_str());
}

}  // namespace debug_cmd
