INCLUDE link.ld
SECTIONS
{
  .at_1a4f20 0x1a4f20 : { *(.at_1a4f20) }
  .at_1a4f88 0x1a4f88 : { *(.at_1a4f88) }
  .at_1a5340 0x1a5340 : { *(.at_1a5340) }
  .at_1a5468 0x1a5468 : { *(.at_1a5468) }
  .at_1ba8e8 0x1ba8e8 : { *(.at_1ba8e8) }
}
