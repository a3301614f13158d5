/*
 * Queues save and load requests and carries them out later, at a poll where the guest can be
 * resumed from a known address. The request functions only check and record what is wanted in the
 * shared state r; savestate_poll then does a pending save before a pending load. A save writes a
 * copy of the CPU state with the resolved resume address as its pc; a successful load replaces the
 * machine and leaves through the scheduler. Results wait in r as one-shot flags, a status and the
 * anchor image. A change to either pending field must be followed by update_pending, because the
 * poll looks at that flag first.
 */
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/tas_stateio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/netplay_rollback.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/state_image.h"

namespace {

using namespace savestate_requests;
using Clock = std::chrono::steady_clock;

// Marks an empty request field. Real slots start at 0 and PATH_SLOT is -2, so neither can be
// mistaken for it.
constexpr int32_t NONE = -1;
constexpr int32_t OP_SAVE = 0, OP_LOAD = 1;
constexpr int32_t BLOB_SLOT = -1;  // what the frontend hears for an in-memory load
constexpr int32_t PATH_SLOT = -2;  // a save to a named file rather than a slot

// The images come from malloc or are released with free() elsewhere here, so the default delete of
// unique_ptr would be wrong for them.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Image = std::unique_ptr<uint8_t, FreeDeleter>;

// The whole request state: at most one save and one load are pending at a time, and a later
// accepted request replaces the earlier one of its kind.
struct Requests {
    int32_t save_pending = NONE;
    // A slot number, or 0 for an in-memory load; load_blob decides which of the two it is.
    int32_t load_pending = NONE;
    // The slot whose wait for a resume address is being timed from save_defer_t0; NONE when no
    // wait has begun.
    int32_t save_defer_slot = NONE;
    std::string save_path;
    uint32_t save_return = 0;
    Clock::time_point save_defer_t0{};
    Image load_blob;
    size_t load_blob_len = 0;
    bool quiet_load = false;
    // Anchor: requested -> saved with its reload queued -> reloaded (1) or failed (-1).
    bool anchor_pending = false;
    bool anchor_wait_load = false;
    // A second copy of the anchor, kept for savestate_take_anchor, since the reload uses up
    // load_blob.
    Image anchor_blob;
    size_t anchor_len = 0;
    int32_t anchor_result = 0;
    bool load_completed = false, load_failed = false, save_failed = false;
    // Set by a slot or path save that was written; 0 after a new save request, a timed-out save or
    // a cancel.
    uint32_t last_save_pc = 0;
    uint32_t generation = 0;
    int32_t last_ok = 0;
    bool last_load = false;
    int32_t last_slot = NONE;
    uint32_t polls = 0;
    std::string wait;
};
Requests r;
const char* s_unconfigured_note = nullptr;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Keeps the global flag and the poll request in step with the two pending fields. Without it a
// queued request would not be seen, as savestate_poll returns at once while the flag is 0.
void update_pending()
{
    g_psx_savestate_pending = (r.save_pending != NONE || r.load_pending != NONE) ? 1 : 0;
    psx_poll_want(PSX_POLL_SAVESTATE, g_psx_savestate_pending != 0);
}

// Marks one operation as ended, well or badly. An anchor that works counts twice: generation 7
// becomes 8 after its save and 9 after its reload. A cancel does not count.
void finish(bool ok)
{
    r.last_ok = ok ? 1 : 0;
    ++r.generation;
}

bool anchor_queued() { return r.anchor_pending || r.anchor_wait_load; }

void refuse_to_frontend(int32_t op, int32_t slot, const char* text)
{
    g_savestate_frontend.psx_frontend_on_savestate_refused(op, slot, text);
}

// The checks every request passes; false when refused.
bool request_gate(int32_t op, int32_t slot, bool blob, const uint8_t* image, size_t size, bool named = false)
{
    // Refused without a message: another save would take over the anchor's save_pending, and
    // another load would replace the image it is about to reload.
    if (anchor_queued()) return false;
    const char* blocked = nullptr;
    if (!savestate_content_scope_valid()) blocked = "Save states require a verified content plan";
    else if (savestate_title_blocked()) blocked = "Save states are unavailable in this game mode";
    else if (!g_mod_snapshot_services.psx_mod_netplay_savestates_supported())
        blocked = "Save states are unavailable in this netplay mode";
    if (blocked) {
        std::fprintf(stderr, "savestate: %s\n", blocked);
        refuse_to_frontend(op, blob ? BLOB_SLOT : slot, blocked);
        return false;
    }
    if (!savestate_configured()) {
        std::fputs(blob ? "savestate: load_blob — not configured\n" : "savestate: not configured\n", stderr);
        if (s_unconfigured_note) std::fprintf(stderr, "%s\n", s_unconfigured_note);
        if (!blob) refuse_to_frontend(op, slot, "Save states are not available yet");
        return false;
    }
    // An image must be present and hold 1 to MAX_BLOB_BYTES bytes. A slot must lie in 0 to
    // QUICK_SLOT inclusive, with PATH_SLOT let through only for a named save.
    if (blob ? (!image || !size || size > MAX_BLOB_BYTES)
             : (!(named && slot == PATH_SLOT) && (slot < 0 || slot > savestate_slots::QUICK_SLOT)))
        return false;
    // A finished load continues through psx_scheduler_resume_at, so it is refused up front when
    // that scheduler is off. Saves have no such need.
    if (op == OP_LOAD && !psx_hle_scheduler_enabled()) {
        if (blob) {
            std::fputs("savestate: load_blob requires the HLE scheduler\n", stderr);
        } else {
            std::fputs("savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load "
                       "states.\n",
                       stderr);
            refuse_to_frontend(op, slot, "Cannot load: this run uses the legacy thread scheduler");
        }
        return false;
    }
    return true;
}

// In-memory loads leave last_load and last_slot alone, so the status goes on describing the last
// slot or path request.
void queued_status(int32_t op, int32_t slot, bool blob)
{
    r.polls = 0;
    r.wait = "boundary";
    if (!blob) {
        r.last_load = op == OP_LOAD;
        r.last_slot = slot;
    }
    update_pending();
}

// Only a named save may ask for PATH_SLOT: a slot request of -2 would save to
// whatever path the last named request left.
int32_t queue_save(int32_t slot, bool named = false)
{
    // The gate comes before any change to r, so a refused request leaves an earlier queued one as
    // it was.
    if (!request_gate(OP_SAVE, slot, false, nullptr, 0, named)) return 0;
    r.save_failed = false;
    r.last_save_pc = 0;
    // Forgets an earlier wait; otherwise a repeated request for the same slot would inherit its
    // start time and could time out early.
    r.save_defer_slot = NONE;
    r.save_pending = slot;
    queued_status(OP_SAVE, slot, false);
    return 1;
}

int32_t queue_load(int32_t slot, bool drop_blob)
{
    if (!request_gate(OP_LOAD, slot, false, nullptr, 0)) return 0;
    // poll_load prefers a held image to the slot number, so the image has to go for the slot to be
    // read.
    if (drop_blob) r.load_blob.reset(), r.load_blob_len = 0;
    r.load_failed = false;
    r.load_completed = false;
    r.load_pending = slot;
    queued_status(OP_LOAD, slot, false);
    return 1;
}

// Copies the image, so the caller may free or reuse its buffer as soon as this returns. The
// allocation comes first: if it fails, the request state is unchanged.
bool queue_blob_copy(const uint8_t* image, size_t size, bool quiet)
{
    Image copy(static_cast<uint8_t*>(std::malloc(size)));
    if (!copy) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
        return false;
    }
    std::memcpy(copy.get(), image, size);
    r.load_blob = std::move(copy);
    r.load_blob_len = size;
    r.quiet_load = quiet;
    r.load_failed = false;
    r.load_completed = false;
    // The value only has to differ from NONE. BLOB_SLOT would not do here, since it is also -1 and
    // would read as nothing pending.
    r.load_pending = 0;
    queued_status(OP_LOAD, 0, true);
    return true;
}

