// The "pfx 1" chain format, its loaders, the built-in presets and shaders, and
// the post-effect settings.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_read.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace glr {

// Turns "pfx 1" text into chains of shader passes and keeps the post-effect settings. Text comes
// from a file or a built-in preset; pfx_chain_parse reads it line by line and fetches each pass's
// shader through a loader callback. pfx_stage_load fills a stage once and remembers success or
// failure, and pfx_mask_wanted_update then works out from the settings and loaded chains which
// extra inputs are needed. Live uniforms form a separate table under a spin lock, while the
// renderer setters call the render thread sync first.
PfxStage s_pfx_stage[kPfxStages];
char s_pfx_user_path[1024];
char s_pfx_user_status[192];
float s_bloom = 0.0f, s_bloom_thr = 0.55f;
int32_t s_post_aa = 0;
uint64_t s_bloom_passes = 0, s_paa_passes = 0, s_pfx_reused = 0;
int32_t s_bcls_on = 0, s_pfx_depth_on = 0;

namespace {

// Once PSX_POST_SHADER has been found, its path stays for the rest of the run and paths passed to
// gl_renderer_set_post_shader are ignored.
bool s_pfx_user_env = false;

struct PfxLiveUniform {
    char name[32];
    float values[4];
};
// Entries are added by name and stay until the reset, so the first s_pfx_nlive slots are the used
// ones.
PfxLiveUniform s_pfx_live[16];
int32_t s_pfx_nlive = 0;
// Guards both the table and its count. It is not recursive: taking it twice on one thread would
// spin forever.
std::atomic_flag s_pfx_live_lock = ATOMIC_FLAG_INIT;

// Holds the lock for the enclosing scope, so early returns release it too. Keep such scopes short,
// because waiting threads spin.
struct LiveLock {
    LiveLock()
    {
        while (s_pfx_live_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~LiveLock() { s_pfx_live_lock.clear(std::memory_order_release); }
};

// Applies to chain files and to the shader files they name.
constexpr size_t kMaxChainText = 1u << 20;

// Bright parts are picked first, then blurred by three horizontal and vertical pairs whose u_dir
// grows from 1 to 3, which widens the glow without more samples per pass. Each blur reads
// "previous", so the order of the passes matters. The text must begin directly after the opening
// bracket or a comment line, as the parser wants "pfx 1" as its first directive.
const char* const kBloomPreset = R"(pfx 1
# Glow of the bright parts of masked (three-dimensional) primitives, blurred at a
# quarter of the picture and screened over it.
pass bright
  shader builtin:bloom_bright
  input u_tex source_down
  input u_mask mask
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_thr 0.55
pass h1
  shader builtin:blur
  input u_tex previous
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_dir 1 0
pass v1
  shader builtin:blur
  input u_tex previous
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_dir 0 1
pass h2
  shader builtin:blur
  input u_tex previous
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_dir 2 0
pass v2
  shader builtin:blur
  input u_tex previous
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_dir 0 2
pass h3
  shader builtin:blur
  input u_tex previous
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_dir 3 0
pass v3
  shader builtin:blur
  input u_tex previous
  scale 0.25
  format rgba16f
  generated reuse
  uniform u_dir 0 3
pass composite
  shader builtin:bloom_composite
  input u_bloom previous
  input u_mask mask
  uniform u_strength 1.0
  blend screen
)";

// Shares its shader with the preset below; u_quality alone selects the contrast threshold and the
// length of the edge search.
const char* const kFxaaPreset = R"(pfx 1
pass fxaa
  shader builtin:fxaa
  input u_tex source
  uniform u_quality 0
)";

const char* const kFxaaHqPreset = R"(pfx 1
pass fxaa
  shader builtin:fxaa
  input u_tex source
  uniform u_quality 1
)";

// Four mask samples are averaged, so the glow fades with the share of the spot that is masked. The
// threshold has a soft knee of 0.15 on either side: with u_thr 0.55, brightness up to 0.40 gives
// nothing, 0.55 keeps 0.0375, and from 0.70 on the excess over the threshold is kept. The two
// curves meet at 0.70, where both give 0.15, so no step shows.
const char* const kBloomBrightFs = R"(uniform float u_thr;
void main() {
    vec2 d = vec2(0.25) / u_size;
    float m = 0.25 * (texture(u_mask, v_uv + vec2(d.x, d.y)).r + texture(u_mask, v_uv + vec2(-d.x, d.y)).r +
                      texture(u_mask, v_uv + vec2(d.x, -d.y)).r + texture(u_mask, v_uv + vec2(-d.x, -d.y)).r);
    vec3 c = textureLod(u_tex, v_uv, 0.0).rgb * m;
    float l = max(c.r, max(c.g, c.b));
    const float k = 0.15;
    float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
    s = s * s / (4.0 * k + 1e-5);
    float w = max(s, l - u_thr) / max(l, 1e-4);
    o = vec4(c * w, 1.0);
}
)";

