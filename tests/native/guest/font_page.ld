INCLUDE link.ld
SECTIONS
{
  .at_1c599c 0x1c599c : { *(.at_1c599c) }
}
