# call_rpc(client, rpc, mode, send, sendSize, receive, receiveSize): the
# game library's call takes its fifth to eighth arguments in t0..t3; this
# program's calls put them on the stack, so they are moved there and the
# library function is entered with the caller's return address.
        .set noreorder
        .text
        .globl call_rpc
        .ent call_rpc
call_rpc:
        lw      $8, 16($sp)
        lw      $9, 20($sp)
        lw      $10, 24($sp)
        move    $11, $0
        j       sceSifCallRpc
        nop
        .end call_rpc
