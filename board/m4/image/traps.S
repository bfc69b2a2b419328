/* The image's trap page: one `bx lr` per platform call of traps.h, in its order. The board
 * watches this page; a call that reaches a stub is served by the board, which then returns to
 * the caller, so the stub itself never runs. */
#include "traps.h"

    .syntax unified
    .thumb
    .section .traps, "ax", %progbits
    .balign 2
    .global shotlink_traps
shotlink_traps:

#define SHOTLINK_M4_STUB(name) \
    .global name;              \
    .type name, %function;     \
    .thumb_func;               \
name:                          \
    bx lr;                     \
    .size name, 2;

SHOTLINK_M4_TRAPS(SHOTLINK_M4_STUB)
