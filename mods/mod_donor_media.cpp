/*
 * Loads a donor disc, file or cartridge image into memory in one normalised layout and looks up
 * files inside the Mode 2 form. load_mod_media picks a loader by format; the loaders throw on a
 * mismatch, and it turns that into false and a message. Bytes are published only after their size
 * and SHA-256 agree with the declared values. ModMode2Disc then works on such bytes without owning
 * them, walking ISO 9660 directories from the root record to an entry whose sectors lie inside the
 * buffer.
 */
#include "mods/mod_donor_media.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "mods/mod_values.h"
#include "platform/file_read.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc_image_reader.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

constexpr uint64_t kStoredSectorBytes = 2336;  // raw sector bytes 16..2351
constexpr uint64_t kUserBytes = 2048;
// The largest Mode 2 donor in bytes: 450000 times 2336 is 1051200000. Other formats share the 512
// MiB limit below.
constexpr uint64_t kMode2Limit = 450000 * kStoredSectorBytes;
constexpr uint64_t kMediaLimit = 512ull << 20;
constexpr uint64_t kN64Min = 64;
constexpr uint64_t kN64Max = 64ull << 20;
constexpr uint32_t kVolumeDescriptorLba = 16;
// The volume descriptor sits in sector 16, so an image needs at least sectors 0 to 16 before it
// can be read.
constexpr uint32_t kMinSectors = 17;
// 16 MiB, applied to each directory that is searched and to each file that ModMode2Disc::read
// copies.
constexpr uint64_t kDonorFileLimit = 16777216;

// The subheader follows the raw sector's header.
constexpr size_t kRawSubheader = PS1::kCdMode1DataOffset;
// Stored Mode 2 sector: subheader twice, then user data.
constexpr size_t kStoredSubmode = 2;
constexpr size_t kStoredUser = 8;
// A Form 2 sector carries a longer payload with weaker protection and is no home for 2048-byte
// file system data, so lookups and reads stop at one.
constexpr uint8_t kSubmodeForm2 = 0x20;

// Primary volume descriptor fields.
constexpr size_t kPvdSpaceLe = 80;
constexpr size_t kPvdSpaceBe = 84;
constexpr size_t kPvdBlockSize = 128;
constexpr size_t kPvdRootRecord = 156;
// The block size 2048 in both byte orders: 00 08 little-endian, then 08 00 big-endian.
constexpr uint8_t kBlockSize2048[4] = {0x00, 0x08, 0x08, 0x00};

// Directory record fields.
constexpr size_t kDirLbaLe = 2, kDirLbaBe = 6, kDirSizeLe = 10, kDirSizeBe = 14, kDirFlags = 25, kDirNameLen = 32,
                 kDirName = 33, kDirMinRecord = 34;
constexpr uint8_t kDirFlagDirectory = 0x02;

// Carries a rejection message out of the loaders. Deriving from runtime_error lets the single
// catch in load_mod_media handle it together with library exceptions such as a failed allocation.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const char* message)
{
    throw Failure(message);
}

// The top byte is cast before the shift, since shifting a promoted int by 24 could reach the sign
// bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool volume_descriptor_head(const uint8_t* user)
{
    return user[0] == 1 && std::memcmp(user + 1, "CD001", 5) == 0 && user[6] == 1;
}

// The loaders store sector n at n times the sector size, which only matches the disc's addresses
// when track 1 is data and starts at 0.
bool data_track_at_zero(const PS1::ISOReader& reader)
{
    return reader.TrackCount() >= 1 && !reader.TrackIsAudio(1) && reader.TrackStartLBA(1) == 0;
}

