# Animation translation (0x1a5340) with its cursor (0x1bc1a0), binary
# search (0x1bc1d0) and key search (0x1bc230), written from their steps: the
# cursor call at 0x1a538c, the key search's call at 0x1a53a0, the search's
# rounds going on at 0x1bc210 (lo moved) and 0x1bc220 (hi moved), the key
# search's call of the binary search at 0x1bc498 and the return at 0x1a5460;
# the key search's branches to its shared factor and return go forwards.
        .set noreorder
        .set noat
        .set gp=64

        .section .at_1a5340, "ax", @progbits
        .globl translation
        .type translation, @function
translation:
        addiu   $sp, $sp, -112
        sd      $s0, 64($sp)
        sd      $s1, 72($sp)
        sd      $s2, 80($sp)
        sd      $s3, 88($sp)
        sd      $ra, 96($sp)
        swc1    $f20, 104($sp)
        sd      $zero, 32($sp)
        addiu   $s0, $sp, 32
        addiu   $s1, $sp, 4
        or      $s2, $a1, $zero
        addiu   $s3, $sp, 16
        mov.s   $f20, $f12
        lw      $v0, 20($a0)
        sll     $a2, $a2, 2
        addu    $a2, $v0, $a2
        lw      $a1, 0($a2)
        addu    $a1, $v0, $a1
        .org    0x4c
        jal     0x1bc1a0
        or      $a0, $s0, $zero
        or      $a1, $sp, $zero
        addiu   $a2, $sp, 4
        .org    0x60
        jal     0x1bc230
        mov.s   $f12, $f20
        lw      $v0, 0($sp)
        bne     $v0, $zero, 1f
        nop
        sw      $zero, 0($s2)
        sw      $zero, 4($s2)
        sw      $zero, 8($s2)
        swc1    $f0, 12($s2)
        b       2f
        or      $v0, $zero, $zero
1:      ldl     $a2, 7($v0)
        ldr     $a2, 0($v0)
        pextlh  $a2, $a2, $a2
        psraw   $a2, $a2, 16
        qmtc2   $a2, $vf15
        vitof0.xyzw $vf15, $vf15
        vsub.w  $vf15, $vf15, $vf15
        sqc2    $vf15, 0($s2)
        mov.s   $f1, $f0
        lwc1    $f0, -26200($gp)
        c.lt.s  $f0, $f1
        bc1f    2f
        nop
        lw      $v0, 4($sp)
        ldl     $a2, 7($v0)
        ldr     $a2, 0($v0)
        pextlh  $a2, $a2, $a2
        psraw   $a2, $a2, 16
        qmtc2   $a2, $vf15
        vitof0.xyzw $vf15, $vf15
        vsub.w  $vf15, $vf15, $vf15
        sqc2    $vf15, 16($sp)
        lqc2    $vf4, 0($s2)
        lqc2    $vf5, 16($sp)
        mfc1    $t0, $f1
        qmtc2   $t0, $vf6
        vsubx.w $vf6, $vf0, $vf6x
        vmulax.xyzw $ACC, $vf5, $vf6x
        vmaddw.xyzw $vf7, $vf4, $vf6w
        sqc2    $vf7, 0($s2)
2:      ld      $s0, 64($sp)
        ld      $s1, 72($sp)
        ld      $s2, 80($sp)
        ld      $s3, 88($sp)
        ld      $ra, 96($sp)
        lwc1    $f20, 104($sp)
        .org    0x120
        jr      $ra
        addiu   $sp, $sp, 112
        .size translation, . - translation

# The cursor: a0 = it, a1 = the channel.
        .section .at_1bc1a0, "ax", @progbits
        .globl channel_cursor
        .type channel_cursor, @function
channel_cursor:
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
        .size channel_cursor, . - channel_cursor

# The binary search: lo in a2, hi in a3, t in a1, the cursor in s0.
        .section .at_1bc1d0, "ax", @progbits
        .globl binary_search
        .type binary_search, @function
binary_search:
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
        b       binary_search
        addiu   $a2, $t1, 1
