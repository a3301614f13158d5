/*
 * Exercises a texture replacement pack through its C interface, from opening a folder to handing
 * out decoded pixels. Most tests write a small pack into a TempDir, open it, and compare the
 * answers with values worked out independently: zlib's CRC, a map of VRAM words, or sums done by
 * hand. An image's key is a pair of hashes, texture and palette. Uploads are tracked first, so
 * that a later draw can be traced back to the upload whose words it samples and from there to a
 * key. Decoding runs on a worker: a request queues a key, and an acquire succeeds once the image
 * is ready. Some tests also read or edit the pack's internal state, taking decode.lock for the
 * queue and the slots the worker shares.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <random>
#include <map>
#include <set>
#include <stdexcept>
#include <atomic>

#include "runtime/textures/hd_texture_pack.h"
#include "runtime/textures/hd_texture_pack_internal.h"
#include "texture_fixtures.h"

namespace {

namespace fs = std::filesystem;
using texfix::TempDir;

// zlib's CRC-32 of the words written low byte first: the pack's texture hash, computed independently.
uint32_t crc_le(const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        // The bytes are split by hand, so the result does not depend on the host's byte order:
        // 0x1234 gives 0x34, then 0x12.
        bytes.push_back(uint8_t(w));
        bytes.push_back(uint8_t(w >> 8));
    }
    return uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

// Spells a key as two upper-case hexadecimal numbers padded to eight digits: (1, 0) gives
// 00000001-00000000.png. Passing hd_pack::kAnyClut as the second number names an entry for any
// palette, as MatchScene does. The longest result is 21 characters, which fits the buffer with its
// terminator.
std::string key_name(uint32_t texture, uint32_t clut) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08X-%08X.png", texture, clut);
    return buffer;
}

// Opens a pack for the length of a scope and keeps the result code and message beside it. A failed
// creation leaves pack null, and the destructor passes that null on as it is. Each object owns its
// handle, so it must not be copied: both copies would destroy the same pack.
struct Pack {
    HdTexturePack* pack = nullptr;
    std::string message;
    int result = 0;
    explicit Pack(const char* root) {
        // The buffer starts with text in it, so an empty message after a success shows that the
        // call wrote the buffer.
        char buffer[256] = "stale";
        result = hd_texture_pack_create(root, &pack, buffer, sizeof buffer);
        message = buffer;
    }
    ~Pack() { hd_texture_pack_destroy(pack); }
};

// Each way creation can fail has its own message, and the order of the checks matters: a root must
// first be a directory, then show one of the two layouts, then hold exactly one replacement
// folder, and that folder must hold numbered PNGs.
TEST(BeetlePack, CreationMessages) {
    TempDir dir;
    texfix::write_text(dir.path / "file.txt", "x");
    // Neither numbered PNGs nor an index: this root shows no layout at all.
    fs::create_directories(dir.path / "empty");
    fs::create_directories(dir.path / "two" / "a-texture-replacements");
    // The two suffixes differ in case and still count as two folders, because the suffix is
    // compared without regard to case. The index written next is what makes the root count as
    // nested; without it the message would be the one for "empty".
    fs::create_directories(dir.path / "two" / "b-Texture-Replacements");
    texfix::write_text(dir.path / "two" / "Hashes.ini", "");
    fs::create_directories(dir.path / "none" / "x-texture-replacements");
    texfix::write_text(dir.path / "none" / "Hashes.ini", "");
    ::unsetenv("LUMIVANE_HD_TEXTURE_ROOT");
    // The environment variable was cleared above, so the empty root has nothing to fall back on
    // and has to report that it is unset.
    struct {
        std::string root;
        const char* message;
    } cases[] = {
        {"", "HD asset root is unset (LUMIVANE_HD_TEXTURE_ROOT)"},
        {(dir.path / "file.txt").string(), "HD asset root is not a directory"},
        {(dir.path / "missing").string(), "HD asset root is not a directory"},
        {(dir.path / "empty").string(), "no numeric PNGs or Hashes.ini + replacement directory found"},
        {(dir.path / "two").string(), "pack root must contain exactly one *-texture-replacements directory"},
        {(dir.path / "none").string(), "replacement directory has no numeric PNGs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        // A fresh Pack for each row keeps one row's message or handle from passing for the next
        // one's.
        Pack p(c.root.c_str());
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.pack, nullptr);
        EXPECT_EQ(p.message, c.message);
    }
    char buffer[64];
    // The folder itself is a valid directory here; the missing out_pack alone is reported.
    EXPECT_EQ(hd_texture_pack_create(dir.path.c_str(), nullptr, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "out_pack is null");
    // A message goes only into a buffer that is there and has room; a failure leaves no pack behind.
    HdTexturePack* out = reinterpret_cast<HdTexturePack*>(buffer);
    // With a capacity of 0 not even a terminator may be written, so the old text stays. With a
    // capacity of 1 only the terminator fits, and the text becomes empty.
    char stale[8] = "stale";
    EXPECT_EQ(hd_texture_pack_create("", &out, stale, 0), 0);
    EXPECT_STREQ(stale, "stale");
    EXPECT_EQ(hd_texture_pack_create("", &out, stale, 1), 0);
    EXPECT_STREQ(stale, "");
    EXPECT_EQ(hd_texture_pack_create("", &out, nullptr, 64), 0);
    EXPECT_EQ(hd_texture_pack_create(dir.path.c_str(), nullptr, nullptr, 64), 0);
    // out started as a bogus non-null pointer, so null here shows that the failing calls wrote it.
    EXPECT_EQ(out, nullptr);
}

// A pack root comes in two layouts. Nested: the root holds Hashes.ini and one replacement folder
// with the images. Flat: the images lie in the root itself. The test checks which folder is used,
// which index supplies the labels, and when the environment variable is consulted.
TEST(BeetlePack, NestedAndFlatLayouts) {
    TempDir dir;
    const auto png = texfix::png_rgba(2, 2);
    const fs::path nested = dir.path / "nested";
    texfix::write_text(nested / "Hashes.ini", "1-2=nested label\n");
    // The folder's suffix is in upper case and must still be recognised.
    texfix::write_file(nested / "Game-Texture-REPLACEMENTS" / "1-2.png", png);
    {
        Pack p(nested.c_str());
        ASSERT_EQ(p.result, 1) << p.message;
        EXPECT_EQ(p.message, "");
        HdTexturePackInfo info;
        // The folder reported is the one holding the images, not the root that was passed in.
        hd_texture_pack_get_info(p.pack, &info);
        EXPECT_EQ(fs::path(info.replacement_dir), nested / "Game-Texture-REPLACEMENTS");
        HdTextureEntryInfo entry;
        ASSERT_EQ(hd_texture_pack_lookup(p.pack, 1, 2, &entry), 1);
        EXPECT_STREQ(entry.label, "nested label") << "the root's index";
    }
    // Numbered PNGs in the root make it flat, whatever else is there; labels come from the parent's index.
    const fs::path flat = dir.path / "flat";
    // Names are read as hexadecimal whatever their case, so a1-b2.PNG is found below under 0xA1
    // and 0xB2.
    texfix::write_file(flat / "a1-b2.PNG", png);
    // This folder alone would suggest the nested layout; the numbered PNG beside it takes
    // precedence.
    fs::create_directories(flat / "x-texture-replacements");
    texfix::write_text(dir.path / "Hashes.ini", "a1-b2 = from parent\n");
    {
        Pack p(flat.c_str());
        ASSERT_EQ(p.result, 1) << p.message;
        HdTextureEntryInfo entry;
        ASSERT_EQ(hd_texture_pack_lookup(p.pack, 0xA1, 0xB2, &entry), 1);
        EXPECT_STREQ(entry.label, "from parent");
        // The path keeps the spelling found on disk rather than a normalised form of the key.
        EXPECT_EQ(fs::path(entry.path), flat / "a1-b2.PNG");
    }
    // Both indexes now exist and the root's own label wins: the parent's index serves only when
    // the root has none.
    texfix::write_text(flat / "Hashes.ini", "A1-B2=own\n");
    Pack p(flat.c_str());
    HdTextureEntryInfo entry;
    ASSERT_EQ(hd_texture_pack_lookup(p.pack, 0xA1, 0xB2, &entry), 1);
    EXPECT_STREQ(entry.label, "own");

    ::setenv("LUMIVANE_HD_TEXTURE_ROOT", flat.c_str(), 1);
    // A null root and an empty one both fall back to the environment variable, so it must stay set
    // until both packs exist. It is cleared straight afterwards because it belongs to the whole
    // process and later tests would inherit it.
    Pack from_env(nullptr), from_empty("");
    ::unsetenv("LUMIVANE_HD_TEXTURE_ROOT");
    EXPECT_EQ(from_env.result, 1);
    EXPECT_EQ(from_empty.result, 1);
    char one = 'x';
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(flat.c_str(), &pack, &one, 1), 1);
    EXPECT_EQ(one, '\0') << "a success empties even a one-byte message";
    hd_texture_pack_destroy(pack);
}

// Follows one small pack through its counts, lookups and identity. Two files spell the same key
// and so make it ambiguous, one entry stands for any palette, and two names are not keys at all.
TEST(BeetlePack, AmbiguousKeysIndexEntriesAndIdentity) {
    TempDir dir;
    const auto png = texfix::png_rgba(2, 2);
    const fs::path root = dir.path / "pack";
    // ABCD-1 and 0000abcd-00000001 are the same pair of numbers, so neither file can be preferred
    // to the other.
    texfix::write_file(root / "ABCD-1.png", png);
    texfix::write_file(root / "0000abcd-00000001.png", png);
    texfix::write_file(root / "5-index.png", png);
    texfix::write_file(root / "1-2-3.png", png);       // two hyphens: not a numbered PNG
    texfix::write_file(root / "123456789-1.png", png);  // nine digits
    texfix::write_text(root / "Hashes.ini",
                       "# comment\n[section]\n  5-INDEX  =  first label  \r\n5-index=\n0005-Index = later label\n"
                       "1-2-3=x\nno equals\nABCD-1=labelled\n");
    Pack p(root.c_str());
    ASSERT_EQ(p.result, 1) << p.message;
    HdTexturePackInfo info;
    hd_texture_pack_get_info(p.pack, &info);
    // Three names are valid: the two spellings of ABCD-1 and 5-index. They make two keys, one
    // ambiguous and one a usable replacement, so ambiguous and replacements do not add up to
    // png_files.
    EXPECT_EQ(info.png_files, 3u);
    EXPECT_EQ(info.ambiguous, 1u);
    EXPECT_EQ(info.replacements, 1u);
    // The entries are 5-index and ABCD-1. A label is counted even though its key is ambiguous,
    // while 1-2-3 is no key and "no equals" has no value.
    EXPECT_EQ(info.index_entries, 2u);
    // Lookup answers 1 for a usable entry, 2 for an ambiguous key, 0 for an unknown key and -1
    // without a pack.
    EXPECT_EQ(hd_texture_pack_lookup(p.pack, 0xABCD, 1, nullptr), 2);
    HdTextureEntryInfo entry;
    EXPECT_EQ(hd_texture_pack_lookup(p.pack, 5, hd_pack::kAnyClut, &entry), 1);
    // When lines repeat a key the last label wins, and the empty value between the two does not
    // stand in the way.
    EXPECT_STREQ(entry.label, "later label");
    // Lookup takes the key literally: an any-palette entry does not answer for palette 0. Falling
    // back to it is left to the matching of draws.
    EXPECT_EQ(hd_texture_pack_lookup(p.pack, 5, 0, &entry), 0);
    // The record was filled by the call before, so a null path shows that a miss clears it.
    EXPECT_EQ(entry.path, nullptr);
    EXPECT_EQ(hd_texture_pack_lookup(nullptr, 5, 0, nullptr), -1);
    // An ambiguous key still counts as a known texture here.
    EXPECT_EQ(hd_texture_pack_has_texture(p.pack, 0xABCD), 1);
    EXPECT_EQ(hd_texture_pack_has_texture(p.pack, 6), 0);
    EXPECT_EQ(hd_texture_pack_has_texture(nullptr, 0xABCD), 0);

    // The identity depends on the key set only.
    const fs::path other = dir.path / "other";
    // The same two keys under other spellings, with no duplicate file and no index: none of these
    // differences may change the identity.
    texfix::write_file(other / "abcd-0001.png", png);
    texfix::write_file(other / "5-INDEX.png", png);
    Pack q(other.c_str());
    ASSERT_EQ(q.result, 1);
    EXPECT_EQ(hd_texture_pack_identity(p.pack), hd_texture_pack_identity(q.pack));
    // Works out the expected identity as a 32-bit FNV-1a hash over the eight bytes of each key,
    // low byte first, in ascending key order. The ambiguous key takes part, and only once.
    uint32_t fnv = 0x811C9DC5u;
    for (uint64_t key : {hd_pack::key_of(5, hd_pack::kAnyClut), hd_pack::key_of(0xABCD, 1)})
        for (int i = 0; i < 8; ++i) fnv = (fnv ^ uint8_t(key >> (8 * i))) * 0x01000193u;
    EXPECT_EQ(hd_texture_pack_identity(p.pack), fnv);
    EXPECT_EQ(hd_texture_pack_identity(nullptr), 0u);
    // 0 stands for no pack: a key set whose hash is 0 gets 1.
    const fs::path zero = dir.path / "zero";
    texfix::write_file(zero / "1EDDCCD4-415024E5.png", png);
    Pack z(zero.c_str());
    ASSERT_EQ(z.result, 1);
    EXPECT_EQ(hd_texture_pack_identity(z.pack), 1u);
}

// Ties the pack's CRC to zlib's through Python, then checks the 4-bit palette hash, which is the
// same CRC over 16 words of one VRAM row.
TEST(BeetlePack, CrcMatchesPythonZlib) {
    const uint16_t words[] = {0x1234, 0xABCD};
    // The two words become the bytes 34 12 CD AB, low byte first. python3 has to be on the path,
    // or the assertion on the next line stops the test.
    const std::string python = texfix::run("python3 -c 'import zlib;print(zlib.crc32(bytes([0x34,0x12,0xCD,0xAB])))'");
    ASSERT_FALSE(python.empty());
    EXPECT_EQ(hd_texture_crc32_words_le(words, 2), uint32_t(std::stoul(python)));
    // Null words and a count of 0 both give 0 instead of an error code.
    EXPECT_EQ(hd_texture_crc32_words_le(nullptr, 2), 0u);
    EXPECT_EQ(hd_texture_crc32_words_le(words, 0), 0u);

    std::vector<uint16_t> vram(1024 * 512);
    // The multiplier is odd, so 65,536 words in a row are all different and a palette read from a
    // shifted column cannot give the same words.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 7 + 3);
    std::vector<uint16_t> wrapped;
    // Sixteen words from column 1020 take columns 1020 to 1023 and then 0 to 11 of the same row:
    // the column wraps and the row does not advance.
    for (uint32_t i = 0; i < 16; ++i) wrapped.push_back(vram[5 * 1024 + ((1020 + i) & 1023)]);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 1020, 5, 0), crc_le(wrapped));
    // Depth 2 has no palette, so its hash is 0. So is the hash when VRAM is even one word short of
    // 1024 x 512.
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 1020, 5, 2), 0u);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size() - 1, 1020, 5, 0), 0u);
}

// Which names are numbered images and what the index makes of its lines, one row each.
TEST(BeetlePack, NamesAndIndexLines) {
    TempDir dir;
    const auto png = texfix::png_rgba(1, 1);
    const fs::path root = dir.path / "pack";
    // Accepted names may be short or use all eight digits, may write "index" and the extension in
    // any case, and may be zero in both halves.
    for (const char* name : {"1-2.png", "FFFFFFFF-0.png", "a-INDEX.png", "abcdef01-Index.Png", "0-0.pNg"})
        texfix::write_file(root / name, png);
    // Not numbered images: no hyphen, nothing before or after it, nine digits, a non-hex digit (also before
    // "index"), two hyphens, another ending, a folder.
    for (const char* name : {"12.png", "-2.png", "3-.png", "123456789-4.png", "5-123456789.png", "g-1.png", "1-g.png",
                             "6-7.jpg", "8-9.png.bak", "index-1.png", "g-index.png", "1--2.png"})
        texfix::write_file(root / name, png);
    // Named like an image but a folder, so it must not add to png_files.
    fs::create_directories(root / "10-11.png");
    texfix::write_text(root / "Hashes.ini",
                       "\t\v\f 1-2 \t= \f one two \v\r\n"   // every kind of space trimmed at both ends
                       "; not a comment-sign = kept\n"      // only '#' and '[' start ignored lines
                       "#0-0=comment\n"
                       "[0-0]=section\n"
                       "=no key\n"
                       "a-index=\t\n"                        // an empty value is no label
                       "ffffffff-00000000=\n"
                       "FFFFFFFF-0==x=\n"                    // the value runs from the first '='
                       "abcdef01-index\n"                     // no '=': no entry
                       "0-0 =last line without an end");
    Pack p(root.c_str());
    ASSERT_EQ(p.result, 1) << p.message;
    HdTexturePackInfo info;
    hd_texture_pack_get_info(p.pack, &info);
    EXPECT_EQ(info.png_files, 5u);
    EXPECT_EQ(info.replacements, 5u);
    EXPECT_EQ(info.ambiguous, 0u);
    // The three entries are 1-2, FFFFFFFF-0 and 0-0. An empty value, a missing '=' and a key that
    // does not parse each leave a line out.
    EXPECT_EQ(info.index_entries, 3u);
    EXPECT_EQ(fs::path(info.root), root);
    EXPECT_EQ(fs::path(info.replacement_dir), root);
    struct Row {
        uint32_t texture, clut;
        const char* file;
        const char* label;
    } rows[] = {
        {1, 2, "1-2.png", "one two"},
        {0xFFFFFFFF, 0, "FFFFFFFF-0.png", "=x="},
        {0xA, hd_pack::kAnyClut, "a-INDEX.png", ""},
        {0xABCDEF01, hd_pack::kAnyClut, "abcdef01-Index.Png", ""},
        {0, 0, "0-0.pNg", "last line without an end"},
    };
    // Each accepted file must be found under its numbers, with the path spelt as on disk and the
    // label the index gave it, if any.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.file);
        HdTextureEntryInfo e;
        ASSERT_EQ(hd_texture_pack_lookup(p.pack, r.texture, r.clut, &e), 1);
        EXPECT_EQ(e.texture_hash, r.texture);
        EXPECT_EQ(e.clut_hash, r.clut);
        EXPECT_EQ(fs::path(e.path), root / r.file);
        // An entry without a label has an empty string, not null, so callers can print the label
        // without a check.
        ASSERT_NE(e.label, nullptr);
        EXPECT_STREQ(e.label, r.label);
        EXPECT_EQ(hd_texture_pack_has_texture(p.pack, r.texture), 1);
    }
    EXPECT_EQ(hd_texture_pack_has_texture(p.pack, 2), 0) << "a palette hash is no texture";
    EXPECT_EQ(hd_texture_pack_lookup(p.pack, 0x10, 0x11, nullptr), 0);
    HdTexturePackInfo none;
    // The record is filled with junk first, so the zeros below must have been written by the call.
    std::memset(&none, 0xAB, sizeof none);
    hd_texture_pack_get_info(nullptr, &none);
    EXPECT_EQ(none.root, nullptr);
    EXPECT_EQ(none.png_files + none.replacements + none.ambiguous + none.index_entries, 0u);
    // Nothing is left to check here; with no record to fill, the call just has to return.
    hd_texture_pack_get_info(p.pack, nullptr);

    // A folder of images only, or of folders named like them, is no pack; an index over 16 MiB is not read.
    const fs::path folders = dir.path / "folders";
    fs::create_directories(folders / "1-2.png");
    // The only candidate is a folder, so the root shows neither layout. The temporary Pack is
    // destroyed at the end of the statement.
    EXPECT_EQ(Pack(folders.c_str()).message, "no numeric PNGs or Hashes.ini + replacement directory found");
    const fs::path big = dir.path / "big";
    texfix::write_file(big / "1-2.png", png);
    // The label line takes 10 bytes, so the file is 10 bytes over 16 MiB. The pack still opens; it
    // just has no labels.
    texfix::write_text(big / "Hashes.ini", "1-2=label\n" + std::string(16 * 1024 * 1024, '\n'));
    Pack b(big.c_str());
    ASSERT_EQ(b.result, 1);
    hd_texture_pack_get_info(b.pack, &info);
    EXPECT_EQ(info.index_entries, 0u);
    // Ten newlines fewer bring the file to exactly 16 MiB, the largest size that is read.
    texfix::write_text(big / "Hashes.ini", "1-2=label\n" + std::string(16 * 1024 * 1024 - 10, '\n'));
    Pack c(big.c_str());
    hd_texture_pack_get_info(c.pack, &info);
    EXPECT_EQ(info.index_entries, 1u) << "exactly 16 MiB is read";
}

// The nested layout's folder: any name ending in the suffix, the suffix alone, never a file.
TEST(BeetlePack, NestedFolderRules) {
    TempDir dir;
    const auto png = texfix::png_rgba(1, 1);
    int roots = 0;
    // Builds a new root for each call, numbered so that no case sees another's files: an empty
    // Hashes.ini, an image in the folder called name, and an empty plain file for each name in
    // extra.
    auto nested = [&](const std::string& name, const std::vector<std::string>& extra) {
        const fs::path root = dir.path / ("root" + std::to_string(++roots));
        texfix::write_text(root / "Hashes.ini", "");
        texfix::write_file(root / name / "1-2.png", png);
        for (const std::string& e : extra) texfix::write_text(root / e, "");
        return root;
    };
    for (const char* name : {"-texture-replacements", "x-TEXTURE-replacements"}) {
        // The extras bear names like the wanted folder's but are files. If files were counted,
        // y-texture-replacements would be a second candidate and creation would fail.
        Pack p(nested(name, {"y-texture-replacements", "texture-replacements"}).c_str());
        EXPECT_EQ(p.result, 1) << name << ": " << p.message;
    }
    // The suffix includes its leading hyphen, so this folder does not count. The next case lacks
    // the final "s". Zero candidates get the same message as two.
    EXPECT_EQ(Pack(nested("texture-replacements", {}).c_str()).message,
              "pack root must contain exactly one *-texture-replacements directory");
    EXPECT_EQ(Pack(nested("x-texture-replacement", {}).c_str()).message,
              "pack root must contain exactly one *-texture-replacements directory");
    // "Hashes.ini" that is a folder is no sign of the nested layout.
    const fs::path folder_index = dir.path / "folder-index";
    // With the index being a folder, the replacement folder beside it is not enough to make the
    // root nested.
    fs::create_directories(folder_index / "Hashes.ini");
    fs::create_directories(folder_index / "x-texture-replacements");
    EXPECT_EQ(Pack(folder_index.c_str()).message, "no numeric PNGs or Hashes.ini + replacement directory found");
}

// The CRC over more than one staging block, against zlib's; palettes of both depths wrap at VRAM's edges.
TEST(BeetlePack, CrcOfLongRunsAndPalettes) {
    std::vector<uint16_t> words(3000);
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(i * 40503u + 17);
    // The lengths lie just below, at and just above 1024, then at 2048 and part of the way into a
    // third 1024, where a mistake in joining blocks would show.
    for (size_t n : {size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(2048), size_t(3000)}) {
        const std::vector<uint16_t> part(words.begin(), words.begin() + long(n));
        EXPECT_EQ(hd_texture_crc32_words_le(part.data(), n), crc_le(part)) << n;
    }
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 7 + 3);
    for (uint8_t depth : {uint8_t(0), uint8_t(1)}) {
        // The last row is 521, which wraps to row 9.
        for (uint32_t clut_y : {0u, 511u, 512u + 9u}) {
            // Starts the palette half its length before the right edge, so that half of it wraps:
            // 16 entries start at column 1016 and 256 entries at column 896.
            const uint32_t count = depth == 0 ? 16 : 256, x = 1024 - count / 2;
            std::vector<uint16_t> palette;
            for (uint32_t i = 0; i < count; ++i) palette.push_back(vram[(clut_y & 511) * 1024 + ((x + i) & 1023)]);
            EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), x, clut_y, depth), crc_le(palette))
                << int(depth) << " " << clut_y;
        }
    }
    // A depth of 3 and missing VRAM both give 0, the same answer as for a depth without a palette.
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 0, 0, 3), 0u);
    EXPECT_EQ(hd_texture_hash_clut(nullptr, vram.size(), 0, 0, 0), 0u);
}

// A pack with one placeholder entry, for tracking tests that need no replacement.
struct TrackingPack {
    TempDir dir;
    HdTexturePack* pack = nullptr;
    // The result is not checked here because a constructor cannot stop a test; tests assert that
    // pack is not null where they need it. No message buffer is passed.
    TrackingPack() {
        texfix::write_file(dir.path / "1-1.png", texfix::png_rgba(1, 1));
        hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0);
    }
    // The pack is destroyed in the destructor's body and so goes before dir, which is destroyed
    // afterwards as a member.
    ~TrackingPack() { hd_texture_pack_destroy(pack); }
    // Tracks an upload of w x h words that all equal seed and returns its serial. The newest
    // upload stands last in the list, which is where the serial is read from. Uploads of the same
    // size need different seeds if their hashes are to differ.
    uint64_t track(int32_t x, int32_t y, uint32_t w, uint32_t h, uint16_t seed = 1) {
        std::vector<uint16_t> pixels(size_t(w) * h, seed);
        EXPECT_EQ(hd_texture_pack_track_upload(pack, x, y, w, h, pixels.data(), pixels.size(), nullptr), 1);
        return pack->uploads.back()->serial;
    }
};

// Declared ahead of its definition because a test above that definition already uses it.
void expect_index_follows_fragments(const HdTexturePack& pack, bool exact_tracked, const std::string& step);

// Flattens each fragment to x, y, w, h in VRAM followed by its source corner within the upload, so
// whole lists can be compared at once. The order is kept, so the tests also fix the order in which
// pieces are listed.
std::vector<std::array<uint32_t, 6>> fragments_of(const hd_pack::Upload& u) {
    std::vector<std::array<uint32_t, 6>> out;
    for (const auto& f : u.fragments) out.push_back({f.x, f.y, f.w, f.h, f.src_x, f.src_y});
    return out;
}

// An upload is kept as rectangles inside VRAM. Crossing an edge splits it, later writes cut holes
// in it, and an upload that is covered completely is dropped.
TEST(BeetleTracking, UploadsSplitAtTheVramEdgesAndShrinkWhenOverwritten) {
    TrackingPack t;
    ASSERT_NE(t.pack, nullptr);
    t.track(1000, 500, 64, 64);
    const hd_pack::Upload& edge = *t.pack->uploads[0];
    // From (1000, 500) there are 24 columns up to the right edge and 12 rows down to the bottom.
    // The other 40 columns and 52 rows wrap to 0, which makes four pieces, each with its own
    // source corner.
    const std::vector<std::array<uint32_t, 6>> expected = {
        {1000, 500, 24, 12, 0, 0}, {0, 500, 40, 12, 24, 0}, {1000, 0, 24, 52, 0, 12}, {0, 0, 40, 52, 24, 12}};
    EXPECT_EQ(fragments_of(edge), expected);
    // The pieces reach all four edges, so the box around them is the whole of VRAM. The upload is
    // therefore listed in each cell, also in those where it shows no word.
    EXPECT_EQ(edge.bounds.w, 1024u);
    EXPECT_EQ(edge.bounds.h, 512u);
    for (const auto& cell : t.pack->cells) EXPECT_EQ(cell.size(), 1u);

    hd_texture_pack_reset_tracking(t.pack);
    EXPECT_EQ(t.track(0, 0, 32, 32), 2u);  // serials continue after a reset
    // The upload covers columns 0 to 31, so a write that starts at column 32 shares no word with
    // it.
    hd_texture_pack_invalidate(t.pack, 32, 0, 8, 8);  // touches the right edge only
    EXPECT_EQ(t.pack->uploads[0]->fragments.size(), 1u);
    hd_texture_pack_invalidate(t.pack, 10, 10, 4, 4);
    // The write covers columns and rows 10 to 13. What remains is the full-width band above (10
    // rows), the one below (rows 14 to 31, so 18), then the parts left and right of the hole, in
    // that order.
    const std::vector<std::array<uint32_t, 6>> cut = {
        {0, 0, 32, 10, 0, 0}, {0, 14, 32, 18, 0, 14}, {0, 10, 10, 4, 0, 10}, {14, 10, 18, 4, 14, 10}};
    EXPECT_EQ(fragments_of(*t.pack->uploads[0]), cut);
    // The pieces around the hole still reach the old edges, so the bounds do not shrink.
    EXPECT_EQ(t.pack->uploads[0]->bounds.w, 32u);

    t.track(0, 0, 32, 32, 9);  // the same rectangle again replaces the first
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(t.pack), 1u);
    EXPECT_EQ(t.pack->uploads[0]->serial, 3u);

    // Starts at a value other than 0, so the 0 checked below shows that a refusal clears the hash.
    uint32_t hash = 7;
    std::vector<uint16_t> pixels(10);
    // The count of 2000 would be enough for 1025 x 1 words, so the width alone is at fault. Only
    // 10 words really exist, so the refusal has to come before any pixel is read.
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 1025, 1, pixels.data(), 2000, &hash), 0);
    EXPECT_EQ(hash, 0u);
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 4, 0, pixels.data(), 10, &hash), 0);
    // Sixteen words are needed and ten are offered.
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 4, 4, pixels.data(), 10, &hash), 0);
    // Enough real words for 2 x 513, so the height is the one reason left to refuse.
    std::vector<uint16_t> tall(513 * 2, 3);
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 2, 513, tall.data(), tall.size(), &hash), 0);
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 2, 2, nullptr, 4, &hash), 0);
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 0, 4, pixels.data(), 10, &hash), 0);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(nullptr), 0u);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(t.pack), 1u) << "refusals track nothing";
    // Sizes are taken as 16-bit values.
    EXPECT_EQ(hd_texture_pack_track_upload(t.pack, 0, 0, 0x10002, 0x10005, pixels.data(), 10, &hash), 1);
    // The low 16 bits of the sizes give 2 x 5, which is exactly the ten words supplied; the hash
    // and the fragment below follow those sizes.
    EXPECT_EQ(hash, hd_texture_crc32_words_le(pixels.data(), 10));
    EXPECT_EQ(t.pack->uploads.back()->width, 2u);
    EXPECT_EQ(t.pack->uploads.back()->height, 5u);
    EXPECT_EQ(fragments_of(*t.pack->uploads.back()), (std::vector<std::array<uint32_t, 6>>{{0, 0, 2, 5, 0, 0}}));
}

// A write that only touches a fragment's side leaves it whole, even where the write's rows or
// columns lie within the fragment's; and the split refuses sizes outside VRAM.
TEST(BeetleTracking, FragmentsBesideAWriteStayWhole) {
    // Cuts a hole in an upload and then writes into the hole, against each of its four sides in
    // turn. The words there no longer belong to the upload, so nothing may change.
    TrackingPack t;
    t.track(100, 100, 64, 64);
    hd_texture_pack_invalidate(t.pack, 116, 116, 32, 32);  // a hole in the middle
    // The upload covers 100 to 163 both ways and the hole 116 to 147, which leaves a border 16
    // words thick in four pieces.
    const std::vector<std::array<uint32_t, 6>> ring = {{100, 100, 64, 16, 0, 0},
                                                       {100, 148, 64, 16, 0, 48},
                                                       {100, 116, 16, 32, 0, 16},
                                                       {148, 116, 16, 32, 48, 16}};
    ASSERT_EQ(fragments_of(*t.pack->uploads[0]), ring);
    // Inside the hole, against the left piece, the right piece, the top and the bottom.
    for (const std::array<uint32_t, 2>& at : {std::array<uint32_t, 2>{116, 120}, {140, 120}, {120, 116}, {120, 140}}) {
        // For example, 8 columns from 140 end at 147, one short of the right-hand piece, which
        // starts at 148.
        hd_texture_pack_invalidate(t.pack, at[0], at[1], 8, 8);
        EXPECT_EQ(fragments_of(*t.pack->uploads[0]), ring) << at[0] << "," << at[1];
    }

    // A lone upload one word wide or one row high is still found by a write over it.
    for (const std::array<uint32_t, 2>& size : {std::array<uint32_t, 2>{1, 5}, {5, 1}, {1, 1}}) {
        hd_texture_pack_reset_tracking(t.pack);
        t.track(300, 200, size[0], size[1]);
        hd_texture_pack_invalidate(t.pack, 300, 200, 1, 1);
        // A 1 x 1 upload is gone after this write. The 1 x 5 and 5 x 1 ones lose their first word
        // and keep one piece of four words.
        const bool whole = size[0] * size[1] == 1;
        ASSERT_EQ(hd_texture_pack_tracking_upload_count(t.pack), whole ? 0u : 1u) << size[0] << "x" << size[1];
        if (!whole) {
            EXPECT_EQ(fragments_of(*t.pack->uploads[0]).size(), 1u) << size[0] << "x" << size[1];
        }
        // Covers what is left at any of the three sizes, and with its last word the upload leaves
        // the list.
        hd_texture_pack_invalidate(t.pack, 300, 200, 5, 5);
        EXPECT_EQ(hd_texture_pack_tracking_upload_count(t.pack), 0u) << size[0] << "x" << size[1];
    }

    // A write that wraps by one column or one row reaches an upload at column 0 or row 0, though its
    // unwrapped rectangle lies beside everything tracked.
    for (const std::array<uint32_t, 4>& write : {std::array<uint32_t, 4>{1021, 0, 4, 1}, {0, 509, 1, 4}}) {
        hd_texture_pack_reset_tracking(t.pack);
        t.track(0, 0, 4, 4);
        // Four columns from 1021 are 1021, 1022, 1023 and 0, and four rows from 509 end at row 0
        // in the same way. Either write hits just the word (0, 0), which leaves the three rows
        // below it and the three words to its right.
        hd_texture_pack_invalidate(t.pack, write[0], write[1], write[2], write[3]);
        ASSERT_EQ(hd_texture_pack_tracking_upload_count(t.pack), 1u);
        EXPECT_EQ(fragments_of(*t.pack->uploads[0]).size(), 2u) << write[0] << "," << write[1];
    }

    for (const std::array<uint32_t, 2>& size :
         {std::array<uint32_t, 2>{0, 1}, {1, 0}, {1025, 1}, {1, 513}, {0, 0}, {1025, 513}}) {
        // Sizes of 0 and sizes above 1024 x 512 give no rectangles at all, rather than clamped
        // ones.
        EXPECT_TRUE(hd_pack::physical_fragments(0, 0, size[0], size[1]).empty()) << size[0] << "x" << size[1];
        EXPECT_TRUE(hd_pack::physical_rects(0, 0, size[0], size[1]).empty()) << size[0] << "x" << size[1];
    }
    // A full-size rectangle that does not start at the origin wraps both ways and falls into four
    // pieces; from the origin it stays whole.
    EXPECT_EQ(hd_pack::physical_fragments(5, 7, 1024, 512).size(), 4u);
    EXPECT_EQ(hd_pack::physical_rects(0, 0, 1024, 512).size(), 1u);
    EXPECT_EQ(hd_pack::physical_fragments(0, 0, 1, 1).size(), 1u);
}

// A loaded tracking state is indexed from its own uploads alone: nothing of the uploads it replaced
// stays in the cells or the serial map.
TEST(BeetleTracking, LoadedStateIsIndexedAlone) {
    TrackingPack t;
    t.track(0, 0, 40, 40);
    t.track(600, 300, 100, 50);
    // The save allocates this buffer and the caller frees it with std::free, which is done once
    // the load has read it.
    uint8_t* state = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(t.pack, &state, &size), 1);
    // Tracked after the save, so the load must drop both. The 8 x 8 upload also cuts a corner out
    // of the first one, and that cut has to be undone as well.
    t.track(200, 100, 64, 64);
    t.track(0, 0, 8, 8);
    ASSERT_EQ(hd_texture_pack_tracking_state_load(t.pack, state, size), 1);
    std::free(state);
    ASSERT_EQ(hd_texture_pack_tracking_upload_count(t.pack), 2u);
    expect_index_follows_fragments(*t.pack, true, "loaded");
}

// The listing names the uploads that still show a given word, each as a JSON object with its
// serial, hash, size, the fragment holding the word and that fragment's source corner. The answer
// is the number of objects written whole.
TEST(BeetleTracking, DebugListingNewestFirst) {
    TrackingPack t;
    t.track(0, 0, 16, 16);
    // Takes over the lower right quarter of the first upload, so (9, 9) now shows this one alone.
    t.track(8, 8, 16, 16, 2);
    char out[512];
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 9, 9, out, sizeof out), 1);
    // The second upload is 256 words that all equal 2, hashed here with zlib to fill in the
    // expected text.
    const uint32_t h = crc_le(std::vector<uint16_t>(256, 2));
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "{\"serial\":2,\"hash\":\"%08x\",\"w\":16,\"h\":16,\"rect\":[8,8,16,16],\"src\":[0,0],\"in_pack\":0}", h);
    EXPECT_STREQ(out, expected);
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 2, 9, out, sizeof out), 1);
    // The first upload keeps rows 0 to 7 in full and, below them, columns 0 to 7. The word (2, 9)
    // lies in that lower piece, whose source starts at row 8.
    EXPECT_NE(std::strstr(out, "\"rect\":[0,8,8,8],\"src\":[0,8]"), nullptr);
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 500, 9, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // Twenty bytes cannot hold one object, so the count is 0.
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 9, 9, out, 20), 0);
    // Uploads sharing a word (as a loaded state may have them) are listed newest first, each whole or not at all.
    auto older = std::make_unique<hd_pack::Upload>(*t.pack->uploads[0]);
    older->serial = 0;  // listed before the others, so it is the oldest
    // One word at (9, 9) that overlaps the second upload there. Tracked uploads would not overlap,
    // so the shared word has to be built by hand.
    older->fragments = {{9, 9, 1, 1, 5, 6}};
    older->bounds = {9, 9, 1, 1};
    char older_hash[9];
    std::snprintf(older_hash, sizeof older_hash, "%08x", older->hash);
    t.pack->uploads.insert(t.pack->uploads.begin(), std::move(older));
    // The upload was put into the list directly, so the cells and the serial map do not know of it
    // until they are rebuilt.
    hd_pack::upload_index_rebuild(*t.pack);
    const std::string second = std::string(expected) + ",{\"serial\":0,\"hash\":\"" + older_hash +
                               "\",\"w\":16,\"h\":16,\"rect\":[9,9,1,1],\"src\":[5,6],\"in_pack\":0}";
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 9, 9, out, sizeof out), 2);
    EXPECT_EQ(std::string(out), second);
    const size_t first_size = std::strlen(expected);
    // The sizes include the terminator: one byte more than both objects holds both, a byte less
    // holds one, and the same step around the first object alone goes from 1 to 0.
    for (const auto& [size, count] : std::vector<std::pair<size_t, int>>{
             {second.size() + 1, 2}, {second.size(), 1}, {first_size + 1, 1}, {first_size, 0}}) {
        // Four guard bytes follow the size that is passed, and the first of them is checked below
        // for a write past the end.
        std::vector<char> buffer(size + 4, 'z');
        EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 9, 9, buffer.data(), size), count) << size;
        // The text expected is the full listing cut to size - 1 characters, whereas the answer
        // counts whole objects: one byte short of both gives 1.
        EXPECT_EQ(std::string(buffer.data()), second.substr(0, size - 1)) << size;
        EXPECT_EQ(buffer[size], 'z') << size;
    }

    // No buffer, no room (the buffer left alone), no pack (the buffer emptied).
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 9, 9, nullptr, sizeof out), 0);
    out[0] = 'x';
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 9, 9, out, 0), 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(nullptr, 9, 9, out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

// The index derived again from the fragments: each upload's bounds are the box around its
// fragments, it is listed in exactly the 32 x 32-word cells that box touches and in the serial map,
// and the tracked bounds hold every upload (exactly so right after an upload, which rebuilds them).
void expect_index_follows_fragments(const HdTexturePack& pack, bool exact_tracked, const std::string& step) {
    // A second index, built from the fragments alone with the upload's serial in each cell it
    // should be listed in; it is compared with the pack's own index further down.
    std::vector<std::vector<uint64_t>> cells(hd_pack::kCells);
    // The minimums start at VRAM's size and the maximums at 0, so the first upload replaces all
    // four. They are not used when there are no uploads.
    uint32_t tx0 = 1024, ty0 = 512, tx1 = 0, ty1 = 0;
    // Equal sizes, together with each serial being found below, leave no room in the map for
    // uploads that are gone.
    ASSERT_EQ(pack.upload_by_serial.size(), pack.uploads.size()) << step;
    for (const auto& up : pack.uploads) {
        // An upload that shows nothing any more must have been removed, not kept with an empty
        // list. The bounds below also rely on there being a fragment.
        ASSERT_FALSE(up->fragments.empty()) << step;
        uint32_t x0 = 1024, y0 = 512, x1 = 0, y1 = 0;
        for (const auto& f : up->fragments) {
            x0 = std::min(x0, f.x);
            y0 = std::min(y0, f.y);
            x1 = std::max(x1, f.x + f.w);
            y1 = std::max(y1, f.y + f.h);
        }
        const std::array<uint32_t, 4> bounds{up->bounds.x, up->bounds.y, up->bounds.w, up->bounds.h};
        ASSERT_EQ(bounds, (std::array<uint32_t, 4>{x0, y0, x1 - x0, y1 - y0})) << step << " serial " << up->serial;
        std::vector<uint16_t> expected;
        // x1 and y1 lie one past the last word, hence the - 1: an upload over columns 0 to 31 has
        // x1 = 32 and touches column 0 of the cells only. There are 32 cells to a row.
        for (uint32_t row = y0 / 32; row <= (y1 - 1) / 32; ++row)
            for (uint32_t col = x0 / 32; col <= (x1 - 1) / 32; ++col) {
                expected.push_back(uint16_t(col + row * 32));
                cells[col + row * 32].push_back(up->serial);
            }
        // The order in which cells are listed does not matter, so a copy is sorted. The expected
        // list is built row by row and is already in order.
        std::vector<uint16_t> listed = up->cells;
        std::sort(listed.begin(), listed.end());
        ASSERT_EQ(listed, expected) << step << " serial " << up->serial;
        const auto found = pack.upload_by_serial.find(up->serial);
        // The map must point at the very object in the list, not at an earlier one with the same
        // serial.
        ASSERT_TRUE(found != pack.upload_by_serial.end() && found->second == up.get()) << step;
        tx0 = std::min(tx0, x0);
        ty0 = std::min(ty0, y0);
        tx1 = std::max(tx1, x1);
        ty1 = std::max(ty1, y1);
    }
    // Going through all the cells, not just those with uploads, catches serials left behind in
    // cells that should be empty.
    for (size_t c = 0; c < hd_pack::kCells; ++c) {
        std::vector<uint64_t> listed = pack.cells[c];
        std::sort(listed.begin(), listed.end());
        std::sort(cells[c].begin(), cells[c].end());
        ASSERT_EQ(listed, cells[c]) << step << " cell " << c;
    }
    const hd_pack::Rect& t = pack.tracked_bounds;
    if (pack.uploads.empty()) {
        // With no uploads the minimums above mean nothing, so only an exact check has something to
        // require: bounds of size 0.
        if (exact_tracked) {
            EXPECT_TRUE(t.w == 0 && t.h == 0) << step;
        }
        return;
    }
    if (exact_tracked) {
        EXPECT_EQ((std::array<uint32_t, 4>{t.x, t.y, t.w, t.h}), (std::array<uint32_t, 4>{tx0, ty0, tx1 - tx0, ty1 - ty0}))
            << step;
    } else {
        // Between rebuilds the bounds may be larger than needed, but they must still contain each
        // upload.
        EXPECT_TRUE(t.x <= tx0 && t.y <= ty0 && t.x + t.w >= tx1 && t.y + t.h >= ty1) << step;
    }
}

// Random uploads and writes over the whole of VRAM, edges and wrapping included,
// against a map of which upload each word still shows and from where in it.
TEST(BeetleTracking, RandomUploadsAndWritesAgreeWithAWordMap) {
    TrackingPack t;
    ASSERT_NE(t.pack, nullptr);
    struct Word {
        uint64_t serial = 0;  // 0: no upload
        uint32_t src_x = 0, src_y = 0;
    };
    // One entry for each word of VRAM. This simple model is slow but hard to get wrong, and the
    // pack's answers are judged by it.
    std::vector<Word> map(1024 * 512);
    std::map<uint64_t, std::pair<uint32_t, uint32_t>> sizes;  // serial: upload width, height
    std::map<uint64_t, uint32_t> shown;                        // serial: words it still shows
    // Changes which upload a word shows and keeps the tally in step. A serial leaves shown with
    // its last word, so shown.size() is the number of uploads the pack should still track.
    // Coordinates wrap here, so callers may pass them unreduced.
    auto set_word = [&](uint32_t x, uint32_t y, Word w) {
        Word& old = map[(y & 511) * 1024 + (x & 1023)];
        if (old.serial && --shown[old.serial] == 0) shown.erase(old.serial);
        if (w.serial) ++shown[w.serial];
        old = w;
    };
    // Predicts the serials: the next upload gets this value and each one after it gets one more.
    uint64_t next = t.pack->next_serial;
    // The seed is fixed so that a failure can be repeated. The distribution's results are up to
    // the standard library, so another library may draw other cases.
    std::mt19937 rng(1234);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    // Chooses a side length of one of four kinds: tiny, anything up to most, within two of most,
    // or middling. Full-size sides make uploads and writes wrap and cover whole rows or columns.
    auto extent = [&](uint32_t most) {
        switch (pick(0, 3)) {
        case 0: return pick(1, 8);
        case 1: return pick(1, most);
        case 2: return most - pick(0, 2);
        default: return pick(8, 64);
        }
    };
    // Compares one word with the map through the debug listing. The assertions in here leave only
    // this lambda; the step loop stops by asking for fatal failures afterwards.
    auto check_at = [&](uint32_t x, uint32_t y, const std::string& step) {
        char out[512];
        const Word& w = map[y * 1024 + x];
        const int n = hd_texture_pack_debug_uploads_at(t.pack, x, y, out, sizeof out);
        // Tracked uploads never overlap, so a word shows one upload or none.
        ASSERT_EQ(n, w.serial ? 1 : 0) << step << " at " << x << "," << y;
        if (!w.serial) return;
        unsigned long long serial = 0;
        unsigned hash = 0, uw = 0, uh = 0, rx = 0, ry = 0, rw = 0, rh = 0, sx = 0, sy = 0;
        // The format must follow the listing's text exactly; all ten fields have to be read for
        // the checks below to mean anything.
        ASSERT_EQ(std::sscanf(out, "{\"serial\":%llu,\"hash\":\"%x\",\"w\":%u,\"h\":%u,\"rect\":[%u,%u,%u,%u],\"src\":[%u,%u]",
                              &serial, &hash, &uw, &uh, &rx, &ry, &rw, &rh, &sx, &sy),
                  10)
            << out;
        ASSERT_EQ(serial, w.serial) << step << " at " << x << "," << y;
        EXPECT_EQ(uw, sizes[serial].first);
        EXPECT_EQ(uh, sizes[serial].second);
        // The fragment holding the word lies inside VRAM and maps it to its place in the upload.
        ASSERT_TRUE(rx <= x && x < rx + rw && ry <= y && y < ry + rh) << out;
        EXPECT_LE(rx + rw, 1024u);
        EXPECT_LE(ry + rh, 512u);
        // A fragment keeps its place in the upload: the source corner plus the distance from the
        // fragment's corner must give the word's original column and row, however often the upload
        // has been cut.
        EXPECT_EQ(sx + (x - rx), w.src_x) << step << " at " << x << "," << y;
        EXPECT_EQ(sy + (y - ry), w.src_y) << step << " at " << x << "," << y;
    };
    for (int step = 0; step < 600; ++step) {
        const bool upload = pick(0, 2) != 0;
        const uint64_t uploads_before = hd_texture_pack_tracking_upload_count(t.pack);
        // x runs from -100 to 2100 and y from -100 to 1100, so negative values and values past the
        // edges occur. A column of -100 wraps to 924.
        const int32_t x = int32_t(pick(0, 2200)) - 100, y = int32_t(pick(0, 1200)) - 100;
        uint32_t w = extent(1024), h = extent(512);
        std::string what = (upload ? "upload " : "write ") + std::to_string(x) + "," + std::to_string(y) + " " +
                           std::to_string(w) + "x" + std::to_string(h);
        if (upload) {
            // The words all equal the step's number; the map records places and not values, so
            // plain contents are enough.
            std::vector<uint16_t> pixels(size_t(w) * h, uint16_t(step));
            uint32_t hash = 0;
            ASSERT_EQ(hd_texture_pack_track_upload(t.pack, x, y, w, h, pixels.data(), pixels.size(), &hash), 1) << what;
            EXPECT_EQ(hash, hd_texture_crc32_words_le(pixels.data(), pixels.size()));
            // Recorded under the predicted serial before the words are set, so that check_at can
            // look up the size.
            sizes[next] = {w, h};
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c) set_word(uint32_t(x) + c, uint32_t(y) + r, {next, c, r});
            ++next;
        } else {
            // Writes take 16-bit coordinates; sizes beyond VRAM change nothing.
            const uint32_t ux = uint32_t(x) + (pick(0, 3) == 0 ? 0x10000u : 0u);
            // Keeps one bit above the low 16, so a negative row arrives with a high bit that has
            // to be ignored.
            const uint32_t uy = uint32_t(y) & 0x1FFFF;
            // One write in ten has a side changed to 0, 513 or 1025. A width of 513 is still
            // valid, so the range test below decides whether the map changes, not this line.
            if (pick(0, 9) == 0) (pick(0, 1) ? w : h) = pick(0, 1) ? 0 : (w > 512 ? 1025 : 513);
            hd_texture_pack_invalidate(t.pack, ux, uy, w, h);
            if (w >= 1 && w <= 1024 && h >= 1 && h <= 512)
                for (uint32_t r = 0; r < h; ++r)
                    for (uint32_t c = 0; c < w; ++c) set_word(ux + c, uy + r, {});
        }
        // Checked before the words are sampled: an upload with no word left must be gone, and one
        // with a single word left must still be there.
        ASSERT_EQ(hd_texture_pack_tracking_upload_count(t.pack), shown.size()) << step << " " << what;
        // An upload, and a write that removed one, rebuild the tracked bounds exactly.
        const bool removed = hd_texture_pack_tracking_upload_count(t.pack) < uploads_before;
        expect_index_follows_fragments(*t.pack, upload || removed, std::to_string(step) + " " + what);
        // The corners of the rectangle just used, the words around them, and words at random.
        const uint32_t x0 = uint32_t(x) & 1023, y0 = uint32_t(y) & 511;
        // The last column and row of the rectangle, wrapped. A side of 0 is treated as 1, so the
        // corner falls on the starting word.
        const uint32_t x1 = (x0 + (w ? w : 1) - 1) & 1023, y1 = (y0 + (h ? h : 1) - 1) & 511;
        // The neighbours just outside each corner are where a cut one word too wide or too narrow
        // shows.
        for (uint32_t px : {x0, x1, (x0 + 1023) & 1023, (x1 + 1) & 1023})
            for (uint32_t py : {y0, y1, (y0 + 511) & 511, (y1 + 1) & 511}) check_at(px, py, what);
        for (int i = 0; i < 24; ++i) check_at(pick(0, 1023), pick(0, 511), what);
        // Stops at the first broken step, since the steps after it would only repeat the same
        // disagreement.
        if (HasFatalFailure()) return;
    }
    hd_texture_pack_reset_tracking(t.pack);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(t.pack), 0u);
    expect_index_follows_fragments(*t.pack, true, "reset");  // no cell, serial or bounds left
    char out[64];
    EXPECT_EQ(hd_texture_pack_debug_uploads_at(t.pack, 0, 0, out, sizeof out), 0);
}

// VRAM with a palette at (0, 480) and a texture upload recorded in a pack whose
// PNG is named after both hashes.
struct MatchScene {
    // The constructor writes the palette and the files and works out the hashes. The texture
    // enters VRAM and the tracker only when upload() is called, so a test must do that before
    // expecting a match.
    TempDir dir;
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    std::vector<uint16_t> texture;
    uint32_t texture_hash = 0, clut_hash = 0;
    HdTexturePack* pack = nullptr;
    MatchScene(uint32_t w, uint32_t h, std::vector<std::string> extra_files = {}, bool any_palette = false) {
        // Sixteen entries are enough for 4-bit draws, the one palette depth these scenes use.
        for (uint32_t i = 0; i < 16; ++i) vram[480 * 1024 + i] = uint16_t(0x1000 + i);
        clut_hash = crc_le(std::vector<uint16_t>(vram.begin() + 480 * 1024, vram.begin() + 480 * 1024 + 16));
        // The multiplier is odd, so neighbouring words differ. The contents depend on w x h alone,
        // so two scenes of the same size have the same hashes.
        for (uint32_t i = 0; i < w * h; ++i) texture.push_back(uint16_t(i * 31 + 5));
        texture_hash = crc_le(texture);
        const auto png = texfix::png_rgba(4, 4);
        // The image is always 4 x 4 pixels. Its size plays no part in the matching, which reports
        // the upload's size in words.
        texfix::write_file(dir.path / key_name(texture_hash, any_palette ? hd_pack::kAnyClut : clut_hash), png);
        for (const std::string& f : extra_files) texfix::write_file(dir.path / f, png);
        char message[256];
        EXPECT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, message, sizeof message), 1) << message;
    }
    ~MatchScene() { hd_texture_pack_destroy(pack); }
    // Copies the texture into VRAM with wrapping and tracks it at the same place. w and h must be
    // the constructor's, since the texture is read row by row with width w and its full size is
    // passed on.
    void upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) vram[((y + r) & 511) * 1024 + ((x + c) & 1023)] = texture[r * w + c];
        uint32_t hash = 0;
        ASSERT_EQ(hd_texture_pack_track_upload(pack, int32_t(x), int32_t(y), w, h, texture.data(), texture.size(), &hash), 1);
        // Equality with zlib's hash is what makes the file name written by the constructor apply
        // to this upload.
        EXPECT_EQ(hash, texture_hash);
    }
    // Asks for a draw with the scene's palette at (0, 480). The u and v bounds are inclusive and
    // in texels. words lets a test claim a smaller VRAM than there is.
    int match(uint32_t mode, int u0, int u1, int v0, int v1, HdTextureMatch* out, uint64_t words = 1024 * 512) {
        return hd_texture_pack_match_draw(pack, mode, 0, 480, u0, u1, v0, v1, vram.data(), words, out);
    }
};

// The low four bits of a draw mode are the page's column in steps of 64 words, bit 4 chooses the
// lower 256 rows, and bits 7 and 8 are the depth.
constexpr uint32_t kPage1_4bit = 1;             // page x 64, depth 0
constexpr uint32_t kPage1_15bit = 1 | 2 << 7;   // page x 64, depth 2

// A 4-bit draw samples four texels from each word. Offsets come back in words across and rows
// down, counted from the upload's corner.
TEST(BeetleMatch, FourBitDrawFindsItsUploadAndOffsets) {
    MatchScene s(16, 64);
    s.upload(64, 0, 16, 64);
    HdTextureMatch m;
    // Texels 0 to 63 are words 0 to 15 of the page, exactly the upload's width.
    ASSERT_EQ(s.match(kPage1_4bit, 0, 63, 0, 63, &m), 1);
    EXPECT_EQ(m.texture_hash, s.texture_hash);
    EXPECT_EQ(m.clut_hash, s.clut_hash);
    EXPECT_EQ(m.width, 16);
    EXPECT_EQ(m.height, 64);
    EXPECT_EQ(m.x_offset, 0);
    EXPECT_EQ(m.y_offset, 0);
    // Texel 16 lies in word 16 / 4 = 4, and row 5 is counted as it is.
    ASSERT_EQ(s.match(kPage1_4bit, 16, 63, 5, 63, &m), 1);
    EXPECT_EQ(m.x_offset, 4);
    EXPECT_EQ(m.y_offset, 5);
    // VRAM that is one word short is refused with -1, and so is depth 3 on the next line; 0 is
    // kept for a valid draw without a match.
    EXPECT_EQ(s.match(kPage1_4bit, 0, 63, 0, 63, &m, 1024 * 512 - 1), -1);
    EXPECT_EQ(s.match(3 << 7, 0, 63, 0, 63, &m), -1);

    // Overwrite one word: draws over it no longer match, draws beside it still do.
    hd_texture_pack_invalidate(s.pack, 70, 10, 1, 1);
    EXPECT_EQ(s.match(kPage1_4bit, 0, 63, 0, 63, &m), 0);
    // Row 20 lies below the overwritten word, so the rest of the upload still answers, and its
    // offsets still count from the original corner.
    EXPECT_EQ(s.match(kPage1_4bit, 0, 63, 20, 63, &m), 1);
    EXPECT_EQ(m.y_offset, 20);
    // A 15-bit draw of the same words has CLUT 0, and there is no such entry.
    EXPECT_EQ(s.match(kPage1_15bit, 0, 15, 20, 63, &m), 0);

    // An upload lower in the page: offsets count from its corner, and a draw one
    // word wider than the upload finds nothing.
    MatchScene low(16, 16);
    // The upload starts at row 32 of the page.
    low.upload(64, 32, 16, 16);
    // Texel 8 is word 2, and row 40 is 8 rows below the upload's top.
    ASSERT_EQ(low.match(kPage1_4bit, 8, 63, 40, 47, &m), 1);
    EXPECT_EQ(m.x_offset, 2);
    EXPECT_EQ(m.y_offset, 8);
    // Texels 0 to 67 need 17 words and the upload has 16.
    EXPECT_EQ(low.match(kPage1_4bit, 0, 67, 32, 47, &m), 0);
}

// When u_min is greater than u_max the draw wraps within the page's 256 texels and samples both
// ends of it. Each end must still belong to the upload.
TEST(BeetleMatch, WrappedBoxNeedsBothEndsCovered) {
    MatchScene s(64, 16);  // a whole 4-bit page row band: 64 words
    s.upload(64, 0, 64, 16);
    HdTextureMatch m;
    // Texels 240 to 255 are words 60 to 63, and texels 0 to 15 are words 0 to 3.
    EXPECT_EQ(s.match(kPage1_4bit, 240, 15, 0, 15, &m), 1);  // u wraps: 240..255 and 0..15
    hd_texture_pack_invalidate(s.pack, 64, 0, 4, 16);          // the left end goes
    EXPECT_EQ(s.match(kPage1_4bit, 240, 15, 0, 15, &m), 0);
    // The same right end without the wrap still matches, so it was the missing left end that
    // refused the draw before.
    EXPECT_EQ(s.match(kPage1_4bit, 240, 255, 0, 15, &m), 1);
    MatchScene r(64, 16);
    r.upload(64, 0, 64, 16);
    hd_texture_pack_invalidate(r.pack, 124, 0, 4, 16);  // the right end goes
    EXPECT_EQ(r.match(kPage1_4bit, 240, 15, 0, 15, &m), 0);
    EXPECT_EQ(r.match(kPage1_4bit, 0, 15, 0, 15, &m), 1);
}

// An image for any palette serves a 4-bit draw without an exact entry, and a key that two files
// share answers 2 instead of choosing one of them.
TEST(BeetleMatch, AnyPaletteEntryAndAmbiguity) {
    MatchScene s(16, 16, {}, true);
    s.upload(64, 0, 16, 16);
    HdTextureMatch m;
    ASSERT_EQ(s.match(kPage1_4bit, 0, 63, 0, 15, &m), 1);
    // The match reports the entry's own palette value, not the hash of the palette the draw used.
    EXPECT_EQ(m.clut_hash, hd_pack::kAnyClut);
    EXPECT_EQ(s.match(kPage1_15bit, 0, 15, 0, 15, &m), 0);  // 15-bit never takes the any-palette entry

    char leading_zeros[40];
    // This scene only supplies the hashes for the second file name; the next scene has the same
    // size and therefore the same hashes.
    MatchScene a(16, 16);
    // The same two numbers in lower case and without padding, which is a second spelling of the
    // key.
    std::snprintf(leading_zeros, sizeof leading_zeros, "%x-%x.png", a.texture_hash, a.clut_hash);
    MatchScene ambiguous(16, 16, {leading_zeros});
    ambiguous.upload(64, 0, 16, 16);
    EXPECT_EQ(ambiguous.match(kPage1_4bit, 0, 63, 0, 15, &m), 2);
}

// The query form: each argument it refuses, beside the same query answered.
TEST(BeetleMatch, QueriesItRefuses) {
    MatchScene s(16, 16);
    s.upload(64, 0, 16, 16);
    // Starts zeroed and describes the draw that match() describes with a mode word. page_x is in
    // words here, not a page number.
    HdTextureDrawQuery q{};
    q.page_x = 64;
    q.depth = 0;
    q.u_min = 0, q.u_max = 63, q.v_min = 0, q.v_max = 15;
    q.clut_x = 0, q.clut_y = 480;
    q.vram = s.vram.data();
    q.vram_words = s.vram.size();
    HdTextureMatch m;
    // The unchanged query must succeed, or the refusals below would prove nothing.
    ASSERT_EQ(hd_texture_pack_match(s.pack, &q, &m), 1);
    // The record is optional: a caller may ask just whether there is a match.
    EXPECT_EQ(hd_texture_pack_match(s.pack, &q, nullptr), 1);
    struct Row {
        const char* what;
        const HdTexturePack* pack;
        std::function<void(HdTextureDrawQuery&)> change;
    };
    const Row rows[] = {
        {"no pack", nullptr, [](HdTextureDrawQuery&) {}},
        {"depth 3", s.pack, [](HdTextureDrawQuery& d) { d.depth = 3; }},
        {"no VRAM", s.pack, [](HdTextureDrawQuery& d) { d.vram = nullptr; }},
        {"VRAM one word short", s.pack, [](HdTextureDrawQuery& d) { d.vram_words -= 1; }},
    };
    for (const Row& r : rows) {
        // Each row changes a fresh copy, so one thing is wrong at a time.
        HdTextureDrawQuery d = q;
        r.change(d);
        // A value other than 0 beforehand shows that a refusal clears the record.
        m.width = 9;
        EXPECT_EQ(hd_texture_pack_match(r.pack, &d, &m), -1) << r.what;
        EXPECT_EQ(m.width, 0) << r.what;
    }
    m.width = 9;
    EXPECT_EQ(hd_texture_pack_match(s.pack, nullptr, &m), -1);
    EXPECT_EQ(m.width, 0);
    // The draw form refuses a draw mode of depth 3 the same way.
    m.width = 9;
    EXPECT_EQ(s.match(1 | 3 << 7, 0, 63, 0, 15, &m), -1);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(s.match(1 | 3 << 7, 0, 63, 0, 15, nullptr), -1);
}

// Random draws of each depth over one upload, part of it written over, against
// the words the upload still shows: a draw matches only when it samples none
// but those, and its offsets are where its first texel lies in the upload.
TEST(BeetleMatch, RandomDrawsMatchOnlyWordsTheUploadStillShows) {
    TempDir dir;
    std::vector<uint16_t> vram(1024 * 512, 0);
    // A palette of 256 words at (16, 480). The uploads below are reported to the tracker but not
    // copied into vram, so both palette hashes hold for the whole test.
    for (uint32_t i = 0; i < 256; ++i) vram[480 * 1024 + 16 + i] = uint16_t(0x2000 + i * 3);
    // A 4-bit palette is the first 16 words and an 8-bit one all 256, so the same corner gives two
    // different hashes.
    const auto clut_at = [&](uint32_t n) {
        return crc_le(std::vector<uint16_t>(vram.begin() + 480 * 1024 + 16, vram.begin() + 480 * 1024 + 16 + n));
    };
    const uint32_t clut4 = clut_at(16), clut8 = clut_at(256);
    std::mt19937 rng(99);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Marks the words the current trial's upload still shows. It is allocated once and cleared for
    // each trial.
    std::vector<uint8_t> shown(1024 * 512);
    int matched = 0, refused = 0;
    for (int trial = 0; trial < 120; ++trial) {
        // About a third of the uploads are 1 to 8 words wide, so that draws often run off their
        // sides.
        const uint32_t uw = uint32_t(pick(1, 3) == 1 ? pick(1, 8) : pick(16, 160)), uh = uint32_t(pick(1, 120));
        std::vector<uint16_t> pixels(size_t(uw) * uh, uint16_t(trial * 5 + 1));
        const uint32_t hash = crc_le(pixels);
        // One entry per palette depth; a third of the trials have none for 8-bit draws.
        const bool with8 = trial % 3 != 0;
        const fs::path root = dir.path / std::to_string(trial);
        texfix::write_file(root / key_name(hash, clut4), texfix::png_rgba(1, 1));
        if (with8) texfix::write_file(root / key_name(hash, clut8), texfix::png_rgba(1, 1));
        // 15-bit draws have no palette and look under palette hash 0.
        texfix::write_file(root / key_name(hash, 0), texfix::png_rgba(1, 1));
        Pack p(root.c_str());
        ASSERT_EQ(p.result, 1) << p.message;
        const uint32_t ux = uint32_t(pick(0, 1023)), uy = uint32_t(pick(0, 511));
        ASSERT_EQ(hd_texture_pack_track_upload(p.pack, int32_t(ux), int32_t(uy), uw, uh, pixels.data(), pixels.size(), nullptr), 1);
        std::fill(shown.begin(), shown.end(), 0);
        for (uint32_t r = 0; r < uh; ++r)
            for (uint32_t c = 0; c < uw; ++c) shown[((uy + r) & 511) * 1024 + ((ux + c) & 1023)] = 1;
        if (pick(0, 1)) {
            // The offsets may equal the upload's size, so some of these writes fall just outside
            // it and should change nothing.
            const uint32_t ix = (ux + uint32_t(pick(0, int(uw)))) & 1023, iy = (uy + uint32_t(pick(0, int(uh)))) & 511;
            const uint32_t iw = uint32_t(pick(1, 6)), ih = uint32_t(pick(1, 6));
            hd_texture_pack_invalidate(p.pack, ix, iy, iw, ih);
            for (uint32_t r = 0; r < ih; ++r)
                for (uint32_t c = 0; c < iw; ++c) shown[((iy + r) & 511) * 1024 + ((ix + c) & 1023)] = 0;
        }
        const uint64_t serial = p.pack->uploads.at(0)->serial;
        for (int draw = 0; draw < 60; ++draw) {
            // A word holds 4, 2 or 1 texels at depth 0, 1 or 2, so shifting a texel column right
            // by 2, 1 or 0 gives its word.
            const uint32_t depth = uint32_t(pick(0, 2)), shift = 2 - depth;
            // Pages near the upload, texels around its words (wrapping within the page's 256 texels).
            const uint32_t page_x = ((ux + uint32_t(pick(-1, 1)) * 64 + 1024) & 1023) & ~63u;
            // Rows come in two halves of 256. One time in four the half without the upload's
            // corner is taken.
            const uint32_t page_y = (uy + uint32_t(pick(0, 3) == 0 ? 256 : 0)) & 256;
            // Picks a word of the upload, turns its distance from the page into texels, and steps
            // back by up to two, so draws begin inside the upload or just before it. The cast to
            // eight bits further down wraps it within the page.
            const int u_start = int(((ux + uint32_t(pick(0, int(uw) - 1)) - page_x) & 1023) << shift) - pick(0, 2);
            const int v_start = int((uy - page_y) & 511) + pick(0, int(uh) - 1) - pick(0, 2);
            const uint8_t u_min = uint8_t(u_start), v_min = uint8_t(v_start);
            // The additions wrap at 256, so u_max or v_max may come out below its minimum, which
            // is how a wrapped draw is expressed.
            const uint8_t u_max = uint8_t(u_min + pick(0, 3) * pick(0, 24)), v_max = uint8_t(v_min + pick(0, 3) * pick(0, 16));
            bool all = true;
            // Visits the texels the draw samples, wrapping at 256, and stops after the last one
            // has been checked. From 250 to 5 that is 12 texels. Testing v < v_max instead would
            // skip wrapped draws altogether.
            for (uint32_t v = v_min;; v = (v + 1) & 255) {
                for (uint32_t u = u_min;; u = (u + 1) & 255) {
                    if (!shown[((page_y + v) & 511) * 1024 + ((page_x + (u >> shift)) & 1023)]) all = false;
                    if (u == u_max) break;
                }
                if (v == v_max) break;
            }
            const uint32_t want_clut = depth == 0 ? clut4 : depth == 1 ? clut8 : 0;
            // Coverage alone is not enough: in trials without an 8-bit entry the 8-bit draws must
            // find nothing.
            const int want = all && (depth != 1 || with8) ? 1 : 0;
            const uint32_t mode = page_x / 64 | (page_y / 256) << 4 | depth << 7;
            HdTextureMatch m;
            // A value that no upload here would give by clearing, so that a refused draw can be
            // seen to reset it.
            m.width = 77;
            const int got = hd_texture_pack_match_draw(p.pack, mode, 16, 480, u_min, u_max, v_min, v_max, vram.data(),
                                                       vram.size(), &m);
            ASSERT_EQ(got, want) << "trial " << trial << " upload " << ux << "," << uy << " " << uw << "x" << uh
                                 << " depth " << depth << " page " << page_x << "," << page_y << " u " << int(u_min)
                                 << ".." << int(u_max) << " v " << int(v_min) << ".." << int(v_max);
            if (got != 1) {
                EXPECT_EQ(m.width, 0) << "the answer is cleared";
                EXPECT_EQ(m.path, nullptr);
                ++refused;
                continue;
            }
            ++matched;
            EXPECT_EQ(m.texture_hash, hash);
            EXPECT_EQ(m.clut_hash, want_clut);
            EXPECT_EQ(fs::path(m.path), root / key_name(hash, want_clut));
            EXPECT_STREQ(m.label, "");
            EXPECT_EQ(m.upload_serial, serial);
            EXPECT_EQ(m.width, uw);
            EXPECT_EQ(m.height, uh);
            // The masks handle uploads that wrap: with the upload at column 1020 and the first
            // texel in column 2, (2 - 1020) & 1023 is 6.
            EXPECT_EQ(m.x_offset, ((page_x + (u_min >> shift)) - ux) & 1023) << trial << " " << draw;
            EXPECT_EQ(m.y_offset, ((page_y + v_min) - uy) & 511) << trial << " " << draw;
        }
    }
    // Of 7,200 draws a good share must fall on each side; otherwise the agreement above could come
    // from draws that all give the same answer.
    EXPECT_GT(matched, 1000);
    EXPECT_GT(refused, 1000);
}

// Waits (bounded) for the worker to finish a key.
int wait_ready(HdTexturePack* pack, uint32_t t, uint32_t c) {
    // Each poll is itself a request, so a key that was turned away by a full queue is queued on a
    // later round. The tries add up to at least four seconds, after which the answer is 0. A
    // decode that failed ends the wait with -1.
    for (int i = 0; i < 2000; ++i) {
        const int r = hd_texture_pack_request_decode(pack, t, c);
        if (r != 0) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

// One pack holds good images, a damaged one, an oversized claim, a wrong format and an ambiguous
// key. Requests answer 1 when ready, 0 while pending and -1 when there will be no image.
TEST(BeetleDecode, RequestAcquireFailAndEvict) {
    TempDir dir;
    texfix::write_file(dir.path / "1-0.png", texfix::png_rgba(16, 16));
    texfix::write_file(dir.path / "2-0.png", texfix::png_rgba(16, 16));
    texfix::write_file(dir.path / "3-0.png", texfix::png_rgba(16, 16));
    // Starts like a PNG and then breaks off, so the name is accepted at creation and the failure
    // comes from the decoder.
    texfix::write_file(dir.path / "4-0.png", {0x89, 'P', 'N', 'G', 1, 2, 3});
    texfix::write_file(dir.path / "5-0.png", texfix::png_rgba(1, 1));
    texfix::write_file(dir.path / "0005-0.png", texfix::png_rgba(1, 1));
    texfix::write_file(dir.path / "7-0.png", texfix::png_header_only(8000, 8000));  // tiny file, huge claim
    texfix::write_file(dir.path / "8-0.png", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 5, 0), -1);  // ambiguous
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 9, 0), -1);  // no entry
    // Neither refusal needed any decoding, so the worker has not been started yet; the first
    // request that can be served starts it.
    EXPECT_FALSE(pack->decode.launched);

    // A 16 x 16 image takes 16 x 16 x 4 = 1,024 bytes, so two fit.
    hd_texture_pack_set_decode_budget(pack, 2048);
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 1, 0), 0);
    EXPECT_TRUE(pack->decode.launched);
    ASSERT_EQ(wait_ready(pack, 1, 0), 1);
    HdTexturePixels first;
    ASSERT_EQ(hd_texture_pack_acquire_decoded(pack, 1, 0, &first), 1);
    // Sixteen pixels of four bytes each, with no padding between the rows.
    EXPECT_EQ(first.stride, 64u);
    EXPECT_EQ(std::memcmp(first.pixels, texfix::pattern(16, 16).data(), 1024), 0);
    ASSERT_EQ(wait_ready(pack, 2, 0), 1);
    ASSERT_EQ(wait_ready(pack, 3, 0), 1);  // evicts key 1, the least recently used
    HdTexturePixels again;
    // An evicted image answers 0, the same as one never decoded: it can be asked for again, unlike
    // a failure.
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 1, 0, &again), 0);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 2, 0, &again), 1);
    hd_texture_pixels_release(&again);
    EXPECT_EQ(std::memcmp(first.pixels, texfix::pattern(16, 16).data(), 1024), 0);  // the handle kept it alive
    hd_texture_pixels_release(&first);
    // Release clears the handle, so the old pointer cannot be used by mistake afterwards.
    EXPECT_EQ(first.pixels, nullptr);

    EXPECT_EQ(wait_ready(pack, 4, 0), -1);  // corrupt
    EXPECT_EQ(wait_ready(pack, 7, 0), -1);  // refused by its header, before any pixel memory
    EXPECT_EQ(wait_ready(pack, 8, 0), -1);  // not PNG, JPEG or WebP
    // Acquire reports a remembered failure as -1, where an image that is merely absent gives 0.
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 4, 0, &again), -1);
    hd_texture_pack_set_decode_budget(pack, 1000);
    EXPECT_EQ(wait_ready(pack, 1, 0), -1);  // 1,024 bytes never fit 1,000
    hd_texture_pack_destroy(pack);
}

// Requests come in faster than images are decoded. The queue must stay bounded, and keys turned
// away must still succeed when they are asked for again.
TEST(BeetleDecode, QueueIsFirstInFirstOutAndBounded) {
    TempDir dir;
    // Each image takes 1 MiB decoded, enough work for requests to pile up behind the worker.
    const auto big = texfix::png(512, 512, 4, texfix::pattern(512, 512));
    for (uint32_t i = 1; i <= 34; ++i) texfix::write_file(dir.path / key_name(i, 0), big);
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    hd_texture_pack_set_decode_budget(pack, 0);
    // With a budget of 0 no image can fit, so the request is refused at once and nothing is
    // queued.
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 1, 0), -1);
    // 64 MiB holds all 34 images, so no eviction interferes with what is checked here.
    hd_texture_pack_set_decode_budget(pack, 64ull << 20);
    // The answer is 0 for queued keys and for those that found the queue full alike; the caller
    // just asks again.
    for (uint32_t i = 1; i <= 34; ++i) EXPECT_EQ(hd_texture_pack_request_decode(pack, i, 0), 0);
    size_t items;
    {
        // The worker changes the queue and the slots while the test runs, so both are read under
        // the lock.
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        items = pack->decode.items.size();
        EXPECT_LE(pack->decode.queue.size(), 32u);
    }
    EXPECT_LT(items, 34u);  // at most 32 waiting plus the one being decoded
    EXPECT_EQ(wait_ready(pack, 3, 0), 1);
    EXPECT_EQ(wait_ready(pack, 34, 0), 1);  // queued once there was room
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        const auto& items_of = pack->decode.items;
        // A larger last_use is a later one. Keys 1 and 2 were asked for in that order and not
        // again, while key 3 was polled afterwards.
        EXPECT_LT(items_of.at(hd_pack::key_of(1, 0)).last_use, items_of.at(hd_pack::key_of(2, 0)).last_use);
        EXPECT_LT(items_of.at(hd_pack::key_of(2, 0)).last_use, items_of.at(hd_pack::key_of(3, 0)).last_use);
    }
    hd_texture_pack_destroy(pack);
}

// Preload decodes images ahead of use and pins them, up to a cap in bytes. Loaded, over the cap
// and failed are counted separately, and the answer is 1 when all were loaded, 0 when some were
// not and -1 for a refusal.
TEST(BeetleDecode, PreloadPinsWithinItsBudget) {
    TempDir dir;
    for (uint32_t i = 1; i <= 5; ++i) texfix::write_file(dir.path / key_name(i, 0), texfix::png_rgba(8, 8));
    texfix::write_file(dir.path / key_name(6, 0), {1, 2, 3});
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    TexturePreloadStats s;
    // Each 8 x 8 image takes 256 bytes, so the cap holds three of the five good ones; the sixth
    // file does not decode.
    EXPECT_EQ(hd_texture_pack_preload(pack, 3 * 256, 1, &s), 0);
    EXPECT_EQ(s.images, 6);
    EXPECT_EQ(s.loaded, 3);
    EXPECT_EQ(s.over_cap, 2);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.bytes, 768u);
    EXPECT_EQ(hd_texture_pack_preload(pack, 100, 1, &s), -1);  // below what is already pinned
    EXPECT_EQ(s.loaded, 3);
    // The three images that are not pinned count as failed when the whole call is refused; the
    // pinned ones and their bytes stay.
    EXPECT_EQ(s.failed, 3);
    EXPECT_EQ(s.bytes, 768u);
    // The cap counts what is pinned already (100 bytes left: no image fits), and the pinned ones are
    // not decoded again into the room left.
    EXPECT_EQ(hd_texture_pack_preload(pack, 3 * 256 + 100, 1, &s), 0);
    EXPECT_EQ(s.loaded, 3);
    EXPECT_EQ(s.over_cap, 2);
    // Room for one more. loaded is the total pinned, not the number added by this call.
    EXPECT_EQ(hd_texture_pack_preload(pack, 4 * 256, 1, &s), 0);
    EXPECT_EQ(s.loaded, 4);
    EXPECT_EQ(s.over_cap, 1);
    EXPECT_EQ(s.bytes, 4u * 256);
    EXPECT_EQ(hd_texture_pack_preload(pack, 5 * 256, 1, &s), 0);
    EXPECT_EQ(s.loaded, 5);
    EXPECT_EQ(s.over_cap, 0);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.bytes, 5u * 256);
    // A thread limit of 0 still works, and the damaged file keeps the answer at 0 however large
    // the cap is.
    EXPECT_EQ(hd_texture_pack_preload(pack, 1 << 20, 0, &s), 0);
    EXPECT_EQ(s.loaded, 5);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.bytes, 5u * 256);
    HdTexturePixels px;
    // A pinned image is ready at once, without any wait for the worker.
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 2, 0), 1);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 2, 0, &px), 1);
    hd_texture_pixels_release(&px);
    hd_texture_pack_set_decode_budget(pack, 0);  // pinned images stay
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 2, 0, &px), 1);
    hd_texture_pixels_release(&px);
    hd_texture_pack_destroy(pack);
}

// A pinned image is never evicted, even when it is the least recently used: the unpinned ones go instead.
TEST(BeetleDecode, PinnedImagesOutliveEviction) {
    TempDir dir;
    for (uint32_t i = 1; i <= 4; ++i) texfix::write_file(dir.path / key_name(i, 0), texfix::png_rgba(16, 16));
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    hd_texture_pack_set_decode_budget(pack, 2048);  // two unpinned images of 1,024 bytes
    TexturePreloadStats s;
    // The preload's cap is separate from the decode budget, which goes on holding two further
    // images.
    EXPECT_EQ(hd_texture_pack_preload(pack, 1024, 1, &s), 0);
    ASSERT_EQ(s.loaded, 1);
    // Which image is taken depends on the pack's own order, so it is looked up instead of assumed.
    // 0 means none was found, since the names start at 1.
    uint32_t pinned = 0;
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        // The texture hash is the upper half of a key.
        for (const auto& [key, item] : pack->decode.items)
            if (item.pinned) pinned = uint32_t(key >> 32);
    }
    ASSERT_NE(pinned, 0u);
    std::vector<uint32_t> others;
    for (uint32_t i = 1; i <= 4; ++i)
        if (i != pinned) others.push_back(i);
    // Three images for a budget of two: the third pushes out the first, although the pinned image
    // was used longer ago than any of them.
    for (uint32_t t : others) ASSERT_EQ(wait_ready(pack, t, 0), 1) << t;
    HdTexturePixels px;
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, others[0], 0, &px), 0) << "the oldest unpinned one went";
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, pinned, 0, &px), 1);
    hd_texture_pixels_release(&px);
    hd_texture_pack_set_decode_budget(pack, 0);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, pinned, 0, &px), 1);
    hd_texture_pixels_release(&px);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        // Pinned bytes are not part of held_bytes, so a slot can remain while the count is 0.
        EXPECT_EQ(pack->decode.held_bytes, 0u);
        EXPECT_EQ(pack->decode.items.size(), 1u);
    }
    hd_texture_pack_destroy(pack);
}

// The least recently used image goes first, a request counting as a use; failed and pinned images
// are never evicted; a lower budget evicts at once.
TEST(BeetleDecode, EvictionOrderAndBudget) {
    TempDir dir;
    for (uint32_t i = 1; i <= 4; ++i) texfix::write_file(dir.path / key_name(i, 0), texfix::png_rgba(16, 16));
    // A numbered name with text inside, so that the decode fails and leaves a slot marked as
    // failed.
    texfix::write_text(dir.path / key_name(9, 0), "not an image");
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    hd_texture_pack_set_decode_budget(pack, 2048);  // two images of 1,024 bytes
    ASSERT_EQ(wait_ready(pack, 1, 0), 1);
    ASSERT_EQ(wait_ready(pack, 2, 0), 1);
    ASSERT_EQ(wait_ready(pack, 9, 0), -1);
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 1, 0), 1);  // 1 is now the newer
    ASSERT_EQ(wait_ready(pack, 3, 0), 1);
    HdTexturePixels px;
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 2, 0, &px), 0) << "the older one went";
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 1, 0, &px), 1);
    hd_texture_pixels_release(&px);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 3, 0, &px), 1);  // an acquire is a use too
    hd_texture_pixels_release(&px);
    // The last uses were of image 1 and then of image 3, so image 1 makes room for image 4.
    ASSERT_EQ(wait_ready(pack, 4, 0), 1);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 1, 0, &px), 0);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 3, 0, &px), 1);
    hd_texture_pixels_release(&px);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        // Images 3 and 4 at 1,024 bytes each; the failed slot holds no bytes.
        EXPECT_EQ(pack->decode.held_bytes, 2048u);
        EXPECT_EQ(pack->decode.items.at(hd_pack::key_of(9, 0)).state, hd_pack::kFailed);
    }
    // Image 3 was acquired after image 4 was decoded, so image 4 is now the older and goes.
    hd_texture_pack_set_decode_budget(pack, 1024);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 4, 0, &px), 0) << "evicted at once";
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 3, 0, &px), 1);
    hd_texture_pixels_release(&px);
    hd_texture_pack_set_decode_budget(pack, 0);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        EXPECT_EQ(pack->decode.held_bytes, 0u);
        ASSERT_EQ(pack->decode.items.size(), 1u) << "the failure is remembered";
        EXPECT_EQ(pack->decode.items.count(hd_pack::key_of(9, 0)), 1u);
    }
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 9, 0), -1);
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 3, 0), -1) << "nothing new with no budget";
    // An image exactly the budget fits.
    hd_texture_pack_set_decode_budget(pack, 1024);
    EXPECT_EQ(wait_ready(pack, 3, 0), 1);
    // Refusals of acquire: no record, no pack, a key never asked for, one still waiting.
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 3, 0, nullptr), -1);
    // A value other than 0 beforehand shows that the refusal clears the record.
    px.width = 5;
    EXPECT_EQ(hd_texture_pack_acquire_decoded(nullptr, 3, 0, &px), -1);
    EXPECT_EQ(px.width, 0u);
    // Image 4 was evicted above and has no slot, so the answer is 0 and not a failure.
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 4, 0, &px), 0);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        // Creates a slot by hand that looks busy. The worker has no job for it, so its state holds
        // still while both calls are checked.
        pack->decode.items[hd_pack::key_of(2, 0)].state = hd_pack::kDecoding;
    }
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack, 2, 0, &px), 0);
    EXPECT_EQ(hd_texture_pack_request_decode(pack, 2, 0), 0);
    // These calls return no value, so they just have to accept null and come back.
    hd_texture_pixels_release(nullptr);
    hd_texture_pack_set_decode_budget(nullptr, 0);
    EXPECT_EQ(hd_texture_pack_request_decode(nullptr, 1, 0), -1);
    hd_texture_pack_destroy(pack);
}

// Preload: ambiguous entries are not counted, an image pinned before stays pinned and counted, a
// decoded image is pinned in place (its bytes leave the cache's), the budget's exact fit, and every
// image loaded answers 1.
TEST(BeetleDecode, PreloadCountsAndTheCacheItTakesOver) {
    TempDir dir;
    for (uint32_t i = 1; i <= 4; ++i) texfix::write_file(dir.path / key_name(i, 0), texfix::png_rgba(8, 8));
    texfix::write_file(dir.path / "5-0.png", texfix::png_rgba(8, 8));
    texfix::write_file(dir.path / "0005-0.png", texfix::png_rgba(8, 8));
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    // Puts image 1 into the cache through the worker, so that the preload below finds it decoded
    // but not pinned.
    ASSERT_EQ(wait_ready(pack, 1, 0), 1);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        EXPECT_EQ(pack->decode.held_bytes, 256u);
    }
    TexturePreloadStats s;
    // Four images of 256 bytes fill the cap of 1,024 exactly, which is still within it.
    EXPECT_EQ(hd_texture_pack_preload(pack, 1024, 2, &s), 1);
    // Six files but four images: the two spellings of key 5 make it ambiguous, and it is left out.
    EXPECT_EQ(s.images, 4);
    EXPECT_EQ(s.loaded, 4);
    EXPECT_EQ(s.over_cap, 0);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.worker_errors, 0);
    EXPECT_EQ(s.bytes, 1024u);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        EXPECT_EQ(pack->decode.held_bytes, 0u) << "pinned images are not the cache's";
        EXPECT_TRUE(pack->decode.items.at(hd_pack::key_of(1, 0)).pinned);
    }
    // The statistics are optional.
    EXPECT_EQ(hd_texture_pack_preload(pack, 1024, 1, nullptr), 1);
    EXPECT_EQ(hd_texture_pack_preload(pack, 1024, 1, &s), 1) << "all pinned already";
    EXPECT_EQ(s.loaded, 4);
    EXPECT_EQ(s.bytes, 1024u);
    hd_texture_pack_destroy(pack);
    // A fresh pack: a budget of exactly two images takes two.
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    EXPECT_EQ(hd_texture_pack_preload(pack, 512, 2, &s), 0);
    EXPECT_EQ(s.loaded, 2);
    EXPECT_EQ(s.over_cap, 2);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.bytes, 512u);
    // A value other than 0 beforehand shows that the call without a pack clears the statistics.
    s.images = 9;
    EXPECT_EQ(hd_texture_pack_preload(nullptr, 1024, 1, &s), -1);
    EXPECT_EQ(s.images, 0);
    hd_texture_pack_destroy(pack);
}

// Preload: an image whose header passes but whose pixels do not decode gives its share of the cap
// back; a slot queued or being decoded meanwhile is left to the worker.
TEST(BeetleDecode, PreloadReleasesFailedReservationsAndLeavesBusySlots) {
    TempDir dir;
    for (uint32_t i = 1; i <= 4; ++i) texfix::write_file(dir.path / key_name(i, 0), texfix::png_rgba(8, 8));
    HdTexturePack* pack = nullptr;
    ASSERT_EQ(hd_texture_pack_create(dir.path.c_str(), &pack, nullptr, 0), 1);
    std::vector<uint64_t> order;  // the order one preload thread takes them in
    for (const auto& [key, entry] : pack->entries) order.push_back(key);
    ASSERT_EQ(order.size(), 4u);
    // Replaced after the pack was opened, so the entry exists. The header promises 256 bytes,
    // which are reserved, and then the pixels fail to decode.
    texfix::write_file(pack->entries.at(order[0]).path, texfix::png_header_only(8, 8));
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        // Marks the last two slots as belonging to the worker, though none is running, so that the
        // preload meets them busy for sure.
        pack->decode.items[order[2]].state = hd_pack::kQueued;
        pack->decode.items[order[3]].state = hd_pack::kDecoding;
    }
    TexturePreloadStats s;
    EXPECT_EQ(hd_texture_pack_preload(pack, 3 * 256, 1, &s), 0);
    EXPECT_EQ(s.images, 4);
    // The image at order[1] is the one success. The broken file and the two busy slots make up the
    // three failures.
    EXPECT_EQ(s.loaded, 1);
    EXPECT_EQ(s.over_cap, 0) << "the failed decode's 256 bytes were given back";
    EXPECT_EQ(s.failed, 3);
    EXPECT_EQ(s.bytes, 256u);
    {
        std::lock_guard<std::mutex> lock(pack->decode.lock);
        // A failed preload leaves no slot behind, whereas a failed decode by the worker is
        // remembered.
        EXPECT_EQ(pack->decode.items.count(order[0]), 0u);
        EXPECT_TRUE(pack->decode.items.at(order[1]).pinned);
        EXPECT_EQ(pack->decode.items.at(order[2]).state, hd_pack::kQueued);
        EXPECT_FALSE(pack->decode.items.at(order[2]).pinned);
        EXPECT_EQ(pack->decode.items.at(order[3]).state, hd_pack::kDecoding);
        EXPECT_FALSE(pack->decode.items.at(order[3]).pinned);
        // Removes the states set by hand, which no worker will ever finish, before the pack is
        // destroyed.
        pack->decode.items.clear();
    }
    hd_texture_pack_destroy(pack);
}

// The job runner: every job once, on at most the threads asked for (one at least), exceptions counted.
TEST(BeetleDecode, JobRunnerRunsEachJobOnceAndCountsFailures) {
    for (uint32_t limit : {0u, 1u, 2u, 8u}) {
        for (uint64_t count : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(50)}) {
            // One counter for each job, atomic because jobs may run on several threads at once.
            std::vector<std::atomic<int>> runs(count);
            std::mutex m;
            std::set<std::thread::id> threads;
            const int errors = psx_texpreload::run(count, limit, [&](uint64_t i) {
                runs[i].fetch_add(1);
                {
                    std::lock_guard<std::mutex> lock(m);
                    // Noted before the throw below, so failing jobs are counted among the threads
                    // too.
                    threads.insert(std::this_thread::get_id());
                }
                // Of 50 jobs, 3, 10, 17, 24, 31, 38 and 45 throw, which makes seven errors. With
                // two jobs or fewer none does.
                if (i % 7 == 3) throw std::runtime_error("job");
            });
            int want_errors = 0;
            for (uint64_t i = 0; i < count; ++i) {
                EXPECT_EQ(runs[i].load(), 1) << limit << " " << count << " " << i;
                want_errors += i % 7 == 3;
            }
            EXPECT_EQ(errors, want_errors);
            // Fewer threads than the limit are allowed here, since a quick thread may take several
            // jobs; the next test checks the exact number.
            EXPECT_LE(threads.size(), std::max(limit, 1u));
            if (limit <= 1 && count > 0) {
                EXPECT_EQ(threads.size(), 1u);
                EXPECT_EQ(*threads.begin(), std::this_thread::get_id()) << "the caller works alone";
            }
        }
    }
}

// The runner uses as many threads as it can: the least of the hardware's, the limit (one at least)
// and the jobs, the caller being one of them. Every job is held until each thread has one, so no
// thread can run the list alone; /proc lists the helpers started.
TEST(BeetleDecode, JobRunnerStartsAHelperForEachThreadItCanUse) {
    // hardware_concurrency may answer 0 when it does not know, which is taken as 1.
    const uint64_t hardware = std::max(std::thread::hardware_concurrency(), 1u);
    // Thread ids are not reused soon, so the ids that appear during a run are its helpers, even while
    // a joined helper of the run before is still listed.
    auto task_ids = [] {
        std::set<std::string> ids;
        // Linux lists each thread of the process as a folder here, named after its id.
        for (const auto& task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
        return ids;
    };
    for (uint32_t limit : {0u, 1u, 2u, 3u, 8u}) {
        for (uint64_t count : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(50)}) {
            // For example, with 4 hardware threads, a limit of 8 and 3 jobs, the answer is 3.
            const uint64_t want = std::min<uint64_t>({hardware, std::max(limit, 1u), count});
            std::mutex m;
            std::condition_variable arrival;
            std::set<std::thread::id> arrived;
            size_t helpers = 0;
            bool counted = false;
            // Taken before the run, so the caller and any threads that exist already are not
            // counted as helpers.
            const std::set<std::string> before = task_ids();
            psx_texpreload::run(count, limit, [&](uint64_t) {
                std::unique_lock<std::mutex> lock(m);
                arrived.insert(std::this_thread::get_id());
                // The last to arrive counts the threads while every other one is held in its job.
                if (arrived.size() == want && !counted) {
                    counted = true;
                    // Counted from inside a job because the helpers are sure to be alive at this
                    // point. The caller was there before, so it adds nothing.
                    for (const std::string& id : task_ids()) helpers += before.count(id) ? 0 : 1;
                }
                arrival.notify_all();
                // The wait gives up the lock, which lets the other threads arrive. Once enough
                // have come the condition stays true and later jobs pass straight through. The
                // time limit turns a missing thread into a failed check instead of a hang.
                arrival.wait_for(lock, std::chrono::seconds(60), [&] { return arrived.size() >= want; });
            });
            EXPECT_EQ(arrived.size(), want) << limit << " " << count;
            // One fewer than the threads wanted, because the calling thread does a share of the
            // work.
            EXPECT_EQ(helpers, want - 1) << limit << " " << count;
        }
    }
}

}  // namespace