int32_t queue_blob(const uint8_t* image, size_t size, bool quiet)
{
    if (!request_gate(OP_LOAD, 0, true, image, size)) return 0;
    return queue_blob_copy(image, size, quiet) ? 1 : 0;
}

// Drops the segment bits so that mirrors of one address compare equal: 0x80012340 and 0xA0012340
// both give 0x00012340.
uint32_t phys29(uint32_t a) { return a & 0x1FFFFFFF; }

struct ResumeContext {
    uint32_t hint, cpu_pc, compiled, last, sticky, ra;
};

void print_deferral(const char* head, int32_t slot, const ResumeContext& c, uint32_t pc)
{
    std::fprintf(stderr,
                 "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
                 "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                 head, slot, c.hint, c.cpu_pc, c.compiled, c.last, c.sticky, c.ra,
                 int(psx_irq_resume_context_snapshot_safe_at(pc)), int(psx_irq_resume_context_snapshot_site()));
}

// The anchor: saved, then loaded back at once as a quiet in-memory load.
void save_anchor(CPUState* cpu, uint32_t pc, uint32_t bios, uint32_t entry)
{
    // Only the copy gets the resume address; the running CPU state keeps its own pc. The other
    // saves do the same.
    CPUState copy = *cpu;
    copy.pc = pc;
    r.save_pending = NONE;
    r.anchor_pending = false;
    uint8_t* image = nullptr;
    size_t size = 0;
    // Queues the reload directly, without request_gate. Because save_pending is already cleared
    // and load_pending now set, poll_work can go on to the reload within the same poll.
    const bool ok = boot_state_save_buffer(&copy, bios, entry, &image, &size) && queue_blob_copy(image, size, true);
    if (ok) {
        r.anchor_blob.reset(image);
        r.anchor_len = size;
        r.anchor_wait_load = true;
    } else {
        // Also reached when the save worked but the copy for the reload did not, so the image is
        // still owned here.
        std::free(image);
        r.anchor_result = -1;
        r.save_failed = true;
    }
    finish(ok);
}

