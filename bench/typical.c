/* Benchmark scenario script: a debounced button drives a blink pattern and a fault counter. */
#include "dev.h"

#define PATTERN_LENGTH 8
#define DEBOUNCE_MS 20
#define MAX_FAULTS 3

static const uint8_t pattern[PATTERN_LENGTH] = {1, 0, 1, 1, 0, 0, 1, 0};
static uint32_t faults;

typedef enum { STATE_IDLE, STATE_RUN, STATE_FAULT } state_t;

/* Reads the channel twice, DEBOUNCE_MS apart, and gives the first reading only when both agree; a
   reading of 1 then 0 counts as 0 (not pressed). */
static uint8_t debounced(uint8_t channel)
{
    uint8_t first = DEV->GetInput(channel);
    DEV->Delay(DEBOUNCE_MS);
    return first == DEV->GetInput(channel) ? first : 0;
}

static void showPattern(uint32_t step)
{
    DEV->SetOutput(LED_CHANNEL, pattern[step % PATTERN_LENGTH]);
    /* Each step holds the LED for 100 to 250 ms; step 6 gives 6 & 3 = 2, so 100 + 2 * 50 = 200 ms. */
    DEV->Delay(100 + (step & 3) * 50);
}

static state_t next(state_t state, uint8_t pressed, uint32_t step)
{
    switch (state) {
    case STATE_IDLE:
        return pressed ? STATE_RUN : STATE_IDLE;
    case STATE_RUN:
        /* A release during RUN counts as a fault only after step 8; the third fault moves to
           STATE_FAULT, which ends the loop. */
        if (!pressed && step > PATTERN_LENGTH)
            faults++;
        return faults >= MAX_FAULTS ? STATE_FAULT : (pressed ? STATE_RUN : STATE_IDLE);
    default:
        return STATE_FAULT;
    }
}

int main(void)
{
    state_t state = STATE_IDLE;
    for (uint32_t step = 0; step < 1000 && state != STATE_FAULT; step++) {
        uint8_t pressed = debounced(BUTTON_CHANNEL);
        state = next(state, pressed, step);
        if (state == STATE_RUN)
            showPattern(step);
        else
            DEV->SetOutput(LED_CHANNEL, 0);
    }
    /* The LED stays lit afterwards only when the run ended in fault. */
    DEV->SetOutput(LED_CHANNEL, state == STATE_FAULT);
    return (int)faults;
}
