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

# Variables at 0x8009xxxx: the counter, the GPUSTAT and timer-1 pointers, the timer-1 cache.
    .org    0x100
    .globl vsync_query
vsync_query:                # at 0x80010100; v0 = the counter, v1 = the timer-1 cache
    lui     $v0, 0x8009
    lw      $v0, 0x0104($v0)
    lui     $v1, 0x8009
    lw      $v1, 0x0108($v1)
    addiu   $sp, $sp, -32
    sw      $ra, 24($sp)
    sw      $s1, 20($sp)
    sw      $s0, 16($sp)
    lw      $s0, 0($v0)
    lw      $v0, 0($v1)
    lui     $v1, 0x8009
    lw      $v1, 0x010C($v1)
    nop
    subu    $v0, $v0, $v1
    bgez    $a0, wait       # a count to wait for
    andi    $s1, $v0, 0xFFFF
    lui     $v0, 0x8009     # the query: the counter as it is
    lw      $v0, 0x0100($v0)
    b       done
    nop
wait:                       # until the counter reaches a0
    lui     $t0, 0x8009
1:  lw      $v0, 0x0100($t0)
    nop
    sltu    $t1, $v0, $a0
    bnez    $t1, 1b
    nop
    b       done
    nop
    .org    0x100 + 304
done:
    lw      $ra, 24($sp)
    lw      $s1, 20($sp)
    lw      $s0, 16($sp)
    addiu   $sp, $sp, 32
    jr      $ra
    nop
