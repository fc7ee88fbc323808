# The animation pose (0x1b2e84), written instruction by instruction from the
# function's steps: the entry, the slot scan (loop head 0x1b2ee8), the rest
# pose (loop head 0x1b2f6c, its branch at 0x1b2fa0), the groups (loop head
# 0x1b2fb8): the search for a group's first slot (0x1b2fe0), its layer call
# returning to 0x1b304c, its weight against the rest pose (0x1b3090), the
# further slots of the group (0x1b3194) with their layer calls returning to
# 0x1b31e8, their weight (0x1b321c) and their share (0x1b3304), and every
# later group composed onto the pose (0x1b3420, its branch at 0x1b38c4);
# then the joint matrices (loop head 0x1b3904, its branch at 0x1b39dc), the
# root, the attachments (loop head 0x1b3aa8, its branch at 0x1b3b3c), the
# call of 0x1bca18 returning to 0x1b3b50 and the return at 0x1b3b7c. The
# layer routine (0x1ba8e8) copies records and touched words the test chose;
# the skeleton routine (0x1bca18) reads the first word of matrix 0 into v0
# and returns; 0x1c0000 holds the joint loop alone, returning to ra.
        .set noreorder
        .set noat
        .set gp=64

# One pass of the joint loop per joint: v1 = the record, a0 = the matrix,
# a1 = the joints left.
        .macro  joint_loop
1:      lui     $v0, 0x45
        ori     $v0, $v0, 0x5400
        lqc2    $vf7, 0($v0)
        lqc2    $vf4, 0($v1)
        vmul.xyzw $vf5, $vf4, $vf4
        vaddy.x $vf5, $vf5, $vf5y
        vaddz.x $vf5, $vf5, $vf5z
        vaddw.x $vf5, $vf5, $vf5w
        vrsqrt  $Q, $vf0w, $vf5x
        vwaitq
        vmulq.xyzw $vf1, $vf4, $Q
        sqc2    $vf1, 0($v1)
        vadd.xyz $vf2, $vf1, $vf1
        vmulx.xyz $vf3, $vf2, $vf1x
        vmuly.yz $vf4, $vf2, $vf1y
        vmulz.z $vf5, $vf2, $vf1z
        vmulw.xyz $vf6, $vf2, $vf1w
# row 0, built one lane to the left and moved into place
        vsuby.z $vf9, $vf3, $vf6y
        vaddz.y $vf8, $vf4, $vf5z
        vsub.y  $vf8, $vf7, $vf8
        vaddy.z $vf8, $vf6, $vf3y
        vaddz.w $vf8, $vf7, $vf9z
        vmr32.xyzw $vf8, $vf8
        vaddw.w $vf8, $vf7, $vf7w
# row 1
        vsubz.y $vf10, $vf3, $vf6z
        vaddx.z $vf10, $vf5, $vf3x
        vsub.z  $vf10, $vf7, $vf10
        vaddz.x $vf11, $vf6, $vf4z
        vaddx.w $vf10, $vf7, $vf11x
        vmr32.xyzw $vf10, $vf10
        vaddw.w $vf10, $vf7, $vf7w
# row 2
        vaddz.y $vf12, $vf6, $vf3z
        vsubx.z $vf12, $vf4, $vf6x
        vaddy.x $vf13, $vf3, $vf4y
        vsub.x  $vf13, $vf7, $vf13
        vaddx.w $vf12, $vf7, $vf13x
        vmr32.xyzw $vf12, $vf12
        vaddw.w $vf12, $vf7, $vf7w
        sqc2    $vf0, 48($a0)
        sqc2    $vf8, 0($a0)
        sqc2    $vf10, 16($a0)
        sqc2    $vf12, 32($a0)
        lwc1    $f3, 16($v1)
        lwc1    $f2, 20($v1)
        lwc1    $f1, 24($v1)
        lui     $at, 0x3f80
        mtc1    $at, $f0
        swc1    $f3, 48($a0)
        swc1    $f2, 52($a0)
        swc1    $f1, 56($a0)
        swc1    $f0, 60($a0)
        addiu   $v1, $v1, 32
        addiu   $a1, $a1, -1
        nop
        bne     $a1, $zero, 1b
        addiu   $a0, $a0, 64
        .endm

