/*
 * Builds a table from 15-bit colours to 8-bit RGB as a chosen screen type would show them, so
 * converting a pixel is one lookup. color_lut_create turns the 5-bit channels into linear light,
 * moves them from the screen's primaries to the output's with a 3x3 matrix, lifts black and
 * applies the sRGB curve. Kinds without a model get plain bit expansion and a set passthrough
 * flag. The caller owns the table until color_lut_destroy.
 */
#include "runtime/gpu/gpu_color_lut.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kEntries = 32768;
constexpr size_t kBlockBytes = kEntries * 3 + 1;  // RGB triples, then the passthrough flag

using Mat3 = std::array<std::array<double, 3>, 3>;

struct Xy {
    double x, y;
};

// gain scales the light before the matrix and black raises the floor after it; fixed_gamma makes
// the strength setting irrelevant.
struct KindModel {
    double gain, black;
    Xy red, green, blue;
    double default_strength;
    bool fixed_gamma;
};

constexpr Xy kD65 = {0.3127, 0.329};

// Null, for raw and unknown kinds, leads to the passthrough table.
const KindModel* model_for(int32_t kind) {
    static const KindModel crt = {0.92, 0.004, {0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 0.0, false};
    static const KindModel composite = {0.90, 0.012, {0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}, 0.25, false};
    static const KindModel trinitron = {0.95, 0.002, {0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}, 0.0, true};
    switch (kind) {
        case SCREEN_CRT: return &crt;
        case SCREEN_COMPOSITE: return &composite;
        case SCREEN_TRINITRON: return &trinitron;
        default: return nullptr;
    }
}

// Adjugate over determinant; primaries lying on one line would make det zero.
Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 inv;
    inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return inv;
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
    // Must start zeroed because the loop accumulates into it.
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    return m;
}

// RGB-to-XYZ from primaries, scaled so that RGB (1,1,1) is the white with Y = 1.
Mat3 rgb_to_xyz(Xy red, Xy green, Xy blue) {
    const Xy p[3] = {red, green, blue};
    Mat3 m;
    // Each column is one primary's XYZ at Y = 1; the scales found below make the columns add up to
    // the white.
    for (int c = 0; c < 3; ++c) {
        m[0][c] = p[c].x / p[c].y;
        m[1][c] = 1.0;
        m[2][c] = (1.0 - p[c].x - p[c].y) / p[c].y;
    }
    const double white[3] = {kD65.x / kD65.y, 1.0, (1.0 - kD65.x - kD65.y) / kD65.y};
    const Mat3 inv = inverse(m);
    double s[3];
    for (int i = 0; i < 3; ++i) s[i] = inv[i][0] * white[0] + inv[i][1] * white[1] + inv[i][2] * white[2];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] *= s[c];
    return m;
}

double srgb_encode(double u) { return u <= 0.0031308 ? 12.92 * u : 1.055 * std::pow(u, 1.0 / 2.4) - 0.055; }

uint8_t quantise(double v) {
    if (v < 0) return 0;
    return uint8_t(std::min(v, 1.0) * 255.0 + 0.5);
}

}  // namespace

struct ColorLut {
    uint8_t bytes[kBlockBytes];
};

extern "C" {

int32_t screen_kind_from_name(const char* name, int32_t* kind) {
    if (!name || !kind) return 0;
    // The index is the kind value, so the order must match the SCREEN_ constants. Matching is
    // case-sensitive.
    static const char* const kNames[4] = {"raw", "crt", "composite", "trinitron"};
    for (int32_t i = 0; i < 4; ++i) {
        if (std::strcmp(name, kNames[i]) == 0) {
            *kind = i;
            return 1;
        }
    }
    return 0;
}

ColorLut* color_lut_create(const ColorLutParams* params) {
    // calloc leaves the passthrough flag 0 for modelled tables, and pairs with the free in
    // color_lut_destroy.
    auto* table = static_cast<ColorLut*>(std::calloc(1, sizeof(ColorLut)));
    if (!table) return nullptr;
    const KindModel* model = params ? model_for(params->kind) : nullptr;
    if (!model) {
        for (size_t i = 0; i < kEntries; ++i) {
            const uint32_t ch[3] = {uint32_t(i & 31), uint32_t((i >> 5) & 31), uint32_t((i >> 10) & 31)};
            // Repeating the top bits fills the full range: 31 becomes 248 | 7 = 255, and 16
            // becomes 128 | 4 = 132.
            for (int c = 0; c < 3; ++c) table->bytes[i * 3 + c] = uint8_t((ch[c] << 3) | (ch[c] >> 2));
        }
        table->bytes[kEntries * 3] = 1;
        return table;
    }
    // A negative strength selects the model's default; composite's 0.25 gives a gamma of 2.4 + 0.1
    // = 2.5.
    const double strength = params->strength >= 0 ? params->strength : model->default_strength;
    const double gamma = model->fixed_gamma ? 2.35 : 2.4 + 0.4 * std::min(1.0, strength);
    const Mat3 phosphors = rgb_to_xyz(model->red, model->green, model->blue);
    const Mat3 output = params->gamut == 1
                            ? rgb_to_xyz({0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06})
                            : rgb_to_xyz({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06});
    // Both matrices map (1,1,1) to the same white, so greys stay grey.
    const Mat3 m = multiply(inverse(output), phosphors);
    double linear[32];
    for (int c = 0; c < 32; ++c) linear[c] = std::min(1.0, model->gain * std::pow(c / 31.0, gamma));
    for (size_t i = 0; i < kEntries; ++i) {
        const double in[3] = {linear[i & 31], linear[(i >> 5) & 31], linear[(i >> 10) & 31]};
        for (int row = 0; row < 3; ++row) {
            double v = m[row][0] * in[0] + m[row][1] * in[1] + m[row][2] * in[2];
            // Colours outside the output gamut come out below 0 or above 1.
            v = std::clamp(v, 0.0, 1.0);
            const double u = model->black + (1.0 - model->black) * v;
            table->bytes[i * 3 + row] = quantise(srgb_encode(u));
        }
    }
    return table;
}

void color_lut_destroy(ColorLut* table) { std::free(table); }

int32_t color_lut_is_passthrough(const ColorLut* table) {
    return table ? table->bytes[kEntries * 3] : 0;
}

// Bit 15 is ignored and unwanted outputs may be null, but table may not.
void color_lut_map555(const ColorLut* table, uint32_t color, uint8_t* r, uint8_t* g, uint8_t* b) {
    const size_t i = size_t(color & 0x7FFF) * 3;
    if (r) *r = table->bytes[i];
    if (g) *g = table->bytes[i + 1];
    if (b) *b = table->bytes[i + 2];
}

}  // extern "C"
