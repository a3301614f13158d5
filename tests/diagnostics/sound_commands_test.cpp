// The sound processor and audio trace commands over a real socket, against
// registers the test wrote and trace records it left.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_debug.h"
#include "tests/config/temp_tree.h"
#include "tests/support/polled_json_debug_server.h"

namespace {

using nlohmann::json;

// Puts known values into the sound registers, sound RAM and trace records through direct calls,
// then asks for them over the socket and compares the replies with what was put in. The ask helper
// gives the raw reply, for checking exact text, and ask_json gives it parsed. Registers, events
// and trace totals outlive a single test, so a test that needs a known start resets them first,
// and the others measure from the running totals they read.
class SoundCommands : public PolledJsonDebugServer {};

constexpr uint32_t kVoiceRegs = 0x1F801C00;
// Each voice has 16 bytes of registers, so voice 5 at offset 0x6 is 0x1F801C00 + 0x50 + 0x6 =
// 0x1F801C56.
void voice_write(int voice, uint32_t offset, uint32_t value) { spu_write(kVoiceRegs + uint32_t(voice) * 16 + offset, value); }

TEST_F(SoundCommands, StatusAndVoicesShowTheRegisters)
{
    spu_init();
    voice_write(5, 0x0, 0x1234);
    voice_write(5, 0x2, 0x2345);
    voice_write(5, 0x4, 0x1000);
    // Address registers count in units of 8 bytes: 0x0200 is reported as start 0x01000, and the
    // 0x0300 written to 0xE as loop 0x01800.
    voice_write(5, 0x6, 0x0200);
    voice_write(5, 0x8, 0x00FF);
    voice_write(5, 0xA, 0x1FC0);
    voice_write(5, 0xE, 0x0300);
    voice_write(7, 0x0, 0x8000);  // sweep mode on the left only
    // The same bit 15 on the right volume: voice 9 must show in sweep_r_mask as 0x000200 and stay
    // out of the left mask, which holds voice 7 alone.
    voice_write(9, 0x2, 0x8000);
    spu_write(0x1F801D80, 0x3FFF);
    // Bit 15 is set on the right main volume but not on the left, so sweep_main has bit 1 alone
    // and reads 2.
    spu_write(0x1F801D82, 0x8000);
    spu_write(0x1F801D90, 0x0020);
    spu_write(0x1F801D92, 0xFFFF);  // bits above the 24 voices are not shown
    spu_write(0x1F801D94, 0x0100);
    // The second register of each pair holds voices 16 and up, so 0x0001 here joins the 0x0100
    // before it as 0x010100.
    spu_write(0x1F801D96, 0x0001);
    spu_write(0x1F801D98, 0x0003);
    spu_write(0x1F801D9A, 0xFF00);
    // Also in units of 8 bytes: 0x1000 is reported as 0x08000, and the interrupt address 0x0010 as
    // 0x00080.
    spu_write(0x1F801DA2, 0x1000);
    spu_write(0x1F801DA4, 0x0010);
    // The CD volumes are reported as signed 16-bit numbers, so 0xFFFF comes back as -1 and 0x8000
    // as -32768.
    spu_write(0x1F801DB0, 0xFFFF);
    spu_write(0x1F801DB2, 0x8000);
    // Bit 7 of the control register turns reverb on, which is why reverb_on is 1.
    spu_write(0x1F801DAA, 0xC080);

    const json status = ask_json("{\"cmd\":\"spu_status\",\"id\":1}");
    EXPECT_EQ(status["id"], 1);
    EXPECT_EQ(status["ctrl"], "0xC080") << status.dump();
    EXPECT_EQ(status["pmon"], "0xFF0020");
    EXPECT_EQ(status["non"], "0x010100");
    EXPECT_EQ(status["eon"], "0x000003");
    EXPECT_EQ(status["irq_addr"], "0x00080");
    EXPECT_EQ(status["reverb_mbase"], "0x08000");
    EXPECT_EQ(status["reverb_on"], 1);
    EXPECT_EQ(status["cd_l"], -1);
    EXPECT_EQ(status["cd_r"], -32768);
    EXPECT_EQ(status["sweep_l_mask"], "0x000080");
    EXPECT_EQ(status["sweep_r_mask"], "0x000200");
    EXPECT_EQ(status["sweep_main"], 2);
    // Writing volumes, pitch and addresses does not start a voice; nothing has been keyed on since
    // spu_init.
    EXPECT_EQ(status["active_mask"], "0x000000");

    const json voices = ask_json("{\"cmd\":\"spu_voices\",\"id\":2}");
    EXPECT_EQ(voices["ctrl"], "0xC080");
    EXPECT_EQ(voices["main_l"], "0x3FFF");
    EXPECT_EQ(voices["main_r"], "0x8000");
    EXPECT_EQ(voices["pmon"], "0xFF0020");
    EXPECT_EQ(voices["non"], "0x010100");
    EXPECT_EQ(voices["eon"], "0x000003");  // 0xFF00 went to voices 24-31
    ASSERT_EQ(voices["voices"].size(), 24u) << voices.dump();
    const json& v = voices["voices"][5];
    EXPECT_EQ(v["v"], 5);
    EXPECT_EQ(v["vol_l"], "0x1234");
    EXPECT_EQ(v["vol_r"], "0x2345");
    EXPECT_EQ(v["pitch"], "0x1000");
    EXPECT_EQ(v["start"], "0x01000");
    EXPECT_EQ(v["adsr_lo"], "0x00FF");
    EXPECT_EQ(v["adsr_hi"], "0x1FC0");
    EXPECT_EQ(v["loop"], "0x01800");
    EXPECT_EQ(voices["voices"][23]["v"], 23);

    // Keyed on, voices in all three bytes of the mask are active, a different voice in each byte.
    spu_write(0x1F801D88, 0x0402);
    // 0x0402 above keys on voices 1 and 10, and bit 4 here is voice 20, which makes 0x100402.
    spu_write(0x1F801D8A, 0x0010);
    const json on = ask_json("{\"cmd\":\"spu_voices\"}");
    EXPECT_EQ(on["kon"], "0x100402") << on.dump();
    EXPECT_EQ(on["active_mask"], "0x100402") << on.dump();
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_status\"}")["active_mask"], on["active_mask"]);
    // The mask arrives as text, so it is read in base 16 first: 0x100402 >> 10 is 0x401, whose
    // lowest bit says voice 10 is active.
    EXPECT_EQ(on["voices"][10]["active"], (std::stoul(on["active_mask"].get<std::string>(), nullptr, 16) >> 10) & 1);
    // The voices keyed on above would otherwise still be set for whatever runs next in this
    // process.
    spu_init();
}

