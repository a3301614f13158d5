// Debug commands of the native overlay road: the loader's status, candidates,
// native-call ring, shadow comparison and function-pointer log; the switches
// for bisecting a fault between native and interpreted code; the capture
// store and the background compiler.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader.h"

namespace debug_cmd {

namespace {

// Answers debug requests about the overlay loader, the capture store and the background compiler;
// each handler takes the request's id and sends back JSON that carries it. Large reports are
// written by the loader into a heap buffer and wrapped as the value of one member, while the
// status replies gather many getters into one string, piece by piece. The switches change state
// held by the loader, not by these handlers, so a setting outlasts the command that made it.
// Nothing is remembered here between requests.
constexpr size_t kCandidatesBuffer = 64 * 1024;
constexpr size_t kRingBuffer = 2 * 1024 * 1024;
constexpr size_t kShadowBuffer = 256 * 1024;
constexpr size_t kDetailBuffer = 8 * 1024;
// Milliseconds since the last sample above which an enabled autocapture is reported as wedged; the
// test is strict, so 30000 still gives 0 and 30001 gives 1.
constexpr uint64_t kWedgedMs = 30000;

// Replies {"id":N,"ok":true,"<key>":<text>} around a loader dump.
void reply_with_dump(int id, const char* key, size_t capacity, int (*dump)(char*, size_t))
{
    // The nothrow form yields null instead of throwing, so a failed allocation can still be
    // answered with an error.
    std::unique_ptr<char[]> text(new (std::nothrow) char[capacity]);
    if (!text) return debug_reply_error(id, "oom");
    // The buffer is not cleared and the returned length is not used, so the dump function must
    // leave a terminated string that is itself a valid JSON value; it goes into the reply without
    // quoting.
    dump(text.get(), capacity);
    std::string reply;
    // Joining the pieces copies the whole dump, up to 2 MB for the ring, so it can run out of
    // memory as well. Nothing has been sent by then, so the error stays the single reply.
    try {
        reply = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"" + key + "\":" + text.get() + "}";
    } catch (...) {
        return debug_reply_error(id, "oom");
    }
    debug_server_send_line(reply.c_str());
}

void reply_irq(int id, int on) { debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":%d}", id, on); }

}  // namespace

