/*
 * Declares the firmware's globals so that a test can read or set them directly; the storage is
 * defined elsewhere, and the preprocessor guards limit some names to certain radio builds.
 */
#pragma once
// The firmware's shared state, for tests that set it up or look at it.
#include <cstdint>

#include <ti/sysbios/knl/Task.h>

#include "MSAG.h"
#include "Radio.h"
#include "SDCardReader.h"
#include "command.h"
#include "watchdog.h"

extern uint8_t first_file;
extern uint8_t entry;
extern uint8_t file_overwritten;
extern uint8_t RTS_send;
extern uint8_t EOT_send;
#if RADIO_BUILD == RADIO_BUILD_FULL
extern uint8_t EOF_msg_done;
extern uint8_t radio_stopped;
#endif
#if RADIO_BUILD != RADIO_BUILD_FIXED_FRAME
extern uint8_t _reqnextpacket;
extern uint8_t pkt_len;
#endif
extern uint32_t filesize;
extern uint32_t file_filesize;
extern uint32_t log_filesize;
extern uint32_t totalBytesWritten;
// No bound is declared here, so sizeof does not work on either array.
extern uint8_t logBuffer[];
extern uint8_t recBuffer[];
extern Task_Handle radioTransferHandle;
extern Task_Handle vUrozerProcessHandle;