TEST_F(SoundCommands, RamPeekStaysInsideSoundRam)
{
    uint8_t* ram = spu_get_ram();
    ASSERT_NE(ram, nullptr);
    ram[0x1000] = 0x01, ram[0x1001] = 0xAB, ram[0x1002] = 0xFF;
    // The last byte of the 512 KB of sound RAM, used to check where a read is cut off.
    ram[0x7FFFF] = 0x5A;
    EXPECT_EQ(ask("{\"cmd\":\"spu_ram\",\"id\":3,\"addr\":\"0x1000\",\"len\":3}"),
              "{\"id\":3,\"ok\":true,\"addr\":\"0x01000\",\"len\":3,\"hex\":\"01ABFF\"}\n");
    // Four bytes are asked for but one is left before the end, so the reply is shortened, not
    // wrapped round to address 0.
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_ram\",\"addr\":\"0x7FFFF\",\"len\":4}")["hex"], "5A");
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_ram\",\"addr\":\"0x7FFFE\",\"len\":4}")["len"], 2);
    // The first address past the end, and a negative one: both give an empty reply and no bytes
    // from elsewhere.
    for (const char* outside : {"0x80000", "-1"}) {
        const json reply = ask_json(std::string("{\"cmd\":\"spu_ram\",\"addr\":\"") + outside + "\"}");
        EXPECT_EQ(reply["len"], 0) << outside;
        EXPECT_EQ(reply["hex"], "") << outside;
    }
    // Without an address or length the reply covers 16 bytes from address 0.
    const json unasked = ask_json("{\"cmd\":\"spu_ram\"}");
    EXPECT_EQ(unasked["addr"], "0x00000");
    EXPECT_EQ(unasked["len"], 16);
    ram[0x1000] = ram[0x1001] = ram[0x1002] = ram[0x7FFFF] = 0;
}

