# A screen-edge cull as games write it: the projected X is tested against the
# 320-pixel width, Y against 240, and a BLTZ rejects a negative X.
    .set noreorder
    .text
    .globl _start
_start:
    lh    $t0, 0($a0)          # screen X
    lh    $t1, 2($a0)          # screen Y
cull_x:
    bltz  $t0, reject
    sltiu $t2, $t0, 320
    beq   $t2, $zero, reject
    nop
    sltiu $t3, $t1, 241
    beq   $t3, $zero, reject
    nop
    jr    $ra
    li    $v0, 1
reject:
    jr    $ra
    li    $v0, 0
    .globl plain_end
plain_end:
    addu  $t4, $t0, $t1
    jr    $ra
    nop
