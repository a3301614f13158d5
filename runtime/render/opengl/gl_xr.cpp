/*
 * Copies stereo eye pictures or the presented window picture into swapchain textures with OpenGL,
 * and keeps the state behind the headset calls that mods make. The session calls here open
 * nothing: enabling returns 0 and so does begin, which sends callers down their refusal paths. The
 * psx_mod_ wrappers call rt_acquire first, then check their conditions and forward. For stereo,
 * begin remembers the current pair and end asks to submit only a different one through
 * openxr_copy_eye. For the flat picture, a present marks work as pending and the swap step
 * consumes it through openxr_copy_native. One Xr record and one XrGl set of GL objects are shared
 * by all of this.
 */
#include "runtime/render/opengl/gl_xr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/thread/render_ring.h"
#include "runtime/render/opengl/thread/render_thread.h"

namespace {

constexpr const char* kStage = "not_compiled";

struct EyeSurface {
    PsxOpenXrSurface desc{};
    std::vector<uint8_t> pixels;
};

// Settings for showing the flat picture; pending is set by a present and cleared by the next swap
// step, whether or not that step submitted anything.
struct NativeSurface {
    int32_t enabled = 0, pending = 0;
    double distance = 0, width = 0, units = 0;
};

struct Xr {
    PsxOpenXrStats stats{};
    int32_t native_rect[4] = {};  // the presented picture in the window, GL rows from the bottom
    PsxOpenXrInput input{};
    PsxOpenXrHands hands{};
    // Kept outside hands so that wiping the hands record does not restart the count.
    uint64_t hands_sequence = 0;
    EyeSurface eye[2];
    // Bit n is set while eye[n] holds a stored surface, so 3 means that both slots are filled.
    uint32_t eye_mask = 0;
    NativeSurface native;
    // The stereo pair that was current at begin, or 0 if none was valid; end compares against it
    // to tell whether a new pair has been drawn.
    uint64_t begin_pair_id = 0;
};

// The record stays zero until the first enable or disable.
Xr& xr()
{
    static Xr x;
    return x;
}

// Empties the hands record but gives it a new sequence number, so a reader can tell that it
// changed. The age becomes the 32-bit maximum, because 0 would read as a brand new sample.
void reset_hands()
{
    Xr& x = xr();
    x.hands = PsxOpenXrHands{};
    x.hands.size = sizeof(PsxOpenXrHands);
    x.hands.sequence = ++x.hands_sequence;
    x.hands.age_ms = 0xFFFFFFFFu;
}

void drop_surfaces_and_input()
{
    Xr& x = xr();
    for (EyeSurface& e : x.eye) {
        // Swapping with an empty vector gives the memory back, which clear() would not do. The
        // descriptor is wiped along with it because its pixels pointer leads into this vector.
        std::vector<uint8_t>().swap(e.pixels);
        e.desc = PsxOpenXrSurface{};
    }
    x.eye_mask = 0;
    // This also restarts the input sequence, so the next successful input call reports 1, while
    // the hands sequence keeps counting up.
    x.input = PsxOpenXrInput{};
    reset_hands();
}

// The explicit finite test turns away NaN and infinities; the limit itself is accepted.
bool finite_within(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

bool pass_active() { return g_psx_render_pass_active != 0; }

// What the copies draw with: built on first use, freed with the renderer's context.
struct XrGl {
    GLuint color = 0, overlay = 0;
    // A failed build is remembered so that the shaders are not compiled again on every copy;
    // xr_gl_free clears the flags and so allows another try.
    bool color_failed = false, overlay_failed = false;
    GLint c_tex = -1, c_uv = -1, c_gamma = -1, c_linear = -1, o_tex = -1;
    GLuint vao = 0, vbo = 0, tex[2] = {};
    // Holds a copy of the window's picture for sampling; it is recreated when the picture's size
    // differs from scratch_w by scratch_h.
    GLuint scratch = 0;
    int32_t scratch_w = 0, scratch_h = 0;
};

XrGl& xgl()
{
    static XrGl g;
    return g;
}

// A full-screen triangle from the vertex id; u_uv_rect picks the source
// rectangle and, by its order, whether the picture is turned upside down.
const char* const kColorVs = R"(#version 330 core
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main()
{
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
}
)";

// Gamma comes first, then the optional step from sRGB-encoded to linear values. With gamma 2 and
// u_linear set, 0.25 becomes 0.5 and then about 0.214. The mix picks the straight segment of the
// sRGB curve for channels up to 0.04045 and the power curve above it.
const char* const kColorFs = R"(#version 330 core
uniform sampler2D u_tex;
uniform float u_gamma;
uniform int u_linear;
in vec2 v_uv;
out vec4 o;
void main()
{
    vec4 c = texture(u_tex, v_uv);
    if (u_gamma != 1.0) c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(1.0 / u_gamma));
    if (u_linear != 0)
        c.rgb = mix(pow((c.rgb + 0.055) / 1.055, vec3(2.4)), c.rgb / 12.92, vec3(lessThanEqual(c.rgb, vec3(0.04045))));
    o = c;
}
)";

