# Instruction pairs for mod patch guards: LUI loads the upper half of a
# register, the ORI that follows fills in the lower half of the same register.
        .set noreorder
        .set noat
        .text
linked:
        lui     $2, 0x1234
        ori     $2, $2, 0x5678
other_destination:
        lui     $2, 0x1234
        ori     $3, $2, 0x5678
other_source:
        lui     $2, 0x1234
        ori     $2, $3, 0x5678
