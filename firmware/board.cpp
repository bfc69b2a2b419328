/*
 * Board module: interrupt sources, the watchdog tick, pulse start and end, the pulser task
 * and the card mount.
 */
#include <stdint.h>
#include <stddef.h>

#include <xdc/std.h>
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

ti_sysbios_knl_Event_Struct WatchdogEvent;
ti_sysbios_knl_Event_Handle vUrozer = NULL;

SDSPI_Handle volatile sdspiHandle = NULL;

/* The pulser reports a completed shot with a rising edge on its completion line. */
static void pulserDoneInterrupt(unsigned int index)
{
    (void)index;
    vUrozerDoneFunction();
}

void initInterupts(void)
{
    GPIO_setCallback(MSP_EXP432401R_P6_4, pulserDoneInterrupt);
    GPIO_enableInt(MSP_EXP432401R_P6_4);
    GPIO_setCallback(MSP_EXP432401R_P6_5, spiRxFunction);
    GPIO_enableInt(MSP_EXP432401R_P6_5);
}

/* The watchdog runs as a periodic interrupt, one tick a second, each tick one call of the
 * shot timer. */
void initWatchDogTimer(void)
{
    Watchdog_Params params;
    Watchdog_Params_init(&params);
    params.callbackFxn = shotTimerTrigger;
    params.resetMode = Watchdog_RESET_OFF;
    periodicCheck = Watchdog_open(MSP_EXP432P401R_WATCHDOG, &params);
}

void initBoardState(void)
{
    pulsing = 0;
}

void initPulseState(void)
{
    UInt key;
    UInt request;

    if (vUrozer == NULL) {
        return;
    }

    key = Hwi_disable();
    if (test_shot != 0) {
        prev_x = x;
        request = WatchDog_Test_Mode;
    } else {
        request = WatchDog_Run_Mode;
    }
    x = 0;
    pulsing = 1;
    Hwi_restore(key);

    Event_post(vUrozer, request);
}

/* The pulser task waits for a start request and fires the pulser with a pulse on its fire
 * line; the pulser reports completion through its own line. */
void vUrozerProcessingThread(UArg arg0, UArg arg1)
{
    Event_Params eventParams;
    (void)arg0;
    (void)arg1;

    Event_Params_init(&eventParams);
    Event_construct(&WatchdogEvent, &eventParams);
    vUrozer = Event_handle(&WatchdogEvent);

    for (;;) {
        (void)Event_pend(vUrozer, 0, Watchdog_TimeOut_Event, BIOS_WAIT_FOREVER);
        GPIO_write(MSP_EXP432401R_P4_7, 1);
        GPIO_write(MSP_EXP432401R_P4_7, 0);
    }
}

SDSPI_Handle mountSdCard(int drive)
{
    SDSPI_Params params;

    sdCardClose();
    SDSPI_Params_init(&params);
    sdspiHandle = SDSPI_open(MSP_EXP432P401R_SDSPIB0, (unsigned int)drive, &params);
    return sdspiHandle;
}

void sdCardClose(void)
{
    UInt key = Hwi_disable();
    SDSPI_Handle card = sdspiHandle;
    if (card != NULL) {
        sdspiHandle = NULL;
        SDSPI_close(card);
    }
    Hwi_restore(key);
}
