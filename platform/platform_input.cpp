/*
 * Wraps SDL2's gamepads, keyboard, mouse, haptics and event queue in opaque handles and InputEvent
 * records. pump_input_events takes input off SDL's queue, notes key changes in s_event_keys and
 * hands each translated event to the caller; keyboard_state merges those noted keys with SDL's
 * own. The push functions put synthetic events on the same queue, so they reach the handler by the
 * same path as real ones. Virtual gamepads enter at the device level instead, and the rumble sent
 * to them is kept in a small slot table to be read back.
 */
#include "platform/platform_input.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace platform {

struct Window {
    SDL_Window* sdl;
};
// Owns one open reference to the controller, which gamepad_close gives back before it frees the
// wrapper.
struct Gamepad {
    SDL_GameController* sdl;
};
struct Haptic {
    SDL_Haptic* sdl;
};

namespace {

std::string guid_text(SDL_JoystickGUID guid)
{
    // Room for the 32 hex digits of a 16-byte GUID and the terminator.
    char text[33];
    SDL_JoystickGetGUIDString(guid, text, sizeof text);
    return text;
}

// Widened before multiplying: 5000 ms becomes 5,000,000,000 ns, which 32 bits cannot hold.
uint64_t ns_from_ms(uint32_t ms) { return uint64_t(ms) * 1000000ull; }

// SDL2 stamps events in milliseconds; the policies compare nanoseconds.
uint64_t event_time(uint32_t ms) { return ns_from_ms(ms); }

}  // namespace

bool input_init(std::string* error)
{
    const Uint32 want = SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS;
    // SDL_WasInit returns the subset already running, so only a full match skips the init. SDL
    // counts references per subsystem, and returning early keeps repeated calls from raising the
    // counts.
    if (SDL_WasInit(want) == want) return true;
    if (SDL_InitSubSystem(want) == 0) return true;
    if (error) *error = SDL_GetError();
    return false;
}

std::vector<JoystickInfo> joysticks()
{
    std::vector<JoystickInfo> out;
    if (!SDL_WasInit(SDL_INIT_JOYSTICK)) return out;
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i)
        out.push_back({int32_t(SDL_JoystickGetDeviceInstanceID(i)), SDL_IsGameController(i) == SDL_TRUE,
                       guid_text(SDL_JoystickGetDeviceGUID(i))});
    return out;
}

Gamepad* gamepad_open(int32_t instance)
{
    // SDL opens by device index, which shifts as devices come and go, so the index is looked up
    // afresh from the stable instance id. Only one index can match, so a failed open ends the
    // search.
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) != instance) continue;
        if (SDL_GameController* c = SDL_GameControllerOpen(i)) return new Gamepad{c};
        return nullptr;
    }
    return nullptr;
}

void gamepad_close(Gamepad* pad)
{
    if (!pad) return;
    SDL_GameControllerClose(pad->sdl);
    delete pad;
}

bool gamepad_connected(Gamepad* pad) { return pad && SDL_GameControllerGetAttached(pad->sdl) == SDL_TRUE; }

std::string gamepad_guid(Gamepad* pad)
{
    SDL_Joystick* j = pad ? SDL_GameControllerGetJoystick(pad->sdl) : nullptr;
    return j ? guid_text(SDL_JoystickGetGUID(j)) : std::string();
}

const char* gamepad_name(Gamepad* pad) { return pad ? SDL_GameControllerName(pad->sdl) : nullptr; }

int32_t gamepad_instance(Gamepad* pad)
{
    SDL_Joystick* j = pad ? SDL_GameControllerGetJoystick(pad->sdl) : nullptr;
    return j ? int32_t(SDL_JoystickInstanceID(j)) : -1;
}

bool gamepad_button(Gamepad* pad, int button)
{
    return pad && SDL_GameControllerGetButton(pad->sdl, SDL_GameControllerButton(button)) != 0;
}

int gamepad_axis(Gamepad* pad, int axis)
{
    // Sticks range from -32768 to 32767 and triggers from 0 to 32767. A 0 may also mean a null pad
    // or a failed read.
    return pad ? SDL_GameControllerGetAxis(pad->sdl, SDL_GameControllerAxis(axis)) : 0;
}

