INCLUDE link.ld
SECTIONS
{
  .at_1b8138 0x1b8138 : { *(.at_1b8138) }
  .at_1b8600 0x1b8600 : { *(.at_1b8600) }
}
