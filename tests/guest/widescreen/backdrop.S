# A scrolling backdrop's columns as games compute them: the camera's x from
# the scratchpad divided through the reciprocal 0x66666667 (the high word,
# shifted right by 5), then the first column and the column past the last.
    .set noreorder
    .text
    .globl _start
_start:
    lui   $t0, 0x6666
    ori   $t0, $t0, 0x6667
    lui   $t1, 0x1F80
    lh    $t2, 0x176($t1)      # camera x
    nop
    mult  $t2, $t0
    mfhi  $t3
    sra   $t4, $t3, 5          # the quotient
    addiu $v0, $t4, 3          # first column
    addiu $v1, $t4, 20         # one past the last column
    jr    $ra
    nop
