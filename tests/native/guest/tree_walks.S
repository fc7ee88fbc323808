# The game's two tree walks, segment (0x1d8158) and sphere (0x1d8a74),
# written from their steps: the 48-byte frame, the node test ending in its
# branch at u (u = 0x1d8268 and 0x1d8ae4), the triangle loop (head u+24,
# back edge u+76), the child loop (head u+104, the recursive call at u+116
# returning to u+124, the loop test at u+132) and the return at u+160. The
# count word lies at gp - 5708, the list in the scratchpad.
        .set noreorder
        .set noat
        .set gp=64

# The frame, then the node test with its result in v0 (1: missed).
        .macro walk_entry
        addiu   $sp, $sp, -48
        sd      $s0, 0($sp)
        or      $s0, $a0, $zero
        sd      $s3, 24($sp)
        or      $s3, $a1, $zero
        sd      $s1, 8($sp)
        addiu   $v0, $s3, 16
        sd      $s2, 16($sp)
        sd      $ra, 32($sp)
        .endm

# From the node test's branch at u to the return: \walk is W.
        .macro walk_common walk
        bne     $v0, $zero, 9f          # u: a missed node
        nop
        lw      $v0, 16($s0)            # n
        blez    $v0, 2f                 # u+12
        or      $a1, $zero, $zero
        or      $a0, $zero, $zero
1:      lw      $v1, -5708($gp)         # u+24: the triangle loop
        addiu   $a1, $a1, 1
        sll     $v1, $v1, 2
        lui     $at, 0x7000
        addu    $at, $at, $v1
        lw      $v0, 20($s0)
        addu    $v0, $v0, $a0
        sw      $v0, 0($at)
        lw      $v0, -5708($gp)
        addiu   $v0, $v0, 1
        sw      $v0, -5708($gp)
        lw      $v0, 16($s0)
        slt     $v0, $a1, $v0
        bne     $v0, $zero, 1b          # u+76
        addiu   $a0, $a0, 80
2:      lw      $v0, 24($s0)            # c
        blez    $v0, 9f                 # u+88
        or      $s2, $zero, $zero
        addiu   $s1, $zero, 16
        addiu   $v0, $s0, 16
3:      lw      $a0, 12($v0)            # u+104: the child loop
        addiu   $s1, $s1, 4
        or      $a1, $s3, $zero
        jal     \walk                   # u+116
        addiu   $s2, $s2, 1
        lw      $v0, 24($s0)            # u+124
        slt     $v0, $s2, $v0
        bne     $v0, $zero, 3b          # u+132
        addu    $v0, $s0, $s1
9:      ld      $s0, 0($sp)
        ld      $s1, 8($sp)
        ld      $s2, 16($sp)
        ld      $s3, 24($sp)
        ld      $ra, 32($sp)
        jr      $ra                     # u+160
        addiu   $sp, $sp, 48
        .endm

        .section .at_1d8158, "ax", @progbits
        .globl tree_segment
        .type tree_segment, @function
tree_segment:
        walk_entry
        lwc1    $f0, 12($s0)
        mul.s   $f0, $f0, $f0
        lqc2    $vf5, 0($v0)
        lqc2    $vf6, 32($s3)
        lqc2    $vf4, 0($s0)
        vsub.xyz $vf8, $vf6, $vf5
        vsub.xyz $vf7, $vf4, $vf5
        vsub.xyz $vf13, $vf4, $vf6
        vmul.xyz $vf10, $vf8, $vf8
        vsub.xyz $vf1, $vf5, $vf4
        vmul.xyz $vf12, $vf7, $vf7
        vmul.xyz $vf9, $vf7, $vf8
        vmul.xyz $vf13, $vf13, $vf13
        vaddy.x $vf10, $vf10, $vf10y
        vaddy.x $vf9, $vf9, $vf9y
        vaddy.x $vf12, $vf12, $vf12y
        vaddy.x $vf13, $vf13, $vf13y
        vaddz.x $vf10, $vf10, $vf10z
        vaddz.x $vf9, $vf9, $vf9z
        vaddz.x $vf12, $vf12, $vf12z
        vaddz.x $vf13, $vf13, $vf13z
        vdiv    $Q, $vf9x, $vf10x
        vaddq.x $vf31, $vf0, $Q         # t
        mtc1    $zero, $f1
        lui     $t4, 0x3f80
        mtc1    $t4, $f2
        qmfc2   $t5, $vf12
        mtc1    $t5, $f3
        qmfc2   $t5, $vf13
        mtc1    $t5, $f4
        qmfc2   $t4, $vf31
        mtc1    $t4, $f5
        c.le.s  $f5, $f1                # t not positive: the end tests
        bc1t    5f
        or      $v0, $zero, $zero
        vadda.xyz $ACC, $vf1, $vf0
        c.le.s  $f2, $f5                # t at least 1: the end tests
        bc1t    5f
        viadd   $vi1, $vi0, $vi0
        vmaddx.xyz $vf11, $vf8, $vf31x  # the middle test
        vmul.xyz $vf11, $vf11, $vf11
        vaddw.x $vf1, $vf0, $vf0w
        vadday.x $ACC, $vf11, $vf11y
        vmaddz.x $vf1, $vf1, $vf11z
        qmfc2   $t4, $vf1
        mtc1    $t4, $f5
        c.le.s  $f5, $f0
        bc1tl   6f
        nop
        c.le.s  $f3, $f0
        b       6f
        addiu   $v0, $zero, 1
5:      viaddi  $vi1, $vi0, 1           # the end tests
        c.le.s  $f3, $f0
        bc1t    6f
        c.le.s  $f4, $f0
        bc1fl   6f
        addiu   $v0, $zero, 1
        viaddi  $vi1, $vi1, 1
        .org    tree_segment + 272
6:      walk_common 0x1d8158
        .size tree_segment, . - tree_segment

        .section .at_1d8a74, "ax", @progbits
        .globl tree_sphere
        .type tree_sphere, @function
tree_sphere:
        walk_entry
        lwc1    $f0, 12($s0)
        lwc1    $f3, 32($s3)
        add.s   $f1, $f0, $f3
        mul.s   $f1, $f1, $f1
        lqc2    $vf4, 0($v0)
        lqc2    $vf5, 0($s0)
        vsub.xyz $vf6, $vf4, $vf5
        vmul.xyz $vf6, $vf6, $vf6
        vaddw.x $vf1, $vf0, $vf0w
        vadday.x $ACC, $vf6, $vf6y
        vmaddz.x $vf1, $vf1, $vf6z
        qmfc2   $t4, $vf1
        mtc1    $t4, $f2
        c.le.s  $f2, $f1
        addiu   $v0, $zero, 1
        bc1tl   7f
        or      $v0, $zero, $zero
7:      or      $v1, $v0, $zero
        .org    tree_sphere + 112
        walk_common 0x1d8a74
        .size tree_sphere, . - tree_sphere
