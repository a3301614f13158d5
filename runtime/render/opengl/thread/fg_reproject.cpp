// Reprojection: a real frame's picture is warped, pixel cell by pixel cell,
// through the camera motion the fit gives for a generated frame's phase. A
// depth and class image built from the frame's primitives says which pixels
// move with the world, which stay pinned and which show the older frame.
// GL thread only.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/fg_frames.h"
#include "runtime/render/opengl/thread/render_thread.h"

using namespace glr;

namespace fgr {

namespace {

// Depth and class image: (inverse depth, class, view, 1) at twice the guest resolution.
const char* const kDepthVs = R"(#version 330 core
layout(location = 0) in vec4 a;
layout(location = 1) in float av;
uniform vec2 u_size;
out float v_iz;
flat out float v_class;
flat out float v_view;
void main()
{
    float d = 0.0;
    if (a.z > 0.0) d = clamp((1.0 / a.z) / 262144.0, 0.0, 0.99999);
    gl_Position = vec4(a.x / u_size.x * 2.0 - 1.0, a.y / u_size.y * 2.0 - 1.0, d * 2.0 - 1.0, 1.0);
    v_iz = a.z;
    v_class = a.w;
    v_view = av;
}
)";

// Inverse depth may interpolate linearly because gl_Position.w is 1 and 1/z is linear across the
// screen on a flat surface. Class and view are flat, so a texel holds an exact number and not a
// blend. Classes: 0 pinned, 1 moves with its view, 2 neither warped nor pinned, 3 HUD match, 4 far
// surface, 5 backdrop.
const char* const kDepthFs = R"(#version 330 core
in float v_iz;
flat in float v_class;
flat in float v_view;
out vec4 o;
void main() { o = vec4(v_iz, v_class, v_view, 1.0); }
)";

// A grid of cells, six vertices each, made from the vertex id: every corner
// of a cell whose samples all move with one view is warped.
const char* const kWarpVs = R"(#version 330 core
uniform sampler2D u_z;
uniform vec2 u_zsize;
uniform float u_zs;
uniform vec2 u_grid;
uniform vec2 u_size;
uniform vec2 u_ox;
uniform vec4 u_view[4];
uniform vec4 u_M[12];
uniform float u_dbias;
uniform int u_pass;
out vec2 v_src;
flat out float v_bad;
const vec2 kCorner[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0),
                                vec2(0.0, 1.0));
vec4 depth_at(vec2 p)
{
    ivec2 t = clamp(ivec2(p * u_zs), ivec2(0), ivec2(u_zsize) - ivec2(1));
    return texelFetch(u_z, t, 0);
}
bool backdrop(float c) { return c > 4.5 && c < 5.5; }
// A backdrop is warped only to fill what the first pass left.
bool moves(float c) { return (c > 0.5 && c < 1.5) || (c > 3.5 && c < 4.5) || (u_pass == 1 && backdrop(c)); }
vec3 warp(vec2 p, vec4 q)
{
    int k = int(q.b + 0.5);
    vec4 V = u_view[k];
    float Z = 1.0 / q.r;
    vec2 rel = p - u_ox;
    vec3 P = vec3((rel.x - V.x) * Z / V.z, (rel.y - V.y) * Z / V.z, Z);
    vec3 Q = vec3(dot(u_M[3 * k].xyz, P) + u_M[3 * k].w, dot(u_M[3 * k + 1].xyz, P) + u_M[3 * k + 1].w,
                  dot(u_M[3 * k + 2].xyz, P) + u_M[3 * k + 2].w);
    Q.z = max(Q.z, max(16.0, 0.25 * Z));
    return vec3(V.z * Q.x / Q.z + V.x + u_ox.x, V.z * Q.y / Q.z + V.y + u_ox.y, Q.z);
}
void main()
{
    int cell = gl_VertexID / 6;
    int c = gl_VertexID - cell * 6;
    int w = int(u_grid.x) - 1;
    vec2 base = vec2(float(cell % w), float(cell / w));
    vec4 q[4];
    vec3 wp[4];
    bool bad = false;
    int near = -1;
    for (int k = 0; k < 4; ++k) {
        q[k] = depth_at(base + vec2(float(k & 1), float(k >> 1)));
        if (!backdrop(q[k].g) && (near < 0 || q[k].r > q[near].r)) near = k;
    }
    // A cell on an edge between the backdrop and what lies before it moves
    // whole with the nearest of those: the backdrop is one plain colour, so
    // its share of the cell may go anywhere, and the edge keeps its place in
    // the cell instead of folding it.
    if (near >= 0)
        for (int k = 0; k < 4; ++k)
            if (backdrop(q[k].g)) q[k] = q[near];
    for (int k = 0; k < 4; ++k)
        if (!moves(q[k].g) || q[k].r <= 0.0 || abs(q[k].b - q[0].b) > 0.5) bad = true;
    if (!bad) {
        for (int k = 0; k < 4; ++k) wp[k] = warp(base + vec2(float(k & 1), float(k >> 1)), q[k]);
        float longest = max(max(distance(wp[0].xy, wp[1].xy), distance(wp[0].xy, wp[2].xy)),
                            max(distance(wp[1].xy, wp[3].xy), distance(wp[2].xy, wp[3].xy)));
        if (longest > 1.5) bad = true;
    }
    vec2 g = base + kCorner[c];
    vec2 pos = g;
    float depth = 1.0;
    if (!bad) {
        vec3 p = wp[int(kCorner[c].x) + 2 * int(kCorner[c].y)];
        pos = p.xy;
        depth = clamp(p.z * (1.0 + u_dbias) / 262144.0, 0.0, 0.99999);
    }
    gl_Position = vec4(pos.x / u_size.x * 2.0 - 1.0, pos.y / u_size.y * 2.0 - 1.0, depth * 2.0 - 1.0, 1.0);
    v_src = g;
    v_bad = bad ? 1.0 : 0.0;
}
)";

// v_src is the place in the source picture in guest pixels: with u_S 4 and no origin, (10.5,
// 20.25) fetches texel (42, 81), unfiltered. A discarded fragment writes no colour, depth or
// stencil, which leaves its place open to the second pass.
const char* const kWarpFs = R"(#version 330 core
uniform sampler2D u_src;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_dbg;
in vec2 v_src;
flat in float v_bad;
out vec4 o;
void main()
{
    if (v_bad > 0.5) discard;
    if (u_dbg == 1) {
        o = vec4(fract(v_src / 32.0), 0.5, 1.0);
        return;
    }
    o = texelFetch(u_src, ivec2((u_srcorg + v_src) * u_S), 0);
}
)";

