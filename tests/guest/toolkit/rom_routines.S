# Routines in ROM, reached through a BIOS module's dispatch: a loop over RAM,
# a call within the ROM, a load in a return slot and a jump table.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    .globl rom_sum
rom_sum:                    # v0 = sum of a1 words at a0, doubled by a call
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    move    $v0, $zero
1:  lw      $t0, 0($a0)
    addiu   $a1, $a1, -1
    addiu   $a0, $a0, 4
    bnez    $a1, 1b
    addu    $v0, $v0, $t0
    jal     rom_double
    move    $a0, $v0
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

rom_double:
    jr      $ra
    addu    $v0, $a0, $a0

    .globl rom_switch
rom_switch:                 # v0 = one of four values by a0 (anything else 99)
    sltiu   $t0, $a0, 4
    beqz    $t0, 2f
    sll     $t1, $a0, 2
    lui     $t2, %hi(rom_table)
    addu    $t2, $t2, $t1
    lw      $t3, %lo(rom_table)($t2)
    nop
    jr      $t3
    nop
3:  jr      $ra
    li      $v0, 10
4:  jr      $ra
    li      $v0, 11
5:  jr      $ra
    li      $v0, 12
6:  jr      $ra
    li      $v0, 13
2:  jr      $ra
    li      $v0, 99

    .section .rodata
rom_table:
    .word 3b, 4b, 5b, 6b
rom_entries:                # a table of routines, as a BIOS keeps its calls: found as code pointers
    .word rom_sum, rom_switch
