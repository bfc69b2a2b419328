// The marshalling of every platform call of the Cortex-M4F image (board/m4/engine.cpp): the
// marshal probe (tests/target/m4/probe.c) makes each call the firmware makes with a value of
// its own in every argument and every field it hands over; this program's stand-ins for the
// board's functions (linked in with `ld --wrap`, so that the engine calls them where it calls
// the board) record what they receive and answer with values of their own, and the probe prints
// what it reads back: results in r0 and the fields the board wrote into its structures. The
// kernel's calls (tasks, events, the start, flush and abort) go on to the board's own after
// their record; the drivers, FatFs and the clocks are stand-ins only, which raise the pin's and
// the watchdog's callbacks as interrupts, so that what the image's handlers receive is in the
// table too.
#include <gtest/gtest.h>

#include <ff.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/Watchdog.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "board/board.hpp"
#include "board/m4/engine.hpp"
#include "board/m4/image/traps.h"

extern "C" {
// The board file's call, and the image's own traps (board/m4/image/image.c).
void MSP_EXP432P401R_initGeneral(void);
void shotlink_console_text(const char *text, size_t length);
uint32_t shotlink_time(void);
void shotlink_returned(void);
void shotlink_main_returned(void);
void shotlink_fault(void);
}

namespace {

// Every call of the trap page passes its arguments in r0-r3 and takes its result from r0:
// none has a fifth argument (the engine would read it from [sp]), a floating-point one (s0 under
// the hard-float ABI) or a result of two words. A call added to the page that has one fails
// to compile here, until the engine marshals it and this table has its row.
template <typename T>
constexpr bool oneWord()
{
    if constexpr (std::is_void_v<T>) {
        return true;  // no result
    } else {
        return !std::is_floating_point_v<T> &&
               (std::is_pointer_v<T> || sizeof(T) <= 4 || std::is_same_v<T, std::size_t>);
    }
}
template <typename F>
struct InRegisters;
template <typename R, typename... A>
struct InRegisters<R (*)(A...)> {
    static constexpr bool value = sizeof...(A) <= 4 && (oneWord<A>() && ...) && oneWord<R>();
};
#define SHOTLINK_M4_IN_REGISTERS(name) \
    static_assert(InRegisters<decltype(&name)>::value, #name " does not fit r0-r3 and r0");
SHOTLINK_M4_TRAPS(SHOTLINK_M4_IN_REGISTERS)
#undef SHOTLINK_M4_IN_REGISTERS

// The board's FatFs objects are the image's bytes: the engine hands them over in place.
static_assert(sizeof(FIL) == SHOTLINK_M4_FIL_SIZE && sizeof(DIR) == SHOTLINK_M4_DIR_SIZE &&
              sizeof(FILINFO) == SHOTLINK_M4_FILINFO_SIZE);

std::vector<std::string> g_calls;    // what the stand-ins received, in order
std::vector<const void *> g_events;  // the board's events, in the order constructed
bool g_marshalling = false;          // while the probe runs

int g_spiObject, g_sdspiObject, g_watchdogObject, g_hostObject;
void hostCallback() {}

void record(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_calls.emplace_back(text);
}

const char *setOrNull(const void *p)
{
    return p != nullptr ? "set" : "null";
}

const char *handle(const void *h, const int &object)
{
    return h == &object ? "opened" : h == nullptr ? "null" : "another";
}

std::string event(const void *e)
{
    for (std::size_t i = 0; i < g_events.size(); ++i) {
        if (g_events[i] == e) {
            return "ev" + std::to_string(i + 1);
        }
    }
    return "unknown";
}

std::string filFields(const FIL *f)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "fsize 0x%x fptr 0x%x id 0x%x sclust 0x%x clust 0x%x dir_sect 0x%x mark 0x%x power 0x%x "
                  "steps 0x%x dir_index 0x%x drive 0x%x flag 0x%x err 0x%x",
                  f->fsize, f->fptr, f->id, f->sclust, f->clust, f->dir_sect, f->mark, f->power, f->steps,
                  f->dir_index, f->drive, f->flag, f->err);
    return text;
}

