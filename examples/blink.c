/* Sample scenario script: blinks the LED while the button is held. */
#include "dev.h"

int main(void)
{
    for (int i = 0; i < 10; i++) {
        uint8_t held = DEV->GetInput(BUTTON_CHANNEL);
        DEV->SetOutput(LED_CHANNEL, held ? (uint8_t)(i & 1) : 0);
        DEV->Delay(250);
    }
    return 0;
}
