# Every instruction form native code compiles, one short routine each, and a
# driver that runs a table of rows {routine, a0, a1, a2} and writes what each
# row leaves: v0, v1, a0, a1, a2, a3, hi, lo. Routines read a0-a2 and write
# v0, v1, a2, a3 (and a0, a1 where a delay slot changes them); the test
# builds the rows from edge values and compares every row's results.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:

    .globl run_rows
run_rows:                   # a0 = rows (16 bytes each), a1 = row count, a2 = results (32 bytes per row)
    addiu   $sp, $sp, -24
    sw      $ra, 20($sp)
    sw      $s0, 16($sp)
    sw      $s1, 12($sp)
    sw      $s2, 8($sp)
    move    $s0, $a0
    move    $s1, $a1
    move    $s2, $a2
1:  beqz    $s1, 2f
    nop
    lw      $t0, 0($s0)
    lw      $a0, 4($s0)
    lw      $a1, 8($s0)
    lw      $a2, 12($s0)
    move    $v0, $zero
    move    $v1, $zero
    move    $a3, $zero
    mthi    $zero
    jalr    $t0
    mtlo    $zero
    sw      $v0, 0($s2)
    sw      $v1, 4($s2)
    sw      $a0, 8($s2)
    sw      $a1, 12($s2)
    sw      $a2, 16($s2)
    sw      $a3, 20($s2)
    mfhi    $t1
    mflo    $t2
    sw      $t1, 24($s2)
    sw      $t2, 28($s2)
    addiu   $s0, $s0, 16
    addiu   $s2, $s2, 32
    b       1b
    addiu   $s1, $s1, -1