// Keeps 2336 bytes of each sector, so 1000 sectors must be declared as 2336000 bytes. The size is
// compared before the buffer is allocated.
std::vector<uint8_t> load_mode2(const std::string& path, uint64_t size)
{
    PS1::ISOReader reader;
    if (!reader.Open(path)) fail("cannot open Mode-2 donor disc");
    const uint32_t sectors = reader.GetSectorCount();
    if (!data_track_at_zero(reader) || sectors < kMinSectors || uint64_t(sectors) * kStoredSectorBytes != size)
        fail("Mode-2 donor data-track size does not match");
    std::vector<uint8_t> out(size);
    uint8_t raw[PS1::kRawSectorBytes];
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        // Three conditions make a sector usable: it can be read raw, its header says Mode 2, and
        // both copies of its subheader agree.
        if (!reader.ReadRawSector(lba, raw) || raw[PS1::kCdHeaderModeByte] != 2 ||
            std::memcmp(raw + kRawSubheader, raw + kRawSubheader + 4, 4) != 0)
            fail("donor requires raw Mode-2 sectors (BIN/CUE or raw ISO); cooked ISO loses XA media");
        std::memcpy(out.data() + lba * kStoredSectorBytes, raw + kRawSubheader, kStoredSectorBytes);
    }
    const uint8_t* pvd = out.data() + kVolumeDescriptorLba * kStoredSectorBytes + kStoredUser;
    // ISO 9660 stores the volume size in both byte orders, and the two must match. The volume may
    // claim more sectors than the image has, but not fewer.
    const uint32_t space = le32(pvd + kPvdSpaceLe);
    if (!volume_descriptor_head(pvd) || space != be32(pvd + kPvdSpaceBe) || space < sectors ||
        std::memcmp(pvd + kPvdBlockSize, kBlockSize2048, 4) != 0)
        fail("Mode-2 donor has an invalid ISO9660 volume");
    return out;
}

// Prefers the raw sector, whose mode byte tells where the 2048 user bytes start: 16 for Mode 1, 24
// for Mode 2. If no raw sector can be read, it falls back to the reader's cooked read.
void read_user_sector(PS1::ISOReader& reader, uint32_t lba, uint8_t* dest)
{
    uint8_t raw[PS1::kRawSectorBytes];
    if (reader.ReadRawSector(lba, raw)) {
        const uint8_t mode = raw[PS1::kCdHeaderModeByte];
        if (mode != 1 && mode != 2) fail("donor volume contains a non-data sector");
        std::memcpy(dest, raw + (mode == 1 ? PS1::kCdMode1DataOffset : PS1::kCdMode2DataOffset), kUserBytes);
        return;
    }
    if (!reader.ReadSector(lba, dest)) fail("cannot read donor volume sector");
}

// Keeps only user data, so 1000 sectors must be declared as 2048000 bytes. Unlike load_mode2 it
// accepts Mode 1 and cooked images.
std::vector<uint8_t> load_disc(const std::string& path, uint64_t size)
{
    PS1::ISOReader reader;
    if (!reader.Open(path)) fail("cannot open donor disc");
    uint8_t pvd[kUserBytes];
    read_user_sector(reader, kVolumeDescriptorLba, pvd);
    if (!volume_descriptor_head(pvd) || std::memcmp(pvd + kPvdBlockSize, kBlockSize2048, 4) != 0)
        fail("donor disc is not a 2048-byte ISO9660 volume");
    const uint32_t sectors = reader.GetSectorCount();
    const uint32_t space = le32(pvd + kPvdSpaceLe);
    if (!data_track_at_zero(reader) || space != be32(pvd + kPvdSpaceBe) || space < sectors || sectors < kMinSectors ||
        uint64_t(sectors) * kUserBytes != size)
        fail("donor data-track size does not match");
    std::vector<uint8_t> out(size);
    for (uint32_t lba = 0; lba < sectors; ++lba) read_user_sector(reader, lba, out.data() + lba * kUserBytes);
    return out;
}