// Surfaces arrive as clip positions of the eye's projection; the eye's
// picture is stored top row first, so y is turned.
const char* const kOverlayVs = R"(#version 330 core
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec2 a_uv;
out vec2 v_uv;
void main()
{
    gl_Position = vec4(a_pos.x, -a_pos.y, a_pos.z, a_pos.w);
    v_uv = a_uv;
}
)";

// Alpha is passed on unchanged, since the blend stage does the mixing with the eye's picture.
const char* const kOverlayFs = R"(#version 330 core
uniform sampler2D u_tex;
in vec2 v_uv;
out vec4 o;
void main() { o = texture(u_tex, v_uv); }
)";

struct V3 {
    double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
// Right-handed: x cross y gives z. surface_quad relies on this order to keep its axes from being
// mirrored.
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(V3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }

// v turned by the unit quaternion (x, y, z, w); inverse turns the other way.
V3 turn(const float q[4], V3 v, bool inverse = false)
{
    // Negating the vector part gives the inverse rotation only because the quaternion has unit
    // length.
    const V3 u{inverse ? -q[0] : q[0], inverse ? -q[1] : q[1], inverse ? -q[2] : q[2]};
    const double w = q[3];
    // Rotates without building a matrix. For q = (0, 0, 0.7071, 0.7071) and v = (1, 0, 0), t is
    // (0, 1.414, 0), t * w adds (0, 1, 0) and the last cross product adds (-1, 0, 0), leaving (0,
    // 1, 0): a quarter turn about z.
    const V3 t = cross(u, v) * 2.0;
    return v + t * w + cross(u, t);
}

V3 vec(const float p[3]) { return {p[0], p[1], p[2]}; }

// The six corners of a surface seen by the eye, as clip position and texture
// coordinate; false when the surface cannot be shown to that eye.
bool surface_quad(const PsxOpenXrSurface& s, const PsxOpenXrStats& st, int32_t eye, float out[36])
{
    // The four angles are read in the order left, right, up, down, in radians.
    const float* fov = st.eye_fov[eye];
    const double tl = std::tan(double(fov[0])), tr = std::tan(double(fov[1]));
    const double tu = std::tan(double(fov[2])), td = std::tan(double(fov[3]));
    // Written as negated comparisons so that NaN is refused too. All-zero angles, as in an
    // unfilled stats record, also stop here, before the divisions below.
    if (!(tl < tr) || !(td < tu)) return false;
    const V3 pos = vec(s.position);
    V3 ax{1, 0, 0}, ay{0, 1, 0};
    if (s.face_viewer) {
        // The surface turns toward the midpoint between the eyes, not toward the eye being drawn,
        // so both eyes see it at the same orientation.
        const V3 head = (vec(st.eye_pose[0].position) + vec(st.eye_pose[1].position)) * 0.5;
        const V3 f = head - pos;
        const double d = length(f);
        // Closer than 2 cm the direction to the head is not dependable, and at zero distance the
        // division would fail.
        if (d < 0.02) return false;
        const V3 n = f * (1 / d);
        // Builds the axes from world up and the direction to the head. A surface at (0, 0, -1)
        // seen from the origin gets n = (0, 0, 1), side = (1, 0, 0) and ay = (0, 1, 0). Straight
        // above or below the head the cross product vanishes, so the x axis stands in for side.
        V3 side = cross(V3{0, 1, 0}, n);
        side = length(side) > 1e-9 ? side * (1 / length(side)) : V3{1, 0, 0};
        ax = side, ay = cross(n, side);
    } else {
        ax = turn(s.orientation, ax), ay = turn(s.orientation, ay);
    }
    // Two triangles that share a diagonal. v grows along ay, so the first row of pixels lies on
    // the surface's lower edge.
    static const float kCorners[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 6; ++i) {
        const double u = kCorners[i][0], v = kCorners[i][1];
        const V3 p = pos + ax * ((u - 0.5) * s.width_m) + ay * ((v - 0.5) * s.height_m);
        // Moves the corner into the eye's own space, where the view looks along negative z.
        const V3 e = turn(st.eye_pose[eye].orientation, p - vec(st.eye_pose[eye].position), true);
        // One corner less than 2 cm in front of the eye drops the whole surface, which also keeps
        // the w written below positive.
        if (e.z >= -0.02) return false;
        float* o = &out[6 * i];
        // Off-centre projection, left undivided so that the GPU interpolates with perspective.
        // With tl = -1 and tr = 0.5, a point at x = 0.5, z = -1 gives (1 + 0.5) / 1.5 = 1 with w =
        // 1, exactly the right edge of the picture.
        o[0] = float((2 * e.x + (tl + tr) * e.z) / (tr - tl));
        o[1] = float((2 * e.y + (tu + td) * e.z) / (tu - td));
        o[2] = 0, o[3] = float(-e.z);
        o[4] = float(u), o[5] = float(v);
    }
    return true;
}

// Draws the mods' stored surfaces over the eye's picture; false when the
// overlay program cannot be built.
bool overlay_surfaces(int32_t eye, const PsxOpenXrStats& st, GLuint eye_fbo, int32_t ew, int32_t eh)
{
    PsxOpenXrSurface surfaces[2];
    bool have[2] = {};
    // Both stored surfaces are drawn into whichever eye is being copied, so the slot index says
    // which surface it is, not which eye sees it.
    for (int32_t i = 0; i < 2; ++i) have[i] = psx_openxr_surface_get(i, &surfaces[i]) != 0;
    // Having nothing to draw counts as success, so the eye copy goes ahead without needing the
    // overlay program.
    if (!have[0] && !have[1]) return true;
    XrGl& g = xgl();
    if (!g.overlay && !g.overlay_failed) {
        g.overlay = glr::build_program_ex(kOverlayVs, kOverlayFs, 0);
        g.overlay_failed = !g.overlay;
        if (g.overlay) g.o_tex = gl.GetUniformLocation(g.overlay, "u_tex");
    }
    if (!g.overlay) return false;
    // The renderer's GL state is saved here and put back at the end, because this runs in the
    // middle of its work.
    GLint program = 0, vao = 0, buffer = 0, active = 0, tex0 = 0, draw = 0, viewport[4] = {}, mask[4] = {};
    GLint src_rgb = 0, dst_rgb = 0, src_a = 0, dst_a = 0, eq_rgb = 0, eq_a = 0;
    GLint unpack = 0, align = 4, row = 0, skip_rows = 0, skip_px = 0;
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &program);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    gl.GetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
    // Texture bindings belong to a unit, so unit 0 must be active before its binding is read; the
    // restore below binds the texture first and reselects the old unit afterwards.
    gl.ActiveTexture(GL_TEXTURE0);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &tex0);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    gl.GetIntegerv(GL_COLOR_WRITEMASK, mask);
    gl.GetIntegerv(GL_BLEND_SRC_RGB, &src_rgb), gl.GetIntegerv(GL_BLEND_DST_RGB, &dst_rgb);
    gl.GetIntegerv(GL_BLEND_SRC_ALPHA, &src_a), gl.GetIntegerv(GL_BLEND_DST_ALPHA, &dst_a);
    gl.GetIntegerv(GL_BLEND_EQUATION_RGB, &eq_rgb), gl.GetIntegerv(GL_BLEND_EQUATION_ALPHA, &eq_a);
    gl.GetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpack);
    gl.GetIntegerv(GL_UNPACK_ALIGNMENT, &align), gl.GetIntegerv(GL_UNPACK_ROW_LENGTH, &row);
    gl.GetIntegerv(GL_UNPACK_SKIP_ROWS, &skip_rows), gl.GetIntegerv(GL_UNPACK_SKIP_PIXELS, &skip_px);
    const GLenum caps[6] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_SCISSOR_TEST, GL_FRAMEBUFFER_SRGB};
    bool was[6];
    for (int i = 0; i < 6; ++i) was[i] = gl.IsEnabled(caps[i]), gl.Disable(caps[i]);
    // A vertex is 24 bytes: four position floats, then two texture coordinates at offset 16. The
    // buffer must be bound before the pointer calls, since the vertex array records the buffer
    // that is bound at that moment.
    if (!g.vao) {
        gl.GenVertexArrays(1, &g.vao);
        gl.GenBuffers(1, &g.vbo);
        gl.BindVertexArray(g.vao);
        gl.BindBuffer(GL_ARRAY_BUFFER, g.vbo);
        gl.EnableVertexAttribArray(0);
        gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 24, nullptr);
        gl.EnableVertexAttribArray(1);
        gl.VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(16));
    }
    if (!g.tex[0]) gl.GenTextures(2, g.tex);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, eye_fbo);
    gl.Viewport(0, 0, ew, eh);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.Enable(GL_BLEND);
    // Colour blends by source alpha, while alpha itself accumulates: a half-transparent pixel over
    // an opaque one gives 0.5 + 1 * 0.5 = 1, so the eye's picture stays opaque.
    gl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.UseProgram(g.overlay);
    gl.Uniform1i(g.o_tex, 0);
    gl.BindVertexArray(g.vao);
    // The array buffer binding is not part of the vertex array, so it has to be set again for
    // BufferData.
    gl.BindBuffer(GL_ARRAY_BUFFER, g.vbo);
    // With an unpack buffer bound, the pixels pointer passed to TexImage2D would be taken as an
    // offset into that buffer. The pixel store values below describe tightly packed rows.
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1), gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_UNPACK_SKIP_ROWS, 0), gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    // Depth testing is off, so where the two surfaces overlap, slot 1 covers slot 0 whatever their
    // distances.
    for (int32_t i = 0; i < 2; ++i) {
        float quad[36];
        if (!have[i] || !surface_quad(surfaces[i], st, eye, quad)) continue;
        gl.BufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
        gl.BindTexture(GL_TEXTURE_2D, g.tex[i]);
        // The default minifying filter expects mipmaps, and without them the texture would be
        // incomplete and sample as black.
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(surfaces[i].width), GLsizei(surfaces[i].height), 0, GL_RGBA,
                      GL_UNSIGNED_BYTE, surfaces[i].pixels);
        gl.DrawArrays(GL_TRIANGLES, 0, 6);
    }
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, align), gl.PixelStorei(GL_UNPACK_ROW_LENGTH, row);
    gl.PixelStorei(GL_UNPACK_SKIP_ROWS, skip_rows), gl.PixelStorei(GL_UNPACK_SKIP_PIXELS, skip_px);
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(unpack));
    gl.BlendFuncSeparate(GLenum(src_rgb), GLenum(dst_rgb), GLenum(src_a), GLenum(dst_a));
    gl.BlendEquationSeparate(GLenum(eq_rgb), GLenum(eq_a));
    gl.ColorMask(GLboolean(mask[0]), GLboolean(mask[1]), GLboolean(mask[2]), GLboolean(mask[3]));
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw));
    gl.BindTexture(GL_TEXTURE_2D, GLuint(tex0));
    gl.ActiveTexture(GLenum(active));
    gl.BindBuffer(GL_ARRAY_BUFFER, GLuint(buffer));
    gl.BindVertexArray(GLuint(vao));
    gl.UseProgram(GLuint(program));
    for (int i = 0; i < 6; ++i)
        if (was[i])
            gl.Enable(caps[i]);
        else
            gl.Disable(caps[i]);
    return true;
}

