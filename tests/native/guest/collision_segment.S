# Collision: segment (0x1d7b30), written from its steps instruction by
# instruction: the 400-byte frame, the two wait loops (back edges at F+108
# and F+172), the query's copy, the normalised direction and the end point,
# the object loop (head F+380) with its two calls of the matrix routine
# (returning to F+476 and F+580) and the walk (returning to F+628), the
# triangle loop (head F+644, back edge F+1156), the object tail (F+1184),
# the results with their two calls (F+1304, F+1448) and the return at
# F+1544. Every pc the function's steps name is asserted below.
        .set noreorder
        .set noat
        .set gp=64

        .macro  at n
        .if     (. - collision_segment) - \n
        .error  "an instruction off its address"
        .endif
        .endm

        .section .at_1d7b30, "ax", @progbits
        .globl collision_segment
        .type collision_segment, @function
collision_segment:
        addiu   $sp, $sp, -400
        lui     $t0, 0x59
        addiu   $a3, $sp, 32
        ori     $v0, $t0, 0xbf0
        sd      $s5, 344($sp)
        or      $s5, $a0, $zero
        sd      $s0, 304($sp)
        addiu   $v1, $zero, 1
        sd      $s1, 312($sp)
        sd      $s2, 320($sp)
        sd      $s3, 328($sp)
        sd      $s4, 336($sp)
        sd      $s6, 352($sp)
        sd      $s7, 360($sp)
        sd      $fp, 368($sp)
        sd      $ra, 376($sp)
        swc1    $f20, 384($sp)
        sw      $v0, 32($sp)
        sw      $a1, 272($sp)
        sw      $a2, 276($sp)
        or      $v1, $zero, $zero
        addiu   $v0, $zero, -1
        at      88
1:      nop                             # the first wait loop
        nop
        nop
        nop
        nop
        at      108
        bne     $v1, $v0, 1b
        addiu   $v1, $v1, -1
        addiu   $v0, $sp, 48
        sqc2    $vf0, 0($v0)
        addiu   $v0, $sp, 64
        sqc2    $vf0, 0($v0)
        ori     $v0, $t0, 0xbf0
        addiu   $v1, $zero, 1
        sw      $v0, 80($sp)
        or      $v1, $zero, $zero
        addiu   $v0, $zero, -1
        at      152
2:      nop                             # the second wait loop
        nop
        nop
        nop
        nop
        at      172
        bne     $v1, $v0, 2b
        addiu   $v1, $v1, -1
        addiu   $v1, $sp, 80
        addiu   $v0, $sp, 96
        sqc2    $vf0, 0($v0)
        or      $a0, $v1, $zero
        addiu   $v0, $sp, 112
        sqc2    $vf0, 0($v0)
        sw      $zero, 112($s5)         # the query's copy
        addiu   $v0, $sp, 48
        sw      $zero, 284($sp)
        lq      $t6, 0($s5)
        sq      $t6, 0($v0)
        addiu   $v0, $sp, 64
        addiu   $v1, $s5, 16
        lq      $t6, 0($v1)
        sq      $t6, 0($v0)
        lqc2    $vf4, 0($v0)            # the direction normalised
        vmul.xyz $vf5, $vf4, $vf4
        vaddy.x $vf5, $vf5, $vf5y
        vaddz.x $vf5, $vf5, $vf5z
        vrsqrt  $Q, $vf0w, $vf5x
        vsub.xyzw $vf7, $vf0, $vf0
        vaddw.xyzw $vf7, $vf7, $vf4w
        vwaitq
        vmulq.xyz $vf7, $vf4, $Q
        sqc2    $vf7, 0($v0)
        lwc1    $f0, 56($s5)            # the end point
        lqc2    $vf4, 0($v0)
        mfc1    $t0, $f0
        qmtc2   $t0, $vf5
        vmulx.xyz $vf4, $vf4, $vf5x
        sqc2    $vf4, 0($v0)
        or      $fp, $v0, $zero
        lqc2    $vf4, 0($fp)
        lqc2    $vf5, 0($s5)
        vadd.xyz $vf4, $vf4, $vf5
        sqc2    $vf4, 0($v0)
        lw      $v1, 284($sp)           # the start of the search
        lw      $a0, 272($sp)
        lwc1    $f0, 56($s5)
        lui     $at, 0x3f80
        mtc1    $at, $f1
        slt     $v0, $v1, $a0
        addiu   $v1, $zero, -1
        mul.s   $f20, $f0, $f0
        sw      $v1, 280($sp)
        sw      $zero, 288($sp)
        swc1    $f1, 60($sp)
        at      368
        beq     $v0, $zero, 12f
        swc1    $f1, 76($sp)
        lw      $s6, 276($sp)
        at      380
