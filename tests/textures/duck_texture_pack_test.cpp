#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include "runtime/textures/duck_texture_pack.h"
#include "runtime/textures/duck_texture_pack_internal.h"
#include "texture_fixtures.h"

namespace {

namespace fs = std::filesystem;
using texfix::TempDir;
using texfix::hex16;
using texfix::xxh_le;

struct Duck {
    DuckTexturePack* pack = nullptr;
    std::string error;
    explicit Duck(const fs::path& root) {
        char buffer[256] = "";
        EXPECT_EQ(duck_texture_pack_create(root.c_str(), &pack, buffer, sizeof buffer), 1) << buffer;
        error = buffer;
    }
    ~Duck() { duck_texture_pack_destroy(pack); }
    DuckTexturePackInfo info() {
        DuckTexturePackInfo i;
        duck_texture_pack_get_info(pack, &i);
        return i;
    }
    std::string message() { return info().message; }
};

const std::string kC16 = "texupload-C16-0123456789ABCDEF-32x32-0-0-32x32";

TEST(DuckPack, CreationScansReplacementsAndNotesTheRest) {
    TempDir dir;
    const auto png = texfix::png_rgba(2, 2);
    const fs::path rep = dir.path / "pack" / "replacements";
    texfix::write_file(rep / (kC16 + ".png"), png);
    texfix::write_file(rep / "zy" / (kC16 + ".webp"), png);       // same name again: ambiguous
    texfix::write_file(rep / "zz" / (kC16 + ".jpg"), png);       // and again: still one ambiguous entry
    texfix::write_file(rep / "vram-write-0123.png", png);
    texfix::write_file(rep / "TexUpload-C16-0123456789ABCDEF-32x32-0-0-32x32.png", png);  // not a candidate
    texfix::write_file(rep / "texpage-C16-0123456789ABCDEF-256x256-0-0-16x16.gif", png);
    texfix::write_file(rep / "notes.txt", png);
    {
        Duck d(dir.path / "pack");
        const DuckTexturePackInfo info = d.info();
        EXPECT_EQ(info.replacements, 1u);
        EXPECT_EQ(info.ambiguous, 1u);
        EXPECT_EQ(info.ignored, 2u);
        EXPECT_STREQ(info.message, "unsupported replacement image format; invalid or unsupported replacement filename");
        EXPECT_EQ(fs::path(info.root), (dir.path / "pack").lexically_normal());
        EXPECT_EQ(d.pack->entries[0].path, rep / (kC16 + ".png"));
        EXPECT_TRUE(d.pack->entries[0].ambiguous);
    }
    {
        Duck d(dir.path / "pack" / "REPLACEMENTS");  // the folder itself: its parent is the root
        EXPECT_EQ(fs::path(d.info().root), (dir.path / "pack").lexically_normal());
    }
    {
        Duck d(rep);
        EXPECT_EQ(d.info().replacements, 1u) << "and it is the folder scanned";
    }
    {
        Duck d(dir.path / "missing");
        EXPECT_EQ(d.info().replacements, 0u);
        EXPECT_EQ(d.pack->dump_dir, dir.path / "missing" / "dumps");
    }
    // The information record is filled whole, also for no pack.
    DuckTexturePackInfo blank;
    std::memset(static_cast<void*>(&blank), 0xAB, sizeof blank);
    duck_texture_pack_get_info(nullptr, &blank);
    EXPECT_EQ(blank.root, nullptr);
    EXPECT_EQ(blank.replacements, 0u);
    EXPECT_EQ(blank.pending_observations, 0u);
    DuckTexturePackConfig no_config;
    std::memset(static_cast<void*>(&no_config), 0xAB, sizeof no_config);
    duck_texture_pack_get_config(nullptr, &no_config);
    EXPECT_EQ(no_config.MaxVRAMWriteSplits, 0);
    EXPECT_FALSE(no_config.ReducePaletteRange);
    duck_texture_pack_get_config(nullptr, nullptr);
    EXPECT_EQ(duck_texture_pack_linear_filter(nullptr), 0);
    EXPECT_EQ(duck_texture_pack_revision(nullptr), 0u);
    {
        Duck d(dir.path / "missing");
        std::memset(static_cast<void*>(&blank), 0xAB, sizeof blank);
        duck_texture_pack_get_info(d.pack, &blank);
        EXPECT_EQ(blank.pending_dump_sources, 0u);
        EXPECT_EQ(blank.pending_observations, 0u);
        duck_texture_pack_get_config(d.pack, nullptr);
        duck_texture_pack_get_info(d.pack, nullptr);
    }
    char buffer[128];
    DuckTexturePack* pack = nullptr;
    EXPECT_EQ(duck_texture_pack_create("", &pack, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "texture pack root is unset");
    texfix::write_text(dir.path / "file", "x");
    EXPECT_EQ(duck_texture_pack_create((dir.path / "file").c_str(), &pack, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "texture pack root is not a directory");
    EXPECT_EQ(pack, nullptr);
}

TEST(DuckPack, ConfigYamlOptionsAndAliases) {
    TempDir dir;
    const auto png = texfix::png_rgba(2, 2);
    texfix::write_file(dir.path / "replacements" / "art" / "a.png", png);
    texfix::write_file(dir.path / "replacements" / "b.png", png);
    texfix::write_text(dir.path / "config.yaml",
                       "# options\n"
                       "MaxVRAMWriteSplits: 70000\n"
                       "MaxVRAMWriteCoalesceWidth: 16 # a comment\n"
                       "MaxVRAMWriteCoalesceHeight: '8 #'\n"
                       "DumpTextureWidthThreshold: \"12\" # quoted then commented\n"
                       "DumpTextureHeightThreshold: -1\n"
                       "DumpTexturePages: YES\n"
                       "ReducePaletteRange: off\n"
                       "DumpC16Textures: maybe\n"
                       "MaxHashCacheEntries: 10000\n"
                       "MaxHashCacheVRAMUsageMB: 100\n"
                       "MaxReplacementCacheVRAMUsage: 2\n"
                       "Unknown: 1\n"
                       "  Nested: 1\n"
                       "no colon here\n"
                       "Aliases:\n"
                       "  texupload-C16-00000000000000AA-32x32-0-0-32x32: art/a.png\n"
                       "\n"
                       "  # a comment inside the block\n"
                       "  texupload-C16-00000000000000BB-32x32-0-0-32x32: |\n"
                       "      b.png\n"
                       "  texupload-C16-00000000000000CC-32x32-0-0-32x32: ../b.png\n"
                       "  texupload-C16-00000000000000DD-32x32-0-0-32x32: missing.png\n"
                       "  not-a-name: b.png\n"
                       "  texupload-C16-00000000000000EE-32x32-0-0-32x32: >\n"
                       "  b.png\n"
                       "ReplacementScaleLinearFilter: 1\n"
                       "  texupload-C16-00000000000000FF-32x32-0-0-32x32: b.png\n");
    Duck d(dir.path);
    DuckTexturePackConfig c;
    duck_texture_pack_get_config(d.pack, &c);
    EXPECT_EQ(c.MaxVRAMWriteSplits, 0);  // 70000 is no 16-bit integer
    EXPECT_EQ(c.MaxVRAMWriteCoalesceWidth, 16);
    EXPECT_EQ(c.MaxVRAMWriteCoalesceHeight, 0);  // '8 #' keeps its text and is no number
    EXPECT_EQ(c.DumpTextureWidthThreshold, 16);  // "12" keeps its quotes: the comment is cut after the quote test
    EXPECT_EQ(c.DumpTextureHeightThreshold, 16);
    EXPECT_TRUE(c.DumpTexturePages);
    EXPECT_FALSE(c.ReducePaletteRange);
    EXPECT_FALSE(c.DumpC16Textures);
    EXPECT_TRUE(c.DumpVRAMWriteForceAlphaChannel);
    EXPECT_EQ(duck_texture_pack_linear_filter(d.pack), 1);
    EXPECT_EQ(d.pack->hash_cache_entries, 4096u);
    EXPECT_EQ(d.pack->hash_cache_bytes, 67108864u);
    EXPECT_EQ(d.pack->worker.decode_budget, 2u << 20);
    EXPECT_EQ(d.info().replacements, 2u);  // the AA and BB aliases
    EXPECT_EQ(d.pack->entries[0].path, dir.path / "replacements" / "art" / "a.png");
    EXPECT_EQ(d.pack->entries[1].path, dir.path / "replacements" / "b.png");
    EXPECT_EQ(d.message(),
              "invalid config.yaml integer: MaxVRAMWriteSplits; invalid config.yaml integer: MaxVRAMWriteCoalesceHeight; "
              "invalid config.yaml integer: DumpTextureWidthThreshold; invalid config.yaml integer: "
              "DumpTextureHeightThreshold; invalid config.yaml boolean: DumpC16Textures; unsupported config.yaml "
              "option: Unknown; unsupported nested config.yaml option: Nested; unsupported config.yaml syntax; "
              "unsupported alias path; alias target missing; invalid alias key; unsupported alias block; "
              "unsupported nested config.yaml option: texupload-C16-00000000000000FF-32x32-0-0-32x32");
}

TEST(DuckPack, ConfigYamlSizeLimit) {
    TempDir dir;
    std::string text = "DumpC16Textures: true\n";
    text.resize(1048576, ' ');
    texfix::write_text(dir.path / "config.yaml", text);
    {
        Duck d(dir.path);
        EXPECT_TRUE(d.pack->config.DumpC16Textures);
        EXPECT_EQ(d.pack->note_count, 0u);  // a line of blanks is an empty line, however long
    }
    texfix::write_text(dir.path / "config.yaml", text + " ");
    Duck d(dir.path);
    EXPECT_FALSE(d.pack->config.DumpC16Textures);
    EXPECT_EQ(d.message(), "config.yaml exceeds 1 MiB");
}

// A pack made from one config.yaml text (and nothing else).
struct DuckConfig {
    TempDir dir;
    std::unique_ptr<Duck> duck;
    explicit DuckConfig(const std::string& text) {
        texfix::write_text(dir.path / "config.yaml", text);
        duck = std::make_unique<Duck>(dir.path);
    }
    DuckTexturePack* pack() const { return duck->pack; }
};

// Every option name reaches its own field; every spelling of true and false is read; each integer
// takes 65535 and refuses 65536; the cache limits are capped.
TEST(DuckPack, EveryOptionAndEverySpelling) {
    {
        DuckConfig c("MaxVRAMWriteSplits: 65535\nMaxVRAMWriteCoalesceWidth: 1\nMaxVRAMWriteCoalesceHeight: 2\n"
                     "DumpTextureWidthThreshold: 3\nDumpTextureHeightThreshold: 4\nDumpVRAMWriteWidthThreshold: 5\n"
                     "DumpVRAMWriteHeightThreshold: 6\n"
                     "DumpTexturePages: true\nDumpFullTexturePages: YES\nDumpTextureForceAlphaChannel: On\n"
                     "DumpVRAMWriteForceAlphaChannel: 0\nDumpC16Textures: 1\nReducePaletteRange: fAlSe\n"
                     "ConvertCopiesToWrites: yes\nReplacementScaleLinearFilter: on\n"
                     "MaxHashCacheEntries: 4095\nMaxHashCacheVRAMUsageMB: 63\nMaxReplacementCacheVRAMUsage: 0\n");
        const DuckTexturePackConfig& g = c.pack()->config;
        EXPECT_EQ(c.duck->message(), "");
        EXPECT_EQ(c.pack()->note_count, 0u);
        EXPECT_EQ(g.MaxVRAMWriteSplits, 65535);
        EXPECT_EQ(g.MaxVRAMWriteCoalesceWidth, 1);
        EXPECT_EQ(g.MaxVRAMWriteCoalesceHeight, 2);
        EXPECT_EQ(g.DumpTextureWidthThreshold, 3);
        EXPECT_EQ(g.DumpTextureHeightThreshold, 4);
        EXPECT_EQ(g.DumpVRAMWriteWidthThreshold, 5);
        EXPECT_EQ(g.DumpVRAMWriteHeightThreshold, 6);
        EXPECT_TRUE(g.DumpTexturePages);
        EXPECT_TRUE(g.DumpFullTexturePages);
        EXPECT_TRUE(g.DumpTextureForceAlphaChannel);
        EXPECT_FALSE(g.DumpVRAMWriteForceAlphaChannel);
        EXPECT_TRUE(g.DumpC16Textures);
        EXPECT_FALSE(g.ReducePaletteRange);
        EXPECT_TRUE(g.ConvertCopiesToWrites);
        EXPECT_TRUE(g.ReplacementScaleLinearFilter);
        EXPECT_EQ(c.pack()->hash_cache_entries, 4095u);
        EXPECT_EQ(c.pack()->hash_cache_bytes, 63u << 20);
        EXPECT_EQ(c.pack()->worker.decode_budget, 0u);
    }
    {
        DuckConfig c("DumpTexturePages: 1\nDumpTexturePages: no\nDumpFullTexturePages: on\nDumpFullTexturePages: OFF\n"
                     "DumpVRAMWriteForceAlphaChannel: false\nDumpVRAMWriteForceAlphaChannel: True\n"
                     "MaxHashCacheEntries: 4097\nMaxHashCacheVRAMUsageMB: 65\nMaxReplacementCacheVRAMUsage: 4294967295\n");
        const DuckTexturePackConfig& g = c.pack()->config;
        EXPECT_EQ(c.pack()->note_count, 0u);
        EXPECT_FALSE(g.DumpTexturePages) << "the last line wins";
        EXPECT_FALSE(g.DumpFullTexturePages);
        EXPECT_TRUE(g.DumpVRAMWriteForceAlphaChannel);
        EXPECT_EQ(c.pack()->hash_cache_entries, 4096u);
        EXPECT_EQ(c.pack()->hash_cache_bytes, 64u << 20);
        EXPECT_EQ(c.pack()->worker.decode_budget, 64u << 20);
    }
    {
        DuckConfig c("MaxVRAMWriteSplits: 65536\nDumpVRAMWriteHeightThreshold: 1x\nDumpC16Textures: tru\n"
                     "MaxHashCacheEntries: 4294967296\nMaxHashCacheVRAMUsageMB: x\nMaxReplacementCacheVRAMUsage: -1\n"
                     "'DumpTexturePages': \"on\"\nConvertCopiesToWrites: yes # a comment\n\tReducePaletteRange: 0\n"
                     " DumpFullTexturePages: on\n"
                     "\"\": 1\n\": 1\nDumpTextureWidthThreshold: \"1x\n");
        const DuckTexturePackConfig& g = c.pack()->config;
        EXPECT_EQ(g.MaxVRAMWriteSplits, 0);
        EXPECT_EQ(g.DumpVRAMWriteHeightThreshold, 128);
        EXPECT_FALSE(g.DumpC16Textures);
        EXPECT_EQ(c.pack()->hash_cache_entries, 256u);
        EXPECT_EQ(c.pack()->hash_cache_bytes, 64u << 20);
        EXPECT_EQ(c.pack()->worker.decode_budget, 64u << 20);
        EXPECT_TRUE(g.DumpTexturePages) << "a quoted key and value";
        EXPECT_TRUE(g.ConvertCopiesToWrites);
        EXPECT_TRUE(g.ReducePaletteRange) << "a tab-indented line is nested";
        EXPECT_FALSE(g.DumpFullTexturePages) << "so is a line indented by one blank";
        EXPECT_EQ(c.duck->message(),
                  "invalid config.yaml integer: MaxVRAMWriteSplits; invalid config.yaml integer: "
                  "DumpVRAMWriteHeightThreshold; invalid config.yaml boolean: DumpC16Textures; invalid config.yaml "
                  "cache limit: MaxHashCacheEntries; invalid config.yaml cache limit: MaxHashCacheVRAMUsageMB; invalid "
                  "config.yaml cache limit: MaxReplacementCacheVRAMUsage; unsupported nested config.yaml option: "
                  "ReducePaletteRange; unsupported nested config.yaml option: DumpFullTexturePages; unsupported config.yaml "
                  "option: ; unsupported config.yaml option: \"; invalid config.yaml "
                  "integer: DumpTextureWidthThreshold");
        EXPECT_EQ(g.DumpTextureWidthThreshold, 16) << "a quote at one end only is kept";
    }
}

// Lines of 4,096 characters are read and longer ones noted; notes stop once their text passes
// 2,047 characters (the count goes on).
TEST(DuckPack, LineAndNoteLimits) {
    {
        std::string fits = "DumpC16Textures: true";
        fits.resize(4096, ' ');
        std::string over = "DumpTexturePages: true";
        over.resize(4097, ' ');
        std::string comment = "# " + std::string(5000, 'c');
        DuckConfig c(fits + "\n" + over + "\n" + comment + "\n");
        EXPECT_TRUE(c.pack()->config.DumpC16Textures);
        EXPECT_FALSE(c.pack()->config.DumpTexturePages);
        EXPECT_EQ(c.duck->message(), "oversized config.yaml line");
    }
    // Keys of chosen lengths bring the text to exactly 2,047 or 2,048 characters before a last note.
    for (size_t total : {size_t(2047), size_t(2048)}) {
        const std::string prefix = "unsupported config.yaml option: ";
        const size_t later = prefix.size() + 2 + 6;  // "; " and a six-letter key
        const size_t first_key = total - 50 * later - prefix.size();
        std::string text = std::string(first_key, 'K') + ": 1\n";
        for (int i = 0; i < 50; ++i) text += "Key" + std::to_string(100 + i) + ": 1\n";
        text += "LastKey: 1\nOneMore: 1\n";
        DuckConfig c(text);
        std::string want;
        for (const std::string& key : [&] {
                 std::vector<std::string> keys{std::string(first_key, 'K')};
                 for (int i = 0; i < 50; ++i) keys.push_back("Key" + std::to_string(100 + i));
                 keys.push_back("LastKey");
                 keys.push_back("OneMore");
                 return keys;
             }()) {
            if (want.size() > 2047) break;
            if (!want.empty()) want += "; ";
            want += prefix + key;
        }
        EXPECT_EQ(c.duck->message(), want) << total;
        EXPECT_EQ(c.pack()->note_count, 53u);
        EXPECT_EQ(c.duck->message().size(), total == 2047 ? 2047u + 2 + prefix.size() + 7 : 2048u);
    }
}

// Alias blocks: every block form, at least four spaces before the path, the path line taken even
// when refused, a block at the end of the file; alias paths that are refused; an alias never
// replaces a file of the same name.
TEST(DuckPack, AliasBlocksAndPaths) {
    TempDir dir;
    const auto png = texfix::png_rgba(2, 2);
    texfix::write_file(dir.path / "replacements" / "b.png", png);
    texfix::write_file(dir.path / "replacements" / "b.txt", png);
    texfix::write_file(dir.path / "replacements" / (kC16 + ".png"), png);
    auto key = [](const char* hash) { return "texupload-C16-00000000000000" + std::string(hash) + "-32x32-0-0-32x32"; };
    texfix::write_text(dir.path / "config.yaml",
                       "Aliases:\n"
                       "  " + key("A1") + ": |-\n"
                       "    b.png  \n"  // blanks after the path are not the path's
                       "  " + key("A2") + ": >-\n"
                       "\tb.png\n"  // one column of indent
                       "  " + key("A3") + ": >\n"
                       "   b.png\n"  // three spaces
                       "  " + key("A4") + ": |\n"
                       "        \n"
                       "  " + key("A5") + ": /b.png\n"
                       "  " + key("A6") + ": b.txt\n"
                       "  " + key("A7") + ":\n"
                       "  " + kC16 + ": b.png\n"
                       "  " + key("A9") + ": |");
    Duck d(dir.path);
    std::vector<std::string> names;
    for (const auto& e : d.pack->entries) names.push_back(duck_pack::stem(e.key));
    const std::vector<std::string> want_names{kC16, key("A1")};
    ASSERT_EQ(names, want_names);
    EXPECT_EQ(d.pack->entries[0].path, dir.path / "replacements" / (kC16 + ".png")) << "the file, not the alias";
    EXPECT_FALSE(d.pack->entries[0].ambiguous);
    EXPECT_EQ(d.pack->entries[1].path, dir.path / "replacements" / "b.png");
    EXPECT_EQ(d.message(),
              "unsupported alias block; unsupported alias block; unsupported alias block; unsupported alias path; "
              "unsupported alias path; unsupported alias path; unsupported alias block");
    // The last block line without an end of line.
    texfix::write_text(dir.path / "config.yaml", "Aliases:\n  " + key("B0") + ": b.png \t\n  " + key("B1") + ": |\n    b.png");
    Duck e(dir.path);
    ASSERT_EQ(e.pack->entries.size(), 3u);
    EXPECT_EQ(duck_pack::stem(e.pack->entries[1].key), key("B0"));
    EXPECT_EQ(duck_pack::stem(e.pack->entries[2].key), key("B1"));
    EXPECT_EQ(e.message(), "");
    // An indented line before any "Aliases:" is no alias.
    texfix::write_text(dir.path / "config.yaml", "  " + key("C0") + ": b.png\nAliases:\n  " + key("C1") + ": b.png\n");
    Duck f(dir.path);
    ASSERT_EQ(f.pack->entries.size(), 2u);
    EXPECT_EQ(duck_pack::stem(f.pack->entries[1].key), key("C1"));
    EXPECT_EQ(f.message(), "unsupported nested config.yaml option: " + key("C0"));
}

// Folders nest 16 levels below the replacement folder: what lies on the 17th is noted and kept,
// and a folder there is not entered.
TEST(DuckPack, NestingDepthAndScanRefusals) {
    TempDir dir;
    const auto png = texfix::png_rgba(2, 2);
    fs::path folder = dir.path / "replacements";
    for (int level = 1; level <= 17; ++level) {
        folder /= "l" + std::to_string(level);
        if (level >= 15)
            texfix::write_file(folder / ("texupload-C16-00000000000000" + std::to_string(level) + "-32x32-0-0-32x32.png"), png);
    }
    {
        Duck d(dir.path);
        std::vector<uint64_t> hashes;
        for (const auto& e : d.pack->entries) hashes.push_back(e.key.hash);
        std::sort(hashes.begin(), hashes.end());
        EXPECT_EQ(hashes, (std::vector<uint64_t>{0x15, 0x16}));
        EXPECT_EQ(d.message(), "replacement nesting exceeds 16 levels; replacement nesting exceeds 16 levels");
    }
    // A folder with a replacement's name is no replacement.
    fs::create_directories(dir.path / "replacements" / "texupload-C16-00000000000000AB-32x32-0-0-32x32.png");
    {
        Duck d(dir.path);
        EXPECT_EQ(d.pack->entries.size(), 2u);
    }
    // A root below a file: the replacement folder cannot be inspected.
    texfix::write_text(dir.path / "file", "x");
    char buffer[128] = "unchanged";
    int sentinel = 0;
    DuckTexturePack* pack = reinterpret_cast<DuckTexturePack*>(&sentinel);
    EXPECT_EQ(duck_texture_pack_create((dir.path / "file" / "sub").c_str(), &pack, buffer, sizeof buffer), 0);
    EXPECT_EQ(pack, nullptr);
    EXPECT_STREQ(buffer, "cannot inspect replacement directory: Not a directory");
    // Null arguments; no room for a message leaves the buffer alone, and no buffer is no message.
    std::strcpy(buffer, "unchanged");
    EXPECT_EQ(duck_texture_pack_create(nullptr, &pack, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "texture pack root is unset");
    std::strcpy(buffer, "unchanged");
    EXPECT_EQ(duck_texture_pack_create(dir.path.c_str(), nullptr, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "texture pack root is unset");
    std::strcpy(buffer, "unchanged");
    EXPECT_EQ(duck_texture_pack_create("", &pack, buffer, 0), 0);
    EXPECT_STREQ(buffer, "unchanged");
    EXPECT_EQ(duck_texture_pack_create("", &pack, buffer, 1), 0);
    EXPECT_STREQ(buffer, "") << "a one-byte buffer still ends its message";
    EXPECT_EQ(duck_texture_pack_create("", &pack, nullptr, sizeof buffer), 0);
    // A replacement "folder" that is a file holds nothing.
    TempDir other;
    texfix::write_text(other.path / "replacements", "x");
    Duck f(other.path);
    EXPECT_EQ(f.info().replacements, 0u);
    EXPECT_EQ(f.message(), "");
}

std::vector<uint16_t> make_vram() {
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 40503u >> 3);
    return vram;
}

std::vector<std::array<uint32_t, 5>> uploads_of(const DuckTexturePack* pack) {
    std::vector<std::array<uint32_t, 5>> out;
    for (const auto& u : pack->uploads) out.push_back({u.rect.x, u.rect.y, u.rect.width, u.rect.height, uint32_t(u.splits)});
    return out;
}

TEST(DuckTracking, CoalesceSplitAndReset) {
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "MaxVRAMWriteCoalesceHeight: 16\nMaxVRAMWriteSplits: 1\n");
    Duck d(dir.path);
    auto vram = make_vram();
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 64, 16, vram.data(), vram.size()), 1);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 16, 64, 16, vram.data(), vram.size()), 1);
    ASSERT_EQ(d.pack->uploads.size(), 1u);
    std::vector<uint16_t> area;
    for (uint32_t y = 0; y < 32; ++y) area.insert(area.end(), vram.begin() + y * 1024, vram.begin() + y * 1024 + 64);
    EXPECT_EQ(d.pack->uploads[0].source->hash, xxh_le(area.data(), area.size()));
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 32, 64, 17, vram.data(), vram.size()), 1);
    EXPECT_EQ(d.pack->uploads.size(), 2u);  // 17 rows is over the limit
    d.pack->uploads.back().source->used = true;  // a draw sampled it: it never grows again
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 49, 64, 8, vram.data(), vram.size()), 1);
    EXPECT_EQ(d.pack->uploads.size(), 3u);

    duck_texture_pack_reset_tracking(d.pack);
    EXPECT_EQ(d.pack->snapshot_bytes, 0u);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 64, 64, vram.data(), vram.size()), 1);
    const uint64_t revision = duck_texture_pack_revision(d.pack);
    duck_texture_pack_invalidate(d.pack, 500, 300, 4, 4);  // touches nothing
    EXPECT_EQ(duck_texture_pack_revision(d.pack), revision);
    duck_texture_pack_invalidate(d.pack, 16, 16, 8, 8);
    const std::vector<std::array<uint32_t, 5>> split = {
        {0, 0, 64, 16, 1}, {0, 24, 64, 40, 1}, {0, 16, 16, 8, 1}, {24, 16, 40, 8, 1}};
    EXPECT_EQ(uploads_of(d.pack), split);
    EXPECT_GT(duck_texture_pack_revision(d.pack), revision);
    duck_texture_pack_invalidate(d.pack, 0, 0, 1, 1);  // a second cut drops it
    EXPECT_EQ(d.pack->uploads.size(), 3u);
    duck_texture_pack_invalidate(d.pack, 0, 0, 1025, 1);
    EXPECT_TRUE(d.pack->uploads.empty());
    EXPECT_TRUE(d.pack->sources.empty());

    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 1024, 512, vram.data(), vram.size()), 1);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 1000, 0, 25, 1, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 0, 1, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 1, 1, vram.data(), vram.size() - 1), 0);
}

