/* Probe images of the Cortex-M4F engine (tests/target/m4_engine_test.cpp): each a main that
 * does one thing the engine must get right, built like the firmware's image (image.ld, the
 * start-up and the trap page of board/m4/image), one image for each PROBE_CASE. */
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <ff.h>
#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/Watchdog.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>

#define PROBE_BAD_ADDRESS 1
#define PROBE_UNDEFINED 2
#define PROBE_STACK_OVERFLOW 3
#define PROBE_REGISTERS 4
#define PROBE_SHARED 5
#define PROBE_MARSHAL 6
#define PROBE_STOPS 7
#define PROBE_SERVED 8

int main(void);

#if PROBE_CASE == PROBE_BAD_ADDRESS

int main(void)
{
    *(volatile uint32_t *)0x30000000u = 1u; /* no memory there */
    return 0;
}

#elif PROBE_CASE == PROBE_UNDEFINED

int main(void)
{
    __asm volatile(".short 0xde00"); /* UDF #0 */
    return 0;
}

#elif PROBE_CASE == PROBE_STACK_OVERFLOW

static uint8_t smallStack[512];

/* Each level keeps a frame of 64 bytes and makes a platform call, until the stack is gone. */
static unsigned deeper(unsigned n)
{
    volatile uint8_t frame[64];
    frame[0] = (uint8_t)n;
    Hwi_restore(Hwi_disable());
    return deeper(n + 1u) + frame[0];
}

static void overflowing(UArg a, UArg b)
{
    (void)a;
    (void)b;
    (void)deeper(0);
}

int main(void)
{
    Task_Params params;
    Task_Params_init(&params);
    params.stack = smallStack;
    params.stackSize = sizeof smallStack;
    Task_create(overflowing, &params, Error_IGNORE);
    BIOS_start();
    return 0;
}

#elif PROBE_CASE == PROBE_REGISTERS

/* probe_registers.S: fills r0-r11 and s0-s31 with patterns, spins until `released` is set,
 * and returns 1 when every one of them still holds its pattern; probe_clobber() overwrites
 * them all. */
extern volatile uint32_t released;
volatile uint32_t released = 0;
uint32_t probe_spin_keeping_registers(void);
void probe_clobber(void);

static uint8_t spinnerStack[1024];
static uint8_t wakerStack[1024];
static Event_Struct wake;

static void spinner(UArg a, UArg b)
{
    (void)a;
    (void)b;
    System_printf(probe_spin_keeping_registers() != 0 ? "registers kept\n" : "registers lost\n");
    System_flush();
    Event_pend(Event_handle(&wake), 0, Event_Id_01, BIOS_WAIT_FOREVER);
}

static void waker(UArg a, UArg b)
{
    (void)a;
    (void)b;
    Event_pend(Event_handle(&wake), 0, Event_Id_00, BIOS_WAIT_FOREVER);
    probe_clobber();
    System_printf("switched\n");
    released = 1;
    Event_pend(Event_handle(&wake), 0, Event_Id_01, BIOS_WAIT_FOREVER);
}

static void tick(uintptr_t handle)
{
    (void)handle;
    probe_clobber();
    Event_post(Event_handle(&wake), Event_Id_00);
}

int main(void)
{
    Event_construct(&wake, NULL);
    Task_Params params;
    Task_Params_init(&params);
    params.priority = 1;
    params.stack = spinnerStack;
    params.stackSize = sizeof spinnerStack;
    Task_create(spinner, &params, Error_IGNORE);
    Task_Params_init(&params);
    params.priority = 2;
    params.stack = wakerStack;
    params.stackSize = sizeof wakerStack;
    Task_create(waker, &params, Error_IGNORE);
    Watchdog_init();
    Watchdog_Params watchdog;
    Watchdog_Params_init(&watchdog);
    watchdog.callbackFxn = tick;
    watchdog.resetMode = Watchdog_RESET_OFF;
    Watchdog_open(0, &watchdog);
    BIOS_start();
    return 0;
}

#elif PROBE_CASE == PROBE_SHARED

/* Three increments of a shared count, each a load and a store, in a task; the tick's handler
 * adds 1000 and keeps the count it found. A tick that lands between a load and its store loses
 * its update. */
