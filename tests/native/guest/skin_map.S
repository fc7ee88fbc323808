# Skin: position, colour, map (0x1aea74), written from its steps: the frame
# of 96 bytes, the map's constants in f0 to f2 and in VU0's quadword 255,
# the upload of the microprogram through the chain at 0x615580, the group
# loop (head 0x1aeba0, back edge 0x1aef48) with the group's matrices in
# vf13 to vf28, the batch loop (head 0x1aecd4, back edge 0x1aef14) with
# its chain, the previous batch's results moved out through the
# scratchpad and the microprogram started with VCALLMS, and the last
# batch's results moved at the end (return at 0x1af038). The DMA channels
# are started by their CHCR stores; a channel's busy bit is cleared by a
# read, a set and a flip of bit 8. Registers at the loop heads: t2 = n,
# t3 vertices left in the group, t4 = 3n (-1 before the first batch),
# a1 = 6n, a3 = 4n, a2, v1, a0 the positions, normals and weights, t5
# groups left, t8 the output offset in quadwords, t9 the squared-light
# flag, t1 the chain, t6 its third tag through the uncached window, t7
# and s0 the entry a2 and a1, s1 0x610000, s2 and s3 F+16 and F+32.
        .set noreorder
        .set noat
        .set gp=64


# Bit 8 of the register at \base + \off cleared (\t a temporary).
        .macro  IDLE base, off, t
        lw      \t, \off(\base)
        ori     \t, \t, 0x100
        xori    \t, \t, 0x100
        sw      \t, \off(\base)
        .endm

# Bone \k's index stored in the frame and its matrix into vf(13 + 4k)...
        .macro  BONE k, v0, v1, v2, v3
        lb      $t0, 4+\k($v0)
        sw      $t0, 0x30+4*\k($sp)
        sll     $t0, $t0, 6
        addu    $t0, $t0, $t7
        lqc2    \v0, 0($t0)
        lqc2    \v1, 16($t0)
        lqc2    \v2, 32($t0)
        lqc2    \v3, 48($t0)
        .endm

        .section .at_1aea74, "ax", @progbits
        .globl skin_map
        .type skin_map, @function
skin_map:
        addiu   $sp, $sp, -96
        sd      $s0, 0x40($sp)
        sd      $s1, 0x48($sp)
        sd      $s2, 0x50($sp)
        sd      $s3, 0x58($sp)
        sd      $zero, 0x10($sp)
        sd      $zero, 0x20($sp)
        or      $s0, $a1, $zero
        or      $t7, $a2, $zero
        # The map's constants.
        lui     $at, 0x3f80
        mtc1    $at, $f1
        lui     $at, 0x3f00
        mtc1    $at, $f0
        lwc1    $f2, -26148($gp)
        lui     $v0, 0x1100
        swc1    $f1, 0x4ff0($v0)
        swc1    $f2, 0x4ff4($v0)
        swc1    $f0, 0x4ff8($v0)
        # The part: the squared-light flag and the stream.
        lw      $v0, 4($a0)
        lw      $t9, 8($v0)
        andi    $t9, $t9, 0x40
        srl     $t9, $t9, 6
        lw      $v0, 36($a0)
        lw      $t5, 0($v0)
        addiu   $v0, $v0, 4
        sw      $v0, 0($sp)
        sw      $v0, 4($sp)
        or      $a0, $v0, $zero
        # The upload: a next tag to the packet, the chain started.
        lui     $s1, 0x61
        ori     $t1, $s1, 0x5580
        lui     $t6, 0x2061
        ori     $t6, $t6, 0x55a0
        lw      $v1, 0($t1)
        lui     $v0, 0x03ff
        and     $v1, $v1, $v0
        lui     $v0, 0x2000
        or      $v1, $v1, $v0
        sw      $v1, 0($t1)
        lui     $v0, 0x41
        ori     $v0, $v0, 0x9b00
        sw      $v0, 4($t1)
        sd      $zero, 8($t1)
        lui     $v1, 0x1000
        ori     $v1, $v1, 0x8000
        sw      $zero, 0x20($v1)
        sw      $t1, 0x30($v1)
        ori     $v0, $zero, 0x145
        sw      $v0, 0($v1)
        IDLE    $v1, 0, $v0
        addiu   $s2, $sp, 16
        addiu   $s3, $sp, 32
        or      $t8, $zero, $zero
        addiu   $t4, $zero, -1
        or      $t0, $zero, $zero

        .org    0x1aeba0 - 0x1aea74
        # A group: its header at the next 16-byte boundary.
group:
        addiu   $v0, $a0, 15
        srl     $v0, $v0, 4
        sll     $v0, $v0, 4
        lw      $t3, 0($v0)
        BONE    0, $vf13, $vf14, $vf15, $vf16
        BONE    1, $vf17, $vf18, $vf19, $vf20
        BONE    2, $vf21, $vf22, $vf23, $vf24
        BONE    3, $vf25, $vf26, $vf27, $vf28
        ctc2    $t9, $vi8
        addiu   $a2, $v0, 16
        sll     $a1, $t3, 1
        addu    $a1, $a1, $t3
        sll     $a1, $a1, 1
        addu    $v1, $a2, $a1
        addiu   $v1, $v1, 15
        srl     $v1, $v1, 4
        sll     $v1, $v1, 4
        addu    $a0, $v1, $a1
        addiu   $a0, $a0, 15
        srl     $a0, $a0, 4
        sll     $a0, $a0, 4
        sw      $a2, 4($sp)
        sw      $a2, 0x20($sp)
        sw      $v1, 0x24($sp)
        sw      $v1, 0x10($sp)
        sw      $a0, 0x14($sp)
        or      $t0, $zero, $zero

        .org    0x1aecd4 - 0x1aea74
        # A batch of at most 40: the last takes t3 whole.
