#pragma once
// Installs the serial port's register ports and scheduler event in the machine.
void sio_machine_attach();