TEST(DuckTracking, InvalidationWrapsAroundVram) {
    Duck d(TempDir().path / "none");
    auto vram = make_vram();
    for (auto [x, y] : {std::pair{1000, 500}, {0, 500}, {1000, 0}, {0, 0}, {100, 100}})
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, uint16_t(x), uint16_t(y), 24, 12, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 1000, 500, 48, 24);
    const std::vector<std::array<uint32_t, 5>> left = {{100, 100, 24, 12, 0}};
    EXPECT_EQ(uploads_of(d.pack), left);
    // An empty write touches nothing, however long its other side.
    duck_texture_pack_invalidate(d.pack, 100, 100, 0, 600);
    duck_texture_pack_invalidate(d.pack, 100, 100, 2000, 0);
    EXPECT_EQ(uploads_of(d.pack), left);
    // A write across VRAM's whole width or height cuts only what it meets; a taller one resets.
    duck_texture_pack_invalidate(d.pack, 0, 0, 1024, 8);
    duck_texture_pack_invalidate(d.pack, 0, 0, 8, 512);
    EXPECT_EQ(uploads_of(d.pack), left);
    // Coordinates past VRAM wrap around.
    duck_texture_pack_invalidate(d.pack, 1124 + 24, 612, 1, 1);
    duck_texture_pack_invalidate(d.pack, 1124, 612 + 12, 1, 1);
    EXPECT_EQ(uploads_of(d.pack), left);
    duck_texture_pack_invalidate(d.pack, 1124, 612, 1, 1);
    EXPECT_TRUE(d.pack->uploads.empty());
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 100, 100, 24, 12, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 0, 0, 8, 513);
    EXPECT_TRUE(d.pack->uploads.empty());
    // A write over the bottom right corner reaches the other three corners' first texel and no further.
    for (auto [x, y] : {std::pair{0, 0}, {0, 511}, {1023, 0}, {2, 0}, {0, 2}, {1, 511}, {1022, 0}})
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, uint16_t(x), uint16_t(y), 1, 1, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 1023, 511, 2, 2);
    const std::vector<std::array<uint32_t, 5>> beyond = {{2, 0, 1, 1, 0}, {0, 2, 1, 1, 0}, {1, 511, 1, 1, 0}, {1022, 0, 1, 1, 0}};
    EXPECT_EQ(uploads_of(d.pack), beyond);
    // No pack, nothing to do.
    duck_texture_pack_invalidate(nullptr, 0, 0, 1, 1);
    EXPECT_EQ(duck_texture_pack_track_upload(nullptr, 0, 0, 1, 1, vram.data(), vram.size()), 0);
    duck_texture_pack_reset_tracking(nullptr);
    EXPECT_EQ(duck_texture_pack_begin_copy(nullptr, 0, 0, 8, 8, 1, 1, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_end_copy(nullptr, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_copy_tracking(nullptr, d.pack), 0);
    EXPECT_EQ(duck_texture_pack_copy_tracking(d.pack, nullptr), 0);
}

// Snapshots are held within the hash cache's budget and count: the oldest goes to make room, and
// one larger than the whole budget is refused.
TEST(DuckTracking, SnapshotsStayWithinTheirBudgetAndCount) {
    auto vram = make_vram();
    // A 4-bit draw in the page at (128, 0), which dumping takes a snapshot of.
    auto page_draw = [&](DuckTexturePack* pack) {
        HdTextureDrawQuery q{};
        q.page_x = 128;
        q.clut_y = 480;
        q.u_max = 15;
        q.v_max = 15;
        q.vram = vram.data();
        q.vram_words = vram.size();
        return duck_texture_pack_dump_draw(pack, &q, 0, nullptr, 0);
    };
    {
        TempDir dir;
        texfix::write_text(dir.path / "config.yaml", "MaxHashCacheVRAMUsageMB: 1\nDumpTexturePages: true\n");
        Duck d(dir.path);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 1024, 512, vram.data(), vram.size()), 1) << "exactly the budget";
        EXPECT_EQ(d.pack->uploads[0].source->hash, xxh_le(vram.data(), vram.size()));
        EXPECT_EQ(d.pack->snapshot_bytes, 1u << 20);
        ASSERT_EQ(page_draw(d.pack), 1);
        EXPECT_TRUE(d.pack->uploads.empty()) << "the upload's snapshot made room for the page's";
        ASSERT_EQ(d.pack->sources.size(), 1u);
        EXPECT_TRUE(d.pack->sources[0]->page);
        EXPECT_EQ(d.pack->snapshot_bytes, 64u * 256 * 2);
    }
    {
        TempDir dir;
        texfix::write_text(dir.path / "config.yaml", "MaxHashCacheVRAMUsageMB: 0\n");
        Duck d(dir.path);
        EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 1, 1, vram.data(), vram.size()), 0);
        EXPECT_TRUE(d.pack->sources.empty());
        EXPECT_EQ(d.pack->dump_error, "upload snapshot exceeds bounded authoring budget");
    }
    // A page's snapshot, then 8,193 uploads: the page goes first, then the first upload.
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "DumpTexturePages: true\n");
    Duck d(dir.path);
    ASSERT_EQ(page_draw(d.pack), 1);
    auto upload = [&](uint32_t i) {
        return duck_texture_pack_track_upload(d.pack, uint16_t(i % 1024), uint16_t(256 + i / 1024), 1, 1, vram.data(), vram.size());
    };
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(upload(i), 1);
    EXPECT_TRUE(d.pack->page_sources.empty());
    EXPECT_EQ(d.pack->sources.size(), 8192u);
    EXPECT_EQ(d.pack->observation_count, 0u);
    EXPECT_EQ(duck_texture_pack_flush_dumps(d.pack, nullptr, 0), 1);
    std::vector<std::string> dumped;
    for (const auto& e : fs::directory_iterator(dir.path / "dumps")) dumped.push_back(e.path().filename().string());
    ASSERT_EQ(dumped.size(), 1u) << "the page's texture was written as its snapshot went";
    EXPECT_TRUE(dumped[0].starts_with("texpage-P4-")) << dumped[0];
    ASSERT_EQ(upload(8192), 1);
    ASSERT_EQ(d.pack->uploads.size(), 8192u);
    EXPECT_EQ(d.pack->sources.size(), 8192u);
    EXPECT_EQ(uploads_of(d.pack).front(), (std::array<uint32_t, 5>{1, 256, 1, 1, 0})) << "the first upload went";
    EXPECT_EQ(uploads_of(d.pack).back(), (std::array<uint32_t, 5>{0, 264, 1, 1, 0}));
    EXPECT_EQ(d.pack->snapshot_bytes, 8192u * 2);
}

