# A glyph drawn (0x1c5ea0), written instruction by instruction from its
# steps: the frame, the character's look-up at 0x1c4c44 (called at 0x1c5ef0),
# the page sender at 0x1c599c (called at 0x1c5f3c), the glyph's A+D writes
# and sprite, the advance, and the return at 0x1c638c. The look-up stands in
# for the game's function at its address: it hands back the character's
# record and changes nothing else.
        .set noreorder
        .set noat
        .set gp=64

#include "builder.inc"

        .section .at_1c4c44, "ax", @progbits
        .globl character_record
        .type character_record, @function
character_record:
        lbu     $v0, 0($a1)
        sll     $v0, $v0, 2
        addu    $v0, $a0, $v0
        jr      $ra
        addiu   $v0, $v0, 16
        .size character_record, . - character_record

        .section .at_1c5ea0, "ax", @progbits
        .globl glyph
        .type glyph, @function
glyph:
        addiu   $sp, $sp, -80
        sd      $s0, 0($sp)
        sd      $s1, 8($sp)
        sd      $s2, 16($sp)
        sd      $s3, 24($sp)
        sd      $s4, 32($sp)
        sd      $s5, 40($sp)
        sd      $s6, 48($sp)
        sd      $s7, 56($sp)
        sd      $fp, 64($sp)
        sd      $ra, 72($sp)
        or      $s0, $a1, $zero
        or      $s1, $a0, $zero
        lw      $s3, 36($a0)
        or      $s4, $a2, $zero
        or      $s5, $a3, $zero
        or      $s6, $t2, $zero
        or      $s7, $t3, $zero
        or      $fp, $t0, $zero
        lw      $a0, 0($a0)
        .org    0x1c5ef0 - 0x1c5ea0
        jal     0x1c4c44
        or      $a1, $t1, $zero
        or      $s2, $v0, $zero
        lhu     $v1, 2($s2)
        sll     $v1, $v1, 16
        sra     $v0, $v1, 16
        addiu   $a1, $v0, 1
        beqz    $a1, nothing
        srl     $a1, $v0, 31
        # the page: H + [H + 8] + [H + 12] x (g / 2)
        addu    $a2, $v0, $a1
        sra     $a2, $a2, 1
        lw      $v1, 8($a0)
        addu    $v0, $a0, $v1
        lw      $a3, 12($a0)
        mult    $a3, $a2
        mflo    $a2
        addu    $a2, $v0, $a2
        or      $a0, $s1, $zero
        .org    0x1c5f3c - 0x1c5ea0
        jal     0x1c599c
        or      $a1, $s0, $zero
        # the glyph's A+D writes: texture flush, TEX0_2, TEX1_2, ALPHA_2, PRIM
        or      $t0, $s0, $zero
        AD_REGISTER 0x3f
        lh      $v0, 2($s2)
        srl     $v1, $v0, 31
        addu    $v1, $v0, $v1
        sra     $v1, $v1, 1
        sll     $v1, $v1, 1
        subu    $v0, $v0, $v1
        sll     $v0, $v0, 3
        addu    $v0, $s1, $v0
        ld      $v0, 8($v0)
        AD      $v0, 0x07
        ori     $v0, $zero, 0x61
        AD      $v0, 0x15
        ori     $v0, $zero, 0x80
        dsll32  $v0, $v0, 0
        ori     $v0, $v0, 0x44
        AD      $v0, 0x43
        ori     $v0, $zero, 0x356
        AD      $v0, 0x00
        CLOSE_GIF
        # the sprite at T
        lw      $a2, 4($s0)
        lui     $v1, 4
        ori     $v1, $v1, 0x3431
        sd      $v1, 8($a2)
        lwu     $v0, 96($sp)
        dsll    $t0, $v0, 16
        lwu     $v0, 88($sp)
        dsll    $v0, $v0, 8
        or      $t0, $t0, $v0
        dsll32  $v1, $s7, 0
        dsrl32  $v1, $v1, 0
        dsll    $v1, $v1, 24
        or      $v1, $v1, $t0
        lwu     $v0, 80($sp)
        or      $v1, $v1, $v0
        sd      $v1, 16($a2)
        lui     $a0, 8
        ori     $a0, $a0, 8
        sd      $a0, 24($a2)
        dsll32  $t2, $fp, 0
        dsll32  $a0, $s5, 0
        dsrl    $a0, $a0, 16
        or      $a0, $a0, $t2
        dsll32  $v0, $s4, 0
        dsrl32  $v0, $v0, 0
        or      $a0, $a0, $v0
        sd      $a0, 32($a2)
        sll     $a3, $s3, 4
        addiu   $a3, $a3, -8
        andi    $a3, $a3, 0xffff
        dsll    $v0, $a3, 16
        or      $a3, $a3, $v0
        sd      $a3, 40($a2)
        sll     $v0, $s6, 4
        addu    $t3, $s5, $v0
        dsll32  $t3, $t3, 0
        dsrl    $t3, $t3, 16
        addu    $a1, $s4, $v0
        dsll32  $a1, $a1, 0
        dsrl32  $a1, $a1, 0
        or      $a1, $a1, $t3
        or      $a1, $a1, $t2
        sd      $a1, 48($a2)
        # T is the open GIF tag (REGLIST, NREG 5, NLOOP 1), count 0
        sw      $a2, 32($s0)
        lui     $v0, 0x5400
        dsll32  $v0, $v0, 0
        ori     $v0, $v0, 1
        sd      $v0, 40($s0)
        sw      $zero, 48($s0)
        addiu   $v0, $a2, 64
        sw      $v0, 4($s0)
        lw      $t1, 12($s0)
        addiu   $t1, $t1, 4
        sw      $t1, 12($s0)
        addiu   $t4, $s0, 12
        # the advance: (width x size) / side
        lh      $v0, 0($s2)
        mult    $v0, $v0, $s6
        div     $zero, $v0, $s3
        mflo    $v0
        addiu   $v0, $v0, 1
        sll     $v0, $v0, 4
        addu    $v0, $v0, $s4
        b       restore
        nop
nothing:
        or      $v0, $zero, $zero
        addiu   $a0, $zero, -1
        addiu   $a1, $zero, -1
restore:
        ld      $s0, 0($sp)
        ld      $s1, 8($sp)
        ld      $s2, 16($sp)
        ld      $s3, 24($sp)
        ld      $s4, 32($sp)
        ld      $s5, 40($sp)
        ld      $s6, 48($sp)
        ld      $s7, 56($sp)
        ld      $fp, 64($sp)
        ld      $ra, 72($sp)
        .org    0x1c638c - 0x1c5ea0
        jr      $ra
        addiu   $sp, $sp, 80
        .size glyph, . - glyph
