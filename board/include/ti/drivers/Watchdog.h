/* Watchdog timer. With reset off it is a periodic interrupt that calls the callback. */
#ifndef TI_DRIVERS_WATCHDOG_H
#define TI_DRIVERS_WATCHDOG_H
#include <stdint.h>

typedef struct Watchdog_Config *Watchdog_Handle;
typedef void (*Watchdog_Callback)(uintptr_t arg);

typedef enum Watchdog_ResetMode { Watchdog_RESET_OFF, Watchdog_RESET_ON } Watchdog_ResetMode;
typedef enum Watchdog_DebugMode { Watchdog_DEBUG_STALL_ON, Watchdog_DEBUG_STALL_OFF } Watchdog_DebugMode;

typedef struct Watchdog_Params {
    Watchdog_Callback callbackFxn;
    Watchdog_ResetMode resetMode;
    Watchdog_DebugMode debugStallMode;
    void *custom;
} Watchdog_Params;

#ifdef __cplusplus
extern "C" {
#endif
void Watchdog_init(void);
/* Defaults: no callback, reset on, stall on. */
void Watchdog_Params_init(Watchdog_Params *params);
/* Null when already open. */
Watchdog_Handle Watchdog_open(unsigned int index, Watchdog_Params *params);
/* Restarts the watchdog period. Any context. */
void Watchdog_clear(Watchdog_Handle handle);
void Watchdog_close(Watchdog_Handle handle);
#ifdef __cplusplus
}
#endif

#endif
