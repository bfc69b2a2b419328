/* The firmware's image for the MSP432P401R: 256 KiB of flash at 0, 64 KiB of SRAM at
 * 0x20000000, and the trap page of the board's platform calls (traps.h). The interrupt stack,
 * on which main runs until the kernel starts and every interrupt handler runs, is at the bottom
 * of SRAM, so that it overflows into no RAM at all: the board stops the image at the first
 * access below it. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    TRAPS (rx)  : ORIGIN = 0x00F00000, LENGTH = 4K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(Reset_Handler)

/* The kernel's interrupt stack (TI-RTOS's default system stack). */
__interrupt_stack_size = 4096;

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } > FLASH

    .traps : { KEEP(*(.traps)) } > TRAPS

    .stack (NOLOAD) :
    {
        __interrupt_stack_bottom = .;
        . += __interrupt_stack_size;
        __interrupt_stack_top = .;
    } > SRAM

    .data :
    {
        . = ALIGN(4);
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    end = .;
    __end__ = .;
}
