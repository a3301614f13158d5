#pragma once
// Frame-generation primitive lists and the camera fit between two of them:
// vertices sharing a source identity are paired, a rigid camera motion is
// found by random sampling, implausible motions are refused with a reason,
// and every vertex of the second list is classified. Then placement of the
// primitives at an in-between fraction and matching of flat HUD elements.
// Plain computation; no OpenGL.
#include <cstdint>

extern "C" {

struct FgPrim {
    int32_t cmd;
    uint32_t hash;
    uint32_t view_key;
    float area[4];
    uint32_t src[3];
    float sx[3], sy[3];
    float p[3][3];
    float h[3];
    float pz[3];
};

struct FgPrimList {
    FgPrim* items;
    uint32_t count, capacity;
};

struct FgCamParams {
    int32_t iterations;
    float tolerance;
    float min_inlier_share;
    int32_t min_pairs;
    float max_turn;
    float max_move;
    float object_motion;
    int32_t accept_partial;
    int32_t mode;
};

struct FgCamView {
    uint32_t key, unique, pairs, inliers;
    int32_t fitted;
    float area[4];
    double q[4];  // w, x, y, z with w >= 0
    double t[3];
    const char* reason;
};

struct FgCamFit {
    int32_t ok, mode;
    const char* reason;
    uint32_t views, prims;
    uint32_t by_camera, as_object, from_neighbours, unchanged;
    uint32_t clamped, guessed;
    FgCamView view[4];
};

enum FgVertState : uint8_t { FG_UNCHANGED = 0, FG_CAMERA = 1, FG_OBJECT = 2, FG_NEIGHBOUR = 3 };

struct FgVert {
    uint8_t state;
    int8_t view;
    uint8_t matched;
    float first[3];
    float seen[2];  // where the first list drew a matched vertex on the screen
};

void fg_prims_reset(FgPrimList* list);
void fg_prims_free(FgPrimList* list);
int32_t fg_prims_add(FgPrimList* list, const FgPrim* prim);
uint32_t fg_hash(uint32_t seed, const uint32_t* words, uint32_t n);

void fg_cam_defaults(FgCamParams* params);
int32_t fg_cam_fit(const FgPrimList* first, const FgPrimList* second, const FgCamParams* params, FgCamFit* fit,
                   FgVert* verts);
int32_t fg_view_affine(const FgCamFit* fit, int32_t view, float m[9], float t[3], double x);
int32_t fg_view_affine_older(const FgCamFit* fit, int32_t view, float m[9], float t[3], double x);

// Placed screen positions (three per primitive) at fraction x of the way from
// the fit's first list to its second; margins (four per view) may be null.
void fg_cam_place(const FgPrimList* list, FgCamFit* fit, const FgVert* verts, float* xs, float* ys,
                  float* margins, double x);
void fg_hud_lerp(const FgPrimList* a, const FgPrimList* b, float* xs, float* ys, double fraction,
                 float max_move);
void fg_hud_match(const FgPrimList* a, const FgPrimList* b, uint8_t* flags, float max_move);

}  // extern "C"
