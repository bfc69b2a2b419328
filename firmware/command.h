/* Command layer: formats the packets of a shot file transfer into the radio's frame buffer. */
#ifndef COMMAND_H
#define COMMAND_H
#include <stddef.h>
#include <stdint.h>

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

ByteArray byteArray_Create(uint8_t *bytes, size_t length);
void sendRTS(uint8_t *packet);
void sendEOF(uint8_t *packet);
void sendDATA(uint8_t *packet, ByteArray chunk, uint32_t chunkNumber);

#endif