8:      lw      $v1, 0($s6)             # the object loop
        lw      $v0, 136($v1)
        beq     $v0, $zero, 11f
        addiu   $v0, $v1, 64
        addiu   $s7, $sp, 96
        addiu   $s0, $sp, 192
        lq      $a2, 0($v0)
        lq      $a3, 16($v0)
        lq      $t0, 32($v0)
        lq      $t1, 48($v0)
        sq      $a2, 192($sp)
        sq      $a3, 208($sp)
        sq      $t0, 224($sp)
        sq      $t1, 240($sp)
        ld      $v1, 48($sp)
        addiu   $s4, $sp, 256
        ld      $v0, 56($sp)
        addiu   $s3, $sp, 176
        or      $a0, $s3, $zero
        or      $a1, $s0, $zero
        or      $a2, $s4, $zero
        sd      $v1, 256($sp)
        at      468
        jal     0x381c60
        sd      $v0, 264($sp)
        ld      $v1, 176($sp)
        addiu   $s1, $sp, 160
        ld      $v0, 184($sp)
        sd      $v1, 160($sp)
        sd      $v0, 168($sp)
        lq      $t6, 0($s1)
        sq      $t6, 0($s7)
        lw      $v0, 0($s6)
        addiu   $s2, $sp, 112
        addiu   $v0, $v0, 64
        lq      $a2, 0($v0)
        lq      $a3, 16($v0)
        lq      $t0, 32($v0)
        lq      $t1, 48($v0)
        sq      $a2, 192($sp)
        sq      $a3, 208($sp)
        sq      $t0, 224($sp)
        sq      $t1, 240($sp)
        ld      $v1, 64($sp)
        or      $a0, $s3, $zero
        ld      $v0, 72($sp)
        or      $a1, $s0, $zero
        or      $a2, $s4, $zero
        sd      $v1, 256($sp)
        at      572
        jal     0x381c60
        sd      $v0, 264($sp)
        ld      $v0, 176($sp)
        ld      $v1, 184($sp)
        sd      $v0, 160($sp)
        sd      $v1, 168($sp)
        lq      $t6, 0($s1)
        sq      $t6, 0($s2)
        sw      $zero, -5708($gp)
        addiu   $a0, $sp, 80
        or      $a1, $a0, $zero
        lw      $v0, 0($s6)
        at      620
        jal     0x1d8158
        lw      $a0, 128($v0)
        lw      $v0, -5708($gp)
        at      632
        blez    $v0, 11f
        or      $a2, $zero, $zero
        lui     $a1, 0x7000
        at      644
