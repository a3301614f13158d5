"""The lumivane toolkit's MIPS R3000A to C static recompiler."""
