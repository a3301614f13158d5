// Debug commands over the parity and device traces. Neither trace records in
// this build: the switches are kept, and the dumps report what was recorded,
// which is nothing.
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"

namespace debug_cmd {

namespace {

struct TraceSwitch {
    int armed = 0;
    int frozen = 0;
};
TraceSwitch s_parity, s_devtrace;

void apply_ctl(TraceSwitch& t, const char* request)
{
    if (json_get_int(request, "reset", 0) != 0) t = TraceSwitch{};
    const int arm = json_get_int(request, "arm", -1);
    if (arm == 0 || arm == 1) t.armed = arm;
}

}  // namespace

void handle_parity_ctl(int id, const char* request)
{
    apply_ctl(s_parity, request);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":0}\n", id, s_parity.armed,
                          s_parity.frozen);
}

void handle_devtrace_ctl(int id, const char* request)
{
    apply_ctl(s_devtrace, request);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":0}\n", id, s_devtrace.armed);
}

void handle_parity_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"armed\":%d,\"frozen\":%d,\"count\":0,\"entries\":[],"
                          "\"emitted\":0}\n",
                          id, s_parity.armed, s_parity.frozen);
}

void handle_devtrace_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"armed\":%d,\"count\":0,\"events\":[],\"emitted\":0}\n",
                          id, s_devtrace.armed);
}

}  // namespace debug_cmd
