/* The stop probe's code (probe.c): a loop whose conditional branch falls through into a block
 * that begins with a store of the watched `shared`, so that a stop of the code can come between
 * the branch and the store, and an access point inside the block after it. */
    .syntax unified
    .thumb
    .section .text.probe_fall_through, "ax", %progbits

    .global probe_fall_through
    .type probe_fall_through, %function
    .thumb_func
/* r0: iterations (at least 1). */
probe_fall_through:
    ldr r1, =shared
    movs r3, #0
1:  ldr r2, [r1]
    cmp r2, #0
    bne 2f
    str r3, [r1]
    subs r0, #1
    bne 1b
2:  bx lr
    .size probe_fall_through, . - probe_fall_through