bool gamepad_has_axis(Gamepad* pad, int axis)
{
    return pad && SDL_GameControllerHasAxis(pad->sdl, SDL_GameControllerAxis(axis)) == SDL_TRUE;
}

bool gamepad_rumble(Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms)
{
    // A new call replaces the rumble in progress, and SDL stops the motors itself once ms has
    // passed.
    return pad && SDL_GameControllerRumble(pad->sdl, low, high, ms) == 0;
}

int gamepad_button_from_string(const char* name)
{
    return name ? int(SDL_GameControllerGetButtonFromString(name)) : -1;
}

int gamepad_axis_from_string(const char* name)
{
    return name ? int(SDL_GameControllerGetAxisFromString(name)) : -1;
}

const char* gamepad_button_string(int button)
{
    // Checked before the cast, because kGamepadButtonCount is larger than SDL2's own count and a
    // caller looping up to it would leave the enum's range.
    if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return nullptr;
    return SDL_GameControllerGetStringForButton(SDL_GameControllerButton(button));
}

const char* gamepad_axis_string(int axis)
{
    if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return nullptr;
    return SDL_GameControllerGetStringForAxis(SDL_GameControllerAxis(axis));
}

namespace {
// Keys as the drained key events left them. Synthetic events (pushed by the
// debug server) never reach SDL's own keyboard state, so the state the pads
// read holds both.
uint8_t s_event_keys[512];
}  // namespace

const uint8_t* keyboard_state()
{
    // Each call rewrites this one buffer, so a caller comparing two moments has to copy the first
    // result.
    static uint8_t merged[512];
    int n = 0;
    const Uint8* keys = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetKeyboardState(&n) : nullptr;
    // A key is down if either source says so. Without video n stays 0 and only the drained events
    // count. A synthetic press therefore holds until its key-up has been drained.
    for (int i = 0; i < 512; ++i) merged[i] = uint8_t((keys && i < n && keys[i]) || s_event_keys[i]);
    return merged;
}

int scancode_from_name(const char* name) { return name ? int(SDL_GetScancodeFromName(name)) : 0; }

const char* scancode_name(int scancode)
{
    // Scancode 0 is SDL's unknown key, so it is turned away along with the out-of-range values.
    if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
    return SDL_GetScancodeName(SDL_Scancode(scancode));
}

int32_t key_from_scancode(int scancode) { return int32_t(SDL_GetKeyFromScancode(SDL_Scancode(scancode))); }

int32_t key_from_name(const char* name)
{
    if (!name || !*name) return 0;
    const SDL_Keycode key = SDL_GetKeyFromName(name);
    return key == SDLK_UNKNOWN ? 0 : int32_t(key);
}

const char* key_name(int32_t key) { return SDL_GetKeyName(SDL_Keycode(key)); }

// SDL's keyboard state belongs to the video subsystem; without it no modifier is reported.
uint16_t modifier_state() { return SDL_WasInit(SDL_INIT_VIDEO) ? uint16_t(SDL_GetModState()) : 0; }

uint32_t mouse_state(float* x, float* y)
{
    int ix = 0, iy = 0;
    const Uint32 mask = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetMouseState(&ix, &iy) : 0;
    if (x) *x = float(ix);
    if (y) *y = float(iy);
    return mask;
}

uint32_t relative_mouse_state(float* dx, float* dy)
{
    int ix = 0, iy = 0;
    // SDL returns the motion since the previous call and resets it, so a move of 10 reads as 10
    // once and then 0. Two independent readers would split the movement between them.
    const Uint32 mask = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetRelativeMouseState(&ix, &iy) : 0;
    if (dx) *dx = float(ix);
    if (dy) *dy = float(iy);
    return mask;
}

bool window_relative_mouse(Window* window, bool on)
{
    // Relative mode in SDL2 is not tied to one window, so the argument serves only as this check:
    // with no window, switching off counts as done and switching on fails.
    if (!window) return !on;
    return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}

uint32_t window_id(Window* window) { return window ? SDL_GetWindowID(window->sdl) : 0; }

