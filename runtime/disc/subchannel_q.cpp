/*
 * Generates the Q subchannel frame of a sector from the track table. ReadSubChannelQ picks the
 * track, and build_subq writes its position fields and closes them with subq_crc.
 */
#include <cstring>

#include "runtime/disc/disc_image_reader.h"

namespace PS1 {

namespace {

constexpr uint8_t kControlAudio = 0x01;
// The high nibble is the control field, where 4 marks data; the low nibble 1 marks a position
// frame.
constexpr uint8_t kControlData = 0x41;
constexpr uint32_t kLeadInFrames = 150;

// Adds 6 per ten: 42 becomes 66, which is 0x42. Valid up to 99.
uint8_t bcd(uint32_t v) { return static_cast<uint8_t>(v + (v / 10) * 6); }

// mm:ss:ff of a sector count; the minutes byte is the BCD of minutes below 100.
void put_msf(uint32_t n, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(n / 4500 + (n / 45000) * 6);
    out[1] = bcd((n / 75) % 60);
    out[2] = bcd(n % 75);
}

}  // namespace

uint16_t subq_crc(const uint8_t* q10)
{
    uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
        crc ^= static_cast<uint16_t>(q10[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return static_cast<uint16_t>(~crc);
}

void build_subq(uint32_t lba, uint32_t track_start, int track, bool audio, uint8_t* out)
{
    out[0] = audio ? kControlAudio : kControlData;
    out[1] = bcd(static_cast<uint32_t>(track));
    out[2] = lba >= track_start ? 1 : 0;
    // Inside the pregap, index 0, the relative time counts down to the track start.
    put_msf(lba >= track_start ? lba - track_start : track_start - lba, out + 3);
    out[6] = 0;
    // Absolute time includes the lead-in, so sector 0 reads 00:02:00.
    put_msf(lba + kLeadInFrames, out + 7);
    const uint16_t crc = subq_crc(out);
    out[10] = static_cast<uint8_t>(crc >> 8);
    out[11] = static_cast<uint8_t>(crc);
}

bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t* q, bool* valid) const
{
    if (!q || !valid || !is_open) return false;
    int number = 1;
    // The last match wins, so tracks must be in disc order.
    if (!tracks.empty() && lba >= tracks.front().pregap_lba)
        for (const CDTrack& t : tracks)
            if (t.pregap_lba <= lba) number = t.number;
    const CDTrack* t = FindTrack(number);
    build_subq(lba, t ? t->start_lba : 0, number, t && t->audio, q);
    *valid = true;
    return true;
}

bool ISOReader::ReadSourceSubChannelQ(uint32_t lba, uint8_t* q, bool* valid) const
{
    return ReadSubChannelQ(lba, q, valid);
}

}  // namespace PS1