1:      lhu     $v1, -2($t0)
        slt     $v1, $v1, $a1
        beq     $v1, $zero, binary_search
        or      $a3, $t3, $zero
3:      jr      $ra
        nop
        .size binary_search, . - binary_search

# The key search: a0 = the cursor, a1 and a2 the key slots, f12 the time.
        .section .at_1bc230, "ax", @progbits
        .globl key_search
        .type key_search, @function
key_search:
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
        addiu   $v0, $v0, 6
        sw      $v0, 0($s2)
        lw      $v1, 12($s0)
        lhu     $v0, 2($v1)
        b       factor
        lhu     $v1, 0($v1)
2:      lw      $a2, -6344($gp)         # the kept index
        or      $a0, $a2, $zero
        slt     $v0, $a2, $v1
        beq     $v0, $zero, range
        nop
        sll     $a0, $a2, 1
        lw      $v0, 12($s0)
        addu    $v0, $v0, $a0
        lhu     $v0, 0($v0)
        bne     $v0, $t0, range
        nop
        lw      $v0, 16($s0)            # kept
        sll     $v1, $a2, 1
        addu    $v1, $v1, $a2
        sll     $v1, $v1, 1
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 6
        sw      $v0, 0($s2)
        lw      $v1, 12($s0)
        addu    $v1, $v1, $a0
        lhu     $v0, 2($v1)
        b       factor
        lhu     $v1, 0($v1)
range:  lw      $a1, 12($s0)
        sll     $a2, $v1, 1
        lhu     $v0, 0($a1)
        mtc1    $v0, $f0
        cvt.s.w $f0, $f0
        c.le.s  $f20, $f0
        bc1f    4f
        addu    $v0, $a1, $a2
        sw      $v0, 0($s1)             # before the first
        sw      $v0, 0($s2)
        b       ret
        mtc1    $zero, $f0
4:      addiu   $a3, $v1, -1
        addu    $v0, $a1, $a2
        lhu     $v0, -2($v0)
        mtc1    $v0, $f0
        cvt.s.w $f0, $f0
        c.le.s  $f0, $f20
        bc1f    5f
        nop
        or      $a0, $v1, $zero         # after the last
        sll     $v0, $a2, 1
        addu    $v0, $v0, $a2
        addu    $v1, $a1, $a2
        addu    $v1, $v1, $v0
        addiu   $v1, $v1, -6
        sw      $v1, 0($s1)
        sw      $v1, 0($s2)
        b       ret
        mtc1    $zero, $f0
5:      mult    $a3, $t0                # the index by proportion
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
6:      sw      $a2, -6344($gp)         # keys g and g + 1
        lw      $v0, 16($s0)
        sll     $v1, $a2, 1
        addu    $v1, $v1, $a2
        sll     $v1, $v1, 1
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 6
        sw      $v0, 0($s2)
        lhu     $v0, 2($a1)
        b       factor
        lhu     $v1, 0($a1)
7:      lhu     $v1, -2($a1)
        slt     $v0, $v1, $t0
        beq     $v0, $zero, down
        addiu   $a3, $a2, -1
        sw      $a2, -6344($gp)         # keys g - 1 and g
        lw      $v0, 16($s0)
        sll     $v1, $a3, 1
        addu    $v1, $v1, $a3
        sll     $v1, $v1, 1
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 6
        sw      $v0, 0($s2)
        lhu     $v0, 0($a1)
        b       factor
        lhu     $v1, -2($a1)
up:     b       search
        addiu   $a2, $a2, 1
down:   b       search
        or      $a2, $zero, $zero
search: nop
        .org    0x268
        jal     0x1bc1d0
        or      $a1, $t0, $zero
        or      $a2, $v0, $zero         # found: keys i and i + 1
        sw      $a2, -6344($gp)
        lw      $a0, 12($s0)
        sll     $v1, $a2, 1
        addu    $a0, $a0, $v1
        lw      $v0, 16($s0)
        sll     $v1, $a2, 1
        addu    $v1, $v1, $a2
        sll     $v1, $v1, 1
        addu    $v0, $v0, $v1
        sw      $v0, 0($s1)
        addiu   $v0, $v0, 6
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
        .size key_search, . - key_search
