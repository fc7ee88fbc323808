INCLUDE link.ld
SECTIONS
{
  .at_1a5468 0x1a5468 : { *(.at_1a5468) }
  .at_1bc520 0x1bc520 : { *(.at_1bc520) }
  .at_1bc550 0x1bc550 : { *(.at_1bc550) }
  .at_1bc5b0 0x1bc5b0 : { *(.at_1bc5b0) }
}
