# Guest functions the native layer's checker and recorder are tried on: the
# references, translated as the game's own code is, that the tests' bodies
# stand for.
        .set noreorder
        .set noat
        .text

        .globl _start
        .type _start, @function
_start:
        jr      $ra
        nop
        .size _start, . - _start

# add_index(a0 = words, a1 = count, at least 1): words[i] += i for each i;
# v0 = the sum of the new words. One yield check per repeated iteration, at
# the loop head (add_index + 8), where the function resumes.
        .globl add_index
        .type add_index, @function
add_index:
        move    $v0, $zero
        move    $t0, $zero
1:      lw      $t1, 0($a0)
        addu    $t1, $t1, $t0
        sw      $t1, 0($a0)
        addu    $v0, $v0, $t1
        addiu   $a0, $a0, 4
        addiu   $t0, $t0, 1
        bne     $t0, $a1, 1b
        nop
        jr      $ra
        nop
        .size add_index, . - add_index

# copy_word(a0 = from, a1 = to): *to = *from.
        .globl copy_word
        .type copy_word, @function
copy_word:
        lw      $t0, 0($a0)
        sw      $t0, 0($a1)
        jr      $ra
        nop
        .size copy_word, . - copy_word

# call_add(a0, a1): add_index(a0, a1) through a call, in a stack frame.
        .globl call_add
        .type call_add, @function
call_add:
        addiu   $sp, $sp, -16
        sw      $ra, 0($sp)
        jal     add_index
        nop
        lw      $ra, 0($sp)
        jr      $ra
        addiu   $sp, $sp, 16
        .size call_add, . - call_add
