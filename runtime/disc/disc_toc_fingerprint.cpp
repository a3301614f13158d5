/*
 * Describes the track table as text and returns its hash as 64 lower-case hex digits, so images
 * with the same layout match whatever their sectors contain.
 */
#include <cstdio>

#include "runtime/bus/hash.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/disc/disc_keys.h"

namespace LumivaneV4 {

std::string disc_toc_fingerprint(const PS1::ISOReader& reader)
{
    const int n = reader.TrackCount() > 0 ? reader.TrackCount() : 1;
    // The exact text is hashed, so changing a label, separator or field order changes the
    // fingerprint of every disc.
    std::string text = "lumivane-toc-v1\ntracks=" + std::to_string(n) + "\nleadout=" +
                       std::to_string(reader.GetSectorCount()) + "\n";
    for (int i = 1; i <= n; ++i) {
        text += "t=" + std::to_string(i) + ",a=" + (reader.TrackIsAudio(i) ? "1" : "0") +
                ",start=" + std::to_string(reader.TrackStartLBA(i)) +
                ",pregap=" + std::to_string(reader.TrackPregapLBA(i)) + "\n";
    }
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    std::string hex;
    // Two digits plus snprintf's terminator.
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

}  // namespace LumivaneV4
