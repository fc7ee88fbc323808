# Matrix times vector (0x381c60) and the game's interrupt-disable (0x3b4340)
# and interrupt-enable (0x3b4398) routines it calls, written instruction by
# instruction from their steps: the call at 0x381c7c (return point 0x381c84),
# a tail jump to the enable routine, whose return is at 0x3b43a8.
        .set noreorder
        .set noat
        .set gp=64

        .section .at_381c60, "ax", @progbits
        .globl matrix_times_vector
        .type matrix_times_vector, @function
matrix_times_vector:
        addiu   $sp, $sp, -64
        sd      $s2, 32($sp)
        sd      $s1, 16($sp)
        sd      $s0, 0($sp)
        sd      $ra, 48($sp)
        or      $s2, $a0, $zero
        or      $s1, $a1, $zero
        jal     0x3b4340
        or      $s0, $a2, $zero
        lqc2    $vf4, 0($s1)
        lqc2    $vf5, 16($s1)
        lqc2    $vf6, 32($s1)
        lqc2    $vf7, 48($s1)
        lqc2    $vf8, 0($s0)
        vmulax.xyzw $ACC, $vf4, $vf8x
        vmadday.xyzw $ACC, $vf5, $vf8y
        vmaddaz.xyzw $ACC, $vf6, $vf8z
        vmaddw.xyzw $vf9, $vf7, $vf8w
        sqc2    $vf9, 0($s2)
        ld      $ra, 48($sp)
        ld      $s2, 32($sp)
        ld      $s1, 16($sp)
        ld      $s0, 0($sp)
        j       0x3b4398
        addiu   $sp, $sp, 64
        .size matrix_times_vector, . - matrix_times_vector

        .section .at_3b4340, "ax", @progbits
        .globl interrupts_off
        .type interrupts_off, @function
interrupts_off:
        mfc0    $v1, $12
        lui     $v0, 1
        and     $v1, $v1, $v0
        di
        sltu    $v0, $zero, $v1
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        jr      $ra
        or      $a0, $v0, $zero
        .size interrupts_off, . - interrupts_off

        .section .at_3b4398, "ax", @progbits
        .globl interrupts_on
        .type interrupts_on, @function
interrupts_on:
        lui     $v1, 1
        mfc0    $v0, $12
        and     $v0, $v0, $v1
        ei
        jr      $ra
        sync
        .size interrupts_on, . - interrupts_on
