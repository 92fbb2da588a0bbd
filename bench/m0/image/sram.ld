/* Bare-metal images of the cycle bench: everything in the RP2040's main SRAM,
   loaded there by the runner, entered at bench_main with the stack at the top. */
MEMORY
{
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 240K
}
ENTRY(bench_main)
SECTIONS
{
    .text : { KEEP(*(.text.bench_main)) *(.text*) *(.rodata*) } > RAM
    .data : { *(.data*) } > RAM
    .bss : { __bss_start__ = .; *(.bss*) *(COMMON) __bss_end__ = .; } > RAM
    . = ALIGN(8);
    end = .;
    __end__ = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