void text_input_start(void) { SDL_StartTextInput(); }
void text_input_stop(void) { SDL_StopTextInput(); }

bool window_has_input_focus(Window* window)
{
    return window && (SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

bool window_is_focused(Window* window)
{
    if (!window || SDL_GetKeyboardFocus() != window->sdl) return false;
    return (SDL_GetWindowFlags(window->sdl) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) == 0;
}

// Uses the same millisecond clock as the event timestamps, so the two can be compared; it advances
// in steps of 1,000,000 ns.
uint64_t ticks_ns() { return ns_from_ms(SDL_GetTicks()); }

Haptic* haptic_open(Gamepad* pad)
{
    SDL_Joystick* j = pad ? SDL_GameControllerGetJoystick(pad->sdl) : nullptr;
    if (!j) return nullptr;
    // input_init leaves haptics out, so the subsystem is started here on first need.
    if (!SDL_WasInit(SDL_INIT_HAPTIC) && SDL_InitSubSystem(SDL_INIT_HAPTIC) != 0) return nullptr;
    SDL_Haptic* h = SDL_HapticOpenFromJoystick(j);
    return h ? new Haptic{h} : nullptr;
}

// Closing the gamepad does not close its haptic device, so each successful haptic_open needs this
// call of its own.
void haptic_close(Haptic* haptic)
{
    if (!haptic) return;
    SDL_HapticClose(haptic->sdl);
    delete haptic;
}

uint32_t haptic_features(Haptic* haptic) { return haptic ? SDL_HapticQuery(haptic->sdl) : 0; }

namespace {

SDL_HapticEffect constant_effect(uint32_t length_ms, int16_t level)
{
    // Zeroing leaves the delay and envelope off, so the effect starts at once and at its full
    // level.
    SDL_HapticEffect e{};
    e.type = SDL_HAPTIC_CONSTANT;
    e.constant.direction.type = SDL_HAPTIC_CARTESIAN;
    // The direction is fixed along the first axis, and the sign of level picks the side: -8000
    // pushes opposite to 8000.
    e.constant.direction.dir[0] = 1;
    e.constant.length = length_ms;
    e.constant.level = level;
    return e;
}

// Fills axis 0 only. Both sides get the same coefficient around a centre of zero, so the pull is
// symmetric, and the saturation values are at their maximum so they do not cap it early.
SDL_HapticEffect spring_effect(uint32_t length_ms, uint16_t coefficient)
{
    SDL_HapticEffect e{};
    e.type = SDL_HAPTIC_SPRING;
    e.condition.direction.type = SDL_HAPTIC_CARTESIAN;
    e.condition.length = length_ms;
    e.condition.right_sat[0] = 0xFFFF;
    e.condition.left_sat[0] = 0xFFFF;
    e.condition.right_coeff[0] = int16_t(coefficient);
    e.condition.left_coeff[0] = int16_t(coefficient);
    return e;
}

}  // namespace

int haptic_new_constant(Haptic* haptic, uint32_t length_ms, int16_t level)
{
    if (!haptic) return -1;
    SDL_HapticEffect e = constant_effect(length_ms, level);
    // The id is valid only on this device, where it occupies an effect slot until the device is
    // closed.
    return SDL_HapticNewEffect(haptic->sdl, &e);
}

int haptic_new_spring(Haptic* haptic, uint32_t length_ms, uint16_t coefficient)
{
    if (!haptic) return -1;
    SDL_HapticEffect e = spring_effect(length_ms, coefficient);
    return SDL_HapticNewEffect(haptic->sdl, &e);
}

bool haptic_update_constant(Haptic* haptic, int effect, uint32_t length_ms, int16_t level)
{
    if (!haptic) return false;
    // The effect is rebuilt whole, so the length has to be passed again even if only the level
    // changes. SDL cannot change an effect's type, so the id has to come from haptic_new_constant.
    SDL_HapticEffect e = constant_effect(length_ms, level);
    return SDL_HapticUpdateEffect(haptic->sdl, effect, &e) == 0;
}

bool haptic_update_spring(Haptic* haptic, int effect, uint32_t length_ms, uint16_t coefficient)
{
    if (!haptic) return false;
    SDL_HapticEffect e = spring_effect(length_ms, coefficient);
    return SDL_HapticUpdateEffect(haptic->sdl, effect, &e) == 0;
}

// One iteration: the effect plays for its own length once, unless it is stopped sooner.
bool haptic_run(Haptic* haptic, int effect) { return haptic && SDL_HapticRunEffect(haptic->sdl, effect, 1) == 0; }
bool haptic_stop(Haptic* haptic, int effect) { return haptic && SDL_HapticStopEffect(haptic->sdl, effect) == 0; }
bool haptic_stop_all(Haptic* haptic) { return haptic && SDL_HapticStopAll(haptic->sdl) == 0; }

namespace {

// Maps one SDL2 event to the neutral record, and returns false for types it has no mapping for.
// The record is cleared first, so fields an event does not carry read as zero; gamepad events, for
// example, keep window_id 0.
bool translate(const SDL_Event& e, InputEvent* out)
{
    *out = InputEvent{};
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        out->type = e.type == SDL_KEYDOWN ? event_type::kKeyDown : event_type::kKeyUp;
        out->timestamp_ns = event_time(e.key.timestamp);
        out->window_id = e.key.windowID;
        out->scancode = e.key.keysym.scancode;
        out->key = int32_t(e.key.keysym.sym);
        out->mods = e.key.keysym.mod;
        out->repeat = e.key.repeat != 0;
        return true;
    case SDL_TEXTINPUT:
        out->type = event_type::kTextInput;
        out->timestamp_ns = event_time(e.text.timestamp);
        out->window_id = e.text.windowID;
        // Bounded copy that always leaves text terminated.
        std::snprintf(out->text, sizeof out->text, "%s", e.text.text);
        return true;
    case SDL_MOUSEMOTION:
        out->type = event_type::kMouseMotion;
        out->timestamp_ns = event_time(e.motion.timestamp);
        out->window_id = e.motion.windowID;
        // SDL's touch mouse id 0xFFFFFFFF becomes -1 in this signed field.
        out->which = int32_t(e.motion.which);
        out->x = float(e.motion.x);
        out->y = float(e.motion.y);
        out->dx = float(e.motion.xrel);
        out->dy = float(e.motion.yrel);
        return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        out->type = e.type == SDL_MOUSEBUTTONDOWN ? event_type::kMouseButtonDown : event_type::kMouseButtonUp;
        out->timestamp_ns = event_time(e.button.timestamp);
        out->window_id = e.button.windowID;
        out->which = int32_t(e.button.which);
        out->button = e.button.button;
        out->x = float(e.button.x);
        out->y = float(e.button.y);
        return true;
    case SDL_MOUSEWHEEL:
        out->type = event_type::kMouseWheel;
        out->timestamp_ns = event_time(e.wheel.timestamp);
        out->window_id = e.wheel.windowID;
        out->which = int32_t(e.wheel.which);
        // For the wheel, x and y carry the scroll amount and not a cursor position. The precise
        // fields keep fractions, such as a quarter notch, that the integer ones lose.
        out->x = e.wheel.preciseX;
        out->y = e.wheel.preciseY;
        out->wheel_flipped = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED;
        return true;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        out->type = e.type == SDL_CONTROLLERBUTTONDOWN ? event_type::kGamepadButtonDown
                                                       : event_type::kGamepadButtonUp;
        out->timestamp_ns = event_time(e.cbutton.timestamp);
        out->which = e.cbutton.which;
        out->button = e.cbutton.button;
        return true;
    case SDL_CONTROLLERDEVICEADDED:
        // SDL2 names the device index here; callers want the instance.
        out->type = event_type::kGamepadAdded;
        out->timestamp_ns = event_time(e.cdevice.timestamp);
        out->which = int32_t(SDL_JoystickGetDeviceInstanceID(e.cdevice.which));
        return true;
    case SDL_CONTROLLERDEVICEREMOVED:
        out->type = event_type::kGamepadRemoved;
        out->timestamp_ns = event_time(e.cdevice.timestamp);
        // Unlike the added event, this one already carries the instance id, so no index lookup is
        // needed.
        out->which = e.cdevice.which;
        return true;
    default:
        // Text-editing events end here: they lie inside the first range that pump_input_events
        // takes, and are dropped.
        return false;
    }
}

}  // namespace

void update_input_state()
{
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
    // Called outright because SDL_PumpEvents refreshes the controllers only while their events are
    // enabled.
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER)) SDL_GameControllerUpdate();
    SDL_PumpEvents();
}

