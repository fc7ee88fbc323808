# Collision: sphere (0x1d8310), written from its steps instruction by
# instruction: the 368-byte frame, the object loop (head F+168) with the
# matrix routine (returning to F+256) and the walk (F+308), the triangle
# loop (head F+324) with its wait loop (F+364), the face test, the edge
# tests (wait loop F+880, edge loop F+916, the jump after a contact to
# F+860), the contact bookkeeping, the results with one more call of the
# matrix routine (F+1636) and the return at F+1860. Two slots before the
# nearest-contact test (F+1412, F+1416) hold no step and are left empty.
        .set noreorder
        .set noat
        .set gp=64

        .macro  at n
        .if     (. - collision_sphere) - \n
        .error  "an instruction off its address"
        .endif
        .endm

        .section .at_1d8310, "ax", @progbits
        .globl collision_sphere
        .type collision_sphere, @function
collision_sphere:
        lui     $a3, 0x59
        addiu   $sp, $sp, -368
        ori     $a3, $a3, 0xc30
        sd      $s2, 288($sp)
        sd      $fp, 336($sp)
        or      $fp, $a1, $zero
        sd      $s0, 272($sp)
        or      $s2, $a0, $zero
        sd      $s1, 280($sp)
        addiu   $v1, $sp, 32
        sd      $s3, 296($sp)
        sd      $s4, 304($sp)
        sd      $s5, 312($sp)
        sd      $s6, 320($sp)
        sd      $s7, 328($sp)
        sd      $ra, 344($sp)
        swc1    $f20, 352($sp)
        sw      $a2, 256($sp)
        sw      $a3, 16($sp)
        sqc2    $vf0, 0($v1)
        lui     $at, 0x3f80
        mtc1    $at, $f0
        addiu   $v0, $sp, 80
        sw      $a3, 64($sp)
        swc1    $f0, 48($sp)
        sqc2    $vf0, 0($v0)
        addiu   $s6, $zero, -1
        swc1    $f0, 96($sp)
        or      $s7, $v1, $zero
        or      $s5, $zero, $zero
        sw      $zero, 112($s2)
        sw      $s6, 260($sp)
        lq      $t6, 0($s2)
        sq      $t6, 0($v1)
        lwc1    $f0, 56($s2)
        slt     $v0, $s5, $fp
        or      $s4, $zero, $zero
        swc1    $f0, 48($sp)
        mul.s   $f20, $f0, $f0
        at      156
        beq     $v0, $zero, 16f
        swc1    $f0, 96($sp)
        lw      $s3, 256($sp)
        at      168
20:     lw      $v1, 0($s3)             # the object loop
        lw      $v0, 136($v1)
        beq     $v0, $zero, 15f
        addiu   $v0, $v1, 64
        addiu   $s0, $sp, 80
        addiu   $a1, $sp, 176
        lq      $a2, 0($v0)
        lq      $a3, 16($v0)
        lq      $t0, 32($v0)
        lq      $t1, 48($v0)
        sq      $a2, 176($sp)
        sq      $a3, 192($sp)
        sq      $t0, 208($sp)
        sq      $t1, 224($sp)
        ld      $v1, 32($sp)
        addiu   $a2, $sp, 160
        ld      $v0, 40($sp)
        or      $a0, $a2, $zero
        addiu   $a2, $sp, 240
        sd      $v1, 240($sp)
        at      248
        jal     0x381c60
        sd      $v0, 248($sp)
        ld      $v1, 160($sp)
        addiu   $s1, $sp, 144
        ld      $v0, 168($sp)
        sd      $v1, 144($sp)
        sd      $v0, 152($sp)
        lq      $t6, 0($s1)
        sq      $t6, 0($s0)
        sw      $zero, -5708($gp)
        addiu   $v0, $sp, 64
        or      $a1, $v0, $zero
        lw      $v0, 0($s3)
        at      300
        jal     0x1d8a74
        lw      $a0, 128($v0)
        lw      $v0, -5708($gp)
        at      312
        blez    $v0, 15f
        or      $t3, $zero, $zero
        or      $t2, $zero, $zero
        at      324