// Offsets fall between texels, so with linear filtering each outer sample blends two of them and
// five reads do the work of nine. The weights add up to 1, so brightness is kept. u_dir picks the
// axis and stretches the offsets.
const char* const kBlurFs = R"(uniform vec2 u_dir;
void main() {
    vec2 d = u_dir * u_rcp;
    vec3 c = 0.2270270 * textureLod(u_tex, v_uv, 0.0).rgb;
    c += 0.3162162 * (textureLod(u_tex, v_uv + 1.3846154 * d, 0.0).rgb + textureLod(u_tex, v_uv - 1.3846154 * d, 0.0).rgb);
    c += 0.0702703 * (textureLod(u_tex, v_uv + 3.2307692 * d, 0.0).rgb + textureLod(u_tex, v_uv - 3.2307692 * d, 0.0).rgb);
    o = vec4(c, 1.0);
}
)";

// gl_FragCoord counts from the window corner, so u_org is subtracted to reach the mask texel.
// Unmasked pixels are discarded and keep what is already there.
const char* const kBloomCompositeFs = R"(uniform float u_strength;
void main() {
    if (texelFetch(u_mask, ivec2(gl_FragCoord.xy) - u_org, 0).r < 0.5) discard;
    o = vec4(clamp(textureLod(u_bloom, v_uv, 0.0).rgb * u_strength, 0.0, 1.0), 0.0);
}
)";

// Pixels with little local contrast are returned unchanged: with a brightest neighbour of 1.0, a
// range below 0.125 is left alone. Otherwise the edge direction is found and both ends are
// searched, up to 12.5 texels each way at low quality and 28.5 at high. The pixel is then sampled
// shifted across the edge: ends at 2 and 6 texels give 0.5 - 2/8 = 0.25, if the nearer end lies on
// the other side of the mean. A lone bright or dark pixel can shift by up to 0.75 instead.
const char* const kFxaaFs = R"(uniform float u_quality;
float luma(vec2 uv) { return dot(textureLod(u_tex, uv, 0.0).rgb, vec3(0.299, 0.587, 0.114)); }
void main() {
    vec2 r = u_rcp;
    vec3 centre = textureLod(u_tex, v_uv, 0.0).rgb;
    float M = dot(centre, vec3(0.299, 0.587, 0.114));
    float N = luma(v_uv + vec2(0.0, r.y)), S = luma(v_uv - vec2(0.0, r.y));
    float E = luma(v_uv + vec2(r.x, 0.0)), W = luma(v_uv - vec2(r.x, 0.0));
    float hi = max(M, max(max(N, S), max(E, W)));
    float lo = min(M, min(min(N, S), min(E, W)));
    float range = hi - lo;
    float threshold = u_quality <= 0.5 ? 0.0625 : 0.0417;
    if (range < max(threshold, 0.125 * hi)) { o = vec4(centre, 1.0); return; }
    float NE = luma(v_uv + vec2(r.x, r.y)), NW = luma(v_uv + vec2(-r.x, r.y));
    float SE = luma(v_uv + vec2(r.x, -r.y)), SW = luma(v_uv + vec2(-r.x, -r.y));
    bool horizontal = abs(NW + NE - 2.0 * N) + 2.0 * abs(W + E - 2.0 * M) + abs(SW + SE - 2.0 * S) >=
                      abs(NW + SW - 2.0 * W) + 2.0 * abs(N + S - 2.0 * M) + abs(NE + SE - 2.0 * E);
    // Across the edge: N/S for a horizontal edge, E/W otherwise; ties go to S or W.
    float l1 = horizontal ? S : W, l2 = horizontal ? N : E;
    float g1 = abs(l1 - M), g2 = abs(l2 - M);
    bool first = g1 >= g2;
    float grad = 0.25 * max(g1, g2);
    float local = 0.5 * (M + (first ? l1 : l2));
    float step_len = horizontal ? r.y : r.x;
    if (first) step_len = -step_len;
    vec2 uv = v_uv;
    if (horizontal) uv.y += 0.5 * step_len; else uv.x += 0.5 * step_len;
    vec2 along = horizontal ? vec2(r.x, 0.0) : vec2(0.0, r.y);
    vec2 p1 = uv - along, p2 = uv + along;
    float e1 = luma(p1) - local, e2 = luma(p2) - local;
    bool done1 = abs(e1) >= grad, done2 = abs(e2) >= grad;
    int moves = u_quality > 0.5 ? 11 : 7;
    for (int i = 1; i <= moves && !(done1 && done2); ++i) {
        float adv = i == 1 ? 1.0 : (i <= 4 ? 1.5 : (i <= 7 ? 2.0 : 4.0));
        if (!done1) { p1 -= along * adv; e1 = luma(p1) - local; done1 = abs(e1) >= grad; }
        if (!done2) { p2 += along * adv; e2 = luma(p2) - local; done2 = abs(e2) >= grad; }
    }
    float d1 = horizontal ? (v_uv.x - p1.x) : (v_uv.y - p1.y);
    float d2 = horizontal ? (p2.x - v_uv.x) : (p2.y - v_uv.y);
    bool near1 = d1 < d2;
    float dist = min(d1, d2);
    float end_delta = near1 ? e1 : e2;
    bool opposite = (end_delta < 0.0) != ((M - local) < 0.0);
    float edge = opposite ? 0.5 - dist / (d1 + d2) : 0.0;
    float x = clamp(abs((2.0 * (N + S + E + W) + NE + NW + SE + SW) / 12.0 - M) / range, 0.0, 1.0);
    float sub = (3.0 - 2.0 * x) * x * x;
    sub = 0.75 * sub * sub;
    float off = max(edge, sub);
    vec2 fin = v_uv;
    if (horizontal) fin.y += off * step_len; else fin.x += off * step_len;
    o = vec4(textureLod(u_tex, fin, 0.0).rgb, 1.0);
}
)";

