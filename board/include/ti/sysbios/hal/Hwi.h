/* Interrupt masking. */
#ifndef TI_SYSBIOS_HAL_HWI_H
#define TI_SYSBIOS_HAL_HWI_H
#include <xdc/std.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Masks every interrupt and returns the previous state for Hwi_restore. Nests. */
UInt Hwi_disable(void);
Void Hwi_restore(UInt key);
#ifdef __cplusplus
}
#endif

#endif