// Builds one flat JSON object in stages: each block fetches a group of values, formats it with a
// leading comma and appends it. The last block supplies the closing brace, so a new group has to
// go in before it. Several locals are reported under other names, for example valid as
// "registered" and lazy as "file_found", so follow the argument order and not the variable names
// when changing a format.
void handle_overlay_loader_status(int id, const char*)
{
    int32_t active = 0, valid = 0, nchecked = 0, listed = 0, lazy = 0;
    uint32_t checked[8] = {}, last_crc = 0;
    char root[512], game[64];
    // The 8 is the capacity of checked; listed comes back as the number of CRC values to print
    // from it.
    overlay_loader_get_status(&active, &valid, &nchecked, root, sizeof root, game, sizeof game, checked, 8, &listed,
                              &last_crc, &lazy);
    std::string msg = overlay_loader_last_msg();
    // The cut is made on the raw message, before json_quoted, so it cannot split an escape
    // sequence or lose the closing quote.
    if (msg.size() > 510) msg.resize(510);
    // Turns 64-bit counters into text for %s, which avoids a length modifier that differs between
    // platforms. The temporary strings live until the end of the full snprintf statement, so their
    // c_str() pointers stay valid during the call.
    auto u = [](uint64_t v) { return std::to_string(v); };
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"active\":" + std::to_string(active) +
                    ",\"registered\":" + std::to_string(valid) + ",\"regions_checked\":" + std::to_string(nchecked);
    char buf[1024];
    std::snprintf(buf, sizeof buf, ",\"last_crc\":\"0x%08X\",\"file_found\":%d", last_crc, lazy);
    r += buf;
    r += ",\"cache_dir\":" + json_quoted(root) + ",\"game_id\":" + json_quoted(game) +
         ",\"last_msg\":" + json_quoted(msg);
    // With nothing listed the "checked" member is left out altogether, so a reader must not expect
    // an empty array.
    if (listed > 0) {
        r += ",\"checked\":[";
        for (int i = 0; i < listed; ++i) {
            std::snprintf(buf, sizeof buf, "%s\"0x%08X\"", i ? "," : "", checked[i]);
            r += buf;
        }
        r += "]";
    }
    uint64_t loaded, inval, zero, native, misses, stale, again, reval;
    uint32_t store_pc, store_addr, store_size;
    overlay_loader_get_counters(&loaded, &inval, &zero, &native, &misses, &stale, &store_pc, &store_addr, &store_size,
                                &again, &reval);
    // buf is reused for each group, so it has to be appended to r before the next snprintf
    // overwrites it.
    std::snprintf(buf, sizeof buf,
                  ",\"regions\":%s,\"loads\":%s,\"invalidations\":%s,\"revalidations\":%s,\"unregistered_funcs\":%s,"
                  "\"dispatch_native\":%s,\"dispatch_interp_fallback\":%s,\"stale_blocked\":%s,"
                  "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
                  u(loaded).c_str(), u(again).c_str(), u(inval).c_str(), u(reval).c_str(), u(zero).c_str(),
                  u(native).c_str(), u(misses).c_str(), u(stale).c_str(), store_pc, store_addr, store_size);
    r += buf;
    int32_t rvalid = 0, cands = 0, libs = 0;
    uint64_t selfmod = 0, rehash = 0, rmiss = 0;
    uint32_t crc_a = 0, crc_b = 0;
    overlay_loader_get_reload_debug(&rvalid, &selfmod, &cands, &libs, &crc_a, &rehash, &rmiss, &crc_b);
    std::snprintf(buf, sizeof buf,
                  ",\"r0_valid\":%d,\"r0_writes_since_invalid\":%s,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
                  "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%s,\"reval_crc_miss\":%s,\"last_reval_crc\":\"0x%08X\","
                  "\"gen_fastpath\":%s,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
                  "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%s,\"pair_aliases\":%s,"
                  "\"segment_alias_interp\":%s,\"segment_native\":%s",
                  rvalid, u(selfmod).c_str(), uint32_t(cands), uint32_t(libs), crc_a, u(rehash).c_str(),
                  u(rmiss).c_str(), crc_b, u(overlay_loader_gen_fastpath()).c_str(), overlay_loader_range_link_count(),
                  overlay_loader_range_index_overflow(), overlay_loader_lazy_manifest_count(),
                  overlay_loader_lazy_manifest_overflow(), u(overlay_loader_candidate_overflow()).c_str(),
                  u(overlay_loader_pair_aliases()).c_str(), u(overlay_loader_segment_alias_interp()).c_str(),
                  u(overlay_loader_segment_native()).c_str());
    r += buf;
    uint64_t unit, supp, none, sr, deliv, enter;
    overlay_loader_get_ci_skip_diag(&unit, &supp, &none, &sr, &deliv, &enter);
    // This group ends the object. The two image_warm values are constants in the format string,
    // not measurements.
    std::snprintf(buf, sizeof buf,
                  ",\"ci_skip_unit\":%s,\"ci_skip_supp\":%s,\"ci_skip_none\":%s,\"ci_skip_sr\":%s,"
                  "\"ci_skip_deliv\":%s,\"ci_enter\":%s,\"call_unit_depth\":%u,\"image_warm_loaded\":0,"
                  "\"image_warm_pending\":0}",
                  u(unit).c_str(), u(supp).c_str(), u(none).c_str(), u(sr).c_str(), u(deliv).c_str(),
                  u(enter).c_str(), overlay_loader_call_unit_depth());
    r += buf;
    debug_server_send_line(r.c_str());
}