// A write that would leave more than 8,192 upload pieces keeps 8,192: a piece cut when 8,189 or more
// are already kept is dropped whole, and the pieces after the cut that find no room are let go. An
// upload tracked while 8,192 pieces are held lets go of the oldest snapshot, however few there are.
TEST(DuckTracking, SplitPiecesStayWithinTheTrackedCount) {
    Duck d(TempDir().path / "none");
    d.pack->config.MaxVRAMWriteSplits = 1000;
    auto vram = make_vram();
    using Piece = std::array<uint32_t, 5>;
    auto rect_of = [](const Piece& p) { return std::array<uint32_t, 4>{p[0], p[1], p[2], p[3]}; };
    // One upload of 1024 x 48 cut into 512 columns of one word (x even), then each column into 15
    // pieces of two rows (from y = 0, 3, ..., 42) and a last one of three rows from y = 45.
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 1024, 48, vram.data(), vram.size()), 1);
    for (uint32_t x = 1; x < 1024; x += 2) duck_texture_pack_invalidate(d.pack, x, 0, 1, 48);
    ASSERT_EQ(d.pack->uploads.size(), 512u);
    for (uint32_t y = 2; y < 45; y += 3) duck_texture_pack_invalidate(d.pack, 0, y, 1024, 1);
    // The last column's last piece came when 8,190 were kept: it went whole.
    ASSERT_EQ(d.pack->uploads.size(), 8190u);
    EXPECT_EQ(rect_of(uploads_of(d.pack)[16 * 510 + 15]), (std::array<uint32_t, 4>{1020, 45, 1, 3}));
    EXPECT_EQ(rect_of(uploads_of(d.pack).back()), (std::array<uint32_t, 4>{1022, 39, 1, 2}));
    ASSERT_EQ(d.pack->sources.size(), 1u);
    // The piece at 8,188 is still cut (its lower row stays); the one at 8,189 goes whole.
    ASSERT_EQ(rect_of(uploads_of(d.pack)[8188]), (std::array<uint32_t, 4>{1022, 36, 1, 2}));
    duck_texture_pack_invalidate(d.pack, 1022, 36, 1, 1);
    ASSERT_EQ(d.pack->uploads.size(), 8190u);
    EXPECT_EQ(rect_of(uploads_of(d.pack)[8188]), (std::array<uint32_t, 4>{1022, 37, 1, 1}));
    duck_texture_pack_invalidate(d.pack, 1022, 39, 1, 1);
    ASSERT_EQ(d.pack->uploads.size(), 8189u);
    EXPECT_EQ(rect_of(uploads_of(d.pack).back()), (std::array<uint32_t, 4>{1022, 37, 1, 1}));

    // Three more uploads fill the count; cutting the first column's three-row piece in two leaves no
    // room for the last upload, whose snapshot goes.
    for (uint32_t x = 0; x < 3; ++x)
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, uint16_t(x), 100, 1, 1, vram.data(), vram.size()), 1);
    ASSERT_EQ(d.pack->uploads.size(), 8192u);
    ASSERT_EQ(rect_of(uploads_of(d.pack)[15]), (std::array<uint32_t, 4>{0, 45, 1, 3}));
    duck_texture_pack_invalidate(d.pack, 0, 46, 1, 1);
    ASSERT_EQ(d.pack->uploads.size(), 8192u);
    EXPECT_EQ(rect_of(uploads_of(d.pack)[15]), (std::array<uint32_t, 4>{0, 45, 1, 1}));
    EXPECT_EQ(rect_of(uploads_of(d.pack)[16]), (std::array<uint32_t, 4>{0, 47, 1, 1}));
    EXPECT_EQ(rect_of(uploads_of(d.pack).back()), (std::array<uint32_t, 4>{1, 100, 1, 1}));
    EXPECT_EQ(d.pack->sources.size(), 3u);

    // With 8,192 pieces held, one more upload lets go of the cut upload's snapshot and all its pieces.
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 500, 100, 1, 1, vram.data(), vram.size()), 1);
    const std::vector<Piece> left = {{0, 100, 1, 1, 0}, {1, 100, 1, 1, 0}, {500, 100, 1, 1, 0}};
    EXPECT_EQ(uploads_of(d.pack), left);
    EXPECT_EQ(d.pack->sources.size(), 3u);
    EXPECT_EQ(d.pack->snapshot_bytes, 3u * 2);
}

// Uploads away from VRAM's corner grow beside and below the last one.
TEST(DuckTracking, CoalescingAwayFromTheOrigin) {
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "MaxVRAMWriteCoalesceWidth: 16\nMaxVRAMWriteCoalesceHeight: 8\n");
    Duck d(dir.path);
    auto vram = make_vram();
    auto hash_of = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        std::vector<uint16_t> area;
        for (uint32_t r = y; r < y + h; ++r) area.insert(area.end(), vram.begin() + r * 1024 + x, vram.begin() + r * 1024 + x + w);
        return xxh_le(area.data(), area.size());
    };
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 100, 50, 16, 8, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 116, 50, 16, 8, vram.data(), vram.size()), 1);
    ASSERT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{{100, 50, 32, 8, 0}}));
    EXPECT_EQ(d.pack->uploads[0].source->hash, hash_of(100, 50, 32, 8));
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 300, 40, 16, 8, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 300, 48, 16, 8, vram.data(), vram.size()), 1);
    ASSERT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{{100, 50, 32, 8, 0}, {300, 40, 16, 16, 0}}));
    EXPECT_EQ(d.pack->uploads[1].source->hash, hash_of(300, 40, 16, 16));
    EXPECT_EQ(d.pack->sources.size(), 2u) << "the snapshots that grew are let go";
    EXPECT_EQ(d.pack->snapshot_bytes, (32u * 8 + 16 * 16) * 2);
}

