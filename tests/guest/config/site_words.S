# Instruction words that game.toml site tables expect, one per slot, in the
# order the configuration tests index them.
        .set noreorder
        .set noat
        .text
        .globl _start
_start:
        bltz    $4, _start          # 0  masked_reject: BLTZ reg
        bgez    $4, _start          # 1  REGIMM but not BLTZ
        bne     $5, $0, _start      # 2  masked_reject: BNE reg,zero
        beq     $5, $0, _start      # 3  BEQ
        bne     $5, $6, _start      # 4  BNE with rt
        sltu    $2, $3, $4          # 5  packed_x
        slt     $2, $3, $4          # 6  SLT
        sltu    $0, $3, $4          # 7  SLTU writing $zero
        sltiu   $2, $3, 5           # 8  SLTIU
        addiu   $2, $0, 1023        # 9  angle upper bound
        addiu   $2, $0, 1024        # 10 angle too large
        addi    $2, $1, 5           # 11 ADDI with rs
        slti    $2, $3, 0x300       # 12 aspect-cone compare, threshold 768
        lui     $2, 0x1234          # 13 LUI
        addiu   $2, $0, -320        # 14 negative screen edge
        ori     $2, $0, 320         # 15 ORI screen edge
        addiu   $2, $1, 320         # 16 ADDIU with rs
        addiu   $2, $0, 0           # 17 zero screen edge
        and     $8, $9, $12         # 18 sxy: F=$8 from V0=$9 and mask $12
        and     $8, $10, $8         # 19 sxy: V1=$10
        and     $8, $8, $11         # 20 sxy: V2=$11
        beq     $8, $0, _start      # 21 sxy consumer
        beq     $0, $8, _start      # 22 sxy consumer, operands swapped
        and     $8, $9, $10         # 23 first AND masked by a vertex register
        addiu   $2, $5, 1           # 24 reads $5 as rs
        addiu   $5, $2, 1           # 25 writes $5 only
        sll     $2, $5, 2           # 26 reads $5 as rt
        sllv    $2, $3, $5          # 27 SLLV reading $5 as rs
        mult    $5, $6              # 28 MULT
        jr      $31                 # 29 JR
        lw      $2, 4($3)           # 30 LW
        sw      $2, 4($3)           # 31 SW
        addu    $2, $3, $4          # 32 register-to-register
        slti    $2, $3, 0           # 33 SLTI immediate 0
        addiu   $0, $0, 320         # 34 writes $zero
        sltu    $2, $0, $4          # 35 SLTU reading $zero as rs
        sltu    $2, $3, $0          # 36 SLTU reading $zero as rt
        nor     $2, $5, $3          # 37 NOR, the last two-source ALU function
