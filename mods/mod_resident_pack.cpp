/*
 * Stores resident packs in memory and converts them to and from a checked file format. add_blob
 * collects contents and merges equal ones by digest, index_lba then sorts the files by sector, and
 * resident_pack_image lays out header, tables and data for writing. read_resident_pack reverses
 * that and returns null for a file that does not fit the key or fails a check. A pack keeps its
 * contents either in one block or in a buffer per blob; offsets are counted the same way in both,
 * so the file layout does not depend on it.
 */
#include "mods/mod_resident_pack.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "mods/mod_values.h"
#include "platform/file_read.h"
#include "runtime/bus/hash.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

constexpr char MAGIC[8] = {'P', 'S', 'X', 'R', 'E', 'S', '0', '1'};
// Sizes as stored in the file. The header is 8 bytes of magic, four 32-bit numbers, the 32-byte
// key and the 64-bit data size, together 64. The reader steps through the tables with these sizes,
// so they must follow what resident_pack_image writes.
constexpr size_t HEADER_BYTES = 64, FILE_BYTES = 20, DERIVED_BYTES = 28, BLOB_BYTES = 48, DIGEST_BYTES = 32;

// Lowest byte first whatever the host's byte order: 0x0102 is written as 02 01 00 00.
void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}
void put64(std::string& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) out.push_back(char(v >> (8 * i)));
}
// The top byte is widened to unsigned before the shift, since a value of 0x80 or more would not
// fit a signed int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t(get32(p + 4)) << 32; }

// Rounds up to a multiple of 16: 17 becomes 32, and 16 stays 16.
uint64_t align16(uint64_t v) { return (v + 15) & ~uint64_t(15); }

}  // namespace

uint64_t resident_data_size(const PSXResidentPack& pack)
{
    return pack.separate ? pack.total_bytes : pack.data.size();
}

const uint8_t* resident_blob_bytes(const PSXResidentPack& pack, uint32_t blob)
{
    if (blob >= pack.blobs.size()) return nullptr;
    return pack.separate ? pack.blob_buffers[blob].data() : pack.data.data() + pack.blobs[blob].offset;
}

// Returns the index of the blob holding these bytes, adding one only for new content. A digest
// passed in is taken as that of the bytes and not computed again; buffer, if given, must hold the
// same bytes.
uint32_t add_blob(PSXResidentSink& sink, const uint8_t* bytes, uint32_t size, const uint8_t* digest,
                  std::vector<uint8_t>* buffer)
{
    ResidentKey key;
    if (digest) std::memcpy(key.data(), digest, key.size());
    else psx_sha256_compute(bytes, size, key.data());
    if (auto found = sink.digests.find(key); found != sink.digests.end()) return found->second;
    PSXResidentPack& pack = *sink.pack;
    // Offsets are assigned even when blobs have separate buffers, because they fix the place in
    // the file. After a first blob of 20 bytes the next starts at 32.
    const uint64_t offset = align16(resident_data_size(pack));
    // Checked before the pack is touched, so the exception leaves it unchanged.
    if (offset + size > RESIDENT_PACK_LIMIT) throw std::runtime_error("pack size limit");
    if (pack.separate) {
        if (buffer) pack.blob_buffers.push_back(std::move(*buffer));
        else pack.blob_buffers.emplace_back(bytes, bytes + size);
        pack.total_bytes = offset + size;
    } else {
        // Fills the gap up to the aligned offset with zeros.
        pack.data.resize(offset);
        pack.data.insert(pack.data.end(), bytes, bytes + size);
    }
    PSXResidentPack::Blob blob;
    blob.offset = offset;
    blob.size = size;
    std::memcpy(blob.sha256, key.data(), key.size());
    pack.blobs.push_back(blob);
    const uint32_t index = uint32_t(pack.blobs.size() - 1);
    sink.digests.emplace(key, index);
    return index;
}

void index_lba(PSXResidentPack& pack)
{
    pack.lba_index.resize(pack.files.size());
    for (uint32_t i = 0; i < pack.lba_index.size(); ++i) pack.lba_index[i] = i;
    std::sort(pack.lba_index.begin(), pack.lba_index.end(),
              [&](uint32_t a, uint32_t b) { return pack.files[a].lba < pack.files[b].lba; });
    // Counts each file not marked stock, which includes those that had no digest to compare with.
    pack.modified = uint32_t(std::count_if(pack.files.begin(), pack.files.end(),
                                           [](const PSXResidentPack::FileRec& f) { return f.stock == 0; }));
}

