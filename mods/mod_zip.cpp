/*
 * Reads a ZIP archive through a ZipSource in pieces, so the whole archive is not held in memory.
 * The directory reader finds the end record in the archive's tail, walks the central records it
 * points to and fills the entry list. Extraction takes one of those entries, locates its data
 * through the local header and streams the bytes through a running CRC into the caller's sink.
 * Method, sizes and checksum come from the central directory, so the directory has to be read
 * first. Archive positions are summed in 64 bits, so adding 16-bit and 32-bit fields cannot wrap
 * before the comparison with the archive size.
 */
#include "mods/mod_zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "mods/mod_inflate.h"
#include "mods/mod_values.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"

namespace LumivaneV4 {

namespace {

// Record signatures and the fields read of each record, as byte offsets.
namespace end_record {
// Signatures are written as le32 returns them: the file bytes 50 4B 05 06 read as 0x06054B50.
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

// zip_read_directory refuses every other method, which lets zip_entry_extract treat anything not
// stored as deflated.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    // Each byte is widened before its shift; a top byte of 0x80 or more shifted by 24 as a plain
    // int would reach the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A symbolic link stored by a Unix zip: its data is a path that could point
// anywhere, so it is never unpacked.
bool is_symlink_record(const uint8_t* r)
{
    // The mode is trusted only when the host byte says Unix, since other hosts give these
    // attribute bits other meanings. Attributes 0xA1FF0000 shift down to mode 0120777, and the
    // type mask leaves 0120000, a link.
    return r[central::kVersionMadeBy + 1] == central::kHostUnix &&
           (le32(r + central::kExternalAttributes) >> 16 & central::kModeTypeMask) == central::kModeSymlink;
}

// Always returns false, so a caller can set the message and leave in one statement; a null `error`
// drops the message.
bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// The end record nearest the end of `tail`, the file's last bytes.
bool find_end_record(std::span<const uint8_t> tail, size_t& at)
{
    // Needs a tail of at least kSize bytes, which the caller's size check ensures, as the
    // subtraction is unsigned. The first position tried is size - 22, the last where a whole
    // record fits; a 22-byte tail gives just position 0.
    for (size_t pos = tail.size() - end_record::kSize + 1; pos-- > 0;)
        if (le32(&tail[pos]) == end_record::kSignature) {
            at = pos;
            return true;
        }
    return false;
}


}  // namespace

ZipFile::~ZipFile()
{
    if (fd >= 0) ::close(fd);
}

bool ZipFile::open(const std::filesystem::path& file, std::string* error)
{
    // Lets one object be opened again without leaking the earlier descriptor. `bytes` returns to 0
    // first and is set last, so after a failed open size() reports 0.
    if (fd >= 0) ::close(fd);
    bytes = 0;
    path = file.string();
    fd = psx::open_file_for_reading(file, false, nullptr);
    if (fd < 0) return fail(error, "cannot open " + path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return fail(error, "cannot read " + path);
    if (uint64_t(st.st_size) > kModFileReadLimit) return fail(error, "archive is too large");
    bytes = uint64_t(st.st_size);
    return true;
}

bool ZipFile::read(uint64_t offset, size_t length, uint8_t* out, std::string* error) const
{
    while (length > 0) {
        // pread takes its own offset and leaves the file position alone, which is why this method
        // can be const. It may return fewer bytes than asked, so the loop advances until `length`
        // reaches 0; a length of 0 succeeds at once.
        const ssize_t n = ::pread(fd, out, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        // Fewer bytes than the file had when it opened: it was cut meanwhile.
        if (n <= 0) return fail(error, "cannot read " + path);
        out += n;
        offset += uint64_t(n);
        length -= size_t(n);
    }
    return true;
}

bool zip_read_directory(const ZipSource& a, std::vector<ZipEntry>& entries, std::string* error)
{
    // After a failure the list may still hold the entries accepted before the bad record, so
    // callers must go by the return value.
    entries.clear();
    const uint64_t size = a.size();
    if (size < end_record::kSize) return fail(error, "not a ZIP archive");
    // For archives longer than 65557 bytes only that much of the end is read; shorter ones are
    // read whole.
    const uint64_t tail_at = size > end_record::kSearchWindow ? size - end_record::kSearchWindow : 0;
    std::vector<uint8_t> tail(size - tail_at);
    if (!a.read(tail_at, tail.size(), tail.data(), error)) return false;
    size_t end_at = 0;
    if (!find_end_record(tail, end_at)) return fail(error, "ZIP end record is missing");
    const uint8_t* end = &tail[end_at];
    const uint32_t count = le16(end + end_record::kEntryCount);
    const uint64_t directory_size = le32(end + end_record::kDirectorySize);
    const uint64_t directory_offset = le32(end + end_record::kDirectoryOffset);
    // The declared directory size serves only this bounds check; the loop below is driven by the
    // record count and tests each record against the archive size itself.
    if (count > kZipMaxEntries || directory_offset + directory_size > size)
        return fail(error, "ZIP central directory is invalid");
    if (count == 0) return fail(error, "archive root does not contain manifest.toml");

    uint64_t at = directory_offset, expanded = 0;
    uint8_t r[central::kSize];
    for (uint32_t i = 0; i < count; ++i) {
        if (at + central::kSize > size) return fail(error, "ZIP entry record is invalid");
        if (!a.read(at, central::kSize, r, error)) return false;
        if (le32(r) != central::kSignature) return fail(error, "ZIP entry record is invalid");
        if (le16(r + central::kFlags) & central::kFlagEncrypted)
            return fail(error, "encrypted ZIP entries are not supported");
        ZipEntry e;
        e.method = le16(r + central::kMethod);
        if (e.method != kMethodStored && e.method != kMethodDeflated)
            return fail(error, "ZIP compression method is not supported");
        const uint64_t name_length = le16(r + central::kNameLength);
        // The variable fields follow the fixed 46 bytes: a 13-byte name, 4 extra bytes and no
        // comment put the next record at at + 63.
        const uint64_t record_end =
            at + central::kSize + name_length + le16(r + central::kExtraLength) + le16(r + central::kCommentLength);
        if (record_end > size) return fail(error, "ZIP entry name is truncated");
        e.crc32 = le32(r + central::kCrc32);
        e.compressed_size = le32(r + central::kCompressedSize);
        e.uncompressed_size = le32(r + central::kUncompressedSize);
        e.local_header_offset = le32(r + central::kLocalHeaderOffset);
        e.name.resize(name_length);
        if (!a.read(at + central::kSize, name_length, reinterpret_cast<uint8_t*>(e.name.data()), error)) return false;
        // Separators are unified before the path check, so the name that is checked is the name
        // that is stored.
        std::replace(e.name.begin(), e.name.end(), '\\', '/');
        e.directory = !e.name.empty() && e.name.back() == '/';
        // The final '/' only marks a directory, so "data/" is checked as "data" while the entry
        // keeps the slash.
        const std::string checked = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        if (!safe_archive_name(checked) || is_symlink_record(r)) return fail(error, "unsafe ZIP path: " + e.name);
        // Adds up declared sizes only. Extraction holds each entry to its declared size, so the
        // limit also bounds what is later unpacked.
        expanded += e.uncompressed_size;
        if (expanded > kZipExpandedLimit) return fail(error, "expanded archive exceeds the size limit");
        entries.push_back(std::move(e));
        at = record_end;
    }
    return true;
}

bool zip_entry_extract(const ZipSource& a, const ZipEntry& e, const InflateSink& sink, ByteBuffer& payload,
                       std::string* error)
{
    const uint64_t header = e.local_header_offset;
    uint8_t h[local::kSize];
    if (header + local::kSize > a.size()) return fail(error, "ZIP local entry is invalid");
    if (!a.read(header, local::kSize, h, error)) return false;
    if (le32(h) != local::kSignature) return fail(error, "ZIP local entry is invalid");
    // The local header's own name and extra lengths are used because they can differ from the
    // central record's. A header at 100 with an 8-byte name and no extra field puts the data at
    // 138.
    const uint64_t start = header + local::kSize + le16(h + local::kNameLength) + le16(h + local::kExtraLength);
    if (start + e.compressed_size > a.size()) return fail(error, "ZIP entry payload is invalid");
    uint32_t crc = 0xFFFFFFFFu;
    bool refused = false;
    // Wraps the caller's sink so that both methods share one checksum, and remembers a refusal so
    // it can be told apart from damaged data afterwards.
    const InflateSink checked = [&](const uint8_t* bytes, size_t size) {
        crc = crc32_update(crc, bytes, size);
        refused = !sink(bytes, size);
        return !refused;
    };
    if (e.method == kMethodStored) {
        if (e.compressed_size != e.uncompressed_size) return fail(error, "stored ZIP entry has inconsistent size");
        payload.resize(kInflateInputBytes);
        // A refusal by the sink ends the loop through `refused`, as the result of `checked` is not
        // looked at here.
        for (size_t at = 0; at < e.compressed_size && !refused; at += kInflateInputBytes) {
            const size_t n = std::min<size_t>(kInflateInputBytes, e.compressed_size - at);
            if (!a.read(start + at, n, payload.data(), error)) return false;
            checked(payload.data(), n);
        }
    } else {
        uint64_t taken = 0;
        std::string unread;
        const InflateSource source = [&](uint8_t* out, size_t capacity, size_t& got) {
            // Never reads past this entry's compressed bytes; once they are used up it succeeds
            // with `got` at 0.
            got = size_t(std::min<uint64_t>(capacity, e.compressed_size - taken));
            if (got && !a.read(start + taken, got, out, &unread)) return false;
            taken += got;
            return true;
        };
        // A refusal is left for the check below. Otherwise `unread` holds the source's message if
        // a read failed, and being empty means the compressed data itself was at fault.
        if (!inflate_deflate(source, e.uncompressed_size, checked, payload) && !refused)
            return fail(error, unread.empty() ? "cannot inflate ZIP entry: " + e.name : unread);
    }
    if (refused) return fail(error, "cannot extract archive entry: " + e.name);
    // The CRC is known only after the sink has taken all the bytes, so a mismatch here means the
    // caller must discard what it received.
    if (~crc != e.crc32) return fail(error, "ZIP entry checksum failed: " + e.name);
    return true;
}

bool zip_archive_crc32(const ZipSource& a, ByteBuffer& scratch, uint32_t& crc, std::string* error)
{
    // Same start value and final inversion as for an entry; an empty source skips the loop and
    // gives 0. `crc` is written only on success.
    uint32_t running = 0xFFFFFFFFu;
    scratch.resize(kInflateInputBytes);
    for (uint64_t at = 0; at < a.size();) {
        const size_t n = size_t(std::min<uint64_t>(kInflateInputBytes, a.size() - at));
        if (!a.read(at, n, scratch.data(), error)) return false;
        running = crc32_update(running, scratch.data(), n);
        at += n;
    }
    crc = ~running;
    return true;
}

}  // namespace LumivaneV4
