# A texture sent to a place (0x1c7b4c), written instruction by instruction
# from its steps, with the game's image-slot (0x1c72cc), image-record
# (0x1c72ac), palette-slot (0x1c7314) and palette-record (0x1c72fc)
# functions at their addresses. The record functions stand for the game's:
# the image record hands back the texture's entry (and 40 x i in v1, the
# table's texture offset in a0), the palette record the palette's entry.
# The builder's fields stay in memory, reached through s0 and the field
# pointers s1 and s2.
        .set noreorder
        .set noat
        .set gp=64

# A+D BITBLTBUF of the value in v1 with its destination block patched from
# \place; \wp and \count point at the builder's write pointer and DMA count.
# v0 ends with the A+D quadword's address.
        .macro BITBLT place, wp, count
        lw      $v0, 48($s0)
        bnez    $v0, 1f
        nop
        lw      $a1, 32($s0)
        beqz    $a1, 2f
        nop
        ld      $v0, 40($s0)
        sd      $v0, 0($a1)
2:      lw      $a1, 0(\wp)
        sw      $a1, 32($s0)
        lui     $v0, 0x1000
        dsll32  $v0, $v0, 0
        sd      $v0, 40($s0)
        ori     $v0, $zero, 14
        sd      $v0, 8($a1)
        addiu   $a1, $a1, 16
        sw      $a1, 0(\wp)
        lw      $v0, 0(\count)
        addiu   $v0, $v0, 1
        sw      $v0, 0(\count)
1:      lw      $a1, 0(\wp)
        sd      $v1, 0($a1)
        ori     $v0, $zero, 0x50
        sd      $v0, 8($a1)
        sh      \place, 4($a1)
        addiu   $v0, $a1, 16
        sw      $v0, 0(\wp)
        lw      $v0, 48($s0)
        addiu   $v0, $v0, 1
        sw      $v0, 48($s0)
        lw      $v0, 0(\count)
        addiu   $v0, $v0, 1
        sw      $v0, 0(\count)
        or      $v0, $a1, $zero
        .endm

# The open DMA tag ended with the count in v1 (temporaries v0, a1, a2).
        .macro END_DMA
        lw      $a2, 8($s0)
        lw      $v0, 0($a2)
        lui     $a1, 0x03ff
        and     $v0, $v0, $a1
        andi    $a1, $v1, 0xffff
        or      $v0, $v0, $a1
        lw      $a1, 16($s0)
        sll     $a1, $a1, 28
        or      $v0, $v0, $a1
        sw      $v0, 0($a2)
        sw      $zero, 8($a2)
        beqz    $v1, 3f
        or      $v0, $zero, $zero
        lui     $v0, 0x5000
        or      $v0, $v0, $v1
3:      sw      $v0, 12($a2)
        .endm

# A DMA call of the chain at \chain: the GIF tag closed, the open DMA tag
# ended and a new one taken when a packet is open, the call tag ended, and
# a cnt tag opened after it.
        .macro CALL_APPEND chain, wp, count
        lw      $a1, 32($s0)
        beqz    $a1, 4f
        nop
        ld      $v0, 40($s0)
        lw      $v1, 48($s0)
        or      $v0, $v0, $v1
        sd      $v0, 0($a1)
4:      sw      $zero, 32($s0)
        sw      $zero, 48($s0)
        sd      $zero, 40($s0)
        lw      $v1, 0(\count)
        addiu   $v0, $zero, -1
        beq     $v1, $v0, 5f
        nop
        END_DMA
        lw      $v0, 0(\wp)
        sw      $v0, 8($s0)
        addiu   $v0, $v0, 16
        sw      $v0, 0(\wp)
5:      ori     $v0, $zero, 5
        sw      $v0, 16($s0)
        sw      $zero, 0(\count)
        lw      $a2, 8($s0)
        lui     $v0, 0x0fff
        ori     $v0, $v0, 0xffff
        and     $v0, \chain, $v0
        sw      $v0, 4($a2)
        or      $v1, $zero, $zero
        END_DMA
        lw      $v0, 0(\wp)
        sw      $v0, 8($s0)
        addiu   $v0, $v0, 16
        sw      $v0, 0(\wp)
        ori     $v0, $zero, 1
        sw      $v0, 16($s0)
        sw      $zero, 0(\count)
        .endm

        .section .at_1c72ac, "ax", @progbits
        .globl image_record
        .type image_record, @function
image_record:
        sll     $v1, $a1, 5
        sll     $v0, $a1, 3
        addu    $v1, $v1, $v0
        lw      $v0, 0($a0)
        lw      $a0, 16($v0)
        addu    $v0, $v0, $a0
        jr      $ra
        addu    $v0, $v0, $v1
        .size image_record, . - image_record

        .section .at_1c72cc, "ax", @progbits
        .globl image_slot
        .type image_slot, @function
image_slot:
        addiu   $sp, $sp, -16
        sd      $ra, 8($sp)
        sd      $s0, 0($sp)
        jal     0x1c72ac
        or      $s0, $a0, $zero
        ld      $ra, 8($sp)
        ld      $s0, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
        .size image_slot, . - image_slot

        .section .at_1c72fc, "ax", @progbits
        .globl palette_record
        .type palette_record, @function