// Longer text is cut to fit and always terminated; null becomes an empty string.
void copy_name(char* dst, size_t size, const char* src)
{
    std::snprintf(dst, size, "%s", src ? src : "");
}

// Uses malloc because pfx_chain_free releases shader text with std::free. Returns null when memory
// runs out.
char* dup_text(const char* text)
{
    const size_t n = std::strlen(text);
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out) std::memcpy(out, text, n + 1);
    return out;
}

// A PfxLoader that ignores its context. It hands out a copy even though the built-in text is
// static, since the chain owns and frees its shaders. error must be a real buffer.
char* load_builtin(const char* spec, void*, char* error, int32_t error_size)
{
    if (std::strncmp(spec, "builtin:", 8) != 0) {
        std::snprintf(error, size_t(error_size), "built-in presets take built-in shaders only: '%s'", spec);
        return nullptr;
    }
    const char* text = pfx_builtin_shader(spec + 8);
    if (!text) {
        std::snprintf(error, size_t(error_size), "unknown built-in shader '%s'", spec + 8);
        return nullptr;
    }
    char* out = dup_text(text);
    if (!out) std::snprintf(error, size_t(error_size), "out of memory");
    return out;
}

// Reads a whole regular file of at most 1 MiB (never a FIFO or a folder).
char* read_text_file(const char* path, char* error, int32_t error_size)
{
    std::string text;
    switch (psx::read_file_bounded(path, kMaxChainText, text, nullptr)) {
    case psx::FileReadStatus::Ok: break;
    case psx::FileReadStatus::TooLarge:
        std::snprintf(error, size_t(error_size), "'%s' too large", path);
        return nullptr;
    default:
        std::snprintf(error, size_t(error_size), "cannot open '%s'", path);
        return nullptr;
    }
    // The copy ends at the first zero byte, so anything after one in the file is dropped.
    char* buf = dup_text(text.c_str());
    if (!buf) std::snprintf(error, size_t(error_size), "out of memory");
    return buf;
}

// The context is the folder of the chain file, or null. A relative name is joined to that folder,
// so "glow.fs" in a chain from "/fx" becomes "/fx/glow.fs"; absolute names are used as they are.
char* load_file(const char* spec, void* context, char* error, int32_t error_size)
{
    if (std::strncmp(spec, "builtin:", 8) == 0) return load_builtin(spec, nullptr, error, error_size);
    const char* dir = static_cast<const char*>(context);
    char path[1024];
    if (dir && *dir && spec[0] != '/') std::snprintf(path, sizeof path, "%s/%s", dir, spec);
    else std::snprintf(path, sizeof path, "%s", spec);
    return read_text_file(path, error, error_size);
}

// One line of chain text, split into tokens.
struct LineReader {
    const char* p;
    const char* end_of_line;

    void skip_blanks()
    {
        while (p < end_of_line && (*p == ' ' || *p == '\t')) ++p;
    }
    // The next token, cut to size - 1 characters; empty at a comment or the line end.
    void token(char* out, size_t size)
    {
        skip_blanks();
        size_t n = 0;
        // A carriage return ends a token, so files with Windows line endings parse too. The reader
        // stays at a '#', which makes later calls on that line return empty as well.
        while (p < end_of_line && *p != ' ' && *p != '\t' && *p != '\r' && *p != '#') {
            // The surplus of a long token is still consumed, so its tail is not taken for the next
            // one.
            if (n + 1 < size) out[n++] = *p;
            ++p;
        }
        out[n] = 0;
    }
};

// The whole token must be a number, so "1.5x" is refused. What strtof accepts beyond digits, such
// as "inf", passes.
bool parse_float_whole(const char* token, float* out)
{
    if (!*token) return false;
    char* end = nullptr;
    const float v = std::strtof(token, &end);
    if (end == token || *end) return false;
    *out = v;
    return true;
}


}  // namespace

