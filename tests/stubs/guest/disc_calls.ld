/* Where the disc program's library calls go (free space of the function
 * table's range). */
sceCdSearchFile = 0x3F0100;
sceCdRead = 0x3F0110;
discGetError = 0x3F0120;
