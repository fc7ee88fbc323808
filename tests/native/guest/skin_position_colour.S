# Skin: position, colour (0x1af040), written from its steps: the 96-byte
# frame, the upload of the microprogram through a NEXT tag to its packet,
# the group loop (head F+260, its backward branch F+1196) and the batch loop
# (head F+568, its backward branch F+1144), each batch's three-tag VIF0
# chain, the previous batch's results moved out through the scratchpad
# around the program's run, and the last batch's moved at the end (return
# F+1436). The DMA registers are written as the routine writes them, so the
# DMA controller and VIF0 do the transfers; CTC2 sets vi1 and vi8, VCALLMS
# runs the program, and VPU_STAT read through CFC2 stands for the wait on
# VU0 (BC2x is not translated). Each `.org` puts a loop head, a backward
# branch or the return at the routine's own offset (the assembler refuses
# when the code before it is too long).
#
# Registers across the loops: t1 the chain, t3 the vertices left in the
# group, t2 the batch's count h (t3 copied whole into it once a group's
# rest fits in one batch), t4 the previous batch's quadwords (0 before the
# first), t6 the matrix table, t7 the groups left, t8 the quadwords written,
# t9 the squared-light flag, s0 the results, a0, a2, a1 the next positions,
# normals and weights.
        .set noreorder
        .set noat
        .set gp=64

        # CHCR at \base: bit 8 (STR) cleared, through \tmp and \mask.
        .macro  clear_str base, tmp, mask
        lw      \tmp, 0(\base)
        addiu   \mask, $zero, -257
        and     \tmp, \tmp, \mask
        sw      \tmp, 0(\base)
        .endm

        .section .at_1af040, "ax", @progbits
        .globl skin_position_colour
        .type skin_position_colour, @function
skin_position_colour:
        addiu   $sp, $sp, -96
        sd      $s0, 64($sp)
        sd      $s1, 72($sp)
        sd      $s2, 80($sp)
        sd      $s3, 88($sp)
        or      $s0, $a1, $zero
        or      $t6, $a2, $zero
        addiu   $s1, $sp, 16
        addiu   $s2, $sp, 32
        sd      $zero, 16($sp)
        sd      $zero, 32($sp)
        lui     $s3, 0x61
        ori     $t1, $s3, 0x5980
        lui     $t5, 0x2061
        ori     $t5, $t5, 0x59a0
        lw      $t9, 4($a0)             # the squared-light flag
        lw      $t9, 8($t9)
        andi    $t9, $t9, 0x40
        srl     $t9, $t9, 6
        lw      $v0, 36($a0)            # the stream
        lw      $t7, 0($v0)             # its groups
        # The upload: a NEXT tag of no data to the packet.
        lw      $t2, 0($t1)
        lui     $t3, 0x3ff
        and     $t2, $t2, $t3
        lui     $t3, 0x2000
        or      $t2, $t2, $t3
        sw      $t2, 0($t1)
        lui     $t2, 0x41
        ori     $t2, $t2, 0x9400
        sw      $t2, 4($t1)
        sd      $zero, 8($t1)
        lui     $v1, 0x1000
        ori     $v1, $v1, 0x8000        # D0
        sw      $zero, 0x20($v1)
        sw      $t1, 0x30($v1)
        addiu   $t2, $zero, 0x145
        sw      $t2, 0($v1)
        addiu   $v0, $v0, 4
        sw      $v0, 0($sp)
        sw      $v0, 4($sp)
        clear_str $v1, $t2, $t3
        or      $t4, $zero, $zero       # no batch before
        or      $t8, $zero, $zero

        .org    260
1:      addiu   $v0, $v0, 15            # the group loop
        addiu   $t2, $zero, -16
        and     $v0, $v0, $t2           # the group's header
        lw      $t3, 0($v0)
        lb      $a0, 4($v0)
        sw      $a0, 48($sp)
        sll     $a0, $a0, 6
        addu    $a0, $t6, $a0
        lqc2    $vf13, 0($a0)
        lqc2    $vf14, 16($a0)
        lqc2    $vf15, 32($a0)
        lqc2    $vf16, 48($a0)
        lb      $a0, 5($v0)
        sw      $a0, 52($sp)
        sll     $a0, $a0, 6
        addu    $a0, $t6, $a0
        lqc2    $vf17, 0($a0)
        lqc2    $vf18, 16($a0)
        lqc2    $vf19, 32($a0)
        lqc2    $vf20, 48($a0)
        lb      $a0, 6($v0)
        sw      $a0, 56($sp)
        sll     $a0, $a0, 6
        addu    $a0, $t6, $a0
        lqc2    $vf21, 0($a0)
        lqc2    $vf22, 16($a0)
        lqc2    $vf23, 32($a0)
        lqc2    $vf24, 48($a0)
        lb      $a0, 7($v0)
        sw      $a0, 60($sp)
        sll     $a0, $a0, 6
        addu    $a0, $t6, $a0
        lqc2    $vf25, 0($a0)
        lqc2    $vf26, 16($a0)
        lqc2    $vf27, 32($a0)
        lqc2    $vf28, 48($a0)
        ctc2    $t9, $vi8
        addiu   $a0, $v0, 16            # positions
        sll     $a3, $t3, 1
        addu    $a3, $a3, $t3
        sll     $a3, $a3, 1             # 6 n
        addu    $a2, $a0, $a3
        addiu   $a2, $a2, 15
        and     $a2, $a2, $t2           # normals
        addu    $a1, $a2, $a3
        addiu   $a1, $a1, 15
        and     $a1, $a1, $t2           # weights
        sw      $a0, 4($sp)
        sw      $a0, 32($sp)
        sw      $a2, 36($sp)
        sw      $a2, 16($sp)
        sw      $a1, 20($sp)

        .org    568
