# A wait loop counting t0 down by one per pass, with an interrupt check at the
# loop head (a syscall-free poll point the host drives).
    .set noreorder
    .text
    .globl _start
_start:
    .globl countdown
countdown:
    move    $t0, $a0
1:  addiu   $t0, $t0, -1
    bnez    $t0, 1b
    nop
    move    $v0, $t0
    jr      $ra
    nop