9:      lw      $v0, 0($a1)             # the triangle loop
        addiu   $v1, $v0, 16
        addiu   $v0, $v0, 32
        lqc2    $vf4, 96($sp)
        lqc2    $vf9, 0($v1)
        vmul.xyz $vf10, $vf9, $vf4
        lqc2    $vf5, 112($sp)
        vmul.xyz $vf11, $vf9, $vf5
        lqc2    $vf6, 0($v0)
        vaddy.x $vf10, $vf10, $vf10y
        vaddy.x $vf11, $vf11, $vf11y
        lqc2    $vf8, 32($v0)
        addiu   $a0, $zero, 2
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
        at      740
        bc1t    10f
        qmfc2   $t4, $vf11
        mtc1    $t4, $f4
        mul.s   $f3, $f3, $f4
        c.le.s  $f1, $f3
        at      760
        bc1t    10f
        vopmula.xyz $ACC, $vf12, $vf30
        vopmsub.xyz $vf13, $vf30, $vf12
        vsub.xyz $vf15, $vf4, $vf6
        lqc2    $vf7, 16($v0)
        vsub.xyz $vf31, $vf7, $vf6
        addiu   $a0, $zero, 1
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
        at      848
        bc1t    10f
        qmfc2   $t4, $vf14
        mtc1    $t4, $f3
        c.lt.s  $f3, $f5
        at      864
        bc1t    10f
        vaddy.x $vf28, $vf28, $vf28y
        vaddy.x $vf17, $vf17, $vf17y
        vaddz.x $vf28, $vf28, $vf28z
        vaddz.x $vf17, $vf17, $vf17z
        qmfc2   $t4, $vf28
        mtc1    $t4, $f6
        c.lt.s  $f6, $f1
        at      896
        bc1t    10f
        add.s   $f4, $f5, $f6
        c.lt.s  $f3, $f4
        at      908
        bc1t    10f
        qmfc2   $t4, $vf17
        mtc1    $t4, $f4
        div.s   $f3, $f2, $f3
        mul.s   $f4, $f4, $f3
        c.lt.s  $f4, $f1
        at      932
        bc1t    10f
        c.lt.s  $f2, $f4
        at      940
        bc1t    10f
        mul.s   $f5, $f5, $f3
        mul.s   $f6, $f6, $f3
        mfc1    $t4, $f5
        qmtc2   $t4, $vf29
        mfc1    $t4, $f6
        qmtc2   $t4, $vf28
        or      $a0, $zero, $zero
10:     or      $v0, $a0, $zero         # the tail of a triangle
        addiu   $a0, $sp, 144
        at      980
        bne     $v0, $zero, 3f
        addiu   $v1, $sp, 128
        vopmula.xyz $ACC, $vf30, $vf31  # a hit
        vopmsub.xyz $vf2, $vf31, $vf30
        vmul.xyz $vf2, $vf2, $vf2
        vaddw.x $vf1, $vf0, $vf0w
        vadday.x $ACC, $vf2, $vf2y
        vmaddz.x $vf1, $vf1, $vf2z
        vmove.w $vf1, $vf0
        sqc2    $vf1, 0($a0)
        vmulx.xyz $vf31, $vf31, $vf29x
        vmulx.xyz $vf30, $vf30, $vf28x
        vadd.xyz $vf1, $vf31, $vf30
        vadd.xyz $vf1, $vf1, $vf6
        vmove.w $vf1, $vf0
        sqc2    $vf1, 0($v1)
        qmfc2   $t4, $vf1
        lq      $t5, 96($sp)
        qmtc2   $t4, $vf3
        qmtc2   $t5, $vf4
        vsub.xyz $vf3, $vf4, $vf3
        vmul.xyz $vf3, $vf3, $vf3
        vaddy.x $vf3, $vf3, $vf3y
        vaddz.x $vf3, $vf3, $vf3z
        qmfc2   $t4, $vf3
        mtc1    $t4, $f0
        c.le.s  $f0, $f20
        at      1088
        bc1f    4f
        lw      $v0, -5708($gp)
        lw      $v0, 288($sp)           # the nearest so far
        mov.s   $f20, $f0
        sw      $v0, 280($sp)
        lq      $t6, 128($sp)
        sq      $t6, 0($sp)
        lw      $v1, 0($a1)
        sw      $v1, 284($sp)
        addiu   $v1, $sp, 16
        lw      $a0, 284($sp)
        addiu   $v0, $a0, 16
        lq      $t6, 0($v0)
        sq      $t6, 0($v1)
