/* The start-up of the firmware's image and the calls it serves itself.
 *
 * The image is the firmware's objects exactly as the target build compiles them, linked with
 * this file, the trap page (traps.S) and the C library into one ELF (image.ld). The board runs
 * it instruction by instruction (board/m4): every platform call the firmware makes is a stub of
 * the trap page that the board serves. What needs no board runs here, on the image: the kernel's
 * parameter defaults, System_printf's formatting, the C library's time() on the board's seconds
 * clock, localtime() as UTC, asctime() without the heap. */
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <errno.h>

#include <ff.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/Watchdog.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>

#include "traps.h"

/* The layout the board reads and writes (traps.h), as this compiler lays it out. */
_Static_assert(offsetof(Task_Params, arg0) == SHOTLINK_M4_TASK_PARAMS_ARG0, "Task_Params");
_Static_assert(offsetof(Task_Params, arg1) == SHOTLINK_M4_TASK_PARAMS_ARG1, "Task_Params");
_Static_assert(offsetof(Task_Params, priority) == SHOTLINK_M4_TASK_PARAMS_PRIORITY, "Task_Params");
_Static_assert(offsetof(Task_Params, stack) == SHOTLINK_M4_TASK_PARAMS_STACK, "Task_Params");
_Static_assert(offsetof(Task_Params, stackSize) == SHOTLINK_M4_TASK_PARAMS_STACK_SIZE, "Task_Params");
_Static_assert(offsetof(Event_Struct, posted) == SHOTLINK_M4_EVENT_POSTED, "Event_Struct");
_Static_assert(offsetof(Event_Struct, constructed) == SHOTLINK_M4_EVENT_CONSTRUCTED, "Event_Struct");
_Static_assert(offsetof(Event_Struct, waiter) == SHOTLINK_M4_EVENT_WAITER, "Event_Struct");
_Static_assert(offsetof(Event_Struct, andMask) == SHOTLINK_M4_EVENT_AND_MASK, "Event_Struct");
_Static_assert(offsetof(Event_Struct, orMask) == SHOTLINK_M4_EVENT_OR_MASK, "Event_Struct");
_Static_assert(sizeof(Event_Struct) == SHOTLINK_M4_EVENT_SIZE, "Event_Struct");
_Static_assert(offsetof(SPI_Params, transferMode) == SHOTLINK_M4_SPI_PARAMS_TRANSFER_MODE, "SPI_Params");
_Static_assert(offsetof(SPI_Params, transferTimeout) == SHOTLINK_M4_SPI_PARAMS_TRANSFER_TIMEOUT, "SPI_Params");
_Static_assert(offsetof(SPI_Params, transferCallbackFxn) == SHOTLINK_M4_SPI_PARAMS_CALLBACK, "SPI_Params");
_Static_assert(offsetof(SPI_Params, mode) == SHOTLINK_M4_SPI_PARAMS_MODE, "SPI_Params");
_Static_assert(offsetof(SPI_Params, bitRate) == SHOTLINK_M4_SPI_PARAMS_BIT_RATE, "SPI_Params");
_Static_assert(offsetof(SPI_Params, dataSize) == SHOTLINK_M4_SPI_PARAMS_DATA_SIZE, "SPI_Params");
_Static_assert(offsetof(SPI_Params, frameFormat) == SHOTLINK_M4_SPI_PARAMS_FRAME_FORMAT, "SPI_Params");
_Static_assert(offsetof(SPI_Params, custom) == SHOTLINK_M4_SPI_PARAMS_CUSTOM, "SPI_Params");
_Static_assert(sizeof(SPI_TransferMode) == 1 && sizeof(SPI_Mode) == 1 && sizeof(SPI_FrameFormat) == 1 &&
                   sizeof(SPI_Status) == 1,
               "enums of a byte");