// FNV-1a 64 over the first 2 MiB of RAM: the RAM digest of a named save's line.
uint64_t ram_digest()
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return 0;
    uint64_t h = 0xCBF29CE484222325ull;
    // 2u << 20 is 2097152 bytes. A smaller RAM is hashed whole; bytes past that limit do not
    // affect the digest.
    const size_t n = std::min<size_t>(memory_get_ram_bytes(), 2u << 20);
    for (size_t i = 0; i < n; ++i) h = (h ^ ram[i]) * 0x100000001B3ull;
    return h;
}

void save_path(CPUState* cpu, uint32_t pc, uint32_t bios, uint32_t entry)
{
    r.save_pending = NONE;
    CPUState copy = *cpu;
    copy.pc = pc;
    // Asked before the state is written, so a refusal leaves the file at this path untouched by
    // boot_state_save.
    if (!tas_stateio_save_allowed(r.save_path.c_str(), r.save_return)) {
        r.save_failed = true;
        finish(false);
        return;
    }
    const bool ok = boot_state_save(&copy, bios, entry, r.save_path.c_str()) != 0;
    if (ok) {
        r.last_save_pc = pc;
        if (!tas_stateio_finish(r.save_path.c_str(), r.save_return, psx_get_cycle_count(), ram_digest(), bios, entry))
            r.save_failed = true;
    } else {
        r.save_failed = true;
        std::fprintf(stderr, "[tas-stateio] save failed at return %u\n", r.save_return);
    }
    finish(ok);
}

void save_slot(CPUState* cpu, int32_t slot, uint32_t pc, uint32_t hint, uint32_t bios, uint32_t entry)
{
    if (slot == PATH_SLOT) return save_path(cpu, pc, bios, entry);
    r.save_pending = NONE;
    // With no hint, poll_save gets here only if the resolved address is the same physical address
    // as cpu->pc.
    if (!hint) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, pc);
    char path[savestate_slots::PATH_CHARS * 2];
    bool ok = false;
    if (savestate_slot_path(slot, path, sizeof path)) {
        CPUState copy = *cpu;
        copy.pc = pc;
        ok = boot_state_save(&copy, bios, entry, path) != 0;
        if (ok) {
            r.last_save_pc = pc;
            // The thumbnail and the residency record accompany a state, so they are written only
            // once the state itself is on disk.
            savestate_capture_thumb(slot);
            savestate_write_hd_residency(slot);
        }
        std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, pc,
                     path);
    }
    if (!ok) r.save_failed = true;
    finish(ok);
    g_savestate_frontend.psx_frontend_on_savestate_notify(OP_SAVE, slot, ok ? 1 : 0);
}

