/*
 * Names the OpenGL functions the renderer uses in three macro lists and turns those lists into one
 * table of typed function pointers. Each entry pairs a pointer type from glcorearb.h with the GL
 * name minus its prefix, so the same line can declare a member and produce the string to look up.
 * A required or base name that is not found makes gl_api_load fail, while an optional one just
 * stays null. gl_api_load has to succeed before anything is called through gl, and gl_api_clear
 * takes the table back to its empty state.
 */
#pragma once
// The GL entry points the renderer calls, loaded by name at context creation.
// Calls read like GL: gl.BindTexture(...) is glBindTexture.
#include <GL/glcorearb.h>

// The entry points initialisation cannot do without.
#define GL_REQUIRED_ENTRY_POINTS(X)                                      \
    X(PFNGLCREATESHADERPROC, CreateShader)                               \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                               \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                             \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                                 \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                       \
    X(PFNGLDELETESHADERPROC, DeleteShader)                               \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                             \
    X(PFNGLATTACHSHADERPROC, AttachShader)                               \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                                 \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                               \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                     \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                                   \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                   \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                                     \
    X(PFNGLUNIFORM1FPROC, Uniform1f)                                     \
    X(PFNGLUNIFORM2IPROC, Uniform2i)                                     \
    X(PFNGLUNIFORM4IPROC, Uniform4i)                                     \
    X(PFNGLUNIFORM2FPROC, Uniform2f)                                     \
    X(PFNGLUNIFORM4FPROC, Uniform4f)                                     \
    X(PFNGLUNIFORM3FPROC, Uniform3f)                                     \
    X(PFNGLUNIFORM4FVPROC, Uniform4fv)                                   \
    X(PFNGLBLENDCOLORPROC, BlendColor)                                   \
    X(PFNGLBLENDFUNCSEPARATEPROC, BlendFuncSeparate)                     \
    X(PFNGLBLENDEQUATIONSEPARATEPROC, BlendEquationSeparate)             \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                         \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                         \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                             \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                                   \
    X(PFNGLGENERATEMIPMAPPROC, GenerateMipmap)                           \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                             \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                   \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                                   \
    X(PFNGLBUFFERDATAPROC, BufferData)                                   \
    X(PFNGLVERTEXATTRIBPOINTERPROC, VertexAttribPointer)                 \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)         \
    X(PFNGLBINDFRAGDATALOCATIONINDEXEDPROC, BindFragDataLocationIndexed) \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                         \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                         \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                   \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)               \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)           \
    X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                         \
    X(PFNGLGENRENDERBUFFERSPROC, GenRenderbuffers)                       \
    X(PFNGLDELETERENDERBUFFERSPROC, DeleteRenderbuffers)                 \
    X(PFNGLBINDRENDERBUFFERPROC, BindRenderbuffer)                       \
    X(PFNGLRENDERBUFFERSTORAGEPROC, RenderbufferStorage)                 \
    X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, FramebufferRenderbuffer)

// The GL 1.x core every context has; loaded and checked the same way.
#define GL_BASE_ENTRY_POINTS(X)                \
    X(PFNGLGETSTRINGPROC, GetString)           \
    X(PFNGLGETINTEGERVPROC, GetIntegerv)       \
    X(PFNGLGETERRORPROC, GetError)             \
    X(PFNGLENABLEPROC, Enable)                 \
    X(PFNGLDISABLEPROC, Disable)               \
    X(PFNGLVIEWPORTPROC, Viewport)             \
    X(PFNGLSCISSORPROC, Scissor)               \
    X(PFNGLCLEARPROC, Clear)                   \
    X(PFNGLCLEARCOLORPROC, ClearColor)         \
    X(PFNGLCLEARSTENCILPROC, ClearStencil)     \
    X(PFNGLCLEARDEPTHPROC, ClearDepth)         \
    X(PFNGLCOLORMASKPROC, ColorMask)           \
    X(PFNGLDEPTHFUNCPROC, DepthFunc)           \
    X(PFNGLISENABLEDPROC, IsEnabled)           \
    X(PFNGLSTENCILFUNCPROC, StencilFunc)       \
    X(PFNGLSTENCILOPPROC, StencilOp)           \
    X(PFNGLSTENCILMASKPROC, StencilMask)       \
    X(PFNGLDEPTHMASKPROC, DepthMask)           \
    X(PFNGLGENTEXTURESPROC, GenTextures)       \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures) \
    X(PFNGLBINDTEXTUREPROC, BindTexture)       \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D)         \
    X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)   \
    X(PFNGLCOPYTEXSUBIMAGE2DPROC, CopyTexSubImage2D) \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri)   \
    X(PFNGLGETTEXLEVELPARAMETERIVPROC, GetTexLevelParameteriv) \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)       \
    X(PFNGLREADPIXELSPROC, ReadPixels)         \
    X(PFNGLDRAWARRAYSPROC, DrawArrays)         \
    X(PFNGLFINISHPROC, Finish)                 \
    X(PFNGLFLUSHPROC, Flush)                   \
    X(PFNGLLINEWIDTHPROC, LineWidth)           \
    X(PFNGLREADBUFFERPROC, ReadBuffer)

