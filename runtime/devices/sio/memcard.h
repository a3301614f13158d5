#pragma once
// The two memory cards as files: 128 KiB images held in memory, bound to
// "card1.mcd" and "card2.mcd" (or paths the player chose), created formatted
// when missing, and written back through a temporary file, a flush to disk and
// a rename after every frame the guest writes. An optional extension tail
// after the image is interpreted by a codec pair that mods may install.
#include <cstdint>

extern "C" {

constexpr uint32_t MEMCARD_BYTES = 131072;
constexpr uint32_t MEMCARD_FRAMES = 1024;
constexpr uint32_t MEMCARD_FRAME_BYTES = 128;
constexpr uint32_t MEMCARD_PATH_MAX = 512;  // including the terminating NUL
constexpr uint32_t MEMCARD_DIR_ENTRIES = 15;

struct MemcardSlot {
    uint8_t image[MEMCARD_BYTES];
    char path[MEMCARD_PATH_MAX];  // empty: not bound
    uint32_t present;             // the guest sees a card
    uint32_t dirty;               // changed since the last successful flush
    uint8_t* ext_tail;            // owned
    uint32_t ext_len;
    uint32_t ext_tail_error;      // the tail was unreadable: never rewrite the file
    uint32_t ext_codec_failed;    // the codec could not load this image
    int32_t last_flush_result;    // 0 written, -1 failed, -2 refused
};

struct MemcardInitOptions {
    const char* card1_path;  // null or empty: "card1.mcd" in the folder
    int32_t card1_enabled;
    const char* card2_path;
    int32_t card2_enabled;
};

struct MemcardSummary {
    int32_t exists;
    int32_t valid;
    int32_t used;
    int32_t total;
    uint8_t in_use[MEMCARD_DIR_ENTRIES];
    int64_t mtime;
    uint64_t size;
};

// Codec callbacks: (slot, image, tail or output buffer, length or capacity).
// Load: negative marks the card as not writable. Save: the tail length to
// write (0..131072); anything else refuses the flush.
typedef int32_t (*MemcardExtensionFn)(int32_t slot, uint8_t* image, uint8_t* tail, uint32_t length);

int32_t memcard_init_slots(const char* folder, const MemcardInitOptions* options);
int32_t memcard_init(const char* folder);
void memcard_format(uint8_t* image);
int32_t memcard_format_file(const char* path);
int32_t memcard_is_present(int32_t slot);
int32_t memcard_read_sector(int32_t slot, int32_t frame, uint8_t* out);
int32_t memcard_write_sector(int32_t slot, int32_t frame, const uint8_t* in);
void memcard_flush(int32_t slot);
void memcard_flush_all(void);
int32_t memcard_last_flush_result(int32_t slot);
int32_t memcard_export_raw(int32_t slot, uint8_t* out);
int32_t memcard_import_raw(int32_t slot, const uint8_t* in);
int32_t memcard_debug_info(int32_t slot, const MemcardSlot** record, uint8_t* first_two, uint32_t* present,
                           uint32_t* dirty);
int32_t memcard_debug_read_buffer(int32_t slot, uint32_t offset, uint32_t size, uint8_t* out);
int32_t memcard_summary_path(const char* path, MemcardSummary* summary);
void memcard_set_extension_codec(MemcardExtensionFn load, MemcardExtensionFn save);
int32_t memcard_extension_codec_active(void);
int32_t memcard_replay_supported(void);
// cards: card 1 image then card 2 image; mask bit 0/1: card 1/2 present.
int32_t memcard_replay_begin(const uint8_t* cards, uint32_t mask);
void memcard_replay_end(void);
int32_t memcard_rebind_dir(const char* folder);
int32_t memcard_rebind_paths(const char* path1, const char* path2);
int32_t memcard_rebind_path(int32_t slot, const char* path);
int32_t memcard_reload_bound(void);
// Creates a folder and its parents; -1 for a path too long to handle.
int32_t ensure_dir(const char* path);

}  // extern "C"
