# The full-screen effect (0x280cbc), written from its steps, with two stand-in
# routines at 0x1e5d3c and 0x1eb20c: the first stores its a2 at its a0 and
# returns the word at 0x330000, the second returns its a0 plus the word at
# 0x330004 (the second packet's place). While the packets are built t3 holds
# the builder B, a3 the address of its cursor B+4, t0 of B+48 and t5 of B+12.
        .set noreorder
        .set noat
        .set gp=64

# The A+D write of \val to GS register \reg (temporaries a1, a2; a2 ends
# with the address of the write).
        .macro ADW val, reg
        lw      $a1, 0($t0)
        bnez    $a1, 1f
        nop
        lw      $a2, 32($t3)
        beqz    $a2, 2f
        nop
        ld      $a1, 40($t3)
        sd      $a1, 0($a2)
2:      lw      $a2, 0($a3)
        sw      $a2, 32($t3)
        lui     $a1, 0x1000
        dsll32  $a1, $a1, 0
        sd      $a1, 40($t3)
        ori     $a1, $zero, 14
        sd      $a1, 8($a2)
        addiu   $a2, $a2, 16
        sw      $a2, 0($a3)
        lw      $a1, 0($t5)
        addiu   $a1, $a1, 1
        sw      $a1, 0($t5)
1:      lw      $a2, 0($a3)
        ori     $a1, $zero, \reg
        sd      $a1, 8($a2)
        lw      $a1, 0($t0)
        addiu   $a1, $a1, 1
        sw      $a1, 0($t0)
        addiu   $a1, $a2, 16
        sw      $a1, 0($a3)
        lw      $a1, 0($t5)
        addiu   $a1, $a1, 1
        sw      $a1, 0($t5)
        sd      \val, 0($a2)
        .endm

# A sprite batch: REGLIST tag \tag with REGS \regs and \qwords = Q + 1
# quadwords in a1 (s6 a temporary). Ends with a2 = the first data word, a1 = the new cursor,
# v0 = the new count.
        .macro BATCH tag, regs
        lw      $a2, 32($t3)
        beqz    $a2, 1f
        nop
        lw      $v0, 0($t0)
        ld      $s6, 40($t3)
        or      $v0, $v0, $s6
        sd      $v0, 0($a2)
        sw      $zero, 0($t0)
1:      lw      $a2, 0($a3)
        sd      \tag, 40($t3)
        sw      $a2, 32($t3)
        sd      \regs, 8($a2)
        lw      $v0, 0($t5)
        addu    $v0, $v0, $a1
        sw      $v0, 0($t5)
        sll     $a1, $a1, 4
        addu    $a1, $a2, $a1
        sw      $a1, 0($a3)
        addiu   $a2, $a2, 16
        .endm

# A next tag to the packet cursor at the end tag whose address is in s1's
# entry, then the open tag closed with EOP; then the header at B+8, when a
# packet is open, and the next 16 bytes reserved. v1 = the old count.
        .macro END_PACKET
        lui     $v0, 0x45
        ori     $v0, $v0, 0x7510
        lw      $a1, 0($s1)
        lw      $a0, 4($v0)
        lui     $v1, 0x0fff
        ori     $v1, $v1, 0xffff
        and     $a0, $a0, $v1
        dsll32  $a0, $a0, 0
        lui     $t1, 0x2000
        or      $a0, $a0, $t1
        sd      $a0, 0($a1)
        sd      $zero, 8($a1)
        lw      $a1, 0($t0)
        ori     $a1, $a1, 0x8000
        ld      $v1, 40($t3)
        or      $a1, $a1, $v1
        lw      $a0, 32($t3)
        sd      $a1, 0($a0)
        sd      $zero, 40($t3)
        sw      $zero, 0($t0)
        sw      $zero, 32($t3)
        .endm
        .macro HEADER
        lw      $a0, 0($t5)
        addiu   $a1, $zero, -1
        beq     $a0, $a1, 3f
        nop
        lw      $a2, 8($t3)
        lw      $a1, 0($a2)
        lui     $v1, 0x03ff
        and     $a1, $a1, $v1
        andi    $v1, $a0, 0xffff
        or      $a1, $a1, $v1
        lw      $v1, 16($t3)
        andi    $v1, $v1, 15
        sll     $v1, $v1, 28
        or      $a1, $a1, $v1
        sw      $a1, 0($a2)
        sw      $zero, 8($a2)
        lui     $v1, 0x5000
        bnez    $a0, 4f
        or      $v1, $v1, $a0
        or      $v1, $zero, $zero
