// The native text catalog (JSON) and the strict UTF-8 reader.
#include <nlohmann/json.hpp>

#include "runtime/text/native_text.h"

namespace LumivaneV4 {

namespace {

// Turns a JSON document into a lookup table of messages by ID, with a strict UTF-8 decoder that
// also serves the encoder. A load parses the text, checks the header, then validates each entry
// into a temporary map, running both of its texts through the decoder just to prove that they
// decode. The finished map replaces the member at the end, so a lookup sees either a complete
// catalog or an empty one.
constexpr size_t kCatalogMaxBytes = 8u << 20;
constexpr size_t kIdMaxBytes = 160;

// A missing member and one of the wrong type both come back as an empty string, so callers need a
// single empty test for either case.
std::string member_text(const nlohmann::json& o, const char* key)
{
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool lower_hex_64(const std::string& s)
{
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// On failure code_points keeps what was decoded before the bad byte, so callers must go by the
// result. A zero byte is refused, since the one-byte range starts at 0x01.
bool native_text_utf8(const std::string& text, std::vector<uint32_t>& code_points, std::string& error)
{
    code_points.clear();
    error.clear();
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = uint8_t(text[i]);
        uint32_t need, cp, least;
        if (b >= 0x01 && b <= 0x7F) {
            code_points.push_back(b);
            ++i;
            // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only
            // values past 0x10FFFF, so they fall through to the error.
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1, cp = b & 0x1F, least = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2, cp = b & 0x0F, least = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3, cp = b & 0x07, least = 0x10000;
        } else {
            error = "Invalid UTF-8 text";
            return false;
        }
        if (n - i - 1 < need) {
            error = "Truncated UTF-8 text";
            return false;
        }
        for (uint32_t k = 1; k <= need; ++k) {
            const uint8_t c = uint8_t(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                error = "Invalid UTF-8 continuation";
                return false;
            }
            // Each continuation byte adds six bits: E3 81 82 starts as 3, becomes 0xC1, then
            // 0x3042.
            cp = cp << 6 | (c & 0x3F);
        }
        // The least value refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that
        // three bytes must reach. Surrogates are not scalar values.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            error = "Invalid Unicode scalar";
            return false;
        }
        code_points.push_back(cp);
        i += need + 1;
    }
    return true;
}

// The old entries go first, so a failed load leaves the catalog empty. An empty language accepts a
// catalog in any language, but the document must still name one.
bool NativeTextCatalog::load(const std::string& text, const std::string& language, std::string& error)
{
    entries_.clear();
    error.clear();
    if (text.size() > kCatalogMaxBytes) {
        error = "Translation catalog exceeds 8 MiB";
        return false;
    }
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    const auto schema = root.is_object() ? root.find("schema") : root.end();
    const auto entries = root.is_object() ? root.find("entries") : root.end();
    const std::string lang = root.is_object() ? member_text(root, "language") : std::string();
    if (!root.is_object() || schema == root.end() || !schema->is_number() || *schema != 1 || lang.empty() ||
        (!language.empty() && lang != language) || entries == root.end() || !entries->is_array()) {
        error = "Expected native-text schema 1 and the selected language";
        return false;
    }
    std::map<std::string, NativeTextEntry> next;
    std::vector<uint32_t> scratch;
    for (const nlohmann::json& e : *entries) {
        const std::string id = e.is_object() ? member_text(e, "id") : std::string();
        const std::string original = e.is_object() ? member_text(e, "original") : std::string();
        const auto tr = e.is_object() ? e.find("translation") : e.end();
        // The translation must be a string but may be empty, while an empty ID or original is
        // refused.
        if (!e.is_object() || id.empty() || id.size() > kIdMaxBytes || original.empty() || tr == e.end() ||
            !tr->is_string() || next.count(id)) {
            error = "Invalid or duplicate translation ID: " + id;
            return false;
        }
        const std::string sha = member_text(e, "source_sha256");
        if (!lower_hex_64(sha)) {
            error = "Missing source SHA-256: " + id;
            return false;
        }
        const std::string translation = tr->get<std::string>();
        std::string why;
        if (!native_text_utf8(original, scratch, why) || !native_text_utf8(translation, scratch, why)) {
            error = id + ": " + why;
            return false;
        }
        next.emplace(id, NativeTextEntry{id, original, translation, sha});
    }
    entries_ = std::move(next);
    return true;
}

// The pointer leads into the map and is valid only until the next load, which clears the entries.
const NativeTextEntry* NativeTextCatalog::find(const std::string& id) const
{
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace LumivaneV4
