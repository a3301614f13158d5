#pragma once
// Smooth 60 for the software picture: a game that shows each picture for two
// VBlanks gets the average of the old and the new picture on the first VBlank
// of every new one. Guest timing is untouched.
#include <cstdint>
#include <vector>

struct Smooth60State {
    std::vector<uint32_t> prev;
    uint64_t hash = 0;
    uint32_t width = 0, height = 0;
    bool valid = false, repeat_seen = false, announced = false;
};
extern Smooth60State g_smooth_60_state;

// Filters the staged picture in place; not eligible (or the switch off) clears the state.
void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool eligible);