// Lets the depth code count the mask as a reason for wanting precise vertex data.
int32_t bloom_classifying() { return s_bcls_on; }

bool pfx_live_lookup(const char* name, float out[4])
{
    // Copying under the lock keeps the four values from one call to psx_host_set_post_uniform
    // together.
    LiveLock lock;
    for (int32_t i = 0; i < s_pfx_nlive; ++i)
        if (std::strcmp(s_pfx_live[i].name, name) == 0) {
            std::memcpy(out, s_pfx_live[i].values, sizeof s_pfx_live[i].values);
            return true;
        }
    return false;
}

}  // namespace glr

using namespace glr;

extern "C" {

// Returns static text that must not be freed, or null for an unknown name.
const char* pfx_builtin_shader(const char* name)
{
    if (!name) return nullptr;
    if (!std::strcmp(name, "fxaa")) return kFxaaFs;
    if (!std::strcmp(name, "bloom_bright")) return kBloomBrightFs;
    if (!std::strcmp(name, "blur")) return kBlurFs;
    if (!std::strcmp(name, "bloom_composite")) return kBloomCompositeFs;
    return nullptr;
}

void pfx_chain_free(PfxChain* chain)
{
    if (!chain) return;
    // Goes through all slots, not just pass_count, so the chain must be zeroed or parsed before.
    // Pointers are nulled, so a second call frees nothing twice.
    for (PfxPass& p : chain->passes) {
        std::free(p.shader);
        p.shader = nullptr;
    }
    chain->pass_count = 0;
}

// Fills out and returns 1, or returns 0 with a message and no passes. The old content of out is
// freed first, so it must be zeroed memory or an earlier chain, and name must not point into it.
// Passes are stored as they are read, which is why inputs can only name passes further up.
int32_t pfx_chain_parse(const char* text, const char* name, PfxLoader loader, void* context, PfxChain* out,
                        char* error, int32_t error_size)
{
    if (!out) return 0;
    pfx_chain_free(out);
    std::memset(out, 0, sizeof *out);
    copy_name(out->name, sizeof out->name, name);
    if (!loader) loader = load_builtin;
    char message[200] = {};
    int32_t line = 0;
    bool header = false;
    // Cleared for errors found after the last line that concern a pass as a whole, where a line
    // number would mislead.
    bool line_prefix = true;

    // Frees the shaders loaded so far, so a failed parse leaves nothing for the caller to release.
    // say must have set the message before.
    auto fail = [&]() {
        if (error && error_size > 0) {
            if (line_prefix) std::snprintf(error, size_t(error_size), "line %d: %s", line, message);
            else std::snprintf(error, size_t(error_size), "%s", message);
        }
        pfx_chain_free(out);
        out->pass_count = 0;
        return 0;
    };
    auto say = [&](const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    };

    if (!text || !*text) {
        say("empty preset");
        return fail();
    }
    const char* p = text;
    while (*p) {
        const char* eol = std::strchr(p, '\n');
        if (!eol) eol = p + std::strlen(p);
        ++line;
        LineReader r{p, eol};
        // p moves on before the line is handled, so every continue below goes to the next line.
        // The last line needs no newline.
        p = *eol ? eol + 1 : eol;
        char directive[32];
        r.token(directive, sizeof directive);
        if (!directive[0]) continue;
        // Blank lines and comments may come before the header, but no other directive.
        if (!header) {
            char version[32];
            r.token(version, sizeof version);
            if (std::strcmp(directive, "pfx") != 0 || std::strcmp(version, "1") != 0) {
                say("expected 'pfx 1' first");
                return fail();
            }
            header = true;
            continue;
        }
        if (!std::strcmp(directive, "pass")) {
            if (out->pass_count == kPfxMaxPasses) {
                say("more than %d passes", kPfxMaxPasses);
                return fail();
            }
            char pass_name[32];
            r.token(pass_name, sizeof pass_name);
            if (!pass_name[0]) {
                say("pass needs a name");
                return fail();
            }
            // Both names were cut to 31 characters, so longer names that start alike count as
            // duplicates.
            for (int32_t i = 0; i < out->pass_count; ++i)
                if (!std::strcmp(out->passes[i].name, pass_name)) {
                    say("duplicate pass '%s'", pass_name);
                    return fail();
                }
            PfxPass& np = out->passes[out->pass_count++];
            // Zero stands for the defaults rgba8, linear, run and replace with no inputs or
            // uniforms; only the scale needs a value of its own.
            std::memset(&np, 0, sizeof np);
            copy_name(np.name, sizeof np.name, pass_name);
            np.scale = 1.0f;
            continue;
        }
        if (out->pass_count == 0) {
            say("'%s' outside a pass", directive);
            return fail();
        }
        const int32_t index = out->pass_count - 1;
        PfxPass& pass = out->passes[index];
        if (!std::strcmp(directive, "shader")) {
            char spec[512];
            r.token(spec, sizeof spec);
            if (!spec[0]) {
                say("shader needs an argument");
                return fail();
            }
            // A second shader line in one pass replaces the first, whose text would otherwise
            // leak.
            std::free(pass.shader);
            pass.shader = nullptr;
            char loader_error[160] = {};
            pass.shader = loader(spec, context, loader_error, int32_t(sizeof loader_error));
            if (!pass.shader) {
                say("%s", loader_error);
                return fail();
            }
        } else if (!std::strcmp(directive, "input")) {
            char sampler[32], source[32];
            r.token(sampler, sizeof sampler);
            r.token(source, sizeof source);
            if (!sampler[0] || !source[0]) {
                say("input <sampler> <source>");
                return fail();
            }
            if (pass.input_count == kPfxMaxInputs) {
                say("more than %d inputs", kPfxMaxInputs);
                return fail();
            }
            // The fixed words are tried before pass names, so a pass called "mask" cannot be read
            // by that name.
            int32_t src = 0;
            if (!std::strcmp(source, "source")) {
                src = kPfxSource;
            } else if (!std::strcmp(source, "source_down")) {
                src = kPfxSourceDown;
            } else if (!std::strcmp(source, "mask")) {
                src = kPfxMask;
                // The chain-wide flag spares pfx_mask_wanted_update from searching the passes.
                out->wants_mask = 1;
            } else if (!std::strcmp(source, "depth")) {
                src = kPfxDepth;
                out->wants_depth = 1;
            } else if (!std::strcmp(source, "history")) {
                src = kPfxHistory;
            } else if (!std::strcmp(source, "previous")) {
                if (index == 0) {
                    say("the first pass has no previous");
                    return fail();
                }
                // Stored as an index: in the third pass, "previous" becomes 1.
                src = index - 1;
            } else {
                // Lies outside both the pass indices and the negative source codes, so it can mark
                // "not found". The search ends before the current pass, which refuses a pass's own
                // name and later ones.
                src = -100;
                for (int32_t i = 0; i < index; ++i)
                    if (!std::strcmp(out->passes[i].name, source)) src = i;
                if (src == -100) {
                    say("unknown input '%s' (source, mask, depth, history, previous or an earlier pass)", source);
                    return fail();
                }
            }
            PfxInput& in = pass.inputs[pass.input_count++];
            copy_name(in.sampler, sizeof in.sampler, sampler);
            in.source = src;
        } else if (!std::strcmp(directive, "uniform")) {
            if (pass.uniform_count == kPfxMaxUniforms) {
                say("more than %d uniforms", kPfxMaxUniforms);
                return fail();
            }
            char uname[32];
            r.token(uname, sizeof uname);
            if (!uname[0]) {
                say("uniform needs a name");
                return fail();
            }
            // Built in a local and stored only when complete.
            PfxUniform u{};
            copy_name(u.name, sizeof u.name, uname);
            for (;;) {
                char number[64];
                r.token(number, sizeof number);
                if (!number[0]) break;
                float v = 0.0f;
                if (!parse_float_whole(number, &v)) {
                    say("bad number '%s'", number);
                    return fail();
                }
                // Numbers after the fourth must still parse but are dropped: "u 1 2 3 4 5" keeps 1
                // 2 3 4.
                if (u.count < 4) u.values[u.count++] = v;
            }
            if (u.count == 0) {
                say("uniform '%s' needs 1..4 values", uname);
                return fail();
            }
            pass.uniforms[pass.uniform_count++] = u;
        } else if (!std::strcmp(directive, "scale")) {
            char number[64];
            r.token(number, sizeof number);
            char* end = nullptr;
            const float v = number[0] ? std::strtof(number, &end) : 0.0f;
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (!number[0] || end == number || !(v > 0.0f && v <= 4.0f)) {
                say("scale must be in (0, 4]");
                return fail();
            }
            pass.scale = v;
        } else if (!std::strcmp(directive, "format") || !std::strcmp(directive, "filter") ||
                   !std::strcmp(directive, "blend") || !std::strcmp(directive, "generated")) {
            // One row per two-way directive: the first word stores 0, the second 1, through a
            // pointer to the PfxPass field. A new directive needs a row here and a place in the
            // condition above.
            struct Choice {
                const char* directive;
                const char* first;
                const char* second;
                int32_t PfxPass::*field;
                const char* message;
            };
            static const Choice choices[] = {
                {"format", "rgba8", "rgba16f", &PfxPass::format, "format must be rgba8 or rgba16f"},
                {"filter", "linear", "nearest", &PfxPass::filter, "filter must be linear or nearest"},
                {"blend", "replace", "screen", &PfxPass::blend, "blend must be replace or screen"},
                {"generated", "run", "reuse", &PfxPass::generated, "generated must be reuse or run"},
            };
            char word[32];
            r.token(word, sizeof word);
            for (const Choice& c : choices) {
                if (std::strcmp(directive, c.directive) != 0) continue;
                if (!std::strcmp(word, c.first)) pass.*c.field = 0;
                else if (!std::strcmp(word, c.second)) pass.*c.field = 1;
                else {
                    say("%s", c.message);
                    return fail();
                }
            }
        } else {
            say("unknown directive '%s'", directive);
            return fail();
        }
    }
    if (!header) {
        say("empty preset");
        return fail();
    }
    if (out->pass_count == 0) {
        say("no passes");
        return fail();
    }
    // Checked only now because the shader line may stand anywhere within its pass.
    for (int32_t i = 0; i < out->pass_count; ++i)
        if (!out->passes[i].shader) {
            line_prefix = false;
            say("pass '%s' has no shader", out->passes[i].name);
            return fail();
        }
    // Whatever the text says, the last pass runs at full scale and is not marked for reuse.
    PfxPass& last = out->passes[out->pass_count - 1];
    last.scale = 1.0f;
    last.generated = 0;
    // Stops before the last pass, the one that is allowed to screen over the picture.
    for (int32_t i = 0; i + 1 < out->pass_count; ++i)
        if (out->passes[i].blend) {
            line_prefix = false;
            say("pass '%s': only the last pass may blend", out->passes[i].name);
            return fail();
        }
    return 1;
}

int32_t pfx_chain_load_file(const char* path, PfxChain* out, char* error, int32_t error_size)
{
    char loader_error[160] = {};
    char* text = read_text_file(path ? path : "", loader_error, int32_t(sizeof loader_error));
    if (!text) {
        if (out) {
            // The previous chain is dropped even when the file cannot be read, so out does not
            // keep passes under the new name.
            pfx_chain_free(out);
            copy_name(out->name, sizeof out->name, path);
        }
        if (error && error_size > 0) std::snprintf(error, size_t(error_size), "%s", loader_error);
        return 0;
    }
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    // "/fx/a.pfx" gives "/fx" and "/a.pfx" gives "/". A bare "a.pfx" gives an empty folder, passed
    // as null, so its shaders are looked up from the working directory.
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash == 0 ? 1 : slash);
    const int32_t ok = pfx_chain_parse(text, path, load_file, dir.empty() ? nullptr : dir.data(), out, error,
                                       error_size);
    // The parser has copied all it needs, so the text can go whether or not it succeeded.
    std::free(text);
    return ok;
}

