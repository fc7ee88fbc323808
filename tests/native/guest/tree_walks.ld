INCLUDE link.ld
SECTIONS
{
  .at_1d8158 0x1d8158 : { *(.at_1d8158) }
  .at_1d8a74 0x1d8a74 : { *(.at_1d8a74) }
}
