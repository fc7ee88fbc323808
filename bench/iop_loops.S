# Loops for the IOP interpreter benchmark; each runs a0 iterations and
# returns. Delay slots are placed by hand.
        .set noreorder
        .set nomacro
        .text

# Register arithmetic only: 16 instructions an iteration.
        .globl alu_loop
alu_loop:
1:      addu $8, $8, $9
        xor $9, $9, $8
        sll $10, $8, 3
        srl $11, $9, 5
        or $12, $10, $11
        subu $13, $12, $8
        and $14, $13, $9
        nor $15, $14, $10
        slt $24, $15, $8
        addiu $9, $9, 0x123
        sltu $25, $8, $9
        addu $8, $8, $24
        xori $10, $10, 0x5A5A
        addiu $4, $4, -1
        bne $4, $0, 1b
        addu $8, $8, $25
        jr $31
        nop

# Words, half-words and bytes over a 4 KiB buffer at a1: 15 an iteration.
        .globl load_store_loop
load_store_loop:
        addu $7, $5, $0
        addiu $6, $0, 0xFF0
1:      lw $8, 0($5)
        lw $9, 4($5)
        lh $11, 2($5)
        addu $10, $8, $9
        sw $10, 8($5)
        lbu $12, 5($5)
        sh $11, 14($5)
        sb $12, 12($5)
        addiu $5, $5, 16
        and $5, $5, $6
        or $5, $5, $7
        addiu $4, $4, -1
        bne $4, $0, 1b
        nop
        jr $31
        nop

# Branches every few instructions, loads whose delay the next instruction
# skips over: about 10 an iteration.
        .globl branch_loop
branch_loop:
1:      lw $8, 0($5)
        andi $9, $4, 1
        beq $9, $0, 2f
        addiu $10, $10, 1
        lw $11, 4($5)
        bgtz $8, 3f
        nop
        addu $12, $12, $11
2:      bltz $4, 4f
        nop
3:      addiu $4, $4, -1
        bne $4, $0, 1b
        addu $13, $13, $8
4:      jr $31
        nop