TEST_F(SoundCommands, EventsListTheNewestUpToTheCount)
{
    spu_init();
    spu_event_reset();
    voice_write(3, 0x4, 0x0800);
    voice_write(3, 0x6, 0x0100);
    // Bit 3 keys on voice 3, so that at least one event is recorded after the reset.
    spu_write(0x1F801D88, 0x0008);
    const uint64_t total = spu_event_total();
    // Must stop the test here when nothing was recorded, since back() on an empty vector is
    // undefined.
    ASSERT_GE(total, 1u);
    std::vector<SpuEvent> events(total);
    ASSERT_EQ(spu_event_get(events.data(), uint32_t(total)), total);
    // Events are copied out oldest first, so the last one is what a count of 1 must return.
    const SpuEvent& newest = events.back();

    const json reply = ask_json("{\"cmd\":\"spu_events\",\"id\":4,\"count\":1}");
    EXPECT_EQ(reply["total"], total);
    EXPECT_EQ(reply["count"], 1);
    ASSERT_EQ(reply["events"].size(), 1u) << reply.dump();
    const json& e = reply["events"][0];
    EXPECT_EQ(e["seq"], newest.seq);
    EXPECT_EQ(e["kind"], spu_event_kind_name(newest.kind));
    EXPECT_EQ(e["v"], newest.voice);
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", newest.pitch);
    EXPECT_EQ(e["pitch"], text);
    std::snprintf(text, sizeof text, "0x%05X", newest.addr);
    EXPECT_EQ(e["addr"], text);
    // Past 4096 held: unasked the newest 256, at most 4096, at least one.
    while (spu_event_total() <= 4100) spu_write(0x1F801D88, 0x0001);
    // The loop above ends with more than 4100 events recorded, enough to tell the default of 256
    // from the upper limit. A count of 0 is raised to 1.
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_events\",\"count\":0}")["count"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_events\"}")["count"], 256);
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_events\",\"count\":100000}")["count"], 4096);
    // The whole text is compared, including the two line ends that close this reply.
    EXPECT_EQ(ask("{\"cmd\":\"spu_events_reset\",\"id\":5}"), "{\"id\":5,\"ok\":true}\n\n");
    EXPECT_EQ(ask_json("{\"cmd\":\"spu_events\"}")["total"], 0);
    spu_init();
}

TEST_F(SoundCommands, AudioStatsNameTheTapsAndTheOutput)
{
    audio_trace_set_tap_rate(1, 37800);
    const std::vector<int16_t> loud = {1000, -1000, 2000, -2000};
    // The length is in frames, not samples: four values make two left and right pairs.
    audio_trace_pcm(1, loud.data(), 2);
    AudioTraceStats t{};
    // Read before asking, so the comparison holds only while nothing else feeds the taps in
    // between.
    audio_trace_get_stats(&t);
    const json stats = ask_json("{\"cmd\":\"audio_stats\",\"id\":6}");
    ASSERT_EQ(stats["taps"].size(), 3u) << stats.dump();
    // The order matters: a tap's number is its place in this list, so tap 1, fed above, is cd_in.
    const char* names[3] = {"spu_out", "cd_in", "host"};
    for (int tap = 0; tap < 3; ++tap) {
        EXPECT_EQ(stats["taps"][tap]["name"], names[tap]);
        EXPECT_EQ(stats["taps"][tap]["frames"], t.frames[tap]);
        EXPECT_EQ(stats["taps"][tap]["nonzero"], t.nonzero[tap]);
        EXPECT_EQ(stats["taps"][tap]["peak"], t.peak[tap]);
        EXPECT_EQ(stats["taps"][tap]["rate"], audio_trace_tap_rate(uint32_t(tap)));
    }
    EXPECT_EQ(stats["taps"][1]["rate"], 37800);
    // At least, not equal: the figures are not reset here, so louder samples traced earlier may
    // have left a higher peak.
    EXPECT_GE(stats["taps"][1]["peak"].get<int>(), 2000);
    EXPECT_EQ(stats["events_total"], audio_trace_events_total());
    EXPECT_EQ(stats["out"]["active"], 0);
    // With no output running, its figures are all zero.
    for (const char* key : {"fill_ms", "target_ms", "underruns", "overflow_drops", "correction"})
        EXPECT_EQ(stats["out"][key], 0) << key;
    EXPECT_EQ(stats["spu_out"]["queued"], spu_output_available());
}

