/* Radio module: the radio task, its notification callback and the flags it shares. */
#ifndef RADIO_H
#define RADIO_H
#include <stdint.h>
#include <xdc/std.h>
#include <ti/drivers/SPI.h>
#include <ff.h>

/* The radio build, chosen when the firmware is built (RADIO_BUILD=1, 2 or 3). */
#define RADIO_BUILD_FULL 1
#define RADIO_BUILD_LEAN 2
#define RADIO_BUILD_FIXED_FRAME 3
#ifndef RADIO_BUILD
#define RADIO_BUILD RADIO_BUILD_FULL
#endif

/* While the shot timer's count lies strictly between these, the full build cuts a transfer
 * off. */
#define CUT_OFF_ABOVE 7450
#define CUT_OFF_BELOW 7500

typedef void (*Spi_Callback)(void);

/* Stores the callback that the notification handlers call. Kept in appmain. */
void Spi_registerCallback(Spi_Callback callback);

/* Radio task entry. Never returns. */
void radioTransferThread(UArg arg0, UArg arg1);

/* Posts vUrozerDone when vurozershot_Done is set, vUrozerNotDone otherwise. Any context. */
void spiCallback(void);

/* One byte to the radio over `link` with the chip select low (left low for the next byte); the
 * byte that came back is in the transaction's receive buffer. A transfer that fails is tried
 * again, up to three attempts in all; when every attempt fails the receive buffer holds 0. A
 * link closed in the meantime carries nothing. Radio task only. */
void spiBusTransmit(SPI_Handle link, SPI_Transaction transaction);

/* Bytes 2 and 3 of the error report frame (logBuffer) for a selection result `boom` and, when
 * the selection worked, the failed open's fresult; the report of an overwriting pulser clears
 * file_overwritten. */
void setErrorReportCode(FRESULT boom);

/* Closes the radio link if it is open, and only then; clears spi_busy. The radio task and
 * the shot timer's forced close both close the link here. A byte on the wires at that moment
 * goes through first: the byte exchange then closes the link; no byte follows on it. Any
 * context; idempotent. */
void radioLinkClose(void);

extern uint8_t transferOK;
/* A completed shot is waiting to be sent. Set by the pulser-completion handler, cleared by
 * the radio-ready handler, the shot timer and the radio task. */
extern volatile uint8_t vurozershot_Done;
/* Completions taken since power-up, counted by the pulser-completion handler as it sets
 * vurozershot_Done. The radio task compares it with the count its selection served, so that
 * ending its own transfer does not clear the mark of a shot taken since. Written only by that
 * handler; volatile, because the radio task reads it just after it clears the mark, and that
 * read must come after the store. */
extern volatile uint32_t shotsTaken;
/* The open radio link; null while none is open. Read by the shot timer's forced close. */
extern SPI_Handle volatile masterSpi;

/* Flags of the radio task that appmain reads and writes. */
extern volatile uint8_t test_shot;
extern volatile uint8_t spi_busy;
extern volatile uint8_t radio_fail;

#endif
