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
uint32_t logbytesWritten = 0;
uint32_t totalBytesWritten = 0;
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
    vurozershot_Done = 0;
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
