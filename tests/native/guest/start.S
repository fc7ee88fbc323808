# The entry of the reference programs; their functions sit at their own
# addresses in sections of their own.
        .set noreorder
        .text
        .globl _start
        .type _start, @function
_start:
        jr      $ra
        nop
        .size _start, . - _start
