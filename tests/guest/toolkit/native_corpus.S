# Cases for native code against the interpreter: loads in delay slots of
# branches, calls and returns, partial-word pairs, back-to-back loads,
# multiply/divide interlocks, linking branches, system calls, scratchpad.
# Every case is a routine called with a return address the test chooses.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:

    .globl slot_load_loop
slot_load_loop:             # v0 = sum of a1 words at a0; each load sits in the loop branch's slot
    move    $v0, $zero
    lw      $t0, 0($a0)
1:  addiu   $a1, $a1, -1
    addu    $v0, $v0, $t0
    addiu   $a0, $a0, 4
    bnez    $a1, 1b
    lw      $t0, 0($a0)
    jr      $ra
    nop

    .globl slot_load_seen_late
slot_load_seen_late:        # v0 = t0 at the branch target (still 7), v1 = one instruction later
    li      $t0, 7
    b       1f
    lw      $t0, 0($a0)
1:  move    $v0, $t0
    move    $v1, $t0
    jr      $ra
    nop

    .globl call_slot_load
call_slot_load:             # the callee's first instruction sees a1 before the load in the jal slot
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    li      $a1, 5
    jal     leaf_copy
    lw      $a1, 0($a0)
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

leaf_copy:
    move    $v0, $a1
    move    $v1, $a1
    jr      $ra
    nop

    .globl return_slot_load
return_slot_load:           # a load in the callee's return slot lands after the caller's first instruction
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    li      $v0, 3
    jal     leaf_load
    nop
    move    $a2, $v0
    move    $a3, $v0
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

leaf_load:
    jr      $ra
    lw      $v0, 0($a0)

    .globl unaligned_pair
unaligned_pair:             # v0 = the word at a0 + 1, v1 = the word at a0 + 3, loaded in two halves
    lwl     $v0, 4($a0)
    lwr     $v0, 1($a0)
    lwl     $v1, 6($a0)
    lwr     $v1, 3($a0)
    nop
    jr      $ra
    nop

    .globl unaligned_store_pair
unaligned_store_pair:       # stores a1 at a0 + 1 and a2 at a0 + 6
    swl     $a1, 4($a0)
    swr     $a1, 1($a0)
    swl     $a2, 9($a0)
    swr     $a2, 6($a0)
    jr      $ra
    nop

    .globl same_dest_loads
same_dest_loads:            # the first of two loads to one register never lands
    li      $t0, 9
    lw      $t0, 0($a0)
    lw      $t0, 4($a0)
    move    $v0, $t0
    move    $v1, $t0
    jr      $ra
    nop

    .globl load_chain
load_chain:                 # loads back to back, into r0, and used at once
    lw      $t0, 0($a0)
    lw      $t1, 4($a0)
    lw      $zero, 8($a0)
    addu    $v0, $t0, $t1
    lbu     $t2, 1($a0)
    lb      $t3, 3($a0)
    lhu     $t4, 2($a0)
    lh      $t5, 6($a0)
    addu    $v1, $t2, $t3
    addu    $v1, $v1, $t4
    addu    $v1, $v1, $t5
    jr      $ra
    nop

    .globl stale_interlock_loop
stale_interlock_loop:       # a load then MFC0 leave a0's countdown outside the slot; the loop's branch edge reads a0
    lw      $a0, 0($a0)
    mfc0    $v1, $12
    nop
    li      $t0, 3
1:  addiu   $t0, $t0, -1
    bnez    $t0, 1b
    addu    $v0, $a0, $zero
    jr      $ra
    nop

    .globl muldiv_chain
muldiv_chain:               # results read at once (interlocked) and after a gap
    mult    $a0, $a1
    mflo    $v0
    div     $zero, $a0, $a1
    mfhi    $v1
    multu   $a0, $a0
    addiu   $t0, $zero, 1
    addiu   $t0, $t0, 1
    mfhi    $a2
    divu    $zero, $a1, $a0
    nop
    mflo    $a3
    jr      $ra
    nop

    .globl link_branches
link_branches:              # bltzal links even when not taken; jalr can link into another register
    move    $t9, $ra
    bltzal  $a0, 1f
    nop
1:  move    $v0, $ra
    la      $t0, 2f
    jalr    $t1, $t0
    nop
2:  move    $v1, $t1
    bgezal  $a0, 3f
    nop
3:  move    $a2, $ra
    jr      $t9
    nop

    .globl calls_through_register
calls_through_register:     # v0 = s0 after a callee reached through a register changed it, v1 = a leaf's sum after it
    move    $t9, $ra
    li      $s0, 5
    la      $t0, bump_s0
    jalr    $t0
    nop
    move    $v0, $s0
    la      $t0, add_seven
    jalr    $t0
    move    $a0, $s0
    addu    $v1, $v0, $s0
    jr      $t9
    nop

    .globl bump_s0
bump_s0:                    # changes a register a callee would normally keep
    jr      $ra
    addiu   $s0, $s0, 1

    .globl leaf_calls
leaf_calls:                 # the leaf entered with a load in flight, then twice warm: v0 = the word + 21
    move    $t9, $ra
    la      $t0, add_seven
    jalr    $t0
    lw      $a0, 0($a0)
    jalr    $t0
    move    $a0, $v0
    jalr    $t0
    move    $a0, $v0
    jr      $t9
    nop

    .globl add_seven
add_seven:
    jr      $ra
    addiu   $v0, $a0, 7

    .globl critical_sections
critical_sections:          # SYSCALL 1 and 2 are served in place
    li      $a0, 1
    syscall
    move    $t0, $v0
    li      $a0, 2
    syscall
    mfc0    $v1, $12
    nop
    move    $v0, $t0
    jr      $ra
    nop

    .globl syscall_through_vector