4:      sw      $v1, 12($a2)
        addiu   $a1, $zero, -1
        sw      $a1, 0($t5)
        lw      $a1, 0($a3)
        sw      $a1, 8($t3)
        addiu   $a1, $a1, 16
        sw      $a1, 0($a3)
        .endm

# \dst = \src / 64, rounded toward zero.
        .macro DIV64 dst, src
        sra     \dst, \src, 31
        srl     \dst, \dst, 26
        addu    \dst, \src, \dst
        sra     \dst, \dst, 6
        .endm
# \dst = the low word of \src, zero-extended, shifted left by 16.
        .macro HIGH16 dst, src
        dsll32  \dst, \src, 0
        dsrl    \dst, \dst, 16
        .endm

        .section .at_1e5d3c, "ax", @progbits
        .globl effect_first_routine
effect_first_routine:
        sw      $a2, 0($a0)
        lui     $v0, 0x33
        jr      $ra
        lw      $v0, 0($v0)

        .section .at_1eb20c, "ax", @progbits
        .globl effect_second_routine
effect_second_routine:
        lui     $v0, 0x33
        lw      $v0, 4($v0)
        jr      $ra
        addu    $v0, $a0, $v0

        .section .at_280cbc, "ax", @progbits
        .globl effect_full_screen
        .type effect_full_screen, @function
effect_full_screen:
        addiu   $sp, $sp, -96
        or      $t2, $a1, $zero
        sd      $s5, 56($sp)
        or      $s5, $t0, $zero
        sd      $s7, 72($sp)
        or      $s7, $a2, $zero
        sd      $s0, 16($sp)
        sd      $s1, 24($sp)
        sd      $s2, 32($sp)
        sd      $s3, 40($sp)
        sd      $s4, 48($sp)
        sd      $s6, 64($sp)
        sd      $fp, 80($sp)
        sd      $ra, 88($sp)
        sw      $a0, 0($sp)
        beqz    $a0, 9f
        sw      $a3, 4($sp)
        # the first packet at P
        lui     $v0, 0x45
        addiu   $a1, $zero, -1
        addiu   $t0, $v0, 0x7510
        ori     $v1, $zero, 1
        lw      $a0, 4($t0)
        addiu   $v0, $v0, 0x7800
        or      $t3, $v0, $zero
        or      $t4, $v0, $zero
        lui     $s0, 0x1000
        dsll32  $s0, $s0, 0
        addiu   $a2, $a0, 16
        ori     $t7, $zero, 14
        sw      $a1, 12($v0)
        sw      $v1, 16($v0)
        srl     $v1, $s5, 31
        sw      $a2, 4($v0)
        addiu   $t6, $v0, 4
        sw      $zero, 12($v0)
        addiu   $t5, $v0, 12
        sw      $zero, 48($v0)
        addiu   $a3, $s5, 63
        sw      $a0, 0($v0)
        or      $a1, $s5, $zero
        sw      $a0, 8($v0)
        bgez    $s5, 1f
        nop
        or      $a1, $a3, $zero
