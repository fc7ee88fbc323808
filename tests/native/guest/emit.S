# Emit: coloured, positioned strips (0x1af7c8), written from its steps, with
# the five routines it calls as our own at their addresses: material select
# (0x1c71d0: a0 = the material state record, a1 = M), image record (0x1c72ac:
# a0 = M, a1 = i; v0 = the i-th image record), image slot (0x1c72cc: v0 = the
# image's packet), palette record (0x1c72fc: a0 = M, a1 = i) and palette slot
# (0x1c7314: v0 = the palette's packet). The two slot routines keep ra, M
# and a1 in a 16-byte frame below the caller's.
#
# While the sections are emitted s0 holds the section record, s1 the packet
# buffer's write pointer, s2 the buffer, s3 the list position (0 before the
# first section), s4 the texture record M, s5 its image record, s6 the strip
# and s7 the strips left. The page-cache code keeps n in t0, the cache in t4,
# the pages in t8; the vertex loop the entry in t2, the strip's end in t3,
# the coordinates in t4, the vertices in t5 and the flag carry in t6.
# Every pc the function's steps name is placed with .org, which stops the
# assembler when the code before it is too long.
        .set noreorder
        .set noat
        .set gp=64

        .macro  PUT lo, hi
        sd      \lo, 0($s1)
        sd      \hi, 8($s1)
        addiu   $s1, $s1, 16
        .endm

# A cnt tag of \q quadwords with VIF NOP and DIRECT \q (a0, a1), and the A+D
# GIF tag of NLOOP \n (a2) with its descriptor 14 (a3).
        .macro  HEAD q, n
        lui     $a0, 0x1000
        ori     $a0, $a0, \q
        lui     $a1, 0x5000
        ori     $a1, $a1, \q
        dsll32  $a1, $a1, 0
        PUT     $a0, $a1
        lui     $a2, 0x1000
        dsll32  $a2, $a2, 0
        ori     $a2, $a2, \n
        ori     $a3, $zero, 14
        PUT     $a2, $a3
        .endm

# The buffer moved into the list by the scratchpad-to-memory channel; the
# other buffer next (t0 = the bytes moved, t1 = gp + 4 x the new toggle).
        .macro  FLUSH
        lui     $t9, 0x1001
        lw      $t0, -0x3000($t9)
        addiu   $t1, $zero, -257
        and     $t0, $t0, $t1
        sw      $t0, -0x3000($t9)
        lui     $t1, 0x0fff
        ori     $t1, $t1, 0xfff0
        and     $t1, $s3, $t1
        sw      $t1, -0x2ff0($t9)
        subu    $t0, $s1, $s2
        srl     $t1, $t0, 4
        sw      $t1, -0x2fe0($t9)
        sw      $s2, -0x2f80($t9)
        ori     $t1, $zero, 0x101
        sw      $t1, -0x3000($t9)
        addu    $s3, $s3, $t0
        lw      $t1, 68($sp)
        addiu   $t9, $zero, 1
        subu    $t1, $t9, $t1
        sw      $t1, 68($sp)
        sll     $t1, $t1, 2
        addu    $t1, $t1, $gp
        lw      $s2, -0x1918($t1)
        or      $s1, $s2, $zero
        .endm

# Lookup of number t0 in the page cache whose bitmap address is at \map($sp)
# (\bitmap bytes into it): t3 = its bit, t4 = the cache, t5 = the answer.
        .macro  LOOKUP map, bitmap, pages, miss, base
        lw      $t2, \map($sp)
        srl     $t3, $t0, 5
        sll     $t3, $t3, 2
        addu    $t3, $t3, $t2
        lw      $t3, 0($t3)
        srlv    $t3, $t3, $t0
        andi    $t3, $t3, 1
        addiu   $t4, $t2, -\bitmap
        beqz    $t3, 1f
        lw      $t5, \miss($t4)
        sll     $t6, $t0, 1
        addu    $t6, $t6, $t4
        lh      $t6, \pages($t6)
        lw      $t5, \base($t4)
        addu    $t5, $t5, $t6
1:      addiu   $t7, $zero, -1
        .endm

