# Exact instruction sequences for the interpreter tests: every case is a leaf
# function called with a return address the test chooses.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:

    .globl load_delay
load_delay:                 # a0 -> word; v0 = t0 one slot after the load, v1 = two slots after
    li      $t0, 7
    lw      $t0, 0($a0)
    move    $v0, $t0
    move    $v1, $t0
    jr      $ra
    nop

    .globl load_then_write
load_then_write:            # the later register write wins over the load in flight
    lw      $t0, 0($a0)
    addiu   $t0, $zero, 5
    nop
    move    $v0, $t0
    jr      $ra
    nop

    .globl two_loads
two_loads:                  # v0 = t0 two after its load, v1 = t1 two after its load
    li      $t0, 1
    li      $t1, 2
    lw      $t0, 0($a0)
    lw      $t1, 4($a0)
    move    $v0, $t0
    move    $v1, $t1
    jr      $ra
    nop

    .globl lwl_after_lw
lwl_after_lw:               # LWL merges with the LW value still in flight
    li      $t0, 0
    lw      $t0, 0($a0)
    lwl     $t0, 5($a0)
    nop
    move    $v0, $t0
    jr      $ra
    nop

    .globl divu_zero
divu_zero:                  # a0 / 0 unsigned
    divu    $zero, $a0, $zero
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl div_zero_negative
div_zero_negative:
    div     $zero, $a0, $zero
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl div_min_by_minus_one
div_min_by_minus_one:
    lui     $t0, 0x8000
    li      $t1, -1
    div     $zero, $t0, $t1
    mflo    $v0
    mfhi    $v1
    jr      $ra
    nop

    .globl misaligned_lw
misaligned_lw:
    nop
    .globl misaligned_lw_insn
misaligned_lw_insn:
    lw      $t0, 2($a0)
    jr      $ra
    nop

    .globl misaligned_sw
misaligned_sw:
    .globl misaligned_sw_insn
misaligned_sw_insn:
    sw      $t0, 1($a0)
    jr      $ra
    nop

    .globl lwl_at
lwl_at:                     # v0 = LWL of (a0 + a1) merged into a2
    addu    $t1, $a0, $a1
    move    $v0, $a2
    lwl     $v0, 0($t1)
    nop
    jr      $ra
    nop

    .globl lwr_at
lwr_at:
    addu    $t1, $a0, $a1
    move    $v0, $a2
    lwr     $v0, 0($t1)
    nop
    jr      $ra
    nop

    .globl swl_at
swl_at:                     # SWL of a2 at (a0 + a1)
    addu    $t1, $a0, $a1
    swl     $a2, 0($t1)
    jr      $ra
    nop

    .globl swr_at
swr_at:
    addu    $t1, $a0, $a1
    swr     $a2, 0($t1)
    jr      $ra
    nop

    .globl value_site_stores
value_site_stores:          # a0 -> data, a1 value: stores at the labelled sites, the last in a delay slot
    .globl value_site_sb
value_site_sb:
    sb      $zero, 0($a0)
    .globl value_site_sh
value_site_sh:
    sh      $a1, 2($a0)
    .globl value_site_sw
value_site_sw:
    sw      $a1, 4($a0)
    sw      $a1, 8($a0)
    jr      $ra
    .globl value_site_slot
value_site_slot:
    sb      $a1, 12($a0)

    .globl wrapping_ops
wrapping_ops:               # ADDU, ADDIU and SUBU wrap without a trap
    lui     $t0, 0x7FFF
    ori     $t0, $t0, 0xFFFF
    addu    $v0, $t0, $t0
    addiu   $v1, $t0, 1
    lui     $t1, 0x8000
    li      $t2, 1
    subu    $a3, $t1, $t2
    jr      $ra
    nop

    .globl add_overflow
add_overflow:
    lui     $t0, 0x7FFF
    ori     $t0, $t0, 0xFFFF
    li      $t3, 99
    .globl add_overflow_insn
add_overflow_insn:
    add     $t3, $t0, $t0
    jr      $ra
    nop

    .globl addi_overflow
addi_overflow:
    lui     $t0, 0x7FFF
    ori     $t0, $t0, 0xFFFF
    .globl addi_overflow_insn
addi_overflow_insn:
    addi    $t3, $t0, 1
    jr      $ra
    nop

    .globl sub_overflow
sub_overflow:
    lui     $t0, 0x8000
    li      $t1, 1
    .globl sub_overflow_insn
sub_overflow_insn:
    sub     $t3, $t0, $t1
    jr      $ra
    nop

    .globl branch_in_jr_slot
branch_in_jr_slot:
    la      $t0, 1f
    jr      $t0
    beq     $zero, $zero, 2f
1:  nop
2:  jr      $ra
    nop

    .globl cop1_first
cop1_first:
    .set hardfloat
    mfc1    $t0, $f2
    .set softfloat
    jr      $ra
    nop

    .globl cop1_later
cop1_later:
    li      $v0, 1
    .set hardfloat
    mfc1    $t0, $f2
    .set softfloat
    jr      $ra
    nop

    .globl call_native
call_native:                # calls a function with native code, then keeps interpreting
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     0x80008000
    li      $v0, 0
    addiu   $v0, $v0, 1
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

    .globl call_native_via_jalr
call_native_via_jalr:       # the same call through a register
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    li      $t0, 0x80008000
    jalr    $t0
    li      $v0, 0
    addiu   $v0, $v0, 1
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

    jal     0x80008000      # a call just before jump_native returns to its start
    nop
    .globl call_through_a0
call_through_a0:            # calls a0 through a register; v0 = its v0 + 1
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jalr    $a0
    nop
    addiu   $v0, $v0, 1
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

    .globl jump_native
