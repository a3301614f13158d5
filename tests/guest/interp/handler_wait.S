# Waits for an interrupt handler that, with interrupts on again, counts a
# register down twice (in a short loop, then in one as long as the program's)
# before it sets the flag the program polls; the program's loop is too long
# to be taken for a wait loop by its shape. Stops on BREAK once the flag is
# seen.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    lui     $s1, %hi(flag)
wait:
    lw      $t0, %lo(flag)($s1)
    addiu   $t1, $zero, 1
    addiu   $t2, $zero, 2
    addiu   $t3, $zero, 3
    addiu   $t4, $zero, 4
    addiu   $t5, $zero, 5
    addiu   $t6, $zero, 6
    addiu   $t7, $zero, 7
    addiu   $t8, $zero, 8
    addiu   $t9, $zero, 9
    addiu   $s2, $zero, 10
    addiu   $s3, $zero, 11
    addiu   $s4, $zero, 12
    addiu   $s5, $zero, 13
    addiu   $s6, $zero, 14
    addiu   $s7, $zero, 15
    beqz    $t0, wait
    nop
    mtc0    $zero, $12
    lui     $k1, 0x8000
    sw      $zero, 0x80($k1)
    sw      $zero, 0x84($k1)
    sw      $zero, 0x88($k1)
    sw      $zero, 0x8C($k1)
    break   0
1:  b       1b
    nop

    .globl vector_stub
    .globl vector_stub_end
vector_stub:
    lui     $k0, %hi(irq_handler)
    addiu   $k0, $k0, %lo(irq_handler)
    jr      $k0
    nop
vector_stub_end:

irq_handler:
    lui     $k1, 0x1F80
    sw      $zero, 0x1070($k1)  # acknowledge everything
    li      $k0, 0x401
    mtc0    $k0, $12            # interrupts on again: its loops are checked
    lui     $k1, %hi(count)
    lw      $k0, %lo(count)($k1)
    nop
    .globl short_countdown
short_countdown:
    addiu   $k0, $k0, -1
    bnez    $k0, short_countdown
    nop
    lw      $k0, %lo(count)($k1)
    nop
    .globl long_countdown
long_countdown:
    addiu   $k0, $k0, -1
    .rept 16
    nop
    .endr
    bnez    $k0, long_countdown
    nop
    lui     $k1, %hi(flag)
    addiu   $k0, $zero, 1
    sw      $k0, %lo(flag)($k1)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

    .data
    .globl flag
    .globl count
flag:   .word 0
count:  .word 20000
