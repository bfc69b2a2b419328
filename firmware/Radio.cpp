/*
 * Radio: the radio task, the byte exchange with the radio over SPI, the shot file transfer
 * and the shot storage on the SD card. RADIO_BUILD picks the full, lean or fixed-frame build.
 */
#include <stdint.h>
#include <stddef.h>
#include <string.h>

#include <xdc/std.h>
#include <xdc/runtime/System.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/drivers/GPIO.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/SDSPI.h>
#include <ff.h>

#include "MSP_EXP432P401R.h"
#include "MSAG.h"
#include "Radio.h"
#include "SDCardReader.h"
#include "command.h"
#include "watchdog.h"

#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME
#define FRAME_BUFFER_SIZE 240
#else
#define FRAME_BUFFER_SIZE 112
#endif

/* Steps of the delay at the end of every radio-task event. */
#define END_OF_EVENT_DELAY 20000

/* Shot files: the largest the radio takes, and where the pulser leaves them. */
#define SHOT_FILE_LIMIT 150000u
#define SHOT_PATH_PREFIX "0:/LOG/"
#define SHOT_DIRECTORY "/LOG"

/* f_open modes of the card accesses. */
#define OPEN_READ FA_READ
#define OPEN_APPEND (FA_WRITE | FA_OPEN_ALWAYS)

/* Bytes of the shot-log row taken from the time text: 24 characters and the newline. */
#define SHOT_TIME_LENGTH 25

/* Shared state of the radio module. */
uint8_t first_file = 1;
uint8_t entry = 0;
uint8_t file_overwritten = 0;
uint8_t RTS_send = 0;
uint8_t EOT_send = 0;
#if RADIO_BUILD == RADIO_BUILD_FULL
uint8_t EOF_msg_done = 0;
uint8_t radio_stopped = 0;
volatile uint8_t count_delay = 0;
#endif
#if RADIO_BUILD != RADIO_BUILD_FIXED_FRAME
uint8_t _reqnextpacket = 0;
uint8_t pkt_len = 0;
#endif
volatile uint8_t test_shot = 0;
volatile uint8_t spi_busy = 0;
volatile uint8_t radio_fail = 0;
volatile uint16_t number = 0;
uint32_t filesize = 0;
uint32_t file_filesize = 0;
uint32_t log_filesize = 0;
unsigned int logbytesWritten = 0;
unsigned int totalBytesWritten = 0;
uint32_t logfilesize = 0;
uint8_t sd_write_fail = 0;
uint32_t logCounter = 0;

uint8_t logBuffer[FRAME_BUFFER_SIZE];
uint8_t recBuffer[FRAME_BUFFER_SIZE];
#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME
uint8_t payload[240];
#else
uint8_t payload[100];
#endif
ByteArray arrayOfBytes;

const unsigned char shotlogfile[12] = "0:SHLOG.txt";
const unsigned char shotlogarray[44] = "Sr.No.\t\t\tShot File Name\t\tTime Taken (GMT)\t\n";

uint8_t transferOK = 0;
volatile uint8_t vurozershot_Done = 0;
SPI_Handle volatile masterSpi = NULL;

ti_sysbios_knl_Event_Struct vUrozerEvent;
ti_sysbios_knl_Event_Handle vUrozer_Done = NULL;

FIL src;
FIL dst;
FIL f_dst;
FRESULT fresult = FR_OK;
FRESULT fresult_log = FR_OK;
FRESULT shlog_log = FR_OK;
unsigned char inputfile[20];
volatile uint8_t sd_card_busy = 0;

/* The link record of the current branch: the single-byte transaction used for every byte. */
static SPI_Params masterSpiParams;
static SPI_Transaction masterTransaction;
static uint8_t masterTxBuffer[1];
static uint8_t masterRxBuffer[1];

void spiCallback(void)
{
    if (vurozershot_Done != 0) {
        Event_post(vUrozer_Done, vUrozerDone);
    } else {
        Event_post(vUrozer_Done, vUrozerNotDone);
    }
}

void radioLinkClose(void)
{
    UInt key = Hwi_disable();
    SPI_Handle link = masterSpi;
    if (link != NULL) {
        masterSpi = NULL;
        SPI_close(link);
    }
    spi_busy = 0;
    Hwi_restore(key);
}

/* Opens the link to the radio for one event. A link that an earlier event left open (its
 * transfer was ended from outside) is closed first, so that the open cannot fail on it. */