// A write into an upload leaves the bands above and below it across the upload's width, and the
// pieces left and right of it within its rows; whatever the write covers past the upload is no piece.
TEST(DuckTracking, CutsLeaveWhatTheWriteMissed) {
    Duck d(TempDir().path / "none");
    d.pack->config.MaxVRAMWriteSplits = 1;
    auto vram = make_vram();
    using Pieces = std::vector<std::array<uint32_t, 5>>;
    struct Case {
        uint32_t x, y, w, h;
        Pieces left;
    };
    // Writes against an upload of 32 x 32 at (100, 100).
    const Case cases[] = {
        {108, 108, 8, 8, {{100, 100, 32, 8, 1}, {100, 116, 32, 16, 1}, {100, 108, 8, 8, 1}, {116, 108, 16, 8, 1}}},
        {120, 120, 30, 30, {{100, 100, 32, 20, 1}, {100, 120, 20, 12, 1}}},
        {90, 90, 20, 20, {{100, 110, 32, 22, 1}, {110, 100, 22, 10, 1}}},
        {90, 110, 60, 4, {{100, 100, 32, 10, 1}, {100, 114, 32, 18, 1}}},
        {110, 90, 4, 60, {{100, 100, 10, 32, 1}, {114, 100, 18, 32, 1}}},
        {100, 100, 32, 32, {}},
        {132, 100, 1, 32, {{100, 100, 32, 32, 0}}},
    };
    for (const Case& c : cases) {
        duck_texture_pack_reset_tracking(d.pack);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 100, 100, 32, 32, vram.data(), vram.size()), 1);
        duck_texture_pack_invalidate(d.pack, c.x, c.y, c.w, c.h);
        EXPECT_EQ(uploads_of(d.pack), c.left) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

// Only an upload that continues the last one exactly (same column and width right below it, or same
// row and height right beside it, within the limit) grows it, and only while that one was never cut.
TEST(DuckTracking, CoalescingNeedsAnExactContinuation) {
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "MaxVRAMWriteCoalesceWidth: 16\nMaxVRAMWriteCoalesceHeight: 8\nMaxVRAMWriteSplits: 2\n");
    Duck d(dir.path);
    auto vram = make_vram();
    struct Case {
        uint16_t x, y, w, h;
        bool grows;
    };
    // After an upload of 16 x 8 at (100, 50).
    const Case cases[] = {
        {100, 58, 16, 8, true},   {100, 58, 16, 9, false}, {101, 58, 16, 8, false}, {99, 58, 16, 8, false},
        {100, 58, 15, 8, false},  {100, 59, 16, 8, false}, {100, 57, 16, 8, false}, {100, 58, 8, 8, false},
        {116, 50, 16, 8, true},   {116, 50, 17, 8, false}, {116, 51, 16, 8, false}, {116, 49, 16, 8, false},
        {116, 50, 16, 7, false},  {117, 50, 16, 8, false}, {115, 50, 16, 8, false}, {84, 50, 16, 8, false},
        {100, 42, 16, 8, false},
    };
    for (const Case& c : cases) {
        duck_texture_pack_reset_tracking(d.pack);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 100, 50, 16, 8, vram.data(), vram.size()), 1);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, c.x, c.y, c.w, c.h, vram.data(), vram.size()), 1);
        EXPECT_EQ(d.pack->uploads.size(), c.grows ? 1u : 2u) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    // A piece left by a cut never grows, though it still sits where the next upload continues it.
    duck_texture_pack_reset_tracking(d.pack);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 100, 50, 16, 8, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 100, 50, 16, 1);
    ASSERT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{{100, 51, 16, 7, 1}}));
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 100, 58, 16, 8, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{{100, 51, 16, 7, 1}, {100, 58, 16, 8, 0}}));
    // Uploads that do not fit VRAM, or come without the whole of it, are not tracked; they still cut.
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 500, 8, 13, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 500, 8, 12, nullptr, vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 0, 500, 0, 12, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 100, 60, 8, 0, vram.data(), vram.size()), 0);
    EXPECT_EQ(d.pack->uploads.size(), 2u);
    EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 100, 60, 4, 4, nullptr, 0), 0);
    EXPECT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{
                                      {100, 51, 16, 7, 1}, {100, 58, 16, 2, 1}, {100, 64, 16, 2, 1}, {104, 60, 12, 4, 1}}));
}

// A remembered answer goes with a write into its page (64, 128 or 256 words wide by depth) or into
// the palette entries its depth reads; a write beside them keeps it.
TEST(DuckTracking, WritesDropTheAnswersOfThePagesAndPalettesTheyMeet) {
    Duck d(TempDir().path / "none");
    struct Case {
        uint8_t depth;
        uint32_t x, y;
        bool dropped;
    };
    // The page at (128, 0), the palette at (512, 480).
    const Case cases[] = {
        {0, 191, 255, true},  {0, 192, 0, false},   {0, 128, 256, false}, {0, 127, 0, false},
        {1, 255, 0, true},    {1, 256, 0, false},   {2, 383, 0, true},    {2, 384, 0, false},
        {0, 512, 480, true},  {0, 527, 480, true},  {0, 528, 480, false}, {0, 511, 480, false},
        {0, 512, 481, false}, {1, 767, 480, true},  {1, 768, 480, false}, {2, 512, 480, false},
    };
    for (const Case& c : cases) {
        duck_pack::MatchCache m{};
        m.query.page_x = 128;
        m.query.depth = c.depth;
        m.query.clut_x = 512;
        m.query.clut_y = 480;
        d.pack->match_cache.push_back(m);
        const uint64_t revision = duck_texture_pack_revision(d.pack);
        duck_texture_pack_invalidate(d.pack, c.x, c.y, 1, 1);
        EXPECT_EQ(d.pack->match_cache.empty(), c.dropped) << int(c.depth) << " " << c.x << "," << c.y;
        EXPECT_EQ(duck_texture_pack_revision(d.pack) != revision, c.dropped) << int(c.depth) << " " << c.x << "," << c.y;
        d.pack->match_cache.clear();
    }
    // So does a remembered hash of a VRAM rectangle.
    for (const auto& [x, y, dropped] : {std::tuple{107u, 107u, true}, {100u, 100u, true}, {108u, 100u, false}, {100u, 99u, false}}) {
        d.pack->hash_cache.push_back(duck_pack::RectHash{100, 100, 8, 8, 1, nullptr});
        const uint64_t revision = duck_texture_pack_revision(d.pack);
        duck_texture_pack_invalidate(d.pack, x, y, 1, 1);
        EXPECT_EQ(d.pack->hash_cache.empty(), dropped) << x << "," << y;
        EXPECT_EQ(duck_texture_pack_revision(d.pack) != revision, dropped) << x << "," << y;
        d.pack->hash_cache.clear();
    }
}

TEST(DuckTracking, CopiesAndCarryOver) {
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "ConvertCopiesToWrites: true\n");
    Duck d(dir.path);
    auto vram = make_vram();
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 0);
    // A copy running one row past VRAM's bottom or one word past its right edge is not followed.
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 0, 500, 16, 13, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 500, 0, 0, 16, 13, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 1009, 0, 16, 8, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 1009, 0, 0, 0, 16, 8, vram.data(), vram.size()), 0);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 64, 64, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 512, 0, 8, 8, 16, 16, vram.data(), vram.size()), 1);
    for (uint32_t y = 8; y < 24; ++y)
        for (uint32_t x = 8; x < 24; ++x) vram[y * 1024 + x] = vram[y * 1024 + x + 504];
    ASSERT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    ASSERT_EQ(d.pack->uploads.size(), 1u);
    EXPECT_EQ(uploads_of(d.pack)[0], (std::array<uint32_t, 5>{0, 0, 64, 64, 0}));
    std::vector<uint16_t> area;
    for (uint32_t y = 0; y < 64; ++y) area.insert(area.end(), vram.begin() + y * 1024, vram.begin() + y * 1024 + 64);
    EXPECT_EQ(d.pack->uploads[0].source->hash, xxh_le(area.data(), area.size()));
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 0);

    // Three uploads of one source (a split upload) carry over as one clone.
    Duck splitting(dir.path / "x");
    splitting.pack->config.MaxVRAMWriteSplits = 4;
    ASSERT_EQ(duck_texture_pack_track_upload(splitting.pack, 0, 0, 64, 64, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(splitting.pack, 0, 20, 32, 4);
    ASSERT_EQ(splitting.pack->uploads.size(), 3u);
    Duck fresh(dir.path / "x");
    ASSERT_EQ(duck_texture_pack_copy_tracking(fresh.pack, splitting.pack), 1);
    EXPECT_EQ(fresh.pack->uploads.size(), 3u);
    EXPECT_EQ(fresh.pack->sources.size(), 1u);
    EXPECT_EQ(fresh.pack->uploads[0].source, fresh.pack->uploads[2].source);
    EXPECT_NE(fresh.pack->uploads[0].source, splitting.pack->uploads[0].source);
    EXPECT_EQ(fresh.pack->dump_history, splitting.pack->dump_history);
}

// A copy taken as a write brings back, at its end, only the pieces it fell wholly inside, each as it
// was (place and cuts) over a new snapshot of its whole upload; every other piece it meets is cut.
TEST(DuckTracking, CopiesBringBackOnlyThePiecesTheyFallInside) {
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "ConvertCopiesToWrites: true\nMaxVRAMWriteSplits: 2\n");
    Duck d(dir.path);
    auto vram = make_vram();
    using Pieces = std::vector<std::array<uint32_t, 5>>;
    auto hash_of = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        std::vector<uint16_t> area;
        for (uint32_t r = y; r < y + h; ++r) area.insert(area.end(), vram.begin() + r * 1024 + x, vram.begin() + r * 1024 + x + w);
        return xxh_le(area.data(), area.size());
    };
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 64, 64, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 0, 0, 64, 8);
    ASSERT_EQ(uploads_of(d.pack), (Pieces{{0, 8, 64, 56, 1}}));
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 200, 0, 16, 16, vram.data(), vram.size()), 1);
    // Into the cut piece, then a copy across the second upload's corner.
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 512, 0, 8, 16, 16, 16, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 0, 16, 16, 0}})) << "held back while the copy runs";
    for (uint32_t y = 16; y < 32; ++y)
        for (uint32_t x = 8; x < 24; ++x) vram[y * 1024 + x] = vram[y * 1024 + x + 504];
    d.pack->match_cache.push_back(duck_pack::MatchCache{});
    const uint64_t revision = duck_texture_pack_revision(d.pack);
    ASSERT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 0, 16, 16, 0}, {0, 8, 64, 56, 1}}));
    EXPECT_EQ(d.pack->uploads[1].source->rect.y, 0u);
    EXPECT_EQ(d.pack->uploads[1].source->rect.height, 64u);
    EXPECT_EQ(d.pack->uploads[1].source->hash, hash_of(0, 0, 64, 64));
    EXPECT_GT(duck_texture_pack_revision(d.pack), revision);
    EXPECT_TRUE(d.pack->match_cache.empty());
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 512, 0, 208, 8, 16, 16, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 0, 16, 8, 1}, {200, 8, 8, 8, 1}, {0, 8, 64, 56, 1}}));

    // A copy that cannot be followed still cuts where it writes, and forgets a copy begun before it.
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 512, 0, 0, 40, 8, 8, vram.data(), vram.size()), 1);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 1009, 0, 200, 0, 16, 1, vram.data(), vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 0);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 1, 16, 7, 2}, {200, 8, 8, 8, 1}}));
    // A copy reaching VRAM's right or bottom edge exactly is followed.
    for (const auto& [sx, sy, dx, dy] : {std::array<uint32_t, 4>{1008, 0, 600, 0}, {0, 496, 600, 0},
                                         {600, 0, 1008, 0}, {600, 0, 600, 496}}) {
        EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, sx, sy, dx, dy, 16, 16, vram.data(), vram.size()), 1)
            << sx << "," << sy << " " << dx << "," << dy;
        EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    }
    // Nor is a copy followed without the whole of VRAM; then nothing is cut.
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 200, 8, 8, 8, vram.data(), vram.size() - 1), 0);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 200, 8, 8, 8, nullptr, vram.size()), 0);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 1, 16, 7, 2}, {200, 8, 8, 8, 1}}));
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 200, 8, 8, 8, vram.data(), vram.size()), 1);
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size() - 1), 0);
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, nullptr, vram.size()), 0);
    ASSERT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 1, 16, 7, 2}, {200, 8, 8, 8, 1}}));

    // A reset ends a copy begun before it.
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 200, 8, 8, 8, vram.data(), vram.size()), 1);
    duck_texture_pack_reset_tracking(d.pack);
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 0);
    EXPECT_TRUE(d.pack->uploads.empty());
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 200, 1, 16, 7, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 200, 8, 8, 8, vram.data(), vram.size()), 1);

    // Copies not taken as writes only cut.
    d.pack->config.ConvertCopiesToWrites = false;
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 400, 0, 16, 16, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 0, 400, 0, 16, 16, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{200, 1, 16, 7, 0}, {200, 8, 8, 8, 0}}));

    // The new snapshot may take the old one's room; a piece it finds no room for is not brought back,
    // and the copy is over.
    d.pack->config.ConvertCopiesToWrites = true;
    duck_texture_pack_reset_tracking(d.pack);
    d.pack->hash_cache_bytes = 64 * 64 * 2;
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 64, 64, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 512, 0, 8, 8, 8, 8, vram.data(), vram.size()), 1);
    ASSERT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (Pieces{{0, 0, 64, 64, 0}}));
    EXPECT_EQ(d.pack->sources.size(), 1u);
    d.pack->hash_cache_bytes = 64 * 64 * 2 - 1;
    ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 512, 0, 8, 8, 8, 8, vram.data(), vram.size()), 1);
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 0);
    EXPECT_TRUE(d.pack->uploads.empty());
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, vram.data(), vram.size()), 0);
}

