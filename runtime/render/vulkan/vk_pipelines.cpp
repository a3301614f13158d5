// Graphics pipelines chosen by (program kind, blend, stencil mode, colour
// written), made on first use and cached; the shader modules and the pack
// compute pipeline.
#include "runtime/render/vulkan/vk_internal.h"

#include <cstddef>

#include "runtime/render/vulkan/spv_blit_frag.h"
#include "runtime/render/vulkan/spv_blit_vert.h"
#include "runtime/render/vulkan/spv_geo_frag.h"
#include "runtime/render/vulkan/spv_geo_tex_frag.h"
#include "runtime/render/vulkan/spv_geo_tex_vert.h"
#include "runtime/render/vulkan/spv_geo_vert.h"
#include "runtime/render/vulkan/spv_pack_comp.h"

namespace vkr {

namespace {

// Console blend modes: 0 B/2 + F/2, 1 B + F, 2 B - F, 3 B + F/4 (index = mode + 1).
struct Blend {
    // Vulkan multiplies the fragment's colour F by src and the stored colour B by dst, then
    // combines the two with op. The constant goes into all four blend constants, so a
    // CONSTANT_ALPHA factor equals it.
    VkBlendFactor src, dst;
    VkBlendOp op;
    float constant;
};
// Entry 0 is plain overwriting, used with blending off. With B = 0.4 and F = 0.2 the other four
// give 0.3, 0.6, 0.2 and 0.45; REVERSE_SUBTRACT is what makes the third B - F instead of F - B.
constexpr Blend kBlends[5] = {
    {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0.0f},
    {VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_OP_ADD, 0.5f},
    {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, 1.0f},
    {VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT, 1.0f},
    {VK_BLEND_FACTOR_CONSTANT_ALPHA, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_ADD, 0.25f},
};

// Builds one pipeline for g_ctx.rpass from the modules and layouts already in g_ctx, so those must
// exist first. blend indexes kBlends directly and must be 0 to 4. The result is null on failure,
// and get_pipeline owns the caching.
VkPipeline create_pipeline(int kind, int blend, int stencil_mode, int stencil_only)
{
    VkShaderModule vs = kind == PIPE_GEO ? g_ctx.mod_geo_v : kind == PIPE_TEX ? g_ctx.mod_tex_v : g_ctx.mod_blit_v;
    VkShaderModule fs = kind == PIPE_GEO ? g_ctx.mod_geo_f : kind == PIPE_TEX ? g_ctx.mod_tex_f : g_ctx.mod_blit_f;
    VkPipelineLayout layout = kind == PIPE_GEO ? g_ctx.pl_geo : kind == PIPE_TEX ? g_ctx.pl_tex : g_ctx.pl_blit;
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = i ? fs : vs;
        stages[i].pName = "main";
    }
    // The strides and the offsets below must match the vertex layout written into the buffers: 8 +
    // 16 = 24 bytes for geometry, and a last float at 72 ending at 76 for textured vertices.
    VkVertexInputBindingDescription binding{0, kind == PIPE_GEO ? kGeoStride : kTexStride,
                                            VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription geo_attrs[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                            {1, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 8}};
    const VkVertexInputAttributeDescription tex_attrs[9] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, 0},         {1, 0, VK_FORMAT_R32G32_SFLOAT, 8},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16},  {3, 0, VK_FORMAT_R32G32_SFLOAT, 32},
        {4, 0, VK_FORMAT_R32G32_SFLOAT, 40},        {5, 0, VK_FORMAT_R32_SFLOAT, 48},
        {6, 0, VK_FORMAT_R32_SFLOAT, 52},           {7, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 56},
        {8, 0, VK_FORMAT_R32_SFLOAT, 72}};
    VkPipelineVertexInputStateCreateInfo vin{};
    vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // The blit program reads no vertex attributes, so its draws need no vertex buffer bound.
    if (kind != PIPE_BLIT) {
        vin.vertexBindingDescriptionCount = 1;
        vin.pVertexBindingDescriptions = &binding;
        vin.vertexAttributeDescriptionCount = kind == PIPE_GEO ? 2 : 9;
        vin.pVertexAttributeDescriptions = kind == PIPE_GEO ? geo_attrs : tex_attrs;
    }
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding order of a triangle does not matter.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkStencilOpState st{};
    st.failOp = st.depthFailOp = VK_STENCIL_OP_KEEP;
    // The stencil's lowest bit stands for the mask bit of each pixel. Mode 0 draws everywhere and
    // writes the reference; mode 1 draws where the bit equals the reference and leaves it; mode 2
    // draws there too and flips it, so with reference 0 a drawn pixel goes from 0 to 1 and rejects
    // later checked draws.
    st.passOp = stencil_mode == 0 ? VK_STENCIL_OP_REPLACE : stencil_mode == 1 ? VK_STENCIL_OP_KEEP : VK_STENCIL_OP_INVERT;
    st.compareOp = stencil_mode == 0 ? VK_COMPARE_OP_ALWAYS : VK_COMPARE_OP_EQUAL;
    st.compareMask = st.writeMask = 1;
    VkPipelineDepthStencilStateCreateInfo dss{};
    dss.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    dss.stencilTestEnable = VK_TRUE;
    dss.front = dss.back = st;
    const Blend& b = kBlends[blend];
    VkPipelineColorBlendAttachmentState cba{};
    cba.blendEnable = blend ? VK_TRUE : VK_FALSE;
    cba.srcColorBlendFactor = b.src;
    cba.dstColorBlendFactor = b.dst;
    cba.colorBlendOp = b.op;
    // Alpha is always the fragment's mask bit.
    cba.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    cba.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    cba.alphaBlendOp = VK_BLEND_OP_ADD;
    // A stencil-only pipeline runs the same test and stencil update but leaves the colour and
    // alpha untouched.
    cba.colorWriteMask = stencil_only ? 0
                                      : VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                                            VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &cba;
    for (float& c : cb.blendConstants) c = b.constant;
    // These three are not baked in, so each command buffer must set the viewport, scissor and
    // stencil reference before drawing with the pipeline.
    const VkDynamicState dyn[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    ds.dynamicStateCount = 3;
    ds.pDynamicStates = dyn;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vin;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &dss;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &ds;
    ci.layout = layout;
    ci.renderPass = g_ctx.rpass;
    VkPipeline p = VK_NULL_HANDLE;
    if (p_vkCreateGraphicsPipelines(g_ctx.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &p) != VK_SUCCESS) {
        say("graphics pipeline create failed");
        return VK_NULL_HANDLE;
    }
    return p;
}

}  // namespace

