# Leaf functions for the data-shard tests.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:

    .globl add_stored
add_stored:                 # v0 = *a0 + a1; a0[4] = v0
    lw      $t0, 0($a0)
    nop
    addu    $v0, $t0, $a1
    sw      $v0, 16($a0)
    jr      $ra
    nop

    .globl read_device
read_device:                # v0 = I_STAT
    lui     $t0, 0x1F80
    lw      $v0, 0x1070($t0)
    jr      $ra
    nop

    .globl write_then_read
write_then_read:            # *a0 = a1; v0 = *a0 (an output, not an input)
    sw      $a1, 0($a0)
    lw      $v0, 0($a0)
    jr      $ra
    nop
