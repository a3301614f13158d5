// Commands of traces this build does not record (DMA chains, SIO PC and CTRL
// writes, state restores, guest threads, saved registers, probes, card
// accesses). They keep their request checks and answer the empty shapes a
// recording build would fill, so client tools work unchanged.
#include <algorithm>
#include <string>

#include "diagnostics/debug_kernel_commands.h"
#include "diagnostics/debug_reply.h"

namespace debug_cmd {

namespace {

// ONE_LINE replies leave in a single send call, PIECES replies in two, the head and then the
// closing text.
enum Form : int { ONE_LINE, PIECES };

// One row of the reply table. A row in pieces needs a closing text, since that pointer is sent as
// it is; a one-line row leaves it null.
struct FixedReply {
    // Appended straight after the ok value, so it begins with a comma or with the closing brace.
    // It may hold one %d, which is replaced as plain text and not by a printf call.
    const char* body;    // members after "id" and "ok"
    const char* closing; // the closing piece of a reply in pieces
    Form form;
    // Set for exactly those rows whose body contains the %d, so the placeholder is filled only
    // with a number that has been checked.
    bool needs_byte_seq;
    bool blank_line;     // ends with an empty line
};

// Indexed by the command's position in kFixedNames.
constexpr FixedReply kFixed[] = {
    {",\"total\":0,\"available\":0,\"entries\":[]}", nullptr, ONE_LINE, false, false},                  // chain_trace
    {",\"total\":0,\"available\":0,\"entries\":[", "]}\n", PIECES, false, true},                          // sio_pc_trace
    {",\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[", "],\"emitted\":0}\n", PIECES, true, true},  // sio_pc_window
    {",\"total\":0,\"available\":0,\"entries\":[", "]}\n", PIECES, false, true},                          // sio_ctrl_reg_trace
    {",\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[", "],\"emitted\":0}\n", PIECES, true, true},  // sio_ctrl_reg_window
    {"}", nullptr, ONE_LINE, false, false},                                                              // sio_ctrl_reg_clear
    {",\"total\":0,\"available\":0,\"entries\":[]}", nullptr, ONE_LINE, false, false},                  // restore_trace
    {",\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],\"emitted\":0}", nullptr, ONE_LINE, true, false},  // restore_trace_window
    {"}", nullptr, ONE_LINE, false, false},                                                              // restore_trace_clear
    {",\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}", nullptr, ONE_LINE, false, false},  // thread_trace
    {"}", nullptr, ONE_LINE, false, false},                                                              // thread_trace_clear
    {",\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],\"emitted\":0}", nullptr, ONE_LINE, false, false},  // sreg_trace_dump
    {",\"found\":false,\"total\":0,\"entries\":[]}", nullptr, ONE_LINE, false, false},                  // sreg_trace_find
    {",\"total\":0,\"available\":0,\"capacity\":262144}", nullptr, ONE_LINE, false, false},             // sreg_trace_stats
    {"}", nullptr, ONE_LINE, false, false},                                                              // sreg_trace_clear
    {",\"total\":0,\"available\":0,\"entries\":[", "]}\n", PIECES, false, true},                          // probe_trace
    {"}", nullptr, ONE_LINE, false, false},                                                              // probe_clear
};

// N is the row number in kFixed, given by the handlers at the end of the file. A row inserted in
// the middle shifts all later ones, and their handlers' numbers must move with them.
template <int N>
void fixed_reply(int id, const char* request)
{
    const FixedReply& f = kFixed[N];
    // The default of -1 makes a missing byte_seq look like a negative one, and both are refused
    // where the number is required. Zero is accepted.
    const int byte_seq = json_get_int(request, "byte_seq", -1);
    if (f.needs_byte_seq && byte_seq < 0) return debug_reply_error(id, "missing byte_seq");
    std::string head;
    json_append(head, "{\"id\":%d,\"ok\":true", id);
    std::string body = f.body;
    // Replaces the two characters of the placeholder: with a byte_seq of 42 the body reads
    // "byte_seq":42. Rows without a placeholder pass through unchanged.
    if (const size_t at = body.find("%d"); at != std::string::npos) body.replace(at, 2, std::to_string(byte_seq));
    head += body;
    if (f.form == ONE_LINE) {
        if (f.blank_line) head += '\n';
        return debug_server_send_line(head.c_str());
    }
    // The order matters, because the head ends inside the open entries array and the closing text
    // starts with the bracket that ends it.
    debug_server_send_line(head.c_str());
    debug_server_send_line(f.closing);
}

}  // namespace

// Built apart from the table because its reply depends on more of the request than byte_seq.
void handle_card_trace_dump(int id, const char* request)
{
    // This is the requested count echoed back, not the number of entries, which is always zero. It
    // is capped at 65536 but has no lower limit, so a negative count is returned unchanged.
    int count = json_get_int(request, "count", 200);
    if (count > 65536) count = 65536;
    char unused[32];
    // Only the presence of a bound matters. The text read into the buffer is never used, and
    // addr_hi is not looked up if addr_lo was found.
    const bool filtered = json_get_str(request, "addr_lo", unused, sizeof unused) ||
                          json_get_str(request, "addr_hi", unused, sizeof unused);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id, count,
                          filtered ? 1 : 0);
}

// The number in each call below has to match the row of the same name in kFixed; the compiler does
// not notice two that are swapped.
void handle_chain_trace(int id, const char* request) { fixed_reply<0>(id, request); }
void handle_sio_pc_trace(int id, const char* request) { fixed_reply<1>(id, request); }
// Row 2 requires byte_seq, as do rows 4 and 7. The other handlers ignore the member.
void handle_sio_pc_window(int id, const char* request) { fixed_reply<2>(id, request); }
void handle_sio_ctrl_reg_trace(int id, const char* request) { fixed_reply<3>(id, request); }
void handle_sio_ctrl_reg_window(int id, const char* request) { fixed_reply<4>(id, request); }
// The clear commands have nothing to empty and just confirm with ok.
void handle_sio_ctrl_reg_clear(int id, const char* request) { fixed_reply<5>(id, request); }
void handle_restore_trace(int id, const char* request) { fixed_reply<6>(id, request); }
void handle_restore_trace_window(int id, const char* request) { fixed_reply<7>(id, request); }
void handle_restore_trace_clear(int id, const char* request) { fixed_reply<8>(id, request); }
void handle_thread_trace(int id, const char* request) { fixed_reply<9>(id, request); }
void handle_thread_trace_clear(int id, const char* request) { fixed_reply<10>(id, request); }
void handle_sreg_trace_dump(int id, const char* request) { fixed_reply<11>(id, request); }
void handle_sreg_trace_find(int id, const char* request) { fixed_reply<12>(id, request); }
// The capacity in this reply is a constant in the table and does not reflect any memory set aside
// here.
void handle_sreg_trace_stats(int id, const char* request) { fixed_reply<13>(id, request); }
void handle_sreg_trace_clear(int id, const char* request) { fixed_reply<14>(id, request); }
// Row 15 is sent in two pieces, like rows 1 to 4.
void handle_probe_trace(int id, const char* request) { fixed_reply<15>(id, request); }
void handle_probe_clear(int id, const char* request) { fixed_reply<16>(id, request); }

}  // namespace debug_cmd
