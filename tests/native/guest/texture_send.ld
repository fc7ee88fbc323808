INCLUDE link.ld
SECTIONS
{
  .at_1c72ac 0x1c72ac : { *(.at_1c72ac) }
  .at_1c72cc 0x1c72cc : { *(.at_1c72cc) }
  .at_1c72fc 0x1c72fc : { *(.at_1c72fc) }
  .at_1c7314 0x1c7314 : { *(.at_1c7314) }
  .at_1c7b4c 0x1c7b4c : { *(.at_1c7b4c) }
}
