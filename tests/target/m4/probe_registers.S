/* The register probe's code (probe.c): patterns in r0-r11 and s0-s31, kept across a spin that
 * an interrupt and a task switch interrupt. */
    .syntax unified
    .thumb
    .text

    .macro pattern reg, value
    movw \reg, #:lower16:\value
    movt \reg, #:upper16:\value
    .endm

    .global probe_spin_keeping_registers
    .type probe_spin_keeping_registers, %function
    .thumb_func
probe_spin_keeping_registers:
    push {r4-r11, lr}
    vpush {s16-s31}
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    pattern r0, (0x5A000000 + \n * 0x01010101)
    vmov s\n, r0
    .endr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11
    pattern r\n, (0xC0DE0000 + \n * 0x111)
    .endr
    ldr r12, =released
1:  ldr lr, [r12]
    cmp lr, #0
    beq 1b
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11
    pattern lr, (0xC0DE0000 + \n * 0x111)
    cmp r\n, lr
    bne 2f
    .endr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmov r12, s\n
    pattern lr, (0x5A000000 + \n * 0x01010101)
    cmp r12, lr
    bne 2f
    .endr
    movs r0, #1
    b 3f
2:  movs r0, #0
3:  vpop {s16-s31}
    pop {r4-r11, pc}
    .size probe_spin_keeping_registers, .-probe_spin_keeping_registers

    .global probe_clobber
    .type probe_clobber, %function
    .thumb_func
probe_clobber:
    push {r4-r11, lr}
    vpush {s16-s31}
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmov s\n, r0
    .endr
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12
    mvn r\n, #\n
    .endr
    vpop {s16-s31}
    pop {r4-r11, pc}
    .size probe_clobber, .-probe_clobber
    .ltorg
