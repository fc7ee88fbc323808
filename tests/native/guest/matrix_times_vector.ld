INCLUDE link.ld
SECTIONS
{
  .at_381c60 0x381c60 : { *(.at_381c60) }
  .at_3b4340 0x3b4340 : { *(.at_3b4340) }
  .at_3b4398 0x3b4398 : { *(.at_3b4398) }
}