void fillInfo(FILINFO *fi, DWORD size, WORD date, WORD time, BYTE attrib, const char *name)
{
    *fi = FILINFO{size, date, time, attrib, {}};
    std::strncpy(fi->fname, name, sizeof fi->fname - 1);
}

}  // namespace

// ---- the stand-ins ------------------------------------------------------------------------------

extern "C" {
Void __real_BIOS_start(void);
Task_Handle __real_Task_create(Task_FuncPtr fxn, const Task_Params *params, Error_Block *eb);
Void __real_Event_construct(Event_Struct *obj, const Event_Params *params);
UInt __real_Event_pend(Event_Handle event, UInt andMask, UInt orMask, UInt timeout);
Void __real_Event_post(Event_Handle event, UInt eventMask);
Void __real_System_flush(void);
Void __real_System_abort(CString text);
time_t __real_time(time_t *out);

void __wrap_MSP_EXP432P401R_initGeneral(void)
{
    record("MSP_EXP432P401R_initGeneral()");
}
void __wrap_GPIO_init(void)
{
    record("GPIO_init()");
}
unsigned int __wrap_GPIO_read(unsigned int index)
{
    record("GPIO_read(0x%x)", index);
    return 0xA5A50001;
}
void __wrap_GPIO_write(unsigned int index, unsigned int value)
{
    record("GPIO_write(0x%x,0x%x)", index, value);
}
void __wrap_GPIO_toggle(unsigned int index)
{
    record("GPIO_toggle(0x%x)", index);
}
void __wrap_GPIO_setConfig(unsigned int index, GPIO_PinConfig config)
{
    record("GPIO_setConfig(0x%x,0x%x)", index, config);
}
// A pin's callback is an interrupt of its own, raised as the pin's interrupt is enabled: the
// image's handler runs at the next point.
int g_pinIrq = -1;
void __wrap_GPIO_setCallback(unsigned int index, GPIO_CallbackFxn callback)
{
    record("GPIO_setCallback(0x%x,%s)", index, setOrNull(reinterpret_cast<const void *>(callback)));
    if (callback != nullptr) {
        g_pinIrq =
            board::Board::current().cpu().addInterrupt("pin", 1, [callback, index] { callback(index); });
    }
}
void __wrap_GPIO_enableInt(unsigned int index)
{
    record("GPIO_enableInt(0x%x)", index);
    if (g_pinIrq >= 0) {
        board::Board::current().cpu().raise(g_pinIrq);
    }
}
void __wrap_GPIO_disableInt(unsigned int index)
{
    record("GPIO_disableInt(0x%x)", index);
}
void __wrap_GPIO_clearInt(unsigned int index)
{
    record("GPIO_clearInt(0x%x)", index);
}

UInt __wrap_Hwi_disable(void)
{
    record("Hwi_disable()");
    return 0xA5C3;
}
Void __wrap_Hwi_restore(UInt key)
{
    record("Hwi_restore(0x%x)", key);
}
Void __wrap_Seconds_set(UInt32 seconds)
{
    record("Seconds_set(0x%x)", seconds);
}
UInt32 __wrap_Seconds_get(void)
{
    record("Seconds_get()");
    return 0x6A6B6C6D;
}
// The C library's clock, which the image's time() reads (shotlink_time): Sun Jul 14 13:45:56
// 2019, every field of its broken-down time distinct.
time_t __wrap_time(time_t *out)
{
    if (!g_marshalling) {
        return __real_time(out);
    }
    record("time(%s)", setOrNull(out));
    return 1563111956;
}

void __wrap_SPI_init(void)
{
    record("SPI_init()");
}
void __wrap_SPI_Params_init(SPI_Params *p)
{
    record("SPI_Params_init(%s)", setOrNull(p));
    *p = SPI_Params{SPI_MODE_BLOCKING, 0x7FFFFFF1,   reinterpret_cast<SPI_CallbackFxn>(&hostCallback),
                    SPI_SLAVE,         1000000,      12,
                    SPI_POL1_PHA1,     &g_hostObject};
}
SPI_Handle __wrap_SPI_open(unsigned int index, SPI_Params *p)
{
    if (p == nullptr) {
        record("SPI_open(0x%x,null)", index);
        return nullptr;
    }
    record(
        "SPI_open(0x%x,transferMode=%d,timeout=0x%x,callback=%s,mode=%d,bitRate=%u,dataSize=%u,frameFormat=%"
        "d,"
        "custom=%s)",
        index, p->transferMode, p->transferTimeout,
        setOrNull(reinterpret_cast<const void *>(p->transferCallbackFxn)), p->mode, p->bitRate, p->dataSize,
        p->frameFormat, setOrNull(p->custom));
    return reinterpret_cast<SPI_Handle>(&g_spiObject);
}
bool __wrap_SPI_transfer(SPI_Handle h, SPI_Transaction *t)
{
    const auto *tx = static_cast<const std::uint8_t *>(t->txBuf);
    std::string bytes;
    for (std::size_t i = 0; tx != nullptr && i < 2 * t->count; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", tx[i]);
        bytes += b;
    }
    record("SPI_transfer(%s,count=%zu,tx=%s,rx=%s,arg=%s,status=%d)", handle(h, g_spiObject), t->count,
           bytes.c_str(), setOrNull(t->rxBuf), setOrNull(t->arg), t->status);
    auto *rx = static_cast<std::uint8_t *>(t->rxBuf);
    for (std::size_t i = 0; rx != nullptr && i < 2 * t->count; ++i) {
        rx[i] = static_cast<std::uint8_t>(0xA1 + i);
    }
    t->status = SPI_TRANSFER_CSN_DEASSERT;
    return true;
}
void __wrap_SPI_close(SPI_Handle h)
{
    record("SPI_close(%s)", handle(h, g_spiObject));
}

void __wrap_SDSPI_init(void)
{
    record("SDSPI_init()");
}
void __wrap_SDSPI_Params_init(SDSPI_Params *p)
{
    record("SDSPI_Params_init(%s)", setOrNull(p));
    *p = SDSPI_Params{12000000, &g_hostObject};
}
SDSPI_Handle __wrap_SDSPI_open(unsigned int index, unsigned int drv, SDSPI_Params *p)
{
    record("SDSPI_open(0x%x,0x%x,bitRate=%u,custom=%s)", index, drv, p->bitRate, setOrNull(p->custom));
    return reinterpret_cast<SDSPI_Handle>(&g_sdspiObject);
}
void __wrap_SDSPI_close(SDSPI_Handle h)
{
    record("SDSPI_close(%s)", handle(h, g_sdspiObject));
}

void __wrap_Watchdog_init(void)
{
    record("Watchdog_init()");
}
void __wrap_Watchdog_Params_init(Watchdog_Params *p)
{
    record("Watchdog_Params_init(%s)", setOrNull(p));
    *p = Watchdog_Params{reinterpret_cast<Watchdog_Callback>(&hostCallback), Watchdog_RESET_ON,
                         Watchdog_DEBUG_STALL_ON, &g_hostObject};
}
Watchdog_Handle __wrap_Watchdog_open(unsigned int index, Watchdog_Params *p)
{
    record("Watchdog_open(0x%x,callback=%s,resetMode=%d,debugStallMode=%d,custom=%s)", index,
           setOrNull(reinterpret_cast<const void *>(p->callbackFxn)), p->resetMode, p->debugStallMode,
           setOrNull(p->custom));
    // Its tick, once: the image's callback with the handle it was given.
    if (Watchdog_Callback callback = p->callbackFxn; callback != nullptr) {
        auto &cpu = board::Board::current().cpu();
        cpu.raise(cpu.addInterrupt(
            "watchdog", 1, [callback] { callback(reinterpret_cast<std::uintptr_t>(&g_watchdogObject)); }));
    }
    return reinterpret_cast<Watchdog_Handle>(&g_watchdogObject);
}
void __wrap_Watchdog_clear(Watchdog_Handle h)
{
    record("Watchdog_clear(%s)", handle(h, g_watchdogObject));
}
void __wrap_Watchdog_close(Watchdog_Handle h)
{
    record("Watchdog_close(%s)", handle(h, g_watchdogObject));
}

FRESULT __wrap_f_open(FIL *fp, const TCHAR *path, BYTE mode)
{
    record("f_open(%s,%s,0x%x)", setOrNull(fp), path, mode);
    *fp = FIL{0x0F000001, 0x0F000002, 0x0F000003, 0x0F000004, 0x0F000005, 0x0F000006, 0x0F000007,
              0x0F000008, 0x0F000009, 0xA1,       0xA2,       0xA3,       0xA4};
    return FR_OK;
}
FRESULT __wrap_f_read(FIL *fp, void *buff, UINT btr, UINT *br)
{
    record("f_read(%s,btr=%u,br=%s)", filFields(fp).c_str(), btr, setOrNull(br));
    std::memcpy(buff, "marshal", btr < 7 ? btr : 7);
    *br = 6;
    return static_cast<FRESULT>(2);
}
FRESULT __wrap_f_write(FIL *fp, const void *buff, UINT btw, UINT *bw)
{
    record("f_write(fptr 0x%x,%.*s,btw=%u,bw=%s)", fp->fptr, static_cast<int>(btw),
           static_cast<const char *>(buff), btw, setOrNull(bw));
    *bw = 5;
    return static_cast<FRESULT>(3);
}
FRESULT __wrap_f_lseek(FIL *fp, DWORD ofs)
{
    record("f_lseek(fptr 0x%x,0x%x)", fp->fptr, ofs);
    fp->fptr = ofs;
    return static_cast<FRESULT>(4);
}
FRESULT __wrap_f_sync(FIL *fp)
{
    record("f_sync(fptr 0x%x)", fp->fptr);
    return static_cast<FRESULT>(5);
}
FRESULT __wrap_f_close(FIL *fp)
{
    record("f_close(fptr 0x%x)", fp->fptr);
    fp->id = 0;
    return static_cast<FRESULT>(6);
}
FRESULT __wrap_f_opendir(DIR *dp, const TCHAR *path)
{
    record("f_opendir(%s,%s)", setOrNull(dp), path);
    *dp = DIR{0x0D000001, 0x0D000002, 0x0D000003, 0x0D000004, 0x0D000005,
              0x0D000006, 0x0D000007, 0x0D000008, 0xD9,       0xDA};
    return static_cast<FRESULT>(7);
}
FRESULT __wrap_f_readdir(DIR *dp, FILINFO *fno)
{
    record(
        "f_readdir(id 0x%x sclust 0x%x clust 0x%x sect 0x%x index 0x%x mark 0x%x power 0x%x steps 0x%x drive "
        "0x%x end 0x%x,%s)",
        dp->id, dp->sclust, dp->clust, dp->sect, dp->index, dp->mark, dp->power, dp->steps, dp->drive,
        dp->end, setOrNull(fno));
    fillInfo(fno, 0x01020304, 0x4E95, 0x8C21, 0x20, "S0042.TXT");
    return static_cast<FRESULT>(8);
}
FRESULT __wrap_f_closedir(DIR *dp)
{
    record("f_closedir(id 0x%x)", dp->id);
    return static_cast<FRESULT>(9);
}
FRESULT __wrap_f_unlink(const TCHAR *path)
{
    record("f_unlink(%s)", path);
    return static_cast<FRESULT>(10);
}
FRESULT __wrap_f_mkdir(const TCHAR *path)
{
    record("f_mkdir(%s)", path);
    return static_cast<FRESULT>(11);
}
FRESULT __wrap_f_stat(const TCHAR *path, FILINFO *fno)
{
    record("f_stat(%s,%s)", path, setOrNull(fno));
    if (fno == nullptr) {
        return FR_NO_FILE;
    }
    fillInfo(fno, 0x0A0B0C0D, 0x4F21, 0x6B7F, 0x01, "SHLOG.TXT");
    return static_cast<FRESULT>(12);
}

// The kernel's calls: recorded, then the board's own.
Void __wrap_BIOS_start(void)
{
    record("BIOS_start()");
    __real_BIOS_start();
}
Task_Handle __wrap_Task_create(Task_FuncPtr fxn, const Task_Params *p, Error_Block *eb)
{
    record("Task_create(%s,priority=%d,stackSize=%zu,stack=%s,arg0=0x%lx,arg1=0x%lx,eb=%s)",
           setOrNull(reinterpret_cast<const void *>(fxn)), p->priority, p->stackSize, setOrNull(p->stack),
           static_cast<unsigned long>(p->arg0), static_cast<unsigned long>(p->arg1), setOrNull(eb));
    return __real_Task_create(fxn, p, eb);
}
Void __wrap_Event_construct(Event_Struct *obj, const Event_Params *params)
{
    g_events.push_back(obj);
    record("Event_construct(%s,%s)", event(obj).c_str(), setOrNull(params));
    __real_Event_construct(obj, params);
}
UInt __wrap_Event_pend(Event_Handle e, UInt andMask, UInt orMask, UInt timeout)
{
    record("Event_pend(%s,0x%x,0x%x,0x%x)", event(e).c_str(), andMask, orMask, timeout);
    return __real_Event_pend(e, andMask, orMask, timeout);
}
Void __wrap_Event_post(Event_Handle e, UInt mask)
{
    record("Event_post(%s,0x%x)", event(e).c_str(), mask);
    __real_Event_post(e, mask);
}
Void __wrap_System_flush(void)
{
    record("System_flush()");
    __real_System_flush();
}
Void __wrap_System_abort(CString text)
{
    record("System_abort(%s)", text);
    __real_System_abort(text);
}
}

