/* The pulser event: the only message between the notification handlers and the radio task. */
#ifndef MSAG_H
#define MSAG_H
#include <xdc/std.h>
#include <ti/sysbios/knl/Event.h>

typedef enum vUrozer_MSAG_Event {
    vUrozerDone = 1,    /* a completed shot is waiting: transfer it */
    vUrozerNotDone = 2, /* no shot waiting: status frame or test-shot query */
    vUrozer_Event = 3   /* the radio task's wait mask */
} vUrozer_MSAG_Event;

/* Requests to the pulser task. */
typedef enum Watchdog_Event {
    WatchDog_Run_Mode = 1,      /* fire a periodic shot */
    WatchDog_Test_Mode = 2,     /* fire a test shot the radio asked for */
    Watchdog_TimeOut_Event = 3, /* either start request */
    WatchDog_No_Shot = 4        /* a pulse ended without a completion report */
} Watchdog_Event;

extern ti_sysbios_knl_Event_Struct vUrozerEvent;
extern ti_sysbios_knl_Event_Handle vUrozer_Done;

extern ti_sysbios_knl_Event_Struct WatchdogEvent;
extern ti_sysbios_knl_Event_Handle vUrozer;

#endif