palette_record:
        sll     $v1, $a1, 4
        lw      $v0, 0($a0)
        lw      $a0, 20($v0)
        addu    $v0, $v0, $a0
        jr      $ra
        addu    $v0, $v0, $v1
        .size palette_record, . - palette_record

        .section .at_1c7314, "ax", @progbits
        .globl palette_slot
        .type palette_slot, @function
palette_slot:
        addiu   $sp, $sp, -16
        sd      $ra, 8($sp)
        sd      $s0, 0($sp)
        jal     0x1c72fc
        or      $s0, $a0, $zero
        ld      $ra, 8($sp)
        ld      $s0, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
        .size palette_slot, . - palette_slot

        .section .at_1c7b4c, "ax", @progbits
        .globl texture_send
        .type texture_send, @function
texture_send:
        addiu   $sp, $sp, -96
        sw      $t1, 0($sp)
        sd      $s0, 16($sp)
        sd      $s1, 24($sp)
        sd      $s2, 32($sp)
        sd      $s3, 40($sp)
        sd      $s4, 48($sp)
        sd      $s5, 56($sp)
        sd      $s6, 64($sp)
        sd      $s7, 72($sp)
        sd      $fp, 80($sp)
        sd      $ra, 88($sp)
        or      $s0, $a1, $zero
        or      $s4, $a3, $zero
        or      $s6, $t0, $zero
        or      $s7, $a0, $zero
        or      $fp, $a2, $zero
        .org    0x1c7b90 - 0x1c7b4c
        jal     0x1c72cc
        or      $a1, $a2, $zero
        # the texture's upload U = C + [entry], the builder's field pointers
        lw      $v1, 0($v0)
        lw      $a0, 0($s7)
        addu    $s3, $a0, $v1
        addiu   $s1, $s0, 4
        addiu   $s2, $s0, 12
        addiu   $s5, $s0, 48
        ld      $v1, 32($s3)
        BITBLT  $s4, $s1, $s2
        ld      $v1, 32($s3)
        or      $a1, $fp, $zero
        .org    0x1c7c4c - 0x1c7b4c
        jal     0x1c72ac
        or      $a0, $s7, $zero
        # TEX0's TBP0 = the place, then the call of U + 48
        ld      $a1, 24($v0)
        dsrl    $a1, $a1, 14
        dsll    $a1, $a1, 14
        andi    $v1, $s4, 0x3fff
        or      $a1, $a1, $v1
        sd      $a1, 24($v0)
        addiu   $a3, $s3, 48
        CALL_APPEND $a3, $s1, $s2
        addiu   $v1, $zero, -1
        beq     $s6, $v1, tail_const
        addiu   $a2, $s0, 4
        ori     $v0, $zero, 1
        or      $a1, $fp, $zero
        .org    0x1c7f70 - 0x1c7b4c
        jal     0x1c72ac
        or      $a0, $s7, $zero
        lh      $a1, 4($v0)
        bltz    $a1, no_palette
        or      $v0, $t1, $zero
        jal     0x1c7314
        or      $a0, $s7, $zero
        # the palette's upload V = C + [its entry]; k = 1 from here on
        lw      $v1, 0($v0)
        lw      $a0, 0($s7)
        addu    $s3, $a0, $v1
        addiu   $s1, $s0, 12
        addiu   $s2, $s0, 4
        ld      $v1, 32($s3)
        BITBLT  $s6, $s2, $s1
        ld      $v1, 32($s3)
        or      $a1, $fp, $zero
        addiu   $a2, $s0, 4
        .org    0x1c8038 - 0x1c7b4c
        jal     0x1c72ac
        or      $a0, $s7, $zero
        # TEX0's CBP = the palette's place, then the call of V + 48
        ld      $a1, 24($v0)
        lui     $v1, 0x3fff
        dsll    $v1, $v1, 21
        nor     $v1, $v1, $zero
        and     $a1, $a1, $v1
        andi    $v1, $s6, 0x3fff
        dsll32  $v1, $v1, 5
        or      $a1, $a1, $v1
        sd      $a1, 24($v0)
        addiu   $a3, $s3, 48
        CALL_APPEND $a3, $s2, $s1
        addiu   $a2, $s0, 4
        addiu   $v1, $zero, -1
tail_const:
        bnez    $t1, store
        nop
        addiu   $a1, $zero, -1
        dsll32  $a1, $a1, 0
        lui     $v0, 0x03ff
        ori     $v0, $v0, 0xffff
        b       nothing_stored
        or      $a1, $a1, $v0
no_palette:
        bnez    $t1, store
        nop
nothing_stored:
        or      $v0, $zero, $zero
        or      $a0, $s7, $zero
        b       restore
        addiu   $a2, $s0, 4
store:
        or      $v0, $t1, $zero
        or      $a1, $fp, $zero
        addiu   $a2, $s0, 4
        .org    0x1c8374 - 0x1c7b4c
        jal     0x1c72ac
        or      $a0, $s7, $zero
        ld      $v0, 24($v0)
        sd      $v0, 0($t1)
        or      $v1, $t1, $zero
restore:
        ld      $s0, 16($sp)
        ld      $s1, 24($sp)
        ld      $s2, 32($sp)
        ld      $s3, 40($sp)
        ld      $s4, 48($sp)
        ld      $s5, 56($sp)
        ld      $s6, 64($sp)
        ld      $s7, 72($sp)
        ld      $fp, 80($sp)
        ld      $ra, 88($sp)
        jr      $ra
        addiu   $sp, $sp, 96
        .size texture_send, . - texture_send