1:      sw      $zero, 32($v0)
        ori     $t1, $zero, 77
        sd      $zero, 40($v0)
        slt     $a3, $s5, $zero
        sw      $a2, 32($v0)
        addu    $a3, $s5, $a3
        sd      $s0, 40($v0)
        addiu   $t0, $v0, 48
        sd      $t7, 24($a0)
        sra     $a1, $a1, 6
        sll     $v1, $a1, 16
        or      $v1, $v1, $s7
        sd      $v1, 32($a0)
        ori     $v1, $zero, 0x4d
        sd      $v1, 40($a0)
        addiu   $a2, $a0, 48
        sw      $a2, 4($v0)
        ori     $v1, $zero, 2
        sw      $v1, 12($v0)
        ori     $v1, $zero, 1
        sw      $v1, 48($v0)
        sra     $a3, $a3, 1
        ori     $s1, $zero, 2048
        subu    $s1, $s1, $a3
        addiu   $v1, $s5, 1
        srl     $a3, $v1, 31
        addu    $v1, $v1, $a3
        sra     $v1, $v1, 1
        addiu   $s2, $v1, 2048
        or      $s3, $s5, $zero
        or      $s4, $s5, $zero
        # the square's scissor, offset, test and sprite primitive
        addiu   $a3, $t3, 4
        addiu   $v1, $s5, -1
        dsll32  $a1, $v1, 16
        dsll    $v1, $v1, 16
        or      $v1, $a1, $v1
        ADW     $v1, 0x41
        sll     $t6, $s1, 4
        dsll32  $v1, $t6, 0
        or      $v1, $v1, $t6
        ADW     $v1, 0x19
        lui     $v1, 3
        ori     $v1, $v1, 0x1001
        ADW     $v1, 0x48
        DIV64   $t4, $s5
        or      $s0, $s1, $zero
        ori     $v1, $zero, 0x206
        ADW     $v1, 0x00
        # clear strips
        dsll32  $v1, $t4, 0
        dsrl32  $v1, $v1, 0
        lui     $a1, 0x3400
        dsll32  $a1, $a1, 0
        or      $v1, $v1, $a1
        ori     $t1, $zero, 0x441
        sll     $a1, $t4, 3
        sll     $v0, $t4, 4
        addu    $a1, $a1, $v0
        addiu   $a1, $a1, 15
        srl     $a1, $a1, 4
        addiu   $a1, $a1, 1
        BATCH   $v1, $t1
        blez    $t4, 5f
        nop
        sll     $v1, $s1, 4
        HIGH16  $v1, $v1
        sll     $t1, $s2, 4
        HIGH16  $t1, $t1
        b       4f
        or      $t7, $t4, $zero
        .org    0x28111c - 0x280cbc
4:      sd      $zero, 0($a2)
        sll     $a1, $s0, 4
        dsll32  $a1, $a1, 0
        dsrl32  $a1, $a1, 0
        or      $v0, $v1, $a1
        sd      $v0, 8($a2)
        addiu   $a1, $a1, 1024
        or      $v0, $t1, $a1
        sd      $v0, 16($a2)
        addiu   $s0, $s0, 64
        addiu   $t7, $t7, -1
        .org    0x281154 - 0x280cbc
        bnez    $t7, 4b
        addiu   $a2, $a2, 24
5:      # the frame shrunk into the square
        ori     $v1, $zero, 1
        ADW     $v1, 0x15
        ori     $v1, $zero, 1
        dsll32  $v1, $v1, 0
        lui     $a1, 0x3a00
        ori     $a1, $a1, 0xe6
        or      $v1, $v1, $a1
        ADW     $v1, 0x4f
        lui     $v1, 3
        ori     $v1, $v1, 0x082b
        ADW     $v1, 0x48
        ori     $v1, $zero, 0x80
        dsll32  $v1, $v1, 0
        ori     $v1, $v1, 0x44
        ADW     $v1, 0x43
        ori     $v1, $zero, 0x6a8
        dsll    $v1, $v1, 16
        ori     $v1, $v1, 0x28a
        dsll    $v1, $v1, 8
        ADW     $v1, 0x07
        ori     $v1, $zero, 0x356
        ADW     $v1, 0x00
        lui     $v1, 0x5400
        dsll32  $v1, $v1, 0
        ori     $v1, $v1, 10
        lui     $t1, 4
        ori     $t1, $t1, 0x3431
        ori     $a1, $zero, 26
        BATCH   $v1, $t1
        sll     $v1, $s5, 4
        ori     $a1, $zero, 10
        div     $zero, $v1, $a1
        mflo    $fp
        ori     $t2, $zero, 0x8080
        dsll    $t2, $t2, 16
        ori     $t2, $t2, 0x8080
        lui     $a0, 8
        ori     $a0, $a0, 8
        lui     $t4, 7688
        ori     $t4, $t4, 1032
        sll     $v1, $s1, 4
        HIGH16  $v1, $v1
        sll     $t1, $s2, 4
        HIGH16  $t1, $t1
        or      $s0, $t6, $zero
        b       6f
        ori     $t7, $zero, 10
        .org    0x2815ac - 0x280cbc