// DONE means the request is over, whether it succeeded or not; WAIT leaves it pending for the next
// poll.
enum class SaveStep { DONE, WAIT };

// Saves now if a resume address can be trusted to match the current machine, otherwise defers, and
// gives up after DEFER_LIMIT_MS.
SaveStep poll_save(CPUState* cpu, uint32_t hint)
{
    const int32_t slot = r.save_pending;
    const uint32_t pc = savestate_resolve_resume_pc(cpu, hint);
    uint32_t bios = 0, entry = 0;
    savestate_get_integrity(&bios, &entry);
    // Three conditions: the address is one a load would accept, the interrupt context allows a
    // snapshot there, and it belongs to the present moment. Without a hint the last one needs a
    // match with cpu->pc; a leftover candidate such as the last interrupt check address would pair
    // old code with current registers.
    const bool proceed = savestate_resume_pc_ok(pc) && psx_irq_resume_context_snapshot_safe_at(pc) &&
                         (hint || phys29(pc) == phys29(cpu->pc));
    if (proceed) {
        r.save_defer_slot = NONE;
        if (r.anchor_pending) save_anchor(cpu, pc, bios, entry);
        else save_slot(cpu, slot, pc, hint, bios, entry);
        update_pending();
        return SaveStep::DONE;
    }
    const ResumeContext c{hint, cpu->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                          psx_netplay_rb_sticky_bb_pc(), cpu->gpr[31]};
    // Starts the clock and logs once per request; later polls for the same slot skip this and only
    // compare the elapsed time.
    if (r.save_defer_slot != slot) {
        r.save_defer_slot = slot;
        r.save_defer_t0 = Clock::now();
        print_deferral("deferring", slot, c, pc);
    }
    if (ms_since(r.save_defer_t0) < DEFER_LIMIT_MS) return SaveStep::WAIT;
    r.save_pending = NONE;
    r.save_defer_slot = NONE;
    r.last_save_pc = 0;
    r.save_failed = true;
    finish(false);
    print_deferral("SAVE FAILED", slot, c, pc);
    // A timed-out anchor is reported through anchor_result alone. The frontend is not told, since
    // the player did not ask for a slot save.
    if (r.anchor_pending) {
        r.anchor_pending = false;
        r.anchor_result = -1;
    } else {
        g_savestate_frontend.psx_frontend_on_savestate_notify(OP_SAVE, slot, 0);
    }
    update_pending();
    return SaveStep::DONE;
}

