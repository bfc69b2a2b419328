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

/* Opens the card as FatFs drive `drive` and leaves the connection in sdspiHandle. */
SDSPI_Handle mountSdCard(int drive);

/* Closes the card connection if one is open, and only then; leaves sdspiHandle null. The
 * radio task's card accesses and the shot timer's forced close both close the card here.
 * Any context. */
void sdCardClose(void);

#endif
