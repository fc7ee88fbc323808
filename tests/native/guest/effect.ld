INCLUDE link.ld
SECTIONS
{
  .at_1e5d3c 0x1e5d3c : { *(.at_1e5d3c) }
  .at_1eb20c 0x1eb20c : { *(.at_1eb20c) }
  .at_280cbc 0x280cbc : { *(.at_280cbc) }
}
