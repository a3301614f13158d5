// Post-effect chain text, presets and settings, without a GL context.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

using glr::PfxChain;

// One parse's outcome. The error is an owning string because the text is written into a buffer
// local to parse().
struct Parsed {
    int ok;
    std::string error;
};

// The buffer starts zeroed, so an accepted text gives back an empty error. With the two null
// arguments, shader file names are refused and built-in names are accepted. The caller owns the
// chain and frees it, after a refusal too.
Parsed parse(const std::string& text, PfxChain& chain)
{
    char error[256] = {};
    const int ok = pfx_chain_parse(text.c_str(), "t", nullptr, nullptr, &chain, error, int(sizeof error));
    return {ok, error};
}

// The whole message is compared, so rewording one in the parser means changing the table here.
TEST(PostEffectChain, RefusalsNameTheLineAndTheFault)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "line 0: empty preset"},
        {"\n  # only a comment\n\n", "line 3: empty preset"},
        {"pfx 1\n", "line 1: no passes"},
        {"pfx 2\npass a\n", "line 1: expected 'pfx 1' first"},
        {"\n\npass a\n", "line 3: expected 'pfx 1' first"},
        {"pfx 1\nshader builtin:blur\n", "line 2: 'shader' outside a pass"},
        {"pfx 1\npass a\npass a\n", "line 3: duplicate pass 'a'"},
        {"pfx 1\npass\n", "line 2: pass needs a name"},
        {"pfx 1\npass a\n shader\n", "line 3: shader needs an argument"},
        {"pfx 1\npass a\n shader fxaa.glsl\n", "line 3: built-in presets take built-in shaders only: 'fxaa.glsl'"},
        {"pfx 1\npass a\n shader builtin:nope\n", "line 3: unknown built-in shader 'nope'"},
        {"pfx 1\npass a\n input u_tex\n", "line 3: input <sampler> <source>"},
        {"pfx 1\npass a\n input u_tex previous\n", "line 3: the first pass has no previous"},
        {"pfx 1\npass a\n input u_tex b\npass b\n",
         "line 3: unknown input 'b' (source, mask, depth, history, previous or an earlier pass)"},
        {"pfx 1\npass a\n input a source\n input b source\n input c source\n input d source\n input e source\n",
         "line 7: more than 4 inputs"},
        {"pfx 1\npass a\n scale 0\n", "line 3: scale must be in (0, 4]"},
        {"pfx 1\npass a\n scale 4.5\n", "line 3: scale must be in (0, 4]"},
        {"pfx 1\npass a\n scale\n", "line 3: scale must be in (0, 4]"},
        {"pfx 1\npass a\n format rgb\n", "line 3: format must be rgba8 or rgba16f"},
        {"pfx 1\npass a\n filter cubic\n", "line 3: filter must be linear or nearest"},
        {"pfx 1\npass a\n blend add\n", "line 3: blend must be replace or screen"},
        {"pfx 1\npass a\n generated skip\n", "line 3: generated must be reuse or run"},
        {"pfx 1\npass a\n uniform\n", "line 3: uniform needs a name"},
        {"pfx 1\npass a\n uniform u_x\n", "line 3: uniform 'u_x' needs 1..4 values"},
        {"pfx 1\npass a\n uniform u_x 1 2x\n", "line 3: bad number '2x'"},
        {"pfx 1\npass a\n wobble 3\n", "line 3: unknown directive 'wobble'"},
        {"pfx 1\npass p0\npass p1\npass p2\npass p3\npass p4\npass p5\npass p6\npass p7\npass p8\npass p9\n"
         "pass p10\npass p11\npass p12\npass p13\npass p14\npass p15\npass p16\n",
         "line 18: more than 16 passes"},
        {"pfx 1\npass a\n", "pass 'a' has no shader"},
        {"pfx 1\npass a\n shader builtin:blur\n blend screen\npass b\n shader builtin:blur\n",
         "pass 'a': only the last pass may blend"},
    };
    for (const Case& c : cases) {
        // A new zeroed chain for each case, so that a pass count of 0 below cannot be left over
        // from the case before.
        PfxChain chain{};
        const Parsed p = parse(c.text, chain);
        EXPECT_EQ(p.ok, 0) << c.text;
        EXPECT_EQ(p.error, c.error) << c.text;
        // This holds even when passes were accepted before the fault: the text with seventeen
        // passes is refused at the last one and still leaves none.
        EXPECT_EQ(chain.pass_count, 0);
        pfx_chain_free(&chain);
    }
}

