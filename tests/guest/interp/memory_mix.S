# Loads and stores in the places where the load delay and the interlock
# matter: back to back, in a branch delay slot, as the base of the next load,
# overwritten while in flight, byte and half widths, RAM next to the scratchpad.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    .globl mem_mix
mem_mix:                    # a0 = passes; v0 = a sum of everything loaded
    la      $t9, table
    li      $v0, 0
    lui     $t8, 0x1F80     # the scratchpad
1:  lw      $t0, 0($t9)     # used at once: the interlock
    addu    $v0, $v0, $t0
    lw      $t1, 4($t9)     # two loads into one register
    lw      $t1, 8($t9)
    addu    $v0, $v0, $t1
    lb      $t2, 12($t9)
    lbu     $t3, 13($t9)
    lh      $t4, 14($t9)
    lhu     $t5, 14($t9)
    addu    $v0, $v0, $t2
    addu    $v0, $v0, $t3
    addu    $v0, $v0, $t4
    addu    $v0, $v0, $t5
    move    $t6, $t9
    lw      $t6, 16($t9)    # the pointer to table+8, still in flight below
    lw      $t7, 20($t6)    # so the base is the old t6 (table)
    lw      $t5, 0($t6)     # here t6 has landed
    addu    $v0, $v0, $t7
    addu    $v0, $v0, $t5
    lw      $t0, 0($t9)
    addiu   $t0, $zero, 5   # the write wins over the load in flight
    addu    $v0, $v0, $t0
    sw      $v0, 24($t8)
    lw      $t1, 24($t8)    # scratchpad, then RAM straight after
    lw      $t2, 24($t9)
    addu    $v0, $v0, $t1
    addu    $v0, $v0, $t2
    sh      $v0, 28($t9)
    sb      $v0, 31($t9)
    lw      $t3, 28($t9)
    addiu   $a0, $a0, -1
    sw      $v0, 24($t9)    # read back on the next pass
    bnez    $a0, 1b
    lw      $t4, 0($t9)     # a load in the delay slot
    addu    $v0, $v0, $t4   # used right after the slot
    jr      $ra
    addu    $v0, $v0, $t3

    .data
    .globl table
table:
    .word 0x11223344, 0x55667788, 0x99AABBCC, 0x80FF7F01, table + 8, 0x0BADF00D, 0, 0
