# The joint matrix (0x1b5964) and the joint offset (0x1bc998), written
# instruction by instruction from the function's steps: the call of the
# joint offset at 0x1b5ab0 (return point 0x1b5ab8), the return at 0x1b5cd0.
        .set noreorder
        .set noat
        .set gp=64

        .section .at_1b5964, "ax", @progbits
        .globl joint_matrix
        .type joint_matrix, @function
joint_matrix:
        addiu   $sp, $sp, -192
        sd      $s0, 144($sp)
        sd      $s1, 152($sp)
        sd      $s2, 160($sp)
        sd      $s3, 168($sp)
        sd      $s4, 176($sp)
        sd      $ra, 184($sp)
        or      $s2, $a0, $zero
        or      $s3, $a1, $zero
        or      $s4, $a2, $zero
        addiu   $s0, $sp, 64
        addiu   $s1, $sp, 128
        lwc1    $f0, 120($a1)
        sll     $v0, $a2, 6
        addu    $v0, $t0, $v0
        lqc2    $vf8, 0($v0)
        lqc2    $vf9, 16($v0)
        lqc2    $vf10, 32($v0)
        lqc2    $vf11, 48($v0)
# the identity, and the scale matrix of s made from it in the frame
        vsub.xyzw $vf4, $vf0, $vf0
        vadd.w  $vf4, $vf4, $vf0
        vmr32.xyzw $vf5, $vf4
        vmr32.xyzw $vf6, $vf5
        vmr32.xyzw $vf7, $vf6
        sqc2    $vf7, 0($s0)
        sqc2    $vf6, 16($s0)
        sqc2    $vf5, 32($s0)
        sqc2    $vf4, 48($s0)
        swc1    $f0, 0($s0)
        swc1    $f0, 20($s0)
        swc1    $f0, 40($s0)
        lqc2    $vf4, 0($s0)
        lqc2    $vf5, 16($s0)
        lqc2    $vf6, 32($s0)
        lqc2    $vf7, 48($s0)
# M1 = G x S1
        vmulax.xyzw $ACC, $vf4, $vf8x
        vmadday.xyzw $ACC, $vf5, $vf8y
        vmaddaz.xyzw $ACC, $vf6, $vf8z
        vmaddw.xyzw $vf12, $vf7, $vf8w
        vmulax.xyzw $ACC, $vf4, $vf9x
        vmadday.xyzw $ACC, $vf5, $vf9y
        vmaddaz.xyzw $ACC, $vf6, $vf9z
        vmaddw.xyzw $vf13, $vf7, $vf9w
        vmulax.xyzw $ACC, $vf4, $vf10x
        vmadday.xyzw $ACC, $vf5, $vf10y
        vmaddaz.xyzw $ACC, $vf6, $vf10z
        vmaddw.xyzw $vf14, $vf7, $vf10w
        vmulax.xyzw $ACC, $vf4, $vf11x
        vmadday.xyzw $ACC, $vf5, $vf11y
        vmaddaz.xyzw $ACC, $vf6, $vf11z
        vmaddw.xyzw $vf15, $vf7, $vf11w
        vsub.xyzw $vf4, $vf0, $vf0
        vadd.w  $vf4, $vf4, $vf0
        vmr32.xyzw $vf5, $vf4
        vmr32.xyzw $vf6, $vf5
        vmr32.xyzw $vf7, $vf6
        sqc2    $vf12, 0($sp)
        sqc2    $vf13, 16($sp)
        sqc2    $vf14, 32($sp)
        sqc2    $vf15, 48($sp)
        sqc2    $vf7, 0($s0)
        sqc2    $vf6, 16($s0)
        sqc2    $vf5, 32($s0)
        sqc2    $vf4, 48($s0)
        addiu   $a1, $a1, 212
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
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        nop
        jal     0x1bc998
        addiu   $a0, $sp, 128
        lq      $a3, 128($sp)
        lqc2    $vf12, 0($sp)
        lqc2    $vf13, 16($sp)
        lqc2    $vf14, 32($sp)
        lqc2    $vf15, 48($sp)
        lqc2    $vf4, 128($sp)
# M2 = T x M1
        vmulax.xyzw $ACC, $vf12, $vf7x
        vmadday.xyzw $ACC, $vf13, $vf7y
        vmaddaz.xyzw $ACC, $vf14, $vf7z
        vmaddw.xyzw $vf8, $vf15, $vf7w
        vmulax.xyzw $ACC, $vf12, $vf6x
        vmadday.xyzw $ACC, $vf13, $vf6y
        vmaddaz.xyzw $ACC, $vf14, $vf6z
        vmaddw.xyzw $vf9, $vf15, $vf6w
        vmulax.xyzw $ACC, $vf12, $vf5x
        vmadday.xyzw $ACC, $vf13, $vf5y
        vmaddaz.xyzw $ACC, $vf14, $vf5z
        vmaddw.xyzw $vf10, $vf15, $vf5w
        vmulax.xyzw $ACC, $vf12, $vf4x
        vmadday.xyzw $ACC, $vf13, $vf4y
        vmaddaz.xyzw $ACC, $vf14, $vf4z
        vmaddw.xyzw $vf11, $vf15, $vf4w
        vsub.xyzw $vf4, $vf0, $vf0
        vadd.w  $vf4, $vf4, $vf0
        vmr32.xyzw $vf5, $vf4
        vmr32.xyzw $vf6, $vf5
        vmr32.xyzw $vf7, $vf6
        lwc1    $f0, 116($s3)
        sqc2    $vf7, 0($s0)
        sqc2    $vf6, 16($s0)
        sqc2    $vf5, 32($s0)
        sqc2    $vf4, 48($s0)
        swc1    $f0, 0($s0)
        swc1    $f0, 20($s0)
        swc1    $f0, 40($s0)
        lqc2    $vf4, 0($s0)
        lqc2    $vf5, 16($s0)
        lqc2    $vf6, 32($s0)
        lqc2    $vf7, 48($s0)