TEST(PostEffectChain, AcceptedTextAndTheLastPassRules)
{
    PfxChain chain{};
    // The text mixes in oddities that the parser tolerates: a word after the version, blank lines,
    // comments after a directive, junk after a scale, a fifth uniform value, a repeated shader and
    // a CRLF ending.
    const Parsed p = parse("pfx 1 extra\n\n  # comment\npass a # trailing\n shader builtin:blur\n scale 0.25abc\n"
                           " format rgba16f\n filter nearest\n uniform u_dir 1 2 3 4 5\n input u_tex source_down\n"
                           "pass b\n shader builtin:fxaa\n shader builtin:blur\n input u_tex previous\n input u_m mask\n"
                           " scale 0.5\n generated reuse\n blend screen\n uniform u_q 1\r\n",
                           chain);
    // These two stop the test on failure, because the lines after them index into both passes.
    ASSERT_EQ(p.ok, 1) << p.error;
    ASSERT_EQ(chain.pass_count, 2);
    const glr::PfxPass& a = chain.passes[0];
    // A scale is read up to the first character that is not part of the number, so 0.25abc is
    // 0.25. A uniform value is stricter: 2x is refused in the table above.
    EXPECT_FLOAT_EQ(a.scale, 0.25f);
    EXPECT_EQ(a.format, 1);
    EXPECT_EQ(a.filter, 1);
    ASSERT_EQ(a.uniform_count, 1);
    // Five values were given. The first four are kept and the fifth is dropped without an error.
    EXPECT_EQ(a.uniforms[0].count, 4);
    EXPECT_FLOAT_EQ(a.uniforms[0].values[3], 4.0f);
    EXPECT_EQ(a.inputs[0].source, glr::kPfxSourceDown);
    const glr::PfxPass& b = chain.passes[1];
    EXPECT_FLOAT_EQ(b.scale, 1.0f) << "the last pass runs at full size";
    EXPECT_EQ(b.generated, 0) << "and always runs";
    EXPECT_EQ(b.blend, 1);
    // An earlier pass is stored as its index: previous, seen from pass 1, is pass 0.
    EXPECT_EQ(b.inputs[0].source, 0);
    // The flags sum up the inputs of the passes. Pass b reads the mask and neither pass reads the
    // depth.
    EXPECT_EQ(chain.wants_mask, 1);
    EXPECT_EQ(chain.wants_depth, 0);
    EXPECT_STREQ(b.shader, pfx_builtin_shader("blur")) << "a later shader replaces the earlier";
    const float v[2] = {7, 8};
    // The uniform is found by name and takes the new count as well as the values, going from one
    // value to two. The reference b sees it because the chain is changed in place.
    EXPECT_EQ(pfx_chain_set_uniform(&chain, "u_q", 2, v), 1);
    EXPECT_EQ(b.uniforms[0].count, 2);
    pfx_chain_free(&chain);

    // The presets, as their table says.
    ASSERT_EQ(pfx_chain_builtin("bloom", &chain, nullptr, 0), 1);
    EXPECT_EQ(chain.pass_count, 8);
    EXPECT_EQ(chain.wants_mask, 1);
    EXPECT_EQ(chain.wants_depth, 0);
    EXPECT_EQ(chain.passes[0].inputs[0].source, glr::kPfxSourceDown);
    EXPECT_EQ(chain.passes[0].generated, 1);
    // Index 7 is the last of the eight passes, the one place where blending is allowed.
    EXPECT_EQ(chain.passes[7].blend, 1);
    EXPECT_STREQ(chain.passes[7].name, "composite");
    // Loaded over the bloom chain with no free in between, as a change of preset would do.
    ASSERT_EQ(pfx_chain_builtin("fxaa_hq", &chain, nullptr, 0), 1);
    EXPECT_FLOAT_EQ(chain.passes[0].uniforms[0].values[0], 1.0f);
    char error[64];
    EXPECT_EQ(pfx_chain_builtin("sepia", &chain, error, int(sizeof error)), 0);
    EXPECT_STREQ(error, "unknown preset 'sepia'");
    pfx_chain_free(&chain);
}

