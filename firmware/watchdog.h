/* Shot supervision: the shot timer's counters, the shot time, the board-module routines and
 * the handlers that outside signals run. */
#ifndef WATCHDOG_H
#define WATCHDOG_H
#include <stdint.h>
#include <time.h>
#include <xdc/std.h>
#include <ti/drivers/Watchdog.h>

/* Counters of the shot timer, in ticks. Read-modify-written by the shot timer and both
 * notification handlers, which preempt one another. */
extern volatile int x;           /* since the last periodic shot completed, with adjustments */
extern volatile int prev_x;      /* count to restore after a test shot */
extern volatile int xticks;      /* since the last shot or radio-ready signal */
extern volatile int wakeupticks; /* since the last radio-ready signal */
extern volatile int watchdog_timer; /* run-mode shot threshold */

extern volatile uint8_t pulsing;         /* a pulse is in progress */
extern volatile uint8_t run_mode;        /* periodic shots at watchdog_timer; 0: every 360 ticks */
extern volatile uint8_t wakeup_enabled;  /* suspends the pulse time limit */
extern volatile uint8_t vurozer_no_shot; /* a pulse ended without a completion report */
extern volatile uint8_t spi_slave_ready; /* the radio signalled ready since the last exchange */

/* Time of the last completed shot. */
extern uint32_t t;
extern time_t t1;
extern struct tm *ltm;
extern char *volatile curTime; /* asctime text: 24 characters and a newline */

extern Watchdog_Handle periodicCheck;

/* Board module. */
extern uint8_t test; /* the shot being started is a test shot, not the periodic one */
void initInterupts(void);
void initWatchDogTimer(void);
void initBoardState(void);
void initPulseState(void);
void vUrozerProcessingThread(UArg arg0, UArg arg1);

/* appmain: the shot timer (one call per tick) and the notification handlers. */
void shotTimerTrigger(uintptr_t ptr);
void vUrozerDoneFunction(void);
void spiRxFunction(unsigned int index);

#endif
