/* Boot ROM layout: code and constants in the 512 KiB ROM window, writable data in RAM. */
ENTRY(_start)
MEMORY
{
  rom (rx) : ORIGIN = 0xBFC00000, LENGTH = 512K
  ram (rw) : ORIGIN = 0x80010000, LENGTH = 1792K
}
SECTIONS
{
  .text :
  {
    KEEP(*(.text.reset))
    . = 0x180;
    KEEP(*(.text.exception))
    *(.text .text.*)
  } > rom
  .rodata : { *(.rodata .rodata.*) } > rom
  .data : { __data_start = .; *(.data .data.*) *(.sdata .sdata.*) __data_end = .; } > ram AT > rom
  __data_load = LOADADDR(.data);
  .bss (NOLOAD) : { __bss_start = .; *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) __bss_end = .; } > ram
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.mdebug*) }
}