TEST(PostEffectChain, ShaderFilesAreReadBesideTheChainFile)
{
    // The process id in the name keeps test runs at the same time out of each other's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pfx." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub");
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // chain refers to it.
    std::ofstream(dir / "sub" / "tint.glsl") << "void main() { o = vec4(1.0); }\n";
    std::ofstream(dir / "sub" / "chain.pfx") << "pfx 1\npass a\n shader tint.glsl\n";
    std::ofstream(dir / "sub" / "abs.pfx") << "pfx 1\npass a\n shader " << (dir / "sub" / "tint.glsl").string() << "\n";
    std::ofstream(dir / "sub" / "missing.pfx") << "pfx 1\npass a\n shader none.glsl\n";
    PfxChain chain{};
    char error[256] = {};
    ASSERT_EQ(pfx_chain_load_file((dir / "sub" / "chain.pfx").c_str(), &chain, error, int(sizeof error)), 1) << error;
    EXPECT_STREQ(chain.passes[0].shader, "void main() { o = vec4(1.0); }\n");
    ASSERT_EQ(pfx_chain_load_file((dir / "sub" / "abs.pfx").c_str(), &chain, error, int(sizeof error)), 1) << error;
    EXPECT_EQ(pfx_chain_load_file((dir / "sub" / "missing.pfx").c_str(), &chain, error, int(sizeof error)), 0);
    // The message shows the joined path, the chain file's folder plus the shader name, and not the
    // bare name in the chain.
    EXPECT_EQ(std::string(error), "line 3: cannot open '" + (dir / "sub" / "none.glsl").string() + "'");
    // A chain file that is not there leaves no passes of the chain loaded before.
    ASSERT_EQ(pfx_chain_load_file((dir / "sub" / "chain.pfx").c_str(), &chain, error, int(sizeof error)), 1) << error;
    EXPECT_EQ(pfx_chain_load_file((dir / "sub" / "gone.pfx").c_str(), &chain, error, int(sizeof error)), 0);
    EXPECT_EQ(std::string(error), "cannot open '" + (dir / "sub" / "gone.pfx").string() + "'");
    EXPECT_EQ(chain.pass_count, 0);
    // Relative to the current folder when the chain file has none.
    const auto cwd = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is put back below. The load in
    // between uses EXPECT and not ASSERT, so that a failure still reaches that line.
    std::filesystem::current_path(dir / "sub");
    EXPECT_EQ(pfx_chain_load_file("chain.pfx", &chain, error, int(sizeof error)), 1) << error;
    std::filesystem::current_path(cwd);
    // Exactly 1 MiB is read; one byte more is refused.
    std::ofstream(dir / "big.glsl") << std::string(1 << 20, ' ');
    std::ofstream(dir / "bigger.glsl") << std::string((1 << 20) + 1, ' ');
    std::ofstream(dir / "size.pfx") << "pfx 1\npass a\n shader big.glsl\npass b\n shader bigger.glsl\n";
    EXPECT_EQ(pfx_chain_load_file((dir / "size.pfx").c_str(), &chain, error, int(sizeof error)), 0);
    EXPECT_EQ(std::string(error), "line 5: '" + (dir / "bigger.glsl").string() + "' too large");
    pfx_chain_free(&chain);
    std::filesystem::remove_all(dir);
}