batch:
        slti    $v0, $t3, 41
        beqz    $v0, 1f
        ori     $t2, $zero, 40
        por     $t2, $t3, $zero
1:      subu    $t3, $t3, $t2
        # Its chain: positions and normals by REF, weights by REFE.
        addiu   $v0, $t2, 7
        srl     $v0, $v0, 3
        sll     $v0, $v0, 3
        sll     $a1, $v0, 1
        addu    $a1, $a1, $v0
        srl     $a1, $a1, 3
        lui     $a3, 0x3000
        or      $a3, $a3, $a1
        sw      $a3, 0($t1)
        sw      $a2, 4($t1)
        sw      $zero, 8($t1)
        sw      $a3, 16($t1)
        sw      $v1, 20($t1)
        sw      $zero, 24($t1)
        sll     $a3, $v0, 16
        lui     $t0, 0x7900
        or      $a3, $a3, $t0
        ori     $a3, $a3, 0x0e
        sw      $a3, 12($t1)
        addiu   $a3, $a3, 0x28
        sw      $a3, 28($t1)
        srl     $a1, $v0, 2
        sw      $a1, 0($t6)
        sw      $a0, 4($t6)
        sw      $zero, 8($t6)
        sll     $a3, $v0, 16
        lui     $t0, 0x6e00
        or      $a3, $a3, $t0
        ori     $a3, $a3, 0x405e
        sw      $a3, 12($t6)
        lui     $v0, 0x1000
        ori     $v0, $v0, 0x8000
        sw      $zero, 0x20($v0)
        sw      $t1, 0x30($v0)
        ori     $t0, $zero, 0x145
        sw      $t0, 0($v0)
        ctc2    $t2, $vi1
        lui     $v0, 0x1000
        ori     $v0, $v0, 0xd000
        IDLE    $v0, 0, $t0
        # The previous batch's results: VU0 to the scratchpad, then to
        # their place.
        bltz    $t4, 2f
        nop
        lui     $v0, 0x1100
        ori     $v0, $v0, 0x4860
        lui     $t0, 0x1000
        ori     $t0, $t0, 0xd400
        sw      $v0, 0x10($t0)
        sw      $t4, 0x20($t0)
        sw      $zero, 0x80($t0)
        ori     $v0, $zero, 0x101
        sw      $v0, 0($t0)
        IDLE    $t0, 0, $v0
        sll     $v0, $t8, 4
        addu    $v0, $v0, $s0
        lui     $t0, 0x1000
        ori     $t0, $t0, 0xd000
        sw      $v0, 0x10($t0)
        sw      $t4, 0x20($t0)
        sw      $zero, 0x80($t0)
        ori     $v0, $zero, 0x101
        sw      $v0, 0($t0)
2:      lui     $v0, 0x1000
        ori     $v0, $v0, 0x8000
        IDLE    $v0, 0, $t0
        vcallms 0
        bltz    $t4, 3f
        nop
        addu    $t8, $t8, $t4
3:      sll     $a1, $t2, 1
        addu    $a1, $a1, $t2
        sll     $a1, $a1, 1
        sll     $a3, $t2, 2
        addu    $a2, $a2, $a1
        addu    $v1, $v1, $a1
        addu    $a0, $a0, $a3
        sw      $v1, 0x24($sp)
        sw      $a2, 4($sp)
        sw      $a0, 0x14($sp)
        sll     $t4, $t2, 1
        addu    $t4, $t4, $t2
        or      $t0, $zero, $zero

        .org    0x1aef14 - 0x1aea74
        bgtz    $t3, batch
        or      $v0, $t4, $zero
        # The group done.
        sw      $a0, 0($sp)
        sw      $a0, 4($sp)
        addiu   $t5, $t5, -1

        .org    0x1aef48 - 0x1aea74
        bnez    $t5, group
        or      $v0, $a0, $zero
        # The last batch's results.
        lui     $a1, 0x1000
        ori     $a1, $a1, 0xd000
        IDLE    $a1, 0, $v0
        lui     $v0, 0x1100
        ori     $v0, $v0, 0x4860
        lui     $a0, 0x1000
        ori     $a0, $a0, 0xd400
        sw      $v0, 0x10($a0)
        sw      $t4, 0x20($a0)
        sw      $zero, 0x80($a0)
        ori     $a3, $zero, 0x101
        sw      $a3, 0($a0)
        IDLE    $a0, 0, $v0
        sll     $a2, $t8, 4
        addu    $a2, $a2, $s0
        lui     $v1, 0x1000
        ori     $v1, $v1, 0xd010
        lui     $a0, 0x1000
        ori     $a0, $a0, 0xd080
        sw      $a2, 0($v1)
        sw      $t4, 0x10($v1)
        sw      $zero, 0($a0)
        sw      $a3, 0($a1)
        IDLE    $a1, 0, $v0
        or      $v0, $zero, $zero
        ld      $s0, 0x40($sp)
        ld      $s1, 0x48($sp)
        ld      $s2, 0x50($sp)
        ld      $s3, 0x58($sp)

        .org    0x1af038 - 0x1aea74
        jr      $ra
        addiu   $sp, $sp, 96
        .size skin_map, . - skin_map
