# Small code shapes the trap services recognise: dispatch stubs and guest
# exception vectors, copied into place by the tests.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    .globl stub_lui_addiu
stub_lui_addiu:
    lui     $t0, 0x8001
    addiu   $t0, $t0, -16
    jr      $t0
    nop

    .globl stub_jump
stub_jump:
    j       0x80023450
    nop

    .globl stub_jump_table
stub_jump_table:                # the table is at 0x80040000, indexed by a1
    lui     $t1, 0x8004
    ori     $t1, $t1, 0x0000
    sll     $t2, $a1, 2
    addu    $t1, $t1, $t2
    lw      $t1, 0($t1)
    nop
    jr      $t1
    nop

    .globl stub_unknown
stub_unknown:
    addu    $v0, $v0, $v1
    addu    $v0, $v0, $v1
    addu    $v0, $v0, $v1

    .globl vector_low
vector_low:                     # handler inside the first 64 KiB: refused
    lui     $k0, 0x8000
    addiu   $k0, $k0, 0x2000
    jr      $k0

    .globl vector_ok
vector_ok:                      # handler at 0x80012000
    lui     $k0, 0x8001
    addiu   $k0, $k0, 0x2000
    jr      $k0

    .globl break_insn
break_insn:
    break   0x123
