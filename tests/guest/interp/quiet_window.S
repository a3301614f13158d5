# A compute loop whose every pass takes several forward jumps (so interrupt
# checks come many to a pass) and stores its sum; in pass WIDEN_AT it widens
# I_MASK to an interrupt already pending; after the loop it requests a
# software interrupt that stays refused. The handler acknowledges whatever is
# pending and counts its entries.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    lui     $s1, 0x1F80
    lui     $s4, %hi(sum)
    li      $t0, 8000
    move    $s0, $zero
    li      $s2, 1000           # WIDEN_AT, counted down
    li      $s3, 0x60           # timer 2 and timer 1
loop:
    addiu   $s0, $s0, 3
    b       1f
    xor     $s0, $s0, $t0
    addiu   $s0, $s0, 99        # jumped over
1:  sll     $t1, $s0, 3
    bnez    $t1, 2f
    addu    $s0, $s0, $t1
    addiu   $s0, $s0, 7
2:  j       3f
    srl     $t2, $s0, 5
    nop
3:  jal     leaf
    xor     $s0, $s0, $t2
    bne     $t0, $s2, 4f
    addiu   $t3, $s0, 1
    sw      $s3, 0x1074($s1)    # I_MASK
4:  b       5f
    mult    $s0, $t0            # a slot the run hands to the general path
5:  mflo    $t4
    xor     $s0, $s0, $t4
    sw      $s0, %lo(sum)($s4)
    addiu   $t0, $t0, -1
    bnez    $t0, loop
    nop
    # A software interrupt requested while IEc is clear waits: the checks
    # after the request, which then take the full path, are not passed.
    sw      $zero, 0x1074($s1)  # I_MASK: nothing
    li      $t1, 0x100
    mtc0    $t1, $12            # SR: software interrupt 0 only, IEc clear
    .rept 20
    b       1f
    nop
1:
    .endr
    mtc0    $t1, $13            # CAUSE: request it
    .rept 20
    b       1f
    nop
1:
    .endr
    mtc0    $zero, $13
    # Without a vector the BREAK stops the machine instead of entering it.
    mtc0    $zero, $12
    lui     $k1, 0x8000
    sw      $zero, 0x80($k1)
    sw      $zero, 0x84($k1)
    sw      $zero, 0x88($k1)
    sw      $zero, 0x8C($k1)
    break   0
1:  b       1b
    nop

leaf:
    jr      $ra
    addu    $s0, $s0, $t0

    .globl vector_stub
    .globl vector_stub_end
vector_stub:
    lui     $k0, %hi(irq_handler)
    addiu   $k0, $k0, %lo(irq_handler)
    jr      $k0
    nop
vector_stub_end:

irq_handler:
    lui     $k1, 0x1F80
    lw      $k0, 0x1070($k1)
    nop
    nor     $k0, $k0, $zero
    sw      $k0, 0x1070($k1)    # acknowledge what is pending
    lui     $k1, %hi(irq_count)
    lw      $k0, %lo(irq_count)($k1)
    nop
    addiu   $k0, $k0, 1
    sw      $k0, %lo(irq_count)($k1)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

    .data
    .globl sum
    .globl irq_count
sum:        .word 0
irq_count:  .word 0
