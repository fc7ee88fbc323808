INCLUDE link.ld
SECTIONS
{
  .at_1aea74 0x1aea74 : { *(.at_1aea74) }
}
