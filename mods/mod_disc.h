#pragma once
// The effective disc: the mounted image, plus sectors and audio tracks that
// plugins append while they activate, plus the plan's byte changes applied to
// every sector as it is read. The drive asks through the functions below;
// mods read and replace files of it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace PS1 {
class ISOReader;
}

extern "C" {

// One audio track to append: a resource's raw CD audio, or a copy of an image track.
struct PSXModCddaTrackSource {
    const char* resource;
    uint64_t offset;
    uint32_t sector_count;
    uint32_t disc_track;
};

int psx_mod_current_resource_bytes(const char* resource, const uint8_t** data, uint64_t* size);
int psx_mod_append_disc_extent(const char* resource, uint64_t offset, uint32_t sector_count, uint32_t* first_sector);
int psx_mod_append_cdda_tracks(const PSXModCddaTrackSource* entries, uint32_t count, uint32_t* starts,
                               uint32_t* lengths);

uint32_t mod_runtime_disc_extent_start(void);
uint32_t mod_runtime_disc_sector_count(uint32_t image_sectors);
int mod_runtime_read_disc_extent(uint32_t lba, int raw, uint8_t* buffer, uint32_t capacity);
uint32_t mod_runtime_cdda_track_count(void);
uint32_t mod_runtime_cdda_track_start(int track);
int mod_runtime_read_cdda_sector(uint32_t lba, uint8_t* buffer, uint32_t capacity, uint32_t* source_sector);
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);

int psx_mod_replace_disc_file(const char* path, const uint8_t* content, uint32_t size, uint32_t* lba);
int psx_mod_read_disc_file(const char* path, uint8_t* destination, uint32_t capacity, uint32_t* size);
int psx_mod_disc_file_extent(const char* path, uint32_t* lba, uint32_t* size);
int psx_mod_mounted_disc(void);

// The host's roster: the image now in the drive and its 1-based number; both null when one disc.
void mod_runtime_set_mounted_disc_resolver(const char* (*path)(void), int (*index)(void));

// Puts the functions above into the drive's disc access.
void mod_runtime_install_disc_services(void);
}

namespace LumivaneV4 {

// While one is alive on a thread, disc file reads of that thread reuse one reader.
class ModDiscReadSession {
public:
    ModDiscReadSession();
    ~ModDiscReadSession();
    ModDiscReadSession(const ModDiscReadSession&) = delete;
    ModDiscReadSession& operator=(const ModDiscReadSession&) = delete;
};

// The caller's reader opened on the image, or the session's cached one; null when it cannot open.
PS1::ISOReader* mod_disc_read_reader(const std::string& image, PS1::ISOReader& own);

// A file's whole sectors through the effective disc (size raised to a multiple of 2048).
bool mod_runtime_read_disc_file_sectors(const std::string& path, uint32_t max_size, std::vector<uint8_t>& out,
                                        uint32_t& lba, uint32_t& size, std::string* error);

}  // namespace LumivaneV4
