// Native code of a test mod, preloaded into the program. Its plugins
// "test.stereo" and "test.local-pair" take over the demo's pad function: after
// the game's own function they switch their presentation on and render the
// displayed picture twice as a pair, each view with a mark of its own (a red
// square on the left view, a blue one on the right). The function's address
// and first word come from the environment; the mod interface is reached by
// name, so a process that is not the program ignores the library.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Rect {
    uint32_t struct_size, phase;
    uint16_t x, y, w, h;
};

using Handler = int (*)(void* cpu);
using RegisterOverride = int (*)(const char*, uint32_t, Handler, const uint32_t*, uint32_t, int32_t);
using CallOriginal = void (*)(void* cpu);
using WriteWord = void (*)(uint32_t, uint32_t);
using EyeFn = int (*)(void* cpu, void* user, uint32_t eye);
using RenderPair = int (*)(void* cpu, const Rect*, EyeFn, void*);
using SetStereo = int (*)(unsigned);
using SetLocalPair = int (*)(int);

template <typename F>
F lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

constexpr uint32_t kGp0 = 0x1F801810;

// The demo shows the buffer of the frame before the one it counts (bios/demo_scene.h).
uint16_t shown_buffer_y(uint32_t frame) { return ((frame - 1) & 1) ? 256 : 0; }

// A fill ignores the drawing area and offset: the square lands where it says.
int mark_view(void*, void* user, uint32_t eye)
{
    auto write = lookup<WriteWord>("psx_mod_write_word");
    const auto* r = static_cast<const Rect*>(user);
    write(kGp0, eye == 0 ? 0x020000FFu : 0x02FF0000u);
    write(kGp0, uint32_t(r->y + 100) << 16 | (eye == 0 ? 48u : 224u));
    write(kGp0, 40u << 16 | 48u);
    return 1;
}

unsigned long s_pairs = 0, s_calls = 0;

int render_pair(void* cpu, bool local)
{
    const uint32_t frame = static_cast<uint32_t*>(cpu)[4];
    lookup<CallOriginal>("func_override_call_original")(cpu);
    if (s_calls++ == 0) {
        const int on = local ? lookup<SetLocalPair>("psx_mod_set_local_pair_presentation")(1)
                             : lookup<SetStereo>("psx_mod_set_stereo_presentation")(1);
        std::printf("test mod: %s presentation %d\n", local ? "local-pair" : "stereo", on);
    }
    const Rect r{16, 1, 0, shown_buffer_y(frame), 320, 240};
    auto pair = lookup<RenderPair>(local ? "psx_mod_render_local_pair" : "psx_mod_render_stereo");
    if (pair && pair(cpu, &r, mark_view, const_cast<Rect*>(&r)) == 1 && ++s_pairs == 1)
        std::printf("test mod: first pair published\n");
    std::fflush(stdout);
    return 1;
}

int stereo(void* cpu) { return render_pair(cpu, false); }
int local_pair(void* cpu) { return render_pair(cpu, true); }

__attribute__((constructor)) void register_plugins()
{
    const char* at = std::getenv("TEST_MOD_OVERRIDE_AT");
    const char* guard = std::getenv("TEST_MOD_OVERRIDE_GUARD");
    auto add = lookup<RegisterOverride>("psx_mod_register_function_override");
    if (!at || !guard || !add) return;
    const uint32_t address = uint32_t(std::strtoul(at, nullptr, 16));
    const uint32_t word = uint32_t(std::strtoul(guard, nullptr, 16));
    add("test.stereo:pad-frame", address, stereo, &word, 1, 0);
    add("test.local-pair:pad-frame", address, local_pair, &word, 1, 0);
}

}  // namespace