// Entry points callers test before use.
#define GL_OPTIONAL_ENTRY_POINTS(X)                      \
    X(PFNGLGENQUERIESPROC, GenQueries)                   \
    X(PFNGLDELETEQUERIESPROC, DeleteQueries)             \
    X(PFNGLBEGINQUERYPROC, BeginQuery)                   \
    X(PFNGLENDQUERYPROC, EndQuery)                       \
    X(PFNGLGETQUERYOBJECTUI64VPROC, GetQueryObjectui64v) \
    X(PFNGLGETQUERYOBJECTIVPROC, GetQueryObjectiv)       \
    X(PFNGLQUERYCOUNTERPROC, QueryCounter)               \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)             \
    X(PFNGLMAPBUFFERPROC, MapBuffer)                     \
    X(PFNGLUNMAPBUFFERPROC, UnmapBuffer)                 \
    X(PFNGLFENCESYNCPROC, FenceSync)                     \
    X(PFNGLWAITSYNCPROC, WaitSync)                       \
    X(PFNGLDELETESYNCPROC, DeleteSync)                   \
    X(PFNGLGETTEXPARAMETERIVPROC, GetTexParameteriv)

// Holds one pointer for each listed entry point. The loader walks the same three lists, so adding
// a line to a list both declares the function here and loads it. A name may appear in only one
// list, because a second entry would declare the member twice. The struct owns nothing and copies
// as plain pointers, which lets gl_api_load build a local table and assign it to gl in one step.
struct GlApi {
// X(PFNGLCLEARPROC, Clear) becomes PFNGLCLEARPROC Clear = nullptr. The initialiser matters:
// GlApi{} is how the table is emptied, and a null pointer is how an absent function is recognised.
#define GL_API_MEMBER(type, name) type name = nullptr;
    // Once expanded, members from the three lists look alike, so the type does not show which ones
    // may be null. After a successful load that is possible only for names in the optional list,
    // such as MapBuffer or DeleteProgram; test those before the call.
    GL_REQUIRED_ENTRY_POINTS(GL_API_MEMBER)
    GL_BASE_ENTRY_POINTS(GL_API_MEMBER)
    GL_OPTIONAL_ENTRY_POINTS(GL_API_MEMBER)
#undef GL_API_MEMBER
};

// The one table shared by the whole program. It holds whatever the last gl_api_load found, with no
// link to a particular context and no locking. Calling through a null member is undefined
// behaviour, so no GL call may come before a successful load or after a clear.
extern GlApi gl;

// Resolves a GL entry point by its name ("glClear"), null when missing.
using GlProcLoader = void* (*)(void* user, const char* name);

// Fills the table; returns null when complete, else the name of the first
// required or base entry point the loader did not find (the table is then cleared).
const char* gl_api_load(GlProcLoader loader, void* user);
// Sets every pointer back to null. It deletes no GL objects, so cleanup that goes through the
// table, such as gl.DeleteTextures, has to run first.
void gl_api_clear();
