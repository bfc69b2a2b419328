/* The platform calls of the firmware's image that the board serves: each is a two-byte `bx lr`
 * stub on the image's trap page (traps.S), in this order, and the board serves it when the
 * image's code reaches the stub (board/m4/engine.cpp). The firmware calls them by their vendor
 * names; the calls whose names start with shotlink_ are the image's own (image.c). C, for the
 * image's assembler and compiler, and C++ for the board. */
#ifndef SHOTLINK_M4_TRAPS_H
#define SHOTLINK_M4_TRAPS_H

/* The trap page: above the 256 KiB of flash, inside the range of a Thumb BL from it. */
#define SHOTLINK_M4_TRAP_BASE 0x00F00000u
#define SHOTLINK_M4_TRAP_PAGE 0x1000u

#define SHOTLINK_M4_TRAPS(X)       \
    X(BIOS_start)                  \
    X(Task_create)                 \
    X(Event_construct)             \
    X(Event_pend)                  \
    X(Event_post)                  \
    X(Hwi_disable)                 \
    X(Hwi_restore)                 \
    X(Seconds_set)                 \
    X(Seconds_get)                 \
    X(System_flush)                \
    X(System_abort)                \
    X(MSP_EXP432P401R_initGeneral) \
    X(GPIO_init)                   \
    X(GPIO_read)                   \
    X(GPIO_write)                  \
    X(GPIO_toggle)                 \
    X(GPIO_setConfig)              \
    X(GPIO_setCallback)            \
    X(GPIO_enableInt)              \
    X(GPIO_disableInt)             \
    X(GPIO_clearInt)               \
    X(SPI_init)                    \
    X(SPI_Params_init)             \
    X(SPI_open)                    \
    X(SPI_transfer)                \
    X(SPI_close)                   \
    X(SDSPI_init)                  \
    X(SDSPI_Params_init)           \
    X(SDSPI_open)                  \
    X(SDSPI_close)                 \
    X(Watchdog_init)               \
    X(Watchdog_Params_init)        \
    X(Watchdog_open)               \
    X(Watchdog_clear)              \
    X(Watchdog_close)              \
    X(f_open)                      \
    X(f_read)                      \
    X(f_write)                     \
    X(f_lseek)                     \
    X(f_sync)                      \
    X(f_close)                     \
    X(f_opendir)                   \
    X(f_readdir)                   \
    X(f_closedir)                  \
    X(f_unlink)                    \
    X(f_mkdir)                     \
    X(f_stat)                      \
    X(shotlink_console_text)       \
    X(shotlink_time)               \
    X(shotlink_returned)           \
    X(shotlink_main_returned)      \
    X(shotlink_fault)

/* The image's layout of what the firmware and the board hand each other, as arm-none-eabi-gcc
 * lays it out (enums of a byte, 32-bit pointers); image.c checks every figure at compile time. */
#define SHOTLINK_M4_TASK_PARAMS_ARG0 0
#define SHOTLINK_M4_TASK_PARAMS_ARG1 4
#define SHOTLINK_M4_TASK_PARAMS_PRIORITY 8
#define SHOTLINK_M4_TASK_PARAMS_STACK 12
#define SHOTLINK_M4_TASK_PARAMS_STACK_SIZE 16
#define SHOTLINK_M4_EVENT_POSTED 0
#define SHOTLINK_M4_EVENT_CONSTRUCTED 4
#define SHOTLINK_M4_EVENT_WAITER 8
#define SHOTLINK_M4_EVENT_AND_MASK 12
#define SHOTLINK_M4_EVENT_OR_MASK 16
#define SHOTLINK_M4_EVENT_SIZE 20
#define SHOTLINK_M4_SPI_PARAMS_TRANSFER_MODE 0
#define SHOTLINK_M4_SPI_PARAMS_TRANSFER_TIMEOUT 4
#define SHOTLINK_M4_SPI_PARAMS_CALLBACK 8
#define SHOTLINK_M4_SPI_PARAMS_MODE 12
#define SHOTLINK_M4_SPI_PARAMS_BIT_RATE 16
#define SHOTLINK_M4_SPI_PARAMS_DATA_SIZE 20
#define SHOTLINK_M4_SPI_PARAMS_FRAME_FORMAT 24
#define SHOTLINK_M4_SPI_PARAMS_CUSTOM 28
#define SHOTLINK_M4_SPI_TRANSACTION_COUNT 0
#define SHOTLINK_M4_SPI_TRANSACTION_TX 4
#define SHOTLINK_M4_SPI_TRANSACTION_RX 8
#define SHOTLINK_M4_SPI_TRANSACTION_ARG 12
#define SHOTLINK_M4_SPI_TRANSACTION_STATUS 16
#define SHOTLINK_M4_SDSPI_PARAMS_BIT_RATE 0
#define SHOTLINK_M4_SDSPI_PARAMS_CUSTOM 4
#define SHOTLINK_M4_WATCHDOG_PARAMS_CALLBACK 0
#define SHOTLINK_M4_WATCHDOG_PARAMS_RESET_MODE 4
#define SHOTLINK_M4_WATCHDOG_PARAMS_DEBUG_STALL_MODE 5
#define SHOTLINK_M4_WATCHDOG_PARAMS_CUSTOM 8
/* FatFs's FIL, DIR and FILINFO hold no pointers: the same bytes on the image and on the host. */
#define SHOTLINK_M4_FIL_SIZE 40
#define SHOTLINK_M4_DIR_SIZE 36
#define SHOTLINK_M4_FILINFO_SIZE 24

#endif
