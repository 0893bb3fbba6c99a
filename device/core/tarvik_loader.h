/* The reference boot loader: the device side of docs/protocol.md as a state machine in portable
 * C99. No heap and nothing of the C library beyond <stdint.h>, <stddef.h> and <string.h>. The port
 * feeds it what arrives (whole HID output reports, UART bytes as they come, the passing of time
 * through tvk_poll) and it acts through the HAL below. All state lives in one tvk_loader the
 * caller owns; nothing is static, so a test may run many loaders side by side.
 *
 * The host (src/protocol) and the conformance kit (tools/tarvik-conform) are written from the
 * same page and share no code with this file: the repetition is deliberate, so that a wrong
 * layout cannot pass on both ends. */
#ifndef TARVIK_LOADER_H
#define TARVIK_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest serial payload: a block's address field and 1792 data bytes. */
#define TVK_MAX_BLOCK_DATA 1792u
#define TVK_MAX_SERIAL_PAYLOAD (TVK_MAX_BLOCK_DATA + 2u)
/* HID reports the loader answers with, report id included. */
#define TVK_MAX_HID_REPORT 256u
/* The erase pages of the application area the loader can track within one session. */
#ifndef TVK_MAX_PAGES
#define TVK_MAX_PAGES 512u
#endif
/* A frame under way is dropped when its next byte comes later than this after the one before
 * (docs/protocol.md, 6.2): the host writes every frame in one go. */
#define TVK_FRAME_GAP_MS 100u
/* What the valid mark holds once written ("TVK!" as a little-endian word, but compared as bytes). */
#define TVK_MARK_LENGTH 4u

/* The board's hands. Every call gets `user` back. Flash addresses are the device's own. */
typedef struct tvk_hal {
    void *user;
    /* Sends one HID input report, report id first, of the configured input report length. */
    void (*send_report)(void *user, const uint8_t *report, size_t length);
    /* Queues bytes on the UART. */
    void (*send_bytes)(void *user, const uint8_t *bytes, size_t length);
    /* Switches the UART's speed once every byte queued before the call has left the line. */
    void (*set_speed)(void *user, uint32_t bits_per_second);
    /* Erases the page that starts at `address` to 0xFF. 0 on success. */
    int (*flash_erase)(void *user, uint32_t address);
    /* Programs bytes into erased flash (NOR: a write can only clear bits). 0 on success. */
    int (*flash_write)(void *user, uint32_t address, const uint8_t *bytes, size_t length);
    void (*flash_read)(void *user, uint32_t address, uint8_t *bytes, size_t length);
    /* A free-running millisecond clock; it may wrap. */
    uint32_t (*millis)(void *user);
    /* Starts the application, after every byte and report already sent has left. On a board it
     * does not return; a port that simulates the jump may return, and the loader is then idle. */
    void (*start_application)(void *user);
} tvk_hal;

/* The installation and the board. tarvik-pack writes the installation's part as a header
 * (TVK_INSTALLATION_* macros, see docs/porting.md); the board supplies the rest. */
typedef struct tvk_config {
    uint16_t handshake_multiplier;
    uint16_t handshake_addend;
    /* Application area [app_start, app_end): the only flash the loader writes besides the mark. */
    uint32_t app_start;
    uint32_t app_end;
    /* The erase unit, a power of two; app_start and app_end lie on page boundaries. */
    uint32_t page_size;
    /* Where the valid mark lives: in a page of its own, outside the application area. */
    uint32_t mark_address;
    /* HID: the report lengths counting the report id byte (0: no HID link; the output report
     * holds at least the longest frame, 9 bytes), and the report id. */
    uint16_t hid_output_report_length;
    uint16_t hid_input_report_length;
    uint8_t hid_report_id;
    /* Serial: the rate the UART runs at while the loader waits for the wake bytes (4800). */
    uint32_t serial_wake_rate;
    /* The silence after which a session ends (docs/protocol.md: 1500..3000 ms). */
    uint32_t silence_ms;
} tvk_config;

typedef enum tvk_parse {
    TVK_HUNT = 0,
    TVK_SYNC2,
    TVK_CODE,
    TVK_LENGTH_HIGH,
    TVK_LENGTH_LOW,
    TVK_BODY,
    TVK_SKIP
} tvk_parse;

typedef struct tvk_loader {
    const tvk_config *config;
    const tvk_hal *hal;

    /* The session: from a handshake to completion, silence or a new start. */
    uint8_t handshaken;
    uint16_t sum;
    uint32_t next_address; /* where the next 16-bit address is placed from */
    uint8_t mark_cleared;  /* the valid mark has been cleared in this session */
    uint8_t erased[(TVK_MAX_PAGES + 7u) / 8u];
    uint32_t last_rx_ms;
    uint8_t active; /* something has arrived that a silence should forget */

    /* Serial: the frame being received and the last block accepted (for resends). */
    uint32_t speed;
    tvk_parse parse;
    uint8_t code;
    uint16_t length;
    uint16_t received;
    uint32_t skip; /* bytes of a too-long frame still to pass over */
    uint8_t running;
    uint8_t body[TVK_MAX_SERIAL_PAYLOAD + 1u];
    uint8_t have_last_block;
    uint16_t last_block_low;
    uint16_t last_block_count;
    uint32_t last_block_address;
    uint16_t sum_before_last_block;
    uint8_t blocks_ok; /* a block was accepted and the last one was not refused */

    /* HID: the open segment and the end of data. */
    uint32_t segment_address;
    uint32_t segment_remaining;
    uint8_t end_of_data;
    uint8_t report[TVK_MAX_HID_REPORT];
} tvk_loader;

/* Result of tvk_init. */
enum { TVK_OK = 0, TVK_BAD_CONFIG = -1 };

/* Checks the configuration and readies the loader (listening for wake bytes on the UART). */
int tvk_init(tvk_loader *loader, const tvk_config *config, const tvk_hal *hal);
/* Whether the flash holds a completely written image: at power-up the port starts the
 * application only then (and only when the application did not ask to stay). */
int tvk_image_valid(const tvk_loader *loader);
/* UART bytes as they arrive, any number at a time. */
void tvk_serial_bytes(tvk_loader *loader, const uint8_t *bytes, size_t count);
/* One HID output report, report id first. */
void tvk_hid_report(tvk_loader *loader, const uint8_t *report, size_t length);
/* Lets the loader see the clock when nothing arrives: ends a silent session. */
void tvk_poll(tvk_loader *loader);

#ifdef __cplusplus
}
#endif

#endif
