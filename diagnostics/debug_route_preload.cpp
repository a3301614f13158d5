/*
 * Loads a recorded input route into the shared debug route state before the first frame has run.
 * The entry point peeks at the file's magic and, for V3, its record size, then hands the open file
 * to one of three loaders. A loader reads the steps into a temporary vector, closes the file, and
 * returns through reject when there is a reason to refuse. Otherwise it fills the shared
 * DebugRouteFile, sets up the observer and the histogram, and calls start last. start arms the
 * route and sets s_loaded, which is never cleared here, so a second preload is refused.
 */
#include "diagnostics/debug_route_preload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/debug_input.h"
#include "diagnostics/debug_update_replay.h"
#include "diagnostics/input_histogram.h"
#include "platform/file_read.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/route_container.h"

namespace {

bool s_loaded = false;

bool env_is(const char* name, const char* value)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// Returns 0 so that a loader can end with return reject(why). The flush puts the reason out at
// once even when stdout is buffered.
int reject(const char* reason)
{
    std::printf("input route rejected: %s\n", reason);
    std::fflush(stdout);
    return 0;
}

// Built byte by byte, so neither alignment nor the host's byte order matters: 0C 00 00 00 reads as
// 12.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The first reason of a read: the reader's, else the close's.
const char* closed(FILE* f, const char* why)
{
    // Runs before why is looked at, so the file is closed even when the read failed.
    const bool close_failed = std::fclose(f) != 0;
    return why ? why : close_failed ? "close error" : nullptr;
}

void start(uint32_t steps)
{
    debug_route_file_start(steps);
    s_loaded = true;
}

int preload_two_digital(FILE* f)
{
    // The reader gets a pointer without a capacity, so the vector is sized for the largest route
    // admitted.
    std::vector<TwoPadStep> steps(route_file::MAX_STEPS_ADMITTED);
    uint32_t count = 0, frames = 0;
    const char* why = closed(f, input_route_session_read_v3_two_digital(f, steps.data(), &count, &frames));
    if (!why && std::getenv("PSX_INPUT_UPDATE_CLOCK")) why = "two-pad routes do not admit input retiming";
    if (why) return reject(why);
    DebugRouteFile& file = debug_route_file();
    for (uint32_t i = 0; i < count; ++i) {
        file.steps[i] = {int32_t(steps[i].count), steps[i].port1};
        file.port2[i] = steps[i].port2;
    }
    // Returns before two_port and start, so a failed set-up leaves copied steps that are not
    // armed.
    if (!input_route_observer_two_digital_init(frames) || !input_instruction_histogram_configure()) return 0;
    file.two_port = true;
    start(count);
    std::printf("input_route_preloaded: start_frame=0 frames=%u steps=%u format=PSXRTI3 ports=two-digital\n", frames,
                count);
    std::fflush(stdout);
    return 1;
}

int preload_dualshock(FILE* f, bool v3)
{
    std::vector<DualShockStep> steps(route_file::MAX_STEPS_ADMITTED);
    uint32_t count = 0, frames = 0;
    const char* why = nullptr;
    if (v3) {
        why = input_route_session_read_v3_dualshock(f, steps.data(), &count, &frames);
    } else {
        InputRouteHeader h{};
        why = input_route_v2_read(f, &h, steps.data());
        count = h.step_count;
        frames = h.frame_count;
    }
    why = closed(f, why);
    // These checks overwrite why, so a conflicting environment setting is the reason printed even
    // when the reader refused the file too.
    if (std::getenv("PSX_INPUT_UPDATE_CLOCK")) why = "DualShock does not admit input retiming";
    if (env_is("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "mirewick-2.8-gamepad"))
        why = "2.8 plain-gamepad ACK profile cannot qualify a DualShock route";
    else if (env_is("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital"))
        why = "digital Calderine ACK profile cannot qualify a Mirewick DualShock";
    // Unless one of these two mode models is selected, a single step with analog at 1 refuses the
    // whole route; the scan stops at the first one.
    if (!why && !env_is("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2") &&
        !env_is("PSX_INPUT_ROUTE_MODE_MODEL", "mirewick-1.29.0"))
        for (uint32_t i = 0; i < count && !why; ++i)
            if (steps[i].analog == 1) why = "physical Analog press is not qualified";
    if (why) return reject(why);
    if (!input_route_observer_dualshock_init(frames) || !input_instruction_histogram_configure()) return 0;
    DebugRouteFile& file = debug_route_file();
    for (uint32_t i = 0; i < count; ++i) {
        DebugRouteFile::DualShockStep& d = file.dualshock[i];
        d.frames = int32_t(steps[i].count);
        d.buttons = steps[i].buttons;
        std::memcpy(d.sticks, steps[i].axes, sizeof d.sticks);
        d.mode_button = steps[i].analog;
    }
    input_route_admit_cold_p1();
    file.dualshock_mode = 1;
    start(count);
    std::printf("input_route_preloaded: start_frame=0 frames=%u steps=%u format=PSXRTI2 physical_analog=neutral_only\n",
                frames, count);
    std::fflush(stdout);
    return 1;
}

int preload_digital(FILE* f, bool v3)
{
    std::vector<DigitalStep> steps(route_file::MAX_STEPS_ADMITTED);
    uint32_t count = 0, frames = 0;
    const char* why = nullptr;
    if (v3) {
        why = input_route_session_read_v3_digital(f, steps.data(), &count, &frames);
    } else {
        InputRouteHeader h{};
        why = input_route_v1_read(f, &h, steps.data());
        count = h.step_count;
        frames = h.frame_count;
    }
    if ((why = closed(f, why))) return reject(why);
    DebugRouteFile& file = debug_route_file();
    for (uint32_t i = 0; i < count; ++i) file.steps[i] = {int32_t(steps[i].count), steps[i].buttons};
    if (!update_configure(file.steps, count, frames)) return 0;
    const bool updates = update_replay_enabled();
    // A replay by updates is observed up to its own last frame instead of the file's frame count.
    if (!input_route_observer_init(updates ? update_replay_last_frame() : frames) ||
        !input_instruction_histogram_configure())
        return 0;
    if (updates) {
        update_replay_set_log(input_route_observer_output("update-clock.jsonl"));
        file.update_replay = true;
        file.update_deadline[0] = update_replay_last_frame();
        file.update_deadline[1] = update_replay_watchdog();
        file.update_fail = update_fail;
        SioHostHooks hooks{};
        hooks.debug_server_update_poll = debug_server_update_poll;
        sio_host_hooks_install(&hooks);
    }
    start(count);
    std::printf("input_route_preloaded: start_frame=0 frames=%u steps=%u\n", frames, count);
    std::fflush(stdout);
    return 1;
}

}  // namespace

extern "C" int debug_server_preload_input_route(const char* path)
{
    // Accepted just at frame 0 with no route loaded, active or in file mode, since the loaders
    // overwrite the shared route state.
    if (s_frame_count != 0 || s_loaded || debug_input_state().route_active || debug_route_file().file_mode) return 0;
    FILE* f = path ? psx::fopen_file_for_reading(path, false, nullptr) : nullptr;
    if (!f) return 0;
    uint8_t head[16];
    // A peek: the rewind lets the chosen reader parse the file from its first byte.
    if (std::fread(head, 1, 8, f) != 8 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return 0;
    }
    const bool v3 = std::memcmp(head, route_file::MAGIC_V3, 8) == 0;
    uint32_t record_size = 0;
    if (v3) {
        if (std::fread(head, 1, 16, f) != 16 || std::fseek(f, 0, SEEK_SET) != 0) {
            std::fclose(f);
            return 0;
        }
        record_size = le32(head + 12);
        // The loader takes over f and closes it. With two ports the record size is not consulted.
        if (input_route_session_port_count() == 2) return preload_two_digital(f);
    }
    // A V3 file with 12-byte records goes the same way as V2; the rest, an unknown magic included,
    // is left to the digital readers to accept or refuse.
    if (std::memcmp(head, route_file::MAGIC_V2, 8) == 0 || (v3 && record_size == 12)) return preload_dualshock(f, v3);
    return preload_digital(f, v3);
}