// VRAM with a 16-entry palette at (clut_x, 480) and a 4-bit texture upload at (64, 0), 4 words x 16 rows.
struct DuckScene {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    uint32_t clut_x;
    explicit DuckScene(uint32_t clut = 0) : clut_x(clut) {
        for (uint32_t i = 0; i < 16 && clut_x + i < 1024; ++i) vram[480 * 1024 + clut_x + i] = uint16_t(0x0421 * i);
        vram[480 * 1024 + clut_x + 1] = 0x8000;  // opaque or semi-transparent black
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                uint16_t w = 0;
                for (uint32_t n = 0; n < 4; ++n) w |= uint16_t(((x * 4 + n + y) % 4 + 3) << (4 * n));  // indices 3..6
                vram[y * 1024 + 64 + x] = w;
            }
        vram[64] = 0x1003;  // texel 0 uses index 3, texel 1 index 0 (transparent), texel 3 index 1 (black)
    }
    uint64_t upload_hash() const {
        std::vector<uint16_t> words;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) words.push_back(vram[y * 1024 + 64 + x]);
        return xxh_le(words.data(), words.size());
    }
    uint64_t palette_hash(uint32_t count) const { return xxh_le(&vram[480 * 1024 + clut_x], count); }
    HdTextureDrawQuery query(uint8_t u0 = 0, uint8_t u1 = 15, uint8_t v0 = 0, uint8_t v1 = 15) const {
        HdTextureDrawQuery q{};
        q.page_x = 64;
        q.depth = 0;
        q.u_min = u0;
        q.u_max = u1;
        q.v_min = v0;
        q.v_max = v1;
        q.clut_x = uint16_t(clut_x);
        q.clut_y = 480;
        q.vram = vram.data();
        q.vram_words = vram.size();
        return q;
    }
    void track(DuckTexturePack* pack) {
        ASSERT_EQ(duck_texture_pack_track_upload(pack, 64, 0, 4, 16, vram.data(), vram.size()), 1);
    }
};

std::string upload_name(const DuckScene& s, uint32_t pmin, uint32_t pmax, uint64_t palette, const char* mode = "P4",
                        const char* size = "16x16") {
    return "texupload-" + std::string(mode) + "-" + hex16(s.upload_hash()) + "-" + hex16(palette) + "-4x16-0-0-" +
           size + "-P" + std::to_string(pmin) + "-" + std::to_string(pmax);
}

// A reset forgets the remembered page hashes too: VRAM changed behind the tracking (a state loaded
// whole) is hashed afresh.
TEST(DuckTracking, ResetForgetsRememberedPageHashes) {
    auto vram = make_vram();
    std::vector<uint16_t> words;
    for (uint32_t y = 0; y < 16; ++y) words.insert(words.end(), vram.begin() + y * 1024, vram.begin() + y * 1024 + 4);
    TempDir dir;
    texfix::write_file(dir.path / "replacements" /
                           ("texpage-P4-" + hex16(xxh_le(words.data(), words.size())) + "-" +
                            hex16(xxh_le(&vram[480 * 1024], 16)) + "-64x256-0-0-16x16-P0-15.png"),
                       texfix::png_rgba(1, 1));
    Duck d(dir.path);
    HdTextureDrawQuery q{};
    q.u_max = 15;
    q.v_max = 15;
    q.clut_y = 480;
    q.vram = vram.data();
    q.vram_words = vram.size();
    DuckTextureMatch one;
    ASSERT_EQ(duck_texture_pack_match(d.pack, &q, &one), 1);
    vram[0] ^= 1;
    d.pack->match_cache.clear();
    ASSERT_EQ(duck_texture_pack_match(d.pack, &q, &one), 1) << "the page's hash is remembered";
    duck_texture_pack_reset_tracking(d.pack);
    EXPECT_EQ(duck_texture_pack_match(d.pack, &q, &one), 0);
}

TEST(DuckMatch, PaletteRangesAndSourceSizes) {
    TempDir dir;
    DuckScene s;
    const auto png = texfix::png_rgba(2, 2);
    // Range 2..5 hashes the 4 palette words from the CLUT's first entry; a whole palette all 16.
    texfix::write_file(dir.path / "replacements" / (upload_name(s, 2, 5, s.palette_hash(4)) + ".png"), png);
    texfix::write_file(dir.path / "replacements" / (upload_name(s, 0, 15, s.palette_hash(16), "P4", "8x8") + ".png"), png);
    texfix::write_file(dir.path / "replacements" / (upload_name(s, 2, 5, s.palette_hash(5)) + ".png"), png);  // wrong hash
    texfix::write_file(dir.path / "replacements" /
                           ("texupload-P4-" + hex16(s.upload_hash()) + "-" + hex16(s.palette_hash(16)) +
                            "-8x16-0-0-16x16-P0-15.png"),
                       png);  // size differs from the upload's
    Duck d(dir.path);
    ASSERT_EQ(d.info().replacements, 4u);
    s.track(d.pack);
    const HdTextureDrawQuery q = s.query();
    DuckTextureMatch parts[64];
    uint64_t count = 0;
    ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 64, &count), 1);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(parts[0].key.width, 16);  // larger first
    EXPECT_EQ(parts[0].key.palette_min, 2);
    EXPECT_EQ(parts[1].key.width, 8);
    EXPECT_EQ(parts[1].w, 8);
    EXPECT_EQ(parts[0].origin_u, 0);
    DuckTextureMatch one;
    EXPECT_EQ(duck_texture_pack_match(d.pack, &q, &one), 1);
    EXPECT_EQ(one.id, parts[0].id);
    EXPECT_EQ(d.pack->match_cache.size(), 1u);  // the second ask came from the cache
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 1, &count), -1);  // more parts than room

    HdTextureDrawQuery odd = q;
    odd.page_x = 65;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &odd, 0, parts, 64, &count), 0);

    // A whole palette near the right edge hashes only what is left of the row.
    TempDir edge_dir;
    DuckScene edge(1008);
    texfix::write_file(edge_dir.path / "replacements" / (upload_name(edge, 0, 15, edge.palette_hash(16)) + ".png"), png);
    Duck e(edge_dir.path);
    edge.track(e.pack);
    HdTextureDrawQuery eq = edge.query();
    EXPECT_EQ(duck_texture_pack_match_parts(e.pack, &eq, 0, parts, 64, &count), 1);
    EXPECT_EQ(duck_texture_hash_words_le(&edge.vram[480 * 1024 + 1008], 16), edge.palette_hash(16));

    // A draw reaching the last row of VRAM's lower page still finds its upload.
    TempDir low_dir;
    std::vector<uint16_t> words;
    for (uint32_t y = 496; y < 512; ++y)
        for (uint32_t x = 64; x < 80; ++x) words.push_back(s.vram[y * 1024 + x] = uint16_t(0x8000 | (x * 37 + y)));
    texfix::write_file(low_dir.path / "replacements" /
                           ("texupload-C16-" + hex16(xxh_le(words.data(), words.size())) + "-16x16-0-0-16x16.png"),
                       png);
    Duck low(low_dir.path);
    ASSERT_EQ(duck_texture_pack_track_upload(low.pack, 64, 496, 16, 16, s.vram.data(), s.vram.size()), 1);
    HdTextureDrawQuery lq = s.query(0, 15, 240, 255);
    lq.depth = 2;
    lq.page_y = 256;
    ASSERT_EQ(duck_texture_pack_match_parts(low.pack, &lq, 0, parts, 64, &count), 1);
    EXPECT_EQ(parts[0].origin_v, 240);
    EXPECT_EQ(parts[0].y, 240);
    EXPECT_EQ(parts[0].h, 16);
}

// Which palette words an indexed entry's palette hash covers: the whole
// palette (cut at VRAM's right edge, which only an 8-bit palette can reach
// from a CLUT on 16 columns) or the range's length from the CLUT's first
// entry, and which CLUT positions are refused. Each row is one entry
// named with the hash of the words it should cover.
TEST(DuckMatch, PaletteHashesCoverTheirRangeFromTheFirstEntry) {
    // One row more than VRAM, so that a CLUT the match must refuse still has words to hash.
    std::vector<uint16_t> vram(1024 * 513);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2246822519u >> 11);
    const auto png = texfix::png_rgba(2, 2);
    struct Case {
        const char* what;
        uint8_t depth;
        uint32_t pmin, pmax, clut_x, clut_y, words;
        int result;
    } cases[] = {
        {"P4 whole palette", 0, 0, 15, 0, 480, 16, 1},
        {"P4 whole palette at the last CLUT column", 0, 0, 15, 1008, 480, 16, 1},
        {"P4 range from the first entry", 0, 2, 5, 32, 480, 4, 1},
        {"P4 range reaching the last column", 0, 3, 15, 1008, 481, 13, 1},
        {"P4 CLUT not on 16 columns", 0, 0, 15, 8, 480, 16, 0},
        {"P4 CLUT at 1016, not on 16 columns", 0, 0, 15, 1016, 480, 8, 0},
        {"P4 CLUT past the last column", 0, 3, 5, 1024, 480, 3, 0},
        {"P4 whole palette past the last column", 0, 0, 15, 1024, 480, 0, 0},
        {"P4 CLUT on the last row", 0, 0, 15, 0, 511, 16, 1},
        {"P4 CLUT past the last row", 0, 0, 15, 0, 512, 16, 0},
        {"P8 whole palette", 1, 0, 255, 0, 490, 256, 1},
        {"P8 whole palette cut at the edge", 1, 0, 255, 896, 490, 128, 1},
        {"P8 range from the first entry", 1, 10, 20, 16, 490, 11, 1},
        {"P8 range of one entry", 1, 7, 7, 16, 490, 1, 1},
        {"P8 range of 255 reaching the last column", 1, 0, 254, 768, 491, 255, 1},
        {"P8 range of 255 past the last column", 1, 0, 254, 784, 491, 255, 0},
        {"P8 range one past the last column", 1, 0, 240, 784, 491, 241, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An 8-word x 8-row upload at (64, 0): 32 x 8 texels at 4 bits, 16 x 8 at 8 bits.
        const uint32_t texels = 8 * (4 >> c.depth);
        std::vector<uint16_t> words;
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) words.push_back(vram[y * 1024 + 64 + x]);
        const uint64_t palette = xxh_le(&vram[c.clut_y * 1024 + c.clut_x], c.words);
        TempDir dir;
        texfix::write_file(dir.path / "replacements" /
                               ("texupload-" + std::string(c.depth ? "P8" : "P4") + "-" +
                                hex16(xxh_le(words.data(), words.size())) + "-" + hex16(palette) + "-8x8-0-0-" +
                                std::to_string(texels) + "x8-P" + std::to_string(c.pmin) + "-" +
                                std::to_string(c.pmax) + ".png"),
                           png);
        Duck d(dir.path);
        ASSERT_EQ(d.info().replacements, 1u);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 0, 8, 8, vram.data(), vram.size()), 1);
        HdTextureDrawQuery q{};
        q.page_x = 64;
        q.depth = c.depth;
        q.u_max = uint8_t(texels - 1);
        q.v_max = 7;
        q.clut_x = uint16_t(c.clut_x);
        q.clut_y = uint16_t(c.clut_y);
        q.vram = vram.data();
        q.vram_words = vram.size();
        DuckTextureMatch parts[4];
        uint64_t count = 0;
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 4, &count), c.result);
        EXPECT_EQ(count, c.result == 1 ? 1u : 0u);
    }
}

