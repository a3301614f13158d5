# Blocks for the precise-execution tests: each is a leaf called with a
# return address the test chooses.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:

    .globl add_three
add_three:                  # v0 = a0 + 3
    addiu   $v0, $a0, 1
    addiu   $v0, $v0, 2
    jr      $ra
    nop

    .globl costly_block
costly_block:               # two loads, a multiply, a GTE command; no GTE register read
    lw      $t0, 0($a0)
    lw      $t1, 4($a0)
    mult    $t0, $t1
    .word   0x4A180001      # RTPS
    mflo    $v0
    jr      $ra
    nop

    .globl slot_branch
slot_branch:                # v0 = a0 + 7 through the taken branch; + 107 run straight on
    beq     $zero, $zero, slot_target
    addiu   $v0, $a0, 5     # the delay slot
    addiu   $v0, $v0, 100
    .globl slot_target
slot_target:
    addiu   $v0, $v0, 2
    jr      $ra
    nop

    .globl gte_read_block
gte_read_block:             # reads a GTE register into a general register
    mfc2    $t0, $7
    jr      $ra
    move    $v0, $t0

    .globl spin_loaded
spin_loaded:                # a load is always in flight at the branch target
    b       spin_loaded
    lw      $t0, 0($sp)

    .globl bad_opcode
bad_opcode:                 # an instruction the interpreter does not know
    addiu   $v0, $a0, 1
    .word   0x7C000000
    jr      $ra
    nop

    .globl enable_irq
enable_irq:                 # interrupts become deliverable in the middle of the block
    ori     $t0, $zero, 0x401
    mtc0    $t0, $12
    addiu   $v0, $a0, 1
    jr      $ra
    nop