2:  lw      $s2, 8($sp)
    lw      $s1, 12($sp)
    lw      $s0, 16($sp)
    lw      $ra, 20($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 24

# ---- shifts -----------------------------------------------------------------
    .globl f_sll
f_sll:
    sll     $v0, $a0, 0
    sll     $v1, $a0, 1
    sll     $a2, $a0, 31
    jr      $ra
    sll     $a3, $a1, 16

    .globl f_srl
f_srl:
    srl     $v0, $a0, 0
    srl     $v1, $a0, 1
    srl     $a2, $a0, 31
    jr      $ra
    srl     $a3, $a1, 16

    .globl f_sra
f_sra:
    sra     $v0, $a0, 0
    sra     $v1, $a0, 1
    sra     $a2, $a0, 31
    jr      $ra
    sra     $a3, $a1, 16

    .globl f_sllv
f_sllv:
    sllv    $v0, $a0, $a1
    sllv    $v1, $a1, $a0
    jr      $ra
    sllv    $a2, $a0, $zero

    .globl f_srlv
f_srlv:
    srlv    $v0, $a0, $a1
    srlv    $v1, $a1, $a0
    jr      $ra
    srlv    $a2, $a0, $zero

    .globl f_srav
f_srav:
    srav    $v0, $a0, $a1
    srav    $v1, $a1, $a0
    jr      $ra
    srav    $a2, $a0, $zero

# ---- register arithmetic and logic -----------------------------------------
    .globl f_add
f_add:                      # the rows that overflow run as trap cases
    add     $v0, $a0, $a1
    jr      $ra
    add     $v1, $a1, $zero

    .globl f_sub
f_sub:
    sub     $v0, $a0, $a1
    jr      $ra
    sub     $v1, $zero, $zero

    .globl f_addu_subu
f_addu_subu:
    addu    $v0, $a0, $a1
    subu    $v1, $a0, $a1
    subu    $a2, $a1, $a0
    jr      $ra
    addu    $a3, $a0, $a0

    .globl f_logic
f_logic:
    and     $v0, $a0, $a1
    or      $v1, $a0, $a1
    xor     $a2, $a0, $a1
    jr      $ra
    nor     $a3, $a0, $a1

    .globl f_slt
f_slt:
    slt     $v0, $a0, $a1
    sltu    $v1, $a0, $a1
    slt     $a2, $a1, $a0
    jr      $ra
    sltu    $a3, $a1, $a0

# ---- immediates ---------------------------------------------------------------
    .globl f_addi
f_addi:
    addi    $v0, $a0, 1
    addi    $v1, $a0, -1
    addi    $a2, $a0, 0x7FFF
    jr      $ra
    addi    $a3, $a0, -0x8000

    .globl f_addiu
f_addiu:
    addiu   $v0, $a0, 1
    addiu   $v1, $a0, -1
    addiu   $a2, $a0, 0x7FFF
    jr      $ra
    addiu   $a3, $a0, -0x8000

    .globl f_slti
f_slti:
    slti    $v0, $a0, 0
    slti    $v1, $a0, -1
    slti    $a2, $a0, 0x7FFF
    jr      $ra
    slti    $a3, $a0, -0x8000

    .globl f_sltiu
f_sltiu:
    sltiu   $v0, $a0, 0
    sltiu   $v1, $a0, -1
    sltiu   $a2, $a0, 0x7FFF
    jr      $ra
    sltiu   $a3, $a0, -0x8000

    .globl f_logici
f_logici:
    andi    $v0, $a0, 0xFFFF
    ori     $v1, $a0, 0x8000
    xori    $a2, $a0, 0xFFFF
    lui     $a3, 0x8000
    jr      $ra
    ori     $a3, $a3, 0x0001

# ---- multiply and divide ------------------------------------------------------
    .globl f_mult
f_mult:
    mult    $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl f_multu
f_multu:
    multu   $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl f_div
f_div:                      # a1 may hold zero: the register, not r0
    div     $zero, $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl f_divu
f_divu:
    divu    $zero, $a0, $a1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl f_div_r0
f_div_r0:                   # by r0 itself
    div     $zero, $a0, $zero
    mflo    $v0
    mfhi    $v1
    divu    $zero, $a0, $zero
    mflo    $a2
    jr      $ra
    mfhi    $a3

    .globl f_hilo
f_hilo:                     # leaves hi and lo for the driver to read
    mthi    $a0
    mtlo    $a1
    mfhi    $v0
    jr      $ra
    mflo    $v1

# ---- loads and stores (a0 = an address in the data area) ---------------------
    .globl f_lb
f_lb:
    lb      $v0, 0($a0)
    lbu     $v1, 0($a0)
    lb      $a2, 1($a0)
    lbu     $a3, 2($a0)
    jr      $ra
    nop

    .globl f_lh
f_lh:                       # a0 even
    lh      $v0, 0($a0)
    lhu     $v1, 0($a0)
    lh      $a2, 2($a0)
    lhu     $a3, 4($a0)
    jr      $ra
    nop

    .globl f_lw
f_lw:                       # a0 aligned; the register loaded is read in the load's delay slot
    lw      $v0, 0($a0)
    move    $v1, $v0
    lw      $a2, 4($a0)
    jr      $ra
    move    $a3, $a2

    .globl f_lwlr
f_lwlr:                     # an unaligned word, and each half on its own onto a1
    lwl     $v0, 3($a0)
    lwr     $v0, 0($a0)
    move    $v1, $a1
    lwl     $v1, 0($a0)
    move    $a2, $a1
    lwr     $a2, 0($a0)
    jr      $ra
    nop

    .globl f_sb
f_sb:
    sb      $a1, 0($a0)
    srl     $t0, $a0, 2
    sll     $t0, $t0, 2
    lw      $v0, 0($t0)
    sb      $a1, 1($a0)
    lw      $v1, 0($t0)
    lw      $a2, 4($t0)
    jr      $ra
    nop

    .globl f_sh
f_sh:                       # a0 even
    sh      $a1, 0($a0)
    srl     $t0, $a0, 2
    sll     $t0, $t0, 2
    lw      $v0, 0($t0)
    sh      $a1, 2($a0)
    lw      $v1, 0($t0)
    lw      $a2, 4($t0)
    jr      $ra
    nop

    .globl f_sw
f_sw:                       # a0 aligned
    sw      $a1, 0($a0)
    lw      $v0, 0($a0)
    sw      $a0, 4($a0)
    lw      $v1, 4($a0)
    jr      $ra
    nop

    .globl f_swlr
f_swlr:
    swl     $a1, 3($a0)
    swr     $a1, 0($a0)
    srl     $t0, $a0, 2
    sll     $t0, $t0, 2
    lw      $v0, 0($t0)
    lw      $v1, 4($t0)
    swl     $a1, 0($a0)
    lw      $a2, 0($t0)
    swr     $a1, 0($a0)
    lw      $a3, 0($t0)
    jr      $ra
    nop

# ---- branches whose delay slot changes the register they test -----------------
# v0 = 1 when the branch fell through.
    .globl f_beq
f_beq:
    li      $v0, 0
    beq     $a0, $a1, 1f
    addiu   $a0, $a0, 1
    li      $v0, 1
1:  jr      $ra
    nop

    .globl f_bne
f_bne:
    li      $v0, 0
    bne     $a0, $a1, 1f
    addiu   $a1, $a1, 1
    li      $v0, 1
1:  jr      $ra
    nop

    .globl f_blez
f_blez:
    li      $v0, 0
    blez    $a0, 1f
    addiu   $a0, $a0, -1
    li      $v0, 1
1:  jr      $ra
    nop

    .globl f_bgtz
f_bgtz:
    li      $v0, 0
    bgtz    $a0, 1f
    addiu   $a0, $a0, -1
    li      $v0, 1
1:  jr      $ra
    nop

    .globl f_bltz
f_bltz:
    li      $v0, 0
    bltz    $a0, 1f
    addiu   $a0, $a0, 1
    li      $v0, 1
1:  jr      $ra
    nop

    .globl f_bgez
f_bgez:
    li      $v0, 0
    bgez    $a0, 1f
    addiu   $a0, $a0, -1
    li      $v0, 1
1:  jr      $ra
    nop

    .globl f_bltzal
f_bltzal:                   # links whether taken or not; v1 = the link
    move    $t9, $ra
    li      $v0, 0
    bltzal  $a0, 1f
    addiu   $a0, $a0, 1
    li      $v0, 1
1:  move    $v1, $ra
    jr      $t9
    nop

    .globl f_bgezal
f_bgezal:
    move    $t9, $ra
    li      $v0, 0
    bgezal  $a0, 1f
    addiu   $a0, $a0, -1
    li      $v0, 1
1:  move    $v1, $ra
    jr      $t9
    nop

    .globl f_loop
f_loop:                     # counts a1 & 15 down; the slot decrements what the branch tests
    andi    $a1, $a1, 15
    move    $v0, $zero
1:  addiu   $v0, $v0, 1
    bgtz    $a1, 1b
    addiu   $a1, $a1, -1
    jr      $ra
    nop

# ---- jumps ----------------------------------------------------------------------
    .globl f_jumps
f_jumps:                    # jal, jalr and jr, each with a slot that changes what follows
    move    $t9, $ra
    jal     1f
    addiu   $a0, $a0, 3
    b       2f
    nop
1:  move    $v0, $ra
    jr      $ra
    addiu   $a0, $a0, 5
2:  la      $t0, 3f
    jalr    $t1, $t0
    addiu   $t0, $t0, 8
    nop
3:  move    $v1, $t1
    la      $t0, 4f
    jr      $t0
    addiu   $t0, $t0, 8
    li      $a2, 1
4:  move    $a3, $t0
    jr      $t9
    nop
