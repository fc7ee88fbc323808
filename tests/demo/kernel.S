# The EE kernel calls the demo uses: the call number in v1, then SYSCALL.
        .set noreorder
        .text

        .macro KERNEL_CALL name, number
        .globl \name
        .type \name, @function
        .ent \name
\name:
        li      $v1, \number
        syscall
        jr      $ra
        nop
        .end \name
        .size \name, . - \name
        .endm

        KERNEL_CALL AddIntcHandler, 16
        KERNEL_CALL EnableIntc, 20
        KERNEL_CALL CreateThread, 32
        KERNEL_CALL StartThread, 34
        KERNEL_CALL ExitThread, 35
        KERNEL_CALL GetThreadId, 47
        KERNEL_CALL SetupThread, 60
        KERNEL_CALL SetupHeap, 61
        KERNEL_CALL EndOfHeap, 62
        KERNEL_CALL CreateSema, 64
        KERNEL_CALL SignalSema, 66
        KERNEL_CALL iSignalSema, -67
        KERNEL_CALL WaitSema, 68