static void radioLinkOpen(void)
{
    radioLinkClose();

    SPI_Params_init(&masterSpiParams);
    masterSpi = SPI_open(MSP_EXP432P401R_SPIB0, &masterSpiParams);
    if (masterSpi == NULL) {
        System_abort("Error initializing SPI\n");
    }
    System_printf("SPI initialized\n");
    System_flush();
    spi_busy = 1;

    masterTransaction.count = 1;
    masterTransaction.txBuf = (void *)masterTxBuffer;
    masterTransaction.rxBuf = (void *)masterRxBuffer;
    masterTransaction.arg = NULL;
}

/* ---- Shot storage on the SD card ---------------------------------------------------------- */

/* inputfile = SHOT_PATH_PREFIX + name. Every copy stays inside the 20 bytes of inputfile and ends
 * with its terminator, whatever a directory entry on the card holds. */
static void recordShotPath(const TCHAR *name, size_t nameSize)
{
    static const char prefix[] = SHOT_PATH_PREFIX;
    size_t at = 0;
    size_t i = 0;

    while (prefix[i] != '\0' && at < sizeof inputfile - 1) {
        inputfile[at] = (unsigned char)prefix[i];
        at++;
        i++;
    }
    i = 0;
    while (i < nameSize && name[i] != '\0' && at < sizeof inputfile - 1) {
        inputfile[at] = (unsigned char)name[i];
        at++;
        i++;
    }
    inputfile[at] = 0;
}

FRESULT findLastFile(unsigned char *path)
{
    /* Static, so that the end-of-scan test sees the entry the last read left behind. */
    static FILINFO fno;
    DIR dir;
    FRESULT res;
    FRESULT dirRes;

    dirRes = f_opendir(&dir, (const TCHAR *)path);
    if (dirRes != FR_OK) {
        return dirRes;
    }

    /* Every scan starts with nothing chosen, so that a scan that finds no file of 1 to
     * SHOT_FILE_LIMIT bytes ends in FR_NO_FILE instead of handing back an earlier choice. */
    first_file = 1;

    for (;;) {
        res = f_readdir(&dir, &fno);
        if (res != FR_OK || fno.fname[0] == '\0') {
            break;
        }
        if (fno.fsize == 0) {
            if (first_file != 0) {
                filesize = 0;
                recordShotPath(fno.fname, sizeof fno.fname);
            }
            continue;
        }
        if (fno.fsize > SHOT_FILE_LIMIT) {
            file_overwritten = 1;
            continue;
        }
        filesize = fno.fsize;
        recordShotPath(fno.fname, sizeof fno.fname);
        first_file = 0;
    }

    dirRes = res;
    if (fno.fname[0] == '\0' && first_file != 0) {
        filesize = 0;
        dirRes = FR_NO_FILE;
    }
    (void)f_closedir(&dir);
    return dirRes;
}

/* One piece of the shot log at the running offset; the offset moves by what was written. */
static void writeShotLog(const void *data, UINT length)
{
    (void)f_lseek(&dst, totalBytesWritten);
    (void)f_write(&dst, data, length, &logbytesWritten);
    totalBytesWritten += logbytesWritten;
}

/* Appends the chosen shot file's row to the shot log; the first append of a power-up writes the
 * header first. Runs inside the log access, with the card mounted. */
static void appendShotLog(void)
{
    static const char rowStart[2] = {'\r', '\n'};
    static const char columnBreak[1] = {'\t'};
    uint32_t logEnd;

    fresult_log = f_open(&dst, (const TCHAR *)shotlogfile, OPEN_APPEND);
    if (fresult_log != FR_OK) {
        System_printf("Error opening \"%s\"\n", (const char *)shotlogfile);
        System_abort("Aborting...\n");
    }

    if (entry == 0) {
        entry = 1;
        /* The log's end as the measuring open found it. When that open failed but this one
         * found a log, its size comes from here: the first row of the power-up must go after
         * the rows already there, not over them. */
        logEnd = log_filesize;
        if (shlog_log != FR_OK) {
            logEnd = dst.fsize;
        }
        writeShotLog(shotlogarray, (UINT)strlen((const char *)shotlogarray));
        /* A log shorter than the header was not written by this firmware; its rows start after
         * the header rather than inside it. */
        if (logEnd > totalBytesWritten) {
            totalBytesWritten = logEnd;
        }
    }

    writeShotLog(rowStart, sizeof rowStart);
    writeShotLog(inputfile, sizeof inputfile);
    writeShotLog(columnBreak, sizeof columnBreak);
    writeShotLog(curTime, SHOT_TIME_LENGTH);
    (void)f_close(&dst);
}

