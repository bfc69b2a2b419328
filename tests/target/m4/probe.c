/* Probe images of the Cortex-M4F engine (tests/target/m4_engine_test.cpp): each a main that
 * does one thing the engine must get right, built like the firmware's image (image.ld, the
 * start-up and the trap page of board/m4/image), one image for each PROBE_CASE. */
#include <stdint.h>

#include <ti/drivers/Watchdog.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>

#define PROBE_BAD_ADDRESS 1
#define PROBE_UNDEFINED 2
#define PROBE_STACK_OVERFLOW 3
#define PROBE_REGISTERS 4
#define PROBE_SHARED 5
#define PROBE_STOPS 6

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

#else
#error "PROBE_CASE names no probe"
#endif