// The one triangle (-1,-1), (3,-1), (-1,3) contains the whole clip square, so the viewport is
// covered without a vertex buffer.
const char* const kResolveVs = R"(#version 330 core
void main()
{
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Pinned pixels come from the source picture, HUD-matched ones from the
// previous real frame; everything else keeps what the warp drew.
const char* const kResolveFs = R"(#version 330 core
uniform sampler2D u_src;
uniform sampler2D u_z;
uniform sampler2D u_prev;
uniform vec2 u_zsize;
uniform vec2 u_org;
uniform vec2 u_srcorg;
uniform float u_S;
uniform int u_has_prev;
uniform int u_dbg;
out vec4 o;
void main()
{
    vec2 p = (gl_FragCoord.xy - u_org) / u_S;
    ivec2 t = clamp(ivec2(p * 2.0), ivec2(0), ivec2(u_zsize) - ivec2(1));
    float c = texelFetch(u_z, t, 0).g;
    ivec2 s = ivec2(gl_FragCoord.xy - u_org + u_srcorg * u_S);
    if (u_dbg == 2) {
        float blue = (c > 2.5 && c < 3.5) ? 1.0 : (c < 0.5 ? 0.5 : 0.0);
        o = vec4((c > 0.5 && c < 1.5) ? 0.0 : 1.0, (c > 1.5 && c < 2.5) ? 1.0 : 0.0, blue, 1.0);
        return;
    }
    if (c > 2.5 && c < 3.5) {
        o = u_has_prev == 1 ? texelFetch(u_prev, s, 0) : texelFetch(u_src, s, 0);
        return;
    }
    if (c > 0.5) discard;
    o = texelFetch(u_src, s, 0);
}
)";

// A cached depth and class image. w and h are texels, twice the guest size. key stands for the
// inputs the contents were built from; 0 forces a rebuild.
struct DepthSurface {
    GLuint tex = 0, rb = 0, fbo = 0;
    int32_t w = 0, h = 0;
    uint64_t key = 0;
};

// A copy of one real frame's picture, filled by rp_capture. w and h are already multiplied by
// scale, and frame -1 marks a slot with no picture.
struct Slot {
    GLuint tex = 0, fbo = 0;
    int32_t scale = 0, w = 0, h = 0, frame = -1;
};

// Programs, uniform locations and vertex state, made once by rp_resources. failed is sticky: after
// a failed build no further attempt is made until rp_free resets the struct.
struct Resources {
    bool ready = false, failed = false;
    FgCost* cost = nullptr;  // the estimator told when new surfaces make samples unrepresentative
    GLuint depth = 0, warp = 0, resolve = 0;
    GLint d_size = -1;
    GLint w_z, w_zsize, w_zs, w_grid, w_size, w_ox, w_view, w_M, w_dbias, w_src, w_srcorg, w_S, w_dbg, w_pass;
    GLint r_src, r_z, r_zsize, r_org, r_srcorg, r_S, r_prev, r_has_prev, r_dbg;
    GLuint vbo = 0, vao = 0, vao_empty = 0;
    // 1 makes the warp draw source coordinates as colour, 2 makes the resolve pass draw the
    // classes as colour.
    int32_t debug = 0;
    bool no_prev = false;
};

Resources R;
// Both survive between calls, so several generated frames around the same real frames reuse them.
// s_older takes its size from s_newer, which therefore has to be built first.
DepthSurface s_newer, s_older;
Slot s_slots[2];
std::vector<float> s_verts;  // 5 floats per vertex
// Vertices in use. s_verts grows ahead of need, so its size() is not the count.
uint32_t s_nverts = 0;
// One byte for each primitive of the newer frame last collected, filled by fg_hud_match; zero
// throughout when there is no valid older frame.
std::vector<uint8_t> s_hud;
std::vector<float> s_ratios;
// Four floats per view: projection centre x and y, plane distance, and 1 if camera vertices
// supplied them or 0 if not. Written by mean_views and uploaded unchanged as u_view.
float s_view[16];

// What the fit says about one source vertex of the newer frame, kept by its id so that the older
// frame's vertices can be looked up.
struct VmEntry {
    uint32_t id;
    uint8_t state;
    int8_t view;
};
// Sorted by id before vm_view searches it; rebuilt by each collect_older that gets past its first
// check.
std::vector<VmEntry> s_vm;

// Resetting the struct also clears key and size, so a later cache test cannot match a texture that
// has been deleted.
void free_depth(DepthSurface& d)
{
    if (d.fbo) gl.DeleteFramebuffers(1, &d.fbo);
    if (d.rb) gl.DeleteRenderbuffers(1, &d.rb);
    if (d.tex) gl.DeleteTextures(1, &d.tex);
    d = DepthSurface{};
}