int32_t pfx_chain_builtin(const char* preset, PfxChain* out, char* error, int32_t error_size)
{
    const char* text = nullptr;
    if (preset && !std::strcmp(preset, "bloom")) text = kBloomPreset;
    else if (preset && !std::strcmp(preset, "fxaa")) text = kFxaaPreset;
    else if (preset && !std::strcmp(preset, "fxaa_hq")) text = kFxaaHqPreset;
    // Also reached for a null preset, which is reported as an empty name.
    if (!text) {
        if (error && error_size > 0) std::snprintf(error, size_t(error_size), "unknown preset '%s'", preset ? preset : "");
        return 0;
    }
    return pfx_chain_parse(text, preset, load_builtin, nullptr, out, error, error_size);
}

// Sets the uniform in every pass that declares it and returns how many did: "u_dir" on the bloom
// preset changes six passes. At most four values are taken, and values must hold that many.
int32_t pfx_chain_set_uniform(PfxChain* chain, const char* name, int32_t n, const float* values)
{
    if (!chain || !name) return 0;
    const int32_t count = n < 4 ? n : 4;
    int32_t changed = 0;
    for (int32_t i = 0; i < chain->pass_count; ++i) {
        PfxPass& p = chain->passes[i];
        for (int32_t u = 0; u < p.uniform_count; ++u) {
            if (std::strcmp(p.uniforms[u].name, name) != 0) continue;
            p.uniforms[u].count = count;
            for (int32_t k = 0; k < count; ++k) p.uniforms[u].values[k] = values[k];
            ++changed;
        }
    }
    return changed;
}