volatile uint32_t shared = 0;
static volatile uint32_t seen = 7;

static uint8_t workerStack[1024];

static void worker(UArg a, UArg b)
{
    (void)a;
    (void)b;
    for (unsigned i = 0; i < 3u; ++i) {
        shared = shared + 1u;
    }
    System_printf("shared %u, tick saw %u\n", (unsigned)shared, (unsigned)seen);
    System_flush();
}

static void tick(uintptr_t handle)
{
    (void)handle;
    seen = shared;
    shared = shared + 1000u;
}

int main(void)
{
    Watchdog_init();
    Watchdog_Params watchdog;
    Watchdog_Params_init(&watchdog);
    watchdog.callbackFxn = tick;
    watchdog.resetMode = Watchdog_RESET_OFF;
    Watchdog_open(0, &watchdog);
    Task_Params params;
    Task_Params_init(&params);
    params.stack = workerStack;
    params.stackSize = sizeof workerStack;
    Task_create(worker, &params, Error_IGNORE);
    BIOS_start();
    return 0;
}

#elif PROBE_CASE == PROBE_MARSHAL

/* Every platform call of the firmware once, with a value of its own in every argument and
 * every field of what it hands over, in the order of the table of tests/target/m4_marshal_test.cpp,
 * whose stand-ins for the board's functions record what they receive and answer with values of
 * their own. What comes back, results and the fields the board wrote, is printed as this code
 * reads it. Structures are filled with 0xFF first, so that a field the board leaves unwritten
 * shows. */

void MSP_EXP432P401R_initGeneral(void); /* the board file's */

static Watchdog_Handle dog;

/* The handlers the stand-ins raise (as the pin's interrupt once enabled, the watchdog's once
 * open): what each receives in r0. */
static void pinHandler(unsigned index)
{
    System_printf("GPIO callback index %x\n", index);
}

static void spiDone(SPI_Handle handle, SPI_Transaction *transaction)
{
    (void)handle;
    (void)transaction;
}

static void watchdogTick(uintptr_t handle)
{
    System_printf("Watchdog callback %s\n", (Watchdog_Handle)handle == dog ? "with its handle" : "with another");
}

static Event_Struct ev1, ev2, ev3;
static uint8_t waiterStack[768];
static uint8_t posterStack[1024];
static Task_Handle waiterHandle;

static void printFil(const char *call, FRESULT r, const FIL *f)
{
    System_printf(
        "%s -> %u fsize %x fptr %x id %x sclust %x clust %x dir_sect %x mark %x power %x steps %x "
        "dir_index %x drive %x flag %x err %x\n",
        call, (unsigned)r, (unsigned)f->fsize, (unsigned)f->fptr, (unsigned)f->id, (unsigned)f->sclust,
        (unsigned)f->clust, (unsigned)f->dir_sect, (unsigned)f->mark, (unsigned)f->power, (unsigned)f->steps,
        (unsigned)f->dir_index, (unsigned)f->drive, (unsigned)f->flag, (unsigned)f->err);
}

static void printInfo(const char *call, FRESULT r, const FILINFO *fi)
{
    System_printf("%s -> %u fsize %x fdate %x ftime %x fattrib %x fname %s\n", call, (unsigned)r,
                  (unsigned)fi->fsize, (unsigned)fi->fdate, (unsigned)fi->ftime, (unsigned)fi->fattrib,
                  fi->fname);
}

static void waiter(UArg a, UArg b)
{
    System_printf("waiter a0 %x a1 %x\n", (unsigned)a, (unsigned)b);
    UInt woke = Event_pend(Event_handle(&ev3), 0x600, 0x100, BIOS_WAIT_FOREVER);
    System_printf("waiter woke %x\n", woke);
}

/* Where the kernel's heap is: the RAM above the image's data. */
extern uint8_t end[];

static void heaped(UArg a, UArg b)
{
    volatile uint8_t local = 0;
    const uintptr_t at = (uintptr_t)&local;
    System_printf("heaped a0 %x a1 %x on the heap %s\n", (unsigned)a, (unsigned)b,
                  at >= (uintptr_t)end && at < 0x20010000u ? "yes" : "no");
}