21:     lui     $v0, 0x7000             # the triangle loop
        addu    $v0, $v0, $t2
        lw      $v0, 0($v0)
        addiu   $t1, $sp, 80
        lwc1    $f7, 96($sp)
        addiu   $a1, $v0, 16
        addiu   $a3, $v0, 32
        addiu   $v1, $zero, 1
        or      $v1, $zero, $zero
        addiu   $v0, $zero, -1
        at      364
1:      nop                             # the wait loop
        nop
        nop
        nop
        nop
        at      384
        bne     $v1, $v0, 1b
        addiu   $v1, $v1, -1
        lq      $t6, 0($t1)             # the face test's segment
        sq      $t6, 144($sp)
        neg.s   $f1, $f7
        lwc1    $f0, 0($a1)
        addiu   $v1, $sp, 160
        addiu   $t0, $sp, 192
        or      $a0, $v1, $zero
        addiu   $v1, $sp, 208
        mul.s   $f0, $f1, $f0
        swc1    $f0, 208($sp)
        lwc1    $f0, 4($a1)
        mul.s   $f0, $f1, $f0
        swc1    $f0, 212($sp)
        lwc1    $f0, 8($a1)
        ld      $v0, 208($sp)
        mul.s   $f0, $f1, $f0
        swc1    $f0, 216($sp)
        lwc1    $f0, 12($a1)
        sd      $v0, 192($sp)
        swc1    $f0, 220($sp)
        ld      $v0, 216($sp)
        sd      $v0, 200($sp)
        lqc2    $vf4, 0($t0)
        lqc2    $vf5, 144($sp)
        vadd.xyz $vf4, $vf5, $vf4
        sqc2    $vf4, 0($v1)
        ld      $v1, 208($sp)
        addiu   $a2, $sp, 176
        ld      $v0, 216($sp)
        sd      $v1, 176($sp)
        sd      $v0, 184($sp)
        lq      $t6, 0($a2)
        sq      $t6, 0($a0)
        at      524
        lqc2    $vf4, 144($sp)
        lqc2    $vf9, 0($a1)
        vmul.xyz $vf10, $vf9, $vf4
        lqc2    $vf5, 160($sp)
        vmul.xyz $vf11, $vf9, $vf5
        lqc2    $vf6, 0($a3)
        vaddy.x $vf10, $vf10, $vf10y
        vaddy.x $vf11, $vf11, $vf11y
        lqc2    $vf8, 32($a3)
        addiu   $v0, $zero, 2
        vaddz.x $vf10, $vf10, $vf10z
        vaddz.x $vf11, $vf11, $vf11z
        or      $at, $zero, $zero
        mtc1    $at, $f1
        vaddw.x $vf10, $vf10, $vf9w
        vaddw.x $vf11, $vf11, $vf9w
        vsub.xyz $vf12, $vf5, $vf4
        vsub.xyz $vf30, $vf8, $vf6
        qmfc2   $t4, $vf10
        mtc1    $t4, $f3
        c.le.s  $f3, $f1
        at      608
        bc1t    10f
        qmfc2   $t4, $vf11
        mtc1    $t4, $f4
        mul.s   $f3, $f3, $f4
        c.le.s  $f1, $f3
        at      628
        bc1t    10f
        vopmula.xyz $ACC, $vf12, $vf30
        vopmsub.xyz $vf13, $vf30, $vf12
        vsub.xyz $vf15, $vf4, $vf6
        lqc2    $vf7, 16($a3)
        vsub.xyz $vf31, $vf7, $vf6
        addiu   $v0, $zero, 1
        vmul.xyz $vf29, $vf15, $vf13
        vmul.xyz $vf14, $vf31, $vf13
        vopmula.xyz $ACC, $vf15, $vf31
        vopmsub.xyz $vf16, $vf31, $vf15
        vaddy.x $vf29, $vf29, $vf29y
        vaddy.x $vf14, $vf14, $vf14y
        lui     $at, 0x3f80
        mtc1    $at, $f2
        vaddz.x $vf29, $vf29, $vf29z
        vaddz.x $vf14, $vf14, $vf14z
        vmul.xyz $vf28, $vf12, $vf16
        vmul.xyz $vf17, $vf30, $vf16
        qmfc2   $t4, $vf29
        mtc1    $t4, $f5
        c.lt.s  $f5, $f1
        at      716
        bc1t    10f
        qmfc2   $t4, $vf14
        mtc1    $t4, $f3
        c.lt.s  $f3, $f5
        at      732
        bc1t    10f
        vaddy.x $vf28, $vf28, $vf28y
        vaddy.x $vf17, $vf17, $vf17y
        vaddz.x $vf28, $vf28, $vf28z
        vaddz.x $vf17, $vf17, $vf17z
        qmfc2   $t4, $vf28
        mtc1    $t4, $f6
        c.lt.s  $f6, $f1
        at      764
        bc1t    10f
        add.s   $f4, $f5, $f6
        c.lt.s  $f3, $f4
        at      776
        bc1t    10f
        qmfc2   $t4, $vf17
        mtc1    $t4, $f4
        div.s   $f3, $f2, $f3
        mul.s   $f4, $f4, $f3
        c.lt.s  $f4, $f1
        at      800
        bc1t    10f
        c.lt.s  $f2, $f4
        at      808
        bc1t    10f
        mul.s   $f5, $f5, $f3
        mul.s   $f6, $f6, $f3
        mfc1    $t4, $f5
        qmtc2   $t4, $vf29
        mfc1    $t4, $f6
        qmtc2   $t4, $vf28
        or      $v0, $zero, $zero
        at      840