jump_native:                # leaves for native code by a plain jump, not a call
    nop
    j       0x80008000
    nop

    .globl branch_kinds
branch_kinds:               # v0 = 7 when each branch went its way; v1, a0..a2 = the links
    move    $t9, $ra
    li      $v0, 0
    li      $t0, -1
    li      $t1, 1
    bne     $t0, $zero, 1f      # taken
    nop
    ori     $v0, $v0, 0x100
1:  blez    $zero, 2f           # taken at zero
    nop
    ori     $v0, $v0, 0x200
2:  blez    $t1, 3f             # not taken
    nop
    ori     $v0, $v0, 1
3:  bltz    $t0, 4f             # taken
    nop
    ori     $v0, $v0, 0x400
4:  bltz    $zero, 5f           # not taken at zero
    nop
    ori     $v0, $v0, 2
5:  bgtz    $t1, 6f             # taken
    nop
    ori     $v0, $v0, 0x800
6:  bgtz    $zero, 7f           # not taken at zero
    nop
    ori     $v0, $v0, 4
7:  bltzal  $zero, 8f           # not taken at zero, links all the same
    nop
    .globl branch_kinds_link1
branch_kinds_link1:
    move    $v1, $ra
    bltzal  $t0, 8f             # taken
    nop
    .globl branch_kinds_link2
branch_kinds_link2:
    ori     $v0, $v0, 0x1000
8:  move    $a0, $ra
    bgezal  $t0, 9f             # not taken, links
    nop
    .globl branch_kinds_link3
branch_kinds_link3:
    move    $a1, $ra
    bgezal  $zero, 9f           # taken at zero
    nop
    .globl branch_kinds_link4
branch_kinds_link4:
    ori     $v0, $v0, 0x2000
9:  move    $a2, $ra
    jr      $t9
    nop

    .globl span_calls_guest
span_calls_guest:           # calls an interpreted function outside its own span
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jal     add_one_elsewhere
    li      $a0, 41
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8
add_one_elsewhere:
    jr      $ra
    addiu   $v0, $a0, 1

    .globl branch_delay_slot
branch_delay_slot:          # the slot runs whether or not the branch is taken
    li      $v0, 0
    li      $v1, 0
    beq     $zero, $zero, 1f
    addiu   $v0, $v0, 1
    addiu   $v0, $v0, 100
1:  bne     $zero, $zero, 2f
    addiu   $v1, $v1, 1
    addiu   $v1, $v1, 10
2:  bgez    $zero, 3f           # taken at zero
    addiu   $v1, $v1, 100
    addiu   $v1, $v1, 1000
3:  j       4f
    nop
    addiu   $v0, $v0, 1000
4:  jr      $ra
    nop

    .globl slot_alu
slot_alu:                   # ALU results computed in branch delay slots
    li      $t0, -5
    li      $t1, 0x0F0F
    beq     $zero, $zero, 1f
    slti    $v0, $t0, -4        # 1
1:  beq     $zero, $zero, 2f
    slti    $v1, $t0, -6        # 0
2:  beq     $zero, $zero, 3f
    xor     $a0, $t1, $t0       # 0xFFFFF0F4
3:  beq     $zero, $zero, 4f
    sltiu   $a1, $t1, 0x0F10    # 1
4:  beq     $zero, $zero, 5f
    sra     $a2, $t0, 1         # -3
5:  jr      $ra
    nor     $a3, $t1, $zero     # 0xFFFFF0F0

    .globl mtc0_cause
mtc0_cause:                 # only the software-interrupt bits of CAUSE take a write
    mtc0    $a0, $13
    nop
    mfc0    $v0, $13
    nop
    jr      $ra
    nop

    .globl irq_counts_and_returns
irq_counts_and_returns:     # an interrupt handler that acknowledges every source and the
    lui     $k1, 0x1F80     # software requests, counts itself at 0x80100018, records v0
    sw      $zero, 0x1070($k1)  # at 0x80100010 and t0 at 0x80100014, and returns to EPC
    mtc0    $zero, $13
    lui     $k1, 0x8010
    lw      $k0, 0x18($k1)
    sw      $v0, 0x10($k1)
    addiu   $k0, $k0, 1
    sw      $k0, 0x18($k1)
    sw      $t0, 0x14($k1)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

    .globl sw_interrupt
sw_interrupt:               # a0 -> CAUSE, a1 -> SR with a load in flight; v0 = 1 after it
    mtc0    $a0, $13
    lw      $t0, 0($t1)
    mtc0    $a1, $12
    addiu   $v0, $zero, 1
    jr      $ra
    nop

    .globl sw_interrupt_in_slot
sw_interrupt_in_slot:       # the SR write in a branch's delay slot: resumed at the target
    mtc0    $a0, $13
    lw      $t0, 0($t1)
    beq     $zero, $zero, 1f
    mtc0    $a1, $12
    addiu   $v0, $zero, 5
1:  jr      $ra
    nop

    .globl irq_resumes_elsewhere
irq_resumes_elsewhere:      # an interrupt handler that acknowledges every source and
    lui     $k1, 0x1F80     # returns to irq_elsewhere instead of EPC
    sw      $zero, 0x1070($k1)
    lui     $k0, %hi(irq_elsewhere)
    addiu   $k0, $k0, %lo(irq_elsewhere)
    jr      $k0
    rfe
    .globl irq_elsewhere
irq_elsewhere:              # returns to the test's return address with v0 = 77
    lui     $ra, 0x8000
    ori     $ra, $ra, 0x0400
    jr      $ra
    addiu   $v0, $zero, 77