# vf4 = A at s3, vf5 = B at t8; B turned round (0 - B, stored back) when
# their four-term dot product is below 0.
        .macro  short_way
        lqc2    $vf4, 0($s3)
        lqc2    $vf5, 0($t8)
        vmul.xyzw $vf7, $vf4, $vf5
        vaddy.x $vf7, $vf7, $vf7y
        vaddz.x $vf7, $vf7, $vf7z
        vaddw.x $vf7, $vf7, $vf7w
        qmfc2   $t5, $vf7
        mtc1    $t5, $f1
        mtc1    $zero, $f0
        c.lt.s  $f1, $f0
        bc1f    1f
        nop
        vsub.xyzw $vf5, $vf5, $vf5
        lqc2    $vf8, 0($t8)
        vsub.xyzw $vf5, $vf5, $vf8
        sqc2    $vf5, 0($t8)
1:
        .endm

# The quaternion product a b of the quadwords at \ao(\ab) and \bo(\bb) into
# \out(sp): a.w b.v at +608 with b.w, b.w a.v at +624 with a.w, added;
# the cross product a x b; the scalar a.w b.w - ((a.x b.x + a.y b.y) +
# 1.0 a.z b.z), with vf6.x = 1.0.
        .macro  qproduct ao, ab, bo, bb, out
        lwc1    $f1, \ao+12(\ab)
        lwc1    $f2, \bo(\bb)
        mul.s   $f3, $f1, $f2
        swc1    $f3, 608($sp)
        lwc1    $f2, \bo+4(\bb)
        mul.s   $f3, $f1, $f2
        swc1    $f3, 612($sp)
        lwc1    $f2, \bo+8(\bb)
        mul.s   $f3, $f1, $f2
        swc1    $f3, 616($sp)
        lwc1    $f4, \bo+12(\bb)
        swc1    $f4, 620($sp)
        lwc1    $f2, \ao(\ab)
        mul.s   $f3, $f4, $f2
        swc1    $f3, 624($sp)
        lwc1    $f2, \ao+4(\ab)
        mul.s   $f3, $f4, $f2
        swc1    $f3, 628($sp)
        lwc1    $f2, \ao+8(\ab)
        mul.s   $f3, $f4, $f2
        swc1    $f3, 632($sp)
        swc1    $f1, 636($sp)
        lqc2    $vf1, 608($sp)
        lqc2    $vf2, 624($sp)
        vadd.xyz $vf3, $vf1, $vf2
        lqc2    $vf10, \ao(\ab)
        lqc2    $vf11, \bo(\bb)
        vopmula.xyz $ACC, $vf10, $vf11
        vopmsub.xyz $vf12, $vf11, $vf10
        vadd.xyz $vf13, $vf3, $vf12
        vmul.xyz $vf14, $vf10, $vf11
        vadday.x $ACC, $vf14, $vf14y
        vmaddz.x $vf15, $vf6, $vf14z
        qmfc2   $t6, $vf15
        mtc1    $t6, $f5
        mul.s   $f3, $f1, $f4
        sub.s   $f3, $f3, $f5
        sqc2    $vf13, \out($sp)
        swc1    $f3, \out+12($sp)
        .endm

        .section .at_1b2e84, "ax", @progbits
        .globl animation_pose
        .type animation_pose, @function
animation_pose:
        addiu   $sp, $sp, -848
        sd      $s4, 784($sp)
        sd      $s5, 792($sp)
        sd      $s7, 808($sp)
        sd      $s0, 752($sp)
        or      $s4, $a0, $zero
        sd      $s1, 760($sp)
        or      $s7, $a1, $zero
        sd      $s2, 768($sp)
        or      $s5, $zero, $zero
        sd      $s3, 776($sp)
        addiu   $v0, $a0, 212
        sd      $s6, 800($sp)
        sd      $fp, 816($sp)
        sd      $ra, 824($sp)
        swc1    $f20, 832($sp)
        sw      $v0, 744($sp)
        sw      $a2, 736($sp)
        sw      $zero, 740($sp)
        lw      $a3, 64($a0)
        lw      $v1, 212($a0)
        lw      $s6, 36($v1)
        .org    0x1b2ee0 - 0x1b2e84
# the slot scan: t0 = s, t1 = the slot, t2 = its state word
        blez    $a3, rest_pose
        or      $t0, $zero, $zero
