# Entry for bare-metal guest test programs: set a stack, call main, then stop
# on BREAK so the host sees where the program ended with v0 holding the result.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
    .ent _start
_start:
    li    $sp, 0x801FFF00
    jal   main
    nop
    break 0
1:  b     1b
    nop
    .end _start
