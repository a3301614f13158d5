#pragma once
// Save-state slot files: one state image per slot in a per-BIOS folder under
// the save-state root, named by entry PC, disc and mod content plan, with a
// thumbnail and the replacement textures' residency beside it. Slots 0..11
// are numbered, slot 12 is the quick slot.
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace savestate_slots {
constexpr int32_t QUICK_SLOT = 12;
constexpr int32_t MAX_DISCS = 8;
constexpr size_t PATH_CHARS = 512;
constexpr uint32_t THUMB_MAGIC = 0x48545350;  // "PSTH"
constexpr int32_t THUMB_WIDTH = 128;
constexpr int32_t THUMB_HEIGHT = 96;
constexpr size_t MAX_SLOT_BYTES = 16u << 20;
constexpr size_t MAX_RESIDENCY_BYTES = 64u << 20;
constexpr const char* MIGRATION_MARKER = ".pst_bios_isolated";
}  // namespace savestate_slots

extern "C" {

// Sets the integrity stamp (BIOS checksum, entry PC) given to every image; with
// a root, sets up the per-BIOS folder, moving older flat-layout files into it
// once. Without a root, slot files lie in the working folder.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
int32_t savestate_configured(void);
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc);

void savestate_set_disc_scope(int32_t disc);
int32_t savestate_disc_scope(void);
void savestate_set_disc_roster(const int32_t* discs, int32_t count);
// After another disc of the set was mounted; drops the rewind history.
int32_t savestate_note_disc_mounted(int32_t disc);
// The mods' content plan digest (64 lower-case hex digits), null or "" for none;
// anything else makes the scope invalid. Returns the validity.
int32_t savestate_set_content_scope(const char* digest);
int32_t savestate_content_scope_valid(void);
void savestate_set_title_blocked(int32_t flag);
int32_t savestate_title_blocked(void);

// The file of a slot for a disc (0: single-disc) with an extension ("pst",
// "thumb", "hdres"); 0 with an empty name when it cannot be formed.
int32_t slot_file_path(int32_t slot, int32_t disc, const char* ext, char* buffer, size_t size);
int32_t savestate_slot_path(int32_t slot, char* buffer, size_t size);
int32_t savestate_slot_disc(int32_t slot);
int32_t savestate_slot_exists(int32_t slot);
int32_t savestate_slot_mtime(int32_t slot, std::time_t* mtime);

// Thumbnails: 128 x 96 pixels 0xAARRGGBB.
void savestate_render_thumb(uint32_t* pixels);
int32_t savestate_capture_thumb(int32_t slot);
int32_t savestate_read_thumb(int32_t slot, uint32_t* pixels, int32_t width, int32_t height);

int32_t savestate_read_slot(int32_t slot, uint8_t** image, size_t* size);
int32_t savestate_write_slot(int32_t slot, const uint8_t* image, size_t size);
int32_t savestate_slot_compatible(int32_t slot, char* message, size_t message_size);
int32_t state_file_header_ok(const char* path);
int32_t savestate_write_hd_residency(int32_t slot);
int32_t savestate_read_hd_residency(int32_t slot);

}  // extern "C"