std::vector<uint8_t> load_file(const std::string& path, uint64_t size, bool n64)
{
    std::error_code ec;
    const uint64_t on_disk = fs::file_size(path, ec);
    if (ec) throw Failure(ec.message());
    if (on_disk != size) fail("donor file size does not match");
    // A multiple of 4 is required so that the 2-byte and 4-byte swaps below never run past the
    // end.
    if (n64 && (size < kN64Min || size > kN64Max || size % 4)) fail("invalid N64 ROM size");
    if (psx::check_readable_file(path, false, nullptr) != psx::FileReadStatus::Ok)
        fail("cannot read complete donor file");
    std::vector<uint8_t> out(size);
    std::ifstream in(path, std::ios::binary);
    // The peek makes sure the file ends exactly here, in case it grew after its size was taken.
    if (!in.read(reinterpret_cast<char*>(out.data()), std::streamsize(size)) || in.peek() != EOF)
        fail("cannot read complete donor file");
    if (!n64) return out;
    // Cartridge dumps come big-endian (z64), 16-bit swapped (v64) or 32-bit swapped (n64).
    static const uint8_t big[4] = {0x80, 0x37, 0x12, 0x40}, swapped16[4] = {0x37, 0x80, 0x40, 0x12},
                         swapped32[4] = {0x40, 0x12, 0x37, 0x80};
    // The first four bytes reveal the byte order. 37 80 40 12 becomes 80 37 12 40 by swapping
    // pairs, and 40 12 37 80 becomes the same by reversing each group of four.
    if (std::memcmp(out.data(), big, 4) == 0) return out;
    if (std::memcmp(out.data(), swapped16, 4) == 0) {
        for (size_t i = 0; i < out.size(); i += 2) std::swap(out[i], out[i + 1]);
        return out;
    }
    if (std::memcmp(out.data(), swapped32, 4) == 0) {
        for (size_t i = 0; i < out.size(); i += 4) std::reverse(out.begin() + i, out.begin() + i + 4);
        return out;
    }
    fail("unrecognized N64 ROM byte order");
}

}  // namespace