// Replaces the surface: the old one is gone even when the new one fails, and a failure leaves d
// empty with size 0. On success key is 0, so the caller must draw into it before setting the key.
bool make_depth(DepthSurface& d, int32_t w, int32_t h)
{
    free_depth(d);
    // Float texels are needed because the inverse depths are tiny: 0.001 at depth 1000, and
    // 0.000001 for far surfaces.
    d.tex = make_tex(GL_RGBA32F, w, h, GL_RGBA, GL_FLOAT);
    gl.GenRenderbuffers(1, &d.rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, d.rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    if (!make_fbo(&d.fbo, d.tex, d.rb)) {
        free_depth(d);
        return false;
    }
    d.w = w, d.h = h;
    return true;
}

// Appends one vertex to the shared list. Positions are in depth image texels, twice the guest
// pixels. Growth can move the storage, so a pointer obtained from s_verts is good only until the
// next push.
bool push(float x, float y, float iz, float cls, float view)
{
    const size_t need = 5 * (size_t(s_nverts) + 1);
    // The first growth gives 327680 floats, room for 65536 vertices; after that the storage
    // doubles, which is always enough for one more vertex.
    if (need > s_verts.size()) s_verts.resize(std::max<size_t>(327680, s_verts.size() * 2));
    float* v = &s_verts[5 * size_t(s_nverts++)];
    v[0] = x, v[1] = y, v[2] = iz, v[3] = cls, v[4] = view;
    return true;
}

// area holds left, top, right, bottom in that order.
double view_area(const FgCamView& v) { return double(v.area[2] - v.area[0]) * double(v.area[3] - v.area[1]); }

// The yardstick for telling inset views from the main one. Without a fit it is 0, and then no view
// counts as too small.
double largest_area(const FgCamFit* f)
{
    double a = 0;
    for (uint32_t i = 0; f && i < f->views && i < 4; ++i) a = std::max(a, view_area(f->view[i]));
    return a;
}

// The rectangle opcodes whose words 0 to 3 push_rect reads as x, y, width and height.
bool is_rect(int16_t op) { return op == RTH_FLAT_RECT || op == RTH_TEX_RECT || op == RTH_TEX_RECT_SCALED; }
// Relies on the triangle opcodes from RTH_FLAT_TRI to RTH_SHADED_TEX_TRI being one unbroken range.
bool is_tri(int16_t op) { return (op >= RTH_FLAT_TRI && op <= RTH_SHADED_TEX_TRI) || op == RTH_PROJECTED_TRI; }

void extent(const FgPrim& p, float* w, float* h)
{
    *w = std::max({p.sx[0], p.sx[1], p.sx[2]}) - std::min({p.sx[0], p.sx[1], p.sx[2]});
    *h = std::max({p.sy[0], p.sy[1], p.sy[2]}) - std::min({p.sy[0], p.sy[1], p.sy[2]});
}

// Adds the horizontal shift and doubles the position to reach depth image texels. All three
// vertices get the same class and view, which the flat shader outputs depend on.
void push_tri(const FgPrim& p, float ox, float cls, int32_t view, const float iz[3])
{
    for (int k = 0; k < 3; ++k) push((p.sx[k] + ox) * 2, p.sy[k] * 2, iz[k], cls, float(view));
}

// Moves the rectangle from command coordinates to the display's own origin and pushes it as class
// 0. At display.x 320 and ox 0, a rectangle at x 330 of width 16 covers texels 20 to 52.
void push_rect(const CaptureList& l, const Command& c, float ox)
{
    const float x = float(c.words[0] - l.display.x) + ox, y = float(c.words[1] - l.display.y);
    rp_push_quad(x * 2, y * 2, (x + float(c.words[2])) * 2, (y + float(c.words[3])) * 2);
}

// The view a frame's plain backdrop moves with: the largest fitted view
// whose camera vertices place it, -1 when there is none.
int32_t backdrop_view(const FgCamFit* f)
{
    int32_t best = -1;
    // Reads s_view, so mean_views must have run for this pair. On equal areas the view with the
    // lower index stays.
    for (uint32_t v = 0; f && v < f->views && v < 4; ++v)
        if (f->view[v].fitted && s_view[4 * v + 3] != 0 && (best < 0 || view_area(f->view[v]) > view_area(f->view[best])))
            best = int32_t(v);
    return best;
}

// A fill drawn before a frame's first primitive, with nothing written over it
// since, is a plain colour behind everything (class 5, backdrop): not pinned,
// so the primitives moving over it are not cut back to their old places, and
// warped as if infinitely far in the second pass only, so the other frame's
// backdrop fills the places they leave.
bool push_backdrop(const CaptureList& l, const Command& c, bool primitive_seen, float ox, int32_t view)
{
    // True means the command is fully dealt with and the caller goes on to the next. Without a
    // usable view it returns false, and the fill adds no vertices.
    if (c.opcode != RTH_FILL || primitive_seen || !l.plain_backdrop || view < 0) return false;
    const float x = float(c.words[0] - l.display.x) + ox, y = float(c.words[1] - l.display.y);
    const float x1 = (x + float(c.words[2])) * 2, y1 = (y + float(c.words[3])) * 2;
    const float v[6][2] = {{x * 2, y * 2}, {x1, y * 2}, {x * 2, y1}, {x1, y * 2}, {x1, y1}, {x * 2, y1}};
    // An inverse depth of 0.000001 is a depth of one million, where the camera's translation
    // hardly shifts a pixel and its rotation still does. It cannot be 0, since the warp treats a
    // cell with such a sample as not movable.
    for (const auto& q : v) push(q[0], q[1], 0.000001f, 5, float(view));
    return true;
}

// Draws the collected vertices into a depth surface: runs of warped classes
// test and write depth, the others overwrite.
void draw_depth(const DepthSurface& d)
{
    // The clear gives class 0 to texels no primitive reaches, so they count as pinned. The caller
    // must have scissor and blending off: blending would mix class numbers, and scissor would cut
    // the clear short.
    gl.BindFramebuffer(GL_FRAMEBUFFER, d.fbo);
    gl.Viewport(0, 0, d.w, d.h);
    gl.ClearColor(0, 0, 0, 0);
    gl.ClearDepth(1);
    gl.DepthMask(GL_TRUE);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (s_nverts) {
        gl.UseProgram(R.depth);
        gl.Uniform2f(R.d_size, float(d.w), float(d.h));
        gl.BindVertexArray(R.vao);
        gl.BindBuffer(GL_ARRAY_BUFFER, R.vbo);
        gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float) * 5 * s_nverts), s_verts.data(), GL_STREAM_DRAW);
        gl.Enable(GL_DEPTH_TEST);
        const uint32_t tris = s_nverts / 3;
        auto warped = [](uint32_t t) {
            const float c = s_verts[5 * size_t(3 * t) + 3];
            return c == 1 || c == 4 || c == 5;
        };
        // Splits the list into runs and draws them in command order. A warped triangle is tested
        // against warped depth only, because the others leave no depth; an unwarped one replaces
        // what lies below it, as it did on screen. For classes 1, 1, 0, 0, 1 this makes three
        // draws, of two, two and one triangles.
        for (uint32_t t = 0; t < tris;) {
            uint32_t end = t + 1;
            while (end < tris && warped(end) == warped(t)) ++end;
            gl.DepthFunc(warped(t) ? GL_LESS : GL_ALWAYS);
            gl.DepthMask(warped(t) ? GL_TRUE : GL_FALSE);
            gl.DrawArrays(GL_TRIANGLES, GLint(3 * t), GLsizei(3 * (end - t)));
            t = end;
        }
        // The depth mask must be on again, or the next depth clear would do nothing.
        gl.DepthMask(GL_TRUE);
        gl.DepthFunc(GL_LESS);
        gl.Disable(GL_DEPTH_TEST);
        gl.BindVertexArray(0);
        gl.BindBuffer(GL_ARRAY_BUFFER, 0);
        gl.UseProgram(0);
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Mean projection centre and plane distance of the camera vertices of each view.
void mean_views(const CaptureList& newer, const FitView& f)
{
    // Per view: summed centre x, centre y, plane distance, and the number of vertices.
    double sum[4][4] = {};
    for (uint32_t i = 0; i < newer.prims.count && f.verts && 3 * i + 2 < f.vert_count; ++i) {
        const FgPrim& p = newer.prims.items[i];
        for (int k = 0; k < 3; ++k) {
            const FgVert& v = f.verts[3 * i + k];
            const float z = p.p[k][2], H = p.h[k];
            // Only camera vertices qualify, since objects have a motion of their own. The z and H
            // tests keep the division below sound, and the view test keeps the index within the
            // four rows.
            if (v.state != FG_CAMERA || v.view < 0 || v.view > 3 || z < 1 || H <= 0) continue;
            double* s = sum[int(v.view)];
            // Solves the projection sx = x * H / z + centre for the centre. With sx 200, x 100, H
            // 300 and z 1000 the offset is 30, so this vertex votes for a centre of 170.
            s[0] += p.sx[k] - p.p[k][0] * H / z, s[1] += p.sy[k] - p.p[k][1] * H / z, s[2] += H, s[3] += 1;
        }
    }
    for (int v = 0; v < 4; ++v) {
        float* o = &s_view[4 * v];
        if (sum[v][3] > 0)
            o[0] = float(sum[v][0] / sum[v][3]), o[1] = float(sum[v][1] / sum[v][3]), o[2] = float(sum[v][2] / sum[v][3]),
            o[3] = 1;
        else
            o[0] = o[1] = 0, o[2] = 1, o[3] = 0;
    }
}

bool view_sampled(int32_t v) { return v >= 0 && v < 4 && s_view[4 * v + 3] != 0; }
// Also guards the index: view_fitted must be true before f->view[v] is read for an untrusted v.
bool view_fitted(const FgCamFit* f, int32_t v) { return f && v >= 0 && uint32_t(v) < f->views && f->view[v].fitted; }

