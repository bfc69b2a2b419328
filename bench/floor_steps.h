/* The delay loops of the firmware, one call per occurrence in a run. */
#ifndef FLOOR_STEPS_H
#define FLOOR_STEPS_H

#define FLOOR_STEPS_PER_RADIO_BYTE 502u
#define FLOOR_STEPS_PER_WAKE_PULSE 200u
#define FLOOR_STEPS_PER_EVENT_END 20000u

void floorRadioByte(void);
void floorWakePulse(void);
void floorEventEnd(void);

#endif
