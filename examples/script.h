/* Header bundle of a controller firmware: one text, one "#file" marker per header. */
#file <dev.h>
#ifndef DEV_H
#define DEV_H
#include <stdint.h>
#include "io.h"
    /* the firmware API, called through a table at a fixed address */
typedef struct {
  void (*SetOutput)(uint8_t channel, uint8_t on);
  uint8_t (*GetInput)(uint8_t channel);
  void (*Delay)(uint32_t ms);
} dev_api_t;
#define DEV ((const dev_api_t *)0x08000400u)
#endif

#file <io.h>
#ifndef IO_H
#define IO_H
#define LED_CHANNEL 3
#define BUTTON_CHANNEL 1
#endif
