# Start of every compiled test program: calls test_main, then ends with
# BREAK. Execution goes on after a BREAK, so the program then waits in a loop
# whose yield check hands control back to whoever runs it.
        .set noreorder
        .section .text.start, "ax", @progbits
        .globl _start
        .type _start, @function
        .ent _start
_start:
        addiu   $sp, $sp, -32
        jal     test_main
        nop
        break
1:      b       1b
        nop
        .end _start
        .size _start, . - _start
