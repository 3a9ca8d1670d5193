// A small linker script for compiler tests: program sections in flash, variables in RAM.
#pragma once

namespace test_support {

// Lays out .text, .rodata and .init_array in FLASH, .data in RAM with its initial contents in
// FLASH, and .bss in RAM; it names MEMORY, SECTIONS and FLASH as a controller's script must.
inline constexpr char testLinkerScript[] = R"(MEMORY
{
  FLASH (rx) : ORIGIN = 0x08040000, LENGTH = 64K
  RAM (rwx) : ORIGIN = 0x20010000, LENGTH = 16K
}
ENTRY(main)
SECTIONS
{
  .text : { *(.text*) } > FLASH
  .rodata : { *(.rodata*) } > FLASH
  .init_array : { KEEP(*(.init_array*)) } > FLASH
  .data : { *(.data*) } > RAM AT> FLASH
  .bss : { *(.bss*) *(COMMON) } > RAM
}
)";

} // namespace test_support