int32_t pfx_stage_load(int32_t stage)
{
    if (stage < 0 || stage >= kPfxStages) return 0;
    PfxStage& s = s_pfx_stage[stage];
    // A failure is remembered, so a broken chain is reported once and not parsed again at each
    // call. The flag for the user stage is cleared when gl_renderer_set_post_shader replaces the
    // chain.
    if (s.failed) return 0;
    if (s.loaded) return 1;
    char error[256] = {};
    // The order follows the stage numbers. Stage 1 has no preset because it comes from the user's
    // file.
    static const char* const kPresets[] = {"bloom", nullptr, "fxaa", "fxaa_hq"};
    const int32_t ok = stage == 1 ? pfx_chain_load_file(s_pfx_user_path, &s.chain, error, int32_t(sizeof error))
                                  : pfx_chain_builtin(kPresets[stage], &s.chain, error, int32_t(sizeof error));
    if (!ok) {
        std::printf("lumivane: post effect '%s' not loaded: %s\n", stage == 1 ? s_pfx_user_path : "built-in", error);
        std::fflush(stdout);
        // The limit of 160 characters keeps the whole status within its 192 bytes.
        if (stage == 1) std::snprintf(s_pfx_user_status, sizeof s_pfx_user_status, "not loaded: %.160s", error);
        s.failed = 1;
        return 0;
    }
    s.loaded = 1;
    for (int32_t i = 0; i < s.chain.pass_count; ++i) {
        // Marks the passes that read the history source. The old mark is overwritten, since the
        // stage may have held another chain.
        s.keeps_history[i] = 0;
        for (int32_t k = 0; k < s.chain.passes[i].input_count; ++k)
            if (s.chain.passes[i].inputs[k].source == kPfxHistory) s.keeps_history[i] = 1;
    }
    if (stage == 1) {
        std::printf("lumivane: post shader '%s' (%d passes%s)\n", s_pfx_user_path, s.chain.pass_count,
                    s.chain.wants_mask ? ", mask" : "");
        std::fflush(stdout);
        std::snprintf(s_pfx_user_status, sizeof s_pfx_user_status, "parsed: %d passes", s.chain.pass_count);
    }
    return 1;
}

