// Loading the machine state image: every check runs before the first section
// is applied, so a refused image leaves the machine as it stood.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "platform/file_read.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/video_timing.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/overlay_watch.h"
#include "runtime/savestate/image_bytes.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "runtime/savestate/state_image.h"
#include "runtime/savestate/state_image_sections.h"

namespace {

using namespace state_image;
using state_sections::ApplyKind;
using state_sections::ID_SLOTS;
using state_sections::Loaded;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

using image_bytes::le32;
using image_bytes::le64;

// A parsed image and the inflated copies it points into (freed with it).
struct Parsed {
    // The data pointers lead into the caller's image for raw sections and into inflated for
    // compressed ones, so the image must stay alive until the load ends.
    Loaded sections{};
    std::unique_ptr<uint8_t[]> inflated[ID_SLOTS];
    double inflate_ms = 0;
};

// Step 4: the section records; false on anything malformed.
bool walk(const uint8_t* image, size_t size, uint32_t count, Parsed& p)
{
    size_t at = HEADER_BYTES;
    uint64_t raw_total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // at does not pass size, so the subtraction cannot wrap.
        if (size - at < SECTION_HEADER_BYTES) return false;
        const uint32_t id = le32(image + at), flags = le32(image + at + 4);
        const uint64_t length = le64(image + at + 8);
        at += SECTION_HEADER_BYTES;
        if (length > MAX_BYTES || length > size - at || flags > FLAG_COMPRESSED) return false;
        const uint8_t* payload = image + at;
        at += size_t(length);
        uint64_t payload_length = length;
        std::unique_ptr<uint8_t[]> copy;
        if (flags == FLAG_COMPRESSED) {
            if (length < 4) return false;
            const uint32_t raw = le32(payload);
            // Caps the sum of the inflated sizes, not just the single one. raw_total stays within
            // MAX_BYTES, so the subtraction holds: with a limit of 100 and 70 used, a claim of 40
            // is over the 30 left and is refused before its buffer is allocated.
            if (raw == 0 || raw > MAX_BYTES || raw > MAX_BYTES - raw_total) return false;
            raw_total += raw;
            copy.reset(new (std::nothrow) uint8_t[raw]);
            if (!copy) return false;
            const auto t0 = Clock::now();
            uLongf out = raw;
            const int rc = uncompress(copy.get(), &out, payload + 4, uLong(length - 4));
            p.inflate_ms += ms_since(t0);
            if (rc != Z_OK || out != raw) return false;
            payload = copy.get();
            payload_length = raw;
        }
        // Ids outside the known range are passed over, so they neither fail the load nor index the
        // tables below. Their bytes were still bounds-checked and, if compressed, inflated.
        if (id == 0 || id > BS_SEC_LAST) continue;
        // A second record with the same id is refused rather than replacing the first. For a
        // compressed section the size tested is the inflated one.
        if (p.sections.present[id] || !state_sections::shape_ok(id, payload_length)) return false;
        p.sections.present[id] = true;
        p.sections.data[id] = payload;
        p.sections.length[id] = payload_length;
        // Moving the owner leaves the heap block where it is, so the pointer stored in data stays
        // good.
        p.inflated[id] = std::move(copy);
    }
    // Bytes left over after the last counted record make the image malformed.
    return at == size;
}

// Step 5: the sections the running machine needs, and the conditional ones.
bool complete(const Parsed& p, uint32_t version)
{
    const Loaded& s = p.sections;
    for (uint32_t id = 1; id <= BS_SEC_LAST; ++id)
        if (state_sections::required(id) && !s.present[id]) return false;
    // The mods section and the version must agree in both directions: VERSION_WITH_MODS without
    // the section fails, and so does the section under VERSION.
    if (s.present[BS_SEC_MODS] != (version == VERSION_WITH_MODS)) return false;
    if (g_mod_snapshot_services.psx_mod_snapshot_layout_cookie() && !s.present[BS_SEC_MODS]) return false;
    // The section belongs in the image exactly when the configured scale is not 1, so an image
    // that carries it is refused at scale 1.
    return s.present[BS_SEC_CYCLE_SCALE] == (psx_guest_cycle_scale_config() != 1);
}