// The newer frame's depth and class vertices.
bool collect_newer(const CaptureList& newer, const CaptureList* older, const FitView& f, float ox, double largest)
{
    s_nverts = 0;
    const FgPrimList& prims = newer.prims;
    s_hud.assign(prims.count, 0);
    if (older && older->valid) fg_hud_match(&prims, &older->prims, s_hud.data(), 24);
    const float scale = rp_pz_scale(newer);
    rp_counters().pzs_last = scale;
    const int32_t backdrop = backdrop_view(f.fit);
    bool primitive_seen = false;
    for (uint32_t i = 0; i < newer.count; ++i) {
        const Command c = command_at(newer, i);
        // Must come before the other tests, while primitive_seen still describes the commands
        // before this one.
        if (push_backdrop(newer, c, primitive_seen, ox, backdrop)) continue;
        if (is_rect(c.opcode)) {
            push_rect(newer, c, ox);
            primitive_seen = true;
            continue;
        }
        // Commands that are no triangle or have no primitive record add nothing, and they do not
        // end the stretch in which a fill may be a backdrop.
        if (!is_tri(c.opcode) || !newer.prim_of || newer.prim_of[i] < 0) continue;
        primitive_seen = true;
        const uint32_t pi = uint32_t(newer.prim_of[i]);
        const FgPrim& p = prims.items[pi];
        // Null when the fit carries no vertices for this primitive; it is then classified without
        // them.
        const FgVert* v = f.verts && 3 * pi + 2 < f.vert_count ? &f.verts[3 * pi] : nullptr;
        // An object that really moved against the world must not be warped by the camera's motion.
        // One that kept still is treated below like the world.
        const bool car = v && rp_is_car(prims, f, pi);
        int32_t world = 0, candidate = -1, common = -1;
        bool same = true, sourced = false;
        for (int k = 0; k < 3; ++k) {
            sourced = sourced || p.src[k] != 0;
            // Depth below 1 is refused because its inverse is used as a depth sample.
            const bool w = v && (v[k].state == FG_CAMERA || (v[k].state == FG_OBJECT && !car)) && p.p[k][2] >= 1;
            if (!w) continue;
            ++world;
            if (candidate < 0) candidate = v[k].view;
            if (common < 0) common = v[k].view;
            same = same && v[k].view == common;
        }
        // An inset view has less than 15 % of the largest view's area. Against 320 by 240 (76800)
        // the limit is 11520: a 96 by 64 view fails, a 160 by 120 one passes. The caller must have
        // checked that the fit exists and the index is in range.
        auto area_ok = [&](int32_t view) { return view_area(f.fit->view[view]) >= 0.15 * largest; };
        // Class 3 takes the older frame's pixel at resolve time, class 0 that of the primary
        // source. Neither is warped, so the depth is 0.
        auto pinned = [&] {
            const float iz[3] = {0, 0, 0};
            push_tri(p, ox, s_hud[pi] ? 3.f : 0.f, 0, iz);
        };
        // The plain case: three world vertices in one view that has both a fitted motion and a
        // measured projection. The warp needs both, the first for u_M and the second for u_view.
        if (world == 3 && same && common >= 0 && common < 4 && view_sampled(common) && view_fitted(f.fit, common)) {
            if (!area_ok(common)) {
                pinned();
                continue;
            }
            const float iz[3] = {1 / p.p[0][2], 1 / p.p[1][2], 1 / p.p[2][2]};
            push_tri(p, ox, 1, common, iz);
            continue;
        }
        // Some vertices have a source, but the triangle cannot be warped as world: a moving
        // object, mixed views, or a view that is not fitted.
        if (sourced) {
            if (candidate >= 0 && candidate < 4 && f.fit && uint32_t(candidate) < f.fit->views && !area_ok(candidate)) {
                pinned();
                continue;
            }
            float w, h;
            extent(p, &w, &h);
            const float none[3] = {0, 0, 0};
            // A triangle more than 96 wide or 64 tall is taken for a far surface and warped at
            // depth one million (class 4). Smaller ones become class 2, which the warp skips and
            // the resolve pass does not overwrite.
            if (w > 96 || h > 64) {
                int32_t q = candidate;
                // With no world vertex to name a view, the first vertex that has one decides.
                for (int k = 0; k < 3 && q < 0 && v; ++k)
                    if (v[k].view >= 0) q = v[k].view;
                if (view_fitted(f.fit, q) && q < 4) {
                    if (view_sampled(q)) {
                        const float far[3] = {0.000001f, 0.000001f, 0.000001f};
                        push_tri(p, ox, 4, q, far);
                    } else {
                        push_tri(p, ox, 2, 0, none);
                    }
                    continue;
                }
            }
            push_tri(p, ox, 2, 0, none);
            continue;
        }
        int32_t found = -1;
        // Triangles without source vertices can still carry a depth per corner. The view is then
        // found by its key, and must be fitted for the motion to mean anything.
        if (p.pz[0] >= 1 && p.pz[1] >= 1 && p.pz[2] >= 1 && f.fit)
            for (uint32_t k = 0; k < f.fit->views && k < 4 && found < 0; ++k)
                if (f.fit->view[k].key == p.view_key && f.fit->view[k].fitted) found = int32_t(k);
        if (found >= 0 && view_sampled(found) && area_ok(found)) {
            // pz is in another unit than the camera space z, and scale is the ratio between them.
            // With scale 4, a pz of 250 stands for depth 1000 and stores 0.001.
            const float iz[3] = {1 / (p.pz[0] * scale), 1 / (p.pz[1] * scale), 1 / (p.pz[2] * scale)};
            push_tri(p, ox, 1, found, iz);
            continue;
        }
        pinned();
    }
    // Small unsourced elements and inset views of both frames stay where they are.
    for (int pass = 0; pass < 2; ++pass) {
        // This comes after the main walk so that the class 0 shapes land on top of the world. The
        // older frame's elements are included because the warp may draw from either frame.
        const CaptureList* l = pass == 0 ? &newer : (older && older->valid ? older : nullptr);
        if (!l) continue;
        // Brings the older frame into the newer one's coordinates when their wide offsets differ:
        // offsets 40 and 30 give 10 pixels on top of ox.
        const float shift = pass == 0 ? ox : ox + float(l->display.wide_off - newer.display.wide_off);
        for (uint32_t i = 0; i < l->count; ++i) {
            const Command c = command_at(*l, i);
            if (is_rect(c.opcode)) {
                if (c.words[2] <= 160 && c.words[3] <= 120) push_rect(*l, c, shift);
                continue;
            }
            if (!is_tri(c.opcode) || !l->prim_of || l->prim_of[i] < 0) continue;
            const uint32_t pi = uint32_t(l->prim_of[i]);
            const FgPrim& p = l->prims.items[pi];
            const bool unsourced = !p.src[0] && !p.src[1] && !p.src[2];
            // A match was already given its class above; pushing it again here would turn class 3
            // into class 0.
            if (pass == 0 && unsourced && s_hud[pi]) continue;
            float w, h;
            extent(p, &w, &h);
            const float aw = p.area[2] - p.area[0], ah = p.area[3] - p.area[1];
            // Either small and without sources, or drawn in an inset area below the 15 % limit. An
            // empty area says nothing about insets, so it is excluded from the second test.
            if ((unsourced && w <= 160 && h <= 120) || (aw > 0 && ah > 0 && double(aw) * ah < 0.15 * largest)) {
                const float none[3] = {0, 0, 0};
                push_tri(p, shift, 0, 0, none);
            }
        }
    }
    return true;
}

