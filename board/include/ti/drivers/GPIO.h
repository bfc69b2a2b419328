/* GPIO lines by board index. Each line's direction, pull and interrupt edge come from the board
 * file's pin configuration. */
#ifndef TI_DRIVERS_GPIO_H
#define TI_DRIVERS_GPIO_H
#include <stdint.h>

typedef uint32_t GPIO_PinConfig;
typedef void (*GPIO_CallbackFxn)(unsigned int index);

#define GPIO_CFG_OUTPUT 0x00000000u
#define GPIO_CFG_INPUT 0x00010000u
#define GPIO_CFG_OUT_OD 0x00020000u /* open drain: low when any side pulls low */
#define GPIO_CFG_IN_INT_FALLING 0x00100000u
#define GPIO_CFG_IN_INT_RISING 0x00200000u
#define GPIO_CFG_OUT_HIGH 0x00000001u
#define GPIO_CFG_OUT_LOW 0x00000000u

#ifdef __cplusplus
extern "C" {
#endif
void GPIO_init(void);
/* Output lines read back what was driven (open drain: the wired level); inputs what the
 * device on the line drives. 0 for low, 1 for high. */
unsigned int GPIO_read(unsigned int index);
void GPIO_write(unsigned int index, unsigned int value);
void GPIO_toggle(unsigned int index);
void GPIO_setConfig(unsigned int index, GPIO_PinConfig pinConfig);
/* The callback runs in interrupt context on the configured edge once enabled. */
void GPIO_setCallback(unsigned int index, GPIO_CallbackFxn callback);
void GPIO_enableInt(unsigned int index);
void GPIO_disableInt(unsigned int index);
void GPIO_clearInt(unsigned int index);
#ifdef __cplusplus
}
#endif

#endif