// A draw framebuffer on a swapchain texture for one copy; the caller's
// bindings, scissor and sRGB state come back when it ends.
struct TargetDraw {
    GLint read = 0, draw = 0, read_buffer = GL_BACK;
    bool scissor = false, srgb = false, keep_read_buffer = false;
    GLuint fbo = 0;
    // Leaves the new framebuffer bound for drawing. The read buffer is saved only on request, for
    // the copy that changes it.
    TargetDraw(uint32_t target, bool with_read_buffer) : keep_read_buffer(with_read_buffer)
    {
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
        gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
        if (keep_read_buffer) gl.GetIntegerv(GL_READ_BUFFER, &read_buffer);
        scissor = gl.IsEnabled(GL_SCISSOR_TEST);
        srgb = gl.IsEnabled(GL_FRAMEBUFFER_SRGB);
        gl.GenFramebuffers(1, &fbo);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    }
    ~TargetDraw()
    {
        // The read buffer setting belongs to the framebuffer bound for reading, so the old
        // framebuffer must return before its read buffer does.
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read));
        if (keep_read_buffer) gl.ReadBuffer(GLenum(read_buffer));
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw));
        // Only switching back on is needed, since the copies do nothing to these two states but
        // turn them off.
        if (scissor) gl.Enable(GL_SCISSOR_TEST);
        if (srgb) gl.Enable(GL_FRAMEBUFFER_SRGB);
        gl.DeleteFramebuffers(1, &fbo);
    }
    // A copied object would delete the same framebuffer and restore the bindings a second time.
    TargetDraw(const TargetDraw&) = delete;
    TargetDraw& operator=(const TargetDraw&) = delete;
    // Checks whatever is bound for drawing, so call it before anything else is bound there.
    bool complete() const { return gl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE; }
};

}  // namespace