// These settings are global to the process, so the test resets what it relies on first and sets
// the modes back as it goes.
TEST(PostEffectSettings, RangesLiveUniformsAndTheDebugText)
{
    ::unsetenv("PSX_BLOOM");
    gl_renderer_post_uniforms_reset();  // as a new session starts
    EXPECT_EQ(gl_renderer_set_post_aa(3), 1);
    // Mode 3 is out of range and is not kept: the mode reads 0.
    EXPECT_EQ(gl_renderer_post_aa(), 0);
    gl_renderer_set_post_aa(2);
    EXPECT_EQ(gl_renderer_post_aa(), 2);
    gl_renderer_set_post_aa(0);
    gl_renderer_set_bloom(5.0f);
    // Bloom is clamped to 0..2, so 5 becomes 2 and -1 becomes 0.
    EXPECT_FLOAT_EQ(gl_renderer_get_bloom(), 2.0f);
    gl_renderer_set_bloom(-1.0f);
    EXPECT_FLOAT_EQ(gl_renderer_get_bloom(), 0.0f);
    GlBloomDebug d{};
    gl_renderer_bloom_debug(0, &d, 0.5f, 0.7f);
    EXPECT_FLOAT_EQ(d.strength, 0.5f);
    EXPECT_FLOAT_EQ(d.threshold, 0.7f);
    gl_renderer_bloom_debug(0, nullptr, 0.0f, 0.0f);

    // Names of 31 characters are the longest taken. The one of 32 is dropped, as is a value that
    // is not a number (0/0 below).
    const std::string name31(31, 'n'), name32(32, 'n');
    psx_host_set_post_uniform(name31.c_str(), 1, 2, 3, 4);
    psx_host_set_post_uniform(name32.c_str(), 1, 2, 3, 4);
    psx_host_set_post_uniform("u_nan", 0.0f / 0.0f, 0, 0, 0);
    // The table holds sixteen names and name31 already has one place, so u_0 to u_14 fill the
    // other fifteen and u_15 to u_19 are dropped.
    for (int i = 0; i < 20; ++i) psx_host_set_post_uniform(("u_" + std::to_string(i)).c_str(), float(i), 0, 0, 0.5f);
    // The table is full by now, but an update needs no new place.
    psx_host_set_post_uniform("u_0", 9, 0, 0, 0);  // an existing name is updated
    char buf[4096];
    const int n = gl_renderer_post_shader_debug(buf, sizeof buf);
    const std::string json(buf, size_t(n));
    // Finding the text at position 0 is a prefix test. With u_0 directly after name31, it also
    // shows that the 32-character name and u_nan took no place between them.
    EXPECT_EQ(json.rfind("\"path\":\"\",\"status\":\"\",\"uniforms\":{\"" + name31 + "\":[1,2,3,4],\"u_0\":[9,0,0,0],", 0),
              0u)
        << json;
    EXPECT_NE(json.find("\"u_14\":[14,0,0,0.5]}"), std::string::npos) << json;
    EXPECT_EQ(json.find("u_15"), std::string::npos) << "sixteen names at most";
    EXPECT_EQ(json.find("u_nan"), std::string::npos);
    // A buffer that is too small gets an empty string and a length of 0, not JSON cut off in the
    // middle.
    EXPECT_EQ(gl_renderer_post_shader_debug(buf, 16), 0);
    EXPECT_STREQ(buf, "");
}