scan:   lw      $t1, 2804($s4)
        sll     $v1, $t0, 2
        addu    $t2, $sp, $v1
        sll     $v0, $t0, 6
        addu    $v0, $v0, $v1
        sll     $v1, $t0, 3
        addu    $v0, $v0, $v1
        addu    $t1, $t1, $v0
        ori     $v0, $zero, 1
        sw      $v0, 0($t2)
        lw      $v0, 8($t1)
        beq     $v0, $zero, scan_next
        lw      $v0, 12($t1)
        beq     $v0, $zero, scan_next
        lwc1    $f0, -26092($gp)
        lwc1    $f1, 52($t1)
        c.lt.s  $f0, $f1
        bc1f    scan_next
        lwc1    $f1, 48($t1)
        c.lt.s  $f0, $f1
        bc1f    scan_next
        lw      $v0, 740($sp)
        sw      $zero, 0($t2)
        addiu   $v0, $v0, 1
        sw      $v0, 740($sp)
scan_next:
        addiu   $t0, $t0, 1
        slt     $v0, $t0, $a3
        bne     $v0, $zero, scan
        nop
# the rest pose: v1 = the record, s5 = the joints still to do
rest_pose:
        .org    0x1b2f5c - 0x1b2e84
        blez    $s6, groups
        or      $s5, $s6, $zero
        lui     $v1, 0x7000
        lui     $at, 0x3f80
rest:   mtc1    $zero, $f0
        mtc1    $at, $f1
        sqc2    $vf0, 0($v1)
        addiu   $v0, $v1, 16
        sq      $zero, 0($v0)
        addiu   $s5, $s5, -1
        .org    0x1b2fa0 - 0x1b2e84
        bne     $s5, $zero, rest
        addiu   $v1, $v1, 32
groups:
        lw      $v0, 740($sp)
        blez    $v0, matrices
        or      $s1, $zero, $zero
        sw      $zero, 748($sp)
# a group: s1 = its first slot (kept, or the next one still to do)
group:  lw      $a3, 64($s4)
        sll     $v0, $s1, 2
        addu    $v0, $sp, $v0
        lw      $v0, 0($v0)
        slt     $v1, $s1, $a3
        beq     $v1, $zero, first
        nop
        beq     $v0, $zero, first
        addiu   $s5, $s1, 1
        .org    0x1b2fe0 - 0x1b2e84
search: slt     $v1, $s5, $a3
        beq     $v1, $zero, first
        sll     $v0, $s5, 2
        addu    $v0, $sp, $v0
        lw      $v0, 0($v0)
        bnel    $v0, $zero, search
        addiu   $s5, $s5, 1
        or      $s1, $s5, $zero
# the first slot evaluated into the group block: s2 = the slot, s3 = the block
first:  lw      $v0, 740($sp)
        addiu   $v0, $v0, -1
        sw      $v0, 740($sp)
        lw      $v0, 2804($s4)
        sll     $v1, $s1, 6
        sll     $t0, $s1, 3
        addu    $v1, $v1, $t0
        sll     $t0, $s1, 2
        addu    $v1, $v1, $t0
        addu    $s2, $v0, $v1
        lw      $v0, 748($sp)
        sll     $v0, $v0, 12
        lui     $s3, 0x7000
        addu    $s3, $s3, $v0
        or      $a0, $s2, $zero
        or      $a1, $s3, $zero
        .org    0x1b3044 - 0x1b2e84
        jal     0x1ba8e8
        addiu   $a2, $sp, 64
# its state done, f20 = its share; its weight against the rest pose unless 1.0
        sll     $v0, $s1, 2
        addu    $v0, $sp, $v0
        ori     $v1, $zero, 1
        sw      $v1, 0($v0)
        lwc1    $f20, 52($s2)
        lwc1    $f0, 48($s2)
        lui     $at, 0x3f80
        mtc1    $at, $f1
        c.eq.s  $f0, $f1
        bc1t    further
        addiu   $s0, $zero, 1
        slt     $v0, $s0, $s6
        beq     $v0, $zero, further
        addiu   $s3, $s3, 32
        mfc1    $t0, $f0
        qmtc2   $t0, $vf6
        vsubx.w $vf6, $vf0, $vf6x
