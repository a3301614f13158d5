// The HD texture session: opening a pack folder (layout detection, pack
// creation, preload, tracking carried over on reload), the switches, the
// diagnostics and the renderer seam.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "runtime/gpu/gpu_services.h"
#include "runtime/textures/gpu_hd_textures_internal.h"

namespace fs = std::filesystem;

namespace hd_session {

namespace {

constexpr const char* kBeetleFolderSuffix = "-texture-replacements";
constexpr const char* kReplacementsFolder = "replacements";
constexpr const char* kDumpsFolder = "dumps";

void write_message(char* message, size_t size, const char* text)
{
    if (message && size > 0) std::snprintf(message, size, "%s", text);
}

// The error code overload keeps a failing status call from throwing. A file that exists but can't
// be examined has an unknown type and counts as present.
bool path_exists(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

bool ends_with(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    // The length test comes first, since the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Accepts Hashes.ini in the folder or its parent, or a folder name such as
// game-texture-replacements, so either the pack or a folder directly inside it can be chosen.
bool looks_like_beetle(const fs::path& root)
{
    return path_exists(root / "Hashes.ini") || path_exists(root.parent_path() / "Hashes.ini") ||
           ends_with(root.filename().string(), kBeetleFolderSuffix);
}

// The pack's own folders are made only inside the folder the player chose:
// a missing pack folder is an error, not something to create.
bool make_pack_folders(const fs::path& pack, std::string& error)
{
    std::error_code ec;
    if (!fs::is_directory(pack, ec)) {
        error = "Texture-pack folder does not exist: " + pack.string();
        return false;
    }
    for (const char* name : {kReplacementsFolder, kDumpsFolder}) {
        // A folder that is already there is not an error for create_directory, so opening the same
        // pack again passes.
        fs::create_directory(pack / name, ec);
        if (ec) {
            error = (pack / name).string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// The renderer is switched off and its cache emptied before the session goes away. The new
// generation tells holders of the old number that the session has changed.
void switch_off()
{
    Module& m = module();
    renderer_set_mode(0);
    renderer_clear_cache();
    m.session.reset();
    ++m.generation;
}

void preload(Session& s)
{
    const auto start = std::chrono::steady_clock::now();
    TexturePreloadStats duck{}, beetle{};
    const int duck_result = duck_texture_pack_preload(s.duck, kPreloadBudget, 4, &duck);
    // Counts as complete from the start, so that having no beetle pack doesn't turn the report
    // into a partial one.
    int beetle_result = 1;
    if (s.beetle) {
        // Both packs share one budget. The duck pack loads first and the other gets what is left,
        // with 0 instead of a wrapped value if the first went over.
        const uint64_t budget = duck.bytes > kPreloadBudget ? 0 : kPreloadBudget - duck.bytes;
        beetle_result = hd_texture_pack_preload(s.beetle, budget, 4, &beetle);
    }
    const bool error = duck_result < 0 || beetle_result < 0;
    // Stays quiet when there was nothing to load, but an error is still reported.
    if (duck.images + beetle.images <= 0 && !error) return;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const char* suffix = error ? " (preload error)" : (duck_result == 1 && beetle_result == 1) ? " (complete)" : " (partial)";
    std::printf("lumivane: texture pack: preloaded %d/%d images (%.1f MiB) in %lld ms%s; %d over the %u MiB preload "
                "cap, %d failed (%d worker errors); the rest decode on demand\n",
                duck.loaded + beetle.loaded, duck.images + beetle.images,
                double(duck.bytes + beetle.bytes) / 1048576.0, ms, suffix, duck.over_cap + beetle.over_cap, 512u,
                duck.failed + beetle.failed, duck.worker_errors + beetle.worker_errors);
}

// Moves the old session's upload tracking into the new one; false with the message.
bool carry_tracking(Session& old_s, Session& s, const char** error)
{
    // Copies from the old pack without closing it. If a later step fails, configure drops the new
    // session and the old one goes on. The error text is a string literal, so the caller has
    // nothing to free.
    if (duck_texture_pack_copy_tracking(s.duck, old_s.duck) != 1) {
        *error = "Could not preserve texture-upload tracking during reload.";
        return false;
    }
    if (old_s.beetle && s.beetle) {
        uint8_t* state = nullptr;
        size_t size = 0;
        if (hd_texture_pack_tracking_state_save(old_s.beetle, &state, &size) != 1) {
            *error = "Could not save Beetle texture-upload tracking during reload.";
            return false;
        }
        const int loaded = hd_texture_pack_tracking_state_load(s.beetle, state, size);
        // The saved state belongs to this function. It is freed before the result is tested, so
        // both outcomes release it.
        std::free(state);
        if (loaded != 1) {
            *error = "Could not restore Beetle texture-upload tracking during reload.";
            return false;
        }
        s.restage_rects = old_s.restage_rects;
    }
    return true;
}

// Builds the new session completely before replacing the current one, so a return of 0 leaves the
// old session in place. The caller gets the reason in message.
int32_t configure(const char* root, int32_t replace, int32_t dump, char* message, size_t message_size)
{
    Module& m = module();
    // A renderer thread may be drawing with the session being replaced.
    renderer_take_context("hd_configure");
    // No folder with both switches off means close the session. With either switch on, a folder is
    // needed and the current session stays.
    if (!root || !*root) {
        if (!replace && !dump) {
            switch_off();
            return 1;
        }
        write_message(message, message_size, "Select an external texture-pack directory.");
        return 0;
    }
    // Owned locally until the very end, so an early return discards it and leaves m.session alone.
    auto s = std::make_unique<Session>();
    s->root = root;
    s->replace = replace != 0;
    s->dump = dump != 0;

    const fs::path root_path(s->root);
    bool beetle = looks_like_beetle(root_path);
    if (beetle) {
        // The folder clearly has this layout, so a failure here is final and its message goes to
        // the caller.
        if (!hd_texture_pack_create(root, &s->beetle, message, message_size)) return 0;
    } else {
        char ignored[256];
        // No sign of the layout, but the folder is still tried. A failure is expected, so its
        // message is thrown away and the returned handle decides.
        hd_texture_pack_create(root, &s->beetle, ignored, sizeof ignored);
        beetle = s->beetle != nullptr;
    }
    if (!beetle) {
        // The player may choose the replacements folder itself. For mypack/replacements the pack
        // is mypack, and the dumps folder is made there.
        const fs::path pack =
            root_path.filename() == kReplacementsFolder ? root_path.parent_path() : root_path;
        std::string error;
        if (!make_pack_folders(pack, error)) {
            write_message(message, message_size, error.c_str());
            return 0;
        }
    }
    // Created for both layouts, which is why the rest of the code uses s->duck without testing it,
    // unlike s->beetle.
    if (!duck_texture_pack_create(root, &s->duck, message, message_size)) return 0;
    // The old session is still open here, so during a reload the images of both can be in memory
    // at once.
    if (s->replace) preload(*s);

    if (Session* old_s = m.session.get()) {
        renderer_clear_cache();
        char flush[256] = "";
        // Dumps still waiting in the old session would be lost with it, so they are written first.
        // If that fails, the old session stays and keeps the error for the diagnostics.
        if (duck_texture_pack_flush_dumps(old_s->duck, flush, sizeof flush) < 0) {
            old_s->last_error = flush;
            write_message(message, message_size, flush);
            return 0;
        }
        // Tracking is worth keeping only for the same pack, and only if the old session was in
        // use. The roots are compared as text, so another spelling of the same folder starts
        // afresh.
        if ((old_s->replace || old_s->dump) && old_s->root == s->root) {
            const char* error = nullptr;
            if (!carry_tracking(*old_s, *s, &error)) {
                write_message(message, message_size, error);
                return 0;
            }
        }
    }

    // Dumping needs the renderer hooks as much as replacing does, so either switch turns the mode
    // on.
    renderer_set_mode(s->replace ? 1 : s->dump ? 1 : 0);
    renderer_clear_cache();
    // Destroys the old session, after the renderer's cache was emptied of its textures.
    m.session = std::move(s);
    ++m.generation;

    Session& cur = *m.session;
    DuckTexturePackInfo duck{};
    duck_texture_pack_get_info(cur.duck, &duck);
    uint64_t replacements = duck.replacements, ambiguous = duck.ambiguous;
    // When the beetle pack is open its counts replace those of the duck pack, but the ignored
    // count still comes from the latter.
    if (cur.beetle) {
        HdTexturePackInfo info{};
        hd_texture_pack_get_info(cur.beetle, &info);
        replacements = info.replacements;
        ambiguous = info.ambiguous;
    }
    std::printf("lumivane: texture pack '%s': %llu replacements, %llu ambiguous, %llu ignored\n", cur.root.c_str(),
                (unsigned long long)replacements, (unsigned long long)ambiguous, (unsigned long long)duck.ignored);
    if (duck.message && *duck.message) std::fprintf(stderr, "lumivane: texture pack: %s\n", duck.message);
    return 1;
}

}  // namespace

Module& module()
{
    static Module m;
    return m;
}

// Returns a reference so it can be set as well as read. Each thread has its own flag, so holding
// back dumps on one thread leaves the others dumping.
bool& dumps_suppressed()
{
    static thread_local bool suppressed = false;
    return suppressed;
}

// Null while no session is open, so callers test the result before use.
Session* active() { return module().session.get(); }

// The hooks may be missing before a renderer is installed, so this and the helpers below do
// nothing then.
void renderer_set_mode(int32_t on)
{
    if (module().renderer.set_mode) module().renderer.set_mode(on);
}

void renderer_clear_cache()
{
    if (module().renderer.clear_cache) module().renderer.clear_cache();
}

// Without the hook the answer is not cached, and width and height are left unwritten.
bool renderer_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height)
{
    return module().renderer.cached && module().renderer.cached(key, generation, width, height) != 0;
}

void renderer_take_context(const char* name)
{
    if (module().renderer.take_context) module().renderer.take_context(name);
}

// Forgets what was learned about uploads but keeps the packs open. The cache is cleared first
// because its entries came from the tracking being dropped, and composition_bytes must return to 0
// along with the list it measures.
void tracking_reset(Session& s)
{
    renderer_clear_cache();
    s.compositions.clear();
    s.composition_bytes = 0;
    s.copy_pending = false;
    hd_texture_pack_reset_tracking(s.beetle);
    duck_texture_pack_reset_tracking(s.duck);
}

}  // namespace hd_session

using namespace hd_session;

extern "C" {

void gpu_hd_textures_install(void)
{
    // Starts with all entries empty, so services not set here stay null in the table.
    GpuServices services{};
    services.gpu_hd_textures_active = gpu_hd_textures_active;
    services.gpu_hd_textures_dump_enabled = gpu_hd_textures_dump_enabled;
    services.gpu_hd_textures_set_vram = gpu_hd_textures_set_vram;
    services.gpu_hd_textures_invalidate = gpu_hd_textures_invalidate;
    services.gpu_hd_textures_begin_copy = gpu_hd_textures_begin_copy;
    services.gpu_hd_textures_end_copy = gpu_hd_textures_end_copy;
    services.gpu_hd_textures_begin_upload = gpu_hd_textures_begin_upload;
    services.gpu_hd_textures_track_upload = gpu_hd_textures_track_upload;
    services.gpu_hd_textures_observe_draw = gpu_hd_textures_observe_draw;
    gpu_services_install(&services);
}

void gpu_hd_textures_install_renderer(const HdTextureRendererHooks* hooks)
{
    // A null pointer removes the hooks, after which the renderer helpers do nothing.
    module().renderer = hooks ? *hooks : HdTextureRendererHooks{};
    // A session opened before the renderer was there (a mod's pack, opened as
    // the plugins start) is drawn from now on, as if it were opened now.
    if (const Session* s = active()) {
        renderer_set_mode(s->replace || s->dump ? 1 : 0);
        renderer_clear_cache();
    }
}

int32_t gpu_hd_textures_configure(const char* root, int32_t replace, int32_t dump, char* message,
                                  size_t message_size)
{
    // Emptied first, so that the caller doesn't take text left from an earlier call for a new
    // error.
    if (message && message_size > 0) message[0] = 0;
    try {
        return configure(root, replace, dump, message, message_size);
    } catch (const std::exception& e) {
        write_message(message, message_size, e.what());
    } catch (...) {
        write_message(message, message_size, "unknown error");
    }
    return 0;
}

int32_t gpu_hd_textures_reload(char* message, size_t message_size)
{
    if (message && message_size > 0) message[0] = 0;
    Session* s = active();
    if (!s) {
        write_message(message, message_size, "No texture-pack session is active.");
        return 0;
    }
    try {
        // Configuring destroys the session that owns this string, so a copy is passed. The text is
        // unchanged, which is what lets configure carry the tracking over.
        const std::string root = s->root;
        return gpu_hd_textures_configure(root.c_str(), s->replace, s->dump, message, message_size);
    } catch (const std::exception& e) {
        write_message(message, message_size, e.what());
        return 0;
    }
}

void gpu_hd_textures_shutdown(void)
{
    switch_off();
}

void gpu_hd_textures_set_dump_enabled(int32_t enable)
{
    Session* s = active();
    const bool on = enable != 0;
    // Nothing to do when the state is unchanged, which avoids a needless flush or tracking reset.
    if (!s || s->dump == on) return;
    renderer_take_context("hd_set_dump");
    if (!on) {
        char flush[256] = "";
        // Pending dumps are written before the switch goes off. On failure dump stays on, but
        // dump_failed makes the diagnostics show it as off.
        if (duck_texture_pack_flush_dumps(s->duck, flush, sizeof flush) < 0) {
            s->last_error = flush;
            s->dump_failed = true;
            return;
        }
    } else if (!s->replace) {
        // With both switches off before, the tracking may not match the current memory, so it
        // starts again. If replacing was on, it is still in use and is kept.
        tracking_reset(*s);
    }
    renderer_set_mode(on || s->replace);
    s->dump = on;
    s->dump_failed = false;
}

void gpu_hd_textures_reset_tracking(void)
{
    Session* s = active();
    if (!s) return;
    renderer_take_context("hd_reset_tracking");
    tracking_reset(*s);
}

int32_t gpu_hd_textures_replacements_enabled(void)
{
    const Session* s = active();
    return s && s->replace ? 1 : 0;
}

int32_t gpu_hd_textures_dump_enabled(void)
{
    const Session* s = active();
    return s && s->dump ? 1 : 0;
}

int32_t gpu_hd_textures_active(void)
{
    const Session* s = active();
    return s && (s->replace || s->dump) ? 1 : 0;
}

// Fills the struct from the session's counters and the packs' current figures. The strings point
// into the session, so they must not be used after it is closed or replaced. Without a session
// they are empty but not null.
void gpu_hd_textures_get_diag(GpuHdTexturesDiag* out)
{
    if (!out) return;
    *out = GpuHdTexturesDiag{};
    out->root = "";
    out->diagnostic = "";
    Session* s = active();
    if (!s) return;
    renderer_take_context("hd_diag");
    *out = s->stats;
    // Copying the stats has just overwritten the whole struct, both strings included, so they are
    // set again from here on.
    out->root = s->root.c_str();
    out->active = s->replace || s->dump;
    out->replacements = s->replace;
    out->dump = s->dump && !s->dump_failed;
    out->format = s->beetle ? 1 : 2;
    DuckTexturePackInfo duck{};
    duck_texture_pack_get_info(s->duck, &duck);
    out->dumped_textures = duck.dumped_textures;
    out->pending_dump_sources = duck.pending_dump_sources;
    out->decoded_images = duck.decoded_images;
    out->decode_evictions = duck.decode_evictions;
    out->decoded_bytes = duck.decoded_bytes;
    out->replacement_count = duck.replacements;
    if (s->beetle) {
        HdTexturePackInfo info{};
        hd_texture_pack_get_info(s->beetle, &info);
        out->replacement_count = info.replacements;
    }
    std::string text = duck.message ? duck.message : "";
    if (!s->last_error.empty()) {
        if (!text.empty()) text += "; ";
        text += s->last_error;
    }
    // A text is stored only when it differs from the last one, so polling doesn't push older texts
    // out. Those handed out earlier stay until more than kMaxDiagnosticTexts have gathered, which
    // keeps their pointers usable for a while.
    if (s->diagnostic_texts.empty() || s->diagnostic_texts.back() != text) {
        s->diagnostic_texts.push_back(std::move(text));
        while (s->diagnostic_texts.size() > kMaxDiagnosticTexts) s->diagnostic_texts.pop_front();
    }
    out->diagnostic = s->diagnostic_texts.back().c_str();
}

int32_t gpu_hd_textures_debug_uploads_at(int32_t x, int32_t y, char* out, size_t size)
{
    if (out && size > 0) out[0] = 0;
    const Session* s = active();
    // Negative values are refused before the casts, where -1 would become 4294967295.
    if (!s || x < 0 || y < 0) return 0;
    return hd_texture_pack_debug_uploads_at(s->beetle, uint32_t(x), uint32_t(y), out, size);
}

void gpu_hd_textures_note_applied(void)
{
    if (Session* s = active()) ++s->stats.applied_draws;
}

void gpu_hd_textures_note_gl_cache(int32_t evicted)
{
    // Any nonzero argument counts an eviction, and zero counts an upload.
    if (Session* s = active()) ++(evicted ? s->stats.gl_evictions : s->stats.gl_uploads);
}

// Only stores the pointer and keeps the tracking, unlike gpu_hd_textures_set_vram.
void gpu_hd_textures_bind_vram(uint16_t* vram) { module().native_vram = vram; }

void gpu_hd_textures_set_vram(uint16_t* vram)
{
    renderer_take_context("hd_set_vram");
    module().native_vram = vram;
    // The tracked uploads describe the previous memory, so they are dropped along with the cached
    // textures.
    if (Session* s = active()) tracking_reset(*s);
}

// Applies to the calling thread only, so it must be lifted on the thread that set it.
void gpu_hd_textures_suppress_dumps(int32_t suppress) { dumps_suppressed() = suppress != 0; }

// Goes up whenever a session is opened, replaced or closed, so a stored value that differs means
// cached results are stale.
uint64_t gpu_hd_textures_generation(void) { return module().generation; }

}  // extern "C"