# The allocator's set-up for number t0 taking t8 slots: t1 = start, t2 =
# freed, t3 = k.
        .macro  ALLOC_START reset
        lw      $t1, 0($t4)
        addu    $t2, $t1, $t8
        slti    $t2, $t2, \reset
        bnez    $t2, 2f
        nop
        sw      $zero, 0($t4)
        or      $t1, $zero, $zero
2:      or      $t2, $zero, $zero
        or      $t3, $t1, $zero
        .endm

# One slot freed: its span added, its occupant's bit cleared; t9 = 1 while
# more are needed.
        .macro  ALLOC_STEP bitmap
        sll     $t5, $t3, 2
        addu    $t5, $t5, $t4
        lh      $t6, 4($t5)
        addu    $t2, $t2, $t6
        lh      $t7, 6($t5)
        addiu   $a2, $zero, -1
        beq     $t7, $a2, 3f
        addu    $t3, $t3, $t6
        srl     $a3, $t7, 5
        sll     $a3, $a3, 2
        addu    $a3, $a3, $t4
        lw      $v0, \bitmap($a3)
        addiu   $v1, $zero, 1
        sllv    $v1, $v1, $t7
        nor     $v1, $v1, $zero
        and     $v0, $v0, $v1
        sw      $v0, \bitmap($a3)
3:      slt     $t9, $t2, $t8
        .endm

# The slot at start given to n; t5 = the answer, t6 = the new cursor.
        .macro  ALLOC_PLACE bitmap, pages, base, wrap, by
        sll     $t5, $t1, 2
        addu    $t5, $t5, $t4
        addiu   $t6, $zero, -1
        sh      $t6, 6($t5)
        sh      $t2, 4($t5)
        slt     $t7, $t8, $t2
        beqz    $t7, 4f
        nop
        addu    $t7, $t1, $t8
        sll     $t7, $t7, 2
        addu    $t7, $t7, $t4
        sh      $t6, 6($t7)
        subu    $t9, $t2, $t8
        sh      $t9, 4($t7)
4:      sh      $t0, 6($t5)
        sh      $t8, 4($t5)
        sll     $t6, $t0, 1
        addu    $t6, $t6, $t4
        sh      $t1, \pages($t6)
        srl     $t6, $t0, 5
        sll     $t6, $t6, 2
        addu    $t6, $t6, $t4
        lw      $t7, \bitmap($t6)
        addiu   $t9, $zero, 1
        sllv    $t9, $t9, $t0
        or      $t7, $t7, $t9
        sw      $t7, \bitmap($t6)
        lw      $t5, \base($t4)
        addu    $t5, $t5, $t1
        addu    $t6, $t1, $t8
        slti    $t7, $t6, \wrap
        bnez    $t7, 5f
        nop
        addiu   $t6, $t6, -\by
5:      sw      $t6, 0($t4)
        .endm

# The texture's page (the answer at F + 0) in the TBP0 field of the frame's
# TEX0 (t7).
        .macro  TBP
        lw      $t6, 0($sp)
        sll     $t6, $t6, 5
        andi    $t6, $t6, 0x3fff
        ld      $t7, 32($sp)
        dsrl    $t7, $t7, 14
        dsll    $t7, $t7, 14
        or      $t7, $t7, $t6
        sd      $t7, 32($sp)
        .endm

# The upload of the packet at v0 with its destination base t6: a cnt tag
# of two quadwords, the packet's last 32 bytes and a call of its chain.
        .macro  UPLOAD
        lui     $a0, 0x1000
        ori     $a0, $a0, 2
        lui     $a1, 0x5000
        ori     $a1, $a1, 2
        dsll32  $a1, $a1, 0
        PUT     $a0, $a1
        lq      $a2, 16($v0)
        sq      $a2, 0($s1)
        lq      $a3, 32($v0)
        sq      $a3, 16($s1)
        sh      $t6, 20($s1)
        addiu   $s1, $s1, 32
        addiu   $a0, $v0, 48
        dsll32  $a0, $a0, 0
        lui     $a1, 0x5000
        or      $a0, $a0, $a1
        PUT     $a0, $zero
        .endm

        .section .at_1c71d0, "ax", @progbits
        .globl emit_material_select
        .type emit_material_select, @function
