#pragma once
// Post effects: chains of full-screen shader passes over the presented picture.
// The chain text format, presets and settings live in gl_postfx_chain.cpp; the
// drawing in gl_postfx_present.cpp.
#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/render/opengl/gl_api.h"

namespace glr {

constexpr int32_t kPfxMaxPasses = 16;
constexpr int32_t kPfxMaxInputs = 4;
constexpr int32_t kPfxMaxUniforms = 8;
constexpr int32_t kPfxStages = 4;

// Input sources that are not an earlier pass.
enum : int32_t {
    kPfxSource = -1,
    kPfxMask = -2,
    kPfxSourceDown = -3,
    kPfxDepth = -4,
    kPfxHistory = -5,
};

struct PfxInput {
    char sampler[32];
    int32_t source;
};

struct PfxUniform {
    char name[32];
    int32_t count;
    float values[4];
};

struct PfxPass {
    char name[32];
    char* shader;  // owned
    float scale;
    int32_t format;     // 0 rgba8, 1 rgba16f
    int32_t filter;     // 0 linear, 1 nearest
    int32_t generated;  // 0 run, 1 reuse
    int32_t blend;      // 0 replace, 1 screen
    int32_t input_count;
    PfxInput inputs[kPfxMaxInputs];
    int32_t uniform_count;
    PfxUniform uniforms[kPfxMaxUniforms];
};

struct PfxChain {
    char name[32];
    int32_t pass_count;
    int32_t wants_mask;
    int32_t wants_depth;
    PfxPass passes[kPfxMaxPasses];
};

// GL objects of one pass slot.
struct PfxPassGl {
    GLuint program;
    GLint u_rcp, u_size, u_org, u_uv_rect, u_time, u_proj;
    GLint samplers[kPfxMaxInputs];
    GLint uniforms[kPfxMaxUniforms];
    GLuint tex, fbo;
    int32_t w, h;
    GLuint down_tex, down_fbo;
    int32_t down_w, down_h;
    GLuint hist_tex, hist_fbo;
    int32_t hist_w, hist_h;
};

struct PfxStage {
    PfxChain chain;
    int32_t loaded, failed;
    uint64_t first_use;
    int32_t keeps_history[kPfxMaxPasses];
    PfxPassGl gl[kPfxMaxPasses];
};

// Stage order: bloom, user chain, fxaa, fxaa_hq.
extern PfxStage s_pfx_stage[kPfxStages];
extern char s_pfx_user_path[1024];
extern char s_pfx_user_status[192];
extern float s_bloom, s_bloom_thr;
extern int32_t s_post_aa;
extern uint64_t s_bloom_passes, s_paa_passes, s_pfx_reused;
extern int32_t s_bcls_on, s_pfx_depth_on;

// The live uniform of that name: its four values; false when none.
bool pfx_live_lookup(const char* name, float out[4]);
// A pass's whole fragment shader: the declarations, then its own text.
std::string pfx_pass_source(const PfxPass& pass);
// Deletes a stage's GL objects (with a context) and forgets them.
void pfx_stage_release_gl(PfxStage& stage);
// Clears the GL side of the presentation state after the context went away.
void postfx_forget_gl(void);

}  // namespace glr

extern "C" {

typedef char* (*PfxLoader)(const char* spec, void* context, char* error, int32_t error_size);

int32_t pfx_chain_parse(const char* text, const char* name, PfxLoader loader, void* context, glr::PfxChain* out,
                        char* error, int32_t error_size);
int32_t pfx_chain_load_file(const char* path, glr::PfxChain* out, char* error, int32_t error_size);
int32_t pfx_chain_builtin(const char* preset, glr::PfxChain* out, char* error, int32_t error_size);
const char* pfx_builtin_shader(const char* name);
void pfx_chain_free(glr::PfxChain* chain);
int32_t pfx_chain_set_uniform(glr::PfxChain* chain, const char* name, int32_t n, const float* values);
int32_t pfx_stage_load(int32_t stage);
void pfx_mask_wanted_update(void);

void postfx_present(int32_t fresh, int32_t real, int32_t x, int32_t y, int32_t w, int32_t h);
void postfx_note_source(GLuint fbo, GLuint tex, int32_t x, int32_t y, int32_t w, int32_t h, float ref_w, float ref_h);
void postfx_note_center(GLuint fbo, GLuint tex, int32_t x, int32_t y, int32_t w, int32_t h, float ref_w, float ref_h,
                        int32_t left, int32_t total);
// Whether presentation has any post stage to run.
int32_t postfx_active(void);

}  // extern "C"
