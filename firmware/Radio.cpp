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
/* The fixed-frame build guards every byte on the wake line and sends whole buffers. */
#define FRAME_GUARD_LINE MSP_EXP432401R_P4_6
#else
#define FRAME_BUFFER_SIZE 112
#define FRAME_GUARD_LINE MSP_EXP432401R_P5_7
#endif

/* Busy-loop steps: before each radio byte, and each half of the wake pulse. */
#define BYTE_DELAY_STEPS 500
#define WAKE_HALF_STEPS 100

/* Attempts at one radio byte. A byte exchange that fails clocked nothing: the radio has no part
 * of the byte, so sending it again cannot double it, and a frame with a byte left out is one the
 * radio cannot read (a packet of it leaves a hole in the file, and nobody tells the radio). Such
 * failures are short bus faults that strike one exchange: a second attempt covers one, a third
 * two in a row. A link that fails three times running is not coming back within the frame, and
 * every further attempt would only hold each byte of it up by another byte's delay. */
#define BYTE_ATTEMPTS 3

/* Frames of the status and test-shot exchange, the error report and the next-packet query. */
#define STATUS_FRAME_LENGTH 5
#define TEST_QUERY_LENGTH 3
#define FIXED_TEST_QUERY 0xA5
#define FIXED_TEST_QUERY_LENGTH 1
#define ERROR_REPORT_LENGTH 5
#define QUERY_LENGTH 3
#define QUERY_BYTE 0x3F
#define TEST_SHOT_WANTED 0x45
#define SEND_NEXT_PACKET 0x02
/* Byte 3 of a data packet with a full chunk: its length - 1. */
#define FULL_CHUNK_LENGTH_CODE 0x6F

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

/* Index of the next byte of the frame being sent. */
static uint16_t count = 0;

/* The frame being sent waits on the guard line before each byte, and so before each attempt at
 * a byte (frameSend). */
static uint8_t frameGuarded = 0;

/* The last exchange reached SPI_transfer on the open link, and the transfer failed: the byte is
 * to be tried again. A link closed from outside fails the exchange without it, and then no
 * attempt can follow on it. */
static uint8_t transferFailed = 0;

/* Of the current pulser-done event: a frame of it reached the radio, its last byte through
 * (eventHeard); the event ended its exchange itself, with its error report, its transfer reset or
 * its cut-off (eventClosed). */
static uint8_t eventHeard = 0;
static uint8_t eventClosed = 0;

/* shotsTaken as the current pulser-done event's selection found it: the completions its
 * selection serves. A completion taken after it is the next event's, and the radio task's own
 * end of this event's exchange leaves its mark set (see the note at serveDone). */
static uint32_t shotsServed = 0;

/* The result of the failed open the current event's error report gave the radio, for the report
 * sent again when the shot timer's forced close cut the first one short. */
static FRESULT eventOpened = FR_OK;

/* The last frame sent was cut short: the link it went out on was closed under it, and a byte of
 * it never went out (frameSend, or the byte's exchange when the close lands in it). */
static uint8_t frameCut = 0;

/* A pulser-done event whose selection failed lost its mark to a radio-ready signal before it
 * could send the error report: the test-shot query the signal asked for follows, and accounts for
 * the shot to the radio. The selection's result waits here for that query, which sends the report
 * when it did not reach the radio itself (the shot timer's forced close took its link while it
 * waited on a radio not ready). Any other exchange, or a report sent by the event, drops it. The
 * flag is set and cleared in blocks the event runs anyway, so that an event that owes nothing
 * takes the time it always took.
 *
 * The same for a selection that chose a file: the ready signal took the mark after the log
 * access had written the file's row and before the first pass, so the event sent nothing of it.
 * The report owed is then the one of a chosen file that is not coming (55 18), as when the shot
 * timer's forced close takes an event's link before a byte of it went out (reportUnsent); the
 * first pass, which the event makes when the mark is still set, drops it, and after a frame of
 * the transfer nothing more is sent, as after a forced close. The file is not sent again on a
 * link of its own, nor served by another pulser-done event: the row is the shot's, written once,
 * a second copy of the transfer loop would take its passes out of line and slow every transfer,
 * and a second log access would write a second row. A later selection that chooses the file
 * again sends it. */
static uint8_t reportOwed = 0;
static FRESULT owedSelection = FR_OK;

/* A byte is on the wires: a close from another context waits for it (closingLink), and the
 * byte exchange closes the link once the byte is through. */
