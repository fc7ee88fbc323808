INCLUDE link.ld
SECTIONS
{
  .at_1af040 0x1af040 : { *(.at_1af040) }
}
