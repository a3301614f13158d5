# Reset entry and exception vector of the project's own boot ROM.
    .set noreorder
    .set noat

    .section .text.reset, "ax"
    .globl _start
_start:
    # Interrupts off, boot exception vectors (BEV) on.
    lui   $t0, 0x0040
    mtc0  $t0, $12
    mtc0  $zero, $13
    li    $sp, 0x801FFF00
    # A bootable disc takes over from here; without one the ROM runs its own demo.
    jal   rom_boot_disc
    nop
    # Copy initialised data from ROM to RAM, then clear .bss.
    la    $t0, __data_start
    la    $t1, __data_end
    la    $t2, __data_load
1:  beq   $t0, $t1, 2f
    nop
    lw    $t3, 0($t2)
    addiu $t2, $t2, 4
    sw    $t3, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  la    $t0, __bss_start
    la    $t1, __bss_end
3:  beq   $t0, $t1, 4f
    nop
    sw    $zero, 0($t0)
    b     3b
    addiu $t0, $t0, 4
4:  jal   rom_main
    nop
5:  b     5b
    nop

    # Enters a loaded program: a0 its entry, a1 its gp, a2 its stack.
    .text
    .globl rom_exec
rom_exec:
    move  $gp, $a1
    jr    $a0
    move  $sp, $a2

    # No interrupt is enabled by the ROM; any exception just returns past the faulting instruction.
    .section .text.exception, "ax"
    .globl rom_exception
rom_exception:
    mfc0  $k0, $14
    addiu $k0, $k0, 4
    jr    $k0
    rfe