emit_material_select:
        sw      $a1, 0($a0)
        beqz    $a1, 1f
        or      $v0, $zero, $zero
        lw      $v0, 8($a1)
1:      sw      $v0, 4($a0)
        beqz    $a1, 2f
        or      $v1, $zero, $zero
        lw      $v1, 12($a1)
2:      jr      $ra
        sw      $v1, 8($a0)

        .section .at_1c72ac, "ax", @progbits
        .globl emit_image_record
        .type emit_image_record, @function
emit_image_record:
        lw      $v0, 16($a0)
        addu    $v0, $v0, $a0
        sll     $v1, $a1, 5
        addu    $v0, $v0, $v1
        sll     $v1, $a1, 3
        jr      $ra
        addu    $v0, $v0, $v1
        nop
        .globl emit_image_slot
        .type emit_image_slot, @function
emit_image_slot:
        addiu   $sp, $sp, -16
        sd      $ra, 0($sp)
        sw      $a0, 8($sp)
        jal     emit_image_record
        sw      $a1, 12($sp)
        lw      $a0, 8($sp)
        lw      $v1, 0($v0)
        addu    $v0, $a0, $v1
        ld      $ra, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
        nop
        .globl emit_palette_record
        .type emit_palette_record, @function
emit_palette_record:
        lw      $v0, 20($a0)
        addu    $v0, $v0, $a0
        sll     $v1, $a1, 4
        jr      $ra
        addu    $v0, $v0, $v1
        nop
        .globl emit_palette_slot
        .type emit_palette_slot, @function
emit_palette_slot:
        addiu   $sp, $sp, -16
        sd      $ra, 0($sp)
        sw      $a0, 8($sp)
        jal     emit_palette_record
        sw      $a1, 12($sp)
        lw      $a0, 8($sp)
        lw      $v1, 0($v0)
        addu    $v0, $a0, $v1
        ld      $ra, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16

        .section .at_1af7c8, "ax", @progbits
        .globl emit_colour_position
        .type emit_colour_position, @function
emit_colour_position:
        addiu   $sp, $sp, -176
        sd      $s0, 96($sp)
        sd      $s1, 104($sp)
        sd      $s2, 112($sp)
        sd      $s3, 120($sp)
        sd      $s4, 128($sp)
        sd      $s5, 136($sp)
        sd      $s6, 144($sp)
        sd      $s7, 152($sp)
        sd      $fp, 160($sp)
        sd      $ra, 168($sp)
        sd      $zero, 16($sp)
        sw      $a1, 40($sp)
        sw      $a2, 44($sp)
        sw      $a3, 48($sp)
        lw      $s0, 28($a0)
        lw      $t0, 0($s0)
        sw      $t0, 52($sp)
        addiu   $t1, $zero, -1
        sw      $t1, 64($sp)
        sw      $zero, 68($sp)
        lw      $t2, 44($a0)
        addiu   $t2, $t2, 4
        sw      $t2, 72($sp)
        sw      $zero, 76($sp)
        sd      $zero, 80($sp)
        addiu   $s0, $s0, 4
        lw      $s2, -0x1918($gp)
        or      $s1, $s2, $zero
        or      $s3, $zero, $zero
        .org    0x1af84c - 0x1af7c8
section:
        beqz    $s3, 1f
        nop
        # the previous section's list closed at the list position
        lui     $v0, 0x1000
        ori     $v0, $v0, 1
        sd      $v0, 0($s3)
        lui     $v1, 0x5000
        ori     $v1, $v1, 1
        dsll32  $v1, $v1, 0
        sd      $v1, 8($s3)
        ori     $a0, $zero, 0x8000
        sd      $a0, 16($s3)
        lui     $a2, 0x45
        ori     $a2, $a2, 0x7510
        lw      $a1, 76($sp)
        sll     $a1, $a1, 2
        addu    $a1, $a1, $a2
        addiu   $a1, $a1, 8
        lw      $v0, 0($a1)
        lw      $a0, 4($a2)
        lui     $v1, 0x0fff
        ori     $v1, $v1, 0xffff
        and     $a0, $a0, $v1
        dsll32  $a0, $a0, 0
        lui     $a3, 0x2000
        or      $a0, $a0, $a3
        sd      $a0, 0($v0)
        sd      $zero, 8($v0)
        addiu   $v1, $s3, 32
        sw      $v1, 0($a1)
        addiu   $a0, $s3, 48
        sw      $a0, 4($a2)
