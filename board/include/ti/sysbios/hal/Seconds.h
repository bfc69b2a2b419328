/* The seconds clock that the C library's time() reads. */
#ifndef TI_SYSBIOS_HAL_SECONDS_H
#define TI_SYSBIOS_HAL_SECONDS_H
#include <xdc/std.h>

#ifdef __cplusplus
extern "C" {
#endif
Void Seconds_set(UInt32 seconds);
UInt32 Seconds_get(void);
#ifdef __cplusplus
}
#endif

#endif
