/* Where the test program's library calls go: the DMA library at the game's
 * own addresses, the C library's functions in free space of the function
 * table's range, past the program's code and data. */
dmaGetChannel = 0x37F638;
sceDmaSend = 0x37F968;
dmaSync = 0x37FC08;
strcpy = 0x3F0000;
strncpy = 0x3F0010;
strcat = 0x3F0020;
strlen = 0x3F0030;
strcmp = 0x3F0040;
strcasecmp = 0x3F0050;
strchr = 0x3F0060;
strrchr = 0x3F0070;
strstr = 0x3F0080;
memcmp = 0x3F0090;
memchr = 0x3F00A0;
lib_memcpy = 0x3F00B0;
lib_memset = 0x3F00C0;
lib_memmove = 0x3F00D0;
