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