void pump_input_events(const std::function<void(const InputEvent&)>& handle)
{
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
    // SDL_PeepEvents does not gather new input itself, so without this the latest events would
    // wait for a later call.
    SDL_PumpEvents();
    SDL_Event batch[64];
    // Only the input ranges are taken, so quit and window events stay queued.
    const Uint32 ranges[][2] = {{SDL_KEYDOWN, SDL_TEXTINPUT},
                                {SDL_MOUSEMOTION, SDL_MOUSEWHEEL},
                                {SDL_CONTROLLERBUTTONDOWN, SDL_CONTROLLERDEVICEREMOVED}};
    // The ranges are drained in turn, so the handler sees keys and text first, then mouse, then
    // gamepads. Arrival order holds only within a range; across ranges, timestamp_ns tells it.
    for (const auto& r : ranges) {
        for (;;) {
            // Repeats until the range is empty: 100 queued mouse events come out as 64, then 36.
            // Events the handler pushes into the current range are taken in this same call, so a
            // handler that always pushes one would never let the loop end.
            const int n = SDL_PeepEvents(batch, 64, SDL_GETEVENT, r[0], r[1]);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i) {
                const SDL_Event& e = batch[i];
                // The table is updated before the handler runs, so keyboard_state called from
                // inside it already includes this key. The unsigned comparison also rejects
                // negative scancodes.
                if ((e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) && unsigned(e.key.keysym.scancode) < 512)
                    s_event_keys[e.key.keysym.scancode] = e.type == SDL_KEYDOWN ? 1 : 0;
                InputEvent ev;
                if (translate(batch[i], &ev)) handle(ev);
            }
        }
    }
}