syscall_through_vector:     # a system call the guest's own vector serves
    li      $a0, 7
    syscall
    addiu   $v0, $v0, 1
    jr      $ra
    nop

    .globl syscall_vector_stub
    .globl syscall_vector_stub_end
syscall_vector_stub:        # copied to 0x80000080 by the test
    lui     $k0, %hi(syscall_handler)
    addiu   $k0, $k0, %lo(syscall_handler)
    jr      $k0
    nop
syscall_vector_stub_end:

syscall_handler:            # v0 = 40 + the code in a0, then back after the SYSCALL
    addiu   $v0, $a0, 40
    mfc0    $k0, $14
    nop
    addiu   $k0, $k0, 4
    jr      $k0
    rfe

    .globl scratchpad_rw
scratchpad_rw:              # the scratchpad load arms no interlock
    lui     $t0, 0x1F80
    sw      $a0, 0($t0)
    lw      $v0, 0($t0)
    addiu   $v1, $zero, 0
    addu    $v0, $v0, $v0
    jr      $ra
    nop

    .globl io_poll
io_poll:                    # timer-2 reads through the bus, a0 times
    lui     $t0, 0x1F80
    move    $v0, $zero
1:  lw      $t1, 0x1120($t0)
    addiu   $a0, $a0, -1
    bnez    $a0, 1b
    addu    $v0, $v0, $t1
    jr      $ra
    nop

    .globl wait_vblanks
wait_vblanks:               # a0 VBlanks, each polled for in I_STAT and acknowledged
    lui     $t0, 0x1F80
    li      $t2, -2
1:  lw      $t1, 0x1070($t0)
    nop
    andi    $t1, $t1, 1
    beqz    $t1, 1b
    nop
    sw      $t2, 0x1070($t0)
    addiu   $a0, $a0, -1
    bnez    $a0, 1b
    nop
    jr      $ra
    nop

    .globl wait_vblanks_timeout
wait_vblanks_timeout:       # as wait_vblanks, each wait given up after a1 polls (v0 the polls left)
    lui     $t0, 0x1F80
    li      $t2, -2
2:  move    $v0, $a1
    b       3f
    nop
1:  beqz    $v0, 4f
    nop
3:  lw      $t1, 0x1070($t0)
    nop
    andi    $t1, $t1, 1
    beqz    $t1, 1b
    addiu   $v0, $v0, -1
    sw      $t2, 0x1070($t0)
    addiu   $a0, $a0, -1
    bnez    $a0, 2b
    nop
4:  jr      $ra
    nop

    .globl overflow_in_slot
overflow_in_slot:           # an overflow in a delay slot restarts at the branch
    lui     $t0, 0x7FFF
    ori     $t0, $t0, 0xFFFF
    b       1f
    .globl overflow_in_slot_insn
overflow_in_slot_insn:
    add     $t1, $t0, $t0
1:  jr      $ra
    nop

    .globl leaves_until_timer_irq
leaves_until_timer_irq:     # calls leaves directly and through a register until timer 2 reaches a0 and interrupts
    move    $t9, $ra            # the handler leaves the EPC at a1 (v0 = it)
    sw      $zero, 0($a1)
    move    $t8, $a1
    lui     $t0, 0x1F80
    li      $t1, 0x40
    sw      $t1, 0x1074($t0)    # I_MASK: timer 2
    sw      $a0, 0x1128($t0)    # target
    li      $t1, 0x0018
    sw      $t1, 0x1124($t0)    # IRQ once on the target; the write restarts the count
    la      $s1, muldiv_chain
    li      $a1, 3
1:  jalr    $s1
    move    $a0, $v0
    jal     add_seven
    move    $a0, $v1
    lw      $t2, 0($t8)
    nop
    beqz    $t2, 1b
    nop
    jr      $t9
    move    $v0, $t2

    .globl count_down
    .globl count_down_loop
count_down:                 # a0 passes of a wait that only counts t0 down; v0 = 0
    move    $t0, $a0
count_down_loop:
    addiu   $t0, $t0, -1
    bnez    $t0, count_down_loop
    nop
    jr      $ra
    move    $v0, $t0

    .globl store_count_down
store_count_down:           # the word at a0 counted down to 0 in memory, a pass for each; v0 = 0
    lw      $t0, 0($a0)
    nop
    addiu   $t0, $t0, -1
    bnez    $t0, store_count_down
    sw      $t0, 0($a0)
    jr      $ra
    move    $v0, $t0

    .globl store_count_clear
store_count_clear:          # as store_count_down, but t0 is cleared before each check; v0 = 0
    lw      $t0, 0($a0)
    nop
    addiu   $t0, $t0, -1
    sw      $t0, 0($a0)
    bnez    $t0, store_count_clear
    move    $t0, $zero
    jr      $ra
    move    $v0, $t0

    .globl store_count_up_clear
store_count_up_clear:       # the word at a0 counted up to 0 in memory, t0 cleared before each check; v0 = 0
    lw      $t0, 0($a0)
    nop
    addiu   $t0, $t0, 1
    sw      $t0, 0($a0)
    bnez    $t0, store_count_up_clear
    move    $t0, $zero
    jr      $ra
    move    $v0, $t0

    .globl irq_vector_stub
    .globl irq_vector_stub_end
irq_vector_stub:            # copied to 0x80000080 by the test
    lui     $k0, %hi(irq_handler)
    addiu   $k0, $k0, %lo(irq_handler)
    jr      $k0
    nop
irq_vector_stub_end:

irq_handler:                # acknowledges the interrupt, leaves its EPC where t8 points
    lui     $k0, 0x1F80
    sw      $zero, 0x1070($k0)
    mfc0    $k0, $14
    nop
    sw      $k0, 0($t8)
    jr      $k0
    rfe
