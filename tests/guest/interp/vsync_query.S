# The video-blank query the VSync-query skip replaces, in the layout it
# replays: with a0 = -1 it reads GPUSTAT and timer 1 through their pointer
# variables, the timer-1 cache and the counter, and returns by the short path.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    .align  4
    .globl vsync_query
vsync_query:
    lui     $v0, 0x8009
    lw      $v0, 0x14($v0)        # the GPUSTAT pointer
    lui     $v1, 0x8009
    lw      $v1, 0x18($v1)        # the timer-1 pointer
    addiu   $sp, $sp, -32
    sw      $ra, 24($sp)
    sw      $s1, 20($sp)
    sw      $s0, 16($sp)
    lw      $s0, 0($v0)           # GPUSTAT
    lw      $v0, 0($v1)           # timer 1
    lui     $v1, 0x8009
    lw      $v1, 0x1C($v1)        # the timer-1 cache
    nop
    subu    $v0, $v0, $v1
    bgez    $a0, wait             # a count to wait for: the long path
    andi    $s1, $v0, 0xFFFF
    lui     $v0, 0x8009
    lw      $v0, 0x10($v0)        # the counter
    b       done
    nop
wait:
    .rept   56
    nop
    .endr
done:
    lw      $ra, 24($sp)
    lw      $s1, 20($sp)
    lw      $s0, 16($sp)
    addiu   $sp, $sp, 32
    jr      $ra
    nop