// A player's chain that reads the mask or the depth map turns on the marking
// and the depth flag; clearing the path turns them off. A path that cannot be
// read leaves the chain unloaded and says why in the debug text, quoted.
TEST(PostEffectSettings, TheUserChainDecidesTheMaskAndDepthFlags)
{
    ::unsetenv("PSX_POST_SHADER");
    ::unsetenv("PSX_BLOOM");
    // Bloom and anti-aliasing are off so that the flags come from the player's chain alone: the
    // bloom preset wants the mask too.
    gl_renderer_set_bloom(0.0f);
    gl_renderer_set_post_aa(0);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pfxf." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "mask.pfx") << "pfx 1\npass a\n shader builtin:blur\n input u_m mask\n";
    std::ofstream(dir / "depth.pfx") << "pfx 1\npass a\n shader builtin:blur\n input u_d depth\n";
    gl_renderer_set_post_shader((dir / "mask.pfx").c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 1);
    EXPECT_EQ(glr::s_bcls_on, 1);
    EXPECT_EQ(glr::s_pfx_depth_on, 0);
    // The new chain replaces the old one directly, so the mask flag has to fall in the same call
    // that raises the depth flag.
    gl_renderer_set_post_shader((dir / "depth.pfx").c_str());
    EXPECT_EQ(glr::s_bcls_on, 0);
    EXPECT_EQ(glr::s_pfx_depth_on, 1);
    gl_renderer_set_post_shader(nullptr);
    EXPECT_EQ(glr::s_pfx_depth_on, 0);

    // The file name holds a quote and a backslash, the two characters that would break the JSON
    // string if written as they are. The file is never created, so loading it fails.
    const std::string bad = (dir / "a\"b\\c.pfx").string();
    gl_renderer_set_post_shader(bad.c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 0);
    char buf[4096];
    ASSERT_GT(gl_renderer_post_shader_debug(buf, sizeof buf), 0);
    // Each of the two gets a backslash in front. The path is expected twice, as the path itself
    // and inside the status message.
    const std::string quoted = dir.string() + "/a\\\"b\\\\c.pfx";
    EXPECT_EQ(std::string(buf).rfind("\"path\":\"" + quoted + "\",\"status\":\"not loaded: cannot open '" + quoted + "'\",", 0), 0u)
        << buf;
    gl_renderer_set_post_shader(nullptr);
    ASSERT_GT(gl_renderer_post_shader_debug(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf).rfind("\"path\":\"\",\"status\":\"\",", 0), 0u) << "no chain, no status: " << buf;
    std::filesystem::remove_all(dir);
}

// Every pass of the built-in presets, with the declarations put in front of
// it, is a valid GLSL 3.30 fragment shader to the reference compiler.
TEST(PostEffectChain, BuiltInShadersPassTheReferenceCompiler)
{
    // The shell returns non-zero when the tool cannot be found, and the test is then skipped, not
    // failed.
    if (std::system("glslangValidator -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "glslangValidator is not installed";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pfxv." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* preset : {"bloom", "fxaa", "fxaa_hq"}) {
        PfxChain chain{};
        ASSERT_EQ(pfx_chain_builtin(preset, &chain, nullptr, 0), 1) << preset;
        for (int i = 0; i < chain.pass_count; ++i) {
            // The .frag ending tells the compiler which shader stage to check. The preset in the
            // name keeps passes of the same name in different presets apart.
            const std::filesystem::path file = dir / (std::string(preset) + "_" + chain.passes[i].name + ".frag");
            std::ofstream(file) << glr::pfx_pass_source(chain.passes[i]);
            const std::string command = "glslangValidator '" + file.string() + "' > '" + file.string() + ".log' 2>&1";
            std::string log;
            // The log is read when the compiler refuses the shader, so comparing it with an empty
            // string prints the compiler's own messages on failure. Output from a successful run
            // is ignored.
            if (std::system(command.c_str()) != 0) {
                std::ifstream in(file.string() + ".log");
                log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            EXPECT_EQ(log, "") << preset << " pass " << chain.passes[i].name;
        }
        pfx_chain_free(&chain);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
