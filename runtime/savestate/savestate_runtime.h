#pragma once
// Connects save states, rewind and the rollback self-check to the machine
// core: the safe-point polls of the interrupt check, the capture at game
// start and the rollback interface's answers.
extern "C" {

void savestate_runtime_install(void);

}  // extern "C"
