# A font's page sent (0x1c599c), written instruction by instruction from the
# page sender's steps: the transfer registers as A+D writes, the GIF tag
# closed, the page size divided by 16, then the image in pieces of at most
# 0x7fff quadwords; the loop is skipped at 0x1c5c68, its head is 0x1c5c70
# and its backward branch 0x1c5e90. The builder's fields stay in memory.
        .set noreorder
        .set noat
        .set gp=64

#include "builder.inc"

        .section .at_1c599c, "ax", @progbits
        .globl font_page
        .type font_page, @function
font_page:
        or      $t0, $a1, $zero
        or      $t4, $a0, $zero
        addiu   $t3, $a1, 12
        or      $t5, $a2, $zero
        # BITBLTBUF: destination block, width 1, PSMT4
        lwu     $v0, 24($t4)
        dsll32  $v0, $v0, 0
        lui     $v1, 0x1401
        dsll32  $v1, $v1, 0
        or      $v0, $v0, $v1
        AD      $v0, 0x50
        AD      $zero, 0x51
        lwu     $v0, 36($t4)
        dsll32  $v1, $v0, 0
        or      $v0, $v0, $v1
        AD      $v0, 0x52
        AD      $zero, 0x53
        # the page size b and n = b / 16
        lw      $a3, 0($t4)
        lw      $a3, 12($a3)
        bgez    $a3, 1f
        nop
        pcpyud  $v0, $v0, $a0
1:      addiu   $a0, $a3, 15
        slt     $v1, $a3, $zero
        or      $v0, $a3, $zero
        bgez    $a3, 2f
        nop
        or      $v0, $a0, $zero
2:      sra     $t2, $v0, 4
        # the GIF tag closed
        CLOSE_GIF
        addiu   $t1, $t0, 12
        .org    0x1c5c68 - 0x1c599c
        blez    $t2, 9f
        addiu   $a3, $t0, 12
        # a piece of w = min(n left, 0x7fff) quadwords
pieces:
        ori     $a3, $zero, 0x7fff
        slt     $v0, $t2, $a3
        beqz    $v0, 4f
        or      $t1, $a3, $zero
        por     $t1, $t2, $zero
4:      lw      $a1, 4($t0)
        lui     $v1, 0x0800
        dsll32  $v1, $v1, 0
        or      $v1, $v1, $t1
        sd      $v1, 0($a1)
        addiu   $a1, $a1, 16
        sw      $a1, 4($t0)
        lw      $v1, 0($t3)
        addiu   $v1, $v1, 1
        sw      $v1, 0($t3)
        # the open DMA tag ended
        addiu   $v0, $zero, -1
        beq     $v1, $v0, 5f
        nop
        lw      $a2, 8($t0)
        lw      $v0, 0($a2)
        lui     $a0, 0x03ff
        and     $v0, $v0, $a0
        andi    $a0, $v1, 0xffff
        or      $v0, $v0, $a0
        lw      $a0, 16($t0)
        sll     $a0, $a0, 28
        or      $v0, $v0, $a0
        sw      $v0, 0($a2)
        sw      $zero, 8($a2)
        beqz    $v1, 6f
        or      $v0, $zero, $zero
        lui     $v0, 0x5000
        or      $v0, $v0, $v1
6:      sw      $v0, 12($a2)
5:      # the ref tag of the piece's image
        lui     $v0, 0x3000
        or      $v0, $v0, $t1
        sw      $v0, 0($a1)
        lui     $a0, 0x0fff
        ori     $a0, $a0, 0xffff
        and     $v0, $t5, $a0
        sw      $v0, 4($a1)
        sw      $zero, 8($a1)
        lui     $v0, 0x5000
        or      $v0, $v0, $t1
        sw      $v0, 12($a1)
        # the next quadword is the open DMA tag (cnt, count 0)
        addiu   $v0, $a1, 16
        sw      $v0, 8($t0)
        ori     $v0, $zero, 1
        sw      $v0, 16($t0)
        sw      $zero, 0($t3)
        addiu   $v0, $a1, 32
        sw      $v0, 4($t0)
        sll     $a3, $t1, 4
        daddu   $t5, $t5, $a3
        subu    $t2, $t2, $t1
        addiu   $a2, $t0, 4
        addiu   $v1, $zero, -1
        .org    0x1c5e90 - 0x1c599c
        bgtz    $t2, pieces
        ori     $v0, $zero, 1
9:      jr      $ra
        nop
        .size font_page, . - font_page
