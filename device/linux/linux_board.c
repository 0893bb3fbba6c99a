/*
 * Backs the loader's flash with a RAM array that is mirrored to a file. board_open_flash loads the
 * file if it already has the flash's exact size, and otherwise resets the file to an erased image
 * of 0xFF bytes. Erase and write change the array first, then write the touched range to the file
 * at the same offset. An optional count of flash operations ends the process after that many have
 * reached the file, as if power were lost between operations. board_config fills a tvk_config for
 * either the HID or the serial link, and the clock comes from CLOCK_MONOTONIC.
 */
#define _GNU_SOURCE
#include "linux_board.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "tarvik_installation.h"

static uint8_t flash[BOARD_FLASH_SIZE];
static int flash_fd = -1;
/* A value of -1 or 0 means power is never cut. A value n greater than 0 ends the process right
   after the nth erase or write has reached the file. */
static long operations_left = -1;

int board_open_flash(const char *path, long cut_after) {
    struct stat st;
    /* O_NOFOLLOW makes open fail if the last part of the path is a symbolic link, and the S_ISREG
       test rejects anything but a regular file. */
    flash_fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (flash_fd < 0 || fstat(flash_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        perror("flash file");
        return -1;
    }
    /* A file of any other size is not loaded in part; it is rewritten as a fully erased flash. */
    if (st.st_size == (off_t)sizeof flash) {
        if (pread(flash_fd, flash, sizeof flash, 0) != (ssize_t)sizeof flash) {
            perror("flash file");
            return -1;
        }
    } else {
        memset(flash, 0xFF, sizeof flash);
        if (ftruncate(flash_fd, 0) != 0 || pwrite(flash_fd, flash, sizeof flash, 0) != (ssize_t)sizeof flash) {
            perror("flash file");
            return -1;
        }
    }
    operations_left = cut_after;
    return 0;
}

void board_config(tvk_config *config, int hid) {
    memset(config, 0, sizeof *config);
    config->handshake_multiplier = TVK_INSTALLATION_HANDSHAKE_MULTIPLIER;
    config->handshake_addend = TVK_INSTALLATION_HANDSHAKE_ADDEND;
    config->app_start = BOARD_APP_START;
    config->app_end = BOARD_FLASH_SIZE;
    config->page_size = BOARD_PAGE_SIZE;
    config->mark_address = BOARD_MARK_ADDRESS;
    if (hid) {
        config->hid_output_report_length = 65;
        config->hid_input_report_length = 65;
    } else {
        config->serial_wake_rate = 4800;
    }
    config->silence_ms = 2000;
}

/* The operation reached the flash (the file); after the last one the power is gone. */
static int done(uint32_t address, size_t length) {
    /* Each operation reaches the file before the count goes down, so after a cut the file holds
       exactly the operations completed before it. The process exits with status 4. */
    if (pwrite(flash_fd, flash + address, length, address) != (ssize_t)length) return -1;
    if (operations_left > 0 && --operations_left == 0) {
        fprintf(stderr, "power cut\n");
        _exit(4);
    }
    return 0;
}

int board_flash_erase(void *user, uint32_t address) {
    (void)user;
    if (address % BOARD_PAGE_SIZE != 0 || address >= BOARD_FLASH_SIZE) return -1;
    memset(flash + address, 0xFF, BOARD_PAGE_SIZE);
    return done(address, BOARD_PAGE_SIZE);
}

int board_flash_write(void *user, uint32_t address, const uint8_t *bytes, size_t length) {
    size_t i;
    (void)user;
    if (address > BOARD_FLASH_SIZE || length > BOARD_FLASH_SIZE - address) return -1;
    /* ANDing into the array can only clear bits, like NOR flash: writing 0xF0 over 0x0F leaves
       0x00. */
    for (i = 0; i < length; ++i) flash[address + i] &= bytes[i];
    return done(address, length);
}

void board_flash_read(void *user, uint32_t address, uint8_t *bytes, size_t length) {
    size_t i;
    (void)user;
    for (i = 0; i < length; ++i) bytes[i] = address + i < BOARD_FLASH_SIZE ? flash[address + i] : 0xFF;
}

uint32_t board_millis(void *user) {
    struct timespec t;
    (void)user;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* The millisecond count wraps modulo 2^32, which the core's unsigned differences allow for. */
    return (uint32_t)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

void board_say(const char *what) {
    printf("%s\n", what);
    fflush(stdout);
}
