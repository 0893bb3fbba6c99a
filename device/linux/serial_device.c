/* The reference boot loader's Linux serial port: a device on the master side of a pseudo-terminal,
 * so that a host program opens the slave as it would a serial port. Its flash is a file, kept as
 * NOR flash behaves (erase to 0xFF, writes only clear bits), written through after every
 * operation: the file is the device's memory after a power cut and the dump a test compares.
 *
 *   tarvik-device-serial --flash FILE [--cut-after N] [--stay]
 *
 * Prints the slave's path on the first line of stdout, then "application" or "boot loader" each
 * time the device starts one of them. --cut-after N: the power fails right after flash
 * operation N (the process exits with status 4). --stay: the application asked to stay in the
 * boot loader at power-up (as after EnterBoot).
 *
 * Bytes the host sends at a speed other than the one the device listens at are lost, as on a real
 * line: the device reads the speed the slave is set to when it reads the bytes. */
#define _GNU_SOURCE
#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "linux_board.h"
#include "tarvik_installation.h"
#include "tarvik_loader.h"

static int master = -1;
static int in_application = 0;
static uint32_t rate = 0;
static volatile sig_atomic_t stopping = 0;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static uint32_t slave_rate(void) {
    struct termios2 t;
    if (ioctl(master, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

static void send_bytes(void *user, const uint8_t *bytes, size_t length) {
    (void)user;
    while (length > 0) {
        const ssize_t n = write(master, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += n;
        length -= (size_t)n;
    }
}

static void set_speed(void *user, uint32_t bits_per_second) {
    (void)user;
    rate = bits_per_second;
}

static void start_application(void *user) {
    (void)user;
    in_application = 1;
    rate = TVK_INSTALLATION_APP_BAUD_RATE;
    board_say("application");
}

/* The application: it knows one frame, EnterBoot, at its own speed. */
static const uint8_t enter_boot[6] = {0x55, 0xFF, 0x00, 0x00, 0x00, 0xFF};
static size_t enter_boot_seen = 0;

static void application_bytes(tvk_loader *loader, const uint8_t *bytes, size_t count) {
    size_t i;
    for (i = 0; i < count; ++i) {
        if (bytes[i] == enter_boot[enter_boot_seen]) {
            if (++enter_boot_seen == sizeof enter_boot) {
                enter_boot_seen = 0;
                in_application = 0;
                board_say("boot loader");
                /* The restart: a fresh loader listening for the wake bytes. */
                tvk_init(loader, loader->config, loader->hal);
            }
        } else {
            enter_boot_seen = bytes[i] == enter_boot[0] ? 1 : 0;
        }
    }
}

int main(int argc, char **argv) {
    const char *flash_file = NULL;
    long cut_after = -1;
    int stay = 0;
    int i;
    tvk_config config;
    tvk_hal hal;
    tvk_loader loader;
    int holder;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--flash") == 0 && i + 1 < argc) {
            flash_file = argv[++i];
        } else if (strcmp(argv[i], "--cut-after") == 0 && i + 1 < argc) {
            cut_after = strtol(argv[++i], NULL, 10);
        } else if (strcmp(argv[i], "--stay") == 0) {
            stay = 1;
        } else {
            fprintf(stderr, "usage: tarvik-device-serial --flash FILE [--cut-after N] [--stay]\n");
            return 2;
        }
    }
    if (!flash_file) {
        fprintf(stderr, "tarvik-device-serial: --flash FILE is required\n");
        return 2;
    }
    if (board_open_flash(flash_file, cut_after) != 0) return 1;

    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("tarvik-device-serial: pseudo-terminal");
        return 1;
    }
    /* Held open so that the master never sees the line hang up between the host's opens. */
    holder = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (holder < 0) {
        perror("tarvik-device-serial: slave");
        return 1;
    }
    {
        struct termios2 t;
        if (ioctl(holder, TCGETS2, &t) == 0) {
            t.c_iflag = 0;
            t.c_oflag = 0;
            t.c_lflag = 0;
            t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB | CBAUD)) | CS8 | CREAD | CLOCAL | BOTHER;
            t.c_ispeed = t.c_ospeed = TVK_INSTALLATION_APP_BAUD_RATE;
            ioctl(holder, TCSETS2, &t);
        }
    }
    printf("%s\n", ptsname(master));
    fflush(stdout);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    board_config(&config, 0);
    memset(&hal, 0, sizeof hal);
    hal.send_bytes = send_bytes;
    hal.set_speed = set_speed;
    hal.flash_erase = board_flash_erase;
    hal.flash_write = board_flash_write;
    hal.flash_read = board_flash_read;
    hal.millis = board_millis;
    hal.start_application = start_application;
    if (tvk_init(&loader, &config, &hal) != TVK_OK) {
        fprintf(stderr, "tarvik-device-serial: the board's configuration is refused\n");
        return 1;
    }
    if (!stay && tvk_image_valid(&loader)) {
        start_application(NULL);
    } else {
        board_say("boot loader");
    }

    while (!stopping) {
        struct pollfd p;
        uint8_t buffer[4096];
        ssize_t n;
        p.fd = master;
        p.events = POLLIN;
        p.revents = 0;
        if (poll(&p, 1, 5) < 0 && errno != EINTR) break;
        if (!in_application) tvk_poll(&loader);
        if (!(p.revents & POLLIN)) continue;
        n = read(master, buffer, sizeof buffer);
        if (n <= 0) continue;
        if (slave_rate() != rate) continue; /* heard as framing errors: lost */
        if (in_application) {
            application_bytes(&loader, buffer, (size_t)n);
        } else {
            tvk_serial_bytes(&loader, buffer, (size_t)n);
        }
    }
    close(holder);
    close(master);
    return 0;
}
