// Debug commands over the sound processor and the host audio output: SPU
// registers, voices, RAM and events, and the audio trace's statistics. These
// failures answer under "err", as the sound tools expect.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/debug_device_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_debug.h"

namespace debug_cmd {

namespace {

// Reports the sound processor and the host audio path as JSON, and can dump an audio tap to a WAV
// file. The larger replies are built in one string, with json_append adding each part, and sent as
// a single line at the end, so no part goes out before the whole is ready. Handlers that can fail
// return early through reply_err, before any success text is sent. The constant bounds the
// addresses that handle_spu_ram accepts.
constexpr uint32_t kSpuRamBytes = 0x80000;
// One voice per bit of the 24-bit masks, which is why they are printed with six hex digits.
constexpr uint32_t kVoices = 24;

void reply_err(int id, const char* text)
{
    // json_quoted supplies the surrounding quotes, so the format has none around %s.
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":%s}", id, json_quoted(text).c_str());
}

const char* audio_event_name(uint32_t kind)
{
    // Indexed by the event kind, so the order is part of the meaning: 4 is UNDERRUN and 10 is
    // SINK_DROP. Kind 0 and kinds past the table both give "?".
    static const char* const kNames[] = {"?",        "REG",    "RENDER", "SKIP", "UNDERRUN", "MUTE",
                                         "UNMUTE",   "CD_PUSH", "DMA",   "XA_ZERO", "SINK_DROP"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

// Reads a member as a 64-bit integer of automatic base; the fallback when absent.
long long int64_member(const char* request, const char* key, long long fallback)
{
    // Goes through text because json_get_int yields only an int. A bare decimal arrives as
    // hexadecimal, which base 0 accepts: 5000000000 comes as 0x12A05F200 and is read back in full.
    // An empty value counts as absent, while text that is no number gives 0, not the fallback.
    char text[32];
    if (!json_get_str(request, key, text, sizeof text) || !*text) return fallback;
    return std::strtoll(text, nullptr, 0);
}

}  // namespace

void handle_spu_status(int id, const char*)
{
    SpuDebugInfo d{};
    spu_debug_info(&d);
    SpuGlobalState g{};
    spu_get_global_state(&g);
    // Joins three bytes into one mask, lowest voices first: the bytes 0x01, 0x00, 0x80 make
    // 0x800001, which is voices 0 and 23.
    const uint32_t active = uint32_t(d.active_bits[0]) | uint32_t(d.active_bits[1]) << 8 |
                            uint32_t(d.active_bits[2]) << 16;
    std::string r;
    // This part ends with a comma and leaves the object open; the next one continues and closes
    // it, so the two must stay in this order. The casts to int16_t print the CD volumes as signed
    // numbers, 0xFFFF as -1.
    json_append(r,
                "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
                "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
                "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
                "\"cd_underflow_frames\":%llu,",
                id, d.ctrl & 0xFFFF, active, d.main_l, d.main_r, int16_t(d.cd_vol_l), int16_t(d.cd_vol_r),
                d.key_on_count, (unsigned long long)d.render_frames, (unsigned long long)d.nonzero_frames, d.last_peak,
                d.peak, d.cd_frames, (unsigned long long)d.cd_push_frames, (unsigned long long)d.cd_overflow_frames,
                (unsigned long long)d.cd_underflow_frames);
    json_append(r,
                "\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\",\"irq_flag\":%u,"
                "\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\","
                "\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\","
                "\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
                g.pmon & 0xFFFFFF, g.non & 0xFFFFFF, g.eon & 0xFFFFFF, g.endx & 0xFFFFFF, g.irq_flag, g.irq_addr,
                g.reverb_on, g.reverb_base, g.reverb_cur, g.capture_pos & 0xFFF, g.noise, g.sweep_l_mask & 0xFFFFFF,
                g.sweep_r_mask & 0xFFFFFF, g.main_sweep);
    debug_server_send_line(r.c_str());
}

void handle_spu_voices(int id, const char*)
{
    SpuGlobalState g{};
    spu_get_global_state(&g);
    std::string r;
    json_append(r,
                "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\","
                "\"kon\":\"0x%06X\",\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\","
                "\"endx\":\"0x%06X\",\"active_mask\":\"0x%06X\",\"voices\":[",
                id, g.ctrl, g.main_l, g.main_r, g.kon & 0xFFFFFF, g.koff & 0xFFFFFF, g.pmon & 0xFFFFFF,
                g.non & 0xFFFFFF, g.eon & 0xFFFFFF, g.endx & 0xFFFFFF, g.active_mask & 0xFFFFFF);
    for (uint32_t v = 0; v < kVoices; ++v) {
        // Cleared anew for each voice, so nothing carries over from the one before.
        SpuVoiceState s{};
        spu_get_voice_state(int32_t(v), &s);
        // start and loop are held in units of eight bytes and scaled here, so 0x1000 prints as
        // 0x08000; cur_addr and repeat_addr are printed as they are. The leading %s puts a comma
        // before every voice but the first.
        json_append(r,
                    "%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
                    "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
                    "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
                    "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
                    v ? "," : "", v, int(s.active), s.vol_l, s.vol_r, s.pitch, uint32_t(s.start) * 8,
                    uint32_t(s.loop) * 8, s.adsr_lo, s.adsr_hi, s.cur_addr, s.repeat_addr, s.flags, s.sample_idx,
                    s.phase, s.env, s.env_phase, int16_t(s.vol_cur_l), int16_t(s.vol_cur_r));
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_spu_ram(int id, const char* request)
{
    const int addr = json_get_int(request, "addr", 0);
    // The upper limit equals the size of the buffer below, so a larger request cannot overrun it;
    // 0 and negative lengths become 1.
    const uint32_t len = uint32_t(std::clamp(json_get_int(request, "len", 16), 1, 4096));
    uint8_t bytes[4096];
    uint32_t got = 0;
    // The sign is checked before the cast, and the length is cut at the end of RAM: address
    // 0x7FFF0 with len 64 reads 16 bytes. An address outside the RAM is no error; it answers ok
    // with len 0 and empty hex.
    if (addr >= 0 && uint32_t(addr) < kSpuRamBytes)
        got = spu_ram_peek(uint32_t(addr), bytes, std::min(len, kSpuRamBytes - uint32_t(addr)));
    std::string r;
    // "len" is the number of bytes obtained, which may be less than the number asked for.
    json_append(r, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, uint32_t(addr), got);
    json_append_hex(r, bytes, got, true);
    r += "\"}";
    debug_server_send_line(r.c_str());
}

void handle_spu_events(int id, const char* request)
{
    // Bounding the count first also bounds the allocation that follows.
    const uint32_t count = uint32_t(std::clamp(json_get_int(request, "count", 256), 1, 4096));
    // The nothrow form returns null on failure, which lets the handler answer "alloc" instead of
    // throwing.
    std::unique_ptr<SpuEvent[]> events(new (std::nothrow) SpuEvent[count]);
    if (!events) return reply_err(id, "alloc");
    const uint32_t got = spu_event_get(events.get(), count);
    std::string r;
    // "total" comes from the event log's own counter and "count" is the number returned here, so
    // the two can differ.
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
                (unsigned long long)spu_event_total(), got);
    for (uint32_t i = 0; i < got; ++i) {
        const SpuEvent& e = events[i];
        json_append(r,
                    "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
                    "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
                    i ? "," : "", (unsigned long long)e.seq, e.frame, spu_event_kind_name(e.kind), e.voice, e.pitch,
                    e.addr, e.adsr_lo, e.adsr_hi, uint16_t(e.vol_l), uint16_t(e.vol_r));
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_spu_events_reset(int id, const char*)
{
    spu_event_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_audio_stats(int id, const char*)
{
    AudioTraceStats t{};
    audio_trace_get_stats(&t);
    // The order gives the tap numbers: 0 is spu_out, 1 cd_in and 2 host. handle_audio_wav passes
    // its "tap" member to the same rate function.
    static const char* const kTaps[] = {"spu_out", "cd_in", "host"};
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"taps\":[", id);
    for (uint32_t tap = 0; tap < 3; ++tap)
        json_append(r, "%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}",
                    tap ? "," : "", kTaps[tap], (unsigned long long)t.frames[tap], (unsigned long long)t.nonzero[tap],
                    (unsigned long long)t.audible[tap], t.peak[tap], uint32_t(audio_trace_tap_rate(tap)));
    double fill = 0, target = 0, correction = 0;
    uint64_t underruns = 0, drops = 0;
    // These starting values are what gets reported if the call below leaves them unset: legacy
    // mode at 44100.
    int32_t legacy = 1, host_rate = 44100;
    const int32_t active = psx_audio_out_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &host_rate);
    // Two underrun figures appear: the outer one comes from the audio trace, the one inside "out"
    // from the output's own statistics. They are gathered by separate calls and need not agree.
    json_append(r,
                "],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,"
                "\"queue_lowater\":%u,\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,\"out\":{\"active\":%d,"
                "\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,\"underruns\":%llu,"
                "\"overflow_drops\":%llu,\"correction\":%.5f},\"spu_out\":{\"queued\":%u,\"drops\":%llu}}",
                (unsigned long long)t.pump_calls, (unsigned long long)t.pump_skips, (unsigned long long)t.underruns,
                t.queue_hiwater, t.queue_lowater, (unsigned long long)t.mutes, (unsigned long long)t.unmutes,
                (unsigned long long)t.events_total, active, legacy ? "legacy-push" : "bridge-pull", host_rate, fill,
                target, (unsigned long long)underruns, (unsigned long long)drops, correction,
                uint32_t(spu_output_available()), (unsigned long long)spu_output_overflow_drops());
    debug_server_send_line(r.c_str());
}

void handle_audio_wav(int id, const char* request)
{
    char path[512];
    // An overlong path is refused before it is copied into the fixed buffer, and the message may
    // quote request text, which reply_err escapes.
    const std::string overflow = debug_path_overflow(request, "path", sizeof path);
    if (!overflow.empty()) return reply_err(id, overflow.c_str());
    if (!json_get_str(request, "path", path, sizeof path)) return reply_err(id, "missing path");
    // Like every file a command writes, the dump stays inside the working directory.
    if (!debug_path_is_relative_inside(path)) return reply_err(id, "path must be relative and inside the working directory");
    const int tap = json_get_int(request, "tap", 0);
    // Left out, start is -1 and reaches the dump as the largest 64-bit value, while a missing
    // count is passed as 0.
    const long long start = int64_member(request, "start", -1);
    const long long count = int64_member(request, "count", 0);
    // A negative tap skips the call, because the cast would turn it into a huge index; it then
    // shares the error reply for a failed dump.
    const int32_t frames =
        tap < 0 ? -1 : audio_trace_dump_wav(uint32_t(tap), path, uint64_t(start), uint64_t(count));
    if (frames < 0) return reply_err(id, "dump failed (bad tap/path or empty ring)");
    // Sent only after the dump has accepted the tap, so the rate and total are asked for a number
    // that has passed that check.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu}", id, tap,
                          (long long)frames, uint32_t(audio_trace_tap_rate(uint32_t(tap))),
                          (unsigned long long)audio_trace_tap_total(uint32_t(tap)));
}

void handle_audio_events(int id, const char* request)
{
    // Allows twice as many entries as handle_spu_events; the array lives on the heap, not on the
    // stack.
    const uint32_t count = uint32_t(std::clamp(json_get_int(request, "count", 256), 1, 8192));
    std::unique_ptr<AudioTraceEvent[]> events(new (std::nothrow) AudioTraceEvent[count]);
    if (!events) return reply_err(id, "alloc");
    const uint32_t got = audio_trace_events_get(events.get(), count);
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
                (unsigned long long)audio_trace_events_total(), got);
    // Runs to the number of events returned, not the number requested, as the rest of the array
    // was never filled in.
    for (uint32_t i = 0; i < got; ++i) {
        const AudioTraceEvent& e = events[i];
        json_append(r, "%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
                    i ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.smp, e.frame,
                    audio_event_name(e.kind), e.a, e.b);
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

}  // namespace debug_cmd
