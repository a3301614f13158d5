#pragma once
// The section catalog of the state image: which sections the running machine
// writes, in which order, the size rule and content check of each, and how a
// load applies them. The image composes its own sections (CPU context, RAM,
// scratchpad, VRAM, dirty-RAM bitmap, game-started flag, the mods' block);
// every other section is the one its component registered with the section
// registry, so a device that lands is carried without a change here.
#include <cstddef>
#include <cstdint>

#include "runtime/savestate/state_image.h"
#include "runtime/state/state_writer.h"

struct CPUState;

namespace state_sections {

constexpr uint32_t ID_SLOTS = BS_SEC_LAST + 1;

// What one save writes beyond the live machine.
struct SaveContext {
    const CPUState* cpu;  // the context to store, its PC already the resume PC
    const uint8_t* mods;  // the mods' block, null when empty
    size_t mods_length;
    bool raw = false;     // an uncompressed capture, which may refresh VRAM from its mirror
};

// Save order, then apply order (the mods' block is applied by the load itself).
extern const uint32_t WRITE_ORDER[30];
extern const uint32_t APPLY_ORDER[29];

// Payload bytes the machine writes for the section now; 0 when it is absent.
uint64_t write_bytes(uint32_t id, const SaveContext& ctx);
// A memory block a compressing save can take without a copy; null otherwise.
const uint8_t* block(uint32_t id);
// Writes exactly write_bytes(id) bytes; false when the component fell short.
bool write(uint32_t id, const SaveContext& ctx, StateWriter* writer);

// A parsed image: each present section's payload (raw or inflated).
struct Loaded {
    const uint8_t* data[ID_SLOTS];
    uint64_t length[ID_SLOTS];
    bool present[ID_SLOTS];
};

// The size rule of an id; unassigned ids and ids the machine has no component
// for always fail.
bool shape_ok(uint32_t id, uint64_t length);
// Whether the running machine cannot load an image without the section.
bool required(uint32_t id);
// Whether the machine writes the section now (the presence rule of the
// conditional sections on load).
bool written_now(uint32_t id);
// The content check of a present section; none means it passes.
bool content_ok(uint32_t id, const Loaded& image);

// Load steps around the apply: the held-back values of sections 4 and 18.
struct HeldBack {
    bool vblank_phase_valid;
    uint32_t vblank_phase;
    uint32_t game_started;
};
// Prepares what the apply step needs (the dirty-RAM bitmap copy, the movie
// decoder's buffers); false refuses the load before anything is applied.
bool prepare(const Loaded& image);
// Applies one checked section. Returns the apply timer it counts under.
enum class ApplyKind { RAM, VRAM, SPU_RAM, OTHER };
ApplyKind apply(uint32_t id, const Loaded& image, CPUState* cpu, HeldBack& held);

}  // namespace state_sections
