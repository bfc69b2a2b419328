/*
 * Command layer: the packets of a shot file transfer. The formats are written down in
 * docs/radio-protocol.md.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "Radio.h"
#include "SDCardReader.h"
#include "command.h"

/* Size of the shot file being sent, kept by the radio task. */
extern uint32_t file_filesize;

/* Packet kinds: the first byte of a data and an end-of-file packet. A request to send starts
 * with the first character of a file name, which is never one of these. */
#define PACKET_DATA 0x02
#define PACKET_END 0x04

/* An 8.3 name as a directory entry holds it: 8 characters of name, 3 of extension, spaces
 * after each part. */
#define ENTRY_NAME_SIZE 11
#define ENTRY_BASE_SIZE 8

/* The length byte of the request to send and the end of file: byte 3 holds the length - 1 in
 * the full build; byte 4 the length - 12 in the lean build. The fixed-frame build sends whole
 * buffers and has none. */
#if RADIO_BUILD == RADIO_BUILD_FULL
#define LENGTH_BYTE 3
#define SHORT_PACKET_LENGTH_CODE 11
#elif RADIO_BUILD == RADIO_BUILD_LEAN
#define LENGTH_BYTE 4
#define SHORT_PACKET_LENGTH_CODE 0
#endif

uint32_t error_checksum = 0;

/* Data packets and bytes packed since the file started. */
static uint16_t dataPackets = 0;
static uint32_t dataBytes = 0;

static void putLittleEndian(uint8_t *at, uint32_t value, size_t bytes)
{
    size_t i;
    for (i = 0; i < bytes; i++) {
        at[i] = (uint8_t)(value >> (8u * i));
    }
}

/* Carries error_checksum on over `length` more bytes. */
static void checksumAdd(const uint8_t *data, size_t length)
{
    uint32_t crc = ~error_checksum;
    size_t i;
    int bit;
    for (i = 0; i < length; i++) {
        crc ^= data[i];
        for (bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    error_checksum = ~crc;
}

static void startFile(void)
{
    error_checksum = 0;
    dataPackets = 0;
    dataBytes = 0;
}

/* The chosen file's name from inputfile ("0:/LOG/NAME.EXT"), as a directory entry holds it. */
static void entryName(uint8_t name[ENTRY_NAME_SIZE])
{
    size_t start = 0;
    size_t end = 0;
    size_t i;
    size_t at = 0;
    size_t limit = ENTRY_BASE_SIZE;

    memset(name, ' ', ENTRY_NAME_SIZE);
    while (end < sizeof inputfile && inputfile[end] != 0) {
        if (inputfile[end] == '/' || inputfile[end] == ':') {
            start = end + 1;
        }
        end++;
    }
    for (i = start; i < end; i++) {
        if (inputfile[i] == '.') {
            at = ENTRY_BASE_SIZE;
            limit = ENTRY_NAME_SIZE;
        } else if (at < limit) {
            name[at] = inputfile[i];
            at++;
        }
    }
}

ByteArray byteArray_Create(uint8_t *bytes, size_t length)
{
    ByteArray array;
    array.len = length;
    array.data = bytes;
    return array;
}

void sendRTS(uint8_t *packet)
{
    uint8_t name[ENTRY_NAME_SIZE];
    size_t i;
    size_t at = 0;

    startFile();
    entryName(name);
    for (i = 0; i < ENTRY_NAME_SIZE; i++) {
#ifdef LENGTH_BYTE
        if (at == LENGTH_BYTE) {
            packet[at] = SHORT_PACKET_LENGTH_CODE;
            at++;
        }
#endif
        packet[at] = name[i];
        at++;
    }
}

void sendEOF(uint8_t *packet)
{
    packet[0] = PACKET_END;
    putLittleEndian(&packet[1], dataPackets, 2);
#ifdef LENGTH_BYTE
    packet[3] = 11;
    packet[4] = 0;
#endif
    putLittleEndian(&packet[5], dataBytes, 3);
#if RADIO_BUILD != RADIO_BUILD_FIXED_FRAME
    putLittleEndian(&packet[8], error_checksum, 4);
#endif
}

void sendDATA(uint8_t *packet, ByteArray chunk, uint32_t chunkNumber)
{
    /* Never more than one chunk, whatever the descriptor says: the packet buffer ends there. */
    size_t length = chunk.len < PACKET_CHUNK_SIZE ? chunk.len : PACKET_CHUNK_SIZE;

    if (chunkNumber == 0) {
        startFile();
    }
    packet[0] = PACKET_DATA;
    putLittleEndian(&packet[1], chunkNumber, 2);
#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME
    putLittleEndian(&packet[3], (uint32_t)length, 2);
    putLittleEndian(&packet[5], file_filesize, 3);
    putLittleEndian(&packet[8], chunkNumber * PACKET_CHUNK_SIZE, 3);
#else
    packet[3] = (uint8_t)(PACKET_HEADER_SIZE + length - 1);
    packet[4] = (uint8_t)(PACKET_HEADER_SIZE + length);
    putLittleEndian(&packet[5], file_filesize, 3);
    putLittleEndian(&packet[8], chunkNumber * PACKET_CHUNK_SIZE, 4);
#endif
    if (length != 0) {
        memcpy(&packet[PACKET_HEADER_SIZE], chunk.data, length);
    }
    checksumAdd(chunk.data, length);
    dataPackets = (uint16_t)(dataPackets + 1u);
    dataBytes += (uint32_t)length;
}
