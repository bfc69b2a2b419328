/*
 * Board module: interrupt sources, the watchdog tick, pulse start and end, the pulser task
 * and the card mount.
 */
#include <stdint.h>
#include <stddef.h>

#include <xdc/std.h>
#include <xdc/runtime/System.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/Watchdog.h>

#include "MSP_EXP432P401R.h"
#include "MSAG.h"
#include "Radio.h"
#include "SDCardReader.h"
#include "watchdog.h"

/* The pulser task's requests: shot starts from the shot timer, miss reports from the pulse
 * timeout. */
ti_sysbios_knl_Event_Struct WatchdogEvent;
ti_sysbios_knl_Event_Handle vUrozer = NULL;

uint8_t test = 0;

SDSPI_Handle volatile sdspiHandle = NULL;

/* The pulser reports a completed shot with a rising edge on its completion line. */
static void pulserDoneInterrupt(unsigned int index)
{
    (void)index;
    vUrozerDoneFunction();
}

/* Both outside signals are rising-edge port interrupts, configured so by the board file: the
 * pulser's completion (priority above the radio's) and the radio's ready signal. */
void initInterupts(void)
{
    GPIO_setCallback(MSP_EXP432401R_P6_4, pulserDoneInterrupt);
    GPIO_enableInt(MSP_EXP432401R_P6_4);
    GPIO_setCallback(MSP_EXP432401R_P6_5, spiRxFunction);
    GPIO_enableInt(MSP_EXP432401R_P6_5);
}

/* The watchdog runs without reset as a periodic interrupt, one tick a second (its period is
 * the board file's), each tick one call of the shot timer. Ticks start shots through the
 * pulser task's event, so the event is built here, before the kernel can deliver a tick,
 * rather than when the pulser task first runs. */
void initWatchDogTimer(void)
{
    Watchdog_Params params;
    Event_Params eventParams;

    Event_Params_init(&eventParams);
    Event_construct(&WatchdogEvent, &eventParams);
    vUrozer = Event_handle(&WatchdogEvent);

    Watchdog_Params_init(&params);
    params.callbackFxn = shotTimerTrigger;
    params.resetMode = Watchdog_RESET_OFF;
    periodicCheck = Watchdog_open(MSP_EXP432P401R_WATCHDOG, &params);
}

/* Called by main before anything runs, and by the shot timer when a pulse times out. Ending a
 * timed-out pulse puts the board back as a completion would, so that the next tick is idle
 * and the timeout is not repeated on every tick:
 * - pulsing is cleared;
 * - a test shot's saved count goes back into x, so the periodic schedule is not set back; a
 *   periodic shot's x counts on from the pulse start, so the next periodic shot falls due one
 *   period after the start of the one that failed; test_shot stays set, so a test shot that
 *   timed out is tried again;
 * - LDO2, driven low to start the shot, is driven high again;
 * - the pulser task reports the miss on the console. vurozer_no_shot stays set until the next
 *   shot starts, for anyone who looks at the controller in between. */
void initBoardState(void)
{
    UInt key = Hwi_disable();
    uint8_t ending = pulsing;
    if (ending != 0) {
        x = x + prev_x;
        prev_x = 0;
        pulsing = 0;
    }
    Hwi_restore(key);

    if (ending == 0) {
        return;
    }
    GPIO_write(MSP_EXP432_LDO2, 1);
    if (vurozer_no_shot != 0 && vUrozer != NULL) {
        Event_post(vUrozer, WatchDog_No_Shot);
    }
}

/* Called by the shot timer, with LDO2 just driven low, to start a shot. The pulse limit counts
 * from the start of the pulse, so x restarts at 0. A periodic shot begins a new period, and
 * nothing saved before it is owed back. A test shot moves its count into prev_x, which the
 * completion adds back; a count still saved from a test pulse that never completed is kept,
 * so x + prev_x is the same before and after the start. */
void initPulseState(void)
{
    UInt key = Hwi_disable();
    UInt request;
    if (test != 0) {
        prev_x = prev_x + x;
        request = WatchDog_Test_Mode;
    } else {
        prev_x = 0;
        request = WatchDog_Run_Mode;
    }
    x = 0;
    pulsing = 1;
    Hwi_restore(key);

    if (vUrozer != NULL) {
        Event_post(vUrozer, request);
    }
}

/* The pulser task: fires the pulser for each start request, with a pulse on its fire line
 * (the pulser reports completion through its own line), and reports a pulse that timed out.
 * It blocks on its event between requests. */
void vUrozerProcessingThread(UArg arg0, UArg arg1)
{
    UInt events;
    (void)arg0;
    (void)arg1;

    for (;;) {
        events = Event_pend(vUrozer, 0, Watchdog_TimeOut_Event | WatchDog_No_Shot, BIOS_WAIT_FOREVER);
        if ((events & WatchDog_No_Shot) != 0) {
            System_printf("vUrozer no shot\n");
            System_flush();
        }
        if ((events & Watchdog_TimeOut_Event) != 0) {
            vurozer_no_shot = 0;
            GPIO_write(MSP_EXP432401R_P4_7, 1);
            GPIO_write(MSP_EXP432401R_P4_7, 0);
        }
    }
}

SDSPI_Handle mountSdCard(int drive)
{
    SDSPI_Params params;
    SDSPI_Handle left;
    UInt key;

    /* From here on the access owns the card: a close from outside leaves it alone. A card still
     * open from an access that never ended is closed first, so that the open cannot fail on
     * it. */
    key = Hwi_disable();
    sd_card_busy = 1;
    left = sdspiHandle;
    sdspiHandle = NULL;
    Hwi_restore(key);
    if (left != NULL) {
        SDSPI_close(left);
    }

    SDSPI_Params_init(&params);
    sdspiHandle = SDSPI_open(MSP_EXP432P401R_SDSPIB0, (unsigned int)drive, &params);
    return sdspiHandle;
}

void sdCardClose(void)
{
    UInt key = Hwi_disable();
    SDSPI_Handle card = sdspiHandle;
    if (card != NULL && sd_card_busy == 0) {
        sdspiHandle = NULL;
        SDSPI_close(card);
    }
    Hwi_restore(key);
}