// Step 6: the comparison-profile sections must match the profile that runs.
bool profile_matches(const Parsed& p)
{
    const Loaded& s = p.sections;
    const bool source_gpu = g_state_services.source_gpu_runtime_active() != 0;
    const bool want[4] = {boot_state_raster_section_active() != 0, source_gpu,
                          state_sections::written_now(BS_SEC_SOURCE_TIMERS),
                          state_sections::written_now(BS_SEC_SOURCE_DMA)};
    const bool have[4] = {s.present[BS_SEC_RASTER], s.present[BS_SEC_SOURCE_GPU], s.present[BS_SEC_SOURCE_TIMERS],
                          s.present[BS_SEC_SOURCE_DMA]};
    // Equality works both ways: a section the active profile does not use is refused just like one
    // that it lacks.
    if (std::equal(want, want + 4, have)) return true;
    std::fprintf(stderr,
                 "boot_state: reject — comparison-profile section presence does not match the active profile "
                 "(raster=%u service=%u timers=%u dma_src=%u)\n",
                 unsigned(have[0]), unsigned(have[1]), unsigned(have[2]), unsigned(have[3]));
    return false;
}

// Runs after complete(), because the scheduler check also reads the RAM section, which must be
// there by then.
bool contents_ok(const Parsed& p)
{
    for (uint32_t id = 1; id <= BS_SEC_LAST; ++id)
        if (p.sections.present[id] && !state_sections::content_ok(id, p.sections)) return false;
    return true;
}

void reject_generic()
{
    std::fputs("boot_state: reject - incomplete, duplicate, malformed or unallocatable state (preflight or resume "
               "acceptance failed)\n",
               stderr);
}

int load_image(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
               BootStateResumeCheck resume_ok, bool notify)
{
    const auto t0 = Clock::now();
    if (!cpu || !g_mod_snapshot_services.psx_mod_snapshot_ready()) return 0;
    char message[256];
    if (!boot_state_check_buffer(image, size, bios_checksum, entry_pc, message, sizeof message)) {
        std::fprintf(stderr, "boot_state: reject — %s\n", message);
        return 0;
    }
    const uint32_t version = le32(image + 4), count = le32(image + 28);
    if (count < 1 || count > MAX_SECTIONS) return 0;

    auto parsed = std::make_unique<Parsed>();
    Parsed& p = *parsed;
    // The order follows what each step needs: walk fills the table, complete proves that the
    // required sections are there, and the content checks read across them. prepare stands last
    // since it fills the static copies that apply uses.
    if (!walk(image, size, count, p) || !complete(p, version) || !profile_matches(p) || !contents_ok(p) ||
        !state_sections::prepare(p.sections)) {
        reject_generic();
        return 0;
    }

    double apply_ms[4] = {};
    state_sections::HeldBack held{};
    // Sections go in by APPLY_ORDER, whatever their order in the image. apply reports no failure,
    // so malformed data has to be refused above.
    for (uint32_t id : state_sections::APPLY_ORDER) {
        if (!p.sections.present[id]) continue;
        const auto t = Clock::now();
        const ApplyKind kind = state_sections::apply(id, p.sections, cpu, held);
        apply_ms[int(kind)] += ms_since(t);
    }

    // The reference model's return copies follow the state just restored.
    source_gpu_runtime_rederive_returns();
    interrupts_note_state_load(p.sections.present[BS_SEC_RASTER] ? 1 : 0);
    if (held.vblank_phase_valid) interrupts_set_cycles_since_vblank(held.vblank_phase);
    overlay_watch_invalidate_after_ram_restore();
    // The running flag must be read before the next line overwrites it. Running 0 with saved 1
    // loads the table; running 1 with saved 1 does not.
    if (held.game_started && !fntrace_is_game_started()) dirty_ram_pc_table_game_load();
    fntrace_restore_game_started(int32_t(held.game_started));
    // The mods section is not in APPLY_ORDER; it is read here, once the other sections and the
    // flags are in place.
    if (p.sections.present[BS_SEC_MODS])
        g_mod_snapshot_services.psx_mod_snapshot_read(p.sections.data[BS_SEC_MODS], p.sections.length[BS_SEC_MODS]);

    // The callback judges the restored pc, so it has to come after the sections are applied. A
    // refusal here returns 0 with the restored state still in the machine, and skips the
    // notification and the generation count.
    if (resume_ok && !resume_ok(cpu->pc)) {
        std::fprintf(stderr, "boot_state: reject restored resume pc=0x%08X\n", cpu->pc);
        reject_generic();
        return 0;
    }
    if (notify) g_mod_snapshot_services.psx_mod_snapshot_notify_loaded(image, size);
    ++g_psx_device_gen;
    // The read time is printed as a fixed 0.0, as a file is read before t0 is taken.
    std::fprintf(stderr,
                 "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                 "apply_other=%.1f total=%.1f ms (file=%zu)\n",
                 p.inflate_ms, apply_ms[int(ApplyKind::RAM)], apply_ms[int(ApplyKind::VRAM)],
                 apply_ms[int(ApplyKind::SPU_RAM)], apply_ms[int(ApplyKind::OTHER)], ms_since(t0), size);
    return 1;
}

