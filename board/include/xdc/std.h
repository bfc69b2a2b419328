/* XDC base types, as far as the firmware uses them. */
#ifndef XDC_STD_H
#define XDC_STD_H
#include <stdint.h>
#include <stddef.h>

typedef uintptr_t UArg;
typedef int Int;
typedef unsigned int UInt;
typedef uint8_t UInt8;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef int32_t Int32;
typedef uint32_t Bits32;
typedef int Bool;
typedef char Char;
typedef const char *CString;
typedef void Void;
typedef UArg xdc_UArg;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#endif
