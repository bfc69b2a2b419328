/*
 * Command layer: the packets of a shot file transfer. The formats are written down in
 * docs/radio-protocol.md.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "command.h"

ByteArray byteArray_Create(uint8_t *bytes, size_t length)
{
    ByteArray array;
    array.len = length;
    array.data = bytes;
    return array;
}

void sendRTS(uint8_t *packet)
{
    (void)packet;
}

void sendEOF(uint8_t *packet)
{
    (void)packet;
}

void sendDATA(uint8_t *packet, ByteArray chunk, uint32_t chunkNumber)
{
    (void)packet;
    (void)chunk;
    (void)chunkNumber;
}
