// Replay (".psxrpl") and input-route files as a player may hand them over:
// each input goes through the replay reader, the route reader and the two
// older route readers. With BRINEFALL_FUZZ_SEED_DIR set, the start writes a
// whole replay and a route there as seeds, made with the container's own
// entry writer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/savestate/route_container.h"

namespace {

using namespace route_file;

// Output room for the readers, sized to the container's own limits and allocated once, so that an
// input does not pay for it. The contents carry over from one input to the next.
struct Arrays {
    std::vector<DualShockStep> dual = std::vector<DualShockStep>(MAX_STEPS_ADMITTED);
    std::vector<DigitalStep> digital = std::vector<DigitalStep>(MAX_STEPS_ADMITTED);
    std::vector<TwoPadStep> two = std::vector<TwoPadStep>(MAX_STEPS_ADMITTED);
    std::vector<RouteMarker> markers = std::vector<RouteMarker>(MAX_MARKERS);
    std::vector<RouteCheckpoint> checkpoints = std::vector<RouteCheckpoint>(MAX_CHECKPOINTS);
    InputRouteHeader header{};
    ReplayExtensions ext{};
};
Arrays* arrays;

// Writes the low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
void put32(std::FILE* f, uint32_t v)
{
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

// The entry takes its length from strlen, so the closing NUL is not part of the payload.
void put_text(std::FILE* f, uint32_t tag, const char* text)
{
    input_route_v3_put_entry(f, tag, text, uint32_t(std::strlen(text)));
}

// A file of `frames` DualShock records behind the extension area `build` writes.
void write_container(const std::string& path, uint32_t frames, void (*build)(std::FILE*, uint32_t))
{
    // The extension area is built in memory first, because its byte size has to be written before
    // it.
    char* ext = nullptr;
    size_t ext_size = 0;
    std::FILE* mem = open_memstream(&ext, &ext_size);
    if (!mem) return;
    build(mem, frames);
    // open_memstream settles the pointer and the size on a flush or close, so neither may be used
    // before this.
    std::fclose(mem);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(MAGIC_V3, 1, 8, f);
        put32(f, 3);
        // Matches what each record takes below: a 4-byte number and 8 data bytes.
        put32(f, 12);
        put32(f, frames);
        put32(f, 0);
        put32(f, uint32_t(ext_size));
        std::fwrite(ext, 1, ext_size, f);
        for (uint32_t i = 0; i < frames; ++i) {
            // Records count from 1, so 40 frames are numbered 1 to 40.
            put32(f, i + 1);
            // The first byte clears bit 4 for sixteen records out of every 32: i = 0 to 15 give
            // 0xFF, 16 to 31 give 0xEF.
            const uint8_t rec[8] = {uint8_t(i & 0x10 ? 0xEF : 0xFF), 0xFF, 0x80, 0x80, 0x80, 0x7F, 0, 0};
            std::fwrite(rec, 1, sizeof rec, f);
        }
        std::fclose(f);
    }
    // The stream's buffer comes from malloc and belongs to the caller once the stream is closed.
    std::free(ext);
}

void identity(std::FILE* f)
{
    put_text(f, TAG_BUILD_PIN, "0123456789abcdef0123456789abcdef01234567");
    put_text(f, TAG_DISC_SERIAL, "SLUS-00000");
    put_text(f, TAG_BIOS_STEM, "boot_rom");
    put_text(f, TAG_BOOT_MODE, "hle");
    // Four bytes holding a little-endian 1, then 32 bytes of a fixed pattern that starts at 4 * 7
    // = 28.
    uint8_t digest[36] = {1};
    for (int i = 4; i < 36; ++i) digest[i] = uint8_t(i * 7);
    input_route_v3_put_entry(f, TAG_DISC_DIGEST, digest, sizeof digest);
}

void checkpoint(std::FILE* f, uint32_t frame)
{
    auto cp = std::make_unique<RouteCheckpoint>();
    std::vector<uint8_t> ram(RAM_HASHED, 0x5A);
    // One frame is 33868800 / 60 = 564480 cycles, so frame 40 stands at 22579200. The ull keeps
    // the product from wrapping in 32 bits, which it would from frame 127 on.
    route_checkpoint_compute(cp.get(), frame, 33868800ull * frame / 60, ram.data());
    input_route_v3_put_entry(f, TAG_CHECKPOINT, cp.get(), sizeof *cp);
}

void replay_extensions(std::FILE* f, uint32_t frames)
{
    identity(f);
    const uint8_t anchor[64] = {'B', 'X', 'S', 'P'};
    input_route_v3_put_entry(f, TAG_REPLAY_ANCHOR, anchor, sizeof anchor);
    put_text(f, TAG_REPLAY_SETTINGS, "renderer = \"software\"\n");
    // A 4-byte count of 2, then two 20-byte entries at offsets 4 and 24. The frame number goes
    // into a single byte, so frames must stay below 256.
    std::vector<uint8_t> digests(4 + 20 * 2);
    digests[0] = 2;
    digests[4] = 1;
    digests[24] = uint8_t(frames);
    input_route_v3_put_entry(f, TAG_REPLAY_DIGESTS, digests.data(), uint32_t(digests.size()));
    put_text(f, TAG_REPLAY_NAME, "first steps");
    const uint8_t marker[8] = {uint8_t(frames), 0, 0, 0, MARKER_END};
    input_route_v3_put_entry(f, TAG_MARKER, marker, sizeof marker);
    checkpoint(f, frames);
}

void route_extensions(std::FILE* f, uint32_t frames)
{
    identity(f);
    const uint8_t menu[8] = {1, 0, 0, 0, MARKER_MENU};
    input_route_v3_put_entry(f, TAG_MARKER, menu, sizeof menu);
    const uint8_t play[8] = {uint8_t(frames / 2), 0, 0, 0, MARKER_GAMEPLAY};
    input_route_v3_put_entry(f, TAG_MARKER, play, sizeof play);
    // Same shape with 36-byte entries: the count is 2 and the entries begin at offsets 4 and 40,
    // with 1 and 2 as their first bytes.
    uint8_t discs[4 + 36 * 2] = {2, 0, 0, 0, 1};
    discs[40] = 2;
    input_route_v3_put_entry(f, TAG_DISC_SET, discs, sizeof discs);
    uint8_t events[12] = {1};
    // With 30 frames this is frame 10, ahead of the gameplay marker and the checkpoint at 15.
    events[4] = uint8_t(frames / 3);
    events[8] = 1;
    input_route_v3_put_entry(f, TAG_CONSOLE_EVENTS, events, sizeof events);
    checkpoint(f, frames / 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    arrays = new Arrays;
    if (const char* dir = std::getenv("BRINEFALL_FUZZ_SEED_DIR")) {
        write_container(std::string(dir) + "/seed.psxrpl", 40, replay_extensions);
        write_container(std::string(dir) + "/seed-route.bin", 30, route_extensions);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Arrays& a = *arrays;
    // Each reader gets its own stream over the same bytes, so none starts where another stopped.
    auto each = [&](auto&& read) {
        // fmemopen refuses an empty buffer: a one-byte view of nothing stands in.
        static const uint8_t none = 0;
        std::FILE* f = fmemopen(const_cast<uint8_t*>(size ? data : &none), size ? size : 1, "rb");
        if (!f) return;
        read(f);
        std::fclose(f);
    };
    each([&](std::FILE* f) {
        (void)input_route_v3_read_ex(f, &a.header, a.dual.data(), a.markers.data(), a.checkpoints.data(), &a.ext);
    });
    each([&](std::FILE* f) {
        uint32_t markers = 0, checkpoints = 0;
        (void)input_route_v3_read_impl_capacity(f, &a.header, a.digital.data(), a.dual.data(), a.two.data(),
                                                a.markers.data(), &markers, a.checkpoints.data(), &checkpoints);
    });
    each([&](std::FILE* f) { (void)input_route_v1_read(f, &a.header, a.digital.data()); });
    each([&](std::FILE* f) { (void)input_route_v2_read(f, &a.header, a.dual.data()); });
    return 0;
}
