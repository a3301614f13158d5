#pragma once
// The pad view of one port: what the local devices, mods or a netplay peer
// give the serial port for a frame.
#include <cstdint>

extern "C" {

struct PsxNetPad {
    uint16_t buttons;  // active low
    uint8_t sticks[4];  // for a negCon, byte 2 is the twist and bytes 4, 5, 3 the I, II and L values
    uint8_t mode;       // pad type: 0 digital, 1 analog, 2 JogCon, 3 negCon
    uint8_t valid;      // 1 when the view comes from a local device or a connected mod source
};
}
