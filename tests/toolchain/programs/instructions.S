# Hand-written guest functions, one per instruction or edge case. Integer
# cases take a0..a3 and answer in v0/v1. 128-bit cases read their operands
# at 0(a0) and 16(a0) and store the result at 32(a0). Every function returns
# through ra.
        .set noreorder
        .set noat
        .set gp=64
        .text

#define FUNC(name) .globl name; .type name, @function; name:
#define END(name) .size name, . - name

FUNC(_start)
        jr      $ra
        nop
END(_start)

# --- Trapping arithmetic ---
FUNC(addi_minus_one)          # v0 keeps 0x1234 on overflow; v1 shows the next instruction ran
        li      $v0, 0x1234
        addi    $v0, $a0, -1
        li      $v1, 7
        jr      $ra
        nop
END(addi_minus_one)

FUNC(add_in_slot)             # overflow in a delay slot: EPC is the branch
        li      $v0, 0x55
        b       1f
        add     $v0, $a0, $a1
        li      $v0, 0x66
1:      jr      $ra
        li      $v1, 9
END(add_in_slot)

FUNC(sub_trap)
        li      $v0, 0x77
        sub     $v0, $a0, $a1
        jr      $ra
        nop
END(sub_trap)

FUNC(dadd_trap)
        dsll32  $a0, $a0, 0
        dsll32  $a1, $a1, 0
        li      $v0, 0x88
        dadd    $v0, $a0, $a1
        jr      $ra
        dsrl32  $v1, $v0, 0
END(dadd_trap)

# --- Multiply and divide ---
FUNC(div_signed)
        div     $zero, $a0, $a1
        mflo    $v0
        jr      $ra
        mfhi    $v1
END(div_signed)

FUNC(div_unsigned)
        divu    $zero, $a0, $a1
        mflo    $v0
        jr      $ra
        mfhi    $v1
END(div_unsigned)

FUNC(div1_signed)
        div1    $zero, $a0, $a1
        mflo1   $v0
        jr      $ra
        mfhi1   $v1
END(div1_signed)

FUNC(mult_three)              # the destination gets LO
        mult    $v0, $a0, $a1
        jr      $ra
        mfhi    $v1
END(mult_three)

FUNC(multu_three)
        multu   $v0, $a0, $a1
        jr      $ra
        mfhi    $v1
END(multu_three)

FUNC(mult1_three)
        mult1   $v0, $a0, $a1
        jr      $ra
        mfhi1   $v1
END(mult1_three)

FUNC(madd_acc)                # {HI, LO} = a2:a3, then += a0 * a1
        mthi    $a2
        mtlo    $a3
        madd    $v0, $a0, $a1
        jr      $ra
        mfhi    $v1
END(madd_acc)

FUNC(maddu1_acc)
        mthi1   $a2
        mtlo1   $a3
        maddu1  $v0, $a0, $a1
        jr      $ra
        mfhi1   $v1
END(maddu1_acc)

# --- ALU, shifts, moves (64-bit results in v0, upper half in v1) ---
FUNC(lui_sign)
        lui     $v0, 0xBF80
        jr      $ra
        dsrl32  $v1, $v0, 0
END(lui_sign)

FUNC(shift_pack)              # a0: value; results of the 64-bit shifts
        dsll32  $t0, $a0, 4
        dsra32  $t1, $t0, 8
        dsrl    $t2, $t1, 12
        dsllv   $t3, $a0, $a1
        dsrav   $t4, $t3, $a1
        daddu   $v0, $t2, $t4
        xor     $v0, $v0, $t1
        jr      $ra
        dsrl32  $v1, $v0, 0
END(shift_pack)

FUNC(shift32)
        sll     $t0, $a0, 3
        srl     $t1, $a0, 5
        sra     $t2, $a0, 7
        sllv    $t3, $a0, $a1
        srlv    $t4, $a0, $a1
        srav    $t5, $a0, $a1
        xor     $v0, $t0, $t1
        xor     $v0, $v0, $t2
        xor     $v0, $v0, $t3
        xor     $v0, $v0, $t4
        xor     $v0, $v0, $t5
        jr      $ra
        dsrl32  $v1, $v0, 0
END(shift32)