// Chooses among three dumps: with a pc and a non-zero lazy the lazy one at that address, with a pc
// alone the candidates at that address, and otherwise the full list. A lazy flag without a pc has
// no effect.
void handle_overlay_candidates(int id, const char* request)
{
    uint32_t pc = 0;
    const bool at = debug_hex_member(request, "pc", &pc);
    const bool lazy = json_get_int(request, "lazy", 0) != 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[kCandidatesBuffer]);
    if (!text) return debug_reply_error(id, "oom");
    if (at && lazy)
        overlay_loader_dump_lazy_at(pc, text.get(), kCandidatesBuffer);
    else if (at)
        overlay_loader_dump_candidates_at(pc, text.get(), kCandidatesBuffer);
    else
        overlay_loader_dump_candidates(text.get(), kCandidatesBuffer);
    const std::string reply = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"candidates\":" + text.get() + "}";
    debug_server_send_line(reply.c_str());
}

void handle_overlay_native_ring(int id, const char*)
{
    reply_with_dump(id, "ring", kRingBuffer, overlay_loader_dump_native_ring);
}

void handle_overlay_shadow_dump(int id, const char*)
{
    reply_with_dump(id, "shadow", kShadowBuffer, overlay_loader_dump_shadow);
}

void handle_overlay_shadow_detail(int id, const char*)
{
    reply_with_dump(id, "detail", kDetailBuffer, overlay_loader_dump_shadow_detail);
}

void handle_overlay_fp_dump(int id, const char* request)
{
    char path[512];
    // On false the handler ends without a reply of its own; the id is passed along so that the
    // path check can answer the request.
    if (!debug_output_path(id, request, "overlay_fp.json", path, sizeof path)) return;
    const int n = overlay_loader_write_fp_file(path);
    debug_server_send_line(("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"file\":" + json_quoted(path) +
                            ",\"entries\":" + std::to_string(n) + "}")
                               .c_str());
}

// Sets and reads the probe with one command: a request with "addr" moves the probe and then
// reports it, and one without "addr" reports the current probe and leaves it in place. Polling
// should therefore omit the address.
void handle_overlay_cps_probe(int id, const char* request)
{
    uint32_t addr = 0;
    if (debug_hex_member(request, "addr", &addr)) overlay_loader_cps_probe_set(addr);
    uint32_t pc = 0, found = 0;
    uint64_t count = 0;
    int32_t ci = 0, nranges = 0, matched = 0, outcome = 0, in_range = 0;
    overlay_loader_cps_probe_get(&pc, &count, &found, &ci, &nranges, &matched, &outcome, &in_range);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                          "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
                          id, pc, (unsigned long long)count, found, ci, nranges, in_range, matched, outcome);
}

void handle_overlay_capture_dump(int id, const char*)
{
    // The store is written out before the count is taken for the reply; the count says how many
    // entries the store has, not whether the write succeeded.
    overlay_capture_write_json();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%u}", id, overlay_capture_count());
}

