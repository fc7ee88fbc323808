# Import calls in a loop for the IOP core's benchmark: a0 calls of a stub at
# the end of a table of 8,190 stubs (its header nearly 64 KiB below it) or of
# the only stub of a small table.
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

        iop_import_table "dmacman"
        .rept 8189
        iop_import 1
        .endr
far_stub: iop_import 2
        iop_import_end

        iop_import_table "dmacman"
near_stub: iop_import 3
        iop_import_end