// Pseudo-random draws over one 8-bit upload and a dozen texupload entries
// inside it, against the placement, result and painting order worked out here
// from the rules; each draw is asked twice (the second answer comes from the
// cache), and the single covering part is checked too.
TEST(DuckMatch, RandomDrawsOverOneUploadAgreeWithThePlacementRules) {
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2654435761u >> 9);
    // The upload: 16 words x 32 rows at (128, 16), 32 x 32 texels at 8 bits; its palette at (0, 500).
    std::vector<uint16_t> words;
    for (uint32_t y = 16; y < 48; ++y)
        for (uint32_t x = 128; x < 144; ++x) words.push_back(vram[y * 1024 + x]);
    const std::string prefix = "texupload-P8-" + hex16(xxh_le(words.data(), words.size())) + "-" +
                               hex16(xxh_le(&vram[500 * 1024], 256)) + "-16x32-";
    TempDir dir;
    const auto png = texfix::png_rgba(1, 1);
    const int boxes[][4] = {{0, 0, 32, 32}, {0, 0, 16, 16}, {16, 0, 16, 16}, {0, 16, 16, 16}, {16, 16, 16, 16},
                            {4, 6, 8, 10},  {20, 2, 12, 4},  {2, 28, 30, 4}, {10, 10, 2, 2},   {0, 31, 32, 1},
                            {30, 0, 2, 32}, {6, 6, 20, 20}};
    for (const auto& b : boxes)
        texfix::write_file(dir.path / "replacements" /
                               (prefix + std::to_string(b[0]) + "-" + std::to_string(b[1]) + "-" + std::to_string(b[2]) +
                                "x" + std::to_string(b[3]) + "-P0-255.png"),
                           png);
    Duck d(dir.path);
    ASSERT_EQ(d.info().replacements, 12u);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 128, 16, 16, 32, vram.data(), vram.size()), 1);
    uint32_t seed = 99;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    int matched = 0;
    for (int draw = 0; draw < 400; ++draw) {
        HdTextureDrawQuery q{};
        q.page_x = rnd(2) ? 128 : 64;
        q.depth = 1;
        const uint32_t base_u = q.page_x == 128 ? 0 : 128;  // where the upload starts in the page, in texels
        uint32_t u0 = base_u + rnd(40), u1 = u0 + rnd(24), v0 = 10 + rnd(40), v1 = v0 + rnd(24);
        if (rnd(8) == 0) u0 = rnd(256), u1 = u0 + rnd(256 - u0);
        q.u_min = uint8_t(u0), q.u_max = uint8_t(u1), q.v_min = uint8_t(v0), q.v_max = uint8_t(v1);
        q.clut_x = 0, q.clut_y = 500;
        q.vram = vram.data();
        q.vram_words = vram.size();
        // The rules: the draw's box in VRAM words, then each entry whose texture it meets, placed and clipped.
        const int bx = int(q.page_x + u0 / 2), bw = int(u1 / 2 - u0 / 2 + 1), by = int(v0), bh = int(v1 - v0 + 1);
        const bool meets_upload = bx < 144 && 128 < bx + bw && by < 48 && 16 < by + bh;
        std::vector<DuckTextureMatch> want;
        for (size_t i = 0; i < d.pack->entries.size() && meets_upload; ++i) {
            const DuckTextureKey& k = d.pack->entries[i].key;
            const int tx = 128 + k.offset_x / 2, ty = 16 + k.offset_y;
            if (!(tx < bx + bw && bx < tx + k.width / 2 && ty < by + bh && by < ty + k.height)) continue;
            const int ou = k.offset_x + 2 * (128 - int(q.page_x)), ov = ty;
            const int x0 = std::max({(128 - int(q.page_x)) * 2, ou, int(u0)}),
                      x1 = std::min({(144 - int(q.page_x)) * 2, ou + k.width, int(u1) + 1});
            const int y0 = std::max({16, ov, int(v0)}), y1 = std::min({48, ov + k.height, int(v1) + 1});
            if (x0 >= x1 || y0 >= y1) continue;
            DuckTextureMatch m{};
            m.id = i + 1, m.origin_u = ou, m.origin_v = ov, m.x = x0, m.y = y0;
            m.w = uint16_t(x1 - x0), m.h = uint16_t(y1 - y0), m.width = k.width, m.height = k.height;
            want.push_back(m);
        }
        std::sort(want.begin(), want.end(), [](const DuckTextureMatch& a, const DuckTextureMatch& b) {
            const uint32_t area_a = uint32_t(a.width) * a.height, area_b = uint32_t(b.width) * b.height;
            return area_a != area_b ? area_a > area_b : a.id < b.id;
        });
        int cover = 0;
        uint64_t cover_id = 0;
        for (const DuckTextureMatch& m : want)
            if (m.x <= int(u0) && m.y <= int(v0) && int(u1) < m.x + m.w && int(v1) < m.y + m.h) ++cover, cover_id = m.id;
        for (int ask = 0; ask < 2; ++ask) {
            SCOPED_TRACE("draw " + std::to_string(draw) + (ask ? " again" : ""));
            DuckTextureMatch parts[16];
            uint64_t count = 99;
            ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 16, &count), want.empty() ? 0 : 1);
            ASSERT_EQ(count, want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                const DuckTextureMatch &g = parts[i], &w = want[i];
                EXPECT_EQ(std::vector<int64_t>({int64_t(g.id), g.origin_u, g.origin_v, g.x, g.y, g.w, g.h, g.width, g.height}),
                          std::vector<int64_t>({int64_t(w.id), w.origin_u, w.origin_v, w.x, w.y, w.w, w.h, w.width, w.height}))
                    << "part " << i;
            }
            DuckTextureMatch one;
            const int single = duck_texture_pack_match_draw(d.pack, &q, 0, &one);
            EXPECT_EQ(single, want.empty() ? 0 : cover == 0 ? 0 : cover == 1 ? 1 : 2);
            if (single == 1) {
                EXPECT_EQ(one.id, cover_id);
            }
        }
        matched += !want.empty();
    }
    EXPECT_GT(matched, 100);
    EXPECT_EQ(d.pack->match_cache.size(), 256u);  // the oldest answers gave way
}

// The same rules over a 4-bit upload cut into four pieces by an invalidation:
// each piece is its own clip rectangle, so a texture that meets the draw's box
// in VRAM words can still leave a piece with no texel of it. Entries with the
// upload's hash but another source size never match, and each part carries the
// file name of its entry.
TEST(DuckMatch, RandomDrawsOverASplitUploadClipEachPartToItsPiece) {
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2246822519u >> 13);
    // The upload: 8 words x 32 rows at (136, 16), 32 x 32 texels at 4 bits, from texel 32 of page 128.
    std::vector<uint16_t> words;
    for (uint32_t y = 16; y < 48; ++y)
        for (uint32_t x = 136; x < 144; ++x) words.push_back(vram[y * 1024 + x]);
    const std::string hashes = hex16(xxh_le(words.data(), words.size())) + "-" + hex16(xxh_le(&vram[500 * 1024], 16));
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "MaxVRAMWriteSplits: 1\n");
    const auto png = texfix::png_rgba(1, 1);
    const int boxes[][4] = {{0, 0, 32, 32}, {0, 0, 16, 16}, {16, 0, 16, 16}, {4, 6, 8, 10}, {20, 2, 12, 4},
                            {8, 28, 24, 4}, {12, 10, 4, 4},  {0, 31, 32, 1},  {28, 0, 4, 32}, {4, 4, 20, 20}};
    std::map<std::array<int, 4>, std::string> file_of;
    for (const auto& b : boxes) {
        const std::string name = "texupload-P4-" + hashes + "-8x32-" + std::to_string(b[0]) + "-" +
                                 std::to_string(b[1]) + "-" + std::to_string(b[2]) + "x" + std::to_string(b[3]) +
                                 "-P0-15.png";
        texfix::write_file(dir.path / "replacements" / name, png);
        file_of[{b[0], b[1], b[2], b[3]}] = name;
    }
    // The upload's hash with one row less or one word more in the source: never a part.
    texfix::write_file(dir.path / "replacements" / ("texupload-P4-" + hashes + "-8x31-0-0-32x31-P0-15.png"), png);
    texfix::write_file(dir.path / "replacements" / ("texupload-P4-" + hashes + "-9x32-0-0-32x32-P0-15.png"), png);
    Duck d(dir.path);
    ASSERT_EQ(d.info().replacements, 12u);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 136, 16, 8, 32, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 139, 24, 2, 8);
    // Above, below, left and right of the cut, in words and rows.
    const std::vector<std::array<int, 4>> pieces = {{136, 16, 8, 8}, {136, 32, 8, 16}, {136, 24, 3, 8}, {141, 24, 3, 8}};
    std::vector<std::array<uint32_t, 5>> tracked;
    for (const auto& p : pieces) tracked.push_back({uint32_t(p[0]), uint32_t(p[1]), uint32_t(p[2]), uint32_t(p[3]), 1});
    ASSERT_EQ(uploads_of(d.pack), tracked);
    uint32_t seed = 7;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    int clipped = 0, matched = 0;
    for (int draw = 0; draw < 400; ++draw) {
        HdTextureDrawQuery q{};
        q.page_x = 128;
        q.depth = 0;
        const uint32_t u0 = 26 + rnd(44), u1 = std::min<uint32_t>(u0 + rnd(20), 255), v0 = 10 + rnd(44),
                       v1 = v0 + rnd(20);
        q.u_min = uint8_t(u0), q.u_max = uint8_t(u1), q.v_min = uint8_t(v0), q.v_max = uint8_t(v1);
        q.clut_x = 0, q.clut_y = 500;
        q.vram = vram.data();
        q.vram_words = vram.size();
        const int bx = int(128 + u0 / 4), bw = int(u1 / 4 - u0 / 4 + 1), by = int(v0), bh = int(v1 - v0 + 1);
        struct Want {
            DuckTextureMatch m;
            std::string name;
        };
        std::vector<Want> want;
        for (const auto& p : pieces) {
            for (size_t i = 0; i < d.pack->entries.size(); ++i) {
                const DuckTextureKey& k = d.pack->entries[i].key;
                if (k.source_width != 8 || k.source_height != 32) continue;
                const int tx = 136 + k.offset_x / 4, ty = 16 + k.offset_y;
                if (!(tx < bx + bw && bx < tx + k.width / 4 && ty < by + bh && by < ty + k.height)) continue;
                const int ou = k.offset_x + 32, ov = ty;
                const int x0 = std::max({(p[0] - 128) * 4, ou, int(u0)}),
                          x1 = std::min({(p[0] + p[2] - 128) * 4, ou + k.width, int(u1) + 1});
                const int y0 = std::max({p[1], ov, int(v0)}), y1 = std::min({p[1] + p[3], ov + k.height, int(v1) + 1});
                if (x0 >= x1 || y0 >= y1) {
                    clipped += p[0] < bx + bw && bx < p[0] + p[2] && p[1] < by + bh && by < p[1] + p[3];
                    continue;
                }
                DuckTextureMatch m{};
                m.id = i + 1, m.origin_u = ou, m.origin_v = ov, m.x = x0, m.y = y0;
                m.w = uint16_t(x1 - x0), m.h = uint16_t(y1 - y0), m.width = k.width, m.height = k.height;
                want.push_back({m, file_of.at({k.offset_x, k.offset_y, k.width, k.height})});
            }
        }
        std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) {
            const uint32_t area_a = uint32_t(a.m.width) * a.m.height, area_b = uint32_t(b.m.width) * b.m.height;
            if (area_a != area_b) return area_a > area_b;
            if (a.m.id != b.m.id) return a.m.id < b.m.id;
            return a.m.y != b.m.y ? a.m.y < b.m.y : a.m.x < b.m.x;
        });
        SCOPED_TRACE("draw " + std::to_string(draw));
        DuckTextureMatch parts[64];
        uint64_t count = 99;
        ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 64, &count), want.empty() ? 0 : 1);
        ASSERT_EQ(count, want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const DuckTextureMatch &g = parts[i], &w = want[i].m;
            EXPECT_EQ(std::vector<int64_t>({int64_t(g.id), g.origin_u, g.origin_v, g.x, g.y, g.w, g.h, g.width, g.height}),
                      std::vector<int64_t>({int64_t(w.id), w.origin_u, w.origin_v, w.x, w.y, w.w, w.h, w.width, w.height}))
                << "part " << i;
            EXPECT_EQ(std::string(g.name ? g.name : ""), want[i].name) << "part " << i;
        }
        matched += !want.empty();
    }
    EXPECT_GT(matched, 100);
    EXPECT_GT(clipped, 20);  // pieces the box meets that hold none of a texture the box meets

    // On the lower page the pieces' rows count from row 256: a C16 upload of 4 x 16 at (64, 256) cut in rows 260-263.
    std::vector<uint16_t> low;
    for (uint32_t y = 256; y < 272; ++y)
        for (uint32_t x = 64; x < 68; ++x) low.push_back(vram[y * 1024 + x]);
    TempDir low_dir;
    texfix::write_text(low_dir.path / "config.yaml", "MaxVRAMWriteSplits: 1\n");
    texfix::write_file(low_dir.path / "replacements" /
                           ("texupload-C16-" + hex16(xxh_le(low.data(), low.size())) + "-4x16-0-0-4x16.png"),
                       png);
    Duck l(low_dir.path);
    ASSERT_EQ(duck_texture_pack_track_upload(l.pack, 64, 256, 4, 16, vram.data(), vram.size()), 1);
    duck_texture_pack_invalidate(l.pack, 64, 260, 4, 4);
    HdTextureDrawQuery q{};
    q.page_x = 64;
    q.page_y = 256;
    q.depth = 2;
    q.u_max = 3;
    q.v_max = 15;
    q.vram = vram.data();
    q.vram_words = vram.size();
    DuckTextureMatch parts[4];
    uint64_t count = 0;
    ASSERT_EQ(duck_texture_pack_match_parts(l.pack, &q, 0, parts, 4, &count), 1);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::vector<int>({parts[0].y, parts[0].h, parts[1].y, parts[1].h}), std::vector<int>({0, 4, 8, 8}));
}

// A draw marks the uploads its box meets as sampled, also when no entry has
// their hash, and only those: a sampled upload takes no further rows, one no
// draw met still grows.
TEST(DuckMatch, OnlyTheUploadsADrawMeetsAreMarkedSampled) {
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "MaxVRAMWriteCoalesceHeight: 16\n");
    texfix::write_file(dir.path / "replacements" / "texupload-P4-0123456789ABCDEF-0123456789ABCDEF-4x16-0-0-16x16-P0-15.png",
                       texfix::png_rgba(1, 1));
    Duck d(dir.path);
    DuckScene s;
    s.track(d.pack);
    DuckTextureMatch parts[4];
    uint64_t count = 0;
    HdTextureDrawQuery elsewhere = s.query();
    elsewhere.page_x = 0;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &elsewhere, 0, parts, 4, &count), 0);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 16, 4, 16, s.vram.data(), s.vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{{64, 0, 4, 32, 0}}));
    const HdTextureDrawQuery over = s.query(0, 15, 20, 31);
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &over, 0, parts, 4, &count), 0);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 32, 4, 16, s.vram.data(), s.vram.size()), 1);
    EXPECT_EQ(uploads_of(d.pack), (std::vector<std::array<uint32_t, 5>>{{64, 0, 4, 32, 0}, {64, 32, 4, 16, 0}}));
}