6:      sd      $t2, 0($a2)
        sd      $a0, 8($a2)
        or      $v0, $v1, $s0
        sd      $v0, 16($a2)
        sd      $t4, 24($a2)
        addu    $a1, $s0, $fp
        or      $v0, $t1, $a1
        sd      $v0, 32($a2)
        addiu   $a0, $a0, 1024
        addiu   $t4, $t4, 1024
        or      $s0, $a1, $zero
        addiu   $t7, $t7, -1
        .org    0x281608 - 0x280cbc
        bnez    $t7, 6b
        addiu   $a2, $a2, 40
        # the first packet ended; the two routines
        lw      $a0, 4($sp)
        lui     $v0, 0x45
        ori     $v0, $v0, 0x7510
        sll     $a0, $a0, 2
        addu    $s6, $v0, $a0
        addiu   $s1, $s6, 8
        END_PACKET
        mult    $s3, $s4
        mflo    $v0
        HEADER
        mult    $s3, $s4
        mflo    $v0
3:      lui     $v1, 0x45
        ori     $v1, $v1, 0x7800
        lw      $t3, 8($v1)
        sw      $t3, 0($s1)
        addiu   $s2, $t3, 16
        lui     $v1, 0x45
        ori     $v1, $v1, 0x7510
        sw      $s2, 4($v1)
        addiu   $a0, $t3, 32
        or      $a1, $s7, $zero
        or      $a3, $s7, $zero
        sll     $a2, $v0, 2
        addiu   $a2, $a2, 8191
        sra     $a2, $a2, 13
        addu    $a2, $s7, $a2
        ori     $t0, $zero, 8
        b       7f
        nop
        .org    0x28177c - 0x280cbc
7:      jal     0x1e5d3c
        ori     $t1, $zero, 8
        or      $a0, $s2, $zero
        jal     0x1eb20c
        or      $a1, $v0, $zero
        # the second packet at E2 + 16
        lui     $t3, 0x45
        ori     $t3, $t3, 0x7800
        lui     $v1, 0x45
        ori     $v1, $v1, 0x7510
        lw      $a0, 4($v1)
        addiu   $a2, $s2, -16
        lui     $a1, 0x0fff
        ori     $a1, $a1, 0xffff
        and     $a0, $a0, $a1
        dsll32  $a0, $a0, 0
        lui     $a1, 0x2000
        or      $a0, $a0, $a1
        sd      $a0, 0($a2)
        sd      $zero, 8($a2)
        sw      $v0, 0($s1)
        addiu   $a0, $v0, 16
        sw      $a0, 4($v1)
        sw      $a0, 8($t3)
        sw      $a0, 0($t3)
        ori     $a1, $zero, 1
        sw      $a1, 16($t3)
        addiu   $a1, $v0, 32
        sw      $a1, 4($t3)
        sw      $zero, 12($t3)
        sw      $zero, 48($t3)
        sw      $a1, 32($t3)
        lui     $a2, 0x1000
        dsll32  $a2, $a2, 0
        sd      $a2, 40($t3)
        ori     $a2, $zero, 14
        sd      $a2, 40($v0)
        addiu   $a3, $t3, 4
        addiu   $t0, $t3, 48
        addiu   $t5, $t3, 12
        ADW     $zero, 0x3b
        ori     $v1, $zero, 1
        dsll32  $v1, $v1, 0
        lui     $a1, 0x3a00
        ori     $a1, $a1, 0xe6
        or      $v1, $v1, $a1
        ADW     $v1, 0x4f
        lui     $v1, 0xa
        ori     $v1, $v1, 0x50
        ADW     $v1, 0x4d
        ori     $v1, $zero, 0x1df
        dsll32  $v1, $v1, 16
        lui     $a1, 0x027f
        or      $v1, $v1, $a1
        ADW     $v1, 0x41
        ori     $v1, $zero, 0x7100
        dsll32  $v1, $v1, 0
        ori     $v1, $v1, 0x6c00
        ADW     $v1, 0x19
        lui     $v1, 3
        ori     $v1, $v1, 0x3001
        ADW     $v1, 0x48
        ori     $v1, $zero, 0x80
        dsll32  $v1, $v1, 0
        ori     $v1, $v1, 0x48
        ADW     $v1, 0x43
        sll     $v1, $s7, 5
        DIV64   $a1, $s5
        sll     $a1, $a1, 14
        or      $v1, $v1, $a1
        lui     $a1, 0x2000
        or      $v1, $v1, $a1
        ori     $a1, $zero, 2
        dsll32  $a1, $a1, 0
        or      $v1, $v1, $a1
        ADW     $v1, 0x07
        ori     $v1, $zero, 0x356
        ADW     $v1, 0x00
        # additive strips
        lui     $v1, 0x5400
        dsll32  $v1, $v1, 0
        ori     $v1, $v1, 10
        lui     $t1, 4
        ori     $t1, $t1, 0x3431
        ori     $a1, $zero, 26
        BATCH   $v1, $t1
        or      $t4, $a1, $zero
        sll     $v1, $s5, 4
        ori     $a1, $zero, 10
        div     $zero, $v1, $a1
        mflo    $fp
        lw      $a1, 0($sp)
        sll     $v1, $a1, 8
        or      $t2, $a1, $v1
        sll     $v1, $a1, 16
        or      $t2, $t2, $v1
        ori     $v1, $zero, 0xff00
        dsll    $v1, $v1, 16
        or      $t2, $t2, $v1
        sll     $v1, $s5, 4
        addiu   $v1, $v1, 8
        sll     $v1, $v1, 16
        ori     $t6, $zero, 0xffff
        dsll32  $t6, $t6, 0
        lui     $a1, 0x7100
        or      $t6, $t6, $a1
        ori     $t1, $zero, 0xffff
        dsll32  $t1, $t1, 0
        lui     $a1, 0x8ef0
        dsll32  $a1, $a1, 0
        dsrl32  $a1, $a1, 0
        or      $t1, $t1, $a1
        ori     $a0, $zero, 1728 * 16
        or      $s0, $zero, $zero
        b       8f
        ori     $t7, $zero, 10
        .org    0x281e18 - 0x280cbc
