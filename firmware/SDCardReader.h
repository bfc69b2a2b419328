/* Shot storage on the SD card: file objects, results and the card connection. */
#ifndef SDCARDREADER_H
#define SDCARDREADER_H
#include <stdint.h>
#include <ff.h>
#include <ti/drivers/SDSPI.h>

extern FIL src;   /* the shot file being sent */
extern FIL dst;   /* the shot log, opened for appending */
extern FIL f_dst; /* the shot log, opened to learn its size */
extern FRESULT fresult;
extern FRESULT fresult_log;
extern FRESULT shlog_log;

/* Path of the chosen shot file: "0:/LOG/", an 8.3 name and the terminating zero. */
extern unsigned char inputfile[20];

/* The card connection of the current card access; null outside radio-task events. The shot
 * timer's forced close reads it. */
extern SDSPI_Handle volatile sdspiHandle;

/* The radio task is inside a card access: set by mountSdCard, cleared by the task right before
 * it closes the card at the end of the access. */
extern volatile uint8_t sd_card_busy;

/* Opens the card as FatFs drive `drive` and leaves the connection in sdspiHandle; begins a card
 * access (sd_card_busy). Radio task only. */
SDSPI_Handle mountSdCard(int drive);

/* Closes the card connection if one is open, and only then; leaves sdspiHandle null. The
 * radio task's card accesses and the shot timer's forced close both close the card here.
 * While the task is inside a card access (sd_card_busy) the card is left to it: the access
 * never waits on anything and closes the card itself at its end, whereas a close under it
 * would fail its file operations half-way (and the shot would go unlogged).
 * Any context; idempotent. */
void sdCardClose(void);

/* Chooses the last entry of directory `path`, in directory order, of 1 to 150000 bytes: its
 * path goes to inputfile, its size to filesize. FR_NO_FILE when the scan chose nothing. The
 * card must be mounted. */
FRESULT findLastFile(unsigned char *path);

#endif