// Page-region hashes are remembered per VRAM rectangle and VRAM pointer: a
// region that differs from a remembered one in any of x, y, width or height is
// hashed itself; a remembered hash holds while VRAM changes untracked; another
// VRAM is hashed afresh; the cache keeps the newest records up to its size,
// none at size 0; and bytes taken from it do not count against the hash budget.
TEST(DuckMatch, PageHashesAreRememberedPerVramRectangle) {
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2654435761u >> 7);
    auto region_hash = [&](const std::vector<uint16_t>& v, int x, int y, int w, int h) {
        std::vector<uint16_t> words;
        for (int r = y; r < y + h; ++r)
            for (int c = x; c < x + w; ++c) words.push_back(v[r * 1024 + c]);
        return xxh_le(words.data(), words.size());
    };
    const std::string palette = hex16(xxh_le(&vram[480 * 1024], 16));
    // Regions in page texels of a 4-bit page at column 0; each pair differs in one of x, y, width, height.
    const int regions[][4] = {{0, 0, 16, 16}, {0, 0, 16, 8}, {0, 0, 8, 16}, {16, 0, 16, 16}, {0, 8, 16, 16}};
    auto pack_dir = [&](const std::string& config) {
        auto dir = std::make_unique<TempDir>();
        if (!config.empty()) texfix::write_text(dir->path / "config.yaml", config);
        for (const auto& r : regions)
            texfix::write_file(dir->path / "replacements" /
                                   ("texpage-P4-" + hex16(region_hash(vram, r[0] / 4, r[1], r[2] / 4, r[3])) + "-" +
                                    palette + "-64x256-" + std::to_string(r[0]) + "-" + std::to_string(r[1]) + "-" +
                                    std::to_string(r[2]) + "x" + std::to_string(r[3]) + "-P0-15.png"),
                               texfix::png_rgba(1, 1));
        return dir;
    };
    HdTextureDrawQuery q{};
    q.depth = 0;
    q.u_max = 31;
    q.v_max = 23;
    q.clut_y = 480;
    q.vram = vram.data();
    q.vram_words = vram.size();
    DuckTextureMatch parts[8];
    uint64_t count = 0;
    auto dir = pack_dir("");
    Duck d(dir->path);
    ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 8, &count), 1);
    EXPECT_EQ(count, 5u);
    ASSERT_EQ(d.pack->hash_cache.size(), 5u);
    // The regions' words change with no upload tracked: the remembered hashes still match.
    std::vector<uint16_t> original = vram;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 8; ++x) vram[y * 1024 + x] ^= 0x5555;
    q.u_max = 30;  // another query, so that the answer is not the remembered one
    ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 8, &count), 1);
    EXPECT_EQ(count, 5u);
    // The same words at another address are hashed afresh and match nothing.
    std::vector<uint16_t> other = vram;
    q.vram = other.data();
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 8, &count), 0);
    EXPECT_EQ(d.pack->hash_cache.size(), 10u);
    q.vram = vram.data();
    vram = original;
    // A draw below every region hashes none of them.
    HdTextureDrawQuery below = q;
    below.v_min = 24, below.v_max = 200;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &below, 0, parts, 8, &count), 0);
    EXPECT_EQ(d.pack->hash_cache.size(), 10u);

    // A cache of one or two keeps the last records hashed; a cache of none keeps nothing.
    for (const size_t size : {1u, 2u}) {
        SCOPED_TRACE(size);
        auto small_dir = pack_dir("MaxHashCacheEntries: " + std::to_string(size) + "\n");
        Duck small(small_dir->path);
        ASSERT_EQ(duck_texture_pack_match_parts(small.pack, &q, 0, parts, 8, &count), 1);
        EXPECT_EQ(count, 5u);
        ASSERT_EQ(small.pack->hash_cache.size(), size);
        for (size_t i = 0; i < size; ++i) {
            const duck_pack::RectHash &a = small.pack->hash_cache[i], &b = d.pack->hash_cache[5 - size + i];
            EXPECT_EQ(std::vector<uint64_t>({a.x, a.y, a.w, a.h, a.hash}),
                      std::vector<uint64_t>({b.x, b.y, b.w, b.h, b.hash}));
        }
    }
    auto none_dir = pack_dir("MaxHashCacheEntries: 0\n");
    Duck none(none_dir->path);
    ASSERT_EQ(duck_texture_pack_match_parts(none.pack, &q, 0, parts, 8, &count), 1);
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(none.pack->hash_cache.empty());

    // Whole-width bands from each row to the page's bottom hash 16 KiB more than the budget in one
    // draw; after a draw over the top half has hashed the bands that start there, the rest fit.
    TempDir bands;
    for (int oy = 0; oy < 256; ++oy)
        texfix::write_text(bands.path / "replacements" /
                               ("texpage-P4-0000000000000001-0000000000000002-64x256-0-" + std::to_string(oy) + "-256x" +
                                std::to_string(256 - oy) + "-P0-15.png"),
                           "");
    Duck b(bands.path);
    HdTextureDrawQuery page = q;
    page.u_max = 255;
    page.v_max = 127;
    EXPECT_EQ(duck_texture_pack_match_parts(b.pack, &page, 0, parts, 8, &count), 0);
    EXPECT_EQ(b.pack->hash_cache.size(), 128u);
    page.v_max = 255;
    EXPECT_EQ(duck_texture_pack_match_parts(b.pack, &page, 0, parts, 8, &count), 0);
    EXPECT_EQ(b.message(), "");
}

// A remembered answer is given only to the same query: a query that differs
// in any one field is worked out afresh (here each such change alters the
// answer), as a fresh pack would.
// A remembered answer goes with the upload snapshot it was found in, also when the snapshot is
// let go to make room for a page's.
TEST(DuckMatch, AnswersGoWithTheSnapshotsTheyWereFoundIn) {
    TempDir dir;
    DuckScene s;
    texfix::write_file(dir.path / "replacements" / (upload_name(s, 0, 15, s.palette_hash(16)) + ".png"), texfix::png_rgba(2, 2));
    texfix::write_text(dir.path / "config.yaml", "DumpTexturePages: true\n");
    Duck d(dir.path);
    s.track(d.pack);
    for (uint32_t i = 0; i < 8191; ++i)
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, uint16_t(i % 1024), uint16_t(256 + i / 1024), 1, 1, s.vram.data(), s.vram.size()), 1);
    const HdTextureDrawQuery q = s.query();
    DuckTextureMatch one;
    ASSERT_EQ(duck_texture_pack_match(d.pack, &q, &one), 1);
    HdTextureDrawQuery page = q;
    page.page_x = 128;
    ASSERT_EQ(duck_texture_pack_dump_draw(d.pack, &page, 0, nullptr, 0), 1);
    ASSERT_EQ(d.pack->uploads.size(), 8191u) << "the scene's upload made room";
    EXPECT_EQ(duck_texture_pack_match(d.pack, &q, &one), 0);
}

TEST(DuckMatch, AnswersAreRememberedOnlyForTheSameQuery) {
    DuckScene s;
    TempDir dir;
    texfix::write_file(dir.path / "replacements" / (upload_name(s, 0, 15, s.palette_hash(16)) + ".png"),
                       texfix::png_rgba(1, 1));
    std::vector<uint16_t> moved = s.vram;
    moved[480 * 1024 + 2] ^= 1;  // the same texture, another palette
    auto answer = [](DuckTexturePack* pack, const HdTextureDrawQuery& q) {
        DuckTextureMatch parts[4];
        uint64_t count = 0;
        std::vector<int64_t> out = {duck_texture_pack_match_parts(pack, &q, 0, parts, 4, &count)};
        for (uint64_t i = 0; i < count; ++i) out.insert(out.end(), {parts[i].x, parts[i].y, parts[i].w, parts[i].h});
        return out;
    };
    const HdTextureDrawQuery base = s.query(0, 15, 0, 15);
    struct Change {
        const char* what;
        void (*apply)(HdTextureDrawQuery&, const uint16_t*);
    } changes[] = {
        {"vram", [](HdTextureDrawQuery& q, const uint16_t* m) { q.vram = m; }},
        {"page_x", [](HdTextureDrawQuery& q, const uint16_t*) { q.page_x = 128; }},
        {"page_y", [](HdTextureDrawQuery& q, const uint16_t*) { q.page_y = 256; }},
        {"depth", [](HdTextureDrawQuery& q, const uint16_t*) { q.depth = 1; }},
        {"clut_x", [](HdTextureDrawQuery& q, const uint16_t*) { q.clut_x = 16; }},
        {"clut_y", [](HdTextureDrawQuery& q, const uint16_t*) { q.clut_y = 481; }},
        {"u_min", [](HdTextureDrawQuery& q, const uint16_t*) { q.u_min = 1; }},
        {"u_max", [](HdTextureDrawQuery& q, const uint16_t*) { q.u_max = 14; }},
        {"v_min", [](HdTextureDrawQuery& q, const uint16_t*) { q.v_min = 1; }},
        {"v_max", [](HdTextureDrawQuery& q, const uint16_t*) { q.v_max = 14; }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        HdTextureDrawQuery changed = base;
        c.apply(changed, moved.data());
        Duck fresh(dir.path);
        s.track(fresh.pack);
        const std::vector<int64_t> want = answer(fresh.pack, changed);
        Duck d(dir.path);
        s.track(d.pack);
        const std::vector<int64_t> first = answer(d.pack, base);
        ASSERT_NE(first, want);
        EXPECT_EQ(answer(d.pack, changed), want);
        EXPECT_EQ(answer(d.pack, base), first);
    }
}

// A draw over a whole 4-bit page checks every texpage region of the pack:
// 4096 regions are checked, the 4097th overflows; regions hashing exactly
// 4 MiB of VRAM are hashed, one more overflows. No region's hash is listed,
// so a draw within the limits simply matches nothing.
TEST(DuckMatch, PageRegionAndHashLimits) {
    std::vector<uint16_t> vram(1024 * 512, 0x1234);
    HdTextureDrawQuery q{};
    q.page_x = 0;
    q.depth = 0;
    q.u_max = 255;
    q.v_max = 255;
    q.clut_y = 480;
    q.vram = vram.data();
    q.vram_words = vram.size();
    const std::string prefix = "texpage-P4-0000000000000001-0000000000000002-64x256-";
    auto pack_of = [&](const std::vector<std::array<int, 4>>& regions, TempDir& dir) {
        for (const auto& r : regions)
            texfix::write_text(dir.path / "replacements" /
                                   (prefix + std::to_string(r[0]) + "-" + std::to_string(r[1]) + "-" +
                                    std::to_string(r[2]) + "x" + std::to_string(r[3]) + "-P0-15.png"),
                               "");
    };
    struct Case {
        const char* what;
        std::vector<std::array<int, 4>> regions;
        int result;
    };
    std::vector<Case> cases(4);
    cases[0].what = "4096 regions", cases[0].result = 0;
    cases[1].what = "4097 regions", cases[1].result = -1;
    for (int i = 0; i < 4097; ++i) {
        const std::array<int, 4> r = {4 * (i % 64), i / 64, 4, 1};  // one word each
        if (i < 4096) cases[0].regions.push_back(r);
        cases[1].regions.push_back(r);
    }
    // Whole-width bands from row oy to the page's bottom: 128 * (256 - oy) bytes each.
    cases[2].what = "4 MiB hashed", cases[2].result = 0;
    cases[3].what = "4 MiB and one band more", cases[3].result = -1;
    for (int oy = 0; oy < 256; ++oy) {
        if (oy != 128) cases[2].regions.push_back({0, oy, 256, 256 - oy});
        cases[3].regions.push_back({0, oy, 256, 256 - oy});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        pack_of(c.regions, dir);
        Duck d(dir.path);
        ASSERT_EQ(d.info().replacements, c.regions.size());
        d.pack->hash_cache_entries = 0;  // every region is hashed afresh
        DuckTextureMatch parts[4];
        uint64_t count = 0;
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 4, &count), c.result);
        if (c.result < 0) {
            EXPECT_EQ(d.message(), "page candidate geometry/hash budget exceeded");
        }
    }
}

// 256 candidates are gathered (too many parts: -1, no note); the 257th
// overflows the candidate budget, which the pack's notes record. Entries of
// the upload outside the draw's box are no candidates, also after 256 others.
TEST(DuckMatch, CandidateLimit) {
    std::vector<uint16_t> vram(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 40503u >> 3);
    std::vector<uint16_t> words;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 64; x < 96; ++x) words.push_back(vram[y * 1024 + x]);
    HdTextureDrawQuery q{};
    q.page_x = 64;
    q.depth = 2;
    q.u_min = 1;
    q.u_max = 16;
    q.v_min = 1;
    q.v_max = 16;
    q.vram = vram.data();
    q.vram_words = vram.size();
    const std::string prefix = "texupload-C16-" + hex16(xxh_le(words.data(), words.size())) + "-32x32-";
    struct Case {
        const char* what;
        std::vector<std::string> extra;  // scanned after the 256 in the draw's box
        const char* note;
    } cases[] = {
        {"256", {}, ""},
        {"257", {"z/" + prefix + "1-1-2x1.png"}, "page candidate geometry/hash budget exceeded"},
        {"256 and one beside each edge of the box",
         {"z/" + prefix + "0-1-1x1.png", "z/" + prefix + "17-1-1x1.png", "z/" + prefix + "1-0-1x1.png",
          "z/" + prefix + "1-17-1x1.png"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (int i = 0; i < 256; ++i)
            texfix::write_text(dir.path / "replacements" /
                                   (prefix + std::to_string(1 + i % 16) + "-" + std::to_string(1 + i / 16) + "-1x1.png"),
                               "");
        for (const std::string& name : c.extra) texfix::write_text(dir.path / "replacements" / name, "");
        Duck d(dir.path);
        ASSERT_EQ(d.info().replacements, 256 + c.extra.size());
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 0, 32, 32, vram.data(), vram.size()), 1);
        DuckTextureMatch parts[4];
        uint64_t count = 0;
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 4, &count), -1);
        EXPECT_EQ(d.message(), c.note);
    }
}

