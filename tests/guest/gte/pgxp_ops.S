# One instruction per slot; the PGXP tests index these words by position
# (the order is mirrored by the Slot enum in tests/core_gte/pgxp_test.cpp).
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    lui   $t0, 0x0040          # 0
    ori   $t0, $t0, 0x0010     # 1
    sh    $t1, 2($a0)          # 2
    addiu $t2, $t2, 8          # 3
    addu  $t3, $t4, $t5        # 4
    srl   $t6, $t7, 16         # 5
    mult  $s0, $s1             # 6
    mflo  $s2                  # 7
    sw    $t1, 0($a0)          # 8
    lw    $t1, 0($a0)          # 9
    swc2  $14, 0($a0)          # 10
    lwc2  $14, 0($a0)          # 11
    mtc2  $t1, $9              # 12
    mfc2  $t1, $14             # 13
    sll   $t6, $t7, 16         # 14
    addu  $t3, $zero, $t5      # 15
    and   $t3, $t4, $t5        # 16
    ctc2  $t1, $0              # 17
    multu $s0, $s1             # 18
    div   $zero, $s0, $s1      # 19
    divu  $zero, $s0, $s1      # 20