// Finds a vertex's view by its source id and falls back to the primitive's view key for ids the
// newer frame does not have. *object is set when the fit calls the vertex an object but is not
// cleared otherwise, so the caller starts it at false. Returns -1 if both searches fail.
int8_t vm_view(uint32_t id, const FgPrim& p, const FgCamFit* f, bool* object)
{
    const auto it = std::lower_bound(s_vm.begin(), s_vm.end(), id, [](const VmEntry& e, uint32_t v) { return e.id < v; });
    if (it != s_vm.end() && it->id == id) {
        if (it->state == FG_OBJECT) *object = true;
        return it->view;
    }
    // Takes a view whether or not it is fitted; collect_older checks that afterwards.
    for (uint32_t k = 0; f && k < f->views; ++k)
        if (f->view[k].key == p.view_key) return int8_t(k);
    return -1;
}

// The older frame's depth and class vertices, its vertices looked up among the newer frame's.
bool collect_older(const CaptureList& newer, const CaptureList& older, const FitView& f, float ox, double largest)
{
    if (!older.valid || !older.prim_of) return false;
    s_vm.clear();
    for (uint32_t i = 0; i < newer.prims.count && f.verts; ++i)
        for (int k = 0; k < 3; ++k)
            if (newer.prims.items[i].src[k] && 3 * i + k < f.vert_count)
                s_vm.push_back(VmEntry{newer.prims.items[i].src[k], f.verts[3 * i + k].state, f.verts[3 * i + k].view});
    // vm_view does a binary search and needs this order. Triangles sharing a vertex leave several
    // entries with one id, and the search stops at the first of them.
    std::sort(s_vm.begin(), s_vm.end(), [](const VmEntry& a, const VmEntry& b) { return a.id < b.id; });
    const float scale = rp_pz_scale(older);
    s_nverts = 0;
    const float none[3] = {0, 0, 0};
    const int32_t backdrop = backdrop_view(f.fit);
    bool primitive_seen = false;
    for (uint32_t i = 0; i < older.count; ++i) {
        const Command c = command_at(older, i);
        if (push_backdrop(older, c, primitive_seen, ox, backdrop)) continue;
        if (is_rect(c.opcode)) {
            push_rect(older, c, ox);
            primitive_seen = true;
            continue;
        }
        if (!is_tri(c.opcode) || older.prim_of[i] < 0) continue;
        primitive_seen = true;
        const FgPrim& p = older.prims.items[older.prim_of[i]];
        bool object = false;
        int32_t view = -1;
        bool depth_from_z = false;
        // A sourced triangle needs three sourced corners with depth of at least 1, all in the same
        // view. Views 0, 0, 1 clear ok at the third corner and the view falls back to -1. An
        // object corner ends the loop, since the triangle is then handled as an object.
        if (p.src[0]) {
            bool ok = true;
            for (int k = 0; k < 3 && ok; ++k) {
                if (!p.src[k] || p.p[k][2] < 1) {
                    ok = false;
                    break;
                }
                const int8_t vk = vm_view(p.src[k], p, f.fit, &object);
                if (object) break;
                if (vk < 0 || (k > 0 && vk != view)) ok = false;
                view = vk;
            }
            if (!object && !ok) view = -1;
            depth_from_z = true;
        } else if (!p.src[1] && !p.src[2] && p.pz[0] >= 1 && p.pz[1] >= 1 && p.pz[2] >= 1 && f.fit) {
            for (uint32_t k = 0; k < f.fit->views && k < 4 && view < 0; ++k)
                if (f.fit->view[k].fitted && f.fit->view[k].key == p.view_key) view = int32_t(k);
        }
        if (object) {
            float w, h;
            extent(p, &w, &h);
            int32_t q = -1;
            for (uint32_t k = 0; f.fit && k < f.fit->views && q < 0; ++k)
                if (f.fit->view[k].fitted && f.fit->view[k].key == p.view_key) q = int32_t(k);
            // The same size limits as in collect_newer, so that a large surface gets the same far
            // treatment in both frames.
            if ((w > 96 || h > 64) && q >= 0 && q < 4) {
                const float far[3] = {0.000001f, 0.000001f, 0.000001f};
                push_tri(p, ox, 4, q, far);
            } else {
                push_tri(p, ox, 2, 0, none);
            }
            continue;
        }
        // No usable view, or an inset one: the pixels stay where they are.
        if (view < 0 || view > 3 || !view_fitted(f.fit, view) || view_area(f.fit->view[view]) < 0.15 * largest) {
            push_tri(p, ox, 0, 0, none);
            continue;
        }
        float iz[3];
        // Uses the same kind of depth that chose the view: camera z for sourced triangles, scaled
        // pz for the others.
        for (int k = 0; k < 3; ++k) iz[k] = depth_from_z ? 1 / p.p[k][2] : 1 / (p.pz[k] * scale);
        push_tri(p, ox, 1, view, iz);
    }
    return true;
}

// Redraws s_older at the size of s_newer. The vertices go to draw_depth through s_verts and
// s_nverts. On false the surface may be empty or hold an earlier image, so the caller must not
// keep its key.
bool build_older(const CaptureList& newer, const CaptureList& older, const FitView& f, float ox)
{
    if (!older.valid || !older.prim_of) return false;
    if ((s_older.w != s_newer.w || s_older.h != s_newer.h) && !make_depth(s_older, s_newer.w, s_newer.h)) return false;
    const float* verts = nullptr;
    uint32_t count = 0;
    if (!rp_depth_vertices(newer, &older, f, ox, true, &verts, &count)) return false;
    draw_depth(s_older);
    return true;
}

// The texture test matters because a slot that was reset has none. Returns -1 for a frame that was
// not captured or whose slot has been taken over.
int32_t slot_of(int32_t frame)
{
    for (int32_t i = 0; i < 2; ++i)
        if (s_slots[i].frame == frame && s_slots[i].tex) return i;
    return -1;
}

// Fills four views of three rows, each row being a matrix row and its translation, in the order
// the shader reads u_M. View 2, row 1 starts at float 4 * (3 * 2 + 1) = 28.
void transforms(const FgCamFit* fit, bool older, double t, float rows[48])
{
    std::memset(rows, 0, sizeof(float) * 48);
    for (uint32_t v = 0; fit && v < fit->views && v < 4; ++v) {
        float m[9], tr[3];
        const int32_t ok = older ? fg_view_affine_older(fit, int32_t(v), m, tr, t) : fg_view_affine(fit, int32_t(v), m, tr, t);
        // The rows stay zero for a view without a transform. The warp then puts all corners of a
        // cell on the projection centre, and the cell covers no pixel.
        if (!ok) continue;
        for (int i = 0; i < 3; ++i) {
            float* r = &rows[4 * (3 * v + i)];
            r[0] = m[3 * i], r[1] = m[3 * i + 1], r[2] = m[3 * i + 2], r[3] = tr[i];
        }
    }
}