FUNC(compare_pack)            # slt, sltu, slti, sltiu of a0, a1 as bits
        slt     $t0, $a0, $a1
        sltu    $t1, $a0, $a1
        slti    $t2, $a0, -5
        sltiu   $t3, $a0, -5
        sll     $t1, $t1, 1
        sll     $t2, $t2, 2
        sll     $t3, $t3, 3
        or      $v0, $t0, $t1
        or      $v0, $v0, $t2
        jr      $ra
        or      $v0, $v0, $t3
END(compare_pack)

FUNC(moves)                   # v0 = movz/movn of a0 by a1, v1 = nor/andi/xori mix
        li      $v0, 11
        movz    $v0, $a0, $a1
        li      $t0, 22
        movn    $t0, $a0, $a1
        addu    $v0, $v0, $t0
        nor     $v1, $a0, $a1
        andi    $t1, $a0, 0xF0F0
        xori    $t1, $t1, 0x0FF0
        jr      $ra
        xor     $v1, $v1, $t1
END(moves)

FUNC(branch_likely)           # taken and not-taken likely branches; the slot of the not-taken one never runs
        move    $v0, $zero
        beql    $a0, $a1, 1f
        ori     $v0, $v0, 0x1
        ori     $v0, $v0, 0x2
1:      bnel    $a0, $a1, 2f
        ori     $v0, $v0, 0x4
        ori     $v0, $v0, 0x8
2:      bgezl   $a0, 3f
        ori     $v0, $v0, 0x10
        ori     $v0, $v0, 0x20
3:      bltz    $a0, 4f
        ori     $v0, $v0, 0x40
        ori     $v0, $v0, 0x80
4:      jr      $ra
        nop
END(branch_likely)

FUNC(link_branch)             # bgezal calls like jal
        addiu   $sp, $sp, -16
        sw      $ra, 0($sp)
        move    $v0, $zero
        bgezal  $a0, link_target
        ori     $v0, $v0, 0x1
        ori     $v0, $v0, 0x2
        lw      $ra, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
END(link_branch)

FUNC(link_target)
        jr      $ra
        ori     $v0, $v0, 0x10
END(link_target)

FUNC(indirect_call)           # jalr through a0
        addiu   $sp, $sp, -16
        sw      $ra, 0($sp)
        jalr    $a0
        li      $v0, 3
        lw      $ra, 0($sp)
        addiu   $v0, $v0, 100
        jr      $ra
        addiu   $sp, $sp, 16
END(indirect_call)

FUNC(double_it)
        jr      $ra
        addu    $v0, $v0, $v0
END(double_it)

# --- Memory ---
FUNC(store_word)              # *(a0) = a1
        jr      $ra
        sw      $a1, 0($a0)
END(store_word)

FUNC(store_byte)
        jr      $ra
        sb      $a1, 0($a0)
END(store_byte)

FUNC(store_half)
        jr      $ra
        sh      $a1, 0($a0)
END(store_half)

FUNC(store_double)            # *(a0) = a1 | a2 << 32
        dsll32  $t0, $a2, 0
        dsll32  $t1, $a1, 0
        dsrl32  $t1, $t1, 0
        or      $t0, $t0, $t1
        jr      $ra
        sd      $t0, 0($a0)
END(store_double)

FUNC(load_word)
        jr      $ra
        lw      $v0, 0($a0)
END(load_word)

FUNC(copy_quad)               # 16 bytes from a1 to a0 through lq/sq
        lq      $t0, 0($a1)
        jr      $ra
        sq      $t0, 0($a0)
END(copy_quad)

FUNC(load_extend)             # lb, lbu, lh, lhu, lw, lwu, ld at a0 (64-bit sums in v0/v1)
        lb      $t0, 0($a0)
        lbu     $t1, 0($a0)
        lh      $t2, 0($a0)
        lhu     $t3, 0($a0)
        lw      $t4, 0($a0)
        lwu     $t5, 0($a0)
        ld      $t6, 0($a0)
        daddu   $v0, $t0, $t1
        daddu   $v0, $v0, $t2
        daddu   $v0, $v0, $t3
        daddu   $v0, $v0, $t4
        daddu   $v0, $v0, $t5
        xor     $v0, $v0, $t6
        jr      $ra
        dsrl32  $v1, $v0, 0