_Static_assert(offsetof(SPI_Transaction, count) == SHOTLINK_M4_SPI_TRANSACTION_COUNT, "SPI_Transaction");
_Static_assert(offsetof(SPI_Transaction, txBuf) == SHOTLINK_M4_SPI_TRANSACTION_TX, "SPI_Transaction");
_Static_assert(offsetof(SPI_Transaction, rxBuf) == SHOTLINK_M4_SPI_TRANSACTION_RX, "SPI_Transaction");
_Static_assert(offsetof(SPI_Transaction, arg) == SHOTLINK_M4_SPI_TRANSACTION_ARG, "SPI_Transaction");
_Static_assert(offsetof(SPI_Transaction, status) == SHOTLINK_M4_SPI_TRANSACTION_STATUS, "SPI_Transaction");
_Static_assert(offsetof(SDSPI_Params, bitRate) == SHOTLINK_M4_SDSPI_PARAMS_BIT_RATE, "SDSPI_Params");
_Static_assert(offsetof(SDSPI_Params, custom) == SHOTLINK_M4_SDSPI_PARAMS_CUSTOM, "SDSPI_Params");
_Static_assert(offsetof(Watchdog_Params, callbackFxn) == SHOTLINK_M4_WATCHDOG_PARAMS_CALLBACK, "Watchdog_Params");
_Static_assert(offsetof(Watchdog_Params, resetMode) == SHOTLINK_M4_WATCHDOG_PARAMS_RESET_MODE, "Watchdog_Params");
_Static_assert(offsetof(Watchdog_Params, debugStallMode) == SHOTLINK_M4_WATCHDOG_PARAMS_DEBUG_STALL_MODE,
               "Watchdog_Params");
_Static_assert(offsetof(Watchdog_Params, custom) == SHOTLINK_M4_WATCHDOG_PARAMS_CUSTOM, "Watchdog_Params");
_Static_assert(sizeof(FIL) == SHOTLINK_M4_FIL_SIZE && sizeof(DIR) == SHOTLINK_M4_DIR_SIZE &&
                   sizeof(FILINFO) == SHOTLINK_M4_FILINFO_SIZE,
               "FatFs objects");

/* The image's own traps (traps.S). */
void shotlink_console_text(const char *text, size_t length);
uint32_t shotlink_time(void);
void shotlink_main_returned(void) __attribute__((noreturn));
void shotlink_fault(void) __attribute__((noreturn));

int main(void);

/* ---- start-up ----------------------------------------------------------------------------- */

extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[];
extern uint32_t __interrupt_stack_top[];
extern void __libc_init_array(void);

#define CPACR (*(volatile uint32_t *)0xE000ED88u)

void Reset_Handler(void) __attribute__((noreturn));
void Reset_Handler(void)
{
    const uint32_t *from = __data_load;
    for (uint32_t *to = __data_start; to < __data_end;) {
        *to++ = *from++;
    }
    for (uint32_t *to = __bss_start; to < __bss_end;) {
        *to++ = 0;
    }
    /* Full access to the FPU (CP10, CP11) before the first floating-point instruction. */
    CPACR |= 0xFu << 20;
    __asm volatile("dsb\n\tisb" ::: "memory");
    __libc_init_array();
    main();
    shotlink_main_returned();
}

/* Every exception but reset: the board ends the power-up as a crash. */
void Default_Handler(void) __attribute__((noreturn));
void Default_Handler(void)
{
    shotlink_fault();
}

/* The vector table: the initial stack (the interrupt stack, on which main runs until the
 * kernel starts), reset, the 14 system exceptions and the MSP432P401R's 64 interrupts. The
 * board delivers the firmware's interrupts to their handlers itself, as the kernel's
 * dispatcher does. */
struct VectorTable {
    uint32_t *initialStack;
    void (*handlers[15 + 64])(void);
};
#define D Default_Handler
#define D8 D, D, D, D, D, D, D, D
__attribute__((section(".vectors"), used)) const struct VectorTable shotlink_vectors = {
    __interrupt_stack_top,
    {Reset_Handler, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D8, D8, D8, D8, D8, D8, D8, D8},
};
#undef D8
#undef D

/* The C library's start-up calls these around the constructors; the image has nothing to add. */
void _init(void) {}
void _fini(void) {}

/* No heap: the firmware never allocates, and a C library routine that would gets nothing. */
void *_sbrk(ptrdiff_t increment)
{
    (void)increment;
    errno = ENOMEM;
    return (void *)-1;
}

/* ---- the kernel's calls that need no board ---------------------------------------------------- */

xdc_runtime_Error_Block xdc_runtime_Error_IgnoreBlock = {0, {0, 0}};