1:      # the section's list, caches and state packet
        lhu     $t0, 0($s0)
        andi    $t0, $t0, 7
        lw      $t1, -0x1930($gp)
        lhu     $t2, 4($s0)
        sw      $t2, 56($sp)
        lhu     $t2, 14($s0)
        sw      $t2, 60($sp)
        addiu   $t3, $zero, 128
        bnez    $t0, 2f
        nop
        bne     $t1, $t3, 2f
        nop
        lw      $t4, -0x1960($gp)
        lw      $t5, -0x1958($gp)
        b       3f
        lw      $t6, -0x1954($gp)
2:      lw      $t4, -0x195c($gp)
        lw      $t5, -0x1950($gp)
        lw      $t6, -0x194c($gp)
3:      sw      $t4, 76($sp)
        addiu   $t5, $t5, 4336
        sw      $t5, 88($sp)
        addiu   $t6, $t6, 4240
        sw      $t6, 92($sp)
        lui     $t7, 0x45
        lw      $t7, 0x7514($t7)
        lui     $t8, 0x2000
        or      $s3, $t7, $t8
        bnez    $t0, 4f
        nop
        bne     $t1, $t3, 5f
        nop
        HEAD    2, 1
        lui     $v0, 5
        ori     $v0, $v0, 0xd
        ori     $v1, $zero, 0x48
        PUT     $v0, $v1
        b       6f
        lui     $t2, 0x319e
4:      HEAD    3, 2
        bne     $t1, $t3, 7f
        ori     $v0, $zero, 0x44
        b       8f
        nop
7:      ld      $v0, -0x1920($gp)
8:      ori     $v1, $zero, 0x43
        PUT     $v0, $v1
        lui     $v0, 5
        ori     $v0, $v0, 0x340d
        ori     $v1, $zero, 0x48
        PUT     $v0, $v1
        b       6f
        lui     $t2, 0x31be
5:      HEAD    3, 2
        ld      $v0, -0x1928($gp)
        ori     $v1, $zero, 0x48
        PUT     $v0, $v1
        ld      $v0, -0x1920($gp)
        ori     $v1, $zero, 0x43
        PUT     $v0, $v1
        lui     $t2, 0x31be
6:      ori     $t2, $t2, 0x4000
        dsll32  $t2, $t2, 0
        ori     $t2, $t2, 0x8000
        sd      $t2, 80($sp)
        # a new material: its state and its image's TEX0
        lhu     $t0, 12($s0)
        lw      $t1, 64($sp)
        beq     $t0, $t1, 9f
        nop
        lw      $t1, 44($sp)
        lw      $t1, 0($t1)
        lw      $t3, 20($t1)
        addu    $t3, $t3, $t1
        sll     $t9, $t0, 4
        addu    $t3, $t3, $t9
        lw      $s4, 0($t3)
        sw      $t0, 64($sp)
        addiu   $a0, $sp, 16
        .org    0x1afc3c - 0x1af7c8
        jal     emit_material_select
        or      $a1, $s4, $zero
        .org    0x1afc44 - 0x1af7c8
        or      $a0, $s4, $zero
        .org    0x1afc48 - 0x1af7c8
        jal     emit_image_record
        or      $a1, $zero, $zero
        .org    0x1afc50 - 0x1af7c8
        or      $s5, $v0, $zero
        ld      $t0, 24($v0)
        sd      $t0, 32($sp)
9:      # the texture made resident
        lhu     $t0, 12($s0)
        lw      $t1, 48($sp)
        addu    $t0, $t0, $t1
        LOOKUP  88, 4336, 240, 4596, 4600
        beq     $t5, $t7, 15f
        nop
        sw      $t5, 0($sp)
        TBP
        b       16f
        nop
