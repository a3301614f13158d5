#pragma once
// "PSXRTI3": the one container of scripted pad input, shared by input routes
// and ".psxrpl" replays. A 28-byte header, an area of tagged extension entries
// and fixed-size per-frame pad records, all little-endian.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace route_file {
constexpr char MAGIC_V3[8] = {'P', 'S', 'X', 'R', 'T', 'I', '3', 0};
constexpr char MAGIC_V1[8] = {'P', 'S', 'X', 'R', 'T', 'I', '1', 0};
constexpr char MAGIC_V2[8] = {'P', 'S', 'X', 'R', 'T', 'I', '2', 0};
constexpr uint32_t HEADER_BYTES = 28;
constexpr uint32_t MAX_FRAMES = 4000000;
constexpr uint32_t MAX_FRAMES_PLAIN = 1000000;  // above this only with capacity admission
constexpr uint32_t MAX_EXTENSION = 16777216;
constexpr uint32_t MAX_STEPS = 65536;
constexpr uint32_t MAX_STEPS_ADMITTED = 131072;
constexpr uint32_t MAX_MARKERS = 256;
constexpr uint32_t MAX_CHECKPOINTS = 256;
constexpr uint32_t MAX_EVENTS = 256;
constexpr uint32_t MAX_DISCS = 8;
constexpr uint32_t CARD_BYTES = 131072;
constexpr uint32_t RAM_HASHED = 2097152;
constexpr uint32_t PAGE_BYTES = 4096;
constexpr uint32_t PAGES = RAM_HASHED / PAGE_BYTES;

// Extension tags. Bit 31 marks an entry a reader may skip; 0x800001xx is the
// identity and marker family, which a reader must understand all the same.
constexpr uint32_t TAG_OPTIONAL = 0x80000000u;
constexpr uint32_t TAG_PORT_LAYOUT = 0x201;
constexpr uint32_t TAG_CONSOLE_EVENTS = 0x202;
constexpr uint32_t TAG_DISC_SET = 0x203;
constexpr uint32_t TAG_CAPACITY = 0x204;
constexpr uint32_t TAG_REPLAY_ANCHOR = 0x301;
constexpr uint32_t TAG_REPLAY_SETTINGS = 0x302;
constexpr uint32_t TAG_REPLAY_DIGESTS = 0x303;
constexpr uint32_t TAG_REPLAY_POWER_ON = 0x306;
constexpr uint32_t TAG_REPLAY_CARDS = 0x307;
constexpr uint32_t TAG_BUILD_PIN = 0x80000101;
constexpr uint32_t TAG_DISC_SERIAL = 0x80000102;
constexpr uint32_t TAG_DISC_DIGEST = 0x80000103;
constexpr uint32_t TAG_BIOS_STEM = 0x80000104;
constexpr uint32_t TAG_BOOT_MODE = 0x80000105;
constexpr uint32_t TAG_MARKER = 0x80000110;
constexpr uint32_t TAG_CHECKPOINT = 0x80000111;
constexpr uint32_t TAG_REPLAY_THUMB = 0x80000304;
constexpr uint32_t TAG_REPLAY_NAME = 0x80000305;
constexpr uint32_t TAG_REPLAY_PRODUCT = 0x80000308;
inline bool tag_optional(uint32_t tag) { return (tag & TAG_OPTIONAL) != 0; }
inline bool tag_identity_family(uint32_t tag) { return ((tag >> 8) & 0x7FFFFF) == 1; }

constexpr uint8_t MARKER_MENU = 1;
constexpr uint8_t MARKER_GAMEPLAY = 2;
constexpr uint8_t MARKER_END = 3;

constexpr uint8_t DEVICE_NONE = 0;
constexpr uint8_t DEVICE_DIGITAL = 1;
constexpr uint8_t DEVICE_DUALSHOCK = 2;

constexpr uint32_t THUMB_W = 128;
constexpr uint32_t THUMB_H = 96;

// Padded size of one extension entry with a payload of this length.
constexpr uint64_t entry_bytes(uint64_t length) { return 8 + ((length + 3) & ~uint64_t(3)); }
}  // namespace route_file

