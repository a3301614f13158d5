#pragma once
// The HD texture session's state, shared by its component files.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "runtime/textures/duck_texture_pack.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "runtime/textures/hd_texture_pack.h"

namespace hd_session {

struct Composition {
    std::vector<uint64_t> signature;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    uint64_t key = 0;
    uint64_t last_use = 0;
    uint64_t parts_mask = 0;
};

struct Lease {
    HdTexturePixels beetle{};
    DuckTexturePixels duck{};
    std::shared_ptr<const Composition> composition;
};

struct RestageRect {
    uint16_t x, y, w, h;
};

constexpr size_t kMaxCompositions = 256;
constexpr uint64_t kMaxCompositionBytes = 67108864;
constexpr size_t kMaxRestageRects = 256;
constexpr uint64_t kMaxRestageTexels = 524288;
constexpr uint64_t kPreloadBudget = 536870912;
// Diagnostics texts kept so that pointers handed out stay valid; older ones go.
constexpr size_t kMaxDiagnosticTexts = 64;

struct Session {
    std::string root;
    HdTexturePack* beetle = nullptr;
    DuckTexturePack* duck = nullptr;
    bool replace = false;
    bool dump = false;
    bool dump_failed = false;
    bool copy_pending = false;
    std::vector<std::shared_ptr<Composition>> compositions;
    uint64_t composition_bytes = 0;
    uint64_t composition_clock = 0;
    std::string last_error;
    std::deque<std::string> diagnostic_texts;
    std::vector<RestageRect> restage_rects;
    GpuHdTexturesDiag stats{};

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session()
    {
        hd_texture_pack_destroy(beetle);
        duck_texture_pack_destroy(duck);
    }
};

struct Module {
    std::unique_ptr<Session> session;
    uint16_t* native_vram = nullptr;
    uint64_t generation = 1;
    uint64_t composition_serial = 0;
    HdTextureRendererHooks renderer{};
};

Module& module();
// Set by the thread that draws extra frames, for its own draws only: the
// emulation thread's real draws go on being observed meanwhile.
bool& dumps_suppressed();
Session* active();

// Renderer calls that are no-ops until a renderer installs itself.
void renderer_set_mode(int32_t on);
void renderer_clear_cache();
bool renderer_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height);
void renderer_take_context(const char* name);

void tracking_reset(Session& s);
// Copies a w x h rectangle out of VRAM, wrapping columns and rows.
bool copy_vram_rect(const uint16_t* vram, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                    std::vector<uint16_t>& out);

// Looks up or builds the composition of count parts for a draw; null when none.
std::shared_ptr<const Composition> composition_for(Session& s, const HdTextureDrawQuery& q,
                                                   const DuckTextureMatch* matches, uint32_t count);

}  // namespace hd_session
