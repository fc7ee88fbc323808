INCLUDE link.ld
SECTIONS
{
  .at_1a5340 0x1a5340 : { *(.at_1a5340) }
  .at_1bc1a0 0x1bc1a0 : { *(.at_1bc1a0) }
  .at_1bc1d0 0x1bc1d0 : { *(.at_1bc1d0) }
  .at_1bc230 0x1bc230 : { *(.at_1bc230) }
}