extern "C" {

struct RouteConsoleEvent {
    uint32_t frame;
    uint8_t kind;
    uint8_t disc;
};

struct RouteDiscEntry {
    uint8_t kind;
    uint8_t digest[32];
};

struct InputRouteHeader {
    uint32_t record_size;
    uint32_t frame_count;
    uint32_t step_count;
    uint32_t identity_present;
    char build_pin[128];
    char disc_serial[128];
    char bios_stem[128];
    char boot_mode[128];
    uint8_t disc_digest_kind;
    uint8_t disc_digest[32];
    uint32_t capacity_admitted;
    uint32_t port_count;
    uint8_t port1_device;
    uint8_t port2_device;
    uint32_t event_count;
    RouteConsoleEvent events[256];
    uint32_t disc_set_count;
    RouteDiscEntry disc_set[8];
};

struct RouteMarker {
    uint32_t frame;
    uint8_t kind;
};

// Identical in the file and in memory.
struct RouteCheckpoint {
    uint32_t frame;
    uint32_t reserved;
    uint64_t cycle;
    uint8_t ram_sha256[32];
    uint64_t page_hash[512];
};
static_assert(sizeof(RouteCheckpoint) == 4144, "a checkpoint entry is 4,144 bytes");

struct DualShockStep {
    uint32_t count;
    uint16_t buttons;
    uint8_t axes[4];  // record order: the pad's stick bytes pairwise swapped
    uint8_t analog;
};

struct DigitalStep {
    uint32_t count;
    uint16_t buttons;
};

struct TwoPadStep {
    uint32_t count;
    uint16_t port1;
    uint16_t port2;
};

struct ReplayExtensions {
    uint32_t anchor_present;
    uint64_t anchor_offset;
    uint32_t anchor_length;
    uint32_t settings_length;
    char settings[4097];
    uint32_t digest_count;
    uint32_t digest_entry_length;
    uint64_t digest_offset;
    uint32_t thumb_width;
    uint32_t thumb_height;
    uint64_t thumb_offset;
    char name[97];
    uint32_t power_on;
    uint32_t cards_present;
    uint32_t card_mask;
    uint64_t cards_offset;
    char product[1025];
};

// Writes one entry: head, payload and zero padding to a multiple of 4; 1 when every write completed.
int input_route_v3_put_entry(FILE* f, uint32_t tag, const void* payload, uint32_t length);
// Reads one identity text into an empty 128-byte destination; null or the reason.
const char* input_route_v3_text(FILE* f, uint32_t length, char dest[128]);
// Reads frame_count 12-byte records, merged into run-length steps (65,536 at most).
const char* input_dualshock_route_read_records_capacity(FILE* f, uint32_t frame_count, DualShockStep* steps,
                                                        uint32_t* step_count);
// The replay reader; arrays of 65,536 steps, 256 markers and 256 checkpoints.
// On failure header and replay are zero-filled and the reason is returned.
const char* input_route_v3_read_ex(FILE* f, InputRouteHeader* header, DualShockStep* steps, RouteMarker* markers,
                                   RouteCheckpoint* checkpoints, ReplayExtensions* replay);
// The route reader: any step array may be null (that record kind is then refused).
// Arrays hold 131,072 steps; markers go to the given array, checkpoints to the table.
const char* input_route_v3_read_impl_capacity(FILE* f, InputRouteHeader* header, DigitalStep* digital,
                                              DualShockStep* dual, TwoPadStep* two, RouteMarker* markers,
                                              uint32_t* marker_count, RouteCheckpoint* checkpoints,
                                              uint32_t* checkpoint_count);
// "PSXRTI1" (digital) and "PSXRTI2" (DualShock) files.
const char* input_route_v1_read(FILE* f, InputRouteHeader* header, DigitalStep* steps);
const char* input_route_v2_read(FILE* f, InputRouteHeader* header, DualShockStep* steps);

// The checkpoint of a machine: frame, cycle count, SHA-256 of the first 2 MiB
// of RAM and the FNV-1a 64-bit hash of each of its 512 pages.
void route_checkpoint_compute(RouteCheckpoint* out, uint32_t frame, uint64_t cycle, const uint8_t* ram);

}  // extern "C"

namespace route_file {
// 64 lowercase hexadecimal digits of a 32-byte digest.
std::string hex32(const uint8_t digest[32]);
}  // namespace route_file
