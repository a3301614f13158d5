#pragma once
// Hunk decompressors of CD CHD files: cdzl (deflate), cdlz (LZMA), cdfl (FLAC), cdzs (zstd).
#include <cstdint>
#include <memory>

namespace PS1 {

class ChdCodec {
public:
    virtual ~ChdCodec() = default;
    // Fills exactly dest_bytes from src; false on any malformed input.
    virtual bool decompress(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes) = 0;
};

// Null for a tag this reader does not decode.
std::unique_ptr<ChdCodec> chd_make_codec(uint32_t tag, uint32_t hunk_bytes);

}  // namespace PS1