GLint loc(GLuint p, const char* name) { return gl.GetUniformLocation(p, name); }

}  // namespace

// Copies at equal size, so nothing is scaled. Scissor is turned off because it would clip the
// blit; it stays off, and both framebuffer bindings end at 0, so callers set their own state
// afterwards.
void fg_blit2(uint32_t src, uint32_t dst, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    gl.BlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// One set of counters for the whole program. There is no locking, in keeping with use on the GL
// thread.
RpCounters& rp_counters()
{
    static RpCounters c;
    return c;
}

// Index order: depth, warp, resolve, with the vertex shader before the fragment shader. Out of
// range gives null.
const char* rp_shader_source(int32_t i)
{
    static const char* const all[6] = {kDepthVs, kDepthFs, kWarpVs, kWarpFs, kResolveVs, kResolveFs};
    return i >= 0 && i < 6 ? all[i] : nullptr;
}

// The median ratio of camera z to pz over vertices that have both, so a few odd vertices do not
// shift it. With 15 samples or fewer it returns 1; with 16 it takes the ninth smallest.
float rp_pz_scale(const CaptureList& frame)
{
    s_ratios.clear();
    for (uint32_t i = 0; i < frame.prims.count; ++i) {
        const FgPrim& p = frame.prims.items[i];
        for (int k = 0; k < 3; ++k)
            if (p.src[k] && p.p[k][2] >= 1 && p.pz[k] >= 1) s_ratios.push_back(p.p[k][2] / p.pz[k]);
    }
    if (s_ratios.size() <= 15) return 1;
    std::sort(s_ratios.begin(), s_ratios.end());
    return s_ratios[s_ratios.size() / 2];
}

// Tells an object with its own motion from one that stands in the world. All three vertices must
// be objects with a view; each is carried by the camera's transform at phase 0 and compared with
// its recorded first position. One vertex off by more than the tolerance is enough.
int32_t rp_is_car(const FgPrimList& prims, const FitView& f, uint32_t index)
{
    if (!f.verts || 3 * index + 2 >= f.vert_count || index >= prims.count) return 0;
    const FgPrim& p = prims.items[index];
    bool moved = false;
    for (int k = 0; k < 3; ++k) {
        const FgVert& v = f.verts[3 * index + k];
        if (v.state != FG_OBJECT || v.view < 0) return 0;
        float m[9], t[3];
        if (!fg_view_affine(f.fit, v.view, m, t, 0)) return 0;
        double d2 = 0;
        for (int i = 0; i < 3; ++i) {
            const double q = m[3 * i] * p.p[k][0] + m[3 * i + 1] * p.p[k][1] + m[3 * i + 2] * p.p[k][2] + t[i];
            d2 += (q - v.first[i]) * (q - v.first[i]);
        }
        // The tolerance grows with distance: at depth 1000 it is 0.04 * 1001, about 40 units, and
        // at depth 100 about 4.
        moved = moved || std::sqrt(d2) > 0.04 * (std::fabs(p.p[k][2]) + 1);
    }
    return moved ? 1 : 0;
}

// The pointer refers to s_hud itself and goes stale when the next newer frame is collected or
// rp_free runs. Null with count 0 when there are no flags.
const uint8_t* rp_hud_flags(uint32_t* count)
{
    *count = uint32_t(s_hud.size());
    return s_hud.empty() ? nullptr : s_hud.data();
}

// Takes corners already in depth image texels and pushes two triangles of class 0, with no depth.
int32_t rp_push_quad(float x0, float y0, float x1, float y1)
{
    const float v[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (const auto& p : v) push(p[0], p[1], 0, 0, 0);
    return 1;
}

// Entry point for both frames. The projection is measured from the newer frame even for the older
// one. The vertices stay owned by s_verts and are overwritten by the next call; when the collector
// fails, the count is 0.
int32_t rp_depth_vertices(const CaptureList& newer, const CaptureList* older, const FitView& fit, float ox,
                          bool older_frame, const float** vertices, uint32_t* count)
{
    // Has to run before the collectors, because backdrop_view and view_sampled read s_view.
    mean_views(newer, fit);
    const double largest = largest_area(fit.fit);
    s_nverts = 0;
    const bool built = older_frame ? older && collect_older(newer, *older, fit, ox, largest)
                                   : collect_newer(newer, older, fit, ox, largest);
    *vertices = s_verts.data();
    *count = built ? s_nverts : 0;
    return built ? 1 : 0;
}

// Builds everything on the first call and afterwards just reports the outcome. The cost estimator
// is remembered from that first call only, until rp_free.
int32_t rp_resources(FgCost* cost)
{
    if (R.ready) return 1;
    if (R.failed) return 0;
    R.cost = cost;
    fg_cost_cold(cost, 4);
    R.resolve = build_program_ex(kResolveVs, kResolveFs, 0);
    R.depth = build_program_ex(kDepthVs, kDepthFs, 0);
    R.warp = build_program_ex(kWarpVs, kWarpFs, 0);
    // Uniform4fv is tested as well because the warp uploads its views and matrices through it.
    // Programs that did build stay in R until rp_free deletes them.
    if (!R.resolve || !R.depth || !R.warp || !gl.Uniform4fv) {
        R.failed = true;
        return 0;
    }
    R.d_size = loc(R.depth, "u_size");
    const GLuint w = R.warp, r = R.resolve;
    R.w_z = loc(w, "u_z"), R.w_zsize = loc(w, "u_zsize"), R.w_zs = loc(w, "u_zs"), R.w_grid = loc(w, "u_grid");
    R.w_size = loc(w, "u_size"), R.w_ox = loc(w, "u_ox"), R.w_view = loc(w, "u_view"), R.w_M = loc(w, "u_M");
    R.w_dbias = loc(w, "u_dbias"), R.w_src = loc(w, "u_src"), R.w_srcorg = loc(w, "u_srcorg"), R.w_S = loc(w, "u_S");
    R.w_dbg = loc(w, "u_dbg"), R.w_pass = loc(w, "u_pass");
    R.r_src = loc(r, "u_src"), R.r_z = loc(r, "u_z"), R.r_zsize = loc(r, "u_zsize"), R.r_org = loc(r, "u_org");
    R.r_srcorg = loc(r, "u_srcorg"), R.r_S = loc(r, "u_S"), R.r_prev = loc(r, "u_prev");
    R.r_has_prev = loc(r, "u_has_prev"), R.r_dbg = loc(r, "u_dbg");
    const char* dbg = std::getenv("PSX_RP_DEBUG");
    R.debug = dbg ? std::atoi(dbg) : 0;
    const char* noprev = std::getenv("PSX_RP_NOPREV");
    // Set and not beginning with 0 turns it on; the resolve pass then takes HUD pixels from the
    // source picture.
    R.no_prev = noprev && noprev[0] && noprev[0] != '0';
    gl.GenBuffers(1, &R.vbo);
    gl.GenVertexArrays(1, &R.vao);
    gl.BindVertexArray(R.vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, R.vbo);
    gl.EnableVertexAttribArray(0);
    // Matches the layout push writes: 20 bytes per vertex, with x, y, inverse depth and class
    // first and the view at byte 16.
    gl.VertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, nullptr);
    gl.EnableVertexAttribArray(1);
    gl.VertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(16));
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
    // The core profile needs a vertex array bound for drawing, even when the shader works from
    // gl_VertexID alone.
    gl.GenVertexArrays(1, &R.vao_empty);
    R.ready = true;
    return 1;
}

