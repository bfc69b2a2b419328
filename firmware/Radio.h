/* Radio module: the radio task, its notification callback and the flags it shares. */
#ifndef RADIO_H
#define RADIO_H
#include <stdint.h>
#include <xdc/std.h>
#include <ti/drivers/SPI.h>

/* The radio build, chosen when the firmware is built (RADIO_BUILD=1, 2 or 3). */
#define RADIO_BUILD_FULL 1
#define RADIO_BUILD_LEAN 2
#define RADIO_BUILD_FIXED_FRAME 3
#ifndef RADIO_BUILD
#define RADIO_BUILD RADIO_BUILD_FULL
#endif

typedef void (*Spi_Callback)(void);

/* Stores the callback that the notification handlers call. Kept in appmain. */
void Spi_registerCallback(Spi_Callback callback);

/* Radio task entry. Never returns. */
void radioTransferThread(UArg arg0, UArg arg1);

/* Posts vUrozerDone when vurozershot_Done is set, vUrozerNotDone otherwise. Any context. */
void spiCallback(void);

/* Closes the radio link if it is open, and only then; clears spi_busy. The radio task and
 * the shot timer's forced close both close the link here. Any context. */
void radioLinkClose(void);

extern uint8_t transferOK;
/* A completed shot is waiting to be sent. Set by the pulser-completion handler, cleared by
 * the radio-ready handler, the shot timer and the radio task. */
extern volatile uint8_t vurozershot_Done;
/* The open radio link; null while none is open. Read by the shot timer's forced close. */
extern SPI_Handle volatile masterSpi;

/* Flags of the radio task that appmain reads and writes. */
extern volatile uint8_t test_shot;
extern volatile uint8_t spi_busy;
extern volatile uint8_t radio_fail;

#endif
