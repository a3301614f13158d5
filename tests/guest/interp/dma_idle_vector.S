# The exception vector stub for the DMA wait program, its handler (records the
# wait counter and root counter 2, acknowledges DICR and I_STAT, ends the wait)
# and the wait loop itself.
    .set noreorder
    .set noat
    .text
    .globl dma_vector_stub
    .globl dma_vector_stub_end
dma_vector_stub:
    lui     $k0, %hi(dma_irq_handler)
    addiu   $k0, $k0, %lo(dma_irq_handler)
    jr      $k0
    nop
dma_vector_stub_end:

dma_irq_handler:
    lui     $k1, 0x1F80
    lw      $k0, 0x1120($k1)
    nop
    andi    $k0, $k0, 0xFFFF
    lui     $k1, %hi(irq_t2)
    sw      $k0, %lo(irq_t2)($k1)
    lui     $k1, %hi(irq_t0)
    sw      $t0, %lo(irq_t0)($k1)
    lui     $k1, %hi(dma_irqs)
    lw      $k0, %lo(dma_irqs)($k1)
    nop
    addiu   $k0, $k0, 1
    sw      $k0, %lo(dma_irqs)($k1)
    lui     $k1, 0x1F80
    # Writing the flags back as read clears them and keeps the enables.
    lw      $k0, 0x10F4($k1)
    nop
    sw      $k0, 0x10F4($k1)
    addiu   $k0, $zero, -9
    sw      $k0, 0x1070($k1)
    # The next pass of the wait ends it.
    addiu   $t0, $zero, 1
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe

    .globl wait_countdown
wait_countdown:
    move    $t0, $a0
1:  addiu   $t0, $t0, -1
    bnez    $t0, 1b
    nop
    move    $v0, $t0
    jr      $ra
    nop
