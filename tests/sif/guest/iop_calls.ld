/* The game's SIF library functions the test program calls, at the game's own
 * addresses (where ps2_stubs::bindSifGuestEntries binds the runtime's). */
SifInitRpc = 0x3AE608;
sceSifBindRpc = 0x3AEDA0;
sceSifCallRpc = 0x3AEF70;
SifLoadModuleBuffer = 0x3B34C8;
SifLoadModule = 0x3B3AD8;
