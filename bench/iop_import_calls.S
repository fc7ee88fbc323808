# Import calls in a loop for the IOP core's benchmark: a0 calls of a stub at
# the end of a table of 8,190 stubs (its header nearly 64 KiB below it) or of
# the only stub of a small table, the latter also with a store into the RAM
# page below its table before each call (a module's data beside its table).
#include "iop_imports.inc"
        .set noreorder
        .text

.macro import_loop name, stub
        .globl \name
\name:
        move $16, $31
1:      jal \stub
        nop
        addiu $4, $4, -1
        bnez $4, 1b
        nop
        jr $16
        nop
.endm

        import_loop far_import_loop, far_stub
        import_loop near_import_loop, near_stub

        .globl near_import_store_loop
near_import_store_loop:
        move $16, $31
        lui $17, %hi(near_data)
        addiu $17, $17, %lo(near_data)
1:      sw $4, 0($17)
        jal near_stub
        nop
        addiu $4, $4, -1
        bnez $4, 1b
        nop
        jr $16
        nop

        iop_import_table "dmacman"
        .rept 8189
        iop_import 1
        .endr
far_stub: iop_import 2
        iop_import_end

        .pushsection .data
        .balign 4096
near_data:
        .space 4096
        .popsection
        iop_import_table "dmacman"
near_stub: iop_import 3
        iop_import_end
