# Hand-written guest functions that show how translated code is entered and
# re-entered: at every instruction, at a delay slot, at a loop head after a
# yield, after a SYSCALL and after both outcomes of a call.
        .set noreorder
        .set noat
        .text

        .globl _start
        .type _start, @function
_start:
        jr      $ra
        nop
        .size _start, . - _start

# Each instruction sets its own bit of v0; entered at any instruction it runs
# from there on. The return's delay slot sets bit 0x20.
        .globl chain
        .type chain, @function
chain:
        ori     $v0, $v0, 0x1
        ori     $v0, $v0, 0x2
        ori     $v0, $v0, 0x4
        ori     $v0, $v0, 0x8
        ori     $v0, $v0, 0x10
        jr      $ra
        ori     $v0, $v0, 0x20
        .size chain, . - chain

# v0 = a0 + (a0 - 1) + ... + 1, one yield check per iteration; v1 counts
# the iterations.
        .globl count_loop
        .type count_loop, @function
count_loop:
        move    $v0, $zero
        move    $v1, $zero
1:      addu    $v0, $v0, $a0
        addiu   $a0, $a0, -1
        bnez    $a0, 1b
        addiu   $v1, $v1, 1
        jr      $ra
        nop
        .size count_loop, . - count_loop

# A taken branch with work in its delay slot; entered at the slot, only the
# slot runs and execution continues after it without branching.
        .globl slot_branch
        .type slot_branch, @function
slot_branch:
        ori     $v0, $v0, 0x1
        b       2f
        ori     $v0, $v0, 0x2
        ori     $v0, $v0, 0x4
2:      jr      $ra
        ori     $v0, $v0, 0x8
        .size slot_branch, . - slot_branch

# Both outcomes of a call: `returns` comes back to the return address; `leaves`
# jumps through a register to `trampoline`, which returns to the caller's
# return address from outside the caller's host frame.
        .globl call_both
        .type call_both, @function
call_both:
        addiu   $sp, $sp, -16
        sw      $ra, 0($sp)
        move    $v0, $zero
        jal     returns
        nop
        ori     $v0, $v0, 0x100
        jal     leaves
        nop
        ori     $v0, $v0, 0x200
        lw      $ra, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
        .size call_both, . - call_both

        .globl call_returning
        .type call_returning, @function
call_returning:
        addiu   $sp, $sp, -16
        sw      $ra, 0($sp)
        move    $v0, $zero
        jal     returns
        ori     $v0, $v0, 0x10
        ori     $v0, $v0, 0x100
        lw      $ra, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
        .size call_returning, . - call_returning

        .globl returns
        .type returns, @function
returns:
        jr      $ra
        ori     $v0, $v0, 0x1
        .size returns, . - returns

        .globl leaves
        .type leaves, @function
leaves:
        lui     $t0, %hi(trampoline)
        addiu   $t0, $t0, %lo(trampoline)
        jr      $t0
        ori     $v0, $v0, 0x2
        .size leaves, . - leaves

        .globl trampoline
        .type trampoline, @function
trampoline:
        jr      $ra
        ori     $v0, $v0, 0x4
        .size trampoline, . - trampoline

# A kernel call in the middle; the address after it is a resume point.
        .globl syscaller
        .type syscaller, @function
syscaller:
        li      $v1, 0x3c
        syscall
        ori     $a0, $a0, 0x1
        jr      $ra
        ori     $a0, $a0, 0x2
        .size syscaller, . - syscaller

# A jump to another function is a direct call of it; a jump out of all code
# leaves with pc at the target.
        .globl jumper
        .type jumper, @function
jumper:
        j       returns
        ori     $v0, $v0, 0x40
        .size jumper, . - jumper

        .globl jump_away
        .type jump_away, @function
jump_away:
        j       0x00400000
        ori     $v0, $v0, 0x80
        .size jump_away, . - jump_away
