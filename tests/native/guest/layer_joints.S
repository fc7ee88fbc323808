# A layer's joints (0x1ba8e8) with the cursor set-up (0x1a4f20) and the
# joint test (0x1a4f88) it calls, written from their steps: the cursor call
# at 0x1ba97c, the loop without a mask from 0x1ba99c (translation call at
# 0x1ba9f8, rotation call at 0x1baa0c, end test at 0x1baa48, exit at
# 0x1baa50), the loop with a mask from 0x1baa68 (calls at 0x1baac8 and
# 0x1baadc, end test at 0x1bab28) and the return at 0x1bab58.
        .set noreorder
        .set noat
        .set gp=64

        .section .at_1ba8e8, "ax", @progbits
        .globl layer_joints
        .type layer_joints, @function
layer_joints:
        addiu   $sp, $sp, -144
        sd      $s0, 64($sp)
        sd      $s1, 72($sp)
        sd      $s2, 80($sp)
        sd      $s3, 88($sp)
        sd      $s4, 96($sp)
        sd      $s5, 104($sp)
        sd      $s6, 112($sp)
        sd      $s7, 120($sp)
        sd      $ra, 128($sp)
        sw      $zero, 4($sp)
        sw      $zero, 8($sp)
        sw      $zero, 12($sp)
        sw      $zero, 16($sp)
        sw      $zero, 20($sp)
        sw      $zero, 24($sp)
        or      $v1, $zero, $zero
        or      $s2, $a0, $zero
        or      $s6, $a2, $zero
        lw      $v0, 8($a0)
        beq     $v0, $zero, 1f
        or      $s7, $a1, $zero
        lw      $v0, 12($s2)
        sltu    $v1, $zero, $v0
1:      beq     $v1, $zero, off
        nop
        lw      $a2, 4($s2)             # the owner
        lw      $v0, 164($a2)           # its animations
        lw      $v1, 212($a2)           # its skeleton
        lw      $s5, 36($v1)            # joint count
        lw      $a3, 20($v0)            # slot table offset
        addu    $v0, $v0, $a3
        lw      $v1, 16($s2)
        sll     $v1, $v1, 4
        addu    $v1, $v0, $v1           # the slot
        lw      $a1, 0($v1)             # the animation's data
        addiu   $a2, $a2, 212
        .org    0x94
        jal     0x1a4f20
        or      $a0, $sp, $zero
        addiu   $s0, $zero, 1
        slt     $v0, $s0, $s5
        beq     $v0, $zero, one
        nop
        bne     $s6, $zero, masked
        or      $a0, $sp, $zero

        .org    0xb4
plain:  jal     0x1a4f88
        or      $a1, $s0, $zero
        mtc1    $zero, $f0
        mtc1    $zero, $f1
        lui     $at, 0x3f80
        mtc1    $at, $f2
        mtc1    $at, $f3
        sll     $v1, $s0, 5
        addu    $v1, $s7, $v1
        or      $s1, $v1, $zero
        addiu   $s3, $s0, 1
        sd      $zero, 0($v1)
        sw      $zero, 8($v1)
        swc1    $f2, 12($v1)
        sd      $zero, 16($v1)
        sd      $zero, 24($v1)
        bnel    $v0, $zero, 2f
        addiu   $a1, $s1, 16
        b       3f
        addiu   $v0, $s1, 16
2:      lwc1    $f12, 24($s2)
        or      $a0, $sp, $zero
        .org    0x110
        jal     0x1a5340
        or      $a2, $s0, $zero
        or      $a1, $s1, $zero
        lwc1    $f12, 24($s2)
        or      $a0, $sp, $zero
        jal     0x1a5468
        or      $a2, $s0, $zero
3:      or      $s0, $s3, $zero
        slt     $v0, $s0, $s5
        .org    0x160
        bne     $v0, $zero, plain
        or      $a0, $sp, $zero
one:    b       finish
        addiu   $v0, $zero, 1
off:    b       finish
        or      $v0, $zero, $zero

        .org    0x180
masked: jal     0x1a4f88
        or      $a1, $s0, $zero
        mtc1    $zero, $f0
        mtc1    $zero, $f1
        lui     $at, 0x3f80
        mtc1    $at, $f2
        mtc1    $at, $f3
        sll     $v1, $s0, 5
        addu    $v1, $s7, $v1
        or      $s1, $v1, $zero
        addiu   $s3, $s0, 1
        sll     $s4, $s0, 2
        sd      $zero, 0($v1)
        sw      $zero, 8($v1)
        swc1    $f2, 12($v1)
        sd      $zero, 16($v1)
        sd      $zero, 24($v1)
        bnel    $v0, $zero, 4f
        addiu   $a1, $s1, 16
        addu    $v0, $s6, $s4
        b       5f
        sw      $zero, 0($v0)