3:      lw      $v0, -5708($gp)
4:      addiu   $a2, $a2, 1
        slt     $v0, $a2, $v0
        at      1156
        bne     $v0, $zero, 9b
        addiu   $a1, $a1, 4
11:     lw      $v0, 288($sp)           # the tail of an object
        lw      $v1, 272($sp)
        addiu   $v0, $v0, 1
        sw      $v0, 288($sp)
        slt     $v0, $v0, $v1
        at      1184
        bne     $v0, $zero, 8b
        addiu   $s6, $s6, 4
12:     lw      $a0, 280($sp)           # the results
        at      1196
        bltz    $a0, 13f
        lw      $v0, 284($sp)
        addiu   $s0, $s5, 64
        addiu   $s1, $sp, 192
        sw      $v0, 124($s5)
        sll     $v0, $a0, 2
        lw      $v1, 276($sp)
        addu    $s3, $v1, $v0
        lw      $v0, 0($s3)
        lq      $a2, 0($v0)
        lq      $a3, 16($v0)
        lq      $t0, 32($v0)
        lq      $t1, 48($v0)
        sq      $a2, 192($sp)
        sq      $a3, 208($sp)
        sq      $t0, 224($sp)
        sq      $t1, 240($sp)
        ld      $v1, 0($sp)
        addiu   $s6, $sp, 256
        ld      $v0, 8($sp)
        addiu   $s4, $sp, 176
        or      $a0, $s4, $zero
        or      $a1, $s1, $zero
        or      $a2, $s6, $zero
        sd      $v1, 256($sp)
        at      1296
        jal     0x381c60
        sd      $v0, 264($sp)
        ld      $v1, 176($sp)
        addiu   $s2, $sp, 160
        ld      $v0, 184($sp)
        sd      $v1, 160($sp)
        sd      $v0, 168($sp)
        lq      $t6, 0($s2)
        sq      $t6, 0($s0)
        sqrt.s  $f0, $f20
        c.eq.s  $f0, $f0
        nop
        nop
        at      1348
        bc1t    5f
        swc1    $f0, 116($s5)
        nop                             # a root that is not a number: never
        nop
        nop
5:      addiu   $s0, $s5, 80
        sw      $zero, 28($sp)
        addiu   $v1, $sp, 16
        lw      $v0, 0($s3)
        lq      $a2, 0($v0)
        lq      $a3, 16($v0)
        lq      $t0, 32($v0)
        lq      $t1, 48($v0)
        sq      $a2, 192($sp)
        sq      $a3, 208($sp)
        sq      $t0, 224($sp)
        sq      $t1, 240($sp)
        ld      $v1, 16($sp)
        or      $a0, $s4, $zero
        ld      $v0, 24($sp)
        or      $a1, $s1, $zero
        or      $a2, $s6, $zero
        sd      $v1, 256($sp)
        at      1440
        jal     0x381c60
        sd      $v0, 264($sp)
        ld      $v0, 176($sp)
        ld      $v1, 184($sp)
        sd      $v0, 160($sp)
        sd      $v1, 168($sp)
        lq      $t6, 0($s2)
        sq      $t6, 0($s0)
        lui     $at, 0x3f80
        mtc1    $at, $f0
        addiu   $v1, $zero, 1
        swc1    $f0, 92($s5)
        lw      $v0, 0($s3)
        sw      $v1, 112($s5)
        sw      $v0, 128($s5)
        at      1500
13:     ld      $s0, 304($sp)           # the return
        ld      $s1, 312($sp)
        ld      $s2, 320($sp)
        ld      $s3, 328($sp)
        ld      $s4, 336($sp)
        ld      $s5, 344($sp)
        ld      $s6, 352($sp)
        ld      $s7, 360($sp)
        ld      $fp, 368($sp)
        ld      $ra, 376($sp)
        lwc1    $f20, 384($sp)
        at      1544
        jr      $ra
        addiu   $sp, $sp, 400
        .size collision_segment, . - collision_segment
