#include "setup/codegen_forward.h"

// This build links no code-generation configuration, so there is no product to
// forward to and no setup switch to answer.
extern "C" void psx_game_codegen_forward_if_built(int, char**) {}
