// The launcher's check of a texture-pack folder the player selected: find the
// one DuckStation-layout pack for the game, open it, and check every
// replacement image (name, size, decodability, scale) for a one-line verdict.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_read.h"
#include "platform/toml_guard.h"
#include "runtime/textures/duck_texture_pack.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "runtime/textures/texture_image.h"

namespace fs = std::filesystem;

namespace hd_session {

namespace {

// Validates a folder chosen as a texture pack and reports the outcome as a return code, an
// absolute path and one line of text. validate has find_pack settle on a single pack, opens it
// through the duck_texture_pack calls, then has check_images walk its replacements tree and decode
// the images one by one. The helpers refuse by throwing Failure, which validate turns into the
// verdict, so they must be called inside its try block. The output path is filled only after the
// checks have passed.
constexpr size_t kMaxScanEntries = 4096;
// The directory iterator gives direct children depth 0, so a limit of 3 lets a pack sit up to four
// levels beneath the selected folder.
constexpr int kMaxScanDepth = 3;
constexpr uint64_t kMaxFileBytes = 67108864;
constexpr uint64_t kMaxTotalBytes = 4294967296ull;
constexpr uint64_t kMaxFiles = 65536;
// Bounds decoded pixels, separately from the file size, because a small compressed file can unpack
// to far more. At four bytes per pixel, 4096 x 4096 comes to exactly this value.
constexpr uint64_t kMaxRgbaBytes = 67108864;

// Letters and digits only, upper case: "abcd_123.45" and "ABCD-12345" are one id.
std::string reduced_id(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
        if (std::isalnum(c)) out.push_back(char(std::toupper(c)));
    return out;
}

// Not derived from std::exception, so validate needs a separate catch clause for it.
struct Failure {
    std::string text;
};

// A folder qualifies only if it holds a replacements directory. When texture-pack.toml exists, its
// game_ids alone decide and the folder name is ignored; without it, the folder name must reduce to
// the wanted id. A malformed manifest throws, which ends the whole search and not just this
// folder's turn.
bool is_candidate(const fs::path& folder, const std::string& want)
{
    std::error_code ec;
    if (!fs::is_directory(folder / "replacements", ec)) return false;
    const fs::path manifest = folder / "texture-pack.toml";
    if (fs::is_regular_file(manifest, ec)) {
        const LumivaneV4::TomlDocument doc = LumivaneV4::read_toml_file(manifest);
        if (!doc.ok()) throw Failure{doc.error};
        if (!doc.value.is_table() || !doc.value.contains("game_ids") || !doc.value.at("game_ids").is_array())
            throw Failure{manifest.string() + ": \"game_ids\" must be an array of strings"};
        bool match = false;
        // The loop runs on after a match so that a later entry that is not a string is still
        // reported.
        for (const toml::value& id : doc.value.at("game_ids").as_array()) {
            if (!id.is_string()) throw Failure{manifest.string() + ": \"game_ids\" must be an array of strings"};
            match |= reduced_id(id.as_string().str) == want;
        }
        return match;
    }
    return reduced_id(folder.filename().string()) == want;
}

// The selected folder wins at once if it qualifies, and nothing below it is scanned. Otherwise the
// tree is searched to the end, because exactly one match is required: none and several both throw.
fs::path find_pack(const fs::path& start, const std::string& game_id)
{
    const std::string want = reduced_id(game_id);
    if (is_candidate(start, want)) return start;
    std::vector<fs::path> found;
    size_t taken = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(start, fs::directory_options::none, ec), end;
    if (ec) throw Failure{ec.message()};
    for (; it != end; it.increment(ec)) {
        if (ec) throw Failure{ec.message()};
        // Files count towards the limit as well as folders. 4096 entries are accepted and the next
        // one throws, which bounds the wait when a very large folder is selected.
        if (taken++ >= kMaxScanEntries) throw Failure{"Folder scan limit reached; select the pack folder itself."};
        const fs::directory_entry& e = *it;
        // Tested before is_directory, which follows links and would otherwise let a linked folder
        // through as a candidate.
        if (e.is_symlink(ec)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!e.is_directory(ec)) continue;
        const std::string name = e.path().filename().string();
        // Image trees can hold thousands of files, so staying out of them keeps the entry limit
        // for folders that could be packs.
        if (it.depth() > kMaxScanDepth || name == "replacements" || name == "dumps") {
            it.disable_recursion_pending();
            continue;
        }
        if (is_candidate(e.path(), want)) found.push_back(e.path());
    }
    if (found.empty())
        throw Failure{"Incompatible or unidentified pack: no target for " + game_id +
                      ". Select a matching game-ID folder or a pack declaring game_ids in texture-pack.toml."};
    if (found.size() > 1) throw Failure{"Several compatible packs found; select the desired pack folder."};
    return found.front();
}

bool is_replacement_image(const fs::path& p)
{
    std::string ext = p.extension().string();
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// Returns the number of images checked, which validate compares with the pack's own count. Files
// with other extensions are skipped, but one bad image, name or link refuses the whole pack.
uint64_t check_images(const fs::path& pack)
{
    uint64_t count = 0, total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(pack / "replacements", fs::directory_options::none, ec), end;
    if (ec) throw Failure{ec.message()};
    for (; it != end; it.increment(ec)) {
        if (ec) throw Failure{ec.message()};
        const fs::directory_entry& e = *it;
        if (e.is_symlink(ec)) throw Failure{"Linked replacement files are not supported."};
        if (!e.is_regular_file(ec) || !is_replacement_image(e.path())) continue;
        const std::string name = e.path().filename().string();
        DuckTextureKey key{};
        if (!duck_texture_parse_name(name.c_str(), &key))
            throw Failure{"Invalid replacement filename: " + name};
        const uint64_t size = e.file_size(ec);
        // The single-file limit is tested before the sum, so total + size stays far from
        // overflowing.
        if (ec || size == 0 || size > kMaxFileBytes || total + size > kMaxTotalBytes || count + 1 > kMaxFiles)
            throw Failure{"Replacement image exceeds installer limits."};
        total += size;
        ++count;
        std::vector<uint8_t> bytes;
        std::string error;
        DecodedTextureImage image;
        if (psx::read_file_bounded(e.path(), kMaxFileBytes, bytes, &error) != psx::FileReadStatus::Ok ||
            !texture_image_decode(bytes.data(), bytes.size(), kMaxRgbaBytes, image, error))
            throw Failure{"Invalid image " + name + ": " + error};
        // The zero tests come first because they guard the divisions. Both axes must grow by the
        // same whole factor: for a 64 x 64 key, 256 x 256 passes as 4 and 4, while 256 x 128 fails
        // as 4 and 2.
        const bool whole = key.width && key.height && image.width % key.width == 0 && image.height % key.height == 0;
        if (!whole || image.width / key.width != image.height / key.height)
            throw Failure{"Replacement image has an incompatible scale: " + name};
    }
    return count;
}

struct PackHolder {
    DuckTexturePack* pack = nullptr;
    ~PackHolder() { duck_texture_pack_destroy(pack); }
};

// 1 installed, 0 not; the verdict in `verdict`.
int32_t validate(const char* folder, const std::string& game_id, char* out_path, size_t path_size,
                 std::string& verdict)
{
    if (!folder || !*folder) {
        verdict = "No texture pack installed";
        return 0;
    }
    std::error_code ec;
    fs::path start(folder);
    if (!fs::is_directory(start, ec)) {
        verdict = "No texture pack installed - selected folder is missing.";
        return 0;
    }
    // Someone may pick the inner folder; the manifest and the game id belong to its parent.
    if (start.filename() == "replacements") start = start.parent_path();
    // Declared outside the try block so the pack outlives the handlers and is destroyed on each
    // way out.
    PackHolder holder;
    try {
        const fs::path pack = find_pack(start, game_id);
        char message[1024] = "";
        if (!duck_texture_pack_create(pack.c_str(), &holder.pack, message, sizeof message)) throw Failure{message};
        DuckTexturePackInfo info{};
        duck_texture_pack_get_info(holder.pack, &info);
        const bool noted = info.message && *info.message;
        if (info.ambiguous || noted) throw Failure{noted ? info.message : "Ambiguous replacement names."};
        const uint64_t count = check_images(pack);
        if (count == 0) {
            verdict = "No texture pack installed";
            return 0;
        }
        if (count != info.replacements) throw Failure{"Incomplete or aliased pack: replacement/image counts differ."};
        const std::string absolute = fs::absolute(pack).string();
        // The extra byte is the terminator: a 259-character path needs a path_size of at least
        // 260.
        if (absolute.size() + 1 > path_size) throw Failure{"Selected path is too long."};
        std::memcpy(out_path, absolute.c_str(), absolute.size() + 1);
        verdict = "Installed - " + std::to_string(count) + " validated images; target " + game_id +
                  ". Asset coverage depends on the pack.";
        return 1;
    } catch (const Failure& f) {
        verdict = "Not installed - " + f.text;
    } catch (const std::exception& e) {
        verdict = std::string("Not installed - ") + e.what();
    }
    return 0;
}

}  // namespace

}  // namespace hd_session

extern "C" int32_t gpu_hd_textures_validate_install(const char* folder, const char* game_id, char* out_path,
                                                    size_t path_size, char* message, size_t message_size)
{
    // Cleared first, so a caller that ignores the result finds an empty string after a refusal.
    if (out_path && path_size > 0) out_path[0] = 0;
    std::string verdict;
    int32_t result = 0;
    try {
        if (!out_path || path_size == 0) {
            verdict = "Not installed - Selected path is too long.";
        } else {
            // A null game_id becomes an empty string because std::string cannot be built from a
            // null pointer.
            result = hd_session::validate(folder, game_id ? game_id : "", out_path, path_size, verdict);
        }
    } catch (const std::exception& e) {
        verdict = std::string("Not installed - ") + e.what();
        result = 0;
    }
    // A long verdict is cut to message_size - 1 characters and still terminated. It goes through
    // "%s" because file names in it may contain percent signs.
    if (message && message_size > 0) std::snprintf(message, message_size, "%s", verdict.c_str());
    return result;
}