blend:  sll     $v0, $s0, 2
        addu    $v0, $sp, $v0
        lw      $v0, 64($v0)
        beq     $v0, $zero, blend_next
        nop
        mtc1    $zero, $f2
        sw      $zero, 576($sp)
        swc1    $f2, 584($sp)
        swc1    $f1, 588($sp)
        swc1    $f2, 580($sp)
        lqc2    $vf4, 0($s3)
        lqc2    $vf5, 576($sp)
        vmulax.xyzw $ACC, $vf4, $vf6x
        vmaddw.xyzw $vf7, $vf5, $vf6w
        sqc2    $vf7, 0($s3)
        lwc1    $f3, 16($s3)
        mul.s   $f3, $f0, $f3
        swc1    $f3, 16($s3)
        lwc1    $f3, 20($s3)
        mul.s   $f3, $f0, $f3
        swc1    $f3, 20($s3)
        lwc1    $f3, 24($s3)
        mul.s   $f3, $f0, $f3
        swc1    $f3, 24($s3)
blend_next:
        addiu   $s0, $s0, 1
        slt     $v0, $s0, $s6
        bne     $v0, $zero, blend
        addiu   $s3, $s3, 32
# further slots of the group: s5 from s1 + 1, fp = slot s5
further:
        .org    0x1b316c - 0x1b2e84
        addiu   $s5, $s1, 1
        addiu   $fp, $s2, 76
        .org    0x1b3194 - 0x1b2e84
scan2:  lw      $a3, 64($s4)
        slt     $v0, $s5, $a3
        beq     $v0, $zero, composed
        sll     $v0, $s5, 2
        addu    $v0, $sp, $v0
        lw      $v0, 0($v0)
        bne     $v0, $zero, scan2_next
        lw      $v0, 72($fp)
        lw      $v1, 72($s2)
        bne     $v0, $v1, scan2_next
        or      $a0, $fp, $zero
        lui     $a1, 0x7000
        ori     $a1, $a1, 0x2000
        .org    0x1b31e0 - 0x1b2e84
        jal     0x1ba8e8
        addiu   $a2, $sp, 64
# its own weight decides, the first slot's weights it: s3 = block 2's record
        lwc1    $f0, 48($fp)
        lui     $at, 0x3f80
        mtc1    $at, $f1
        c.eq.s  $f0, $f1
        bc1t    blended2
        addiu   $s0, $zero, 1
        slt     $v0, $s0, $s6
        beq     $v0, $zero, blended2
        lwc1    $f0, 48($s2)
        lui     $s3, 0x7000
        ori     $s3, $s3, 0x2020
        mfc1    $t0, $f0
        qmtc2   $t0, $vf6
blend2: sll     $v0, $s0, 2
        addu    $v0, $sp, $v0
        lw      $v0, 64($v0)
        beq     $v0, $zero, blend2_next
        nop
        vsubx.w $vf6, $vf0, $vf6x
        mtc1    $zero, $f2
        sw      $zero, 576($sp)
        swc1    $f2, 584($sp)
        swc1    $f1, 588($sp)
        swc1    $f2, 580($sp)
        lqc2    $vf4, 0($s3)
        lqc2    $vf5, 576($sp)
        vmulax.xyzw $ACC, $vf4, $vf6x
        vmaddw.xyzw $vf7, $vf5, $vf6w
        sqc2    $vf7, 0($s3)
        lwc1    $f3, 16($s3)
        mul.s   $f3, $f0, $f3
        swc1    $f3, 16($s3)
        lwc1    $f3, 20($s3)
        mul.s   $f3, $f0, $f3
        swc1    $f3, 20($s3)
        lwc1    $f3, 24($s3)
        mul.s   $f3, $f0, $f3
        swc1    $f3, 24($s3)
blend2_next:
        addiu   $s0, $s0, 1
        slt     $v0, $s0, $s6
        bne     $v0, $zero, blend2
        addiu   $s3, $s3, 32
# the running share: f2 = its share over the shares so far
blended2:
        lwc1    $f3, 52($fp)
        add.s   $f20, $f20, $f3
        div.s   $f2, $f3, $f20
        mfc1    $t0, $f2
        qmtc2   $t0, $vf6
        vsubx.w $vf6, $vf0, $vf6x
        addiu   $s0, $zero, 1
        slt     $v0, $s0, $s6
        beq     $v0, $zero, averaged
        lw      $v0, 748($sp)
        sll     $v0, $v0, 12
        lui     $s3, 0x7000
        addu    $s3, $s3, $v0
        addiu   $s3, $s3, 32
        lui     $t8, 0x7000
        ori     $t8, $t8, 0x2020
        .org    0x1b3304 - 0x1b2e84
