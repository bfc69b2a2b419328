/* SD card on SPI, mounted as a FatFs drive while open. */
#ifndef TI_DRIVERS_SDSPI_H
#define TI_DRIVERS_SDSPI_H
#include <stdint.h>

typedef struct SDSPI_Config *SDSPI_Handle;

typedef struct SDSPI_Params {
    uint32_t bitRate;
    void *custom;
} SDSPI_Params;

#ifdef __cplusplus
extern "C" {
#endif
void SDSPI_init(void);
void SDSPI_Params_init(SDSPI_Params *params);
/* Opens the card and registers it as FatFs drive `drv`; the volume is mounted on first use.
 * Null when the instance is already open. */
SDSPI_Handle SDSPI_open(unsigned int index, unsigned int drv, SDSPI_Params *params);
/* Unregisters the drive and releases the card. */
void SDSPI_close(SDSPI_Handle handle);
#ifdef __cplusplus
}
#endif

#endif
