INCLUDE link.ld
SECTIONS
{
  .at_1b2e84 0x1b2e84 : { *(.at_1b2e84) }
  .at_1ba8e8 0x1ba8e8 : { *(.at_1ba8e8) }
  .at_1c0000 0x1c0000 : { *(.at_1c0000) }
  .at_1bca18 0x1bca18 : { *(.at_1bca18) }
}