// Call it after a stage has loaded as well as after a setting changed, because a chain's wishes
// count only once it is loaded.
void pfx_mask_wanted_update(void)
{
    const bool user = s_pfx_user_path[0] != 0;
    gte_postfx_projection_enable(user || s_post_aa == 1 || s_post_aa == 2 || s_bloom > 0.0f ? 1 : 0);
    const PfxStage& u = s_pfx_stage[1];
    // Modes 1 and 2 map to stages 2 and 3; in other modes neither chain is asked.
    const PfxStage* aa = s_post_aa == 1 ? &s_pfx_stage[2] : s_post_aa == 2 ? &s_pfx_stage[3] : nullptr;
    const bool aa_loaded = aa && aa->loaded && !aa->failed;
    const bool user_loaded = user && u.loaded && !u.failed;
    // Bloom needs the mask as soon as its strength is above 0, without waiting for its stage to
    // load.
    int32_t mask = s_bloom > 0.0f ? 1 : 0;
    if (!mask && user_loaded && u.chain.wants_mask) mask = 1;
    if (aa_loaded && aa->chain.wants_mask) mask = 1;
    const PfxStage& b = s_pfx_stage[0];
    s_pfx_depth_on = ((s_bloom > 0.0f && b.loaded && b.chain.wants_depth) || (user_loaded && u.chain.wants_depth) ||
                      (aa_loaded && aa->chain.wants_depth))
                         ? 1
                         : 0;
    // The depth code caches its combined flag, so it is told when the mask switch flips, and only
    // then.
    if (mask != s_bcls_on) {
        s_bcls_on = mask;
        pgxp_render_wanted_update();
    }
}

int32_t postfx_active(void)
{
    // Goes by the settings alone, so a user path counts even if its chain failed to load.
    return s_bloom > 0.0f || s_pfx_user_path[0] || s_post_aa == 1 || s_post_aa == 2 ? 1 : 0;
}

// Null or empty names, names of 32 characters or more and values that are not finite are ignored.
// Refusing long names, instead of cutting them, keeps two of them from sharing one entry.
void psx_host_set_post_uniform(const char* name, float a, float b, float c, float d)
{
    if (!name || !*name || std::strlen(name) >= 32) return;
    for (float v : {a, b, c, d})
        if (!std::isfinite(v)) return;
    LiveLock lock;
    PfxLiveUniform* entry = nullptr;
    for (int32_t i = 0; i < s_pfx_nlive && !entry; ++i)
        if (!std::strcmp(s_pfx_live[i].name, name)) entry = &s_pfx_live[i];
    // With 16 names in the table, known ones can still be updated but new ones are dropped.
    if (!entry && s_pfx_nlive < 16) {
        entry = &s_pfx_live[s_pfx_nlive++];
        copy_name(entry->name, sizeof entry->name, name);
    }
    if (!entry) return;
    entry->values[0] = a;
    entry->values[1] = b;
    entry->values[2] = c;
    entry->values[3] = d;
}

void gl_renderer_post_uniforms_reset(void)
{
    LiveLock lock;
    // The count and the entries are cleared under one lock, so a lookup sees either the old table
    // or an empty one.
    s_pfx_nlive = 0;
    std::memset(s_pfx_live, 0, sizeof s_pfx_live);
}