# A = the group's record (s3), B = block 2's (t8)
average:
        sll     $v0, $s0, 2
        addu    $v0, $sp, $v0
        lw      $v0, 64($v0)
        beq     $v0, $zero, average_next
        nop
        short_way
        lqc2    $vf8, 16($s3)
        lqc2    $vf9, 16($t8)
        vmulax.xyzw $ACC, $vf9, $vf6x
        vmaddw.xyzw $vf10, $vf8, $vf6w
        sqc2    $vf10, 16($s3)
        vmulax.xyzw $ACC, $vf5, $vf6x
        vmaddw.xyzw $vf11, $vf4, $vf6w
        sqc2    $vf11, 0($s3)
average_next:
        addiu   $s0, $s0, 1
        slt     $v0, $s0, $s6
        addiu   $s3, $s3, 32
        bne     $v0, $zero, average
        addiu   $t8, $t8, 32
averaged:
        lw      $v0, 740($sp)
        addiu   $v0, $v0, -1
        sw      $v0, 740($sp)
        sll     $v0, $s5, 2
        addu    $v0, $sp, $v0
        ori     $v1, $zero, 1
        sw      $v1, 0($v0)
scan2_next:
        addiu   $s5, $s5, 1
        addiu   $fp, $fp, 76
        beq     $zero, $zero, scan2
        nop
# the composition onto the pose, for every group after the first: s0 = j,
# s3 = block 0's record (p, t), t8 = block 1's (q, u)
composed:
        .org    0x1b3400 - 0x1b2e84
        lw      $v0, 748($sp)
        beq     $v0, $zero, pass_end
        addiu   $s0, $zero, 1
        slt     $v0, $s0, $s6
        beq     $v0, $zero, pass_end
        lui     $s3, 0x7000
        ori     $s3, $s3, 0x20
        addiu   $t8, $s3, 0x1000
        .org    0x1b3420 - 0x1b2e84
compose:
        sll     $v0, $s0, 2
        addu    $v0, $sp, $v0
        lw      $v0, 64($v0)
        beq     $v0, $zero, compose_next
        nop
# q turned round when it points away from p
        short_way
# the conjugate of p at +576; vf6.x = 1.0 for the dot products
        lqc2    $vf9, 0($s3)
        vsub.xyz $vf9, $vf0, $vf9
        sqc2    $vf9, 576($sp)
        vaddw.x $vf6, $vf0, $vf0w
# r = (p u) c at +640, the first product through +656
        qproduct 0, $s3, 16, $t8, 640
        ld      $t6, 640($sp)
        ld      $t7, 648($sp)
        sd      $t6, 656($sp)
        sd      $t7, 664($sp)
        qproduct 656, $sp, 576, $sp, 640
# t moved by r; its w kept
        lqc2    $vf7, 16($s3)
        lqc2    $vf8, 640($sp)
        vadd.xyz $vf7, $vf7, $vf8
        sqc2    $vf7, 16($s3)
# p = p q
        qproduct 0, $s3, 0, $t8, 672
        lqc2    $vf7, 672($sp)
        sqc2    $vf7, 0($s3)
        .org    0x1b38b8 - 0x1b2e84
compose_next:
        addiu   $s0, $s0, 1
        slt     $v0, $s0, $s6
        addiu   $s3, $s3, 32
        .org    0x1b38c4 - 0x1b2e84
        bne     $v0, $zero, compose
        addiu   $t8, $t8, 32
        .org    0x1b38cc - 0x1b2e84
pass_end:
        addiu   $s1, $s1, 1
        ori     $v0, $zero, 1
        sw      $v0, 748($sp)
        lw      $v0, 740($sp)
        bgtz    $v0, group
        nop
# the joint matrices: v1 = the record, a0 = the matrix, a1 = the joints left
        .org    0x1b38e4 - 0x1b2e84
matrices:
        addiu   $a1, $zero, 1
        slt     $v0, $a1, $s6
        beq     $v0, $zero, root
        lw      $a0, 736($sp)
        lui     $v1, 0x7000
        ori     $v1, $v1, 0x20
        addiu   $a1, $s6, -1
        addiu   $a0, $s7, 64
        joint_loop
        .org    0x1b39e4 - 0x1b2e84
        lw      $a0, 736($sp)
