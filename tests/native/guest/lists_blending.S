# The two blending functions (0x1b8138 and 0x1b8600), written from their
# steps: packet 1 with the fixed ALPHA_1 and TEST_1 chained from the first
# list's end tag, packet 2 with the caller's values chained from the second
# list's, and the structure's fields and packet builder left after them.
# t6 holds the structure's high half (0x450000), v1 the packet cursor P.
        .set noreorder
        .set noat
        .set gp=64

# A packet's DMA tag at \off(v1): the low word's bits 16-25 kept, QWC 3 and
# ID cnt; its VIF codes NOP and DIRECT 3, the GIF tag and the A+D
# descriptor (t4 = 0x1000000000000000, t5 = 14).
        .macro PACKET_HEAD off
        lw      $a1, \off($v1)
        lui     $a3, 0x03ff
        and     $a1, $a1, $a3
        lui     $a3, 0x1000
        ori     $a3, $a3, 3
        or      $a1, $a1, $a3
        sw      $a1, \off($v1)
        sw      $zero, \off+8($v1)
        lui     $a1, 0x5000
        ori     $a1, $a1, 3
        sw      $a1, \off+12($v1)
        ori     $a1, $t4, 0x8002
        sd      $a1, \off+16($v1)
        sd      $t5, \off+24($v1)
        .endm

# The end tag whose address is at \at(t6): a next tag to v1 + \add
# (t1 = 0x20000000).
        .macro END_TAG at, add
        lw      $a1, \at($t6)
        addiu   $a2, $v1, \add
        lui     $a3, 0x0fff
        ori     $a3, $a3, 0xffff
        and     $a2, $a2, $a3
        dsll32  $a2, $a2, 0
        or      $a2, $a2, $t1
        sd      $a2, 0($a1)
        sd      $zero, 8($a1)
        .endm

# Both packets, both end tags and the structure's fields; the second TEST_1
# in t2, the second ALPHA_1's address in a0. Ends with v0 = S + 752,
# a0 = P + 160, a2 = P + 144, t3 = S + 764.
        .macro APPEND
        lui     $t6, 0x45
        lw      $v1, 0x7514($t6)
        lui     $t4, 0x1000
        dsll32  $t4, $t4, 0
        ori     $t5, $zero, 14
        lui     $t1, 0x2000
        PACKET_HEAD 0
        ori     $a1, $zero, 0x80
        dsll32  $a1, $a1, 0
        ori     $a1, $a1, 0x64
        sd      $a1, 32($v1)
        ori     $a1, $zero, 0x42
        sd      $a1, 40($v1)
        lui     $a1, 5
        ori     $a1, $a1, 0x8b
        sd      $a1, 48($v1)
        ori     $a1, $zero, 0x47
        sd      $a1, 56($v1)
        END_TAG 0x7560, 0
        PACKET_HEAD 80
        ld      $a1, 0($a0)
        sd      $a1, 112($v1)
        ori     $a1, $zero, 0x42
        sd      $a1, 120($v1)
        sd      $t2, 128($v1)
        ori     $a1, $zero, 0x47
        sd      $a1, 136($v1)
        addiu   $t0, $t6, 0x7578
        END_TAG 0x7578, 80
        addiu   $a2, $v1, 64
        sw      $a2, 0x7560($t6)
        addiu   $a2, $v1, 144
        sw      $a2, 0($t0)
        addiu   $a0, $v1, 160
        sw      $a0, 0x7514($t6)
        addiu   $v0, $t6, 0x7800
        addiu   $a1, $v1, 80
        sw      $a1, 0($v0)
        addiu   $a1, $v0, 4
        sw      $a0, 0($a1)
        sw      $a2, 8($v0)
        addiu   $t3, $v0, 12
        addiu   $a3, $zero, -1
        sw      $a3, 0($t3)
        ori     $a3, $zero, 1
        sw      $a3, 16($v0)
        sw      $zero, 32($v0)
        sd      $zero, 40($v0)
        sw      $zero, 48($v0)
        addiu   $v1, $v1, 144
        .endm

        .section .at_1b8138, "ax", @progbits
        .globl lists_blending
        .type lists_blending, @function
lists_blending:
        or      $t8, $a0, $zero
        lui     $t7, 0x45
        lui     $t2, 5
        ori     $t2, $t2, 0x150b
        APPEND
        b       9f
        nop
        .org    0x1b85f8 - 0x1b8138
9:      jr      $ra
        addiu   $a3, $t3, 0
        .size lists_blending, . - lists_blending

        .section .at_1b8600, "ax", @progbits
        .globl lists_blending_test
        .type lists_blending_test, @function
lists_blending_test:
        addiu   $sp, $sp, -16
        sd      $s0, 0($sp)
        or      $t9, $a0, $zero
        lui     $t8, 0x45
        lui     $t2, 5
        beqz    $a1, 1f
        ori     $t2, $t2, 0x150b
        ld      $t2, 0($a1)
1:      APPEND
        or      $t7, $t4, $zero
        addiu   $a3, $v0, 48
        or      $t2, $v0, $zero
        b       9f
        nop
        .org    0x1b8acc - 0x1b8600
9:      jr      $ra
        addiu   $sp, $sp, 16
        .size lists_blending_test, . - lists_blending_test
