INCLUDE link.ld
SECTIONS
{
  .at_1b5964 0x1b5964 : { *(.at_1b5964) }
  .at_1bc998 0x1bc998 : { *(.at_1bc998) }
}