# joint 0: the root matrix, its translation scaled, placed by G
root:   lq      $a2, 0($a0)
        lq      $a3, 16($a0)
        lq      $t0, 32($a0)
        lq      $t1, 48($a0)
        sq      $a2, 0($s7)
        sq      $a3, 16($s7)
        sq      $t0, 32($s7)
        sq      $t1, 48($s7)
        lwc1    $f0, 116($s4)
        lqc2    $vf4, 48($s7)
        mfc1    $t0, $f0
        qmtc2   $t0, $vf5
        vmulx.xyz $vf4, $vf4, $vf5x
        sqc2    $vf4, 48($s7)
        lui     $v0, 0x45
        ori     $v0, $v0, 0x72c0
        lqc2    $vf4, 0($s7)
        lqc2    $vf5, 16($s7)
        lqc2    $vf6, 32($s7)
        lqc2    $vf7, 48($s7)
        lqc2    $vf8, 0($v0)
        lqc2    $vf9, 16($v0)
        lqc2    $vf10, 32($v0)
        lqc2    $vf11, 48($v0)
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
        sqc2    $vf12, 0($s7)
        sqc2    $vf13, 16($s7)
        sqc2    $vf14, 32($s7)
        sqc2    $vf15, 48($s7)
# the attachments: a0 = i
        lw      $v0, 224($s4)
        blez    $v0, skeleton
        or      $a0, $zero, $zero
        nop
attach: lw      $v0, 228($s4)
        sll     $v1, $a0, 7
        addu    $v1, $v0, $v1
        lw      $v0, 0($v1)
        sll     $v0, $v0, 6
        addu    $v0, $s7, $v0
        addiu   $v1, $v1, 64
        lqc2    $vf4, 0($v0)
        lqc2    $vf5, 16($v0)
        lqc2    $vf6, 32($v0)
        lqc2    $vf7, 48($v0)
        lqc2    $vf8, 0($v1)
        lqc2    $vf9, 16($v1)
        lqc2    $vf10, 32($v1)
        lqc2    $vf11, 48($v1)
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
        sqc2    $vf12, 0($v0)
        sqc2    $vf13, 16($v0)
        sqc2    $vf14, 32($v0)
        lw      $v1, 224($s4)
        addiu   $a0, $a0, 1
        slt     $v1, $a0, $v1
        .org    0x1b3b3c - 0x1b2e84
        bne     $v1, $zero, attach
        sqc2    $vf15, 48($v0)
# the skeleton's call and the return
skeleton:
        lw      $a0, 744($sp)
        jal     0x1bca18
        or      $a1, $s7, $zero
        .org    0x1b3b50 - 0x1b2e84
        ld      $s0, 752($sp)
        ld      $s1, 760($sp)
        ld      $s2, 768($sp)
        ld      $s3, 776($sp)
        ld      $s4, 784($sp)
        ld      $s5, 792($sp)
        ld      $s6, 800($sp)
        ld      $s7, 808($sp)
        ld      $fp, 816($sp)
        ld      $ra, 824($sp)
        lwc1    $f20, 832($sp)
        .org    0x1b3b7c - 0x1b2e84
        jr      $ra
        addiu   $sp, $sp, 848
        .size animation_pose, . - animation_pose

# A layer's joints as the tests want them: the slot's +16 word joints of
# records copied from its +0 word and touched words from its +4 word into
# the block (a1) and the words (a2).
        .section .at_1ba8e8, "ax", @progbits
        .globl layer_copy
        .type layer_copy, @function
layer_copy:
        lw      $t0, 0($a0)
        lw      $t1, 4($a0)
        lw      $t2, 16($a0)
        blez    $t2, 2f
        or      $t3, $zero, $zero
1:      lq      $t4, 0($t0)
        sq      $t4, 0($a1)
        lq      $t4, 16($t0)
        sq      $t4, 16($a1)
        lw      $t4, 0($t1)
        sw      $t4, 0($a2)
        addiu   $t0, $t0, 32
        addiu   $a1, $a1, 32
        addiu   $t1, $t1, 4
        addiu   $t3, $t3, 1
        slt     $t4, $t3, $t2
        bne     $t4, $zero, 1b
        addiu   $a2, $a2, 4
2:      jr      $ra
        nop
        .size layer_copy, . - layer_copy

# The joint loop alone, to try it on poses the run never builds itself.
        .section .at_1c0000, "ax", @progbits
        .globl joint_loop_only
        .type joint_loop_only, @function
joint_loop_only:
        joint_loop
        jr      $ra
        nop
        .size joint_loop_only, . - joint_loop_only

        .section .at_1bca18, "ax", @progbits
        .globl skeleton_matrices
        .type skeleton_matrices, @function
skeleton_matrices:
        lw      $v0, 0($a1)
        jr      $ra
        nop
        .size skeleton_matrices, . - skeleton_matrices
