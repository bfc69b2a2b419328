/*
 * The delay-loop floor of a run on a full-system emulator (QEMU's mps2-an386, a Cortex-M4):
 * the firmware's counted delay loops (bench/floor_steps.cpp, compiled here as the firmware is
 * for the board) as often as a run stepped through them, and nothing else. The counts come on
 * the semihosting command line:
 *
 *   floor SPI_BYTES WAKE_PULSES EVENTS
 *
 * The image says back the counts it took, then leaves through SYS_EXIT
 * (ADP_Stopped_ApplicationExit, the emulator's exit status 0); a command line it cannot read
 * ends with ADP_Stopped_RunTimeErrorUnknown (status 1).
 */
#include <stdint.h>

#include "../floor_steps.h"

namespace {

constexpr int kSysWrite0 = 0x04;
constexpr int kSysGetCmdline = 0x15;
constexpr int kSysExit = 0x18;
constexpr uint32_t kApplicationExit = 0x20026;
constexpr uint32_t kRunTimeErrorUnknown = 0x20023;

int semihost(int op, const void *arg)
{
    register int r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

[[noreturn]] void leave(uint32_t reason)
{
    semihost(kSysExit, reinterpret_cast<const void *>(reason));
    for (;;) {
    }
}

char line[128];

/* The next decimal number of the command line from `at`, or false at its end. */
bool number(const char *&at, uint32_t &value)
{
    while (*at == ' ') {
        ++at;
    }
    if (*at < '0' || *at > '9') {
        return false;
    }
    value = 0;
    while (*at >= '0' && *at <= '9') {
        value = value * 10u + static_cast<uint32_t>(*at - '0');
        ++at;
    }
    return true;
}

char *put(char *to, const char *text)
{
    while (*text != '\0') {
        *to++ = *text++;
    }
    return to;
}

char *put(char *to, uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (n > 0) {
        *to++ = digits[--n];
    }
    return to;
}

}  // namespace

int main()
{
    struct {
        char *buffer;
        int length;
    } cmdline = {line, sizeof line - 1};
    if (semihost(kSysGetCmdline, &cmdline) != 0) {
        leave(kRunTimeErrorUnknown);
    }
    line[cmdline.length] = '\0';
    const char *at = line;
    while (*at != '\0' && *at != ' ') {
        ++at;  // the program's name
    }
    uint32_t spiBytes = 0;
    uint32_t wakePulses = 0;
    uint32_t events = 0;
    if (!number(at, spiBytes) || !number(at, wakePulses) || !number(at, events)) {
        leave(kRunTimeErrorUnknown);
    }

    for (uint32_t i = 0; i < spiBytes; ++i) {
        floorRadioByte();
    }
    for (uint32_t i = 0; i < wakePulses; ++i) {
        floorWakePulse();
    }
    for (uint32_t i = 0; i < events; ++i) {
        floorEventEnd();
    }

    static char out[96];
    char *to = put(out, "spi_bytes ");
    to = put(to, spiBytes);
    to = put(to, " wake_pulses ");
    to = put(to, wakePulses);
    to = put(to, " events ");
    to = put(to, events);
    to = put(to, "\n");
    *to = '\0';
    semihost(kSysWrite0, out);
    leave(kApplicationExit);
}
