/*
 * Expands the 4-bit samples of a CD-XA sector to 16-bit stereo frames and converts them to the
 * output rate. The decoder walks the sound groups unit by unit, and each sample is predicted from
 * the two before it. That history belongs to the caller and must be passed on from sector to
 * sector, or the prediction breaks at the seam.
 */
#include "runtime/devices/cdrom/cdrom_xa_adpcm.h"

#include <algorithm>

namespace cdrom::xa {

namespace {

constexpr int K0[4] = {0, 60, 115, 98};
constexpr int K1[4] = {0, 0, -52, -55};
constexpr int UNITS = 8;
constexpr int SAMPLES = 28;
constexpr int HEADER_OFFSET = 4;
constexpr int DATA_OFFSET = 16;

// Decodes sound unit u of a group into 28 samples with the given history.
void decode_unit(const uint8_t* group, int u, int32_t hist[2], int16_t* out, int stride)
{
    const uint8_t header = group[HEADER_OFFSET + u];
    // Header 0x23 gives shift 9 and filter 2; range values 13 to 15 are held at shift 0.
    const int shift = std::max(12 - (header & 0x0F), 0);
    const int filter = (header >> 4) & 3;
    for (int j = 0; j < SAMPLES; ++j) {
        // Units are interleaved: sample 3 of unit 5 is the high nibble of byte 16 + 12 + 2 = 30.
        const uint8_t byte = group[DATA_OFFSET + 4 * j + u / 2];
        const int nibble = (u & 1) ? (byte >> 4) : (byte & 0x0F);
        const int32_t signed_nibble = int32_t(uint32_t(nibble) << 28) >> 28;
        int32_t v = signed_nibble * (1 << shift);
        v += (hist[0] * K0[filter] + hist[1] * K1[filter] + 32) >> 6;
        v = std::clamp(v, -32768, 32767);
        hist[1] = hist[0];
        hist[0] = v;
        out[j * stride] = int16_t(v);
    }
}

}  // namespace

int decode(const uint8_t* raw, bool stereo, int32_t hist_l[2], int32_t hist_r[2], int16_t* out)
{
    int frames = 0;
    for (int g = 0; g < GROUPS; ++g) {
        const uint8_t* group = raw + AUDIO_OFFSET + GROUP_BYTES * g;
        if (stereo) {
            for (int u = 0; u < UNITS; u += 2) {
                decode_unit(group, u, hist_l, out + 2 * frames, 2);
                decode_unit(group, u + 1, hist_r, out + 2 * frames + 1, 2);
                frames += SAMPLES;
            }
        } else {
            for (int u = 0; u < UNITS; ++u) {
                int16_t* f = out + 2 * frames;
                decode_unit(group, u, hist_l, f, 2);
                for (int j = 0; j < SAMPLES; ++j) f[2 * j + 1] = f[2 * j];
                frames += SAMPLES;
            }
        }
    }
    // Keeps both histories equal, so a stereo sector after a mono one continues from the same
    // samples.
    if (!stereo) hist_r[0] = hist_l[0], hist_r[1] = hist_l[1];
    return frames;
}

int resample(const int16_t* in, int n, int rate, int16_t* out)
{
    int i = 0, p = 0, k = 0;
    // p is the position between frames i and j in units of 1/44100. At 18,900 Hz, 4032 frames
    // become 9408, exactly MAX_OUTPUT.
    while (i < n && k < MAX_OUTPUT) {
        const int j = i + 1 < n ? i + 1 : i;
        for (int c = 0; c < 2; ++c) {
            // 64-bit: a full-scale swing times a phase near 44,100 passes 2^31.
            const int64_t a = in[2 * i + c], b = in[2 * j + c];
            out[2 * k + c] = int16_t(a + (b - a) * p / OUTPUT_RATE);
        }
        ++k;
        p += rate;
        if (p >= OUTPUT_RATE) {
            i += p / OUTPUT_RATE;
            p %= OUTPUT_RATE;
        }
    }
    return k;
}

}  // namespace cdrom::xa