END(load_extend)

FUNC(load_unaligned)          # the word and the doubleword at a0, any alignment
        lwl     $v0, 3($a0)
        lwr     $v0, 0($a0)
        ldl     $t0, 7($a0)
        ldr     $t0, 0($a0)
        jr      $ra
        move    $v1, $t0
END(load_unaligned)

FUNC(store_unaligned)         # the word a1 at a0 and the doubleword a1 | a2 << 32 at a0 + 8
        swl     $a1, 3($a0)
        swr     $a1, 0($a0)
        dsll32  $t0, $a2, 0
        dsll32  $t1, $a1, 0
        dsrl32  $t1, $t1, 0
        or      $t0, $t0, $t1
        sdl     $t0, 15($a0)
        jr      $ra
        sdr     $t0, 8($a0)
END(store_unaligned)

FUNC(no_op_memory)            # cache, prefetch and sync do nothing
        cache   0x18, 0($a0)
        pref    0, 0($a0)
        sync
        jr      $ra
        li      $v0, 5
END(no_op_memory)

# --- Kernel entry, exceptions, COP0 ---
FUNC(break_here)
        li      $v0, 1
        break
        jr      $ra
        li      $v1, 2
END(break_here)

FUNC(cop0_moves)              # EPC = a0, Status read back, EI then DI
        mtc0    $a0, $14
        mfc0    $v0, $14
        ei
        mfc0    $t0, $12
        di
        mfc0    $t1, $12
        jr      $ra
        xor     $v1, $t0, $t1
END(cop0_moves)

FUNC(eret_back)               # Status = a1, EPC = a0, ErrorEPC = a2, then ERET
        mtc0    $a1, $12
        mtc0    $a0, $14
        mtc0    $a2, $30
        eret
END(eret_back)

# --- FPU: bits in a0, a1; result bits in v0, fcr31 in v1 ---
#define FPU2(name, op) FUNC(name); mtc1 $a0, $f1; mtc1 $a1, $f2; op $f3, $f1, $f2; mfc1 $v0, $f3; jr $ra; cfc1 $v1, $31; END(name)
FPU2(fpu_add, add.s)
FPU2(fpu_sub, sub.s)
FPU2(fpu_mul, mul.s)
FPU2(fpu_div, div.s)
#define FPUCMP(name, op) FUNC(name); ctc1 $zero, $31; mtc1 $a0, $f1; mtc1 $a1, $f2; op $f1, $f2; cfc1 $v1, $31; li $v0, 0; bc1t 1f; nop; li $v0, 1; 1: jr $ra; nop; END(name)
FPUCMP(fpu_eq, c.eq.s)
FPUCMP(fpu_lt, c.lt.s)
FPUCMP(fpu_le, c.le.s)

FUNC(fpu_unary)               # v0 = trunc.w.s a0, v1 = cvt.s.w a0
        mtc1    $a0, $f1
        trunc.w.s $f2, $f1
        cvt.s.w $f3, $f1
        mfc1    $v0, $f2
        jr      $ra
        mfc1    $v1, $f3
END(fpu_unary)

FUNC(fpu_signs)               # v0 = neg.s, v1 = abs.s, a0 = mov.s
        mtc1    $a0, $f1
        neg.s   $f2, $f1
        abs.s   $f3, $f1
        mov.s   $f4, $f1
        mfc1    $v0, $f2
        mfc1    $v1, $f3
        jr      $ra
        mfc1    $a0, $f4
END(fpu_signs)

FUNC(fpu_acc)                 # acc = a0 * a1; v0 = acc + a2 * a3; then madda and mfc of msub
        mtc1    $a0, $f1
        mtc1    $a1, $f2
        mtc1    $a2, $f3
        mtc1    $a3, $f4
        mula.s  $f1, $f2
        madd.s  $f5, $f3, $f4
        adda.s  $f1, $f2
        msub.s  $f6, $f3, $f4
        mfc1    $v0, $f5
        jr      $ra
        mfc1    $v1, $f6
END(fpu_acc)

