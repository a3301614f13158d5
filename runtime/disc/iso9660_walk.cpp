/*
 * Finds and reads files in an ISO 9660 image. ReadFile and GetFileSize resolve a path through
 * FindFile, which searches the entries from ListFiles, and that passes directory extents to
 * ListFilesByLBA for record-by-record parsing. No listing is kept between calls, so a lookup
 * starts again from root_lba and root_size. Directories are matched in the root only, so a path
 * has at most one directory level.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/disc/disc_files.h"
#include "runtime/disc/disc_image_reader.h"

namespace PS1 {

namespace {

// Directory record fields (the little-endian halves of the both-endian ones).
constexpr uint32_t kRecLength = 0;
constexpr uint32_t kRecExtent = 2;
constexpr uint32_t kRecDataLength = 10;
constexpr uint32_t kRecFlags = 25;
constexpr uint32_t kRecNameLength = 32;
constexpr uint32_t kRecName = 33;
constexpr uint8_t kFlagDirectory = 0x02;
// Size of the fixed fields before the name; a record of exactly this length passes the check but
// has no name.
constexpr uint32_t kMinRecordBytes = 33;
// Far beyond any real directory; keeps a corrupt extent size from asking for gigabytes.
constexpr uint32_t kMaxDirectoryBytes = 16u << 20;

uint32_t Read733(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

// The caller must ensure that the whole record is readable, and ignore out on false, as some
// fields may already be set.
bool ISOReader::ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& out)
{
    const uint8_t length = record[kRecLength];
    if (length < kMinRecordBytes) return false;
    out.lba = Read733(record + kRecExtent);
    out.size = Read733(record + kRecDataLength);
    out.is_directory = (record[kRecFlags] & kFlagDirectory) != 0;
    // The identifier may not run past the record that holds it.
    const uint32_t name_len = std::min<uint32_t>(record[kRecNameLength], length - kRecName);
    if (name_len == 0) return false;
    const char* name = reinterpret_cast<const char*>(record + kRecName);
    // The one-byte identifiers 0 and 1 stand for the directory itself and its parent.
    if (name_len == 1 && (name[0] == 0x00 || name[0] == 0x01)) {
        out.name = name[0] == 0x00 ? "." : "..";
        return true;
    }
    // Cuts the version suffix, so "DATA.BIN;1" becomes "DATA.BIN".
    const void* semi = std::memchr(name, ';', name_len);
    out.name.assign(name, semi ? static_cast<const char*>(semi) - name : name_len);
    return true;
}

std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size)
{
    std::vector<ISOFileEntry> out;
    if (size == 0 || lba == 0 || !is_open || size > kMaxDirectoryBytes) return out;
    const uint64_t sectors = (static_cast<uint64_t>(size) + kCookedSectorBytes - 1) / kCookedSectorBytes;
    // Checked before allocating, so the buffer never exceeds the disc's own sector count.
    if (sectors > GetSectorCount()) return out;
    std::vector<uint8_t> buf(sectors * kCookedSectorBytes, 0);
    // One failed sector discards the whole listing.
    for (uint64_t i = 0; i < sectors; ++i)
        if (!ReadSector(static_cast<uint32_t>(lba + i), &buf[i * kCookedSectorBytes])) return {};

    uint64_t off = 0;
    while (off < size) {
        const uint8_t length = buf[off];
        // Records do not cross sectors, so a zero length is padding up to the next one; at a
        // sector's first byte it ends the directory.
        if (length == 0) {
            if (off % kCookedSectorBytes == 0) break;
            off = (off / kCookedSectorBytes + 1) * kCookedSectorBytes;
            continue;
        }
        if (off + length > buf.size()) break;
        ISOFileEntry e;
        if (ParseDirectoryRecord(&buf[off], e) && e.name != "." && e.name != "..") out.push_back(std::move(e));
        off += length;
    }
    return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& dir)
{
    if (!is_open) return {};
    std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba, root_size);
    if (dir.empty()) return root;
    const std::string want = ascii_upper(dir);
    // A directory recorded with size 0 is read as one sector, since ListFilesByLBA returns nothing
    // for size 0.
    for (const ISOFileEntry& e : root)
        if (e.is_directory && ascii_upper(e.name) == want) return ListFilesByLBA(e.lba, e.size ? e.size : kCookedSectorBytes);
    return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& out)
{
    if (!is_open) return false;
    size_t sep = path.find('/');
    // A backslash counts only when the path has no forward slash.
    if (sep == std::string::npos) sep = path.find('\\');
    std::string dir, name = path;
    if (sep != std::string::npos) {
        dir = path.substr(0, sep);
        name = path.substr(sep + 1);
    }
    const std::string want = ascii_upper(name);
    for (const ISOFileEntry& e : ListFiles(dir)) {
        if (ascii_upper(e.name) == want) {
            out = e;
            return true;
        }
    }
    return false;
}

// Returns the bytes copied, fewer than asked for if a sector read fails partway.
uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* dest, uint64_t max_bytes)
{
    ISOFileEntry e;
    if (!dest || !FindFile(path, e)) return 0;
    const uint64_t n = std::min<uint64_t>(e.size, max_bytes);
    // Sectors go through this buffer because the last piece may be shorter than a sector and dest
    // has room only for max_bytes.
    uint8_t sector[kCookedSectorBytes];
    uint64_t copied = 0;
    for (uint64_t i = 0; copied < n; ++i) {
        if (!ReadSector(static_cast<uint32_t>(e.lba + i), sector)) break;
        const uint64_t take = std::min<uint64_t>(kCookedSectorBytes, n - copied);
        std::memcpy(dest + copied, sector, take);
        copied += take;
    }
    return copied;
}

uint32_t ISOReader::GetFileSize(const std::string& path)
{
    ISOFileEntry e;
    return FindFile(path, e) ? e.size : 0;
}

}  // namespace PS1
