INCLUDE link.ld
SECTIONS
{
  .at_1af7c8 0x1af7c8 : { *(.at_1af7c8) }
  .at_1c71d0 0x1c71d0 : { *(.at_1c71d0) }
  .at_1c72ac 0x1c72ac : { *(.at_1c72ac) }
}