// Only queues the event; keyboard_state shows the key after pump_input_events has drained it.
bool push_key_event(Window* window, int scancode, bool down, uint16_t modifiers)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_id(window);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = SDL_Scancode(scancode);
    // The key code is derived from the current layout, to agree with the scancode as it would for
    // a real key.
    e.key.keysym.sym = SDL_GetKeyFromScancode(SDL_Scancode(scancode));
    e.key.keysym.mod = modifiers;
    // SDL_PushEvent returns 1 when queued, 0 when an event filter dropped the event and a negative
    // value on failure, so only 1 counts as success.
    return SDL_PushEvent(&e) == 1;
}

// Queues the event without changing the controller's state, so gamepad_button does not see it.
// virtual_gamepad_set_button changes the state itself.
bool push_gamepad_button_event(int32_t instance, int button, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.which = instance;
    e.cbutton.button = Uint8(button);
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return SDL_PushEvent(&e) == 1;
}

bool push_mouse_motion_event(Window* window, float x, float y)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_id(window);
    // SDL2 mouse events hold whole pixels, so 10.6 arrives as 11. The relative fields stay zero,
    // so the handler gets dx and dy of 0.
    e.motion.x = int(std::lround(x));
    e.motion.y = int(std::lround(y));
    return SDL_PushEvent(&e) == 1;
}

// The position travels inside the button event; no motion event is queued, and mouse_state does
// not change.
bool push_mouse_button_event(Window* window, int button, bool down, float x, float y)
{
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_id(window);
    e.button.button = Uint8(button);
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = int(std::lround(x));
    e.button.y = int(std::lround(y));
    return SDL_PushEvent(&e) == 1;
}

bool push_mouse_wheel_event(Window* window, float amount, float x, float y)
{
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = window_id(window);
    // An amount of 0.4 rounds to 0 here, but preciseY keeps it, and that is the field translate
    // reads.
    e.wheel.y = int(std::lround(amount));
    e.wheel.preciseY = amount;
    e.wheel.mouseX = int(std::lround(x));
    e.wheel.mouseY = int(std::lround(y));
    return SDL_PushEvent(&e) == 1;
}

