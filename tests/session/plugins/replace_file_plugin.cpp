// Native code of a test mod, preloaded into the program. Its plugin
// "test.replace-file" replaces one disc file while the plan activates; its
// plugin "test.override" takes over the demo's pad function, runs the game's
// own function once and then moves the demo's square into a corner.
// Both are configured through the environment, and reach the program's mod
// interface by name, so a process that is not the program ignores them.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Register = int (*)(const char*, void (*)());
using Replace = int (*)(const char*, const unsigned char*, unsigned, unsigned*);
using Handler = int (*)(void* cpu);
using RegisterOverride = int (*)(const char*, uint32_t, Handler, const uint32_t*, uint32_t, int32_t);
using CallOriginal = void (*)(void* cpu);
using WriteWord = void (*)(uint32_t, uint32_t);

template <typename F>
F lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

void replace_file()
{
    const char* name = std::getenv("TEST_MOD_DISC_FILE");
    const char* source = std::getenv("TEST_MOD_NEW_CONTENT");
    auto replace = lookup<Replace>("psx_mod_replace_disc_file");
    if (!name || !source || !replace) return;
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(source, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    unsigned lba = 0;
    const int ok = replace(name, bytes.data(), static_cast<unsigned>(bytes.size()), &lba);
    std::printf("test mod: replaced %s: %d at %u\n", name, ok, lba);
}

unsigned long s_override_calls = 0;
uint32_t s_pad_dx = 0, s_pad_dy = 0;
bool s_place_by_calls = false;

// demo_pad_frame(f): the game's own function first, then the square of frame f
// moved to the lower left corner of the picture. With TEST_MOD_OVERRIDE_BY_CALLS
// the square of an odd frame follows the number of calls instead: host state
// that a rollback does not take back, so a replayed odd frame places it elsewhere.
int square_to_corner(void* cpu)
{
    uint32_t f = static_cast<uint32_t*>(cpu)[4];
    if (s_place_by_calls && (f & 1)) f = uint32_t(s_override_calls);
    lookup<CallOriginal>("func_override_call_original")(cpu);
    auto write = lookup<WriteWord>("psx_mod_write_word");
    const int32_t x = 20 + int32_t((f * 3) % 260);
    const int32_t y = 40 + int32_t((f % 40) < 20 ? (f % 40) : 40 - (f % 40)) * 2;
    write(s_pad_dx, uint32_t(-x));
    write(s_pad_dy, uint32_t(200 - y));
    if (++s_override_calls == 1) std::printf("test mod: override ran\n");
    return 1;
}

__attribute__((constructor)) void register_plugins()
{
    if (auto reg = lookup<Register>("psx_mod_register_activation_plugin")) reg("test.replace-file", replace_file);
    const char* at = std::getenv("TEST_MOD_OVERRIDE_AT");
    const char* guard = std::getenv("TEST_MOD_OVERRIDE_GUARD");
    const char* dx = std::getenv("TEST_MOD_PAD_DX");
    const char* dy = std::getenv("TEST_MOD_PAD_DY");
    auto add = lookup<RegisterOverride>("psx_mod_register_function_override");
    if (!at || !guard || !dx || !dy || !add) return;
    s_pad_dx = uint32_t(std::strtoul(dx, nullptr, 16));
    s_pad_dy = uint32_t(std::strtoul(dy, nullptr, 16));
    s_place_by_calls = std::getenv("TEST_MOD_OVERRIDE_BY_CALLS") != nullptr;
    const uint32_t word = uint32_t(std::strtoul(guard, nullptr, 16));
    add("test.override:pad-frame", uint32_t(std::strtoul(at, nullptr, 16)), square_to_corner, &word, 1, 0);
}

}  // namespace
