/* The reference boot loader on QEMU's mps2-an385 (a Cortex-M3): its UART0 is the serial link, a
 * NOR flash model in RAM is the flash (erase to 0xFF, writes only clear bits), timer 0 is the
 * clock. At a good completion the "application" starts: it hands the flash to the host through
 * semihosting (the file flash.bin in QEMU's working directory) and ends the machine.
 * Freestanding: no C library; the three string functions the core needs are defined here. */
#include <stddef.h>
#include <stdint.h>

#include "tarvik_installation.h"
#include "tarvik_loader.h"

#define REG(address) (*(volatile uint32_t *)(address))

/* CMSDK APB UART0 */
#define UART_DATA REG(0x40004000u)
#define UART_STATE REG(0x40004004u)
#define UART_CTRL REG(0x40004008u)
#define UART_BAUDDIV REG(0x40004010u)
#define UART_TX_FULL 1u
#define UART_RX_FULL 2u
#define SYSTEM_CLOCK 25000000u

/* CMSDK APB timer 0: a 32-bit down counter at the system clock */
#define TIMER_CTRL REG(0x40000000u)
#define TIMER_VALUE REG(0x40000004u)
#define TIMER_RELOAD REG(0x40000008u)

/* The board's flash: 72 KiB at address 0 of the loader's view; mark page 0x1000, application
 * 0x2000..0x12000 in pages of 1 KiB (the Linux board's layout, shorter). */
#define FLASH_SIZE 0x12000u
#define PAGE_SIZE 0x400u
static uint8_t flash[FLASH_SIZE];

void *memcpy(void *destination, const void *source, size_t count) {
    uint8_t *d = destination;
    const uint8_t *s = source;
    while (count--) *d++ = *s++;
    return destination;
}

void *memset(void *destination, int value, size_t count) {
    uint8_t *d = destination;
    while (count--) *d++ = (uint8_t)value;
    return destination;
}

int memcmp(const void *a, const void *b, size_t count) {
    const uint8_t *x = a, *y = b;
    for (; count; --count, ++x, ++y) {
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

static uint32_t semihost(uint32_t operation, const void *argument) {
    register uint32_t r0 __asm__("r0") = operation;
    register const void *r1 __asm__("r1") = argument;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static void send_bytes(void *user, const uint8_t *bytes, size_t length) {
    (void)user;
    while (length--) {
        while (UART_STATE & UART_TX_FULL) {
        }
        UART_DATA = *bytes++;
    }
}

static void set_speed(void *user, uint32_t bits_per_second) {
    (void)user;
    while (UART_STATE & UART_TX_FULL) {
    }
    UART_BAUDDIV = SYSTEM_CLOCK / bits_per_second;
}

static int flash_erase(void *user, uint32_t address) {
    (void)user;
    if (address % PAGE_SIZE != 0 || address >= FLASH_SIZE) return -1;
    memset(flash + address, 0xFF, PAGE_SIZE);
    return 0;
}

static int flash_write(void *user, uint32_t address, const uint8_t *bytes, size_t length) {
    size_t i;
    (void)user;
    if (address > FLASH_SIZE || length > FLASH_SIZE - address) return -1;
    for (i = 0; i < length; ++i) flash[address + i] &= bytes[i];
    return 0;
}

static void flash_read(void *user, uint32_t address, uint8_t *bytes, size_t length) {
    size_t i;
    (void)user;
    for (i = 0; i < length; ++i) bytes[i] = address + i < FLASH_SIZE ? flash[address + i] : 0xFF;
}

/* Timer 0 counts down at 25 MHz; the clock adds up what it counted since the last look. */
static uint32_t last_count = 0xFFFFFFFFu;
static uint32_t cycles;
static uint32_t milliseconds;
static uint32_t millis(void *user) {
    const uint32_t now = TIMER_VALUE;
    (void)user;
    cycles += last_count - now;
    last_count = now;
    milliseconds += cycles / (SYSTEM_CLOCK / 1000u);
    cycles %= SYSTEM_CLOCK / 1000u;
    return milliseconds;
}

static void start_application(void *user) {
    static const char name[] = "flash.bin";
    uint32_t open_args[3];
    uint32_t write_args[3];
    uint32_t handle;
    (void)user;
    /* The Finish answer is in the UART already; the emulated line has taken it when the transmit
     * buffer is free again. */
    while (UART_STATE & UART_TX_FULL) {
    }
    open_args[0] = (uint32_t)name;
    open_args[1] = 5; /* "wb" */
    open_args[2] = sizeof name - 1;
    handle = semihost(0x01, open_args);
    write_args[0] = handle;
    write_args[1] = (uint32_t)flash;
    write_args[2] = FLASH_SIZE;
    semihost(0x05, write_args);
    semihost(0x02, &handle);
    semihost(0x18, (const void *)0x20026u); /* ADP_Stopped_ApplicationExit */
    for (;;) {
    }
}

static const tvk_config config = {
    TVK_INSTALLATION_HANDSHAKE_MULTIPLIER,
    TVK_INSTALLATION_HANDSHAKE_ADDEND,
    0x2000u,
    FLASH_SIZE,
    PAGE_SIZE,
    0x1000u,
    0,
    0,
    0,
    4800u,
    2000u,
};

static const tvk_hal hal = {
    0, 0, send_bytes, set_speed, flash_erase, flash_write, flash_read, millis, start_application,
};

static tvk_loader loader;

int main(void);
int main(void) {
    memset(flash, 0xFF, sizeof flash);
    TIMER_RELOAD = 0xFFFFFFFFu;
    TIMER_VALUE = 0xFFFFFFFFu;
    TIMER_CTRL = 1u; /* enabled, no interrupt */
    UART_BAUDDIV = SYSTEM_CLOCK / 4800u;
    UART_CTRL = 3u; /* TX and RX enabled */
    if (tvk_init(&loader, &config, &hal) != TVK_OK) {
        semihost(0x18, (const void *)0x20023u); /* ADP_Stopped_RunTimeErrorUnknown */
    }
    /* The flash starts erased, so no image is marked: the device stays in its boot loader. */
    for (;;) {
        uint8_t bytes[64];
        size_t count = 0;
        while (count < sizeof bytes && (UART_STATE & UART_RX_FULL)) bytes[count++] = (uint8_t)UART_DATA;
        if (count > 0) {
            tvk_serial_bytes(&loader, bytes, count);
        } else {
            tvk_poll(&loader);
        }
    }
}
