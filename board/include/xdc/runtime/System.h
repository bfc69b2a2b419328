/* The runtime's minimal console. System_printf buffers text; System_flush writes the buffer out;
 * System_abort writes its message and stops the system for good. */
#ifndef XDC_RUNTIME_SYSTEM_H
#define XDC_RUNTIME_SYSTEM_H
#include <xdc/std.h>

#ifdef __cplusplus
extern "C" {
#endif
Int System_printf(CString fmt, ...) __attribute__((format(printf, 1, 2)));
Void System_flush(void);
Void System_abort(CString message) __attribute__((noreturn));
#ifdef __cplusplus
}
#endif

#endif
