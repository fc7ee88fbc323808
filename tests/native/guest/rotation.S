# Animation rotation (0x1a5468) with its cursor (0x1bc520), binary search
# (0x1bc550) and key search (0x1bc5b0), written from their steps: the
# cursor call at 0x1a54b4, the key search's call at 0x1a54c8, the search's
# rounds going on at 0x1bc590 (lo moved) and 0x1bc5a0 (hi moved), the key
# search's call of the binary search at 0x1bc7fc and the return at 0x1a55ec.
# Keys are four 16-bit integers, 8 bytes apart.
        .set noreorder
        .set noat
        .set gp=64

        .section .at_1a5468, "ax", @progbits
        .globl rotation
        .type rotation, @function
rotation:
        addiu   $sp, $sp, -112
        sd      $s0, 64($sp)
        sd      $s1, 72($sp)
        sd      $s2, 80($sp)
        sd      $s3, 88($sp)
        sd      $ra, 96($sp)
        swc1    $f20, 104($sp)
        sd      $zero, 32($sp)
        addiu   $s0, $sp, 32
        addiu   $s1, $sp, 16
        addiu   $s2, $sp, 20
        or      $s3, $a1, $zero
        mov.s   $f20, $f12
        lw      $v0, 12($a0)
        sll     $a2, $a2, 2
        addu    $a2, $v0, $a2
        lw      $a1, 0($a2)
        addu    $a1, $v0, $a1
        .org    0x4c
        jal     0x1bc520
        or      $a0, $s0, $zero
        or      $a1, $s1, $zero
        or      $a2, $s2, $zero
        .org    0x60
        jal     0x1bc5b0
        mov.s   $f12, $f20
        lui     $at, 0x3f80
        mtc1    $at, $f1
        mov.s   $f2, $f0
        mtc1    $zero, $f0
        c.lt.s  $f0, $f0
        lw      $v0, 16($sp)
        bne     $v0, $zero, 1f
        nop
        sw      $zero, 0($s3)           # no key: the identity
        sw      $zero, 4($s3)
        swc1    $f0, 8($s3)
        swc1    $f1, 12($s3)
        b       2f
        or      $v0, $zero, $zero
1:      ldl     $a2, 7($v0)
        ldr     $a2, 0($v0)
        pextlh  $a2, $a2, $a2
        psraw   $a2, $a2, 16
        qmtc2   $a2, $vf15
        vitof15.xyzw $vf15, $vf15
        sqc2    $vf15, 0($s3)
        lwc1    $f0, -26196($gp)
        c.lt.s  $f0, $f2
        bc1f    2f
        nop
        lw      $v0, 20($sp)
        ldl     $a2, 7($v0)
        ldr     $a2, 0($v0)
        pextlh  $a2, $a2, $a2
        psraw   $a2, $a2, 16
        qmtc2   $a2, $vf15
        vitof15.xyzw $vf15, $vf15
        lqc2    $vf8, 0($s3)
        vmul.xyzw $vf5, $vf8, $vf15
        vaddy.x $vf5, $vf5, $vf5y
        vaddz.x $vf5, $vf5, $vf5z
        vaddw.x $vf5, $vf5, $vf5w
        qmfc2   $t5, $vf5
        mtc1    $t5, $f1
        mtc1    $zero, $f0
        c.le.s  $f0, $f1
        bc1t    3f
        nop
        vsub.xyzw $vf5, $vf5, $vf5      # the shorter way
        vsub.xyzw $vf15, $vf5, $vf15
3:      sqc2    $vf15, 0($sp)
        mfc1    $t0, $f2
        qmtc2   $t0, $vf6
        vsubx.w $vf6, $vf0, $vf6x
        vmulax.xyzw $ACC, $vf15, $vf6x
        vmaddw.xyzw $vf4, $vf8, $vf6w
        vmul.xyzw $vf5, $vf4, $vf4
        vaddy.x $vf5, $vf5, $vf5y
        vaddz.x $vf5, $vf5, $vf5z
        vaddw.x $vf5, $vf5, $vf5w
        vrsqrt  $Q, $vf0w, $vf5x
        vwaitq
        vmulq.xyzw $vf7, $vf4, $Q
        sqc2    $vf7, 0($s3)