4:      lwc1    $f12, 24($s2)
        or      $a0, $sp, $zero
        .org    0x1e0
        jal     0x1a5340
        or      $a2, $s0, $zero
        or      $a1, $s1, $zero
        lwc1    $f12, 24($s2)
        or      $a0, $sp, $zero
        jal     0x1a5468
        or      $a2, $s0, $zero
        addu    $v1, $s6, $s4
        addiu   $v0, $zero, 1
        sw      $v0, 0($v1)
5:      or      $s0, $s3, $zero
        slt     $v0, $s0, $s5
        .org    0x240
        bne     $v0, $zero, masked
        or      $a0, $sp, $zero
        addiu   $v0, $zero, 1
finish: ld      $s0, 64($sp)
        ld      $s1, 72($sp)
        ld      $s2, 80($sp)
        ld      $s3, 88($sp)
        ld      $s4, 96($sp)
        ld      $s5, 104($sp)
        ld      $s6, 112($sp)
        ld      $s7, 120($sp)
        ld      $ra, 128($sp)
        .org    0x270
        jr      $ra
        addiu   $sp, $sp, 144
        .size layer_joints, . - layer_joints

# The cursor: a0 = it, a1 = the animation's data D, a2 = owner + 212.
        .section .at_1a4f20, "ax", @progbits
        .globl cursor_setup
        .type cursor_setup, @function
cursor_setup:
        lhu     $v0, 6($a1)
        sw      $v0, 0($a0)
        addiu   $a3, $a0, 4
        sw      $a1, 0($a3)
        sw      $a1, 4($a3)
        lw      $v1, 0x4c($a1)
        addu    $v1, $a1, $v1
        sw      $v1, 12($a0)
        sw      $v1, 16($a0)
        lw      $v1, 0x50($a1)
        addu    $v0, $a1, $v1
        addiu   $t0, $a0, 20
        sw      $v0, 0($t0)
        sw      $v0, 4($t0)
        lw      $v0, 0x40($a1)
        sw      $v0, 32($a0)
        lw      $v0, 0x44($a1)
        sw      $v0, 36($a0)
        lwc1    $f0, 0x48($a1)
        swc1    $f0, 40($a0)
        sw      $a2, 48($a0)
        or      $v0, $a1, $zero
        lw      $a1, 0x4c($v0)
        jr      $ra
        addu    $a1, $v0, $a1
        .size cursor_setup, . - cursor_setup

# The joint test: a0 = the cursor, a1 = j; v0 = bit j of the data's bitmap.
        .section .at_1a4f88, "ax", @progbits
        .globl joint_test
        .type joint_test, @function
joint_test:
        lw      $v1, 4($a0)
        addiu   $a2, $a1, 31
        slt     $a0, $a1, $zero
        or      $v0, $a1, $zero
        movn    $v0, $a2, $a0
        sra     $v0, $v0, 5
        sll     $v0, $v0, 2
        addu    $v1, $v1, $v0
        lw      $v0, 0x30($v1)
        srlv    $v0, $v0, $a1
        jr      $ra
        andi    $v0, $v0, 1
        .size joint_test, . - joint_test

# Test samplers at the samplers' addresses: each writes the channel, the
# time and the cursor's frame value into its vector, dirties temporaries
# and goes once round a loop (a checkpoint inside the call).
        .section .at_1a5340, "ax", @progbits
        .globl translation_sampler
        .type translation_sampler, @function
translation_sampler:
        addiu   $t9, $zero, 2
1:      addiu   $t9, $t9, -1
        bne     $t9, $zero, 1b
        nop
        lw      $v0, 0($a0)
        sw      $a2, 0($a1)
        swc1    $f12, 4($a1)
        sw      $v0, 8($a1)
        lui     $v1, 0x1111
        addiu   $t0, $a2, 100
        jr      $ra
        mtc1    $t0, $f4
        .size translation_sampler, . - translation_sampler

        .section .at_1a5468, "ax", @progbits
        .globl rotation_sampler
        .type rotation_sampler, @function
rotation_sampler:
        addiu   $t9, $zero, 2
1:      addiu   $t9, $t9, -1
        bne     $t9, $zero, 1b
        nop
        lw      $v0, 12($a0)
        sw      $v0, 0($a1)
        swc1    $f12, 8($a1)
        sw      $a2, 12($a1)
        lui     $v1, 0x2222
        jr      $ra
        addiu   $a3, $a2, 7
        .size rotation_sampler, . - rotation_sampler