int load_file(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
              BootStateResumeCheck resume_ok)
{
    // Bounded and non-blocking: a FIFO or device named as the state is refused, not waited on.
    std::vector<uint8_t> image;
    std::string why;
    // A null path is treated as a missing file, so path is non-null in the messages further down.
    const psx::FileReadStatus read = path ? psx::read_file_bounded(path, MAX_BYTES, image, &why)
                                          : psx::FileReadStatus::Missing;
    if (read == psx::FileReadStatus::Missing) {
        std::fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
        return 0;
    }
    if (read == psx::FileReadStatus::TooLarge || (read == psx::FileReadStatus::Ok && image.size() < HEADER_BYTES)) {
        // The message is about the size on disk, so size is handed to regular_file_size; the
        // number of bytes read is its starting value.
        uint64_t size = image.size();
        psx::regular_file_size(path, size, nullptr);
        std::fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", long(size), path);
        return 0;
    }
    if (read != psx::FileReadStatus::Ok) {
        std::fprintf(stderr, "boot_state: reject — %s\n", why.c_str());
        return 0;
    }
    // The vector outlives this call, which the pointers kept in Parsed need.
    return load_image(image.data(), image.size(), bios_checksum, entry_pc, cpu, resume_ok, true);
}

}  // namespace

extern "C" {

int boot_state_load_checked(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu,
                            BootStateResumeCheck resume_ok)
{
    return load_file(path, bios_checksum, entry_pc, cpu, resume_ok);
}

int boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu)
{
    return load_file(path, bios_checksum, entry_pc, cpu, nullptr);
}

// The image stays the caller's; it is read in place and must not change or go away during the
// call.
int boot_state_load_buffer(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                           CPUState* cpu)
{
    return load_image(image, size, bios_checksum, entry_pc, cpu, nullptr, true);
}

int boot_state_load_buffer_checked(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                                   CPUState* cpu, BootStateResumeCheck resume_ok)
{
    return load_image(image, size, bios_checksum, entry_pc, cpu, resume_ok, true);
}

// The same checks and restore as boot_state_load_buffer, but the mod services are not notified of
// the load.
int boot_state_load_buffer_quiet(const uint8_t* image, size_t size, uint32_t bios_checksum, uint32_t entry_pc,
                                 CPUState* cpu)
{
    return load_image(image, size, bios_checksum, entry_pc, cpu, nullptr, false);
}

}  // extern "C"