static void poster(UArg a, UArg b)
{
    System_printf("poster a0 %x a1 %x\n", (unsigned)a, (unsigned)b);
    Event_post(Event_handle(&ev1), 0x0C);
    Event_post(Event_handle(&ev2), 0x30);
    System_printf("posted ev1 %x ev2 %x constructed %x %x\n", ev1.posted, ev2.posted, ev1.constructed,
                  ev2.constructed);
    UInt bits = Event_pend(Event_handle(&ev1), 0x04, 0x48, 0x00C0FFEE);
    System_printf("Event_pend -> %x ev1 posted %x\n", bits, ev1.posted);
    /* A bit the waiter does not wait for: it waits on, and the board writes the whole object. */
    Event_post(Event_handle(&ev3), 0x01);
    System_printf("ev3 waiter %s andMask %x orMask %x posted %x\n",
                  ev3.waiter == (void *)waiterHandle ? "is the waiter" : "is another", ev3.andMask,
                  ev3.orMask, ev3.posted);
    Event_post(Event_handle(&ev3), 0x100);
    /* Format and seven arguments: the fifth word on is on the stack. */
    System_printf("printf %d %u %x %s %c %05u %x\n", -7, 8u, 0xabcu, "str", 'c', 42u, 0xdeadbeefu);
    System_flush();
    System_abort("marshal done");
}

