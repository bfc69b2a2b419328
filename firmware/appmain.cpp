/*
 * appmain: start-up, the shot timer and the handlers that turn outside signals into events of
 * the radio task.
 */
#include <stdint.h>
#include <stddef.h>
#include <time.h>

#include <xdc/std.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Task.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/drivers/GPIO.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/Watchdog.h>

#include "MSP_EXP432P401R.h"
#include "MSAG.h"
#include "Radio.h"
#include "SDCardReader.h"
#include "watchdog.h"

/* 2017-12-21 17:00:00 UTC: the seconds clock starts here on every power-up. */
#define START_SECONDS 1513875600u

#define PULSER_TASK_PRIORITY 2
#define PULSER_TASK_STACK_SIZE 1024
#define RADIO_TASK_PRIORITY 1
#define RADIO_TASK_STACK_SIZE 2048

/* Shot timer limits, in ticks. */
#define PULSE_LIMIT_TICKS 300
#define FIXED_SHOT_TICKS 360
#define FIRST_RUN_MODE_TICKS 10
#define TEST_SHOT_WINDOW_TICKS 120
#if RADIO_BUILD == RADIO_BUILD_FULL
#define RUN_MODE_RELOAD_TICKS 21600
#else
#define RUN_MODE_RELOAD_TICKS 3600
#endif

static volatile Spi_Callback Callback = NULL;

static uint8_t radioTaskStack[RADIO_TASK_STACK_SIZE];
static uint8_t vUrozerTaskStack[PULSER_TASK_STACK_SIZE];
Task_Handle radioTransferHandle = NULL;
Task_Handle vUrozerProcessHandle = NULL;

volatile uint8_t run_mode = 1;
volatile uint8_t wakeup_enabled = 0;
volatile uint8_t vurozer_no_shot = 0;
volatile uint8_t spi_slave_ready = 0;

/* Card-log file of the controller; nothing writes it yet. */
const unsigned char sdcardlogfile[12] = "0:CRDLG.txt";
const unsigned char shotsdlogarray[43] = "Sr.No.\t\tShot File Name\t\tTime Taken (GMT)\t\n";
unsigned int sdlog_totalBytesWritten = 0;
unsigned int sdlog_logbytesWritten = 0;
unsigned char sdlog_entry = 0;

volatile int x = 0;
volatile int prev_x = 0;
volatile int xticks = 0;
volatile int wakeupticks = 0;
volatile int watchdog_timer = 0;
volatile uint8_t pulsing = 0;

uint32_t t = 0;
time_t t1 = 0;
struct tm *ltm = NULL;
char *volatile curTime = NULL;
volatile uint32_t shotsTaken = 0;

Watchdog_Handle periodicCheck = NULL;

/* Counts the spins of the halt after a failed start-up; the volatile access keeps the endless
 * loop a well-defined one. */
static volatile uint32_t startupHaltSpins = 0;

static void haltStartup(void)
{
    for (;;) {
        startupHaltSpins = startupHaltSpins + 1u;
    }
}

void Spi_registerCallback(Spi_Callback callback)
{
    Callback = callback;
}

/* Every notification goes through here: a signal that comes before the radio task has
 * registered its callback has nobody to wake, and is dropped. */
static void notifyRadioTask(void)
{
    Spi_Callback callback = Callback;
    if (callback != NULL) {
        callback();
    }
}

int main(void)
{
    Task_Params taskParams;

    x = 0;
    prev_x = 0;
    xticks = 0;
    wakeupticks = 0;
    watchdog_timer = FIRST_RUN_MODE_TICKS;

    MSP_EXP432P401R_initGeneral();

    GPIO_init();
    SDSPI_init();
    SPI_init();
    Watchdog_init();

    Seconds_set(START_SECONDS);

    initInterupts();
    initWatchDogTimer();
    initBoardState();

    Task_Params_init(&taskParams);
    taskParams.stackSize = PULSER_TASK_STACK_SIZE;
    taskParams.priority = PULSER_TASK_PRIORITY;
    taskParams.stack = &vUrozerTaskStack;
    vUrozerProcessHandle =
        Task_create(vUrozerProcessingThread, &taskParams, &xdc_runtime_Error_IgnoreBlock);
    if (vUrozerProcessHandle == NULL) {
        haltStartup();
    }

    Task_Params_init(&taskParams);
    taskParams.stackSize = RADIO_TASK_STACK_SIZE;
    taskParams.priority = RADIO_TASK_PRIORITY;
    taskParams.stack = &radioTaskStack;
    radioTransferHandle =
        Task_create(radioTransferThread, &taskParams, &xdc_runtime_Error_IgnoreBlock);
    if (radioTransferHandle == NULL) {
        haltStartup();
    }

    GPIO_write(MSP_EXP432_LDO1, 1);
    GPIO_write(MSP_EXP432_LDO2, 1);
    GPIO_write(MSP_EXP432P401R_SD_SPI_CS, 1);

    BIOS_start();

    return 0;
}

