# Polling loops, each a routine: a0 the word polled (RAM or a device
# register), a1 a count of passes where the loop keeps one, a2 the value it
# is compared with; v0 what the count came to (or the word last read). The
# first group are wait loops the wait-loop skip may take, the second loops it
# must leave to run.
    .set noreorder
    .set noat
    .text

# Counted down to zero by the back branch, left early when the word is set.
    .globl _start
    .globl poll_down
_start:
poll_down:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $t0, 2f
    nop
    bnez    $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# The VBlank wait: no count, only the word's bit 0.
    .globl wait_bit
wait_bit:
1:  lw      $t0, 0($a0)
    nop
    andi    $t0, $t0, 1
    beqz    $t0, 1b
    nop
    jr      $ra
    move    $v0, $t0

# Waits for the bits a2 of the word.
    .globl wait_mask
wait_mask:
1:  lw      $t0, 0($a0)
    nop
    and     $t0, $t0, $a2
    beqz    $t0, 1b
    nop
    jr      $ra
    move    $v0, $t0

# Counted up to a2 by the back branch.
    .globl poll_up
poll_up:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bnez    $t0, 2f
    nop
    bne     $a1, $a2, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted up to a2, the count the branch's second operand.
    .globl poll_up_rt
poll_up_rt:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bnez    $t0, 2f
    nop
    bne     $a2, $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Back while the count stays above zero.
    .globl poll_bgtz
poll_bgtz:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $t0, 2f
    nop
    bgtz    $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Back while the count is not negative: it ends at -1.
    .globl poll_bgez
poll_bgez:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $t0, 2f
    nop
    bgez    $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted up from below zero, back while negative.
    .globl poll_bltz
poll_bltz:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bnez    $t0, 2f
    nop
    bltz    $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted up from below zero, back while not above zero: it ends at 1.
    .globl poll_blez
poll_blez:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bnez    $t0, 2f
    nop
    blez    $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# The count's exit comes before it is moved; the back branch is on the word.
    .globl poll_exit_first
poll_exit_first:
1:  blez    $a1, 2f
    nop
    lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    beqz    $t0, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted up, left when it equals a2; the back branch is on the word.
    .globl poll_exit_beq
poll_exit_beq:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    beq     $a1, $a2, 2f
    nop
    beqz    $t0, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted down, left once negative.
    .globl poll_exit_bltz
poll_exit_bltz:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bltz    $a1, 2f
    nop
    beqz    $t0, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted up from below zero, left once above zero.
    .globl poll_exit_bgtz
poll_exit_bgtz:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bgtz    $a1, 2f
    nop
    beqz    $t0, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted up from below zero, left once not negative.
    .globl poll_exit_bgez
poll_exit_bgez:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bgez    $a1, 2f
    nop
    beqz    $t0, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted down, left once zero or below.
    .globl poll_exit_blez
poll_exit_blez:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    blez    $a1, 2f
    nop
    beqz    $t0, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# Counted down in r1.
    .globl poll_down_at
poll_down_at:
    move    $at, $a1
1:  lw      $t0, 0($a0)
    addiu   $at, $at, -1
    bnez    $at, 1b
    nop
    jr      $ra
    move    $v0, $at

# The whole loop is its branch, the load in its delay slot.
    .globl wait_in_slot
wait_in_slot:
    lw      $t0, 0($a0)
    nop
1:  beqz    $t0, 1b
    lw      $t0, 0($a0)
    jr      $ra
    move    $v0, $t0

# The count moved in the back branch's delay slot.
    .globl poll_slot_adder
poll_slot_adder:
1:  lw      $t0, 0($a0)
    bnez    $a1, 1b
    addiu   $a1, $a1, -1
    jr      $ra
    move    $v0, $a1

# Another register set by an ADDIU each pass, to the same value.
    .globl poll_other_addiu
poll_other_addiu:
1:  lw      $t0, 0($a0)
    addiu   $t1, $zero, 5
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The longest body taken: sixteen instructions, the delay slot included.
    .globl poll_long16
poll_long16:
1:  lw      $t0, 0($a0)
    .rept 13
    nop
    .endr
    beqz    $t0, 1b
    nop
    jr      $ra
    move    $v0, $t0

# --- loops left to run ---

# One instruction too many.
    .globl poll_long17
poll_long17:
1:  lw      $t0, 0($a0)
    .rept 14
    nop
    .endr
    beqz    $t0, 1b
    nop
    jr      $ra
    move    $v0, $t0

