/*
 * Turns one compressed hunk of a CD CHD into 2448-byte frames. chd_make_codec picks a decoder by
 * tag and hunk size; the CD-level codecs decode the sector halves and the subcode halves as two
 * separate streams into a scratch buffer, then interleave them into the caller's memory. The plain
 * decoders underneath wrap one library each and succeed only when the requested number of bytes
 * came out. Decoder objects keep their library state and scratch memory from call to call, so one
 * object can work on only one hunk at a time.
 */
#include "runtime/disc/chd_codecs.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_file.h"

namespace PS1 {

namespace {

// A frame is a raw sector followed by its subcode: 2352 + 96 = 2448.
constexpr uint32_t kFrameBytes = 2448;
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubcodeBytes = 96;

// Raw deflate, no zlib wrapper.
class Deflate final : public ChdCodec {
public:
    Deflate()
    {
        // Negative window bits select headerless deflate, and the maximum window accepts
        // back-references of any legal distance.
        ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
    ~Deflate() override
    {
        if (ok_) inflateEnd(&z_);
    }
    bool decompress(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes) override
    {
        // The reset keeps the memory allocated by the constructor and sets total_out back to zero,
        // which the length test at the end depends on.
        if (!ok_ || inflateReset(&z_) != Z_OK) return false;
        z_.next_in = const_cast<Bytef*>(src);
        z_.avail_in = src_bytes;
        z_.next_out = dest;
        z_.avail_out = dest_bytes;
        const int r = inflate(&z_, Z_FINISH);
        // The output can fill up before inflate has read the end-of-stream code, which gives Z_OK
        // or Z_BUF_ERROR instead of Z_STREAM_END. The byte count therefore decides: a short stream
        // also ends in Z_BUF_ERROR, but with total_out below dest_bytes.
        return (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR) && z_.total_out == dest_bytes;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// Raw LZMA with the properties the writer derives from the payload size: lc 3, lp 0, pb 2 and
// the smallest dictionary of the form 2^n or 3*2^n that holds the payload.
class Lzma final : public ChdCodec {
public:
    explicit Lzma(uint32_t payload_bytes)
    {
        dict_ = 1u << 26;
        // Tries 4096, 6144, 8192, 12288 and so on. Eight frames carry 18816 sector bytes: 2 << 13
        // = 16384 is too small, 3 << 13 = 24576 fits and is taken. The initial 1 << 26 stays only
        // for a payload above 3 << 30.
        for (uint32_t i = 11; i <= 30; ++i) {
            if (payload_bytes <= (2u << i)) { dict_ = 2u << i; break; }
            if (payload_bytes <= (3u << i)) { dict_ = 3u << i; break; }
        }
    }
    ~Lzma() override { lzma_end(&s_); }
    bool decompress(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes) override
    {
        lzma_options_lzma opt{};
        opt.dict_size = dict_;
        opt.lc = 3;
        opt.lp = 0;
        opt.pb = 2;
        // The filter chain must end with the LZMA_VLI_UNKNOWN entry. The properties come from here
        // because a raw stream does not carry them.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // Initialising the same stream again resets it and keeps its dictionary and tables.
        if (lzma_raw_decoder(&s_, filters) != LZMA_OK) return false;
        s_.next_in = src;
        s_.avail_in = src_bytes;
        s_.next_out = dest;
        s_.avail_out = dest_bytes;
        // The stream carries no end marker: it is complete once the hunk is full.
        lzma_ret r = LZMA_OK;
        while (s_.avail_out > 0 && r == LZMA_OK) {
            const size_t before_in = s_.avail_in, before_out = s_.avail_out;
            r = lzma_code(&s_, LZMA_RUN);
            // A call that neither reads nor writes means the input ran out; the test on avail_out
            // below then reports the failure.
            if (s_.avail_in == before_in && s_.avail_out == before_out) break;
        }
        return s_.avail_out == 0 && (r == LZMA_OK || r == LZMA_STREAM_END);
    }

private:
    uint32_t dict_;
    // This initial value makes lzma_end valid even if decompress was never called.
    lzma_stream s_ = LZMA_STREAM_INIT;
};

// Decodes a complete payload in one call and reuses its context for the next. If the context could
// not be created, each decompress returns false. A valid payload may still be shorter than the
// hunk, so the size is compared as well as the error code.
class Zstd final : public ChdCodec {
public:
    Zstd() : ctx_(ZSTD_createDCtx()) {}
    ~Zstd() override { ZSTD_freeDCtx(ctx_); }
    bool decompress(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes) override
    {
        if (!ctx_) return false;
        const size_t n = ZSTD_decompressDCtx(ctx_, dest, dest_bytes, src, src_bytes);
        return !ZSTD_isError(n) && n == dest_bytes;
    }

private:
    ZSTD_DCtx* ctx_;
};

// The sector halves of a hunk's frames are FLAC-coded as 16-bit stereo at 44.1 kHz, each sample
// big-endian; the stream has no header of its own, so a STREAMINFO block is put in front of it.
class Flac {
public:
    Flac() : dec_(FLAC__stream_decoder_new()) {}
    ~Flac()
    {
        if (dec_) FLAC__stream_decoder_delete(dec_);
    }

    // Decodes dest_bytes of samples; `consumed` receives the bytes of src the frames took.
    bool decode(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes, uint32_t& consumed)
    {
        // One stereo pair of 16-bit samples takes four bytes, so other sizes could not be filled
        // exactly.
        if (!dec_ || dest_bytes % 4 != 0) return false;
        // Block size in sample pairs, halved until it is at most 2352. Eight frames: 18816 / 4 =
        // 4704 pairs, halved once to 2352.
        uint32_t block = dest_bytes / 4;
        while (block > kSectorBytes) block /= 2;
        static const uint8_t kTemplate[kHeaderBytes] = {
            'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
            0x0A, 0xC4, 0x42, 0xF0, 0, 0, 0, 0};
        std::memcpy(header_, kTemplate, sizeof header_);
        // These four bytes are the minimum and maximum block size of STREAMINFO, both big-endian
        // and equal here: 2352 is stored as 09 30.
        header_[8] = header_[10] = static_cast<uint8_t>(block >> 8);
        header_[9] = header_[11] = static_cast<uint8_t>(block);
        src_ = src;
        src_bytes_ = src_bytes;
        fed_ = 0;
        out_ = dest;
        out_bytes_ = dest_bytes;
        written_ = 0;
        failed_ = false;

        // The decoder must be uninitialised at this point; the finish call further down brings it
        // back to that state for the next hunk. The null arguments are optional callbacks, as the
        // stream is read strictly forwards.
        if (FLAC__stream_decoder_init_stream(dec_, &Flac::read_cb, nullptr, &Flac::tell_cb, nullptr, nullptr,
                                             &Flac::write_cb, nullptr, &Flac::error_cb,
                                             this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return false;
        bool ok = FLAC__stream_decoder_process_until_end_of_metadata(dec_);
        // Decodes one block at a time and stops as soon as the output is full. What follows in src
        // is subcode data, which must not be parsed as FLAC frames.
        while (ok && !failed_ && written_ < out_bytes_) {
            if (!FLAC__stream_decoder_process_single(dec_)) ok = false;
            const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec_);
            if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
        }
        FLAC__uint64 position = 0;
        // The position has to be asked for before finish, which discards the decoder's state. It
        // counts the synthetic header too: position 5042 means 5042 - 42 = 5000 bytes of src were
        // used.
        const bool have_pos = FLAC__stream_decoder_get_decode_position(dec_, &position);
        FLAC__stream_decoder_finish(dec_);
        if (!ok || failed_ || written_ != out_bytes_ || !have_pos || position < kHeaderBytes ||
            position - kHeaderBytes > src_bytes)
            return false;
        consumed = static_cast<uint32_t>(position - kHeaderBytes);
        return true;
    }

private:
    static constexpr uint32_t kHeaderBytes = 0x2A;

    // Presents header_ and src_ as one continuous stream: offset 41 is the last header byte,
    // offset 42 is src_[0]. The decoder buffers ahead, so fed_ may run past the last frame into
    // the subcode part.
    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* client)
    {
        Flac& f = *static_cast<Flac*>(client);
        const uint64_t total = kHeaderBytes + static_cast<uint64_t>(f.src_bytes_);
        if (f.fed_ >= total) {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        size_t n = 0;
        while (n < *bytes && f.fed_ < total) {
            buffer[n++] = f.fed_ < kHeaderBytes ? f.header_[f.fed_] : f.src_[f.fed_ - kHeaderBytes];
            ++f.fed_;
        }
        *bytes = n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    // Reports the bytes handed over so far. The library subtracts what it still holds unread, and
    // that gives decode its exact end of the FLAC data.
    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client)
    {
        *offset = static_cast<Flac*>(client)->fed_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* client)
    {
        Flac& f = *static_cast<Flac*>(client);
        const uint32_t samples = frame->header.blocksize;
        // A block that does not fit is refused as a whole. The product is taken in 64 bits so that
        // it cannot wrap, and written_ never exceeds out_bytes_, so the difference cannot either.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
            static_cast<uint64_t>(samples) * 4 > f.out_bytes_ - f.written_) {
            f.failed_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        uint8_t* p = f.out_ + f.written_;
        for (uint32_t i = 0; i < samples; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                // The library delivers one 32-bit array per channel; the output alternates the
                // channels, high byte first.
                const uint16_t v = static_cast<uint16_t>(buffer[ch][i]);
                *p++ = static_cast<uint8_t>(v >> 8);
                *p++ = static_cast<uint8_t>(v);
            }
        }
        f.written_ += samples * 4;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // The library can skip damaged data and carry on with a later frame, which would shift the
    // output. The flag turns any such error into a failure of decode.
    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client)
    {
        static_cast<Flac*>(client)->failed_ = true;
    }

    FLAC__StreamDecoder* dec_;
    uint8_t header_[kHeaderBytes] = {};
    // src_ and out_ are borrowed from the caller and are used only while decode runs.
    const uint8_t* src_ = nullptr;
    uint32_t src_bytes_ = 0;
    // 64 bits wide, as it runs over the header plus up to 2^32 - 1 source bytes.
    uint64_t fed_ = 0;
    uint8_t* out_ = nullptr;
    uint32_t out_bytes_ = 0;
    uint32_t written_ = 0;
    bool failed_ = false;
};

// Sector halves of all frames first, then the subcode halves, then back into 2448-byte frames.
void interleave_frames(const uint8_t* split, uint32_t frames, uint8_t* dest)
{
    // With eight frames, frame 1 takes its sector from split + 2352 to dest + 2448, and its
    // subcode from split + 18816 + 96 to dest + 4800.
    for (uint32_t f = 0; f < frames; ++f) {
        std::memcpy(dest + f * kFrameBytes, split + f * kSectorBytes, kSectorBytes);
        std::memcpy(dest + f * kFrameBytes + kSectorBytes, split + frames * kSectorBytes + f * kSubcodeBytes,
                    kSubcodeBytes);
    }
}

// cdzl, cdlz, cdzs: a bitmap of sectors whose sync and ECC were dropped, the length of the
// sector part, the sector part, then the subcode part.
class CdCodec final : public ChdCodec {
public:
    // Takes ownership of both decoders: base handles the sector part, subcode the rest of the
    // payload.
    CdCodec(std::unique_ptr<ChdCodec> base, std::unique_ptr<ChdCodec> subcode)
        : base_(std::move(base)), subcode_(std::move(subcode))
    {
    }
    bool decompress(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes) override
    {
        const uint32_t frames = dest_bytes / kFrameBytes;
        // The width of the length field follows from the size of the decoded hunk: 26 frames are
        // 63648 bytes and use two bytes, 27 frames are 66096 and use three.
        const uint32_t length_bytes = dest_bytes < 65536 ? 2 : 3;
        const uint32_t ecc_bytes = (frames + 7) / 8;
        const uint32_t header = ecc_bytes + length_bytes;
        if (frames == 0 || src_bytes < header) return false;
        // Big-endian. With eight frames the bitmap is one byte and the header three, so length
        // bytes 12 34 put the sector part at src + 3 and the subcode part 4660 bytes after it.
        uint32_t base_bytes = static_cast<uint32_t>(src[ecc_bytes]) << 8 | src[ecc_bytes + 1];
        if (length_bytes > 2) base_bytes = base_bytes << 8 | src[ecc_bytes + 2];
        // Compared by subtraction, which cannot wrap because src_bytes is at least header.
        if (base_bytes > src_bytes - header) return false;
        split_.resize(static_cast<size_t>(frames) * kFrameBytes);
        if (!base_->decompress(src + header, base_bytes, split_.data(), frames * kSectorBytes)) return false;
        if (!subcode_->decompress(src + header + base_bytes, src_bytes - header - base_bytes,
                                  split_.data() + frames * kSectorBytes, frames * kSubcodeBytes))
            return false;
        interleave_frames(split_.data(), frames, dest);
        for (uint32_t f = 0; f < frames; ++f) {
            // The bitmap is read from the lowest bit up: frame 10 is bit 2 of byte 1.
            if (!(src[f / 8] & (1u << (f % 8)))) continue;
            uint8_t* sector = dest + f * kFrameBytes;
            // This has to follow the interleaving, which would overwrite the rebuilt bytes.
            std::memcpy(sector, kCdSyncPattern, kCdSyncBytes);
            cd_ecc_generate(sector);
        }
        return true;
    }

private:
    std::unique_ptr<ChdCodec> base_, subcode_;
    std::vector<uint8_t> split_;
};

// cdfl: the sector part as FLAC, then the subcode part as raw deflate.
class CdFlac final : public ChdCodec {
public:
    bool decompress(const uint8_t* src, uint32_t src_bytes, uint8_t* dest, uint32_t dest_bytes) override
    {
        const uint32_t frames = dest_bytes / kFrameBytes;
        if (frames == 0) return false;
        split_.resize(static_cast<size_t>(frames) * kFrameBytes);
        uint32_t used = 0;
        // No length is stored between the two parts. The FLAC decoder reports through `used` how
        // far its frames reached, and the subcode starts there.
        if (!flac_.decode(src, src_bytes, split_.data(), frames * kSectorBytes, used)) return false;
        if (!subcode_.decompress(src + used, src_bytes - used, split_.data() + frames * kSectorBytes,
                                 frames * kSubcodeBytes))
            return false;
        interleave_frames(split_.data(), frames, dest);
        return true;
    }

private:
    Flac flac_;
    Deflate subcode_;
    std::vector<uint8_t> split_;
};

}  // namespace

std::unique_ptr<ChdCodec> chd_make_codec(uint32_t tag, uint32_t hunk_bytes)
{
    const uint32_t frames = hunk_bytes / kFrameBytes;
    // Demanding whole frames here means the divisions by kFrameBytes in decompress leave no
    // remainder when it is called with this hunk size.
    if (frames == 0 || hunk_bytes % kFrameBytes != 0) return nullptr;
    if (tag == chd_tag('c', 'd', 'z', 'l'))
        return std::make_unique<CdCodec>(std::make_unique<Deflate>(), std::make_unique<Deflate>());
    // LZMA is given the size of the sector part alone, since that is the payload its dictionary
    // size is derived from.
    if (tag == chd_tag('c', 'd', 'l', 'z'))
        return std::make_unique<CdCodec>(std::make_unique<Lzma>(frames * kSectorBytes), std::make_unique<Deflate>());
    // Here the subcode is zstd as well; the other three formats use deflate for it.
    if (tag == chd_tag('c', 'd', 'z', 's'))
        return std::make_unique<CdCodec>(std::make_unique<Zstd>(), std::make_unique<Zstd>());
    if (tag == chd_tag('c', 'd', 'f', 'l')) return std::make_unique<CdFlac>();
    return nullptr;
}

}  // namespace PS1
