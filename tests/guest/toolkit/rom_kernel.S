# A boot ROM with a kernel: its boot copies the kernel image into low RAM,
# where the call vectors 0xA0, 0xB0 and 0xC0 and a kernel routine run; a
# shell routine and a return address for event handlers lie in the ROM. The
# test's BIOS profile names the copy and the two addresses.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    .globl rom_boot
rom_boot:                   # copies the kernel image to RAM 0xA0
    lui     $t0, %hi(kernel_image)
    addiu   $t0, $t0, %lo(kernel_image)
    li      $t1, 0xA0
    li      $t2, 16         # words of the image
1:  lw      $t3, 0($t0)
    addiu   $t2, $t2, -1
    addiu   $t0, $t0, 4
    sw      $t3, 0($t1)
    bnez    $t2, 1b
    addiu   $t1, $t1, 4
    jr      $ra
    nop

    .globl rom_enter_shell
rom_enter_shell:            # the boot's call of the shell: v0 = its result + 1
    move    $t0, $ra
    jal     rom_shell
    nop
    jr      $t0
    addiu   $v0, $v0, 1

    .globl rom_shell
rom_shell:                  # what a boot skip passes by
    jr      $ra
    li      $v0, 0x5E11

    .globl rom_event_return
rom_event_return:           # where an event handler the BIOS calls returns to
    jr      $ra
    nop

    .balign 16
    .globl kernel_image
kernel_image:               # runs at RAM 0xA0
    jr      $ra             # 0xA0: v0 = t1 + 0xA00
    addiu   $v0, $t1, 0xA00
    nop
    nop
    jr      $ra             # 0xB0: v0 = t1 + 0xB00
    addiu   $v0, $t1, 0xB00
    nop
    nop
    jr      $ra             # 0xC0: v0 = t1 + 0xC00
    addiu   $v0, $t1, 0xC00
    nop
    nop
    .globl kernel_add
kernel_add:                 # 0xD0: v0 = a0 + a1
    jr      $ra
    addu    $v0, $a0, $a1
    nop
    nop
    .globl kernel_end
kernel_end:
