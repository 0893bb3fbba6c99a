/* The Linux ports' board: flash kept in a file as NOR flash behaves, a millisecond clock, and the
 * lines a port prints for the tests that drive it. */
#ifndef TARVIK_LINUX_BOARD_H
#define TARVIK_LINUX_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include "tarvik_loader.h"

/* 128 KiB of flash in 1 KiB pages: the loader's own 4 KiB, the mark's page, the application. */
#define BOARD_FLASH_SIZE 0x20000u
#define BOARD_PAGE_SIZE 0x400u
#define BOARD_MARK_ADDRESS 0x1000u
#define BOARD_APP_START 0x2000u

/* Opens (or makes, all erased) the flash file. cut_after >= 0: the process ends with status 4
 * right after that many flash operations, as if the power had failed. */
int board_open_flash(const char *path, long cut_after);
/* hid: the port speaks HID (65-byte reports), else serial. */
void board_config(tvk_config *config, int hid);
int board_flash_erase(void *user, uint32_t address);
int board_flash_write(void *user, uint32_t address, const uint8_t *bytes, size_t length);
void board_flash_read(void *user, uint32_t address, uint8_t *bytes, size_t length);
uint32_t board_millis(void *user);
/* One line on stdout, flushed: what the device is running now. */
void board_say(const char *what);

#endif
