/* Test programs: code from 0x100008, inside the function table's range
 * [0x100008, 0x41930C); data after it. */
ENTRY(_start)
SECTIONS
{
  . = 0x100008;
  .text : { *(.text.start) *(.text .text.*) }
  . = ALIGN(16);
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.pdr) *(.comment) *(.gnu.attributes) *(.MIPS.abiflags) *(.reginfo) *(.eh_frame) }
}