void handle_overlay_native_on(int id, const char*)
{
    // The reply states the value just requested and does not read it back from the loader; the
    // other native and diff switches answer in the same way.
    overlay_loader_set_native_exec(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

void handle_overlay_native_off(int id, const char*)
{
    overlay_loader_set_native_exec(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void handle_overlay_diff_on(int id, const char*)
{
    overlay_loader_set_diff_mode(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}", id);
}

void handle_overlay_diff_off(int id, const char*)
{
    overlay_loader_set_diff_mode(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}", id);
}

void handle_overlay_irq_suppress_on(int id, const char*)
{
    // The second argument is the rate limit that handle_overlay_irq_ratelimit sets; passing 0 here
    // replaces a limit set earlier.
    overlay_loader_set_irq_suppress(1, 0);
    reply_irq(id, 1);
}

void handle_overlay_irq_suppress_off(int id, const char*)
{
    uint64_t suppressed = 0;
    // The count is fetched before the switch is changed, so the reply gives the total as it stood
    // while suppression was still set, whatever the change does to the counter.
    overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id,
                          (unsigned long long)suppressed);
}

void handle_overlay_irq_ratelimit(int id, const char* request)
{
    int n = json_get_int(request, "n", 1);
    // Anything below 2 becomes 1, which also makes the cast to unsigned below harmless: a missing
    // n, 0 and -5 all give 1, while 4 stays 4.
    if (n < 2) n = 1;
    overlay_loader_set_irq_suppress(1, uint32_t(n));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

void handle_overlay_native_block(int id, const char* request)
{
    // Clearing comes before adding, so a request with both "clear" and "addr" replaces the whole
    // list by that one address. With neither member the command just lists what is blocked.
    if (json_get_int(request, "clear", 0) != 0) overlay_loader_native_block_clear();
    uint32_t addr = 0;
    if (debug_hex_member(request, "addr", &addr)) overlay_loader_native_block_add(addr);
    uint32_t list[overlay::NATIVE_BLOCK_CAP];
    const int count = overlay_loader_native_block_list(list, overlay::NATIVE_BLOCK_CAP);
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"count\":" + std::to_string(count) +
                    ",\"hits\":" + std::to_string(overlay_loader_native_block_hits()) + ",\"blocked\":[";
    // The longest entry is a comma, two quotes, "0x" and eight digits: 13 characters and the
    // terminator, which fits in 16.
    char buf[16];
    // The second bound keeps the loop inside list even if the loader returns a count larger than
    // the capacity it was given.
    for (int i = 0; i < count && i < overlay::NATIVE_BLOCK_CAP; ++i) {
        std::snprintf(buf, sizeof buf, "%s\"0x%08X\"", i ? "," : "", list[i]);
        r += buf;
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_overlay_rescan(int id, const char*)
{
    overlay_loader_rescan();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Joins three sources into one object: the autocapture's counters at the top level, its gate and
// job state in a nested "autocapture" object, and the compiler's own JSON under "compile".
void handle_autocompile_status(int id, const char*)
{
    int enabled = 0;
    uint32_t triggers = 0, backoff = 0, futile = 0;
    uint64_t delta = 0;
    overlay_autocapture_get_status(&enabled, &triggers, &delta);
    overlay_autocapture_get_futility(&backoff, &futile);
    const uint64_t since = overlay_autocapture_ms_since_sample();
    const char* gate = overlay_autocapture_gate_name();
    char compile[4096];
    // The compiler's text is inserted unquoted, so when it yields nothing an empty object takes
    // its place and the reply remains valid JSON.
    if (autocompile_status_json(compile, sizeof compile) <= 0) std::snprintf(compile, sizeof compile, "{}");
    int write_state = 0, job_pending = 0, provider_pending = 0;
    uint32_t job_attempts = 0, provider_attempts = 0;
    overlay_autocapture_get_jobs(&write_state, &job_pending, &job_attempts, &provider_pending, &provider_attempts);
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true";
    char buf[1024];
    // This piece ends inside the "autocapture" object, right after the "gate" key; the quoted gate
    // name must follow at once, and the next piece closes that object.
    std::snprintf(buf, sizeof buf,
                  ",\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
                  "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":",
                  enabled, triggers, futile, backoff, (unsigned long long)delta,
                  (unsigned long long)overlay_autocapture_last_insns_delta(), (enabled && since > kWedgedMs) ? 1 : 0);
    r += buf;
    // A null or empty gate name is reported as "none", so the member always holds a readable
    // string.
    r += json_quoted(gate && *gate ? gate : "none");
    std::snprintf(buf, sizeof buf,
                  ",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
                  "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":",
                  (unsigned long long)since, overlay_capture_active(), write_state, job_pending, job_attempts,
                  provider_pending, provider_attempts);
    r += buf;
    r += compile;
    r += "}";
    debug_server_send_line(r.c_str());
}

void handle_autocompile_run(int id, const char*)
{
    const CodeProvider* p = code_provider_active();
    // Without an active provider, or with one that has no request function, nothing is started;
    // the reply is still ok, with "started" 0, so a caller must look at that member.
    const int started = (p && p->request) ? p->request() : 0;
    debug_server_send_line(("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"started\":" + std::to_string(started) +
                            ",\"backend\":" + json_quoted(p && p->name ? p->name : "") + "}")
                               .c_str());
}

}  // namespace debug_cmd