# --- MMI: operands at 0(a0), 16(a0), result at 32(a0) ---
#define MMI3(name, op) FUNC(name); lq $t0, 0($a0); lq $t1, 16($a0); op $t2, $t0, $t1; jr $ra; sq $t2, 32($a0); END(name)
#define MMI2(name, op) FUNC(name); lq $t0, 0($a0); op $t2, $t0; jr $ra; sq $t2, 32($a0); END(name)
#define MMISH(name, op) FUNC(name); lq $t0, 0($a0); op $t2, $t0, 5; jr $ra; sq $t2, 32($a0); END(name)
MMI3(mmi_paddw, paddw)
MMI3(mmi_psubw, psubw)
MMI3(mmi_paddh, paddh)
MMI3(mmi_psubh, psubh)
MMI3(mmi_paddb, paddb)
MMI3(mmi_psubb, psubb)
MMI3(mmi_pcgtw, pcgtw)
MMI3(mmi_pceqw, pceqw)
MMI3(mmi_pmaxw, pmaxw)
MMI3(mmi_pminw, pminw)
MMI3(mmi_pextlw, pextlw)
MMI3(mmi_pextuw, pextuw)
MMI3(mmi_pextlh, pextlh)
MMI3(mmi_pextuh, pextuh)
MMI3(mmi_pextlb, pextlb)
MMI3(mmi_pextub, pextub)
MMI3(mmi_ppacw, ppacw)
MMI3(mmi_pcpyld, pcpyld)
MMI3(mmi_pcpyud, pcpyud)
MMI3(mmi_pand, pand)
MMI3(mmi_por, por)
MMI3(mmi_pxor, pxor)
MMI3(mmi_pnor, pnor)
MMI2(mmi_pcpyh, pcpyh)
MMI2(mmi_prot3w, prot3w)
MMI2(mmi_pexcw, pexcw)
MMISH(mmi_psllw, psllw)
MMISH(mmi_psrlw, psrlw)
MMISH(mmi_psraw, psraw)
MMISH(mmi_psllh, psllh)
MMISH(mmi_psrlh, psrlh)
MMISH(mmi_psrah, psrah)

FUNC(mmi_plzcw)
        lq      $t0, 0($a0)
        plzcw   $t2, $t0
        jr      $ra
        sq      $t2, 32($a0)
END(mmi_plzcw)

FUNC(mmi_qfsrv_bytes)         # funnel shift of 0(a0):16(a0) by a1 bytes
        lq      $t0, 0($a0)
        lq      $t1, 16($a0)
        mtsab   $a1, 0
        qfsrv   $t2, $t0, $t1
        mfsa    $v0
        jr      $ra
        sq      $t2, 32($a0)
END(mmi_qfsrv_bytes)

FUNC(mmi_qfsrv_halves)        # by a1 halfwords
        lq      $t0, 0($a0)
        lq      $t1, 16($a0)
        mtsah   $a1, 0
        qfsrv   $t2, $t0, $t1
        jr      $ra
        sq      $t2, 32($a0)
END(mmi_qfsrv_halves)

FUNC(mmi_hilo)                # 128-bit HI and LO round trip: LO = 0(a0), HI = 16(a0); 32(a0) = LO, 48(a0) = HI
        lq      $t0, 0($a0)
        lq      $t1, 16($a0)
        pmtlo   $t0
        pmthi   $t1
        pmflo   $t2
        pmfhi   $t3
        sq      $t2, 32($a0)
        jr      $ra
        sq      $t3, 48($a0)
END(mmi_hilo)

FUNC(mmi_sa_moves)            # v0 = mtsa a1 then mfsa
        mtsa    $a1
        jr      $ra
        mfsa    $v0
END(mmi_sa_moves)