8:      sd      $t2, 0($a2)
        addiu   $a1, $s0, 8
        lui     $v0, 8
        or      $a1, $a1, $v0
        sd      $a1, 8($a2)
        or      $a1, $a0, $t6
        sd      $a1, 16($a2)
        addu    $s0, $s0, $fp
        addiu   $a1, $s0, 8
        or      $a1, $a1, $v1
        sd      $a1, 24($a2)
        addiu   $a1, $a0, 1024
        or      $a1, $a1, $t1
        sd      $a1, 32($a2)
        addiu   $a0, $a0, 1024
        addiu   $t7, $t7, -1
        .org    0x281ea8 - 0x280cbc
        bnez    $t7, 8b
        addiu   $a2, $a2, 40
        lui     $v1, 5
        ADW     $v1, 0x48
        lui     $t2, 0x3a00
        ori     $t2, $t2, 0xe6
        ADW     $t2, 0x4f
        END_PACKET
        HEADER
3:      lw      $v1, 8($t3)
        sw      $v1, 0($s1)
        addiu   $a1, $v1, 16
        lui     $a0, 0x45
        ori     $a0, $a0, 0x7510
        sw      $a1, 4($a0)
        or      $a2, $v1, $zero
        or      $v0, $t3, $zero
        lw      $a0, 4($sp)
        sll     $a0, $a0, 2
        addu    $a0, $v0, $a0
        addiu   $t0, $t3, 12
        or      $t5, $t3, $zero
        addiu   $t6, $t3, 4
        addiu   $t7, $t3, 48
9:      ld      $s0, 16($sp)
        ld      $s1, 24($sp)
        ld      $s2, 32($sp)
        ld      $s3, 40($sp)
        ld      $s4, 48($sp)
        ld      $s5, 56($sp)
        ld      $s6, 64($sp)
        ld      $s7, 72($sp)
        ld      $fp, 80($sp)
        ld      $ra, 88($sp)
        b       10f
        nop
        .org    0x28213c - 0x280cbc
10:     jr      $ra
        addiu   $sp, $sp, 96
        .size effect_full_screen, . - effect_full_screen