namespace {

// One platform call: what the board's function received, and what the image read back ("": it
// prints nothing for the call).
struct Row {
    const char *received;
    const char *readBack;
};

// In the order the probe makes the calls. The probe's arguments are in probe.c, the stand-ins'
// answers above.
const Row kTable[] = {
    // the board file and GPIO
    {"MSP_EXP432P401R_initGeneral()", ""},
    {"GPIO_init()", ""},
    {"GPIO_setConfig(0x11,0xc0ffee)", ""},
    {"GPIO_write(0x12,0x34)", ""},
    {"GPIO_toggle(0x13)", ""},
    {"GPIO_read(0x14)", "GPIO_read -> a5a50001"},
    {"GPIO_setCallback(0x15,set)", ""},
    {"GPIO_setCallback(0x16,null)", ""},
    {"GPIO_enableInt(0x15)", ""},
    {"GPIO_disableInt(0x18)", ""},
    {"GPIO_clearInt(0x19)", ""},
    // interrupts and the clocks; time(), localtime() and asctime() run on the image
    {"Hwi_disable()", "Hwi_disable -> a5c3"},
    {"Hwi_restore(0xa5c4)", ""},
    {"Seconds_set(0x5f5e1234)", ""},
    {"Seconds_get()", "Seconds_get -> 6a6b6c6d"},
    {"time(null)", "time -> 1563111956 stored 1563111956"},
    {nullptr, "localtime -> 119-6-14 13:45:56 wday 0 yday 194 isdst 0"},
    {nullptr, "asctime -> Sun Jul 14 13:45:56 2019"},
    // SPI: SPI_Params and SPI_Transaction at the image's layout, frames of 16 bits
    {"SPI_init()", ""},
    {"SPI_Params_init(set)",
     "SPI_Params_init -> transferMode 0 timeout 7ffffff1 callback 0 mode 1 bitRate f4240 dataSize c "
     "frameFormat 3 "
     "custom 0"},
    {"SPI_open(0x2,transferMode=1,timeout=0x1020304,callback=null,mode=0,bitRate=3000000,dataSize=16,"
     "frameFormat=2,"
     "custom=null)",
     "SPI_open -> a handle"},
    {"SPI_open(0x3,null)", "SPI_open -> null"},
    {"SPI_transfer(opened,count=3,tx=11 22 33 44 55 66,rx=set,arg=null,status=1)",
     "SPI_transfer -> 1 status 4 rx a1 a2 a3 a4 a5 a6"},
    {"SPI_close(opened)", ""},
    // SDSPI and the watchdog
    {"SDSPI_init()", ""},
    {"SDSPI_Params_init(set)", "SDSPI_Params_init -> bitRate b71b00 custom 0"},
    {"SDSPI_open(0x4,0x1,bitRate=20000000,custom=null)", "SDSPI_open -> a handle"},
    {"SDSPI_close(opened)", ""},
    {"Watchdog_init()", ""},
    {"Watchdog_Params_init(set)", "Watchdog_Params_init -> callback 0 resetMode 1 debugStallMode 0 custom 0"},
    {"Watchdog_open(0x5,callback=set,resetMode=0,debugStallMode=1,custom=null)", "Watchdog_open -> a handle"},
    {"Watchdog_clear(opened)", ""},
    {"Watchdog_close(opened)", ""},
    // FatFs: FIL, DIR and FILINFO in place, results in r0, counts through pointers
    {"f_open(set,0:/LOG/S0042.TXT,0x13)",
     "f_open -> 0 fsize f000001 fptr f000002 id f000003 sclust f000004 clust f000005 dir_sect f000006 mark "
     "f000007 power f000008 steps f000009 dir_index a1 drive a2 flag a3 err a4"},
    {"f_read(fsize 0x5678 fptr 0x1234 id 0xf000003 sclust 0xf000004 clust 0xf000005 dir_sect 0xf000006 mark "
     "0xf000007 power 0xf000008 steps 0xf000009 dir_index 0xa1 drive 0xa2 flag 0x5a err 0xa4,btr=7,br=set)",
     "f_read -> 2 br 6 buf marshal"},
    {"f_write(fptr 0x1234,written!,btw=8,bw=set)", "f_write -> 3 bw 5"},
    {"f_lseek(fptr 0x1234,0xabcdef)", "f_lseek -> 4 fptr abcdef"},
    {"f_sync(fptr 0xabcdef)", "f_sync -> 5"},
    {"f_close(fptr 0xabcdef)", "f_close -> 6 id 0"},
    {"f_opendir(set,0:/LOG)",
     "f_opendir -> 7 id d000001 sclust d000002 clust d000003 sect d000004 index d000005 mark d000006 power "
     "d000007 steps d000008 drive d9 end da"},
    {"f_readdir(id 0xd000001 sclust 0xd000002 clust 0xd000003 sect 0xd000004 index 0x77 mark 0xd000006 power "
     "0xd000007 steps 0xd000008 drive 0xd9 end 0xda,set)",
     "f_readdir -> 8 fsize 1020304 fdate 4e95 ftime 8c21 fattrib 20 fname S0042.TXT"},
    {"f_closedir(id 0xd000001)", "f_closedir -> 9"},
    {"f_unlink(0:/LOG/OLD.TXT)", "f_unlink -> 10"},
    {"f_mkdir(0:/LOG)", "f_mkdir -> 11"},
    {"f_stat(0:/SHLOG.txt,set)",
     "f_stat -> 12 fsize a0b0c0d fdate 4f21 ftime 6b7f fattrib 1 fname SHLOG.TXT"},
    {"f_stat(0:/NONE.TXT,null)", "f_stat -> 4"},
    // the kernel: Task_Params, the task's arguments in r0 and r1, Event_Struct written back
    {"Event_construct(ev1,null)", ""},
    {"Event_construct(ev2,null)", ""},
    {"Event_construct(ev3,null)", ""},
    {"Task_create(set,priority=3,stackSize=768,stack=set,arg0=0xa0a0a0a0,arg1=0xb1b1b1b1,eb=set)", ""},
    {"Task_create(set,priority=2,stackSize=1024,stack=set,arg0=0xc2c2c2c2,arg1=0xd3d3d3d3,eb=null)", ""},
    // no stack: the board is asked with none, as the host compile asks it; the stack the task
    // runs on is the kernel's heap, the RAM the image leaves free
    {"Task_create(set,priority=4,stackSize=644,stack=null,arg0=0xe4e4e4e4,arg1=0xf5f5f5f5,eb=set)",
     "Task_create -> a handle, another, a third"},
    // the pin's and the watchdog's interrupts, raised above, taken as the kernel starts: what
    // their handlers receive in r0
    {"BIOS_start()", "GPIO callback index 15"},
    {nullptr, "Watchdog callback with its handle"},
    {nullptr, "heaped a0 e4e4e4e4 a1 f5f5f5f5 on the heap yes"},
    {nullptr, "waiter a0 a0a0a0a0 a1 b1b1b1b1"},
    {"Event_pend(ev3,0x600,0x100,0xffffffff)", "poster a0 c2c2c2c2 a1 d3d3d3d3"},
    {"Event_post(ev1,0xc)", ""},
    {"Event_post(ev2,0x30)", "posted ev1 c ev2 30 constructed 1 1"},
    {"Event_pend(ev1,0x4,0x48,0xc0ffee)", "Event_pend -> c ev1 posted 0"},
    {"Event_post(ev3,0x1)", "ev3 waiter is the waiter andMask 600 orMask 100 posted 1"},
    {"Event_post(ev3,0x100)", "waiter woke 100"},
    // the console: System_printf formats on the image (the fifth word on from its stack)
    {nullptr, "printf -7 8 abc str c 00042 deadbeef"},
    {"System_flush()", ""},
    {"System_abort(marshal done)", "marshal done"},
};

TEST(M4Marshal, EveryPlatformCallReceivesItsArgumentsAndItsCallerReadsBackItsResults)
{
    board::Config config;
    config.duration = board::costs::kSecond;
    board::Board b(config);
    b.cpu().setTimeLimit(config.duration);
    board::m4::Engine engine(b.cpu(), std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-marshal.elf");
    g_marshalling = true;
    const board::kernel::RunEnd end = b.powerUp(board::m4::Engine::main);
    g_marshalling = false;
    EXPECT_EQ(end.reason, board::kernel::EndReason::aborted) << end.message;

    std::vector<std::string> received, readBack;
    for (const Row &row : kTable) {
        if (row.received != nullptr) {
            received.emplace_back(row.received);
        }
        if (*row.readBack != '\0') {
            readBack.emplace_back(row.readBack);
        }
    }
    std::vector<std::string> console;
    for (const auto &line : b.console().lines()) {
        console.push_back(line.text);
    }
    for (std::size_t i = 0; i < std::max(received.size(), g_calls.size()); ++i) {
        EXPECT_EQ(i < g_calls.size() ? g_calls[i] : "(no call)", i < received.size() ? received[i] : "(none)")
            << "the board's call " << i + 1;
    }
    for (std::size_t i = 0; i < std::max(readBack.size(), console.size()); ++i) {
        EXPECT_EQ(i < console.size() ? console[i] : "(no line)", i < readBack.size() ? readBack[i] : "(none)")
            << "the image's line " << i + 1;
    }
}

}  // namespace