# --- VU0 macro mode: vectors at 0(a0), 16(a0); result at 32(a0); MAC in v0,
# status in v1 ---
#define VU3(name, ...) FUNC(name); lqc2 $vf1, 0($a0); lqc2 $vf2, 16($a0); __VA_ARGS__; sqc2 $vf3, 32($a0); cfc2 $v0, $vi17; jr $ra; cfc2 $v1, $vi16; END(name)
VU3(vu_add_xyz, vadd.xyz $vf3, $vf1, $vf2)
VU3(vu_sub_xyzw, vsub.xyzw $vf3, $vf1, $vf2)
VU3(vu_mul_xyzw, vmul.xyzw $vf3, $vf1, $vf2)
VU3(vu_mulx_yw, vmulx.yw $vf3, $vf1, $vf2x)
VU3(vu_max_xyzw, vmax.xyzw $vf3, $vf1, $vf2)
VU3(vu_mini_xyzw, vmini.xyzw $vf3, $vf1, $vf2)
VU3(vu_madd_acc, vmula.xyzw $ACC, $vf1, $vf2; vmadd.xyzw $vf3, $vf1, $vf2)
VU3(vu_outer, vopmula.xyz $ACC, $vf1, $vf2; vopmsub.xyz $vf3, $vf2, $vf1)
VU3(vu_addq, vsqrt $Q, $vf2x; vaddq.xyzw $vf3, $vf1, $Q)
VU3(vu_muli, ctc2 $a1, $vi21; vmuli.xyzw $vf3, $vf1, $I)
VU3(vu_move, vmove.xz $vf3, $vf1; vmr32.yw $vf3, $vf2)
VU3(vu_abs, vabs.xyzw $vf3, $vf1)
VU3(vu_ftoi4, vftoi4.xyzw $vf3, $vf1)
VU3(vu_itof0, vitof0.xyzw $vf3, $vf1)

FUNC(vu_to_vf0)               # an operation writing vf0 leaves (0, 0, 0, 1)
        lqc2    $vf1, 0($a0)
        lqc2    $vf2, 16($a0)
        vadd.xyzw $vf0, $vf1, $vf2
        qmtc2   $a1, $vf0
        sqc2    $vf0, 32($a0)
        jr      $ra
        cfc2    $v0, $vi17
END(vu_to_vf0)

FUNC(vu_sqrt)                 # Q = sqrt |a0|; v0 = Q
        qmtc2   $a0, $vf1
        vsqrt   $Q, $vf1x
        vwaitq
        jr      $ra
        cfc2    $v0, $vi22
END(vu_sqrt)

FUNC(vu_rsqrt)                # Q = a0 / sqrt |a1|
        qmtc2   $a0, $vf1
        qmtc2   $a1, $vf2
        vrsqrt  $Q, $vf1x, $vf2x
        vnop
        jr      $ra
        cfc2    $v0, $vi22
END(vu_rsqrt)

FUNC(vu_random)               # R from a0, then two VRNEXT; v0 = first, v1 = second
        qmtc2   $a0, $vf1
        vrinit  $R, $vf1x
        vrnext.x $vf3, $R
        vrnext.y $vf3, $R
        qmfc2   $t0, $vf3
        move    $v0, $t0
        jr      $ra
        dsrl32  $v1, $t0, 0
END(vu_random)

FUNC(vu_integers)             # vi1 = a0, vi2 = a1; viadd, visub, viaddi, viand, vior into v0 (packed)
        ctc2    $a0, $vi1
        ctc2    $a1, $vi2
        viadd   $vi3, $vi1, $vi2
        visub   $vi4, $vi1, $vi2
        viaddi  $vi5, $vi1, -3
        viand   $vi6, $vi1, $vi2
        vior    $vi7, $vi1, $vi2
        cfc2    $v0, $vi3
        cfc2    $t0, $vi4
        cfc2    $t1, $vi5
        cfc2    $t2, $vi6
        cfc2    $t3, $vi7
        sw      $t0, 0($a2)
        sw      $t1, 4($a2)
        sw      $t2, 8($a2)
        jr      $ra
        sw      $t3, 12($a2)
END(vu_integers)

FUNC(vu_mtir)                 # vi1 = low 16 bits of a0; vmfir into 32(a2)
        qmtc2   $a0, $vf1
        vmtir   $vi1, $vf1x
        vmfir.xyzw $vf3, $vi1
        cfc2    $v0, $vi1
        jr      $ra
        sqc2    $vf3, 0($a2)
END(vu_mtir)

FUNC(vu_callms)               # VCALLMS 0x40 (start 0x40, TPC = 0x40)
        vcallms 0x40
        jr      $ra
        nop
END(vu_callms)

FUNC(vu_callmsr)              # CMSAR0 = a0, then VCALLMSR
        ctc2    $a0, $vi27
        vcallmsr $vi27
        jr      $ra
        nop
END(vu_callmsr)