// Loads the queued image or slot; the machine before it is kept as a rollback
// image and put back whenever the load does not complete.
bool poll_load(CPUState* cpu, Clock::time_point t0)
{
    // The request is taken out of r before anything can fail, so a failed load is not tried again
    // at the next poll.
    const bool quiet = r.quiet_load;
    const int32_t slot = r.load_pending;
    const bool blob = r.load_blob != nullptr;
    Image image = std::move(r.load_blob);
    const size_t image_len = r.load_blob_len;
    r.quiet_load = false;
    r.load_pending = NONE;
    r.load_blob_len = 0;
    uint32_t bios = 0, entry = 0;
    savestate_get_integrity(&bios, &entry);
    auto tell_failure = [&] {
        r.load_failed = true;
        if (!quiet) g_savestate_frontend.psx_frontend_on_savestate_notify(OP_LOAD, blob ? BLOB_SLOT : slot, 0);
    };

    uint8_t* rollback_raw = nullptr;
    size_t rollback_len = 0;
    // Taken before the machine is touched. If it cannot be captured, the load is abandoned, as a
    // failure halfway through could not be undone.
    if (!boot_state_save_buffer_raw(cpu, bios, entry, &rollback_raw, &rollback_len)) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d (cannot capture rollback)\n", slot);
        tell_failure();
        return false;
    }
    const Image rollback(rollback_raw);
    auto restore_rollback = [&] { boot_state_load_buffer_quiet(rollback.get(), rollback_len, bios, entry, cpu); };

    const auto t_load = Clock::now();
    bool ok = false;
    if (blob) {
        uint32_t saved_pc = 0;
        // The saved pc is checked before the image is applied, and the loader is given the same
        // test. An unusable address would leave the scheduler nowhere to resume.
        ok = boot_state_peek_cpu_pc_buffer(image.get(), image_len, &saved_pc) && savestate_resume_pc_ok(saved_pc) &&
             boot_state_load_buffer_checked(image.get(), image_len, bios, entry, cpu, savestate_resume_pc_ok);
        image.reset();
        if (!ok) {
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", image_len, entry);
            tell_failure();
            restore_rollback();
            return false;
        }
    } else {
        const int32_t current = savestate_disc_scope();
        const int32_t found = savestate_slot_disc(slot);
        // A slot lookup that answers 0 falls back to the current disc, so no mount is attempted on
        // that account.
        const int32_t disc = found ? found : current;
        char path[savestate_slots::PATH_CHARS * 2];
        uint32_t saved_pc = 0;
        // The file is examined in full before any disc change: a missing or unreadable state then
        // fails without asking the host to swap discs.
        const bool readable = slot_file_path(slot, disc, "pst", path, sizeof path) &&
                              boot_state_peek_cpu_pc(path, &saved_pc) && savestate_resume_pc_ok(saved_pc) &&
                              state_file_header_ok(path);
        if (readable && disc != current) {
            char reason[200];
            // On refusal the hook must have written the reason, at least as an empty text, because
            // it is read just below.
            if (!g_savestate_frontend.psx_frontend_savestate_mount_disc(disc, reason, sizeof reason)) {
                char text[320];
                // Slots count from 0 here but from 1 for the player: slot 2 saved on disc 2 reads
                // "Slot 3 needs disc 2: ...".
                std::snprintf(text, sizeof text, "Slot %d needs disc %d: %s", slot + 1, disc,
                              reason[0] ? reason : "this state cannot be loaded by this build");
                r.load_failed = true;
                g_savestate_frontend.psx_frontend_on_savestate_refused(OP_LOAD, slot, text);
                restore_rollback();
                return false;
            }
            ok = boot_state_load_checked(path, bios, entry, cpu, savestate_resume_pc_ok) != 0;
            // Told in both cases, so the host learns whether the disc it mounted is now in use.
            // The disc scope changes only after a load that worked.
            g_savestate_frontend.psx_frontend_savestate_mount_result(disc, ok ? 1 : 0);
            if (ok) savestate_note_disc_mounted(disc);
        } else if (readable) {
            ok = boot_state_load_checked(path, bios, entry, cpu, savestate_resume_pc_ok) != 0;
        }
        if (!ok) {
            std::fprintf(stderr, "savestate: LOAD FAILED slot %d (%s)\n", slot, path);
            tell_failure();
            restore_rollback();
            return false;
        }
    }
    const double load_ms = ms_since(t_load);
    // The restored machine has a different cycle count and interrupt state, so host-side
    // bookkeeping is brought in line before the frontend is called and the guest runs on.
    psx_cycles_resync_after_restore();
    interrupts_resync_after_restore();
    // The drive's delays were taken with the state: cut them so the game resumes at once.
    cdrom_accelerate_after_savestate();
    r.load_completed = true;
    if (r.anchor_wait_load) {
        // The in-memory load just completed was the anchor's own, since request_gate turns away
        // others while it is queued.
        r.anchor_wait_load = false;
        r.anchor_result = 1;
    }
    const auto t_frontend = Clock::now();
    g_savestate_frontend.psx_frontend_on_savestate_loaded();
    // Only slot saves write a residency record beside the state, so an in-memory load has none to
    // read.
    if (!blob) savestate_read_hd_residency(slot);
    const double frontend_ms = ms_since(t_frontend);
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot, cpu->pc, load_ms, frontend_ms, ms_since(t0), blob ? " [blob]" : "");
    if (!quiet) g_savestate_frontend.psx_frontend_on_savestate_notify(OP_LOAD, blob ? BLOB_SLOT : slot, 1);
    return true;
}

