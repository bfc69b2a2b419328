/* SPI master. Blocking transfers; one frame is dataSize bits. */
#ifndef TI_DRIVERS_SPI_H
#define TI_DRIVERS_SPI_H
#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>

typedef struct SPI_Config *SPI_Handle;

typedef enum SPI_TransferMode { SPI_MODE_BLOCKING, SPI_MODE_CALLBACK } SPI_TransferMode;
typedef enum SPI_Mode { SPI_MASTER, SPI_SLAVE } SPI_Mode;
typedef enum SPI_FrameFormat { SPI_POL0_PHA0, SPI_POL0_PHA1, SPI_POL1_PHA0, SPI_POL1_PHA1 } SPI_FrameFormat;
typedef enum SPI_Status {
    SPI_TRANSFER_COMPLETED,
    SPI_TRANSFER_STARTED,
    SPI_TRANSFER_CANCELED,
    SPI_TRANSFER_FAILED,
    SPI_TRANSFER_CSN_DEASSERT
} SPI_Status;

typedef struct SPI_Transaction {
    size_t count; /* frames to transfer */
    void *txBuf;
    void *rxBuf;
    void *arg;
    SPI_Status status;
} SPI_Transaction;

typedef void (*SPI_CallbackFxn)(SPI_Handle handle, SPI_Transaction *transaction);

typedef struct SPI_Params {
    SPI_TransferMode transferMode;
    uint32_t transferTimeout;
    SPI_CallbackFxn transferCallbackFxn;
    SPI_Mode mode;
    uint32_t bitRate;
    uint32_t dataSize;
    SPI_FrameFormat frameFormat;
    void *custom;
} SPI_Params;

#ifdef __cplusplus
extern "C" {
#endif
void SPI_init(void);
/* Defaults: blocking, no timeout, master, 1 MHz, 8-bit frames, clock polarity 0 phase 0. */
void SPI_Params_init(SPI_Params *params);
/* Null when the instance is already open or does not exist. */
SPI_Handle SPI_open(unsigned int index, SPI_Params *params);
/* Blocks until count frames have gone out and come in. True on success. */
bool SPI_transfer(SPI_Handle handle, SPI_Transaction *transaction);
void SPI_close(SPI_Handle handle);
#ifdef __cplusplus
}
#endif

#endif