extern "C" {

// Returns 0 when asked to switch on and 1 when asked to switch off. Either way the statistics
// start over with only the stage text set, and the native surface settings stay as they were.
int32_t psx_openxr_enable(int32_t on)
{
    drop_surfaces_and_input();
    xr().stats = PsxOpenXrStats{};
    xr().stats.stage = kStage;
    return on ? 0 : 1;
}

// Unlike enable, this keeps the stage text and the counters and clears only the enabled flag.
void psx_openxr_shutdown(void)
{
    drop_surfaces_and_input();
    xr().stats.enabled = 0;
}

void psx_openxr_recenter(void) { reset_hands(); }
int32_t psx_openxr_view(void) { return 0; }
int32_t psx_openxr_begin(int32_t, int32_t, double) { return 0; }
int32_t psx_openxr_quad(double, double, double) { return 0; }
int32_t psx_openxr_end(int32_t, PsxOpenXrCopyFn) { return 0; }
void psx_openxr_pair_metadata(uint64_t, uint64_t) {}
void psx_openxr_native_metadata(uint64_t) {}

int32_t psx_openxr_input(PsxOpenXrInput* input)
{
    // The caller fills in size beforehand; a mismatch means its struct layout differs, and nothing
    // is written.
    if (!input || input->size != sizeof(PsxOpenXrInput)) return 0;
    Xr& x = xr();
    // The count is carried across the wipe, so each successful call yields an otherwise empty
    // record with the next number, and renews the hands record as well.
    const uint64_t sequence = x.input.sequence + 1;
    x.input = PsxOpenXrInput{};
    x.input.size = sizeof(PsxOpenXrInput);
    x.input.sequence = sequence;
    reset_hands();
    *input = x.input;
    return 1;
}

// Reads the last input record without advancing its sequence, unlike psx_openxr_input.
void psx_openxr_input_snapshot(PsxOpenXrInput* out)
{
    if (out) *out = xr().input;
}

int32_t psx_openxr_hands(PsxOpenXrHands* hands)
{
    if (!hands || hands->size != sizeof(PsxOpenXrHands)) return 0;
    *hands = xr().hands;
    // The copy has just overwritten the caller's size, and the shared record is all zero until its
    // first reset, so size and age are set again here.
    hands->size = sizeof(PsxOpenXrHands);
    hands->age_ms = 0xFFFFFFFFu;
    return 1;
}

PsxOpenXrStats* psx_openxr_stats(PsxOpenXrStats* out)
{
    if (!out) return nullptr;
    *out = xr().stats;
    return out;
}

int32_t psx_openxr_session_active(void)
{
    const PsxOpenXrStats& s = xr().stats;
    return (s.compiled || s.enabled || s.initialized || s.running) ? 1 : 0;
}

int32_t psx_openxr_surface_valid(const PsxOpenXrSurface* s)
{
    if (!s || s->size != sizeof(PsxOpenXrSurface) || s->eye > 1 || s->width < 1 || s->width > 1024 ||
        s->height < 1 || s->height > 1024 || s->face_viewer > 1 || !s->pixels)
        return 0;
    for (float p : s->position)
        if (!finite_within(p, 100)) return 0;
    double norm = 0;
    for (float q : s->orientation) {
        if (!std::isfinite(q)) return 0;
        norm += double(q) * q;
    }
    // norm is the squared length, so the length may be off by about half a percent: (0, 0, 0,
    // 0.99) gives 0.9801 and is refused. turn depends on this unit length.
    if (std::fabs(norm - 1.0) > 0.01) return 0;
    // Each side must measure from 1 mm to 2 m.
    for (float m : {s->width_m, s->height_m})
        if (!std::isfinite(m) || m < 0.001f || m > 2.0f) return 0;
    return 1;
}

int32_t psx_openxr_surface(const PsxOpenXrSurface* s)
{
    Xr& x = xr();
    if (!psx_openxr_surface_valid(s) || !x.stats.tracking || !x.stats.frame_open) return 0;
    EyeSurface& e = x.eye[s->eye];
    // Widened before multiplying; with the accepted sizes the most it can reach is 1024 * 1024 * 4
    // bytes, or 4 MiB.
    const size_t bytes = size_t(s->width) * s->height * 4;
    // An exception must not leave a function with C linkage. If the resize fails, the vector is
    // unchanged and a surface stored earlier stays usable.
    try {
        e.pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        ++x.stats.surface_failures;
        return 0;
    }
    std::memcpy(e.pixels.data(), s->pixels, bytes);
    e.desc = *s;
    // Points the stored descriptor at the private copy, so the caller may free or reuse its pixels
    // once the call returns.
    e.desc.pixels = e.pixels.data();
    x.eye_mask |= 1u << s->eye;
    ++x.stats.surface_uploads;
    return 1;
}

// The pixels pointer handed out still belongs to the record: it holds until the next surface is
// stored in that slot or the surfaces are dropped.
int32_t psx_openxr_surface_get(int32_t eye, PsxOpenXrSurface* out)
{
    const Xr& x = xr();
    if ((eye != 0 && eye != 1) || !out || !(x.eye_mask & (1u << eye)) || !x.stats.frame_open) return 0;
    *out = x.eye[eye].desc;
    return 1;
}

int32_t psx_openxr_interp_gate(int32_t a, int32_t b, int32_t c, int32_t d) { return a && b && c && d ? 1 : 0; }

int32_t psx_mod_openxr_enable(int32_t on)
{
    rt_acquire("openxr_enable");
    // Switching would wipe the statistics and stored surfaces, so it is refused during a render
    // pass or an open frame.
    if (pass_active() || xr().stats.frame_open) return 0;
    return psx_openxr_enable(on);
}

int32_t psx_mod_openxr_recenter(void)
{
    rt_acquire("openxr_recenter");
    psx_openxr_recenter();
    return 1;
}

int32_t psx_mod_openxr_quad(double distance_m, double width_m, double height_m)
{
    rt_acquire("openxr_quad");
    return pass_active() ? 0 : psx_openxr_quad(distance_m, width_m, height_m);
}

int32_t psx_mod_openxr_surface(const PsxOpenXrSurface* surface)
{
    rt_acquire("openxr_surface");
    return pass_active() ? 0 : psx_openxr_surface(surface);
}

int32_t psx_mod_openxr_native_surface(double distance_m, double width_m, double units_per_meter)
{
    rt_acquire("openxr_native_surface");
    Xr& x = xr();
    if (!std::isfinite(distance_m) || !std::isfinite(width_m) || !std::isfinite(units_per_meter) || pass_active() ||
        !x.stats.compiled || x.stats.frame_open)
        return 0;
    // A distance of exactly 0 switches the flat picture off and skips the range checks, though the
    // other two values must still be finite. Refused values leave the earlier setting in place.
    const bool off = distance_m == 0;
    if (!off && !(units_per_meter >= 1 && units_per_meter <= 65536 && width_m > 0 && width_m <= 10 &&
                  distance_m >= 0.25 && distance_m <= 20))
        return 0;
    // Pending starts at 0, so nothing is submitted until another present has been noted.
    x.native = NativeSurface{off ? 0 : 1, 0, distance_m, width_m, units_per_meter};
    return 1;
}

int32_t psx_mod_openxr_begin(int32_t width, int32_t height, double units_per_meter)
{
    rt_acquire("openxr_begin");
    // The flat picture and a mod's stereo frames both use the same begin and end calls, so stereo
    // is refused while the flat picture is enabled.
    if (xr().native.enabled || pass_active()) return 0;
    if (width < 1 || width > 1024 || height < 1 || height > 512 || gl_renderer_stereo_unavailable() != 0) return 0;
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    xr().begin_pair_id = d.valid ? d.pair_id : 0;
    return psx_openxr_begin(width, height, units_per_meter);
}

int32_t psx_mod_openxr_view(void)
{
    rt_acquire("openxr_view");
    return psx_openxr_view();
}

int32_t psx_mod_openxr_input(PsxOpenXrInput* input)
{
    rt_acquire("openxr_input");
    return pass_active() ? 0 : psx_openxr_input(input);
}

int32_t psx_mod_openxr_hands(PsxOpenXrHands* hands)
{
    rt_acquire("openxr_hands");
    return psx_openxr_hands(hands);
}

int32_t psx_mod_openxr_end(int32_t submit)
{
    rt_acquire("openxr_end");
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    // Submission needs a pair drawn since begin: if begin saw pair 7 and it is still 7, the frame
    // is ended without submitting, while pair 8 goes out. The fallback still calls end, so an open
    // frame is not left behind.
    if (submit && d.valid && !pass_active() && d.pair_id != xr().begin_pair_id) {
        psx_openxr_pair_metadata(d.pair_id, d.guest_cycle);
        return psx_openxr_end(1, openxr_copy_eye);
    }
    return psx_openxr_end(0, openxr_copy_eye);
}

// Draws into the framebuffer the caller has bound. Scissor and sRGB writes are not touched here,
// so the caller must have turned them off.
int32_t openxr_color_draw(uint32_t source, int32_t width, int32_t height, int32_t flip, int32_t linear, float gamma)
{
    XrGl& g = xgl();
    if (!g.color && !g.color_failed) {
        g.color = glr::build_program_ex(kColorVs, kColorFs, 0);
        g.color_failed = !g.color;
        if (g.color) {
            g.c_tex = gl.GetUniformLocation(g.color, "u_tex");
            g.c_uv = gl.GetUniformLocation(g.color, "u_uv_rect");
            g.c_gamma = gl.GetUniformLocation(g.color, "u_gamma");
            g.c_linear = gl.GetUniformLocation(g.color, "u_linear");
        }
    }
    // The vertices come from gl_VertexID alone, but a core profile still needs a vertex array
    // bound to draw, so the renderer's own is borrowed.
    if (!g.color || !glr::rs.vao_present) return 0;
    GLint program = 0, vao = 0, active = 0, tex0 = 0, min = GL_NEAREST, mag = GL_NEAREST, viewport[4] = {}, mask[4] = {};
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &program);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &active);
    gl.GetIntegerv(GL_COLOR_WRITEMASK, mask);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &tex0);
    gl.BindTexture(GL_TEXTURE_2D, source);
    // This entry point may be absent. The source's filters are then not put back, because their
    // old values cannot be read.
    if (gl.GetTexParameteriv) {
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
        gl.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
    }
    const GLenum caps[4] = {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE};
    bool was[4];
    for (int i = 0; i < 4; ++i) was[i] = gl.IsEnabled(caps[i]), gl.Disable(caps[i]);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.Viewport(0, 0, width, height);
    gl.UseProgram(g.color);
    gl.Uniform1i(g.c_tex, 0);
    // With flip, the bottom of the target (p.y = 0) samples v = 1 and the top samples v = 0, which
    // turns the picture over. Without it the bottom samples v = 0 and rows keep their order.
    if (flip)
        gl.Uniform4f(g.c_uv, 0, 0, 1, 1);
    else
        gl.Uniform4f(g.c_uv, 0, 1, 1, 0);
    gl.Uniform1f(g.c_gamma, gamma);
    gl.Uniform1i(g.c_linear, linear ? 1 : 0);
    gl.BindVertexArray(glr::rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    if (gl.GetTexParameteriv) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag);
    }
    gl.BindTexture(GL_TEXTURE_2D, GLuint(tex0));
    gl.ActiveTexture(GLenum(active));
    gl.ColorMask(GLboolean(mask[0]), GLboolean(mask[1]), GLboolean(mask[2]), GLboolean(mask[3]));
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl.BindVertexArray(GLuint(vao));
    gl.UseProgram(GLuint(program));
    for (int i = 0; i < 4; ++i)
        if (was[i]) gl.Enable(caps[i]);
    return 1;
}