TEST_F(SoundCommands, AudioWavDumpsTheAskedFramesOfATap)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    // The command takes relative paths, so the working directory is moved into the temporary tree
    // to make the files land there.
    std::filesystem::current_path(tree.root());
    audio_trace_set_tap_rate(2, 48000);
    std::vector<int16_t> frames(2 * 10);
    // Samples run from 1 to 20, so the nth frame holds 2n - 1 and 2n, and a value tells which
    // frame it came from.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = int16_t(i + 1);
    audio_trace_pcm(2, frames.data(), 10);
    // Counts frames ever traced on this tap, perhaps some from before this test; the ten above
    // start at total - 10.
    const uint64_t total = audio_trace_tap_total(2);

    const json whole = ask_json("{\"cmd\":\"audio_wav\",\"id\":7,\"tap\":2,\"path\":\"all.wav\",\"count\":\"4\"}");
    EXPECT_EQ(whole["tap"], 2) << whole.dump();
    EXPECT_EQ(whole["frames"], 4);
    EXPECT_EQ(whole["rate"], 48000);
    EXPECT_EQ(whole["tap_total"], total);
    const std::string wav = TempTree::read(tree.path("all.wav"));
    // A 44-byte header, then 4 frames of two 16-bit samples: 4 * 4 = 16 bytes.
    ASSERT_EQ(wav.size(), 44u + 16u);
    // The newest four frames: 7..10, each a left and right sample.
    std::vector<int> samples;
    // Samples are stored low byte first. The casts to uint8_t keep a byte of 0x80 or more from
    // spreading its sign into the upper bits.
    for (size_t at = 44; at + 1 < wav.size(); at += 2) samples.push_back(int16_t(uint8_t(wav[at]) | uint8_t(wav[at + 1]) << 8));
    EXPECT_EQ(samples, (std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20}));

    // From a given frame, in any base.
    const json from = ask_json("{\"cmd\":\"audio_wav\",\"tap\":2,\"path\":\"from.wav\",\"start\":\"" +
                               std::to_string(total - 10) + "\",\"count\":\"0x2\"}");
    EXPECT_EQ(from["frames"], 2) << from.dump();
    // The first data byte is the low byte of sample 1, so the dump began exactly at total - 10.
    EXPECT_EQ(uint8_t(TempTree::read(tree.path("from.wav"))[44]), 1);
    // An empty start is no start: the newest frames.
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_wav\",\"tap\":2,\"path\":\"end.wav\",\"start\":\"\",\"count\":\"1\"}")["frames"], 1);
    // The newest frame holds 19 and 20, and its left sample comes first.
    EXPECT_EQ(uint8_t(TempTree::read(tree.path("end.wav"))[44]), 19);

    const std::string failed = "dump failed (bad tap/path or empty ring)";
    EXPECT_EQ(ask("{\"cmd\":\"audio_wav\",\"id\":8,\"tap\":-1,\"path\":\"x.wav\"}"),
              "{\"id\":8,\"ok\":false,\"err\":\"" + failed + "\"}\n");
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_wav\",\"tap\":3,\"path\":\"x.wav\"}")["err"], failed);
    // Frames are numbered from 0, so a start equal to the total is one past the newest and leaves
    // nothing to write.
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_wav\",\"tap\":2,\"path\":\"x.wav\",\"start\":\"" + std::to_string(total) + "\"}")["err"],
              failed);
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_wav\",\"tap\":2}")["err"], "missing path");
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_wav\",\"tap\":2,\"path\":\"/tmp/x.wav\"}")["err"],
              "path must be relative and inside the working directory");
    // None of the refused requests may leave a file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(tree.path("x.wav")));
    std::filesystem::current_path(old);
}

TEST_F(SoundCommands, AudioEventsNameTheirKinds)
{
    audio_trace_event(AUDIO_TRACE_MUTE, 0x12, 0x34);
    audio_trace_event(AUDIO_TRACE_SINK_DROP, 5, 6);
    audio_trace_event(AUDIO_TRACE_DMA_READ, 7, 8);
    const uint64_t total = audio_trace_events_total();
    const json reply = ask_json("{\"cmd\":\"audio_events\",\"id\":9,\"count\":3}");
    EXPECT_EQ(reply["total"], total);
    EXPECT_EQ(reply["count"], 3);
    ASSERT_EQ(reply["events"].size(), 3u) << reply.dump();
    EXPECT_EQ(reply["events"][0]["kind"], "MUTE");
    EXPECT_EQ(reply["events"][0]["a"], "0x12");
    EXPECT_EQ(reply["events"][0]["b"], "0x34");
    // Numbers start at 0 and events are listed oldest first: with a total of 3, the first of the
    // three is number 0.
    EXPECT_EQ(reply["events"][0]["seq"], total - 3);
    EXPECT_EQ(reply["events"][1]["kind"], "SINK_DROP");
    // A kind the command has no name for is still listed, as a question mark.
    EXPECT_EQ(reply["events"][2]["kind"], "?");
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_events\",\"count\":-4}")["count"], 1);
    // Past 8192 held: unasked the newest 256, at most 8192.
    while (audio_trace_events_total() <= 8200) audio_trace_event(AUDIO_TRACE_MUTE, 0, 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_events\"}")["count"], 256);
    EXPECT_EQ(ask_json("{\"cmd\":\"audio_events\",\"count\":100000}")["count"], 8192);
}

}  // namespace