2:      ld      $s0, 64($sp)
        ld      $s1, 72($sp)
        ld      $s2, 80($sp)
        ld      $s3, 88($sp)
        ld      $ra, 96($sp)
        lwc1    $f20, 104($sp)
        .org    0x184
        jr      $ra
        addiu   $sp, $sp, 112
        .size rotation, . - rotation

        .section .at_1bc520, "ax", @progbits
        .globl rotation_cursor
        .type rotation_cursor, @function
rotation_cursor:
        sw      $a1, 0($a0)
        sw      $a1, 4($a0)
        lhu     $v0, 0($a1)
        sh      $v0, 8($a0)
        addiu   $v1, $a1, 2
        sw      $v1, 12($a0)
        sll     $v0, $v0, 1
        addu    $a1, $v1, $v0
        sw      $a1, 16($a0)
        jr      $ra
        nop
        .size rotation_cursor, . - rotation_cursor

        .section .at_1bc550, "ax", @progbits
        .globl rotation_binary_search
        .type rotation_binary_search, @function
rotation_binary_search:
        addu    $v0, $a2, $a3
        sra     $t1, $v0, 1
        or      $v0, $t1, $zero
        lw      $t0, 12($s0)
        sll     $t2, $t1, 1
        addu    $t0, $t0, $t2
        addiu   $t3, $t1, -1
        lhu     $v1, 0($t0)
        beq     $v1, $a1, 3f
        slt     $t2, $v1, $a1
        beql    $t2, $zero, 1f
        or      $v0, $t3, $zero
        lhu     $v1, 2($t0)
        slt     $v1, $a1, $v1
        bne     $v1, $zero, 3f
        nop
        b       rotation_binary_search
        addiu   $a2, $t1, 1
1:      lhu     $v1, -2($t0)
        slt     $v1, $v1, $a1
        beq     $v1, $zero, rotation_binary_search
        or      $a3, $t3, $zero
3:      jr      $ra
        nop
        .size rotation_binary_search, . - rotation_binary_search

        .section .at_1bc5b0, "ax", @progbits
        .globl rotation_key_search
        .type rotation_key_search, @function
rotation_key_search:
        addiu   $sp, $sp, -48
        sd      $s0, 0($sp)
        sd      $s1, 8($sp)
        sd      $s2, 16($sp)
        sd      $ra, 24($sp)
        swc1    $f20, 32($sp)
        or      $s0, $a0, $zero
        or      $s1, $a1, $zero
        or      $s2, $a2, $zero
        mov.s   $f20, $f12
        trunc.w.s $f0, $f12
        mfc1    $t0, $f0
        lhu     $v1, 8($s0)
        bne     $v1, $zero, 1f
        nop
        mtc1    $zero, $f0              # no key
        sw      $zero, 0($s1)
        sw      $zero, 0($s2)
        b       ret
        or      $v0, $zero, $zero
1:      addiu   $v0, $zero, 2
        bne     $v1, $v0, 2f
        nop
        lw      $v0, 16($s0)            # two keys
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 8
        sw      $v0, 0($s2)
        lw      $v1, 12($s0)
        lhu     $v0, 2($v1)
        b       factor
        lhu     $v1, 0($v1)
2:      or      $a3, $v1, $zero         # n, and the kept index
        lw      $v1, -6340($gp)
        slt     $v0, $v1, $a3
        beq     $v0, $zero, range
        nop
        or      $a2, $v1, $zero
        sll     $a0, $v1, 1
        lw      $v0, 12($s0)
        addu    $v0, $v0, $a0
        lhu     $v0, 0($v0)
        bne     $v0, $t0, range
        nop
        lw      $v0, 16($s0)            # kept
        sll     $v1, $a2, 3
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 8
        sw      $v0, 0($s2)
        lw      $v1, 12($s0)
        addu    $v1, $v1, $a0
        lhu     $v0, 2($v1)
        b       factor
        lhu     $v1, 0($v1)