int main(void)
{
    MSP_EXP432P401R_initGeneral();
    GPIO_init();
    GPIO_setConfig(0x11, 0x00C0FFEE);
    GPIO_write(0x12, 0x34);
    GPIO_toggle(0x13);
    System_printf("GPIO_read -> %x\n", GPIO_read(0x14));
    GPIO_setCallback(0x15, pinHandler);
    GPIO_setCallback(0x16, NULL);
    GPIO_enableInt(0x15);
    GPIO_disableInt(0x18);
    GPIO_clearInt(0x19);

    UInt key = Hwi_disable();
    System_printf("Hwi_disable -> %x\n", key);
    Hwi_restore(key + 1);

    Seconds_set(0x5F5E1234);
    System_printf("Seconds_get -> %x\n", (unsigned)Seconds_get());
    time_t now = 0;
    time_t got = time(&now);
    System_printf("time -> %u stored %u\n", (unsigned)got, (unsigned)now);
    const struct tm *tm = localtime(&now);
    System_printf("localtime -> %d-%d-%d %d:%d:%d wday %d yday %d isdst %d\n", tm->tm_year, tm->tm_mon,
                  tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec, tm->tm_wday, tm->tm_yday, tm->tm_isdst);
    System_printf("asctime -> %s", asctime(tm));

    SPI_init();
    SPI_Params sp;
    memset(&sp, 0xFF, sizeof sp);
    SPI_Params_init(&sp);
    System_printf(
        "SPI_Params_init -> transferMode %x timeout %x callback %x mode %x bitRate %x dataSize %x "
        "frameFormat %x custom %x\n",
        (unsigned)sp.transferMode, (unsigned)sp.transferTimeout, (unsigned)(uintptr_t)sp.transferCallbackFxn,
        (unsigned)sp.mode, (unsigned)sp.bitRate, (unsigned)sp.dataSize, (unsigned)sp.frameFormat,
        (unsigned)(uintptr_t)sp.custom);
    sp.transferMode = SPI_MODE_CALLBACK;
    sp.transferTimeout = 0x01020304;
    sp.transferCallbackFxn = spiDone;
    sp.mode = SPI_MASTER;
    sp.bitRate = 3000000;
    sp.dataSize = 16;
    sp.frameFormat = SPI_POL1_PHA0;
    sp.custom = &sp;
    SPI_Handle spi = SPI_open(2, &sp);
    System_printf("SPI_open -> %s\n", spi != NULL ? "a handle" : "null");
    System_printf("SPI_open -> %s\n", SPI_open(3, NULL) != NULL ? "a handle" : "null");
    static uint8_t tx[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    static uint8_t rx[6];
    memset(rx, 0xEE, sizeof rx);
    SPI_Transaction t;
    memset(&t, 0xFF, sizeof t);
    t.count = 3; /* frames of 16 bits */
    t.txBuf = tx;
    t.rxBuf = rx;
    t.arg = &t;
    t.status = SPI_TRANSFER_STARTED;
    bool ok = SPI_transfer(spi, &t);
    System_printf("SPI_transfer -> %u status %x rx %x %x %x %x %x %x\n", (unsigned)ok, (unsigned)t.status,
                  rx[0], rx[1], rx[2], rx[3], rx[4], rx[5]);
    SPI_close(spi);

    SDSPI_init();
    SDSPI_Params dp;
    memset(&dp, 0xFF, sizeof dp);
    SDSPI_Params_init(&dp);
    System_printf("SDSPI_Params_init -> bitRate %x custom %x\n", (unsigned)dp.bitRate,
                  (unsigned)(uintptr_t)dp.custom);
    dp.bitRate = 20000000;
    dp.custom = &dp;
    SDSPI_Handle sd = SDSPI_open(4, 1, &dp);
    System_printf("SDSPI_open -> %s\n", sd != NULL ? "a handle" : "null");
    SDSPI_close(sd);

    Watchdog_init();
    Watchdog_Params wp;
    memset(&wp, 0xFF, sizeof wp);
    Watchdog_Params_init(&wp);
    System_printf("Watchdog_Params_init -> callback %x resetMode %x debugStallMode %x custom %x\n",
                  (unsigned)(uintptr_t)wp.callbackFxn, (unsigned)wp.resetMode, (unsigned)wp.debugStallMode,
                  (unsigned)(uintptr_t)wp.custom);
    wp.callbackFxn = watchdogTick;
    wp.resetMode = Watchdog_RESET_OFF;
    wp.debugStallMode = Watchdog_DEBUG_STALL_OFF;
    wp.custom = &wp;
    dog = Watchdog_open(5, &wp);
    System_printf("Watchdog_open -> %s\n", dog != NULL ? "a handle" : "null");
    Watchdog_clear(dog);
    Watchdog_close(dog);

    FIL f;
    memset(&f, 0xFF, sizeof f);
    printFil("f_open", f_open(&f, "0:/LOG/S0042.TXT", FA_READ | FA_WRITE | FA_OPEN_ALWAYS), &f);
    f.fsize = 0x5678;
    f.fptr = 0x1234;
    f.flag = 0x5A;
    static char buf[8];
    memset(buf, 0, sizeof buf);
    UINT br = 0xFFFFFFFF;
    FRESULT r = f_read(&f, buf, 7, &br);
    System_printf("f_read -> %u br %u buf %s\n", (unsigned)r, br, buf);
    UINT bw = 0xFFFFFFFF;
    r = f_write(&f, "written!", 8, &bw);
    System_printf("f_write -> %u bw %u\n", (unsigned)r, bw);
    r = f_lseek(&f, 0x00ABCDEF);
    System_printf("f_lseek -> %u fptr %x\n", (unsigned)r, (unsigned)f_tell(&f));
    System_printf("f_sync -> %u\n", (unsigned)f_sync(&f));
    r = f_close(&f);
    System_printf("f_close -> %u id %x\n", (unsigned)r, (unsigned)f.id);

    DIR d;
    memset(&d, 0xFF, sizeof d);
    r = f_opendir(&d, "0:/LOG");
    System_printf(
        "f_opendir -> %u id %x sclust %x clust %x sect %x index %x mark %x power %x steps %x "
        "drive %x end %x\n",
        (unsigned)r, (unsigned)d.id, (unsigned)d.sclust, (unsigned)d.clust, (unsigned)d.sect,
        (unsigned)d.index, (unsigned)d.mark, (unsigned)d.power, (unsigned)d.steps, (unsigned)d.drive,
        (unsigned)d.end);
    d.index = 0x77;
    FILINFO fi;
    memset(&fi, 0xFF, sizeof fi);
    printInfo("f_readdir", f_readdir(&d, &fi), &fi);
    System_printf("f_closedir -> %u\n", (unsigned)f_closedir(&d));
    System_printf("f_unlink -> %u\n", (unsigned)f_unlink("0:/LOG/OLD.TXT"));
    System_printf("f_mkdir -> %u\n", (unsigned)f_mkdir("0:/LOG"));
    memset(&fi, 0xFF, sizeof fi);
    printInfo("f_stat", f_stat("0:/SHLOG.txt", &fi), &fi);
    System_printf("f_stat -> %u\n", (unsigned)f_stat("0:/NONE.TXT", NULL));

    Event_construct(&ev1, NULL);
    Event_construct(&ev2, NULL);
    Event_construct(&ev3, NULL);
    Task_Params tp;
    Task_Params_init(&tp);
    tp.arg0 = 0xA0A0A0A0;
    tp.arg1 = 0xB1B1B1B1;
    tp.priority = 3;
    tp.stack = waiterStack;
    tp.stackSize = sizeof waiterStack;
    waiterHandle = Task_create(waiter, &tp, Error_IGNORE);
    tp.arg0 = 0xC2C2C2C2;
    tp.arg1 = 0xD3D3D3D3;
    tp.priority = 2;
    tp.stack = posterStack;
    tp.stackSize = sizeof posterStack;
    Task_Handle posterHandle = Task_create(poster, &tp, NULL);
    /* No stack: the kernel takes one from its heap, and the task runs first, on it. */
    tp.arg0 = 0xE4E4E4E4;
    tp.arg1 = 0xF5F5F5F5;
    tp.priority = 4;
    tp.stack = NULL;
    tp.stackSize = 644;
    Task_Handle heapedHandle = Task_create(heaped, &tp, Error_IGNORE);
    System_printf("Task_create -> %s, %s, %s\n", waiterHandle != NULL ? "a handle" : "null",
                  posterHandle != NULL && posterHandle != waiterHandle ? "another" : "the same",
                  heapedHandle == NULL                                         ? "null"
                  : heapedHandle != waiterHandle && heapedHandle != posterHandle ? "a third"
                                                                                 : "the same");
    BIOS_start();
    return 0;
}

#elif PROBE_CASE == PROBE_STOPS

/* probe_stops.S: a loop of loads and stores of `shared` whose conditional branch falls
 * through into the store; then the time it ended at, on the console. Beside it the kinds of
 * volatile object the debug information tells (the engine's test reads them from this image). */
volatile uint32_t shared = 0;
void probe_fall_through(uint32_t iterations);

struct Mixed {
    uint32_t plain;
    volatile uint16_t flag;
    uint8_t more;
};
struct Mixed mixed;
volatile uint8_t counts[3];
uint8_t *volatile pointer;
volatile uint8_t *plainPointer;

int main(void)
{
    volatile uint32_t spins = 3u; /* automatic storage: not one of them */
    while (spins != 0u) {
        spins = spins - 1u;
    }
    mixed.plain = 1u;
    mixed.flag = 2u;
    mixed.more = 3u;
    counts[1] = 4u;
    pointer = &mixed.more;
    plainPointer = counts;
    probe_fall_through(4000u);
    System_printf("done\n");
    System_flush();
    return 0;
}

#elif PROBE_CASE == PROBE_SERVED

/* Writes of LED1, each a call served where the code stands; the test answers each rising edge
 * with the tick's interrupt, work the call leaves pending for the caller's next instruction. */
static volatile uint32_t ticks = 0;
static uint8_t workerStack[1024];

static void worker(UArg a, UArg b)
{
    (void)a;
    (void)b;
    for (unsigned i = 0; i < 8u; ++i) {
        GPIO_write(0, i & 1u);
    }
    System_printf("ticks %u\n", (unsigned)ticks);
    System_flush();
}

static void tick(uintptr_t handle)
{
    (void)handle;
    ticks = ticks + 1u;
}

int main(void)
{
    GPIO_init();
    Watchdog_init();
    Watchdog_Params watchdog;
    Watchdog_Params_init(&watchdog);
    watchdog.callbackFxn = tick;
    watchdog.resetMode = Watchdog_RESET_OFF;
    Watchdog_open(0, &watchdog);
    Task_Params params;
    Task_Params_init(&params);
    params.stack = workerStack;
    params.stackSize = sizeof workerStack;
    Task_create(worker, &params, Error_IGNORE);
    BIOS_start();
    return 0;
}

#else
#error "PROBE_CASE names no probe"
#endif