Void Task_Params_init(Task_Params *params)
{
    memset(params, 0, sizeof *params);
    params->priority = 1;
    params->stackSize = 1024;
}

Void Event_Params_init(Event_Params *params)
{
    memset(params, 0, sizeof *params);
}

Event_Handle Event_handle(Event_Struct *obj)
{
    return obj;
}

/* ---- the console: formatted here, written by the board ----------------------------------------- */

/* The buffer of one System_printf: the console's own buffer is the board's. */
static char consoleText[256];

static size_t put(size_t at, char c)
{
    if (at + 1 < sizeof consoleText) {
        consoleText[at] = c;
    }
    return at + 1;
}

/* %s, %c, %d, %u, %x and %% with an optional width: what the runtime's System_printf takes. */
Int System_printf(CString fmt, ...)
{
    va_list args;
    size_t n = 0;
    va_start(args, fmt);
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            n = put(n, *p);
            continue;
        }
        ++p;
        unsigned width = 0;
        char fill = ' ';
        if (*p == '0') {
            fill = '0';
            ++p;
        }
        while (*p >= '0' && *p <= '9') {
            width = width * 10u + (unsigned)(*p++ - '0');
        }
        char digits[12];
        size_t count = 0;
        const char *text = digits;
        switch (*p) {
            case 's':
                text = va_arg(args, const char *);
                count = text != NULL ? strlen(text) : 0;
                break;
            case 'c':
                digits[0] = (char)va_arg(args, int);
                count = 1;
                break;
            case 'd':
            case 'u':
            case 'x': {
                unsigned base = *p == 'x' ? 16u : 10u;
                unsigned value = va_arg(args, unsigned);
                int negative = *p == 'd' && (int)value < 0;
                if (negative) {
                    value = 0u - value;
                }
                char reversed[12];
                size_t r = 0;
                do {
                    reversed[r++] = "0123456789abcdef"[value % base];
                    value /= base;
                } while (value != 0);
                if (negative) {
                    reversed[r++] = '-';
                }
                while (r > 0) {
                    digits[count++] = reversed[--r];
                }
                break;
            }
            case '\0':
                --p;
                break;
            default:
                digits[0] = *p;
                count = 1;
                break;
        }
        while (width > count) {
            n = put(n, fill);
            --width;
        }
        for (size_t i = 0; i < count; ++i) {
            n = put(n, text[i]);
        }
    }
    va_end(args);
    size_t length = n < sizeof consoleText ? n : sizeof consoleText - 1;
    consoleText[length] = '\0';
    shotlink_console_text(consoleText, length);
    return (Int)n;
}

/* ---- the C library's clock: the board's seconds, in UTC ---------------------------------------- */

time_t time(time_t *out)
{
    time_t now = (time_t)shotlink_time();
    if (out != NULL) {
        *out = now;
    }
    return now;
}

struct tm *localtime(const time_t *timer)
{
    static struct tm broken;
    return gmtime_r(timer, &broken);
}

/* newlib nano's asctime() takes its buffer from the heap, which the image has not got: the same
 * text, "Thu Dec 21 17:00:00 2017\n", in a buffer of its own. */
char *asctime(const struct tm *tm)
{
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static char text[26];
    const int day = tm->tm_wday >= 0 && tm->tm_wday < 7 ? tm->tm_wday : 0;
    const int month = tm->tm_mon >= 0 && tm->tm_mon < 12 ? tm->tm_mon : 0;
    const int fields[4] = {tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec};
    memcpy(text, &days[3 * day], 3);
    text[3] = ' ';
    memcpy(text + 4, &months[3 * month], 3);
    text[7] = ' ';
    for (int i = 0; i < 4; ++i) {
        const int v = fields[i] % 100;
        text[8 + 3 * i] = i == 0 && v < 10 ? ' ' : (char)('0' + v / 10);
        text[9 + 3 * i] = (char)('0' + v % 10);
        text[10 + 3 * i] = i == 0 || i == 3 ? ' ' : ':';
    }
    int year = tm->tm_year + 1900;
    for (int i = 3; i >= 0; --i) {
        text[20 + i] = (char)('0' + year % 10);
        year /= 10;
    }
    text[24] = '\n';
    text[25] = '\0';
    return text;
}