int32_t openxr_copy_eye(int32_t eye, uint32_t target, int32_t width, int32_t height)
{
    if ((eye != 0 && eye != 1) || !target || width < 1 || height < 1) return 0;
    const glr::StereoPair& p = glr::stereo.pair[glr::stereo.current & 1];
    const GLuint eye_fbo = eye ? p.right_fbo : p.left_fbo, eye_tex = eye ? p.right_tex : p.left_tex;
    const int32_t ew = eye ? p.right_w : p.left_w, eh = eye ? p.right_h : p.left_h;
    if (!eye_fbo || !eye_tex || ew < 1 || eh < 1) return 0;
    PsxOpenXrStats st{};
    psx_openxr_stats(&st);
    // Drawn into the eye's own framebuffer before the copy, so the surfaces become part of that
    // picture and pass through the same scaling and gamma.
    if (!overlay_surfaces(eye, st, eye_fbo, ew, eh)) return 0;
    const TargetDraw to(target, false);
    int32_t ok = 0;
    if (to.complete()) {
        gl.Disable(GL_SCISSOR_TEST);
        gl.Disable(GL_FRAMEBUFFER_SRGB);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, eye_fbo);
        // An sRGB texture takes the encoded values as they are, because sRGB writes are off. Other
        // formats need the shader to make them linear, and a gamma other than 1 needs the shader
        // in either case.
        const bool srgb_chain = st.swapchain_format == GL_SRGB8_ALPHA8;
        const float gamma = glr::settings.gamma;
        if (!srgb_chain || gamma != 1.0f) {
            ok = openxr_color_draw(eye_tex, width, height, 1, srgb_chain ? 0 : 1, gamma);
        } else {
            // The source rows run from eh down to 0, which turns the picture over just as flip
            // does in the shader path.
            gl.BlitFramebuffer(0, eh, ew, 0, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            ok = 1;
        }
        gl.Flush();
    }
    return ok;
}

