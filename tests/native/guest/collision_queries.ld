INCLUDE link.ld
SECTIONS
{
  .at_1d7b30 0x1d7b30 : { *(.at_1d7b30) }
  .at_1d8310 0x1d8310 : { *(.at_1d8310) }
  .at_1d8158 0x1d8158 : { *(.at_1d8158) }
  .at_1d8a74 0x1d8a74 : { *(.at_1d8a74) }
  .at_381c60 0x381c60 : { *(.at_381c60) }
  .at_3b4340 0x3b4340 : { *(.at_3b4340) }
  .at_3b4398 0x3b4398 : { *(.at_3b4398) }
}