bool load_mod_media(const std::string& path, const std::string& format, uint64_t size, const std::string& sha256,
                    ModMediaBytes& out, std::string* error)
{
    out.reset();
    if (error) error->clear();
    try {
        const uint64_t limit = format == "psx-mode2" ? kMode2Limit : kMediaLimit;
        if (size < 1 || size > limit || !valid_sha256_text(sha256)) fail("invalid donor size or SHA-256");
        std::vector<uint8_t> bytes;
        if (format == "psx-mode2")
            bytes = load_mode2(path, size);
        else if (format == "psx-disc")
            bytes = load_disc(path, size);
        else if (format == "file" || format == "n64-rom")
            bytes = load_file(path, size, format == "n64-rom");
        else
            fail("unsupported donor media format");
        // The hash covers the normalised bytes, not the file as stored, so one declared SHA-256
        // fits a cartridge dump in any of the three byte orders.
        if (fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != sha256)
            fail("donor SHA-256 does not match");
        // Assigned only after the last check; on a failure the caller's pointer stays empty from
        // the reset at the top.
        out = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

namespace {

struct DirEntry {
    uint32_t lba = 0;
    uint32_t size = 0;
    bool directory = false;
};

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// Rounds the size up to whole sectors, so 2049 bytes count as two. The arithmetic is 64-bit
// because both fields come from the disc and may hold any value.
bool sectors_inside(const ModMode2Disc& disc, const DirEntry& e)
{
    const uint64_t count = (uint64_t(e.size) + kUserBytes - 1) / kUserBytes;
    return (uint64_t(e.lba) + count) * kStoredSectorBytes <= disc.size;
}

// Expects an upper-case name and a directory that already passed sectors_inside; the sector reads
// below have no bounds check of their own.
bool find_in_directory(const ModMode2Disc& disc, const DirEntry& dir, const std::string& name, DirEntry& out)
{
    uint64_t remaining = dir.size;
    for (uint32_t lba = dir.lba; remaining > 0; ++lba) {
        const uint8_t* stored = disc.data + uint64_t(lba) * kStoredSectorBytes;
        if (stored[kStoredSubmode] & kSubmodeForm2) return false;
        const uint8_t* user = stored + kStoredUser;
        // The directory bytes that count in this sector: a size of 3000 gives 2048 and then 952.
        const uint64_t valid = std::min<uint64_t>(remaining, kUserBytes);
        remaining -= valid;
        for (uint64_t pos = 0; pos < valid;) {
            const uint8_t length = user[pos];
            // Records do not cross sectors, so a zero length marks unused space up to the sector's
            // end and the search goes on in the next one.
            if (length == 0) break;
            if (length < kDirMinRecord || pos + length > valid) return false;
            const uint8_t* r = user + pos;
            const uint8_t name_length = r[kDirNameLen];
            if (kDirName + name_length > length) return false;
            std::string entry(reinterpret_cast<const char*>(r + kDirName), name_length);
            if (const size_t semi = entry.find(';'); semi != std::string::npos) entry.resize(semi);
            if (upper(entry) == name) {
                // Address and size are stored in both byte orders; a matching name whose copies
                // disagree ends the search as a failure.
                if (le32(r + kDirLbaLe) != be32(r + kDirLbaBe) || le32(r + kDirSizeLe) != be32(r + kDirSizeBe))
                    return false;
                out = {le32(r + kDirLbaLe), le32(r + kDirSizeLe), (r[kDirFlags] & kDirFlagDirectory) != 0};
                return true;
            }
            pos += length;
        }
    }
    return false;
}

}  // namespace

bool ModMode2Disc::find(const std::string& path, uint32_t& lba, uint32_t& file_size) const
{
    lba = file_size = 0;
    if (!data || size < kMinSectors * kStoredSectorBytes || size % kStoredSectorBytes) return false;
    const uint8_t* pvd = data + kVolumeDescriptorLba * kStoredSectorBytes + kStoredUser;
    if (!volume_descriptor_head(pvd)) return false;
    // The root has no parent entry to look up; its directory record is embedded in the volume
    // descriptor at byte 156.
    DirEntry current{le32(pvd + kPvdRootRecord + kDirLbaLe), le32(pvd + kPvdRootRecord + kDirSizeLe), true};
    size_t start = 0;
    // Each pass resolves one component inside the current entry. For DATA\A.BIN;1 the first pass
    // moves to the directory DATA, the second drops the version suffix and finds A.BIN.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (const size_t semi = component.find(';'); semi != std::string::npos) component.resize(semi);
        start = end + 1;
        // Leading, doubled and trailing separators yield empty components, which are skipped.
        if (component.empty()) continue;
        if (component == "." || component == "..") return false;
        // This is the check find_in_directory relies on, so it has to be repeated before each
        // descent.
        if (!current.directory || current.size < 1 || current.size > kDonorFileLimit || !sectors_inside(*this, current))
            return false;
        DirEntry next;
        if (!find_in_directory(*this, current, upper(component), next)) return false;
        current = next;
    }
    if (current.directory || current.size == 0 || !sectors_inside(*this, current)) return false;
    lba = current.lba;
    file_size = current.size;
    return true;
}

bool ModMode2Disc::read(const std::string& path, std::vector<uint8_t>& out) const
{
    out.clear();
    uint32_t lba = 0, file_size = 0;
    if (!find(path, lba, file_size) || file_size > kDonorFileLimit) return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(file_size);
    // The sector range was checked by find, so the loop can step through it directly. A file of
    // 5000 bytes takes 2048, 2048 and 904.
    for (uint64_t copied = 0; copied < file_size; ++lba) {
        const uint8_t* stored = data + uint64_t(lba) * kStoredSectorBytes;
        if (stored[kStoredSubmode] & kSubmodeForm2) return false;
        const uint64_t n = std::min<uint64_t>(file_size - copied, kUserBytes);
        bytes.insert(bytes.end(), stored + kStoredUser, stored + kStoredUser + n);
        copied += n;
    }
    // Handed over only when complete, so a Form 2 sector midway leaves the output empty.
    out = std::move(bytes);
    return true;
}

}  // namespace LumivaneV4
