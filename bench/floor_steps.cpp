/*
 * The firmware's counted delay loops, and nothing else: the same volatile counters, the same
 * counts and the same loop shapes as in the radio task. Built with the firmware's flags, so
 * that one step here costs what one step costs in a run. The floor program calls these as
 * often as a measured run stepped through them.
 */
#include <stdint.h>

#include "floor_steps.h"

/* The per-byte delay before every exchange (500 steps), and the one-step delays before and
 * after the transfer inside the exchange. */
volatile uint16_t number = 0;

void floorRadioByte(void)
{
    volatile uint16_t spi_time_delay = 1;
    volatile uint16_t loop_count = 1;

    number = 500;
    while (number != 0) {
        number = (uint16_t)(number - 1u);
    }
    while (spi_time_delay != 0) {
        spi_time_delay = (uint16_t)(spi_time_delay - 1u);
    }
    while (loop_count != 0) {
        loop_count = (uint16_t)(loop_count - 1u);
    }
}

/* The two 100-step halves of the wake pulse. */
volatile uint8_t count_delay = 0;

void floorWakePulse(void)
{
    count_delay = 100;
    while (count_delay != 0) {
        count_delay = (uint8_t)(count_delay - 1u);
    }
    count_delay = 100;
    while (count_delay != 0) {
        count_delay = (uint8_t)(count_delay - 1u);
    }
}

/* The 20000-step delay at the end of every radio-task event. */
void floorEventEnd(void)
{
    volatile uint16_t vurozer_Count = 20000;
    while (vurozer_Count > 0) {
        vurozer_Count = (uint16_t)(vurozer_Count - 1u);
    }
}
