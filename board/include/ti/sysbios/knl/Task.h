/* Kernel tasks: fixed priorities (a higher number runs first), no time slicing. */
#ifndef TI_SYSBIOS_KNL_TASK_H
#define TI_SYSBIOS_KNL_TASK_H
#include <xdc/std.h>
#include <xdc/runtime/Error.h>

typedef struct ti_sysbios_knl_Task_Object *ti_sysbios_knl_Task_Handle;
typedef ti_sysbios_knl_Task_Handle Task_Handle;
typedef Void (*ti_sysbios_knl_Task_FuncPtr)(UArg arg0, UArg arg1);
typedef ti_sysbios_knl_Task_FuncPtr Task_FuncPtr;

typedef struct ti_sysbios_knl_Task_Params {
    UArg arg0;
    UArg arg1;
    Int priority;
    Void *stack;
    size_t stackSize;
    CString instanceName;
} ti_sysbios_knl_Task_Params;
typedef ti_sysbios_knl_Task_Params Task_Params;

#ifdef __cplusplus
extern "C" {
#endif
/* Defaults: arguments 0, priority 1, no stack given, stack size 1024. */
Void Task_Params_init(Task_Params *params);
/* Creates a task that becomes ready at once (it first runs once the kernel has started).
 * Returns null on failure; with a null or ignore error block nothing else is raised. */
Task_Handle Task_create(Task_FuncPtr fxn, const Task_Params *params, Error_Block *eb);
#ifdef __cplusplus
}
#endif

#endif