// Parts are one only when all of their placement agrees: two entries whose
// covered boxes are the same but whose textures start elsewhere or span
// otherwise stay two parts.
TEST(DuckMatch, PartsThatDifferOnlyInWhereTheirTextureLiesStayApart) {
    DuckScene s;
    const uint64_t ph = s.palette_hash(16);
    auto name = [&](int ox, int oy, int w, int h) {
        return "texupload-P4-" + hex16(s.upload_hash()) + "-" + hex16(ph) + "-4x16-" + std::to_string(ox) + "-" +
               std::to_string(oy) + "-" + std::to_string(w) + "x" + std::to_string(h) + "-P0-15.png";
    };
    struct Case {
        const char* what;
        int a[4], b[4];
        uint8_t u0, u1, v0, v1;
    } cases[] = {
        {"origin u", {0, 0, 8, 16}, {4, 0, 8, 16}, 4, 7, 0, 15},
        {"origin v", {0, 0, 16, 8}, {0, 4, 16, 8}, 0, 15, 4, 7},
        {"width", {0, 0, 8, 16}, {0, 0, 16, 16}, 0, 7, 0, 15},
        {"height", {0, 0, 16, 8}, {0, 0, 16, 16}, 0, 15, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        texfix::write_file(dir.path / "replacements" / name(c.a[0], c.a[1], c.a[2], c.a[3]), texfix::png_rgba(1, 1));
        texfix::write_file(dir.path / "replacements" / name(c.b[0], c.b[1], c.b[2], c.b[3]), texfix::png_rgba(1, 1));
        Duck d(dir.path);
        s.track(d.pack);
        const HdTextureDrawQuery q = s.query(c.u0, c.u1, c.v0, c.v1);
        DuckTextureMatch parts[4];
        uint64_t count = 0;
        ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 4, &count), 1);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(std::vector<int>({parts[0].x, parts[0].y, parts[0].w, parts[0].h}),
                  std::vector<int>({parts[1].x, parts[1].y, parts[1].w, parts[1].h}));
    }
}

// Which draws are queries at all: a refused one is answered 0 before any
// search and is not remembered, an accepted one that matches nothing is
// remembered with its answer. Each refusal sits beside an accepted neighbour.
TEST(DuckMatch, OnlyADrawInsideOnePageOfVramIsSearched) {
    std::vector<uint16_t> vram(1024 * 512);
    TempDir dir;
    Duck d(dir.path);
    struct Case {
        const char* what;
        void (*apply)(HdTextureDrawQuery&);
        bool searched;
    } cases[] = {
        {"a whole 4-bit page", [](HdTextureDrawQuery&) {}, true},
        {"no VRAM", [](HdTextureDrawQuery& q) { q.vram = nullptr; }, false},
        {"VRAM one word short", [](HdTextureDrawQuery& q) { q.vram_words -= 1; }, false},
        {"depth 3", [](HdTextureDrawQuery& q) { q.depth = 3; }, false},
        {"u_max below u_min", [](HdTextureDrawQuery& q) { q.u_min = 5, q.u_max = 4; }, false},
        {"one column", [](HdTextureDrawQuery& q) { q.u_min = 5, q.u_max = 5; }, true},
        {"v_max below v_min", [](HdTextureDrawQuery& q) { q.v_min = 5, q.v_max = 4; }, false},
        {"one row", [](HdTextureDrawQuery& q) { q.v_min = 5, q.v_max = 5; }, true},
        {"page column 65", [](HdTextureDrawQuery& q) { q.page_x = 65; }, false},
        {"page column 1024", [](HdTextureDrawQuery& q) { q.page_x = 1024; }, false},
        {"4-bit page at 960", [](HdTextureDrawQuery& q) { q.page_x = 960; }, true},
        {"8-bit page at 896", [](HdTextureDrawQuery& q) { q.page_x = 896, q.depth = 1; }, true},
        {"8-bit page at 960", [](HdTextureDrawQuery& q) { q.page_x = 960, q.depth = 1; }, false},
        {"8-bit page at 960, first column only", [](HdTextureDrawQuery& q) { q.page_x = 960, q.depth = 1, q.u_max = 0; },
         false},
        {"15-bit page at 768", [](HdTextureDrawQuery& q) { q.page_x = 768, q.depth = 2; }, true},
        {"15-bit page at 832", [](HdTextureDrawQuery& q) { q.page_x = 832, q.depth = 2; }, false},
        {"lower page", [](HdTextureDrawQuery& q) { q.page_y = 256; }, true},
        {"page row 128", [](HdTextureDrawQuery& q) { q.page_y = 128; }, false},
        {"page row 512", [](HdTextureDrawQuery& q) { q.page_y = 512; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HdTextureDrawQuery q{};
        q.page_x = 64;
        q.u_max = 255;
        q.v_max = 255;
        q.vram = vram.data();
        q.vram_words = vram.size();
        c.apply(q);
        d.pack->match_cache.clear();
        DuckTextureMatch parts[4];
        uint64_t count = 7;
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 4, &count), 0);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(d.pack->match_cache.size(), c.searched ? 1u : 0u);
    }
}

// Bad arguments: -1, with the count cleared when there is one; no output is
// allowed only with no room. The single-part forms clear their output first.
TEST(DuckMatch, BadArgumentsAreRefused) {
    DuckScene s;
    TempDir dir;
    Duck d(dir.path);
    const HdTextureDrawQuery q = s.query();
    DuckTextureMatch parts[2];
    uint64_t count = 7;
    EXPECT_EQ(duck_texture_pack_match_parts(nullptr, &q, 0, parts, 2, &count), -1);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, nullptr, 0, parts, 2, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 2, nullptr), -1);
    count = 7;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, nullptr, 1, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(d.pack->match_cache.empty());
    count = 7;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, nullptr, 0, &count), 0);  // nothing matches: no room needed
    EXPECT_EQ(count, 0u);

    DuckTextureMatch one;
    std::memset(&one, 0xA5, sizeof one);
    EXPECT_EQ(duck_texture_pack_match_draw(nullptr, &q, 0, &one), -1);
    EXPECT_EQ(one.id, 0u);
    EXPECT_EQ(one.name, nullptr);
    std::memset(&one, 0xA5, sizeof one);
    EXPECT_EQ(duck_texture_pack_match(d.pack, nullptr, &one), -1);
    EXPECT_EQ(one.id, 0u);
    EXPECT_EQ(duck_texture_pack_match_draw(d.pack, &q, 0, nullptr), -1);
}

TEST(DuckMatch, SemiTransparencyOrderAmbiguityAndLimits) {
    TempDir dir;
    DuckScene s;
    const auto png = texfix::png_rgba(2, 2);
    const uint64_t ph = s.palette_hash(16);
    const std::string plain = upload_name(s, 0, 15, ph);
    std::string st = plain;
    st.replace(st.find("-P4-"), 4, "-STP4-");
    texfix::write_file(dir.path / "replacements" / (plain + ".png"), png);
    texfix::write_file(dir.path / "replacements" / (st + ".png"), png);
    // A texpage part for the whole page region that holds the texture.
    std::vector<uint16_t> region;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x) region.push_back(s.vram[y * 1024 + 64 + x]);
    texfix::write_file(dir.path / "replacements" /
                           ("texpage-P4-" + hex16(xxh_le(region.data(), region.size())) + "-" + hex16(ph) +
                            "-64x256-0-0-16x16-P0-15.png"),
                       png);
    // And a smaller one for its top-left quarter: still painted before the larger upload part.
    std::vector<uint16_t> quarter;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 2; ++x) quarter.push_back(s.vram[y * 1024 + 64 + x]);
    texfix::write_file(dir.path / "replacements" /
                           ("texpage-P4-" + hex16(xxh_le(quarter.data(), quarter.size())) + "-" + hex16(ph) +
                            "-64x256-0-0-8x8-P0-15.png"),
                       png);
    Duck d(dir.path);
    s.track(d.pack);
    const HdTextureDrawQuery q = s.query();
    DuckTextureMatch parts[64];
    uint64_t count = 0;
    ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 1, parts, 64, &count), 1);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(parts[0].key.kind, duck_names::kTexPage);  // painted first, under the upload part
    EXPECT_EQ(parts[0].width, 16);
    EXPECT_EQ(parts[1].key.kind, duck_names::kTexPage);
    EXPECT_EQ(parts[1].width, 8);
    EXPECT_EQ(parts[2].key.semi_transparent, 1);
    ASSERT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 64, &count), 1);
    EXPECT_EQ(parts[2].key.semi_transparent, 0);
    DuckTextureMatch one;
    EXPECT_EQ(duck_texture_pack_match_draw(d.pack, &q, 0, &one), 2);  // both cover the whole box

    // Ambiguity of any part makes the answer 2.
    texfix::write_file(dir.path / "replacements" / "dup" / (plain + ".webp"), png);
    Duck amb(dir.path);
    s.track(amb.pack);
    EXPECT_EQ(duck_texture_pack_match_parts(amb.pack, &q, 0, parts, 64, &count), 2);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(duck_texture_pack_match_draw(amb.pack, &q, 0, &one), 2);  // the parts' answer, not "none covers"
}

TEST(DuckMatch, PartAndExaminationLimits) {
    DuckScene s;
    const auto png = texfix::png_rgba(1, 1);
    const uint64_t ph = s.palette_hash(16);
    auto parts_for = [&](int n) {
        auto dir = std::make_unique<TempDir>();
        // Distinct parts: 4-texel strips of single rows, then one wider strip.
        auto name = [&](int ox, int oy, int w) {
            return "texupload-P4-" + hex16(s.upload_hash()) + "-" + hex16(ph) + "-4x16-" + std::to_string(ox) + "-" +
                   std::to_string(oy) + "-" + std::to_string(w) + "x1-P0-15.png";
        };
        for (int i = 0; i < 64; ++i) texfix::write_file(dir->path / "replacements" / name((i % 4) * 4, i / 4, 4), png);
        if (n > 64) texfix::write_file(dir->path / "replacements" / name(0, 0, 8), png);
        return dir;
    };
    auto sixty_four = parts_for(64), sixty_five = parts_for(65);
    DuckTextureMatch parts[64];
    uint64_t count = 0;
    const HdTextureDrawQuery q = s.query();
    {
        Duck d(sixty_four->path);
        s.track(d.pack);
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 64, &count), 1);
        EXPECT_EQ(count, 64u);
    }
    {
        Duck d(sixty_five->path);
        s.track(d.pack);
        DuckTextureMatch room[80];  // room enough: the part limit refuses, not the capacity
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, room, 80, &count), -1);
        EXPECT_EQ(count, 0u);
    }
    // 4097 entries under one upload hash overflow the examination budget; the note is written once.
    // Different source sizes under one hash: each is examined before its size is compared.
    auto entries = [&](int n) {
        auto dir = std::make_unique<TempDir>();
        for (int i = 0; i < n; ++i)
            texfix::write_text(dir->path / "replacements" /
                                   ("texupload-C16-" + hex16(s.upload_hash()) + "-" + std::to_string(1 + i % 1024) +
                                    "x" + std::to_string(1 + i / 1024) + "-0-0-1x1.png"),
                               "");
        return dir;
    };
    HdTextureDrawQuery c16 = q;
    c16.depth = 2;
    c16.u_max = 3;
    {
        auto at_limit = entries(4096);
        Duck d(at_limit->path);
        s.track(d.pack);
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &c16, 0, parts, 64, &count), 0);  // every one examined
        EXPECT_EQ(d.message(), "");
    }
    // Texpage entries of one region and hash, each with another palette, count alike.
    for (const int n : {4096, 4097}) {
        SCOPED_TRACE(n);
        TempDir page;
        for (int i = 0; i < n; ++i)
            texfix::write_text(page.path / "replacements" /
                                   ("texpage-P4-" + hex16(s.upload_hash()) + "-" + hex16(0x1000 + uint64_t(i)) +
                                    "-64x256-0-0-16x16-P0-15.png"),
                               "");
        Duck d(page.path);
        ASSERT_EQ(d.info().replacements, uint64_t(n));
        EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &q, 0, parts, 64, &count), n == 4096 ? 0 : -1);
        EXPECT_EQ(d.message(), n == 4096 ? "" : "page candidate geometry/hash budget exceeded");
    }
    auto many = entries(4097);
    Duck d(many->path);
    EXPECT_EQ(d.info().replacements, 4097u);
    s.track(d.pack);
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &c16, 0, parts, 64, &count), -1);
    c16.v_max = 14;
    EXPECT_EQ(duck_texture_pack_match_parts(d.pack, &c16, 0, parts, 64, &count), -1);
    EXPECT_EQ(d.message(), "page candidate geometry/hash budget exceeded");
    DuckTextureMatch one;
    EXPECT_EQ(duck_texture_pack_match_draw(d.pack, &c16, 0, &one), -1);
}

}  // namespace
