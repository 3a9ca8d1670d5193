/* Sample linker script of a controller firmware: scripts run from their own flash window and
   keep their variables in a RAM window that the firmware sets aside for them. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08060000, LENGTH = 128K
  RAM   (rwx) : ORIGIN = 0x20018000, LENGTH = 32K
}

ENTRY(main)

SECTIONS
{
  .text :
  {
    KEEP(*(.text.main))
    *(.text*)
    *(.rodata*)
  } > FLASH

  .data :
  {
    *(.data*)
  } > RAM AT > FLASH

  .bss (NOLOAD) :
  {
    *(.bss*)
    *(COMMON)
  } > RAM

  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