10:     bne     $v0, $zero, 30f         # no face contact: the edges
        addiu   $v1, $zero, 1
        viadd   $vi15, $vi0, $vi0
        at      852
        b       40f
        or      $v0, $zero, $zero
        at      860
31:     viaddi  $vi15, $vi0, 1          # after an edge contact
        b       40f
        or      $v0, $zero, $zero
30:     or      $v1, $zero, $zero
        addiu   $v0, $zero, -1
        at      880
2:      nop                             # the edge tests' wait loop
        nop
        nop
        nop
        nop
        at      900
        bne     $v1, $v0, 2b
        addiu   $v1, $v1, -1
        or      $a1, $zero, $zero
        lui     $v1, 0x47
        at      916
32:     sll     $a0, $a1, 3             # the edge loop
        addiu   $v1, $v1, 0x21a0
        addu    $v0, $a0, $v1
        lw      $v0, 0($v0)
        sll     $v0, $v0, 2
        addu    $v0, $v0, $a3
        lq      $t6, 0($v0)
        sq      $t6, 176($sp)
        addu    $a0, $a0, $v1
        lw      $v0, 4($a0)
        sll     $v0, $v0, 2
        addu    $v0, $v0, $a3
        lq      $t6, 0($v0)
        sq      $t6, 192($sp)
        mul.s   $f0, $f7, $f7
        lqc2    $vf5, 176($sp)
        lqc2    $vf6, 192($sp)
        vsub.xyz $vf8, $vf6, $vf5
        lqc2    $vf4, 80($sp)
        vsub.xyz $vf7, $vf4, $vf5
        vsub.xyz $vf13, $vf4, $vf6
        vmul.xyz $vf10, $vf8, $vf8
        vsub.xyz $vf1, $vf5, $vf4
        vmul.xyz $vf9, $vf7, $vf8
        vmul.xyz $vf12, $vf7, $vf7
        vaddy.x $vf10, $vf10, $vf10y
        vmul.xyz $vf13, $vf13, $vf13
        vaddy.x $vf9, $vf9, $vf9y
        vaddy.x $vf12, $vf12, $vf12y
        vaddz.x $vf10, $vf10, $vf10z
        vaddy.x $vf13, $vf13, $vf13y
        vaddz.x $vf9, $vf9, $vf9z
        vaddz.x $vf12, $vf12, $vf12z
        or      $t4, $zero, $zero
        vaddz.x $vf13, $vf13, $vf13z
        at      1056
        vdiv    $Q, $vf9x, $vf10x
        mtc1    $t4, $f1
        lui     $t4, 0x3f80
        mtc1    $t4, $f2
        addiu   $v0, $zero, 1
        qmfc2   $t5, $vf12
        mtc1    $t5, $f3
        vwaitq
        vaddq.x $vf31, $vf0, $Q
        qmfc2   $t5, $vf13
        mtc1    $t5, $f4
        viadd   $vi1, $vi0, $vi0
        qmfc2   $t4, $vf31
        mtc1    $t4, $f5
        c.le.s  $f5, $f1
        at      1116
        bc1t    33f
        c.le.s  $f2, $f5
        at      1124
        bc1t    33f
        vadda.xyz $ACC, $vf1, $vf0
        vmaddx.xyz $vf11, $vf8, $vf31x  # the middle of the edge
        vmul.xyz $vf11, $vf11, $vf11
        vaddw.x $vf1, $vf0, $vf0w
        vadday.x $ACC, $vf11, $vf11y
        vmaddz.x $vf1, $vf1, $vf11z
        qmfc2   $t4, $vf1
        mtc1    $t4, $f5
        c.le.s  $f5, $f0
        at      1164
        bc1tl   34f
        nop
        at      1172
        bc1f    35f
