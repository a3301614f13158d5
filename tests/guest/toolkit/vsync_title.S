# A title that polls its video-blank query the way games do: it counts
# VBlanks itself from the interrupt status (interrupts off), and between them
# asks the query (argument -1) again and again. Its game description names the
# query, so the product's native code hands each pass to the runtime.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    mfc0    $t0, $12            # interrupts off: the title reads the VBlank bit itself
    li      $t1, -2
    and     $t0, $t0, $t1
    mtc0    $t0, $12
    lui     $s0, 0x8009
    sw      $zero, 0x0100($s0)  # the counter
    li      $t0, 0x1F801814
    sw      $t0, 0x0104($s0)    # GPUSTAT
    li      $t0, 0x1F801110
    sw      $t0, 0x0108($s0)    # timer 1
    sw      $zero, 0x010C($s0)  # the timer-1 cache
    sw      $zero, 0x0110($s0)  # the sum of what the query answered
    lui     $s1, 0x1F80
loop:
    lw      $t0, 0x1070($s1)    # interrupt status
    nop
    andi    $t0, $t0, 1
    beqz    $t0, ask
    nop
    li      $t1, -2
    sw      $t1, 0x1070($s1)    # acknowledge the VBlank
    lw      $t0, 0x0100($s0)
    nop
    addiu   $t0, $t0, 1
    sw      $t0, 0x0100($s0)
ask:
    jal     vsync_query
    li      $a0, -1
    lw      $t0, 0x0110($s0)
    nop
    addu    $t0, $t0, $v0
    b       loop
    sw      $t0, 0x0110($s0)
#include "vsync_query_routine.inc"