/* The forced close of a link the radio task still holds when a periodic shot falls due. The
 * radio module's close routines close only what is open, so a card access or a link that the
 * radio task has already ended is not closed a second time. */
static void forceRadioClose(void)
{
#if RADIO_BUILD == RADIO_BUILD_FULL
    if (run_mode != 0) {
        sdCardClose();
        GPIO_write(MSP_EXP432_LDO1, 1);
    }
#endif
    radioLinkClose();
    vurozershot_Done = 0;
    GPIO_write(MSP_EXP432_LDO2, 1);
    spi_busy = 0;
}

/* Starts a shot on the pulser; `kind` tells the board module whether it is the periodic shot
 * or a test shot, which it cannot tell from the counters. */
static void startShot(uint8_t kind)
{
    test = kind;
    GPIO_write(MSP_EXP432_LDO2, 0);
    initPulseState();
}

void shotTimerTrigger(uintptr_t ptr)
{
    UInt key;
    (void)ptr;

    /* The whole tick is one step for the notification handlers: both preempt the tick, and
     * one that came between the increment of x and the decision on it would be overruled (a
     * completion landing inside a timeout would lose its shot). */
    key = Hwi_disable();

    xticks = xticks + 1;

    if (pulsing != 0) {
        x = x + 1;
        if (wakeup_enabled == 0) {
            if (x >= PULSE_LIMIT_TICKS) {
                vurozershot_Done = 0;
                vurozer_no_shot = 1;
                notifyRadioTask();
                initBoardState();
            }
        } else {
            wakeupticks = wakeupticks + 1;
        }
    } else {
        int threshold = (run_mode == 0) ? FIXED_SHOT_TICKS : watchdog_timer;
        x = x + 1;
        if (x >= threshold) {
            if (spi_busy != 0) {
                forceRadioClose();
            }
            if (run_mode != 0) {
                watchdog_timer = RUN_MODE_RELOAD_TICKS;
            }
            startShot(0);
        } else {
            wakeupticks = wakeupticks + 1;
            if (wakeupticks < TEST_SHOT_WINDOW_TICKS && test_shot != 0 && spi_busy == 0 &&
                vurozershot_Done == 0) {
                startShot(1);
            }
        }
    }

    Hwi_restore(key);

    Watchdog_clear(periodicCheck);
}

void vUrozerDoneFunction(void)
{
    UInt key;

    if (pulsing == 0) {
        return;
    }

    GPIO_write(MSP_EXP432P401R_SD_SPI_CS, 1);
    GPIO_write(MSP_EXP432_LDO2, 1);

    t = Seconds_get();
    t1 = time(NULL);
    ltm = localtime(&t1);
    curTime = asctime(ltm);

    vurozershot_Done = 1;
    shotsTaken = shotsTaken + 1u;

    if (radio_fail == 0) {
        System_printf("vUrozer done\n");
        System_flush();
        GPIO_write(MSP_EXP432P401R_LED2, 0);
        GPIO_write(MSP_EXP432P401R_LED1, 0);
        notifyRadioTask();
    } else {
        GPIO_write(MSP_EXP432_LDO2, 1);
    }

    key = Hwi_disable();
    if (test_shot == 0) {
        x = 0;
        xticks = 0;
    } else {
        test_shot = 0;
        x = x + prev_x;
        prev_x = 0;
    }
    Hwi_restore(key);

    pulsing = 0;
}

void spiRxFunction(unsigned int index)
{
    UInt key;
    (void)index;

    spi_slave_ready = 1;
    vurozershot_Done = 0;
    notifyRadioTask();

    key = Hwi_disable();
    x = x + wakeupticks;
    wakeupticks = 0;
    xticks = 0;
    Hwi_restore(key);

    pulsing = 0;
    wakeup_enabled = 0;
}