# M3 = S2 x M2, in place over S2
        vmulax.xyzw $ACC, $vf8, $vf4x
        vmadday.xyzw $ACC, $vf9, $vf4y
        vmaddaz.xyzw $ACC, $vf10, $vf4z
        vmaddw.xyzw $vf4, $vf11, $vf4w
        vmulax.xyzw $ACC, $vf8, $vf5x
        vmadday.xyzw $ACC, $vf9, $vf5y
        vmaddaz.xyzw $ACC, $vf10, $vf5z
        vmaddw.xyzw $vf5, $vf11, $vf5w
        vmulax.xyzw $ACC, $vf8, $vf6x
        vmadday.xyzw $ACC, $vf9, $vf6y
        vmaddaz.xyzw $ACC, $vf10, $vf6z
        vmaddw.xyzw $vf6, $vf11, $vf6w
        vmulax.xyzw $ACC, $vf8, $vf7x
        vmadday.xyzw $ACC, $vf9, $vf7y
        vmaddaz.xyzw $ACC, $vf10, $vf7z
        vmaddw.xyzw $vf7, $vf11, $vf7w
        lui     $t0, 0x45
        ori     $t0, $t0, 0x72c0
        lqc2    $vf8, 0($t0)
        lqc2    $vf9, 16($t0)
        lqc2    $vf10, 32($t0)
        lqc2    $vf11, 48($t0)
# M4 = H x M3
        vmulax.xyzw $ACC, $vf4, $vf8x
        vmadday.xyzw $ACC, $vf5, $vf8y
        vmaddaz.xyzw $ACC, $vf6, $vf8z
        vmaddw.xyzw $vf12, $vf7, $vf8w
        vmulax.xyzw $ACC, $vf4, $vf9x
        vmadday.xyzw $ACC, $vf5, $vf9y
        vmaddaz.xyzw $ACC, $vf6, $vf9z
        vmaddw.xyzw $vf13, $vf7, $vf9w
        vmulax.xyzw $ACC, $vf4, $vf10x
        vmadday.xyzw $ACC, $vf5, $vf10y
        vmaddaz.xyzw $ACC, $vf6, $vf10z
        vmaddw.xyzw $vf14, $vf7, $vf10w
        vmulax.xyzw $ACC, $vf4, $vf11x
        vmadday.xyzw $ACC, $vf5, $vf11y
        vmaddaz.xyzw $ACC, $vf6, $vf11z
        vmaddw.xyzw $vf15, $vf7, $vf11w
        sqc2    $vf12, 0($sp)
        sqc2    $vf13, 16($sp)
        sqc2    $vf14, 32($sp)
        sqc2    $vf15, 48($sp)
        ld      $t2, 0($sp)
        ld      $v1, 8($sp)
        ld      $a0, 16($sp)
        ld      $a1, 24($sp)
        ld      $a2, 32($sp)
        ld      $a3, 40($sp)
        ld      $t0, 48($sp)
        ld      $t1, 56($sp)
        sd      $t2, 0($s2)
        sd      $v1, 8($s2)
        sd      $a0, 16($s2)
        sd      $a1, 24($s2)
        sd      $a2, 32($s2)
        sd      $a3, 40($s2)
        sd      $t0, 48($s2)
        sd      $t1, 56($s2)
        or      $v0, $s2, $zero
        ld      $s0, 144($sp)
        ld      $s1, 152($sp)
        ld      $s2, 160($sp)
        ld      $s3, 168($sp)
        ld      $s4, 176($sp)
        ld      $ra, 184($sp)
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
        addiu   $sp, $sp, 192
        .size joint_matrix, . - joint_matrix

        .section .at_1bc998, "ax", @progbits
        .globl joint_offset
        .type joint_offset, @function
joint_offset:
        addiu   $sp, $sp, -32
        lw      $v0, 0($a1)
        lw      $a1, 44($v0)
        sll     $a2, $a2, 3
        addu    $v1, $v0, $a1
        sw      $v1, 0($sp)
        sw      $v1, 4($sp)
        addu    $a2, $v1, $a2
        lh      $v1, 0($a2)
        mtc1    $v1, $f0
        cvt.s.w $f0, $f0
        swc1    $f0, 16($sp)
        lh      $v1, 2($a2)
        mtc1    $v1, $f0
        cvt.s.w $f0, $f0
        swc1    $f0, 20($sp)
        lh      $v1, 4($a2)
        mtc1    $v1, $f0
        cvt.s.w $f0, $f0
        swc1    $f0, 24($sp)
        lui     $at, 0x3f80
        mtc1    $at, $f1
        swc1    $f1, 28($sp)
        ld      $v1, 24($sp)
        ld      $v0, 16($sp)
        sd      $v0, 0($a0)
        sd      $v1, 8($a0)
        or      $v0, $a0, $zero
        nop
        nop
        jr      $ra
        addiu   $sp, $sp, 32
        .size joint_offset, . - joint_offset