void gl_renderer_set_post_shader(const char* path)
{
    gl_renderer_render_thread_sync("set_post_shader");
    if (!s_pfx_user_env) {
        // Even an empty variable counts as set: it leaves no user shader and still blocks later
        // paths.
        if (const char* env = std::getenv("PSX_POST_SHADER")) {
            copy_name(s_pfx_user_path, sizeof s_pfx_user_path, env);
            s_pfx_user_env = true;
        } else {
            PfxStage& s = s_pfx_stage[1];
            // The old chain's GL objects, text and flags all go before the new path is stored.
            // With loaded or failed left set, pfx_stage_load would return at once and the new file
            // would not be read.
            pfx_stage_release_gl(s);
            pfx_chain_free(&s.chain);
            s.loaded = s.failed = 0;
            s.first_use = 0;
            std::memset(s.keeps_history, 0, sizeof s.keeps_history);
            s_pfx_user_status[0] = 0;  // the status was the replaced chain's
            copy_name(s_pfx_user_path, sizeof s_pfx_user_path, path);
        }
    }
    // An empty path just leaves the stage unloaded, which is how the user shader is turned off.
    if (s_pfx_user_path[0]) pfx_stage_load(1);
    pfx_mask_wanted_update();
}

int32_t gl_renderer_post_shader_loaded(void)
{
    gl_renderer_render_thread_sync("post_shader_loaded");
    return s_pfx_stage[1].loaded && !s_pfx_stage[1].failed ? 1 : 0;
}

// Writes JSON members without the enclosing braces and returns their length. If they do not fit
// together with the terminator, it returns 0 and the buffer becomes an empty string.
int32_t gl_renderer_post_shader_debug(char* buffer, uint32_t size)
{
    gl_renderer_render_thread_sync("post_shader_debug");
    // The table is copied under the lock and formatted afterwards, so setters do not spin while
    // text is built.
    PfxLiveUniform live[16];
    int32_t nlive = 0;
    {
        LiveLock lock;
        nlive = s_pfx_nlive;
        std::memcpy(live, s_pfx_live, sizeof live);
    }
    auto quote = [](std::string& out, const char* text) {
        out += '"';
        // Bytes are read as unsigned so that those of 128 and up are not taken for control
        // characters; they pass through unchanged.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            if (*p == '\\' || *p == '"') {
                out += '\\';
                out += char(*p);
            } else if (*p < 32) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", *p);
                out += esc;
            } else {
                out += char(*p);
            }
        }
        out += '"';
    };
    std::string json = "\"path\":";
    quote(json, s_pfx_user_path);
    json += ",\"status\":";
    quote(json, s_pfx_user_status);
    json += ",\"uniforms\":{";
    for (int32_t i = 0; i < nlive; ++i) {
        if (i) json += ',';
        quote(json, live[i].name);
        char values[128];
        // Nine significant digits are enough to get the exact float back.
        std::snprintf(values, sizeof values, ":[%.9g,%.9g,%.9g,%.9g]", double(live[i].values[0]),
                      double(live[i].values[1]), double(live[i].values[2]), double(live[i].values[3]));
        json += values;
    }
    json += '}';
    if (!buffer || size < 8 || json.size() + 1 > size) {
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    std::memcpy(buffer, json.c_str(), json.size() + 1);
    return int32_t(json.size());
}

void gl_renderer_set_bloom(float strength)
{
    gl_renderer_render_thread_sync("set_bloom");
    // The variable is read at each call and wins over the argument unless it is empty.
    if (const char* env = std::getenv("PSX_BLOOM"); env && *env) strength = std::strtof(env, nullptr);
    // The negated test also turns NaN into 0. Strengths above 2 are cut, so 3.5 becomes 2.
    if (!(strength >= 0.0f)) strength = 0.0f;
    s_bloom = strength > 2.0f ? 2.0f : strength;
    pfx_mask_wanted_update();
}

float gl_renderer_get_bloom(void) { return s_bloom; }

void gl_renderer_bloom_debug(int32_t, GlBloomDebug* out, float strength, float threshold)
{
    gl_renderer_render_thread_sync("bloom_debug");
    // A strength outside 0..2 or a threshold of 0 or less leaves that setting alone, so passing -1
    // and 0 only reads the values.
    if (strength >= 0.0f && strength <= 2.0f) {
        s_bloom = strength;
        pfx_mask_wanted_update();
    }
    if (threshold > 0.0f) s_bloom_thr = threshold;
    if (out) {
        *out = {};
        out->strength = s_bloom;
        out->threshold = s_bloom_thr;
        out->runs = s_bloom_passes;
        out->reused = s_pfx_reused;
    }
}

int32_t gl_renderer_set_post_aa(uint32_t mode)
{
    gl_renderer_render_thread_sync("set_post_aa");
    // Unknown modes switch anti-aliasing off rather than failing.
    s_post_aa = mode < 3 ? int32_t(mode) : 0;
    return 1;
}

int32_t gl_renderer_post_aa(void)
{
    gl_renderer_render_thread_sync("post_aa");
    return s_post_aa;
}

uint64_t gl_renderer_post_aa_passes(void)
{
    gl_renderer_render_thread_sync("post_aa_passes");
    return s_paa_passes;
}

double gl_renderer_post_aa_gpu_us(void) { return 0.0; }

}  // extern "C"
