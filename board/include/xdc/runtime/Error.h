/* XDC error blocks. Passing the ignore block makes a failing call return null instead of
 * raising an error. */
#ifndef XDC_RUNTIME_ERROR_H
#define XDC_RUNTIME_ERROR_H
#include <xdc/std.h>

typedef struct xdc_runtime_Error_Block {
    UInt16 id;
    UArg data[2];
} xdc_runtime_Error_Block;
typedef xdc_runtime_Error_Block Error_Block;

#ifdef __cplusplus
extern "C" {
#endif
extern xdc_runtime_Error_Block xdc_runtime_Error_IgnoreBlock;
#ifdef __cplusplus
}
#endif

#define Error_IGNORE (&xdc_runtime_Error_IgnoreBlock)

#endif