// RESUME tells savestate_poll that the machine was replaced and must continue at the loaded pc;
// RETURN lets the caller go on as before.
enum class PollOutcome { RETURN, RESUME };

// Everything the poll owns lives in this frame and is gone when it returns.
PollOutcome poll_work(CPUState* cpu, uint32_t hint)
{
    const auto t0 = Clock::now();
    // The checks that follow leave the request pending and name the obstacle in r.wait, which the
    // status text reports. They run before poll_save, so time spent here does not start its
    // deferral clock.
    ++r.polls;
    if (g_mod_services.psx_mod_function_entry_active()) {
        r.wait = "mod_callback";
        return PollOutcome::RETURN;
    }
    if (g_psx_guest_time_frozen) {
        r.wait = "host_continuation";
        return PollOutcome::RETURN;
    }
    if (!g_mod_snapshot_services.psx_mod_snapshot_ready()) {
        r.wait = "mod_snapshot";
        return PollOutcome::RETURN;
    }
    r.wait = "resume_pc";
    // A save still waiting holds back a queued load too; otherwise the load would replace the
    // machine that was to be saved.
    if (r.save_pending != NONE && poll_save(cpu, hint) == SaveStep::WAIT) return PollOutcome::RETURN;
    if (r.load_pending == NONE) {
        update_pending();
        if (!g_psx_savestate_pending) r.wait.clear();
        return PollOutcome::RETURN;
    }
    // Unlike a save, a load has no time limit here and stays pending until the context is safe.
    if (!psx_irq_resume_context_snapshot_safe_at(savestate_resolve_resume_pc(cpu, hint))) return PollOutcome::RETURN;
    const bool loaded = poll_load(cpu, t0);
    // poll_load clears anchor_wait_load on success, so if it is still set the anchor's reload
    // failed and its image is dropped.
    if (!loaded && r.anchor_wait_load) {
        r.anchor_wait_load = false;
        r.anchor_result = -1;
        r.anchor_blob.reset();
        r.anchor_len = 0;
    }
    finish(loaded);
    update_pending();
    if (!g_psx_savestate_pending) r.wait.clear();
    return loaded ? PollOutcome::RESUME : PollOutcome::RETURN;
}

}  // namespace