// Copies a real frame's picture into a slot for later warping. The result is 1 when new storage
// was made and 0 both for reuse and for failure; whether a frame is held is answered by slot_of.
int32_t rp_capture(int32_t frame, uint32_t src_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t scale)
{
    // A frame keeps its slot; a new frame takes the slot not written last.
    static int32_t last = 1;
    // With last starting at 1, frames 10, 11 and 12 go to slots 0, 1 and 0. Capturing 12 again
    // stays in slot 0, so frame 11 survives.
    int32_t i = s_slots[0].frame == frame ? 0 : s_slots[1].frame == frame ? 1 : last ^ 1;
    last = i;
    Slot* slot = &s_slots[i];
    const int32_t W = w * scale, H = h * scale;
    const bool fresh = slot->w != W || slot->h != H;
    if (fresh) {
        if (slot->fbo) gl.DeleteFramebuffers(1, &slot->fbo);
        if (slot->tex) gl.DeleteTextures(1, &slot->tex);
        *slot = Slot{};
        slot->tex = make_tex(GL_RGBA8, W, H, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!make_fbo(&slot->fbo, slot->tex, 0)) {
            gl.DeleteTextures(1, &slot->tex);
            *slot = Slot{};
            return 0;
        }
        slot->w = W, slot->h = H;
    }
    fg_blit2(src_fbo, slot->fbo, x * scale, y * scale, 0, 0, W, H);
    // The frame number is set after the blit, so slot_of cannot find the frame before its picture
    // is there.
    slot->scale = scale, slot->frame = frame;
    return fresh ? 1 : 0;
}