15:     or      $a0, $s4, $zero
        .org    0x1afd10 - 0x1af7c8
        jal     emit_image_record
        or      $a1, $zero, $zero
        .org    0x1afd18 - 0x1af7c8
        lhu     $t8, 10($v0)
        bnez    $t3, 12f
        nop
        ALLOC_START 60
        beqz    $t8, 11f
        nop
        .org    0x1afd7c - 0x1af7c8
13:     ALLOC_STEP 4336
        .org    0x1afddc - 0x1af7c8
        bnez    $t9, 13b
        sll     $t5, $t3, 2
11:     ALLOC_PLACE 4336, 240, 4600, 59, 59
12:     sw      $t5, 0($sp)
        TBP
        or      $a0, $s4, $zero
        .org    0x1afecc - 0x1af7c8
        jal     emit_image_slot
        or      $a1, $zero, $zero
        .org    0x1afed4 - 0x1af7c8
        lw      $t6, 0($sp)
        sll     $t6, $t6, 5
        UPLOAD
16:
        # the palette made resident
        lw      $t0, 60($sp)
        lw      $t1, 48($sp)
        addu    $t0, $t0, $t1
        LOOKUP  92, 4240, 132, 4500, 4504
        bne     $t5, $t7, 20f
        nop
        addiu   $t8, $zero, 1
        bnez    $t3, 22f
        nop
        ALLOC_START 33
        beqz    $t8, 21f
        nop
        .org    0x1affc8 - 0x1af7c8
23:     ALLOC_STEP 4240
        .org    0x1b0028 - 0x1af7c8
        bnez    $t9, 23b
        sll     $t5, $t3, 2
21:     ALLOC_PLACE 4240, 132, 4504, 32, 31
22:     sw      $t5, 4($sp)
        or      $a0, $s4, $zero
        .org    0x1b010c - 0x1af7c8
        jal     emit_palette_slot
        lw      $a1, 60($sp)
        .org    0x1b0114 - 0x1af7c8
        lw      $t6, 4($sp)
        sll     $t6, $t6, 2
        UPLOAD
        b       24f
        nop
20:     sw      $t5, 4($sp)
24:     lw      $t6, 4($sp)
        sll     $t6, $t6, 2
        andi    $t6, $t6, 0x3fff
        ld      $t7, 32($sp)
        ori     $t9, $zero, 0x3fff
        dsll32  $t9, $t9, 5
        nor     $t9, $t9, $zero
        and     $t7, $t7, $t9
        dsll32  $t6, $t6, 5
        or      $t7, $t7, $t6
        sd      $t7, 32($sp)
        # the texture packet, the strips' cnt tag and the strip template
        HEAD    3, 2
        ori     $v1, $zero, 0x3f
        sd      $v1, 8($s1)
        addiu   $s1, $s1, 16
        ori     $v1, $zero, 7
        PUT     $t7, $v1
        lhu     $v0, 4($s0)
        lhu     $t8, 8($s0)
        addu    $v0, $v0, $t8
        sll     $t9, $v0, 1
        addu    $v0, $v0, $t9
        lui     $t9, 0x1000
        or      $v0, $v0, $t9
        PUT     $v0, $zero
        lui     $t9, 0x7000
        ori     $t9, $t9, 0x3f00
        lui     $a2, 0x1000
        dsll32  $a2, $a2, 0
        ori     $a2, $a2, 1
        sd      $a2, 0($t9)
        sd      $a3, 8($t9)
        sd      $t7, 16($t9)
        sd      $v1, 24($t9)
        ld      $t2, 80($sp)
        sd      $t2, 32($t9)
        ori     $t3, $zero, 0x413
        sd      $t3, 40($t9)
        addiu   $s6, $s0, 28
        or      $s7, $t8, $zero
        .org    0x1b0288 - 0x1af7c8
strip:
        lhu     $t8, 0($s6)
        subu    $t0, $s1, $s2
        srl     $t0, $t0, 4
        sll     $t1, $t8, 1
        addu    $t1, $t1, $t8
        addiu   $t1, $t1, 3
        addu    $t0, $t0, $t1
        slti    $t0, $t0, 448
        bnez    $t0, 30f
        nop
        FLUSH
