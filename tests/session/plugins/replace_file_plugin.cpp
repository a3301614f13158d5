// Native code of a test mod, preloaded into the program. Its plugin
// "test.replace-file" replaces one disc file while the plan activates; its
// plugin "test.override" takes over one guest function, runs the game's own
// function once and then recolours the background fill the function built.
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
using ReadWord = uint32_t (*)(uint32_t);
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

// build_frame(buf, f): the game's own function, then its fill command in red.
int recolour_fill(void* cpu)
{
    const uint32_t buf = static_cast<uint32_t*>(cpu)[4];
    lookup<CallOriginal>("func_override_call_original")(cpu);
    auto read = lookup<ReadWord>("psx_mod_read_word");
    auto write = lookup<WriteWord>("psx_mod_write_word");
    for (uint32_t i = 0; i < 64; ++i)
        if (read(buf + i * 4) == 0x02302010u) write(buf + i * 4, 0x020000FFu);
    if (++s_override_calls == 1) std::printf("test mod: override ran\n");
    return 1;
}

__attribute__((constructor)) void register_plugins()
{
    if (auto reg = lookup<Register>("psx_mod_register_activation_plugin")) reg("test.replace-file", replace_file);
    const char* at = std::getenv("TEST_MOD_OVERRIDE_AT");
    const char* guard = std::getenv("TEST_MOD_OVERRIDE_GUARD");
    auto add = lookup<RegisterOverride>("psx_mod_register_function_override");
    if (!at || !guard || !add) return;
    const uint32_t word = uint32_t(std::strtoul(guard, nullptr, 16));
    add("test.override:build-frame", uint32_t(std::strtoul(at, nullptr, 16)), recolour_fill, &word, 1, 0);
}

}  // namespace
