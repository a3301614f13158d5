#pragma once
// Hand-over from the setup host to an already built product.

extern "C" {
// Handles the setup switches and replaces the process with a built product
// when one exists; returns only when none of that applied.
void psx_game_codegen_forward_if_built(int argc, char** argv);
}
