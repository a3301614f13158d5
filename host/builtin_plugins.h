#pragma once
// Plugins built into the program. A mod package runs one by naming its id in
// a [[plugin]] entry of a feature the player has enabled.

// Registers them with the mod runtime (once per process, before the plan is resolved).
void register_builtin_plugins(void);