// The eye index is ignored because both eyes get the same flat picture.
int32_t openxr_copy_native(int32_t, uint32_t target, int32_t width, int32_t height)
{
    const int32_t* r = xr().native_rect;
    if (!target || width < 1 || height < 1 || r[2] < 1 || r[3] < 1) return 0;
    PsxOpenXrStats st{};
    psx_openxr_stats(&st);
    const TargetDraw to(target, true);
    int32_t ok = 0;
    if (to.complete()) {
        gl.Disable(GL_SCISSOR_TEST);
        // The window's picture: the present thread's slot when it draws off-screen.
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(pt_active() ? GL_COLOR_ATTACHMENT0 : GL_BACK);
        gl.Disable(GL_FRAMEBUFFER_SRGB);
        // Clears errors left by earlier calls, so that the check after the copy reports only this
        // copy.
        while (gl.GetError() != GL_NO_ERROR) {
        }
        if (st.swapchain_format == GL_SRGB8_ALPHA8) {
            gl.BlitFramebuffer(r[0], r[1], r[0] + r[2], r[1] + r[3], 0, 0, width, height, GL_COLOR_BUFFER_BIT,
                               GL_LINEAR);
        } else {
            // The window's picture cannot be sampled directly, so it goes through a texture first.
            // Both keep the bottom row first, hence flip is 0.
            XrGl& g = xgl();
            GLint tex0 = 0;
            gl.ActiveTexture(GL_TEXTURE0);
            gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &tex0);
            if (!g.scratch || g.scratch_w != r[2] || g.scratch_h != r[3]) {
                if (g.scratch) gl.DeleteTextures(1, &g.scratch);
                g.scratch = glr::make_tex(GL_RGBA8, r[2], r[3], GL_RGBA, GL_UNSIGNED_BYTE);
                g.scratch_w = r[2], g.scratch_h = r[3];
            }
            gl.BindTexture(GL_TEXTURE_2D, g.scratch);
            gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, r[0], r[1], r[2], r[3]);
            gl.BindTexture(GL_TEXTURE_2D, GLuint(tex0));
            openxr_color_draw(g.scratch, width, height, 0, 1, 1.0f);
        }
        gl.Flush();
        ok = gl.GetError() == GL_NO_ERROR ? 1 : 0;
        while (gl.GetError() != GL_NO_ERROR) {
        }
    }
    return ok;
}

