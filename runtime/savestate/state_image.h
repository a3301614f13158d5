#pragma once
// The machine state image "BXSP": the one serialised form of the whole
// machine. A 36-byte header, then section records (16-byte header and a raw or
// zlib-compressed payload) in the order of the section catalog. Saves and
// loads run on the emulation thread at safe points only.
#include <cstddef>
#include <cstdint>

struct CPUState;

namespace state_image {
constexpr uint32_t MAGIC = 0x50535842;  // "BXSP"
constexpr uint32_t VERSION = 17;
constexpr uint32_t VERSION_WITH_MODS = 18;  // carries the mods' snapshot (section 22)
constexpr uint32_t CODEGEN_HASH = 0x976CEF21;
constexpr uint32_t ABI_TAG = 37;
constexpr uint32_t CODEGEN_VERSION = 19;
constexpr uint32_t HEADER_BYTES = 36;
constexpr uint32_t SECTION_HEADER_BYTES = 16;
constexpr uint64_t MAX_BYTES = 0x4000000;  // images, section lengths and the sum of raw lengths
constexpr uint32_t MAX_SECTIONS = 256;
constexpr uint32_t FLAG_RAW = 0;
constexpr uint32_t FLAG_COMPRESSED = 1;
constexpr uint32_t COMPRESS_FROM = 256;  // smaller payloads are stored raw
constexpr int ZLIB_LEVEL = 1;
constexpr uint32_t COOKIE_BASE = 0x1217A2D9;
constexpr uint32_t COOKIE_8MB = 0x384D4252;
constexpr size_t PATH_MAX_CHARS = 1024;  // a temporary name this long is refused
constexpr uint32_t CPU_PC_OFFSET = 128;  // in section 1
}  // namespace state_image

extern "C" {

// Section ids of the catalog (the image's BootStateSectionHeader.id).
enum BootStateSectionId : uint32_t {
    BS_SEC_CPU = 1,
    BS_SEC_RAM = 2,
    BS_SEC_SCRATCHPAD = 3,
    BS_SEC_INTERRUPTS = 4,
    BS_SEC_TIMERS = 5,
    BS_SEC_CYCLES = 6,
    BS_SEC_GPU = 7,
    BS_SEC_VRAM = 8,
    BS_SEC_SPU = 9,
    BS_SEC_SPU_RAM = 10,
    BS_SEC_CDROM = 11,
    BS_SEC_DMA = 12,
    BS_SEC_SIO = 13,
    BS_SEC_DIRTY_BITMAP = 14,
    BS_SEC_MDEC = 15,
    BS_SEC_ICACHE = 16,
    BS_SEC_MOD_MEMORY = 17,
    BS_SEC_GAME_STARTED = 18,
    BS_SEC_CYCLE_SCALE = 19,
    BS_SEC_SPU_CD = 21,
    BS_SEC_MODS = 22,
    BS_SEC_CHECKPOINT = 23,
    BS_SEC_SCHEDULER = 24,
    BS_SEC_MEMORY_CONTROL = 26,
    BS_SEC_RASTER = 27,
    BS_SEC_SOURCE_GPU = 28,
    BS_SEC_SOURCE_TIMERS = 29,
    BS_SEC_SOURCE_DMA = 30,
    BS_SEC_IRQ_TIMING = 31,
    BS_SEC_PAD_INPUT = 32,  // the pad input sampled for the frame in progress (optional)
    BS_SEC_LAST = 32,
};

struct BootStateHeader {
    uint32_t magic, version, bios_checksum, entry_pc, codegen_hash, abi_tag, codegen_version, section_count,
        layout_cookie;
};

struct BootStateSectionHeader {
    uint32_t id;
    uint32_t flags;  // FLAG_RAW or FLAG_COMPRESSED
    uint64_t length;  // stored payload bytes
};

// Accepts or refuses the program counter a load restored (nonzero accepts).
typedef int (*BootStateResumeCheck)(uint32_t pc);

// Saving: 1 on success, 0 on failure.
int boot_state_save(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
// A compressed image in a new buffer the caller frees with free(); cleared on failure.
int boot_state_save_buffer(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                           size_t* out_len);
// The same without compression.
int boot_state_save_buffer_raw(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out,
                               size_t* out_len);
// A raw image into the caller's reusable malloc'd buffer (both empty or both
// set); the buffer may grow and is handed back either way.
int boot_state_capture_raw(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** buffer,
                           size_t* capacity, size_t* out_len);
int boot_state_replace_file(const char* from, const char* to);

// Checking and peeking.
int boot_state_check_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                            char* message, size_t message_size);
int boot_state_peek_cpu_pc_buffer(const uint8_t* image, size_t size, uint32_t* pc);
int boot_state_peek_cpu_pc(const char* path, uint32_t* pc);
uint32_t boot_state_layout_cookie(void);

// Loading: 1 when the image was applied and accepted. A refusal before the
// sections are applied leaves the machine as it stood.
int boot_state_load_checked(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
                            BootStateResumeCheck resume_ok);
int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu);
int boot_state_load_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu);
int boot_state_load_buffer_checked(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                                   CPUState* cpu, BootStateResumeCheck resume_ok);
int boot_state_load_buffer_quiet(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                                 CPUState* cpu);

// Whether images carry the raster section: the raster comparison clock or
// the reference GPU model runs.
int32_t boot_state_raster_section_active(void);

// Raw captures with VRAM row tracking on refresh a kept copy of VRAM row by
// row; the reset makes the next one copy it whole. The figures of the last capture.
void boot_state_vram_mirror_reset(void);
uint32_t boot_state_last_vram_dirty_rows(void);
int32_t boot_state_last_vram_incremental(void);

// The one-shot capture at game start.
void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
int boot_state_trigger_capture(CPUState* cpu);

}  // extern "C"