// bytes is the size in bytes, not in words, which is why callers pass sizeof of the whole array.
// Returns null on failure and leaves the message to the caller.
VkShaderModule shader_module(const uint32_t* code, size_t bytes)
{
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = bytes;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (p_vkCreateShaderModule(g_ctx.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

// Needs g_ctx.pl_pack to exist. Returns 1 on success and 0 on failure; the modules made before a
// failure stay in g_ctx, where destroy_pipelines finds them.
int create_shader_modules()
{
    g_ctx.mod_geo_v = shader_module(spv_geo_vert, sizeof spv_geo_vert);
    g_ctx.mod_geo_f = shader_module(spv_geo_frag, sizeof spv_geo_frag);
    g_ctx.mod_tex_v = shader_module(spv_geo_tex_vert, sizeof spv_geo_tex_vert);
    g_ctx.mod_tex_f = shader_module(spv_geo_tex_frag, sizeof spv_geo_tex_frag);
    g_ctx.mod_blit_v = shader_module(spv_blit_vert, sizeof spv_blit_vert);
    g_ctx.mod_blit_f = shader_module(spv_blit_frag, sizeof spv_blit_frag);
    if (!g_ctx.mod_geo_v || !g_ctx.mod_geo_f || !g_ctx.mod_tex_v || !g_ctx.mod_tex_f || !g_ctx.mod_blit_v ||
        !g_ctx.mod_blit_f) {
        say("shader module failed");
        return 0;
    }
    VkShaderModule pack = shader_module(spv_pack_comp, sizeof spv_pack_comp);
    if (!pack) {
        say("pack module failed");
        return 0;
    }
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = pack;
    ci.stage.pName = "main";
    ci.layout = g_ctx.pl_pack;
    const VkResult r = p_vkCreateComputePipelines(g_ctx.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &g_ctx.pipe_pack);
    // A module is no longer needed once its pipeline has been created, so it goes on success and
    // failure alike.
    p_vkDestroyShaderModule(g_ctx.dev, pack, nullptr);
    if (r != VK_SUCCESS) {
        g_ctx.pipe_pack = VK_NULL_HANDLE;
        say("pack pipeline failed");
        return 0;
    }
    return 1;
}

VkPipeline get_pipeline(int kind, int blend, int stencil_mode, int stencil_only)
{
    // Each kind has 60 slots, of which blend 0 to 4 and stencil mode 0 to 2 reach the first 30.
    // PIPE_TEX with blend 2, stencil mode 1 and colour written gives 60 + 12 + 2 + 0 = 74. The
    // range check covers the sum, not the single arguments.
    const int index = kind * 60 + blend * 6 + stencil_mode * 2 + (stencil_only ? 1 : 0);
    if (index < 0 || index >= kPipeCache) return VK_NULL_HANDLE;
    // A failed creation leaves the slot null, so the next request for the same state tries again.
    if (!g_ctx.pipe_cache[index]) g_ctx.pipe_cache[index] = create_pipeline(kind, blend, stencil_mode, stencil_only);
    return g_ctx.pipe_cache[index];
}

// Without the check the stencil is simply overwritten (0); with it, drawing either keeps the bit
// (1) or sets it by inversion (2).
int stencil_mode_of(int check, int set) { return !check ? 0 : (set ? 2 : 1); }
// Mode 0 writes this reference, so it carries the new mask bit. With the check on it is 0, the
// value an unmasked pixel must have to pass.
int stencil_ref_of(int check, int set) { return !check ? (set ? 1 : 0) : 0; }

// Half a scaled pixel less 1/64, in unscaled VRAM units: 0.484375 at scale 1 and 0.109375 at scale
// 4.
float bias() { return 0.5f / float(g_ds.scale) - 1.0f / 64.0f; }

void destroy_pipelines()
{
    VkDevice d = g_ctx.dev;
    // Iterating by reference lets each slot be emptied, so get_pipeline builds anew instead of
    // returning a destroyed handle.
    for (VkPipeline& p : g_ctx.pipe_cache) {
        if (p) p_vkDestroyPipeline(d, p, nullptr);
        p = VK_NULL_HANDLE;
    }
    if (g_ctx.pipe_pack) p_vkDestroyPipeline(d, g_ctx.pipe_pack, nullptr);
    for (VkShaderModule m : {g_ctx.mod_geo_v, g_ctx.mod_geo_f, g_ctx.mod_tex_v, g_ctx.mod_tex_f, g_ctx.mod_blit_v,
                             g_ctx.mod_blit_f})
        if (m) p_vkDestroyShaderModule(d, m, nullptr);
    for (VkPipelineLayout l : {g_ctx.pl_geo, g_ctx.pl_tex, g_ctx.pl_blit, g_ctx.pl_pack})
        if (l) p_vkDestroyPipelineLayout(d, l, nullptr);
}

}  // namespace vkr