range:  lw      $a1, 12($s0)
        lhu     $v0, 0($a1)
        mtc1    $v0, $f0
        cvt.s.w $f0, $f0
        c.le.s  $f20, $f0
        bc1f    4f
        sll     $v0, $a3, 1
        addu    $v0, $a1, $v0           # before the first
        sw      $v0, 0($s1)
        sw      $v0, 0($s2)
        b       ret
        mtc1    $zero, $f0
4:      addu    $v0, $a1, $v0
        lhu     $v0, -2($v0)
        mtc1    $v0, $f0
        cvt.s.w $f0, $f0
        c.le.s  $f0, $f20
        bc1f    5f
        nop
        sll     $v1, $a3, 3             # after the last
        sll     $v0, $a3, 1
        addu    $v0, $a1, $v0
        addu    $v0, $v0, $v1
        addiu   $v0, $v0, -8
        sw      $v0, 0($s1)
        sw      $v0, 0($s2)
        b       ret
        mtc1    $zero, $f0
5:      addiu   $a3, $a3, -1            # the index by proportion
        mult    $a3, $t0
        mflo    $a0
        div     $zero, $a0, $v0
        mflo    $a2
        sll     $a0, $a2, 1
        addu    $a1, $a1, $a0
        lhu     $v1, 0($a1)
        beq     $v1, $t0, 6f
        slt     $v0, $v1, $t0
        beq     $v0, $zero, 7f
        nop
        lhu     $v0, 2($a1)
        slt     $v0, $t0, $v0
        beq     $v0, $zero, up
        nop
6:      sw      $a2, -6340($gp)         # keys g and g + 1
        lw      $v0, 16($s0)
        sll     $v1, $a2, 3
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 8
        sw      $v0, 0($s2)
        lhu     $v0, 2($a1)
        b       factor
        lhu     $v1, 0($a1)
7:      lhu     $v1, -2($a1)
        slt     $v0, $v1, $t0
        beq     $v0, $zero, down
        addiu   $a3, $a2, -1
        sw      $a2, -6340($gp)         # keys g - 1 and g
        lw      $v0, 16($s0)
        sll     $v1, $a3, 3
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 8
        sw      $v0, 0($s2)
        lhu     $v0, 0($a1)
        b       factor
        lhu     $v1, -2($a1)
up:     b       search
        addiu   $a2, $a2, 1
down:   b       search
        or      $a2, $zero, $zero
search: nop
        .org    0x24c
        jal     0x1bc550
        or      $a1, $t0, $zero
        or      $a2, $v0, $zero         # found: keys i and i + 1
        sw      $a2, -6340($gp)
        lw      $a0, 12($s0)
        sll     $v1, $a2, 1
        addu    $a0, $a0, $v1
        lw      $v0, 16($s0)
        sll     $v1, $a2, 3
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 8
        sw      $v0, 0($s2)
        lhu     $v0, 2($a0)
        lhu     $v1, 0($a0)
factor: subu    $v0, $v0, $v1
        mtc1    $v0, $f1
        cvt.s.w $f1, $f1
        mtc1    $v1, $f0
        cvt.s.w $f0, $f0
        sub.s   $f0, $f20, $f0
        div.s   $f0, $f0, $f1
ret:    ld      $s0, 0($sp)
        ld      $s1, 8($sp)
        ld      $s2, 16($sp)
        ld      $ra, 24($sp)
        lwc1    $f20, 32($sp)
        jr      $ra
        addiu   $sp, $sp, 48
        .size rotation_key_search, . - rotation_key_search
