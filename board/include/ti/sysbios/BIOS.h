/* Kernel start. */
#ifndef TI_SYSBIOS_BIOS_H
#define TI_SYSBIOS_BIOS_H
#include <xdc/std.h>

#define BIOS_WAIT_FOREVER (~(UInt)0)
#define BIOS_NO_WAIT ((UInt)0)

#ifdef __cplusplus
extern "C" {
#endif
/* Starts the scheduler. Does not return while the system runs. */
Void BIOS_start(void);
#ifdef __cplusplus
}
#endif

#endif