33:     c.le.s  $f3, $f0                # the end tests
        at      1180
        bc1t    36f
        c.le.s  $f4, $f0
        at      1188
        bc1f    35f
        viaddi  $vi1, $vi1, 1
36:     viaddi  $vi1, $vi1, 1
34:     or      $v0, $zero, $zero       # a contact
        at      1204
35:     beq     $v0, $zero, 31b
        addiu   $a1, $a1, 1
        slti    $v0, $a1, 3
        at      1216
        bne     $v0, $zero, 32b
        lui     $v1, 0x47
        addiu   $v0, $zero, 1
        at      1228
40:     bne     $v0, $zero, 50f         # the contact's bookkeeping
        lw      $v0, -5708($gp)
        addiu   $a0, $sp, 112
        addiu   $v1, $sp, 128
        cfc2    $v0, $vi15
        bne     $v0, $zero, 41f
        nop
        vopmula.xyz $ACC, $vf30, $vf31  # a face contact
        vopmsub.xyz $vf2, $vf31, $vf30
        vmul.xyz $vf2, $vf2, $vf2
        vaddw.x $vf1, $vf0, $vf0w
        vadday.x $ACC, $vf2, $vf2y
        vmaddz.x $vf1, $vf1, $vf2z
        vmove.w $vf1, $vf0
        sqc2    $vf1, 0($v1)
        vmulx.xyz $vf31, $vf31, $vf29x
        vmulx.xyz $vf30, $vf30, $vf28x
        vadd.xyz $vf1, $vf31, $vf30
        vadd.xyz $vf1, $vf1, $vf6
        vmove.w $vf1, $vf0
        sqc2    $vf1, 0($a0)
        at      1312
        b       42f
        addiu   $v0, $zero, 1
41:     vmove.w $vf1, $vf0              # an edge contact
        cfc2    $t4, $vi1
        at      1328
        beq     $t4, $zero, 43f
        addiu   $t4, $t4, -1
        at      1336
        bne     $t4, $zero, 44f
        vmove.xyz $vf1, $vf6
        vmove.xyz $vf1, $vf5
        b       44f
        nop
43:     vadda.xyz $ACC, $vf0, $vf5
        vmaddx.xyz $vf1, $vf8, $vf31x
44:     sqc2    $vf1, 0($a0)
        vsub.xyz $vf1, $vf4, $vf1
        vmul.xyz $vf1, $vf1, $vf1
        vaddw.x $vf2, $vf0, $vf0w
        vadday.x $ACC, $vf1, $vf1y
        vmaddz.x $vf2, $vf2, $vf1z
        vrsqrt  $Q, $vf0w, $vf2x
        vmove.w $vf3, $vf0
        vwaitq
        vmulq.xyz $vf3, $vf1, $Q
        sqc2    $vf3, 0($v1)
        addiu   $v0, $zero, 3
        nop
        nop
        at      1420
