#pragma once
// What the runtime knows of the SCPH-1001 kernel's relocated routines: stores
// it makes into low RAM after the game started, which would clobber state the
// game keeps there, are dropped; and the packet its GPU send routine passes is
// named as the source of GP0 words.
#include <cstdint>

extern "C" {

// Installs the store filter for the kernel's low-RAM stores (reads its
// environment switch once).
void psx_bios_store_guards_install(void);
// 1 when the last store came from the RAM copy of the ROM routine at rom.
int scph1001_relocated_store(uint32_t pc, uint32_t rom);
// The source word a GP0 port write records: the BIOS packet it came from, or the port.
uint32_t psx_bios_gp0_packet_source(void);

}  // extern "C"
