// Debug commands of the lockstep shadow: open the block or function window,
// switch record-only, and read the first divergence.
#include <memory>
#include <new>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_server.h"
#include "runtime/cpu/lockstep_shadow.h"

namespace debug_cmd {

namespace {

// Describes one shadow window, so that the block and function commands can share a single routine.
struct LockstepApi {
    const char* key;
    // Used for the allocation and passed to the json call as its limit.
    size_t capacity;
    void (*set_record_only)(int32_t);
    void (*set_window)(uint32_t, uint32_t);
    int32_t (*json)(char*, int32_t);
};

// A member given as a non-negative number, else -1 (absent or negative).
int64_t member_or_unset(const char* request, const char* key)
{
    uint32_t v = 0;
    // The upper bound makes 0xFFFFFFFF count as unset and keeps the later cast to int32_t in
    // range.
    if (!debug_hex_member(request, key, &v) || v > 0x7FFFFFFFu) return -1;
    return v;
}

// Applies the settings first and reads the state afterwards, so the reply is taken under the new
// settings.
void lockstep_command(int id, const char* request, const LockstepApi& api)
{
    const int64_t lo = member_or_unset(request, "lo"), hi = member_or_unset(request, "hi");
    const int64_t record_only = member_or_unset(request, "record_only");
    if (record_only >= 0) api.set_record_only(int32_t(record_only));
    // Both bounds are needed; lo or hi alone leaves the window as it was.
    if (lo >= 0 && hi >= 0) api.set_window(uint32_t(lo), uint32_t(hi));
    // The nothrow form returns null on failure, which becomes an error reply.
    std::unique_ptr<char[]> text(new (std::nothrow) char[api.capacity]);
    if (!text) return debug_reply_error(id, "oom");
    api.json(text.get(), int32_t(api.capacity));
    std::string reply;
    // Building the string can also run out of memory; catching it here keeps the exception inside
    // the command.
    try {
        reply = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"" + api.key + "\":" + text.get() + "}";
    } catch (...) {
        return debug_reply_error(id, "oom");
    }
    debug_server_send_line(reply.c_str());
}

}  // namespace

void handle_lockstep(int id, const char* request)
{
    lockstep_command(id, request, {"lockstep", 4096, ls_set_record_only, ls_set_window, ls_get_diverge_json});
}

// Same flow as the block command, with twice the buffer.
void handle_lockstep_func(int id, const char* request)
{
    lockstep_command(id, request,
                     {"lockstep_func", 8192, ls_func_set_record_only, ls_func_set_window, ls_get_func_json});
}

}  // namespace debug_cmd
