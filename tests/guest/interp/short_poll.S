# Waits for an interrupt handler to set a flag, in a loop of a load and its
# branch back (a wait loop by its shape), and stops on BREAK once the flag is
# seen.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    lui     $s1, %hi(flag)
wait:
    lw      $t0, %lo(flag)($s1)
    nop
    beqz    $t0, wait
    nop
    mtc0    $zero, $12
    lui     $k1, 0x8000
    sw      $zero, 0x80($k1)
    sw      $zero, 0x84($k1)
    sw      $zero, 0x88($k1)
    sw      $zero, 0x8C($k1)
    break   0
1:  b       1b
    nop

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
    sw      $zero, 0x1070($k1)  # acknowledge everything
    lui     $k1, %hi(flag)
    addiu   $k0, $zero, 1
    sw      $k0, %lo(flag)($k1)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

    .data
    .globl flag
flag:   .word 0
