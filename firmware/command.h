/* Command layer: formats the packets of a shot file transfer into the radio's frame buffer.
 * docs/radio-protocol.md gives every byte of them, for each radio build. */
#ifndef COMMAND_H
#define COMMAND_H
#include <stddef.h>
#include <stdint.h>

#include "Radio.h"

/* Geometry of a data packet: the header, then one chunk of the shot file. */
#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME
#define PACKET_HEADER_SIZE 11
#define PACKET_CHUNK_SIZE 229
#else
#define PACKET_HEADER_SIZE 12
#define PACKET_CHUNK_SIZE 100
#endif

typedef struct ByteArray {
    size_t len;
    uint8_t *data;
} ByteArray;

typedef union packetSize {
    uint16_t value;
    uint8_t bytes[2];
} packetSize;

typedef union packetNumber {
    uint32_t value;
    uint8_t bytes[4];
} packetNumber;

typedef struct RxPacketData {
    unsigned char byteOrder;
    packetSize size;
    uint8_t type[3];
    uint8_t specifier[4];
    ByteArray payload;
} RxPacketData;

typedef struct TxPacket {
    ByteArray type;
    ByteArray specifier;
    ByteArray payload;
} TxPacket;

/* CRC-32 (the one zlib computes) of the data packed by sendDATA since the last request to send
 * or chunk 0; 0 before any. The fixed-frame build copies it into its end-of-file packet. */
extern uint32_t error_checksum;

/* A chunk descriptor: `length` bytes at `bytes`. */
ByteArray byteArray_Create(uint8_t *bytes, size_t length);

/* Request to send of the chosen shot file (inputfile): its 8.3 name, and the length byte. Starts
 * a new file: the data count and error_checksum start again. */
void sendRTS(uint8_t *packet);

/* End of file: the number of data packets and bytes packed since the file started, and their
 * checksum. Into a cleared buffer. */
void sendEOF(uint8_t *packet);

/* Data packet `chunkNumber` of the shot file (file_filesize bytes): header, then the chunk's
 * bytes (at most one chunk size of them). Into a cleared buffer (the fixed-frame build: over the
 * previous packet). Chunk 0 starts the file anew, as a request to send does. */
void sendDATA(uint8_t *packet, ByteArray chunk, uint32_t chunkNumber);

#endif