/* Console message for a selection that chose nothing; codes without one print nothing. */
static void reportSelection(FRESULT boom)
{
    if (boom == FR_NO_PATH) {
        System_printf("The directory path provided does not exists\n");
    } else if (boom == FR_NOT_READY) {
        System_printf("The physical drive cannot work\n");
    } else if (boom == FR_NO_FILE) {
        if (file_overwritten == 0) {
            System_printf("No file exists\n");
        } else {
            System_printf("Pulser overwriting existing file\n");
        }
    } else if (boom == FR_DISK_ERR) {
        System_printf("Unrecoverable hard error\n");
    } else if (boom == FR_NO_FILESYSTEM) {
        System_printf("No valid FAT volume on the drive\n");
    } else {
        return;
    }
    System_flush();
}

/* A card access begins: the card is selected and mounted. Until cardRelease, a close from
 * outside the task (the shot timer's forced close) leaves the card to this access. */
static void cardSelect(void)
{
    GPIO_write(MSP_EXP432P401R_SD_SPI_CS, 0);
    (void)mountSdCard(0);
}

/* A card access ends: the card is closed and deselected. */
static void cardRelease(void)
{
    sd_card_busy = 0;
    sdCardClose();
    GPIO_write(MSP_EXP432P401R_SD_SPI_CS, 1);
}

/* The log access of a pulser-done event: measure the shot log, choose the shot file, append
 * its row. Returns the selection's result. */
static FRESULT logAccess(void)
{
    unsigned char buff[20];
    FRESULT boom;

    cardSelect();

    shlog_log = f_open(&f_dst, (const TCHAR *)shotlogfile, OPEN_READ);
    if (shlog_log != FR_OK) {
        log_filesize = 0;
        System_printf("First time file to be opened\n");
    } else {
        log_filesize = f_dst.fsize;
    }
    (void)f_close(&f_dst);

    strcpy((char *)buff, SHOT_DIRECTORY);
    boom = findLastFile(buff);
    if (boom == FR_OK) {
        file_filesize = filesize;
        filesize = 0;
        appendShotLog();
    } else {
        reportSelection(boom);
    }

    cardRelease();
    return boom;
}

/* The pass access: mount the card and open the chosen shot file. On FR_OK the file is open in
 * src and the card held until cardRelease; otherwise the card is already released. */
static FRESULT openShotFile(void)
{
    cardSelect();
    fresult = f_open(&src, (const TCHAR *)inputfile, OPEN_READ);
    if (fresult != FR_OK) {
        (void)f_close(&src);
        cardRelease();
    }
    return fresult;
}

/* Ends a pass access that opened the shot file. */
static void closeShotFile(void)
{
    (void)f_close(&src);
    cardRelease();
}

/* Event bit 2: the status frame or the test-shot query. */
static void serveNotDone(void)
{
    radioLinkOpen();
    spi_slave_ready = 0;
    radio_fail = 0;
    radioLinkClose();
}

/* Event bit 1: send the latest shot file. */
static void serveDone(void)
{
    radioLinkOpen();
    (void)logAccess();

    while (vurozershot_Done != 0) {
        if (openShotFile() != FR_OK) {
            vurozershot_Done = 0;
            break;
        }
        closeShotFile();
        vurozershot_Done = 0;
    }
    radioLinkClose();
}

void radioTransferThread(UArg arg0, UArg arg1)
{
    Event_Params eventParams;
    uint32_t radio_events;
    volatile uint16_t vurozer_Count;
    (void)arg0;
    (void)arg1;

    Event_Params_init(&eventParams);
    Event_construct(&vUrozerEvent, &eventParams);
    vUrozer_Done = Event_handle(&vUrozerEvent);

    Spi_registerCallback(spiCallback);

    for (;;) {
        radio_events = Event_pend(vUrozer_Done, 0, vUrozer_Event, BIOS_WAIT_FOREVER);

        if ((radio_events & vUrozerNotDone) != 0) {
            serveNotDone();
        } else if ((radio_events & vUrozerDone) != 0) {
            serveDone();
        }

        GPIO_write(MSP_EXP432P401R_LED1, 0);
        vurozer_Count = END_OF_EVENT_DELAY;
        while (vurozer_Count > 0) {
            vurozer_Count = (uint16_t)(vurozer_Count - 1);
        }
        GPIO_write(MSP_EXP432_LDO1, 1);
        sdspiHandle = NULL;
#if RADIO_BUILD == RADIO_BUILD_FULL
        radio_stopped = 0;
#endif
    }
}