int32_t xr_mirror_mode_from(const char* v)
{
    // Unset or empty gives 1, and so does any text not recognised below. Only the first character
    // is tested for 0, while modes 2 and 3 need an exact match.
    if (!v || !*v) return 1;
    if (v[0] == '0') return 0;
    for (const char* both : {"sbs", "both", "2"})
        if (std::strcmp(v, both) == 0) return 2;
    for (const char* right : {"right", "3", "r"})
        if (std::strcmp(v, right) == 0) return 3;
    return 1;
}

int32_t xr_mirror_active(void) { return glr::xr_mirror_mode() != 0 && xr().stats.running ? 1 : 0; }

}  // extern "C"

namespace glr {

int32_t xr_mirror_mode()
{
    // The environment is read once, on first use; later changes to the variable have no effect.
    static const int32_t mode = xr_mirror_mode_from(std::getenv("PSX_VR_DESKTOP_MIRROR"));
    return mode;
}

void xr_native_note_present(int32_t type, int32_t x, int32_t y, int32_t w, int32_t h)
{
    Xr& xs = xr();
    // Other types still update the rectangle below but do not ask for a submission.
    if (xs.native.enabled && type >= 0 && type <= 3) xs.native.pending = 1;
    xs.native_rect[0] = x, xs.native_rect[1] = y, xs.native_rect[2] = w, xs.native_rect[3] = h;
}

void xr_native_swap_step(int32_t window_w, int32_t window_h)
{
    Xr& xs = xr();
    NativeSurface& n = xs.native;
    const int32_t* r = xs.native_rect;
    // The rectangle must lie wholly inside the window. Begin comes last in the chain, so a frame
    // is opened only once every other condition holds.
    if (n.enabled && n.pending && !pass_active() && r[0] >= 0 && r[1] >= 0 && r[2] >= 1 && r[3] >= 1 &&
        r[0] + r[2] <= window_w && r[1] + r[3] <= window_h && psx_openxr_begin(512, 240, n.units)) {
        // The height follows the picture's shape: a width of 2 with a 640 by 480 rectangle gives 2
        // * 480 / 640 = 1.5. Starting from the double n.width avoids an integer division.
        if (psx_openxr_quad(n.distance, n.width, n.width * r[3] / r[2])) {
            psx_openxr_native_metadata(uint64_t(s_frame_count));
            psx_openxr_end(1, openxr_copy_native);
        } else {
            // Begin has succeeded by this point, so the frame has to be ended even though no
            // picture is submitted.
            psx_openxr_end(0, nullptr);
        }
    }
    // Cleared on refusal too, so an old present is not submitted at a later swap.
    n.pending = 0;
}

// Needs the GL context that owns these objects to be current still. tex[0] speaks for both
// textures, since they are generated together.
void xr_gl_free()
{
    XrGl& g = xgl();
    if (g.color) gl.DeleteProgram(g.color);
    if (g.overlay) gl.DeleteProgram(g.overlay);
    if (g.tex[0]) gl.DeleteTextures(2, g.tex);
    if (g.scratch) gl.DeleteTextures(1, &g.scratch);
    if (g.vbo) gl.DeleteBuffers(1, &g.vbo);
    if (g.vao) gl.DeleteVertexArrays(1, &g.vao);
    // Zeroed names make the next use build everything afresh instead of using deleted objects.
    g = XrGl{};
}

}  // namespace glr