# It stores each pass.
    .globl poll_store
poll_store:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    sw      $t0, 4($a0)
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# Two registers move each pass.
    .globl poll_two_counts
poll_two_counts:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    addiu   $a2, $a2, 1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count moves by two.
    .globl poll_step_two
poll_step_two:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -2
    bgtz    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count is read by arithmetic, not only by branches.
    .globl poll_count_read
poll_count_read:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    sltiu   $t1, $a1, 1
    beqz    $t1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count is compared with a register the loop writes.
    .globl poll_other_written
poll_other_written:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    or      $a2, $a2, $zero
    bne     $a1, $a2, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count is compared with a register loaded each pass.
    .globl poll_up_loaded
poll_up_loaded:
1:  lw      $a2, 0($a0)
    addiu   $a1, $a1, 1
    bne     $a1, $a2, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count is compared with a register the back branch's delay slot writes.
    .globl poll_other_written_slot
poll_other_written_slot:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    bne     $a1, $a2, 1b
    or      $a2, $a2, $zero
    jr      $ra
    move    $v0, $a1

# The count's exit compares it with itself.
    .globl poll_self_compare
poll_self_compare:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bne     $a1, $a1, 2f
    nop
    bnez    $a1, 1b
    nop
2:  jr      $ra
    move    $v0, $a1

# The count is compared by arithmetic with a register the loop leaves alone.
    .globl poll_count_compared
poll_count_compared:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    sltu    $t1, $a2, $a1
    bnez    $t1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# A branch forward within the body (never taken here).
    .globl poll_inner_branch
poll_inner_branch:
1:  lw      $t0, 0($a0)
    beqz    $t0, 2f
    nop
    nop
    nop
2:  addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count moved by an ADDU of a register holding -1.
    .globl poll_addu_count
poll_addu_count:
1:  lw      $t0, 0($a0)
    addu    $a1, $a1, $a3
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count compared by arithmetic in the back branch's delay slot.
    .globl poll_slot_compare
poll_slot_compare:
    li      $t1, 1
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $t1, 1b
    sltu    $t1, $zero, $a1
    jr      $ra
    move    $v0, $a1

# Two adders of the one count (each pass moves it by one in all).
    .globl poll_two_adders
poll_two_adders:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -2
    addiu   $a1, $a1, 1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# The count moved by an adder of the other way than the pass moves it.
    .globl poll_wrong_adder
poll_wrong_adder:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, 1
    addu    $a1, $a1, $a3
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# Closed by a jump through a register.
    .globl poll_jr
poll_jr:
    lui     $t9, %hi(1f)
    addiu   $t9, $t9, %lo(1f)
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    beqz    $a1, 2f
    nop
    jr      $t9
    nop
2:  jr      $ra
    move    $v0, $a1

# A coprocessor register read each pass (the GTE usable).
    .globl poll_gte_read
poll_gte_read:
1:  lw      $t0, 0($a0)
    mfc2    $t1, $9
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# LO read each pass (it holds its value).
    .globl poll_mflo
poll_mflo:
1:  lw      $t0, 0($a0)
    mflo    $t1
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# A backward exit, to before the loop's head.
3:  jr      $ra
    move    $v0, $a1
    .globl poll_back_exit
poll_back_exit:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $t0, 3b
    nop
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# LO read in the back branch's delay slot.
    .globl poll_mflo_slot
poll_mflo_slot:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    mflo    $t1
    jr      $ra
    move    $v0, $a1

# Each pass leaves by an exit and comes back before the back branch,
# reading LO on the way.
    .globl poll_excursion
poll_excursion:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    beqz    $t0, 3f
    nop
4:  bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1
3:  mflo    $t1
    b       4b
    nop

# A call each pass.
    .globl poll_call
poll_call:
    move    $t9, $ra
1:  jal     leaf
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $t9
    move    $v0, $a1
leaf:
    jr      $ra
    lw      $t0, 0($a0)

# LO follows the count.
    .globl poll_lo
poll_lo:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    mtlo    $a1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# A multiply each pass: HI and LO stay, but the unit is busy anew.
    .globl poll_mult
poll_mult:
1:  lw      $t0, 0($a0)
    mult    $a2, $a2
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

# Straddling a page: its delay slot on the next one.
    .balign 4096
    .space  4096 - 12
    .globl poll_across_page
poll_across_page:
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    bnez    $a1, 1b
    nop
    jr      $ra
    move    $v0, $a1

    .data
    .balign 8
    .globl word
word:   .word 0, 0
