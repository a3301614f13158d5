# A game's video-blank query in the layout the runtime's replacement replays,
# and a caller that polls it: native code hands each pass with argument -1 to
# the runtime, the interpreter runs the routine itself.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:

    .globl poll_counter
poll_counter:               # a0 passes of the query with argument -1; v0 = sum of the counters read
    addiu   $sp, $sp, -16
    sw      $ra, 12($sp)
    sw      $s2, 8($sp)
    sw      $s3, 4($sp)
    move    $s3, $a0
    move    $s2, $zero
1:  jal     vsync_query
    li      $a0, -1
    addu    $s2, $s2, $v0
    addiu   $s3, $s3, -1
    bnez    $s3, 1b
    addu    $s2, $s2, $v1
    move    $v0, $s2
    lw      $s3, 4($sp)
    lw      $s2, 8($sp)
    lw      $ra, 12($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 16
#include "vsync_query_routine.inc"
