INCLUDE link.ld
SECTIONS
{
  .at_1c4c44 0x1c4c44 : { *(.at_1c4c44) }
  .at_1c5ea0 0x1c5ea0 : { *(.at_1c5ea0) }
  .at_1c599c 0x1c599c : { *(.at_1c599c) }
}