// The result borrows the blob contents, so the pack must outlive it and stay unchanged meanwhile.
ResidentPackImage resident_pack_image(const PSXResidentPack& pack, const ResidentKey& key)
{
    ResidentPackImage image;
    std::string& t = image.tables;
    t.append(MAGIC, sizeof MAGIC);
    put32(t, 1);
    put32(t, uint32_t(pack.files.size()));
    put32(t, uint32_t(pack.derived.size()));
    put32(t, uint32_t(pack.blobs.size()));
    t.append(reinterpret_cast<const char*>(key.data()), key.size());
    put64(t, resident_data_size(pack));
    for (const PSXResidentPack::FileRec& f : pack.files)
        for (uint32_t v : {f.lba, f.size, f.stored, f.stock, f.blob}) put32(t, v);
    for (const PSXResidentPack::DerivedRec& d : pack.derived) {
        put32(t, d.file);
        put32(t, uint32_t(d.kind));
        t.append(reinterpret_cast<const char*>(d.key), sizeof d.key);
        put32(t, d.blob);
    }
    for (const PSXResidentPack::Blob& b : pack.blobs) {
        put64(t, b.offset);
        put32(t, b.size);
        // Filler that brings the entry to 48 bytes; the reader skips it.
        put32(t, 0);
        t.append(reinterpret_cast<const char*>(b.sha256), sizeof b.sha256);
    }
    // Covers header and tables only; the contents are covered by the digest in each blob entry.
    uint8_t digest[32];
    psx_sha256_compute(t.data(), t.size(), digest);
    t.append(reinterpret_cast<const char*>(digest), sizeof digest);
    if (!pack.separate) {
        image.data.emplace_back(reinterpret_cast<const char*>(pack.data.data()), pack.data.size());
        return image;
    }
    static constexpr char zeros[16] = {};
    uint64_t end = 0;
    for (size_t i = 0; i < pack.blobs.size(); ++i) {
        const PSXResidentPack::Blob& b = pack.blobs[i];
        // Writes the alignment gap, at most 15 zeros. Blobs at 0 with 20 bytes and at 32 need 12.
        if (b.offset > end) image.data.emplace_back(zeros, size_t(b.offset - end));
        if (b.size) image.data.emplace_back(reinterpret_cast<const char*>(pack.blob_buffers[i].data()), b.size);
        end = b.offset + b.size;
    }
    return image;
}

std::unique_ptr<PSXResidentPack> read_resident_pack(const fs::path& path, const ResidentKey& key,
                                                    uint32_t file_count)
{
    std::error_code ec;
    const uint64_t file_size = fs::file_size(path, ec);
    if (ec) return nullptr;
    if (file_size < HEADER_BYTES || file_size > RESIDENT_PACK_LIMIT) return nullptr;
    if (psx::check_readable_file(path, false, nullptr) != psx::FileReadStatus::Ok)
        return nullptr;
    std::ifstream in(path, std::ios::binary);
    uint8_t header[HEADER_BYTES];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return nullptr;
    if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0 || get32(header + 8) != 1)
        return nullptr;
    const uint64_t f = get32(header + 12), d = get32(header + 16), b = get32(header + 20);
    if (f != file_count) return nullptr;
    if (std::memcmp(header + 24, key.data(), key.size()) != 0) return nullptr;
    const uint64_t data_size = get64(header + 56);
    const uint64_t tables = HEADER_BYTES + DIGEST_BYTES + FILE_BYTES * f + DERIVED_BYTES * d + BLOB_BYTES * b;
    // The sizes must add up exactly, and this is settled before the counts from the header are
    // used to allocate memory. The first test keeps the subtraction from wrapping.
    if (tables > file_size || data_size != file_size - tables) return nullptr;

    std::vector<uint8_t> t(tables);
    std::memcpy(t.data(), header, sizeof header);
    if (!in.read(reinterpret_cast<char*>(t.data() + HEADER_BYTES), std::streamsize(tables - HEADER_BYTES)))
        return nullptr;
    uint8_t digest[32];
    psx_sha256_compute(t.data(), tables - DIGEST_BYTES, digest);
    if (std::memcmp(digest, t.data() + tables - DIGEST_BYTES, sizeof digest) != 0) return nullptr;

    auto pack = std::make_unique<PSXResidentPack>();
    const uint8_t* p = t.data() + HEADER_BYTES;
    for (uint64_t i = 0; i < f; ++i, p += FILE_BYTES)
        pack->files.push_back({get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)});
    for (uint64_t i = 0; i < d; ++i, p += DERIVED_BYTES) {
        PSXResidentPack::DerivedRec rec;
        rec.file = get32(p);
        rec.kind = int32_t(get32(p + 4));
        std::memcpy(rec.key, p + 8, sizeof rec.key);
        rec.blob = get32(p + 24);
        pack->derived.push_back(rec);
    }
    for (uint64_t i = 0; i < b; ++i, p += BLOB_BYTES) {
        PSXResidentPack::Blob blob;
        blob.offset = get64(p);
        blob.size = get32(p + 8);
        std::memcpy(blob.sha256, p + 16, sizeof blob.sha256);
        // Compared by subtraction, so a huge offset cannot overflow a sum and slip through.
        if (blob.offset > data_size || blob.size > data_size - blob.offset) return nullptr;
        pack->blobs.push_back(blob);
    }
    for (const PSXResidentPack::FileRec& rec : pack->files) {
        // Contents must be whole sectors with the file ending in the last one. 3000 of 4096 bytes
        // passes; 2048 of 4096 leaves a full spare sector and is refused.
        if (rec.blob >= b || pack->blobs[rec.blob].size != rec.stored || rec.stored % 2048 != 0 ||
            rec.size > rec.stored || rec.stored - rec.size > 2047)
            return nullptr;
    }
    for (const PSXResidentPack::DerivedRec& rec : pack->derived)
        if (rec.blob >= b || rec.file >= f) return nullptr;
    pack->data.resize(data_size);
    if (!in.read(reinterpret_cast<char*>(pack->data.data()), std::streamsize(data_size)))
        return nullptr;
    // Each blob is hashed again, so damaged contents reject the pack even when the tables are
    // intact.
    for (const PSXResidentPack::Blob& blob : pack->blobs) {
        psx_sha256_compute(pack->data.data() + blob.offset, blob.size, digest);
        if (std::memcmp(digest, blob.sha256, sizeof digest) != 0) return nullptr;
    }
    // The sector order and modified count are not in the file and are worked out anew.
    index_lba(*pack);
    return pack;
}

// Only the first 16 key bytes go into the name, as 32 hex digits; the reader compares the full key
// in the header.
std::string resident_pack_file_name(const std::string& format, const ResidentKey& key)
{
    return format + "-" + hex_text(key.data(), 16) + ".pack";
}

}  // namespace LumivaneV4