30:     lui     $t9, 0x7000
        ori     $t9, $t9, 0x3f00
        lq      $t0, 0($t9)
        sq      $t0, 0($s1)
        lq      $t0, 16($t9)
        sq      $t0, 16($s1)
        ld      $t1, 32($t9)
        or      $t1, $t1, $t8
        sd      $t1, 32($s1)
        ld      $t1, 40($t9)
        sd      $t1, 40($s1)
        addiu   $s1, $s1, 48
        addiu   $t2, $s6, 2
        sll     $t3, $t8, 2
        addu    $t3, $t3, $t2
        lw      $t4, 72($sp)
        lw      $t5, 40($sp)
        or      $t6, $zero, $zero
        .org    0x1b036c - 0x1af7c8
vertex:
        lw      $t1, 0($t2)
        srl     $t0, $t1, 16
        addu    $t0, $t0, $t4
        lwu     $t0, 0($t0)
        pextlh  $t0, $zero, $t0
        sq      $t0, 0($s1)
        andi    $t1, $t1, 0xffff
        sll     $t1, $t1, 5
        addu    $t1, $t1, $t5
        lq      $v0, 0($t1)
        sq      $v0, 16($s1)
        lq      $v1, 16($t1)
        sq      $v1, 32($s1)
        lhu     $t9, 28($t1)
        or      $t9, $t9, $t6
        sh      $t9, 44($s1)
        andi    $t6, $t9, 0xe000
        sll     $t6, $t6, 1
        addiu   $t2, $t2, 4
        .org    0x1b03b8 - 0x1af7c8
        bne     $t2, $t3, vertex
        addiu   $s1, $s1, 48
        addiu   $s7, $s7, -1
        nop
        .org    0x1b03c8 - 0x1af7c8
        bnez    $s7, strip
        or      $s6, $t3, $zero
        # the section's buffer flushed, and the next section
        FLUSH
        lw      $t9, 52($sp)
        addiu   $t9, $t9, -1
        sw      $t9, 52($sp)
        .org    0x1b0470 - 0x1af7c8
        bnez    $t9, section
        or      $s0, $s6, $zero
        # the last list closed, its addresses without bits 28 to 31
        lui     $v0, 0x1000
        ori     $v0, $v0, 1
        sd      $v0, 0($s3)
        lui     $v1, 0x5000
        ori     $v1, $v1, 1
        dsll32  $v1, $v1, 0
        sd      $v1, 8($s3)
        ori     $a0, $zero, 0x8000
        sd      $a0, 16($s3)
        lui     $a1, 0x1001
        lw      $a2, -0x3000($a1)
        addiu   $a3, $zero, -257
        and     $a2, $a2, $a3
        sw      $a2, -0x3000($a1)
        lui     $a2, 0x45
        ori     $a2, $a2, 0x7510
        lw      $a1, 76($sp)
        sll     $a1, $a1, 2
        addu    $a1, $a1, $a2
        addiu   $a1, $a1, 8
        lw      $v0, 0($a1)
        lw      $a0, 4($a2)
        lui     $v1, 0x0fff
        ori     $v1, $v1, 0xffff
        and     $a0, $a0, $v1
        dsll32  $a0, $a0, 0
        lui     $a3, 0x2000
        or      $a0, $a0, $a3
        sd      $a0, 0($v0)
        sd      $zero, 8($v0)
        addiu   $v1, $s3, 32
        lui     $a0, 0x0fff
        ori     $a0, $a0, 0xffff
        and     $v1, $v1, $a0
        sw      $v1, 0($a1)
        addiu   $a0, $v1, 16
        sw      $a0, 4($a2)
        ld      $s0, 96($sp)
        ld      $s1, 104($sp)
        ld      $s2, 112($sp)
        ld      $s3, 120($sp)
        ld      $s4, 128($sp)
        ld      $s5, 136($sp)
        ld      $s6, 144($sp)
        ld      $s7, 152($sp)
        ld      $fp, 160($sp)
        ld      $ra, 168($sp)
        .org    0x1b0540 - 0x1af7c8
        jr      $ra
        addiu   $sp, $sp, 176
        .size emit_colour_position, . - emit_colour_position
