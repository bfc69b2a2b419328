/* Start-up of the delay-loop floor image for a full-system emulator (floor_qemu.cpp): the
 * vector table, the reset (.data, .bss, the FPU on, as the firmware's image starts) and an
 * exit through semihosting for any fault. */
    .syntax unified
    .thumb

    .section .vectors, "a", %progbits
    .word __stack_top
    .word Reset_Handler
    .rept 14
    .word Fault_Handler
    .endr

    .text
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =__data_start
    ldr r1, =__data_end
    ldr r2, =__data_load
1:  cmp r0, r1
    bhs 2f
    ldr r3, [r2], #4
    str r3, [r0], #4
    b 1b
2:  ldr r0, =__bss_start
    ldr r1, =__bss_end
    movs r3, #0
3:  cmp r0, r1
    bhs 4f
    str r3, [r0], #4
    b 3b
    /* CP10 and CP11 full access: the FPU on. */
4:  ldr r0, =0xE000ED88
    ldr r1, [r0]
    orr r1, r1, #(0xF << 20)
    str r1, [r0]
    dsb
    isb
    bl main
    b Fault_Handler  /* main leaves through SYS_EXIT: a return is a fault */
    .size Reset_Handler, . - Reset_Handler

    /* A fault: SYS_EXIT with ADP_Stopped_RunTimeErrorUnknown, the emulator's exit status 1. */
    .type Fault_Handler, %function
    .thumb_func
Fault_Handler:
    movs r0, #0x18
    ldr r1, =0x20023
    bkpt 0xab
    b .
    .size Fault_Handler, . - Fault_Handler