namespace {

// The motor levels last sent to each software gamepad, so tests can see what
// reached the device.
struct VirtualRumble {
    int32_t instance = -1;  // -1 free, -2 while attaching
    uint16_t low = 0, high = 0;
};
// A fixed array, because SDL keeps a pointer to a slot for as long as the device is attached. With
// all eight taken, further gamepads still attach, but without rumble tracking.
VirtualRumble s_virtual_rumble[8];

// Returning 0 tells SDL the rumble worked. SDL calls again with zeros when the duration runs out,
// so the stored levels fall back to 0 by themselves.
int SDLCALL virtual_gamepad_rumble_cb(void* userdata, Uint16 low, Uint16 high)
{
    auto* r = static_cast<VirtualRumble*>(userdata);
    r->low = low;
    r->high = high;
    return 0;
}

VirtualRumble* virtual_rumble_slot(int32_t instance)
{
    for (VirtualRumble& r : s_virtual_rumble)
        if (r.instance == instance) return &r;
    return nullptr;
}

}  // namespace

int32_t virtual_gamepad_attach(const char* name)
{
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // Declares the full controller layout, so each standard axis and button has an index that can
    // be set.
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.name = name;
    // Instance -1 marks a free slot, so searching for it finds the first one available.
    VirtualRumble* rumble = virtual_rumble_slot(-1);
    if (rumble) {
        *rumble = VirtualRumble{-2, 0, 0};
        desc.userdata = rumble;
        desc.Rumble = virtual_gamepad_rumble_cb;
    }
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    const int32_t instance = index < 0 ? -1 : int32_t(SDL_JoystickGetDeviceInstanceID(index));
    // Success stores the real id; a failed attach stores -1, which frees the slot again.
    if (rumble) rumble->instance = instance;
    return instance;
}

bool virtual_gamepad_rumble(int32_t instance, uint16_t* low, uint16_t* high)
{
    // Negative ids are turned away first, since -1 and -2 are slot markers and would match a slot
    // that has no device.
    const VirtualRumble* r = instance >= 0 ? virtual_rumble_slot(instance) : nullptr;
    if (!r) return false;
    *low = r->low;
    *high = r->high;
    return true;
}

namespace {

SDL_Joystick* virtual_joystick(int32_t instance)
{
    // Virtual state can be set only on an open joystick. One that is already open is reused;
    // otherwise the device is found by instance and opened, and later calls find it here.
    SDL_Joystick* j = SDL_JoystickFromInstanceID(instance);
    if (j) return j;
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) return SDL_JoystickOpen(i);
    return nullptr;
}

}  // namespace

bool virtual_gamepad_detach(int32_t instance)
{
    const int n = SDL_NumJoysticks();
    for (int i = 0; i < n; ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
            // Stops virtual_gamepad_rumble from answering for this instance and lets a later
            // attach reuse the slot.
            if (VirtualRumble* r = virtual_rumble_slot(instance)) r->instance = -1;
            return SDL_JoystickDetachVirtual(i) == 0;
        }
    }
    return false;
}

bool virtual_gamepad_set_button(int32_t instance, int button, bool down)
{
    SDL_Joystick* j = virtual_joystick(instance);
    bool ok = j && SDL_JoystickSetVirtualButton(j, button, down ? SDL_PRESSED : SDL_RELEASED) == 0;
    // SDL applies virtual values during an update, so this makes the change visible to state reads
    // at once instead of at the next pump.
    SDL_JoystickUpdate();
    return ok;
}

bool virtual_gamepad_set_axis(int32_t instance, int axis, int16_t value)
{
    // Follows the same steps as the button setter: find or open the joystick, store the value,
    // then update so that it takes effect.
    SDL_Joystick* j = virtual_joystick(instance);
    bool ok = j && SDL_JoystickSetVirtualAxis(j, axis, value) == 0;
    SDL_JoystickUpdate();
    return ok;
}

}  // namespace platform