static volatile uint8_t byteInFlight = 0;
static SPI_Handle volatile closingLink = NULL;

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
    masterSpi = NULL;
    if (link != NULL) {
        if (byteInFlight != 0) {
            closingLink = link;
        } else {
            SPI_close(link);
        }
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

/* One byte over `link`, unless the link has been closed since the caller read it (the shot
 * timer's forced close): a closed link carries no byte and the exchange fails. */
static uint8_t exchangeByte(SPI_Handle link, SPI_Transaction *transaction)
{
    uint8_t ok = 0;
    SPI_Handle closing;
    UInt key;

    byteInFlight = 1;
    if (link != NULL && link == masterSpi) {
        ok = SPI_transfer(link, transaction) ? 1 : 0;
        transferFailed = (uint8_t)(ok ^ 1u);
    }
    byteInFlight = 0;

    if (closingLink != NULL) {
        key = Hwi_disable();
        closing = closingLink;
        closingLink = NULL;
        Hwi_restore(key);
        if (closing != NULL) {
            SPI_close(closing);
        }
    }
    return ok;
}

/* A transfer that fails is tried again, up to BYTE_ATTEMPTS in all, each attempt with the delays
 * of a byte: the wait on the guard line in a guarded frame, the busy delay, the chip select, the
 * step before the transfer. Only a transfer that failed on the open link is tried again (not an
 * exchange on a link closed from outside), and an attempt that succeeds goes on as any byte.
 * When every attempt fails, the byte is left out, as the frame has always gone on past a failed
 * exchange: the radio gets the frame without it, one byte short (a frame it cannot read), and the
 * reply buffer holds 0, not the reply to an earlier byte, for no reply came. */
void spiBusTransmit(SPI_Handle link, SPI_Transaction transaction)
{
    volatile uint16_t loop_count = 1;
    volatile uint16_t spi_time_delay = 1;
    uint8_t attempts = 1;

    GPIO_write(MSP_EXP432P401R_SPI_CS, 0);
    while (spi_time_delay != 0) {
        spi_time_delay = (uint16_t)(spi_time_delay - 1u);
    }
    for (;;) {
        transferOK = exchangeByte(link, &transaction);
        if (transferOK != 0) {
            while (loop_count != 0) {
                loop_count = (uint16_t)(loop_count - 1u);
            }
            GPIO_toggle(MSP_EXP432P401R_LED1);
            break;
        }
        loop_count = (uint16_t)(loop_count - 1u);
        if (transferFailed == 0) {
            /* The link was closed from outside: nothing more goes out on it, and the byte never
             * went out. */
            frameCut = 1;
            break;
        }
        transferFailed = 0;
        /* No reply came: what the buffer held was an earlier byte's. */
        ((uint8_t *)transaction.rxBuf)[0] = 0;
        if (attempts >= BYTE_ATTEMPTS) {
            break;
        }
        attempts = (uint8_t)(attempts + 1u);
        if (frameGuarded != 0) {
            while (GPIO_read(FRAME_GUARD_LINE) != 0 && link == masterSpi) {
                radio_fail = 1;
            }
            if (link != masterSpi) {
                frameCut = 1;
                break;
            }
        }
        number = BYTE_DELAY_STEPS;
        while (number != 0) {
            number = (uint16_t)(number - 1u);
        }
        loop_count = 1;
        spi_time_delay = 1;
        GPIO_write(MSP_EXP432P401R_SPI_CS, 0);
        while (spi_time_delay != 0) {
            spi_time_delay = (uint16_t)(spi_time_delay - 1u);
        }
    }
}

/* The link `link` of an exchange is no longer the open one: another context (the shot timer's
 * forced close) has closed it, and with it ended the exchange. */
static uint8_t linkClosedUnder(SPI_Handle link)
{
    return (link == NULL || masterSpi != link) ? 1 : 0;
}

/* Sends logBuffer[count] up to byte n - 1, the replies going to recBuffer index for index, and
 * raises the chip select after the last byte. A guarded frame waits before each byte while the
 * guard line is high, the radio failing meanwhile; a wait whose link is closed from outside ends
 * the frame, since no byte can follow on that link. A test-shot query takes a reply 0x45 as the
 * radio's request. */
static void frameSend(uint16_t n, uint8_t guarded, uint8_t testQuery)
{
    SPI_Handle link = masterSpi;

    /* Until a byte of this frame goes through, none has. */
    transferOK = 0;
    frameCut = 0;
    frameGuarded = guarded;
    while (count < n) {
        masterTxBuffer[0] = logBuffer[count];
        count = (uint16_t)(count + 1u);
        /* Until this byte has gone out, a frame ended here is cut short. */
        frameCut = 1;
        if (guarded != 0) {
            while (GPIO_read(FRAME_GUARD_LINE) != 0 && linkClosedUnder(link) == 0) {
                radio_fail = 1;
            }
            if (linkClosedUnder(link) != 0) {
                break;
            }
        }
        number = BYTE_DELAY_STEPS;
        while (number != 0) {
            number = (uint16_t)(number - 1u);
        }
        /* The exchange sets it again when the link is closed under it before the byte went out
         * (in this delay, or between its attempts): the last byte lost so is a cut as any other,
         * though no byte follows to find the link gone. */
        frameCut = 0;
        spiBusTransmit(masterSpi, masterTransaction);
        recBuffer[count - 1] = masterRxBuffer[0];
        if (testQuery != 0 && recBuffer[count - 1] == TEST_SHOT_WANTED) {
            test_shot = 1;
            memset(recBuffer, 0, FRAME_BUFFER_SIZE);
        }
    }
    /* The frame's last byte went through: the radio has heard from this event. */
    if (transferOK != 0) {
        eventHeard = 1;
    }
    GPIO_write(MSP_EXP432P401R_SPI_CS, 1);
}

/* Bytes 2 and 3 of the error report for a selection result `boom` and, when the selection
 * worked, the result `opened` of the open that failed after it. */
static void errorReportCode(FRESULT boom, FRESULT opened)
{
    uint8_t kind = 0x55;
    uint8_t detail;

    switch (boom) {
    case FR_NO_FILESYSTEM:
        kind = 0x0D;
        detail = 0x03;
        break;
    case FR_NO_PATH:
        kind = 0x05;
        detail = 0x04;
        break;
    case FR_NO_FILE:
        kind = 0x04;
        detail = 0x06;
        if (file_overwritten != 0) {
            detail = 0x07;
            file_overwritten = 0;
        }
        break;
    case FR_NOT_READY:
        kind = 0x03;
        detail = 0x08;
        break;
    case FR_DISK_ERR:
        kind = 0x01;
        detail = 0x09;
        break;
    case FR_INVALID_NAME:
        detail = 0x0A;
        break;
    case FR_INVALID_OBJECT:
        detail = 0x0B;
        break;
    case FR_INVALID_DRIVE:
        detail = 0x0C;
        break;
    case FR_NOT_ENABLED:
        detail = 0x0D;
        break;
    case FR_TIMEOUT:
        detail = 0x0E;
        break;
    case FR_MKFS_ABORTED:
        detail = 0x0F;
        break;
    case FR_NOT_ENOUGH_CORE:
        detail = 0x10;
        break;
    case FR_TOO_MANY_OPEN_FILES:
        detail = 0x11;
        break;
    case FR_OK:
        /* The selection worked: the code tells why the open after it did not. */
        switch (opened) {
        case FR_NO_FILE:
            detail = 0x13;
            break;
        case FR_DENIED:
            detail = 0x14;
            break;
        case FR_EXIST:
            detail = 0x15;
            break;
        case FR_WRITE_PROTECTED:
            detail = 0x16;
            break;
        case FR_LOCKED:
            detail = 0x17;
            break;
        default:
            detail = 0x18;
            break;
        }
        break;
    default:
        /* FR_INVALID_PARAMETER, and the results no selection gives (FR_INT_ERR, FR_DENIED,
         * FR_EXIST, FR_WRITE_PROTECTED, FR_LOCKED). */
        detail = 0x12;
        break;
    }
    logBuffer[2] = kind;
    logBuffer[3] = detail;
}

void setErrorReportCode(FRESULT boom)
{
    errorReportCode(boom, fresult);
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

/* The newest file is chosen whatever an earlier event sent: when the pulser left no new file (a
 * full card, a shot that wrote nothing), the event sends the newest one again. That stays so: a
 * file of the same name may hold a new shot (the pulser overwrites), which only its bytes would
 * tell; sending it again completes a transfer of it that was cut short; and no report code says
 * "nothing new". */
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

/* One piece of the shot log at the running offset; the offset moves by what was written (a
 * full card takes fewer bytes than asked, and the next piece follows them). Returns 0 when the
 * seek or the write failed. */
static uint8_t writeShotLog(const void *data, UINT length)
{
    FRESULT sought = f_lseek(&dst, totalBytesWritten);
    FRESULT written = f_write(&dst, data, length, &logbytesWritten);
    totalBytesWritten += logbytesWritten;
    return (uint8_t)((sought == FR_OK) & (written == FR_OK));
}

/* Appends the chosen shot file's row to the shot log; the first append of a power-up writes the
 * header first. Runs inside the log access, with the card mounted. */
static void appendShotLog(void)
{
    static const char rowStart[2] = {'\r', '\n'};
    static const char columnBreak[1] = {'\t'};
    uint32_t logEnd;
    /* Where this append begins, for an append that fails. */
    unsigned int appendStart = totalBytesWritten;
    uint8_t entryBefore = entry;
    uint8_t worked = 1;

    fresult_log = f_open(&dst, (const TCHAR *)shotlogfile, OPEN_APPEND);
    if (fresult_log != FR_OK) {
        /* A card out of its slot for a moment, write-protected, or a log that is read-only: the
         * shot cannot be logged, and gets no row. A failure to log is no failure to deliver: the
         * pulser-done event sends the file all the same, and the radio hears nothing of the log.
         * The next append that opens the log writes the header first, if this power-up has not
         * written it yet. */
        System_printf("Error opening \"%s\"\n", (const char *)shotlogfile);
        System_flush();
        return;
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
        worked &= writeShotLog(shotlogarray, (UINT)strlen((const char *)shotlogarray));
        /* A log shorter than the header was not written by this firmware; its rows start after
         * the header rather than inside it. */
        if (logEnd > totalBytesWritten) {
            totalBytesWritten = logEnd;
        }
    }

    worked &= writeShotLog(rowStart, sizeof rowStart);
    worked &= writeShotLog(inputfile, sizeof inputfile);
    worked &= writeShotLog(columnBreak, sizeof columnBreak);
    worked &= writeShotLog(curTime, SHOT_TIME_LENGTH);
    worked &= (uint8_t)(f_close(&dst) == FR_OK);
    if (worked == 0) {
        /* A card pulled out during the append, or a sector the card cannot write: the bytes the
         * writes took never reached the card, or not all of them (the close makes them last).
         * Left at their end, the next append would seek past the log's end and leave a hole of
         * the card's old bytes before its row, and this shot would have no row with nothing to
         * say so. The next append writes where this one began (the header too, if this one was
         * to write it), and the console says the log took no row. The shot's file is sent all
         * the same, as after a failed open. */
        totalBytesWritten = appendStart;
        entry = entryBefore;
        System_printf("Error writing \"%s\"\n", (const char *)shotlogfile);
        System_flush();
    }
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
 * its row. Returns the selection's result; when it is FR_OK, fresult_log holds the result of the
 * shot log's open, which decides only whether the row was written. */
static FRESULT logAccess(void)
{
    unsigned char buff[20];
    FRESULT boom;

    /* The selection below serves every completion taken by now: their files are on the card. */
    shotsServed = shotsTaken;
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

static void sendErrorReport(FRESULT boom, FRESULT opened);

/* Event bit 2: the status frame or the test-shot query. */
static void serveNotDone(void)
{
    radioLinkOpen();

    masterTxBuffer[0] = 0;
    memset(logBuffer, 0, FRAME_BUFFER_SIZE);
    count = 0;
    if (spi_slave_ready == 0) {
        logBuffer[0] = 0x00;
        logBuffer[1] = 0x00;
        logBuffer[2] = 0x02;
        logBuffer[3] = 0x01;
        frameSend(STATUS_FRAME_LENGTH, 1, 0);
    } else {
        memset(recBuffer, 0, FRAME_BUFFER_SIZE);
#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME
        logBuffer[0] = FIXED_TEST_QUERY;
        frameSend(FIXED_TEST_QUERY_LENGTH, 1, 1);
#else
        logBuffer[0] = QUERY_BYTE;
        logBuffer[1] = 0x00;
        logBuffer[2] = 0x00;
        frameSend(TEST_QUERY_LENGTH, 1, 1);
#endif
        /* The query did not reach the radio whole (a byte of it never went out, or its last one
         * failed): a shot whose report it stood for would be told nothing, though the radio is
         * ready again later. It gets its report on a link of its own (whose open closes this
         * one); the report keeps the mark of a shot taken since that shot's selection. */
        if ((reportOwed & (uint8_t)((frameCut != 0) | (transferOK == 0))) != 0) {
            reportOwed = 0;
            spi_slave_ready = 0;
            radio_fail = 0;
            radioLinkOpen();
            sendErrorReport(owedSelection, eventOpened);
        }
    }

    reportOwed = 0;
    spi_slave_ready = 0;
    radio_fail = 0;
    radioLinkClose();
}

/* ---- Shot file transfer --------------------------------------------------------------------- */

/* Transfer counters of the current pulser-done event. */
static uint16_t no_of_chunks = 0;
static uint32_t end_of_data = 0;
static uint32_t chunks_read = 0;
static UINT bytesRead = 0;
static uint32_t totalBytesCopied = 0;

/* Ends an exchange's hold on the completion mark: cleared, then set again if a completion was
 * taken since the selection. The completion handler only ever sets the mark, so whichever
 * instruction it lands at, its shot keeps a mark (see the note at serveDone). */
static void clearServedMark(void)
{
    vurozershot_Done = 0;
    if (shotsTaken != shotsServed) {
        vurozershot_Done = 1;
    }
}

/* The transfer is over (complete or cut off): its flags go back to the announce phase and the
 * link is closed, if it still is open. The mark of a shot taken since the selection stays. */
static void transferReset(void)
{
    EOT_send = 0;
    RTS_send = 0;
    chunks_read = 0;
    clearServedMark();
    radio_fail = 0;
#if RADIO_BUILD == RADIO_BUILD_FULL
    totalBytesCopied = 0;
    EOF_msg_done = 0;
#endif
    eventClosed = 1;
    radioLinkClose();
}

/* The shot cannot be sent (nothing chosen, the shot log or the shot file not opened): the radio
 * gets the reason and the transfer ends. A report that the shot timer's forced close cut short
 * (it waited on a radio not ready when a periodic shot fell due) leaves the event unended, so
 * that serveDone tells the radio again on a link of its own: the radio would otherwise hear
 * nothing of the shot. The mark of a shot taken since the selection stays. */
static void sendErrorReport(FRESULT boom, FRESULT opened)
{
    masterTxBuffer[0] = 0;
    memset(logBuffer, 0, FRAME_BUFFER_SIZE);
    errorReportCode(boom, opened);
    count = 0;
    frameSend(ERROR_REPORT_LENGTH, 1, 0);
    radio_fail = 0;
    eventClosed = (uint8_t)(frameCut == 0);
    eventOpened = opened;
    radioLinkClose();
    clearServedMark();
}

/* The shot timer's forced close took the link of a pulser-done event before any byte of it went
 * through to the radio (inside the log access, or as the first pass read the card, or while its
 * error report waited on the radio): the shot is logged, or its selection failed, and the radio
 * would hear nothing of it. It is told on a link of its own what the event found: why nothing was
 * chosen, why the chosen file could not be opened, or that it is not coming (55 18, as for a file
 * that cannot be read). The report leaves vurozershot_Done alone: the mark went with the forced
 * close, and a shot completing meanwhile is its own. */
static void reportUnsent(FRESULT boom)
{
    radioLinkOpen();
    masterTxBuffer[0] = 0;
    memset(logBuffer, 0, FRAME_BUFFER_SIZE);
    errorReportCode(boom, eventOpened);
    count = 0;
    frameSend(ERROR_REPORT_LENGTH, 1, 0);
    radio_fail = 0;
    radioLinkClose();
}

/* Result of the pass's read of the shot file; chunkUnread is set when that read failed or came
 * back with fewer bytes than the pass asked for, which the file as chosen holds. */
static FRESULT readResult = FR_OK;
static uint8_t chunkUnread = 0;

/* Reads the next `length` bytes of the shot file and packs them as data packet chunks_read. A
 * read that fails or comes back short packs nothing: a packet of it would carry zeros (or the
 * previous packet's bytes) as the file's data, and every chunk after it would go out under the
 * wrong number. The pass then ends the transfer (transferPass). */
static void packChunk(UINT length)
{
    readResult = f_read(&src, payload, length, &bytesRead);
    if (readResult != FR_OK || bytesRead != length) {
        chunkUnread = 1;
        bytesRead = 0;
        return;
    }
    arrayOfBytes = byteArray_Create(payload, bytesRead);
    sendDATA(logBuffer, arrayOfBytes, (uint16_t)chunks_read);
}

#if RADIO_BUILD != RADIO_BUILD_FIXED_FRAME

/* The next packet into logBuffer, and pkt_len: the bytes of it to send. */
static void buildPacket(void)
{
    if (RTS_send == 0) {
        sendRTS(logBuffer);
#if RADIO_BUILD == RADIO_BUILD_FULL
        pkt_len = (uint8_t)(logBuffer[3] + 1u);
#else
        pkt_len = (uint8_t)(logBuffer[4] + PACKET_HEADER_SIZE);
#endif
        memset(&logBuffer[PACKET_HEADER_SIZE], 0, FRAME_BUFFER_SIZE - PACKET_HEADER_SIZE);
        RTS_send = 1;
        return;
    }
    if (EOT_send != 0) {
        memset(logBuffer, 0, FRAME_BUFFER_SIZE);
        sendEOF(logBuffer);
        EOT_send = 0;
#if RADIO_BUILD == RADIO_BUILD_FULL
        EOF_msg_done = 1;
        pkt_len = (uint8_t)(logBuffer[3] + 1u);
#else
        pkt_len = (uint8_t)(logBuffer[4] + PACKET_HEADER_SIZE);
#endif
        memset(&logBuffer[PACKET_HEADER_SIZE], 0, FRAME_BUFFER_SIZE - PACKET_HEADER_SIZE);
        return;
    }

    /* Without the radio's request nothing is packed: the frame buffer goes out again. */
    if (_reqnextpacket != 0) {
        memset(logBuffer, 0, FRAME_BUFFER_SIZE);
        if (end_of_data != 0 && chunks_read == no_of_chunks) {
            packChunk((UINT)end_of_data);
#if RADIO_BUILD == RADIO_BUILD_FULL
            logBuffer[3] = (uint8_t)(end_of_data + PACKET_HEADER_SIZE - 1u);
#endif
            memset(&logBuffer[end_of_data + PACKET_HEADER_SIZE], 0,
                   FRAME_BUFFER_SIZE - (end_of_data + PACKET_HEADER_SIZE));
            EOT_send = 1;
        } else {
#if RADIO_BUILD == RADIO_BUILD_FULL
            if (end_of_data == 0 && no_of_chunks != 0 && chunks_read == (uint32_t)no_of_chunks - 1u) {
                EOT_send = 1;
            }
#endif
            packChunk(PACKET_CHUNK_SIZE);
#if RADIO_BUILD == RADIO_BUILD_FULL
            logBuffer[3] = FULL_CHUNK_LENGTH_CODE;
#endif
            chunks_read++;
        }
    }
#if RADIO_BUILD == RADIO_BUILD_FULL
    pkt_len = (uint8_t)(logBuffer[3] + 1u);
#else
    pkt_len = logBuffer[4];
#endif
    _reqnextpacket = 0;
}

/* The transfer frame, framed by the ready line low; a sleeping radio is woken first. */
static void deliverFrame(void)
{
    count = 0;
#if RADIO_BUILD == RADIO_BUILD_FULL
    count_delay = WAKE_HALF_STEPS;
    if (GPIO_read(MSP_EXP432401R_P4_6) == 0) {
        GPIO_write(MSP_EXP432401R_P5_7, 0);
        while (count_delay != 0) {
            count_delay = (uint8_t)(count_delay - 1u);
        }
        count_delay = WAKE_HALF_STEPS;
        GPIO_write(MSP_EXP432401R_P5_7, 1);
        while (count_delay != 0) {
            count_delay = (uint8_t)(count_delay - 1u);
        }
    }
#endif
    GPIO_write(MSP_EXP432401R_P5_7, 0);
    frameSend(pkt_len, 0, 0);
    GPIO_write(MSP_EXP432401R_P5_7, 1);
}

#if RADIO_BUILD == RADIO_BUILD_FULL
static uint8_t inCutOffWindow(void)
{
    int ticks = x;
    return (ticks > CUT_OFF_ABOVE && ticks < CUT_OFF_BELOW) ? 1 : 0;
}
#endif

/* Waits while the radio is busy, the radio failing meanwhile. A wait whose link is closed from
 * outside ends there, with the transfer it belonged to: the radio no longer fails anything. In
 * the full build a wait that reaches the cut-off window cuts the transfer off; the pass then
 * closes the link. */
static void waitWhileBusy(void)
{
    SPI_Handle link = masterSpi;

    while (GPIO_read(MSP_EXP432401R_P4_5) != 0) {
        if (linkClosedUnder(link) != 0) {
            radio_fail = 0;
            break;
        }
        radio_fail = 1;
#if RADIO_BUILD == RADIO_BUILD_FULL
        if (inCutOffWindow() != 0) {
            EOT_send = 0;
            RTS_send = 0;
            spi_busy = 0;
            chunks_read = 0;
            clearServedMark();
            radio_fail = 0;
            totalBytesCopied = 0;
            radio_stopped = 1;
            break;
        }
#endif
    }
}

#if RADIO_BUILD == RADIO_BUILD_LEAN
/* After the pass that completed the transfer the radio may still be busy with the last packet.
 * The transfer is over and its link closed: this wait is no failing radio, and a shot that
 * completes meanwhile is not withheld. */
static void waitForLastPacket(void)
{
    while (GPIO_read(MSP_EXP432401R_P4_5) != 0) {
    }
}
#endif

/* Asks the radio whether it wants the next packet: the answer is the byte that comes back with
 * the query's second byte. */
static void nextPacketQuery(void)
{
    memset(logBuffer, 0, FRAME_BUFFER_SIZE);
    logBuffer[0] = QUERY_BYTE;
    logBuffer[1] = 0x00;
    logBuffer[2] = 0x00;
    count = 0;
    GPIO_write(MSP_EXP432401R_P5_7, 0);
    frameSend(QUERY_LENGTH, 0, 0);
    GPIO_write(MSP_EXP432401R_P5_7, 1);
    _reqnextpacket = (recBuffer[1] == SEND_NEXT_PACKET) ? 1 : 0;
}

#else

/* Fixed-frame build: the next packet into all 240 bytes of logBuffer. */
static void buildPacket(void)
{
    uint32_t packets;

    if (RTS_send == 0) {
        sendRTS(logBuffer);
        packets = (uint32_t)no_of_chunks + (end_of_data != 0 ? 1u : 0u);
        logBuffer[11] = (uint8_t)packets;
        logBuffer[12] = (uint8_t)(packets >> 8);
        memset(&logBuffer[13], 0, FRAME_BUFFER_SIZE - 13);
        RTS_send = 1;
        return;
    }
    if (EOT_send != 0) {
        memset(logBuffer, 0, FRAME_BUFFER_SIZE);
        sendEOF(logBuffer);
        logBuffer[11] = (uint8_t)error_checksum;
        logBuffer[12] = (uint8_t)(error_checksum >> 8);
        logBuffer[13] = (uint8_t)(error_checksum >> 16);
        logBuffer[14] = (uint8_t)(error_checksum >> 24);
        EOT_send = 0;
        bytesRead = 0;
        memset(&logBuffer[15], 0, FRAME_BUFFER_SIZE - 15);
        return;
    }
    /* Every other pass sends the next chunk; the previous packet is written over. */
    if (end_of_data != 0 && chunks_read == no_of_chunks) {
        packChunk((UINT)end_of_data);
        /* Zeros after the data, up to the last byte of the frame: also after a chunk of 228
         * bytes, so that no byte of an earlier packet goes out again. */
        memset(&logBuffer[end_of_data + PACKET_HEADER_SIZE], 0,
               FRAME_BUFFER_SIZE - (end_of_data + PACKET_HEADER_SIZE));
        EOT_send = 1;
    } else {
        packChunk(PACKET_CHUNK_SIZE);
        chunks_read++;
    }
}

#endif

/* One pass of the transfer loop. Returns 0 when the loop is to end at once. */
static uint8_t transferPass(FRESULT boom)
{
    reportOwed = 0;
    logCounter++;
    if (openShotFile() != FR_OK) {
        sendErrorReport(boom, fresult);
        return 0;
    }
    masterTxBuffer[0] = 0;
    bytesRead = 0;
    chunkUnread = 0;
    /* A seek that fails leaves its error on the file, and the read after it returns it. */
    (void)f_lseek(&src, totalBytesCopied);
    buildPacket();
    closeShotFile();
    if (chunkUnread != 0) {
        /* The chunk could not be read: the transfer ends as after a failed open of the shot
         * file, the card released and the radio told why (a short read that reported no error
         * gets the code of any other failure). */
        sendErrorReport(boom, readResult);
        return 0;
    }

#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME
    count = 0;
    frameSend(FRAME_BUFFER_SIZE, 1, 0);
    radio_fail = 0;
    totalBytesCopied += bytesRead;
    if (EOT_send == 0 && totalBytesCopied == file_filesize) {
        transferReset();
    }
#elif RADIO_BUILD == RADIO_BUILD_LEAN
    deliverFrame();
    totalBytesCopied += bytesRead;
    if (EOT_send == 0 && totalBytesCopied == file_filesize) {
        transferReset();
        waitForLastPacket();
        return 1;
    }
    waitWhileBusy();
    nextPacketQuery();
#else
    deliverFrame();
    totalBytesCopied += bytesRead;
    if (EOT_send == 0 && totalBytesCopied == file_filesize) {
        transferReset();
    } else if (EOF_msg_done == 0) {
        waitWhileBusy();
        nextPacketQuery();
    } else {
        EOF_msg_done = 0;
    }
    if (inCutOffWindow() != 0) {
        transferReset();
    }
    /* A cut-off closes its link in the pass that made it, even when the count has left the
     * window since the busy wait. */
    if (radio_stopped != 0) {
        eventClosed = 1;
        radioLinkClose();
        return 0;
    }
#endif
    return 1;
}

/* Event bit 1: send the latest shot file.
 *
 * A shot can complete while the event is still sending the previous one: a periodic shot that
 * fell due just as a test shot completed, before this event opened its link (no forced close
 * then), completes some seconds later, in mid-transfer or while an error report waits on the
 * radio. Its completion finds the mark already set (or is withheld while the radio fails the
 * exchange). Ending the exchange then clears only the mark of the shots the selection served, so
 * that the new shot's stays set and the end of the event gives it an event of its own: cleared,
 * its next event would log its file and send nothing of it. The mark is cleared first and the
 * count read after (clearServedMark), so no completion is lost without masking its interrupt:
 * one that lands before the count is read is counted, one that lands after sets the mark
 * itself. */
static void serveDone(void)
{
    FRESULT boom;

    bytesRead = 0;
    totalBytesCopied = 0;
    no_of_chunks = 0;
    end_of_data = 0;
    chunks_read = 0;
    /* Every event sends its file from the request to send on: a transfer that another context
     * ended half-way is not continued with the next file's data. */
    RTS_send = 0;
    EOT_send = 0;
#if RADIO_BUILD == RADIO_BUILD_FULL
    EOF_msg_done = 0;
#endif
#if RADIO_BUILD != RADIO_BUILD_FIXED_FRAME
    _reqnextpacket = 0;
#endif
    eventHeard = 0;
    eventClosed = 0;
    eventOpened = FR_OK;
    reportOwed = 0;

    radioLinkOpen();
    boom = logAccess();
    if (boom != FR_OK) {
        /* Nothing to send: the selection chose nothing. The radio hears why, and no transfer
         * starts, least of all one of the file that an earlier selection left in inputfile. A
         * shot that lost its mark to a radio-ready signal is reported only if the exchange the
         * radio asked for does not reach it (serveNotDone); one whose link the shot timer's forced
         * close took is reported below. A shot log that could not be opened is no reason to keep
         * the file back (appendShotLog). */
        reportOwed = 1;
        owedSelection = boom;
        if (vurozershot_Done != 0 && masterSpi != NULL) {
            reportOwed = 0;
            sendErrorReport(boom, fresult);
        }
    } else {
        /* Owed until the first pass (see reportOwed): 55 18, the chosen file not coming. */
        reportOwed = 1;
        owedSelection = FR_OK;
        no_of_chunks = (uint16_t)(file_filesize / PACKET_CHUNK_SIZE);
        end_of_data = file_filesize % PACKET_CHUNK_SIZE;

        /* A link closed from outside (the shot timer's forced close) ends the transfer too:
         * nothing more can reach the radio over it, and a shot completed since then gets an
         * event of its own, with a link of its own. */
        while (vurozershot_Done != 0 && masterSpi != NULL) {
            if (transferPass(boom) == 0) {
                break;
            }
        }
    }

    /* A link that is gone though the event did not end its exchange itself was taken by the
     * forced close; when not a byte of the event had reached the radio by then, the radio is
     * told. */
    if (masterSpi == NULL && eventClosed == 0 && eventHeard == 0) {
        reportOwed = 0;
        reportUnsent(boom);
    }

    /* However the transfer ended, no exchange with the radio goes on past the event: the radio's
     * failure during it does not outlive it, so the next completion is not withheld for it. */
    radio_fail = 0;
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

        /* A shot still marked as waiting completed during this event, and was withheld while the
         * radio failed the exchange: now that the exchange is over it gets an event of its own.
         * Left to wait, it would never go out, and its mark would hold off every test shot. */
        if (vurozershot_Done != 0) {
            spiCallback();
        }
    }
}
