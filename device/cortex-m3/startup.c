/* Reset: .data from its load address, .bss zeroed, then main. The vector table holds the stack's
 * top and the reset handler; every other exception stops in place. */
#include <stdint.h>

extern uint32_t __data_load, __data_start, __data_end, __bss_start, __bss_end, __stack_top;
int main(void);
void reset_handler(void);
void fault_handler(void);

void reset_handler(void) {
    uint32_t *source = &__data_load;
    uint32_t *destination = &__data_start;
    while (destination < &__data_end) *destination++ = *source++;
    for (destination = &__bss_start; destination < &__bss_end;) *destination++ = 0;
    main();
    for (;;) {
    }
}

void fault_handler(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))&__stack_top, reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
    fault_handler, 0, 0, 0, 0, fault_handler, fault_handler, 0, fault_handler, fault_handler,
};