42:     lq      $t4, 112($sp)           # the nearest contact
        lq      $t5, 80($sp)
        qmtc2   $t4, $vf3
        qmtc2   $t5, $vf4
        vsub.xyz $vf3, $vf4, $vf3
        vmul.xyz $vf3, $vf3, $vf3
        vaddy.x $vf3, $vf3, $vf3y
        vaddz.x $vf3, $vf3, $vf3z
        qmfc2   $t4, $vf3
        mtc1    $t4, $f0
        c.le.s  $f0, $f20
        at      1464
        bc1fl   50f
        lw      $v0, -5708($gp)
        sw      $v0, 260($sp)
        mov.s   $f20, $f0
        or      $s6, $s4, $zero
        lq      $t6, 112($sp)
        sq      $t6, 0($sp)
        lui     $s5, 0x7000
        addu    $s5, $s5, $t2
        lw      $s5, 0($s5)
        lw      $v0, -5708($gp)
        at      1508
50:     addiu   $t3, $t3, 1             # the tail of a triangle
        slt     $v0, $t3, $v0
        at      1516
        bne     $v0, $zero, 21b
        addiu   $t2, $t2, 4
15:     addiu   $s4, $s4, 1             # the tail of an object
        slt     $v0, $s4, $fp
        at      1532
        bne     $v0, $zero, 20b
        addiu   $s3, $s3, 4
16:     bltz    $s6, 17f                # the results
        sll     $v0, $s6, 2
        sw      $s5, 124($s2)
        addiu   $s0, $s2, 64
        addiu   $a1, $sp, 176
        lw      $a2, 256($sp)
        addu    $s4, $a2, $v0
        lw      $v0, 0($s4)
        lq      $a2, 0($v0)
        lq      $a3, 16($v0)
        lq      $t0, 32($v0)
        lq      $t1, 48($v0)
        sq      $a2, 176($sp)
        sq      $a3, 192($sp)
        sq      $t0, 208($sp)
        sq      $t1, 224($sp)
        ld      $v1, 0($sp)
        addiu   $s3, $sp, 160
        ld      $v0, 8($sp)
        or      $a0, $s3, $zero
        addiu   $a2, $sp, 240
        sd      $v1, 240($sp)
        at      1628
        jal     0x381c60
        sd      $v0, 248($sp)
        ld      $v1, 160($sp)
        addiu   $s1, $sp, 144
        ld      $v0, 168($sp)
        sd      $v1, 144($sp)
        sd      $v0, 152($sp)
        lq      $t6, 0($s1)
        sq      $t6, 0($s0)
        sqrt.s  $f0, $f20
        c.eq.s  $f0, $f0
        nop
        nop
        at      1680
        bc1t    5f
        swc1    $f0, 116($s2)
        nop                             # a root that is not a number: never
        nop
        nop
5:      addiu   $v1, $s2, 80
        addiu   $v0, $sp, 32
        lqc2    $vf4, 0($v0)
        lqc2    $vf5, 64($s2)
        vsub.xyz $vf4, $vf4, $vf5
        sqc2    $vf4, 160($sp)
        ld      $v0, 160($sp)
        ld      $a0, 168($sp)
        sd      $v0, 144($sp)
        sd      $a0, 152($sp)
        lq      $t6, 144($sp)
        sq      $t6, 0($v1)
        lui     $at, 0x3f80
        mtc1    $at, $f0
        swc1    $f0, 92($s2)
        lqc2    $vf4, 0($v1)
        vmul.xyz $vf5, $vf4, $vf4
        vaddy.x $vf5, $vf5, $vf5y
        vaddz.x $vf5, $vf5, $vf5z
        vrsqrt  $Q, $vf0w, $vf5x
        vsub.xyzw $vf7, $vf0, $vf0
        vaddw.xyzw $vf7, $vf7, $vf4w
        vwaitq
        vmulq.xyz $vf7, $vf4, $Q
        sqc2    $vf7, 0($v1)
        lw      $v0, 0($s4)
        lw      $v1, 260($sp)
        sw      $v0, 128($s2)
        sw      $v1, 112($s2)
        at      1816
17:     ld      $s0, 272($sp)           # the return
        ld      $s1, 280($sp)
        ld      $s2, 288($sp)
        ld      $s3, 296($sp)
        ld      $s4, 304($sp)
        ld      $s5, 312($sp)
        ld      $s6, 320($sp)
        ld      $s7, 328($sp)
        ld      $fp, 336($sp)
        ld      $ra, 344($sp)
        lwc1    $f20, 352($sp)
        at      1860
        jr      $ra
        addiu   $sp, $sp, 368
        .size collision_sphere, . - collision_sphere
