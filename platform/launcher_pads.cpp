/*
 * Keeps SDL game controllers open between polls in a fixed table and reports them as plain
 * records. launcher_input_poll matches the listed devices to slots by instance id, opens new ones,
 * switches the gyro and closes those that are gone. The button and at-rest queries only look up
 * that table, so a pad has to be polled before they can see it. The table has no lock of its own.
 */
#include "platform/launcher_pads.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A null pad marks a free slot; the id is meaningful only beside an open pad. gyro records that
// the sensor was switched on here.
struct Slot {
    uint32_t id;
    SDL_GameController* pad;
    bool gyro;
};
Slot s_slots[8];

constexpr int kMaxButtons = 26;
constexpr int kRestLimit = 7999;
// The header gives the bit without including SDL; this keeps the two in step.
static_assert(kLauncherPadButtonStart == SDL_CONTROLLER_BUTTON_START);

// The sensor is switched off while the handle is still valid, then the slot is cleared for reuse.
void close_slot(Slot& s)
{
    if (!s.pad) return;
    if (s.gyro) SDL_GameControllerSetSensorEnabled(s.pad, SDL_SENSOR_GYRO, SDL_FALSE);
    SDL_GameControllerClose(s.pad);
    s = {};
}

Slot* find(uint32_t id)
{
    for (Slot& s : s_slots)
        if (s.pad && s.id == id) return &s;
    return nullptr;
}

}  // namespace

bool launcher_pad_axes_at_rest(const int axes[6])
{
    // The limit itself is still at rest: 7999 passes, 8000 does not.
    for (int i = 0; i < 6; ++i)
        if (axes[i] < -kRestLimit || axes[i] > kRestLimit) return false;
    return true;
}

int launcher_input_poll(LauncherPadInfo* pads, int capacity, int want_gyro)
{
    if (!pads || capacity <= 0) return 0;
    const int n = capacity < 8 ? capacity : 8;
    std::memset(pads, 0, sizeof(LauncherPadInfo) * size_t(n));
    // With the subsystem not started nothing is listed, and the last loop then empties the table.
    const int listed = SDL_WasInit(SDL_INIT_GAMECONTROLLER) ? SDL_NumJoysticks() : 0;
    int filled = 0;
    for (int i = 0; i < listed && filled < n; ++i) {
        if (!SDL_IsGameController(i)) continue;
        // The record is filled before the pad is opened, so a pad that cannot be opened is still
        // listed, without a gyro reading.
        LauncherPadInfo& r = pads[filled++];
        r.id = uint32_t(SDL_JoystickGetDeviceInstanceID(i));
        const char* name = SDL_GameControllerNameForIndex(i);
        std::snprintf(r.name, sizeof r.name, "%s", name && *name ? name : "Gamepad");
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), r.guid, sizeof r.guid);
        Slot* s = find(r.id);
        if (!s) {
            for (Slot& free_slot : s_slots) {
                // Takes the first free slot and tries once. After a failed open the slot stays
                // free and the next poll tries again.
                if (free_slot.pad) continue;
                free_slot.pad = SDL_GameControllerOpen(i);
                if (free_slot.pad) {
                    free_slot.id = r.id;
                    s = &free_slot;
                    char* mapping = SDL_GameControllerMapping(free_slot.pad);
                    std::fprintf(stderr, "[launcher] gamepad opened: id=%u name=\"%s\" guid=%s mapping=\"%s\"\n", r.id,
                                 r.name, r.guid[0] ? r.guid : "unknown", mapping ? mapping : "");
                    // SDL allocates the mapping string for the caller; SDL_free accepts null.
                    SDL_free(mapping);
                }
                break;
            }
        }
        if (!s) continue;
        if (want_gyro) {
            // Enabled once and remembered, so later polls only read the sensor.
            if (!s->gyro && SDL_GameControllerHasSensor(s->pad, SDL_SENSOR_GYRO))
                s->gyro = SDL_GameControllerSetSensorEnabled(s->pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0;
            float v[3] = {};
            if (s->gyro && SDL_GameControllerGetSensorData(s->pad, SDL_SENSOR_GYRO, v, 3) == 0) {
                r.gyro_valid = 1;
                r.gyro = v[2];
            }
        } else if (s->gyro) {
            SDL_GameControllerSetSensorEnabled(s->pad, SDL_SENSOR_GYRO, SDL_FALSE);
            s->gyro = false;
        }
    }
    for (Slot& s : s_slots) {
        if (!s.pad) continue;
        bool kept = false;
        // Pads beyond the caller's capacity are not in the list either, so they are closed too.
        // Slots are freed after the opening loop, so a pad that found the table full gets its
        // chance at the next poll.
        for (int i = 0; i < filled; ++i) kept = kept || pads[i].id == s.id;
        if (!kept) close_slot(s);
    }
    return filled;
}

uint32_t launcher_input_gamepad_button_mask(uint32_t id)
{
    Slot* s = find(id);
    if (!s) return 0;
    uint32_t mask = 0;
    // Bit b is SDL button b, so Start, button 6, gives 0x40. 26 buttons fit the 32-bit mask.
    for (int b = 0; b < kMaxButtons && b < SDL_CONTROLLER_BUTTON_MAX; ++b)
        if (SDL_GameControllerGetButton(s->pad, SDL_GameControllerButton(b))) mask |= 1u << b;
    return mask;
}

int launcher_input_gamepad_at_rest(uint32_t id)
{
    Slot* s = find(id);
    // An unknown pad counts as at rest, so waiting for release cannot hang on one that was
    // unplugged.
    if (!s) return 1;
    if (launcher_input_gamepad_button_mask(id)) return 0;
    int axes[6];
    for (int a = 0; a < 6; ++a) axes[a] = SDL_GameControllerGetAxis(s->pad, SDL_GameControllerAxis(a));
    return launcher_pad_axes_at_rest(axes) ? 1 : 0;
}

// Call it before SDL quits, while the handles are still valid.
void launcher_input_shutdown()
{
    for (Slot& s : s_slots) close_slot(s);
}
