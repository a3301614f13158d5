/*
 * Keeps pointers to the registered section descriptors in a fixed table sorted by id. The
 * descriptors are not copied, so they must outlive their registration.
 */
#include "runtime/state/state_fields.h"

#include <algorithm>

namespace {

constexpr int MAX_SECTIONS = 64;
const PsxStateSection* s_sections[MAX_SECTIONS];
int s_count;

}  // namespace

extern "C" {

int psx_state_register_section(const PsxStateSection* section)
{
    if (!section || !section->bytes || !section->write || !section->validate || !section->read) return 0;
    // Replacing in place keeps the order, as the id is equal, and works even with a full table.
    for (int i = 0; i < s_count; ++i) {
        if (s_sections[i]->id == section->id) {
            s_sections[i] = section;
            return 1;
        }
    }
    if (s_count == MAX_SECTIONS) return 0;
    s_sections[s_count++] = section;
    // Registering 26 and then 17 leaves 17 at index 0.
    std::sort(s_sections, s_sections + s_count, [](auto* a, auto* b) { return a->id < b->id; });
    return 1;
}

const PsxStateSection* psx_state_section(uint32_t id)
{
    for (int i = 0; i < s_count; ++i)
        if (s_sections[i]->id == id) return s_sections[i];
    return nullptr;
}

int psx_state_section_count(void) { return s_count; }

const PsxStateSection* psx_state_section_at(int index) { return index >= 0 && index < s_count ? s_sections[index] : nullptr; }

}  // extern "C"
