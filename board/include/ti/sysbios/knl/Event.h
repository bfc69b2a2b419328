/* Kernel events: 32 bits per object, posted by anyone, waited on by one task. */
#ifndef TI_SYSBIOS_KNL_EVENT_H
#define TI_SYSBIOS_KNL_EVENT_H
#include <xdc/std.h>

#define Event_Id_NONE ((UInt)0)
#define Event_Id_00 ((UInt)0x1)
#define Event_Id_01 ((UInt)0x2)
#define Event_Id_02 ((UInt)0x4)
#define Event_Id_03 ((UInt)0x8)

typedef struct ti_sysbios_knl_Event_Struct {
    UInt posted; /* bits posted and not yet consumed */
    UInt constructed;
    void *waiter; /* kernel-private: the task blocked on the object */
    UInt andMask;
    UInt orMask;
} ti_sysbios_knl_Event_Struct;
typedef ti_sysbios_knl_Event_Struct Event_Struct;
typedef ti_sysbios_knl_Event_Struct *ti_sysbios_knl_Event_Handle;
typedef ti_sysbios_knl_Event_Handle Event_Handle;

typedef struct ti_sysbios_knl_Event_Params {
    CString instanceName;
} ti_sysbios_knl_Event_Params;
typedef ti_sysbios_knl_Event_Params Event_Params;

#ifdef __cplusplus
extern "C" {
#endif
Void Event_Params_init(Event_Params *params);
/* Builds an event object in the caller's storage. */
Void Event_construct(Event_Struct *obj, const Event_Params *params);
Event_Handle Event_handle(Event_Struct *obj);
/* Blocks until all bits of andMask or any bit of orMask are posted (or the timeout in ticks
 * runs out; BIOS_WAIT_FOREVER never does). Returns the posted bits of both masks and clears
 * them; 0 on timeout. Task context only. */
UInt Event_pend(Event_Handle event, UInt andMask, UInt orMask, UInt timeout);
/* Posts bits; repeated posts of one bit merge. Any context. */
Void Event_post(Event_Handle event, UInt eventMask);
#ifdef __cplusplus
}
#endif

#endif
