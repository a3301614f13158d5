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
