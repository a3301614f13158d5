#pragma once
// The renderer backends a session can ask for, with their names in
// "game.toml", "settings.toml" and on the command line.
#include <cstdint>
#include <string_view>

enum class RendererKind : int32_t { Software = 0, OpenGL = 1, Vulkan = 2 };

constexpr const char* renderer_kind_name(RendererKind kind)
{
    switch (kind) {
    case RendererKind::OpenGL:
        return "opengl";
    case RendererKind::Vulkan:
        return "vulkan";
    case RendererKind::Software:
        break;
    }
    return "software";
}

// Exact, case-sensitive; false for any other text (the kind is left as it was).
constexpr bool renderer_kind_from_name(std::string_view name, RendererKind* kind)
{
    for (RendererKind k : {RendererKind::Software, RendererKind::OpenGL, RendererKind::Vulkan})
        if (name == renderer_kind_name(k)) {
            *kind = k;
            return true;
        }
    return false;
}

// A backend number as `gr_set_backend` takes it; numbers other than 1 and 2 are software.
constexpr RendererKind renderer_kind_of(int32_t code)
{
    return code == 1 ? RendererKind::OpenGL : code == 2 ? RendererKind::Vulkan : RendererKind::Software;
}
