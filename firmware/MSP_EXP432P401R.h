/* MSP-EXP432P401R LaunchPad: the board indices of the drivers this firmware uses. */
#ifndef MSP_EXP432P401R_H
#define MSP_EXP432P401R_H

typedef enum MSP_EXP432P401R_GPIOName {
    MSP_EXP432P401R_LED1 = 0,  /* toggled per radio byte, low at the end of each radio event */
    MSP_EXP432P401R_LED2,      /* low when a shot is handed to the radio task */
    MSP_EXP432401R_P4_5,       /* radio busy line, input */
    MSP_EXP432P401R_SPI_CS,    /* radio chip select, active low */
    MSP_EXP432P401R_SD_SPI_CS, /* SD card chip select, active low */
    MSP_EXP432_LDO1,           /* power enable 1 */
    MSP_EXP432_LDO2,           /* power enable 2, low while a shot is being started */
    MSP_EXP432401R_P5_7,       /* radio ready line, open drain: read by guarded frames, driven
                                  around transfer frames */
    MSP_EXP432401R_P4_6,       /* radio wake line (full build), frame guard (fixed-frame build) */
    MSP_EXP432401R_P4_7,       /* pulser fire output, pulsed by the pulser task */
    MSP_EXP432401R_P6_4,       /* pulser completion input, rising edge */
    MSP_EXP432401R_P6_5,       /* radio ready signal input, rising edge */
    MSP_EXP432P401R_GPIOCOUNT
} MSP_EXP432P401R_GPIOName;

typedef enum MSP_EXP432P401R_SPIName {
    MSP_EXP432P401R_SPIB0 = 0, /* the radio link */
    MSP_EXP432P401R_SPICOUNT
} MSP_EXP432P401R_SPIName;

typedef enum MSP_EXP432P401R_SDSPIName {
    MSP_EXP432P401R_SDSPIB0 = 0, /* the SD card */
    MSP_EXP432P401R_SDSPICOUNT
} MSP_EXP432P401R_SDSPIName;

typedef enum MSP_EXP432P401R_WatchdogName {
    MSP_EXP432P401R_WATCHDOG = 0,
    MSP_EXP432P401R_WATCHDOGCOUNT
} MSP_EXP432P401R_WatchdogName;

#ifdef __cplusplus
extern "C" {
#endif
/* Clocks, power and pin multiplexing of the LaunchPad. */
void MSP_EXP432P401R_initGeneral(void);
#ifdef __cplusplus
}
#endif

#endif
