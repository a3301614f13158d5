# The exception vector stub the program copies to 0x80000080, and its
# interrupt handler: counts VBlank interrupts and acknowledges them.
    .set noreorder
    .set noat
    .text
    .globl vector_stub
    .globl vector_stub_end
vector_stub:
    lui     $k0, %hi(irq_handler)
    addiu   $k0, $k0, %lo(irq_handler)
    jr      $k0
    nop
vector_stub_end:

    .globl irq_handler
irq_handler:
    lui     $k1, %hi(vblank_irqs)
    lw      $k0, %lo(vblank_irqs)($k1)
    nop
    addiu   $k0, $k0, 1
    sw      $k0, %lo(vblank_irqs)($k1)
    lui     $k1, 0x1F80
    addiu   $k0, $zero, -2
    sw      $k0, 0x1070($k1)
    mfc0    $k0, $14
    nop
    jr      $k0
    rfe
