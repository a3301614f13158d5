# Entry of the demo as a program on the demo disc: the loader has set sp and
# gp; clear .bss, then run the demo.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    la    $t0, __bss_start
    la    $t1, __bss_end
1:  beq   $t0, $t1, 2f
    nop
    sw    $zero, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  jal   rom_main
    nop
3:  b     3b
    nop