// Draws the generated frame for phase t, where 0 is the older frame and 1 the newer. It copies the
// nearer picture, warps that frame, fills what is left from the other one, and then resolves the
// pinned and HUD pixels. target needs depth and stencil attachments. Returns 0 if it could not
// draw; a failure while making the depth surface comes after the plain copy is already in target.
int32_t fg_reproject(const CaptureList& newer, int32_t newer_index, const CaptureList* older, int32_t older_index,
                     const FitView& f, uint32_t target, int32_t x, int32_t y, int32_t w, int32_t h, double t, float ox,
                     int32_t S, uint64_t flips)
{
    RpCounters& rc = rp_counters();
    if (h < 1 || w < 1 || !R.ready) return 0;
    // Needed even when both depth images are cached, since s_view is uploaded for each warp and
    // may hold another pair's values.
    mean_views(newer, f);
    GLint viewport[4];
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    const bool scissor = gl.IsEnabled(GL_SCISSOR_TEST), blend = gl.IsEnabled(GL_BLEND),
               stencil = gl.IsEnabled(GL_STENCIL_TEST);
    // The depth draws and the copies below count on these being off.
    gl.Disable(GL_SCISSOR_TEST), gl.Disable(GL_BLEND), gl.Disable(GL_STENCIL_TEST);
    // Puts back the state changed so far and counts a fallback, so every failure after this point
    // must return through it.
    auto fail = [&] {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        if (scissor) gl.Enable(GL_SCISSOR_TEST);
        if (blend) gl.Enable(GL_BLEND);
        if (stencil) gl.Enable(GL_STENCIL_TEST);
        ++rc.fallback;
        return 0;
    };
    const int32_t ns = slot_of(newer_index);
    // The newer picture must match in scale and size, because texels are fetched by S without any
    // range test.
    if (ns < 0 || s_slots[ns].scale != S || s_slots[ns].w != w * S || s_slots[ns].h != h * S) return fail();
    int32_t os = older ? slot_of(older_index) : -1;
    const bool older_usable = os >= 0 && s_slots[os].w == w * S && s_slots[os].h == h * S;
    if (!older_usable) os = -1;
    // The copy shows wherever neither the warp nor the resolve pass writes, as for class 2, so it
    // is taken from the frame nearer in time.
    const Slot& base = older_usable && t < 0.5 ? s_slots[os] : s_slots[ns];
    fg_blit2(base.fbo, target, 0, 0, x * S, y * S, base.w, base.h);
    const uint64_t t0 = platform::performance_counter();
    // The phase is left out on purpose of reuse: the depth image depends on the frame and not on
    // t. Height is covered by the size test beside it.
    const uint64_t key = uint64_t(w) + flips * 4096 + uint64_t(newer_index) * 1024;
    if (s_newer.key != key || s_newer.w != 2 * w || s_newer.h != 2 * h) {
        if (s_newer.w != 2 * w || s_newer.h != 2 * h) {
            if (!make_depth(s_newer, 2 * w, 2 * h)) return fail();
            // The first frames on a new surface cost more than usual, so the estimator is told to
            // discount them.
            if (R.cost) fg_cost_cold(R.cost, 3);
        }
        const float* verts = nullptr;
        uint32_t count = 0;
        rp_depth_vertices(newer, older, f, ox, false, &verts, &count);
        draw_depth(s_newer);
        s_newer.key = key;
        rc.zn = s_nverts;
        rc.t_z = double(platform::performance_counter() - t0) * 1e3 / double(platform::performance_frequency());
    }
    bool older_built = false;
    // Close to phase 1 the newer frame is enough by itself. The wide offsets must agree because a
    // single ox serves both frames here.
    if (older && t < 0.999 && older_usable && older->valid && older->display.wide_off == newer.display.wide_off) {
        const uint64_t okey = uint64_t(older_index) + key * 8 + 1;
        if (s_older.key == okey && s_older.w == 2 * w && s_older.h == 2 * h) {
            older_built = true;
        } else {
            older_built = build_older(newer, *older, f, ox);
            // A failed build stores 0, so the next call tries again and does not trust the old
            // image.
            s_older.key = older_built ? okey : 0;
        }
    }
    const uint64_t t1 = platform::performance_counter();
    float rows_new[48], rows_old[48];
    transforms(f.fit, false, t, rows_new);
    if (older_built) {
        transforms(f.fit, true, t, rows_old);
        ++rc.older_frames;
    }
    // The primary frame is the nearer one. It is warped first, and the other fills only the places
    // it leaves.
    const bool older_primary = older_built && t < 0.5;
    const Slot& prim_slot = older_primary ? s_slots[os] : s_slots[ns];
    const DepthSurface& prim_depth = older_primary ? s_older : s_newer;
    gl.BindFramebuffer(GL_FRAMEBUFFER, target);
    gl.Viewport(x * S, y * S, w * S, h * S);
    // glClear ignores the viewport, so the scissor is what keeps the depth and stencil clears
    // inside this rectangle.
    gl.Scissor(x * S, y * S, w * S, h * S);
    gl.Enable(GL_SCISSOR_TEST);
    gl.DepthMask(GL_TRUE);
    gl.ClearDepth(1);
    gl.Clear(GL_DEPTH_BUFFER_BIT);
    gl.Enable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_LESS);
    gl.UseProgram(R.warp);
    GLint bound1 = 0, bound2 = 0;
    // The caller's textures on units 1 and 2 are remembered here and bound again at the end.
    gl.ActiveTexture(GL_TEXTURE2);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound2);
    gl.ActiveTexture(GL_TEXTURE1);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &bound1);
    auto bind_pair = [&](const DepthSurface& d, const Slot& s) {
        gl.ActiveTexture(GL_TEXTURE1);
        gl.BindTexture(GL_TEXTURE_2D, d.tex);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, s.tex);
    };
    bind_pair(s_newer, s_slots[ns]);
    gl.Uniform1i(R.w_src, 0), gl.Uniform1i(R.w_z, 1);
    gl.Uniform2f(R.w_zsize, float(2 * w), float(2 * h));
    gl.Uniform1f(R.w_zs, 2);
    // Counts corners, one more than cells each way; the shader subtracts it again. At width 320,
    // vertex 1925 is cell 320, corner 5, which is the first cell of the second row.
    gl.Uniform2f(R.w_grid, float(w + 1), float(h + 1));
    gl.Uniform2f(R.w_size, float(w), float(h));
    gl.Uniform2f(R.w_ox, ox, 0);
    gl.Uniform4fv(R.w_view, 4, s_view);
    gl.Uniform4fv(R.w_M, 12, rows_new);
    gl.Uniform2f(R.w_srcorg, 0, 0);
    gl.Uniform1f(R.w_S, float(S));
    gl.Uniform1i(R.w_dbg, R.debug);
    gl.Uniform1f(R.w_dbias, 0);
    gl.BindVertexArray(R.vao_empty);
    gl.ClearStencil(0);
    // A stencil clear obeys the mask, so the mask has to be open first.
    gl.StencilMask(255);
    gl.Clear(GL_STENCIL_BUFFER_BIT);
    gl.Enable(GL_STENCIL_TEST);
    const GLsizei grid = GLsizei(6) * w * h;
    // At phase 0 with the older frame built, no warp is drawn: the older picture copied above is
    // already right.
    if (!(older_built && t <= 0.001)) {
        bind_pair(prim_depth, prim_slot);
        gl.Uniform4fv(R.w_M, 12, older_primary ? rows_old : rows_new);
        gl.Uniform1i(R.w_pass, 0);
        gl.StencilFunc(GL_ALWAYS, 1, 255);
        // Marks 1 where the first pass really drew. Fragments that were discarded or failed the
        // depth test leave the stencil as it was.
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        gl.DrawArrays(GL_TRIANGLES, 0, grid);
    }
    if (t > 0.001 && older_built) {
        bind_pair(older_primary ? s_newer : s_older, older_primary ? s_slots[ns] : s_slots[os]);
        gl.Uniform4fv(R.w_M, 12, older_primary ? rows_new : rows_old);
        gl.Clear(GL_DEPTH_BUFFER_BIT);
        // Pass 1 lets backdrop cells move, so they can fill the gaps behind what the first pass
        // moved.
        gl.Uniform1i(R.w_pass, 1);
        // Draws only where the stencil is still 0, so the second frame cannot cover the primary
        // one.
        gl.StencilFunc(GL_EQUAL, 0, 255);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
        gl.DrawArrays(GL_TRIANGLES, 0, grid);
    }
    gl.StencilFunc(GL_ALWAYS, 0, 255);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_LEQUAL);
    // The classes must come from the same frame as the picture they are applied to, so the primary
    // pair is bound again after the second pass.
    bind_pair(prim_depth, prim_slot);
    gl.UseProgram(R.resolve);
    gl.Uniform1i(R.r_src, 0), gl.Uniform1i(R.r_z, 1), gl.Uniform1i(R.r_prev, 2);
    gl.Uniform2f(R.r_zsize, float(2 * w), float(2 * h));
    gl.Uniform2f(R.r_org, float(x * S), float(y * S));
    gl.Uniform2f(R.r_srcorg, 0, 0);
    gl.Uniform1f(R.r_S, float(S));
    gl.ActiveTexture(GL_TEXTURE2);
    // Unit 2 gets a valid texture even when there is no usable older picture; u_has_prev then
    // keeps the shader from reading it.
    gl.BindTexture(GL_TEXTURE_2D, older_usable ? s_slots[os].tex : s_slots[ns].tex);
    // When the older frame is primary, the source picture is already the older one and no separate
    // previous picture is needed.
    gl.Uniform1i(R.r_has_prev, older_primary || !older_usable || R.no_prev ? 0 : 1);
    gl.Uniform1i(R.r_dbg, R.debug);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    rc.t_w = double(platform::performance_counter() - t1) * 1e3 / double(platform::performance_frequency());
    gl.BindTexture(GL_TEXTURE_2D, GLuint(bound2));
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, GLuint(bound1));
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    // Scissor was turned on for the draws, so it is turned off if the caller had it off. Blend and
    // stencil are off by now and need only be turned on again.
    if (!scissor) gl.Disable(GL_SCISSOR_TEST);
    if (blend) gl.Enable(GL_BLEND);
    if (stencil) gl.Enable(GL_STENCIL_TEST);
    ++rc.frames;
    return 1;
}

}  // namespace fgr

// Releases the GL objects and the buffers, and does nothing if the GL functions were not loaded.
// Needs the GL context current.
extern "C" void rp_free(void)
{
    using namespace fgr;
    if (!gl.DeleteProgram) return;
    free_depth(s_newer), free_depth(s_older);
    for (Slot& s : s_slots) {
        if (s.fbo) gl.DeleteFramebuffers(1, &s.fbo);
        if (s.tex) gl.DeleteTextures(1, &s.tex);
        s = Slot{};
    }
    if (R.vbo) gl.DeleteBuffers(1, &R.vbo);
    if (R.vao) gl.DeleteVertexArrays(1, &R.vao);
    if (R.vao_empty) gl.DeleteVertexArrays(1, &R.vao_empty);
    for (GLuint p : {R.depth, R.warp, R.resolve})
        if (p) gl.DeleteProgram(p);
    // Clears ready and failed too, so rp_resources can build again from nothing.
    R = Resources{};
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<float>().swap(s_verts);
    std::vector<uint8_t>().swap(s_hud);
    std::vector<float>().swap(s_ratios);
    std::vector<VmEntry>().swap(s_vm);
    s_nverts = 0;
}