extern "C" {

int32_t savestate_request_save(int32_t slot) { return queue_save(slot); }

// Keeps the pointer, not a copy: the text must outlive its use here. Null turns the extra line
// off.
void savestate_set_unconfigured_note(const char* line) { s_unconfigured_note = line; }
int32_t savestate_request_load(int32_t slot) { return queue_load(slot, false); }
int32_t savestate_request_save_protocol(int32_t slot) { return queue_save(slot); }
int32_t savestate_request_save_path(const char* path, uint32_t tag)
{
    // The path and tag are stored only after the request is accepted, so a refused call cannot
    // redirect a named save already queued.
    if (!path || !*path || !queue_save(PATH_SLOT, true)) return 0;
    r.save_path = path;
    r.save_return = tag;
    return 1;
}
int32_t savestate_request_load_protocol(int32_t slot) { return queue_load(slot, true); }
int32_t savestate_request_load_blob_protocol(const uint8_t* image, size_t size) { return queue_blob(image, size, false); }
int32_t savestate_request_load_blob_quiet(const uint8_t* image, size_t size) { return queue_blob(image, size, true); }

// Refused during netplay, and while anything else is pending, so that the save and its reload run
// as one pair. The slot 0 passed on is only a placeholder: poll_save sees anchor_pending and
// writes to memory.
int32_t savestate_request_anchor(void)
{
    if (g_host_services.psx_netplay_active() || !psx_hle_scheduler_enabled() || anchor_queued() ||
        g_psx_savestate_pending)
        return 0;
    r.anchor_blob.reset();
    r.anchor_len = 0;
    r.anchor_result = 0;
    if (!queue_save(0)) return 0;
    // Set after queue_save, whose gate would refuse the request if the anchor already counted as
    // queued.
    r.anchor_pending = true;
    return 1;
}

// Answers 1 for a finished anchor, -1 for a failed one and 0 when there is no news, then clears
// the result. With both pointers given, ownership of the image passes to the caller, who releases
// it with free().
int32_t savestate_take_anchor(uint8_t** image, size_t* size)
{
    const int32_t result = r.anchor_result;
    r.anchor_result = 0;
    if (result == 1 && image && size) {
        *image = r.anchor_blob.release();
        *size = r.anchor_len;
        r.anchor_len = 0;
    }
    return result;
}

int32_t savestate_pending(void) { return g_psx_savestate_pending ? 1 : 0; }

// Reading one of these flags clears it, so each outcome is reported to a single caller. Queueing a
// new request of the same kind clears an unread one as well.
int32_t savestate_take_load_completed(void) { return std::exchange(r.load_completed, false) ? 1 : 0; }
int32_t savestate_take_load_failed(void) { return std::exchange(r.load_failed, false) ? 1 : 0; }
int32_t savestate_take_save_failed(void) { return std::exchange(r.save_failed, false) ? 1 : 0; }
uint32_t savestate_last_save_pc(void) { return r.last_save_pc; }

void savestate_get_status(SavestateStatus* status)
{
    if (!status) return;
    *status = {int32_t(r.generation), g_psx_savestate_pending, r.last_ok, r.last_load ? 1 : 0, r.last_slot};
}

// Writes members without the surrounding braces, for the caller to place in an object of its own.
int32_t savestate_status_json(char* buffer, size_t size)
{
    if (!buffer || !size) return 0;
    const int n = std::snprintf(buffer, size,
                                "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d,"
                                "\"polls\":%u,\"wait\":\"%s\"",
                                r.generation, int(g_psx_savestate_pending), r.last_ok, r.last_load ? "load" : "save",
                                r.last_slot, r.polls, g_psx_savestate_pending ? r.wait.c_str() : "");
    // snprintf answers the length it needed: 120 characters for a 64-byte buffer gives 0 here
    // rather than a cut text.
    return n > 0 && size_t(n) < size ? n : 0;
}

void savestate_poll(CPUState* cpu, uint32_t hint)
{
    if (!cpu || !g_psx_savestate_pending) return;
    // A load leaves through the scheduler; this frame owns nothing by then.
    if (poll_work(cpu, hint) == PollOutcome::RESUME) psx_scheduler_resume_at(cpu->pc);
}

// Accepts a nonzero, word-aligned address that the dispatcher knows. 0x80010002 fails because its
// low two bits are not zero. The RAM base and the two vectors are refused even if dispatchable.
int savestate_resume_pc_ok(uint32_t pc)
{
    if (!pc || (pc & 3) || !psx_is_dispatchable(pc)) return 0;
    return pc != 0x80000000u && pc != PSX_VECTOR_RAM && pc != PSX_VECTOR_BEV;
}

// Takes the first acceptable candidate, so the order is the priority: the snapshot site, the
// caller's hint, the current pc, then older records and finally the return address in register 31.
// Answers 0 when none will do, which poll_save treats as a reason to wait.
uint32_t savestate_resolve_resume_pc(const CPUState* cpu, uint32_t hint)
{
    const uint32_t site_pc = psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0;
    const uint32_t candidates[] = {site_pc, hint, cpu->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                                   psx_netplay_rb_sticky_bb_pc(), cpu->gpr[31]};
    for (uint32_t pc : candidates)
        if (savestate_resume_pc_ok(pc)) return pc;
    return 0;
}

// Drops what is queued and reports it as failed, so a caller waiting on the take functions is not
// left without an answer. An anchor already saved but not yet collected is discarded too, and
// reads as -1.
void savestate_cancel_queued(void)
{
    if (r.save_pending != NONE || r.save_defer_slot != NONE) r.save_failed = true;
    if (r.load_pending != NONE) r.load_failed = true;
    r.save_pending = r.load_pending = r.save_defer_slot = NONE;
    r.last_save_pc = 0;
    r.load_blob.reset();
    r.load_blob_len = 0;
    r.quiet_load = false;
    if (anchor_queued() || r.anchor_blob) {
        r.anchor_pending = r.anchor_wait_load = false;
        r.anchor_result = -1;
        r.anchor_blob.reset();
        r.anchor_len = 0;
    }
    r.wait.clear();
    update_pending();
}

}  // extern "C"
