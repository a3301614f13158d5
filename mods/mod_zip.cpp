#include "mods/mod_zip.h"

#include <algorithm>

#include "mods/mod_inflate.h"
#include "mods/mod_values.h"
#include "runtime/bus/hash.h"

namespace LumivaneV4 {

namespace {

// Record signatures and the fields read of each record, as byte offsets.
namespace end_record {
constexpr uint32_t kSignature = 0x06054B50;
constexpr size_t kSize = 22;
constexpr size_t kEntryCount = 10;
constexpr size_t kDirectorySize = 12;
constexpr size_t kDirectoryOffset = 16;
constexpr size_t kSearchWindow = kSize + 65535;  // the record plus the longest comment
}  // namespace end_record

namespace central {
constexpr uint32_t kSignature = 0x02014B50;
constexpr size_t kSize = 46;
constexpr size_t kVersionMadeBy = 4;  // high byte: the host system that wrote the entry
constexpr size_t kFlags = 8;
constexpr size_t kMethod = 10;
constexpr size_t kCrc32 = 16;
constexpr size_t kCompressedSize = 20;
constexpr size_t kUncompressedSize = 24;
constexpr size_t kNameLength = 28;
constexpr size_t kExtraLength = 30;
constexpr size_t kCommentLength = 32;
constexpr size_t kExternalAttributes = 38;  // Unix hosts: the file mode in the high half
constexpr size_t kLocalHeaderOffset = 42;
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint8_t kHostUnix = 3;
constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeSymlink = 0120000;
}  // namespace central

namespace local {
constexpr uint32_t kSignature = 0x04034B50;
constexpr size_t kSize = 30;
constexpr size_t kNameLength = 26;
constexpr size_t kExtraLength = 28;
}  // namespace local

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A symbolic link stored by a Unix zip: its data is a path that could point
// anywhere, so it is never unpacked.
bool is_symlink_record(const uint8_t* r)
{
    return r[central::kVersionMadeBy + 1] == central::kHostUnix &&
           (le32(r + central::kExternalAttributes) >> 16 & central::kModeTypeMask) == central::kModeSymlink;
}

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// The end record nearest the end of the file, within the comment's reach.
bool find_end_record(std::span<const uint8_t> a, size_t& at)
{
    const size_t last = a.size() - end_record::kSize;
    const size_t lowest = a.size() > end_record::kSearchWindow ? a.size() - end_record::kSearchWindow : 0;
    for (size_t pos = last + 1; pos-- > lowest;)
        if (le32(&a[pos]) == end_record::kSignature) {
            at = pos;
            return true;
        }
    return false;
}

}  // namespace

bool zip_read_directory(std::span<const uint8_t> a, std::vector<ZipEntry>& entries, std::string* error)
{
    entries.clear();
    if (a.size() < end_record::kSize) return fail(error, "not a ZIP archive");
    size_t end_at = 0;
    if (!find_end_record(a, end_at)) return fail(error, "ZIP end record is missing");
    const uint8_t* end = &a[end_at];
    const uint32_t count = le16(end + end_record::kEntryCount);
    const uint64_t directory_size = le32(end + end_record::kDirectorySize);
    const uint64_t directory_offset = le32(end + end_record::kDirectoryOffset);
    if (count > kZipMaxEntries || directory_offset + directory_size > a.size())
        return fail(error, "ZIP central directory is invalid");
    if (count == 0) return fail(error, "archive root does not contain manifest.toml");

    uint64_t at = directory_offset, expanded = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + central::kSize > a.size() || le32(&a[at]) != central::kSignature)
            return fail(error, "ZIP entry record is invalid");
        const uint8_t* r = &a[at];
        if (le16(r + central::kFlags) & central::kFlagEncrypted)
            return fail(error, "encrypted ZIP entries are not supported");
        ZipEntry e;
        e.method = le16(r + central::kMethod);
        if (e.method != kMethodStored && e.method != kMethodDeflated)
            return fail(error, "ZIP compression method is not supported");
        const uint64_t name_length = le16(r + central::kNameLength);
        const uint64_t record_end =
            at + central::kSize + name_length + le16(r + central::kExtraLength) + le16(r + central::kCommentLength);
        if (record_end > a.size()) return fail(error, "ZIP entry name is truncated");
        e.crc32 = le32(r + central::kCrc32);
        e.compressed_size = le32(r + central::kCompressedSize);
        e.uncompressed_size = le32(r + central::kUncompressedSize);
        e.local_header_offset = le32(r + central::kLocalHeaderOffset);
        e.name.assign(reinterpret_cast<const char*>(r + central::kSize), name_length);
        std::replace(e.name.begin(), e.name.end(), '\\', '/');
        e.directory = !e.name.empty() && e.name.back() == '/';
        const std::string checked = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        if (!safe_archive_name(checked) || is_symlink_record(r)) return fail(error, "unsafe ZIP path: " + e.name);
        expanded += e.uncompressed_size;
        if (expanded > kZipExpandedLimit) return fail(error, "expanded archive exceeds the size limit");
        entries.push_back(std::move(e));
        at = record_end;
    }
    return true;
}

bool zip_entry_extract(std::span<const uint8_t> a, const ZipEntry& e, const InflateSink& sink, std::string* error)
{
    const uint64_t header = e.local_header_offset;
    if (header + local::kSize > a.size() || le32(&a[header]) != local::kSignature)
        return fail(error, "ZIP local entry is invalid");
    const uint64_t payload =
        header + local::kSize + le16(&a[header + local::kNameLength]) + le16(&a[header + local::kExtraLength]);
    if (payload + e.compressed_size > a.size()) return fail(error, "ZIP entry payload is invalid");
    const uint8_t* data = a.data() + payload;
    uint32_t crc = 0xFFFFFFFFu;
    bool refused = false;
    const InflateSink checked = [&](const uint8_t* bytes, size_t size) {
        crc = crc32_update(crc, bytes, size);
        refused = !sink(bytes, size);
        return !refused;
    };
    if (e.method == kMethodStored) {
        if (e.compressed_size != e.uncompressed_size) return fail(error, "stored ZIP entry has inconsistent size");
        for (size_t at = 0; at < e.compressed_size && !refused; at += kInflateChunkBytes)
            checked(data + at, std::min<size_t>(kInflateChunkBytes, e.compressed_size - at));
    } else if (!inflate_deflate(data, e.compressed_size, e.uncompressed_size, checked) && !refused) {
        return fail(error, "cannot inflate ZIP entry: " + e.name);
    }
    if (refused) return fail(error, "cannot extract archive entry: " + e.name);
    if (~crc != e.crc32) return fail(error, "ZIP entry checksum failed: " + e.name);
    return true;
}

}  // namespace LumivaneV4