2:      slti    $v0, $t3, 49            # the batch loop
        beq     $v0, $zero, 3f
        addiu   $t2, $zero, 48
        por     $t2, $t3, $zero         # the group's rest fits
3:      subu    $t3, $t3, $t2
        addiu   $v0, $t2, 7
        andi    $v0, $v0, 0xf8          # c entries
        # The chain: REF positions, REF normals, REFE weights.
        srl     $v1, $v0, 3
        sll     $a3, $v1, 1
        addu    $v1, $v1, $a3           # 3 c / 8
        lui     $a3, 0x3000
        or      $a3, $a3, $v1
        sw      $a3, 0($t1)
        sw      $a0, 4($t1)
        sw      $zero, 8($t1)
        sw      $a3, 16($t1)
        sw      $a2, 20($t1)
        sw      $zero, 24($t1)
        srl     $a3, $v0, 2
        sw      $a3, 32($t1)
        sw      $a1, 36($t1)
        sw      $zero, 40($t1)
        sll     $v1, $v0, 16
        lui     $a3, 0x7900
        ori     $a3, $a3, 0x0e
        or      $a3, $a3, $v1
        sw      $a3, 12($t1)
        lui     $a3, 0x7900
        ori     $a3, $a3, 0x3e
        or      $a3, $a3, $v1
        sw      $a3, 28($t1)
        lui     $a3, 0x6e00
        ori     $a3, $a3, 0x406e
        or      $a3, $a3, $v1
        sw      $a3, 44($t1)
        lui     $v1, 0x1000
        ori     $v1, $v1, 0x8000        # D0
        sw      $zero, 0x20($v1)
        sw      $t1, 0x30($v1)
        addiu   $a3, $zero, 0x145
        sw      $a3, 0($v1)
        ctc2    $t2, $vi1
        lui     $v1, 0x1000
        ori     $v1, $v1, 0xd000        # D8
        clear_str $v1, $v0, $a3
        beq     $t4, $zero, 4f
        nop
        lui     $v1, 0x1000
        ori     $v1, $v1, 0xd400        # D9: the previous results to the scratchpad
        lui     $a3, 0x1100
        ori     $a3, $a3, 0x49e0
        sw      $a3, 0x10($v1)
        sw      $t4, 0x20($v1)
        sw      $zero, 0x80($v1)
        addiu   $a3, $zero, 0x101
        sw      $a3, 0($v1)
        clear_str $v1, $v0, $a3
4:      lui     $v1, 0x1000
        ori     $v1, $v1, 0x8000
        clear_str $v1, $v0, $a3
5:      cfc2    $t0, $vi29              # VU0 idle
        andi    $t0, $t0, 1
        bne     $t0, $zero, 5b
        nop
        vcallms 0
        beq     $t4, $zero, 6f
        nop
        sll     $v0, $t8, 4             # the previous results to main memory
        addu    $v0, $s0, $v0
        lui     $a3, 0x7fff
        ori     $a3, $a3, 0xfff0
        and     $v0, $v0, $a3
        lui     $v1, 0x1000
        ori     $v1, $v1, 0xd000        # D8
        sw      $v0, 0x10($v1)
        sw      $t4, 0x20($v1)
        sw      $zero, 0x80($v1)
        addiu   $a3, $zero, 0x101
        sw      $a3, 0($v1)
        addu    $t8, $t8, $t4
6:      sll     $a3, $t2, 1
        addu    $a3, $a3, $t2
        sll     $a3, $a3, 1             # 6 h
        addu    $a0, $a0, $a3
        addu    $a2, $a2, $a3
        sll     $v1, $t2, 2
        addu    $a1, $a1, $v1
        sw      $a0, 4($sp)
        sw      $a2, 36($sp)
        sw      $a1, 20($sp)
        sll     $t4, $t2, 1

        .org    1140
        or      $v0, $a3, $zero
        bne     $t3, $zero, 2b
        sll     $a3, $t2, 1
        sw      $a1, 0($sp)             # the group's end
        sw      $a1, 4($sp)
        addiu   $t7, $t7, -1

        .org    1196
        bne     $t7, $zero, 1b
        or      $v0, $a1, $zero
        # The last batch's results: to the scratchpad, then to main memory.
        lui     $a1, 0x1000
        ori     $a1, $a1, 0xd000        # D8 CHCR
        clear_str $a1, $v0, $a3
        lui     $v1, 0x1000
        ori     $v1, $v1, 0xd400        # D9
        lui     $a3, 0x1100
        ori     $a3, $a3, 0x49e0
        sw      $a3, 0x10($v1)
        sw      $t4, 0x20($v1)
        sw      $zero, 0x80($v1)
        addiu   $a3, $zero, 0x101
        sw      $a3, 0($v1)
        clear_str $v1, $v0, $a3
        addiu   $v1, $a1, 0x10          # D8 MADR
        addiu   $a0, $a1, 0x80          # D8 SADR
        sll     $a2, $t8, 4
        addu    $a2, $s0, $a2
        sw      $a2, 0($v1)
        sw      $t4, 0x10($v1)
        sw      $zero, 0($a0)
        addiu   $a3, $zero, 0x101
        sw      $a3, 0($a1)
        lw      $v0, 0($a1)
        addiu   $t0, $zero, -257
        and     $v0, $v0, $t0
        sw      $v0, 0($a1)
        or      $t0, $zero, $zero
        or      $v0, $zero, $zero
        ld      $s0, 64($sp)
        ld      $s1, 72($sp)
        ld      $s2, 80($sp)
        ld      $s3, 88($sp)

        .org    1436
        jr      $ra
        addiu   $sp, $sp, 96
        .size skin_position_colour, . - skin_position_colour
