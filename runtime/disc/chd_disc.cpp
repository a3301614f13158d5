/*
 * Presents a CHD as a disc addressed by LBA. chd_open_disc parses the track metadata into spans
 * that map LBA ranges to CHD frames, and read_chd_raw looks up a span, loads the hunk that holds
 * the frame and copies out one raw sector. The two numberings drift apart: inserted pregaps use up
 * LBAs but no frames, while padding between tracks uses up frames but no LBAs. Each read can
 * replace the cached hunk in the shared state, so reads on one state must not overlap.
 */
#include "runtime/disc/chd_disc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace PS1 {

namespace {

constexpr uint32_t kTagTrackV2 = chd_tag('C', 'H', 'T', '2');
constexpr uint32_t kTagTrack = chd_tag('C', 'H', 'T', 'R');
constexpr int kLastTrackNumber = 99;

// The order must match CHDTrackMode, because mode_from_text casts the index of the matching name
// to the enum.
const char* const kModeNames[] = {"MODE1", "MODE1_RAW", "MODE2", "MODE2_FORM1",
                                  "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};

bool mode_from_text(const char* text, CHDTrackMode& mode)
{
    for (uint32_t i = 0; i < std::size(kModeNames); ++i) {
        if (std::strcmp(text, kModeNames[i]) == 0) {
            mode = static_cast<CHDTrackMode>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

// User data follows 12 sync and 4 header bytes in mode 1, hence 16. Mode 2 sectors have 8
// subheader bytes more, hence 24, which is also what Audio gets.
uint32_t chd_cooked_offset(CHDTrackMode mode)
{
    return mode == CHDTrackMode::Mode1 || mode == CHDTrackMode::Mode1Raw ? 16 : 24;
}

bool chd_open_disc(const std::string& path, std::unique_ptr<CHDState>& state, std::vector<CDTrack>& tracks,
                   unsigned workers)
{
    state.reset();
    tracks.clear();
    // The layout is built in locals and moved to the outputs at the very end, so an early return
    // leaves them cleared.
    auto st = std::make_unique<CHDState>();
    if (st->file.open(path) != ChdError::None) return false;
    const uint32_t hunk_bytes = st->file.hunk_bytes();
    // With whole frames in each hunk, no frame straddles two hunks, and read_chd_raw needs only
    // one.
    if (hunk_bytes == 0 || hunk_bytes % kChdFrameBytes != 0) return false;
    st->hunk_bytes = hunk_bytes;
    st->frames_per_hunk = hunk_bytes / kChdFrameBytes;
    st->cached_hunk = -1;
    st->hunk.assign(hunk_bytes, 0);

    uint64_t lba = 0;    // running LBA, inserted pregaps included
    uint64_t frame = 0;  // running CHD frame index
    std::vector<CDTrack> found;
    for (uint32_t i = 0;; ++i) {
        std::string meta;
        ChdError err = st->file.get_metadata(kTagTrackV2, i, meta);
        bool v2 = err == ChdError::None;
        // The older tag is tried at the same index, and its result then decides whether the list
        // has ended or is damaged.
        if (!v2) err = st->file.get_metadata(kTagTrack, i, meta);
        if (err == ChdError::MetadataNotFound) break;
        if (err != ChdError::None) return false;

        int number = 0, frames = 0, pregap = 0, postgap = 0;
        char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
        if (v2) {
            // The count must be complete, so a record lacking any field is refused. %63s leaves
            // room for the terminator in the 64-byte buffers.
            if (std::sscanf(meta.c_str(), "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                            &number, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
                return false;
        } else if (std::sscanf(meta.c_str(), "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &number, type, subtype,
                               &frames) != 4) {
            return false;
        }
        CHDTrackMode mode;
        // Records have to come in track order without gaps: index 0 is track 1.
        if (number != static_cast<int>(i) + 1 || frames < 1 || !mode_from_text(type, mode)) return false;

        const uint64_t region = lba;
        uint64_t start_offset = 0;
        if (pregap >= 1) {
            // Take 1000 frames and a pregap of 150. With V the 150 are among the 1000 and the
            // track starts 150 into its own span. Otherwise a dataless span of 150 comes first and
            // the track's 1000 frames follow it. Either way the start is 150 past `region`.
            if (std::toupper(static_cast<unsigned char>(pgtype[0])) == 'V') {
                // The pregap is stored: it is the head of the track's own frames.
                start_offset = std::min(frames, pregap);
            } else {
                st->spans.push_back({static_cast<uint32_t>(lba), static_cast<uint32_t>(pregap), frame, mode, false});
                lba += static_cast<uint64_t>(pregap);
            }
        }
        // Span fields are 32-bit, so the end is checked before the casts below.
        if (lba + static_cast<uint64_t>(frames) > UINT32_MAX) return false;
        st->spans.push_back({static_cast<uint32_t>(lba), static_cast<uint32_t>(frames), frame, mode, true});
        found.push_back({number, mode == CHDTrackMode::Audio, static_cast<uint32_t>(lba + start_offset),
                         static_cast<uint32_t>(region)});
        // Every track occupies a whole number of four-frame groups in the file.
        frame += (static_cast<uint64_t>(frames) + 3) & ~uint64_t{3};
        lba += static_cast<uint64_t>(frames);
        if (number == kLastTrackNumber) break;
    }
    if (found.empty()) return false;
    st->total_frames = static_cast<uint32_t>(lba);
    st->prefetch = std::make_unique<ChdPrefetcher>(path, hunk_bytes, st->file.hunk_count(), workers);
    state = std::move(st);
    tracks = std::move(found);
    return true;
}

bool read_chd_raw(CHDState& st, uint32_t lba, uint8_t* dest, CHDTrackMode* mode)
{
    const CHDSpan* span = nullptr;
    for (const CHDSpan& s : st.spans) {
        // The first test keeps the subtraction from wrapping, and comparing the difference avoids
        // computing an end address that might overflow.
        if (s.first_lba <= lba && lba - s.first_lba < s.count) {
            span = &s;
            break;
        }
    }
    if (!span || !dest) return false;
    if (mode) *mode = span->mode;
    // An inserted pregap reads as zeros without touching the hunk cache.
    if (!span->has_data) {
        std::memset(dest, 0, kRawSectorBytes);
        return true;
    }
    // With eight frames per hunk, frame 21 is in hunk 2 at offset 5 * 2448 = 12240.
    const uint64_t f = span->chd_frame + (lba - span->first_lba);
    const uint64_t hunk = f / st.frames_per_hunk;
    // cached_hunk is a signed 32-bit number with -1 for "nothing cached", so larger hunk numbers
    // could not be told apart.
    if (hunk > INT32_MAX) return false;
    const uint64_t offset = (f % st.frames_per_hunk) * kChdFrameBytes;
    if (offset + kRawSectorBytes > st.hunk.size()) return false;
    if (st.cached_hunk != static_cast<int32_t>(hunk)) {
        const ChdError error = st.prefetch ? st.prefetch->read(static_cast<uint32_t>(hunk), st.hunk.data(), st.file)
                                           : st.file.read_hunk(static_cast<uint32_t>(hunk), st.hunk.data());
        if (error != ChdError::None) {
            // The failed read may have overwritten part of the buffer, so the old hunk number must
            // no longer match.
            st.cached_hunk = -1;
            return false;
        }
        st.cached_hunk = static_cast<int32_t>(hunk);
    }
    std::memcpy(dest, st.hunk.data() + offset, kRawSectorBytes);
    // The swap is done on the copy in dest; the cached hunk keeps its stored order for later reads
    // of the same frame.
    if (span->mode == CHDTrackMode::Audio) {
        // Audio frames are stored big-endian.
        for (uint32_t i = 0; i < kRawSectorBytes; i += 2) std::swap(dest[i], dest[i + 1]);
    }
    return true;
}

}  // namespace PS1
