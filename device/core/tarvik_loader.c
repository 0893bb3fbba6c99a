/* The reference boot loader's state machine (docs/protocol.md, sections 2 to 6). */
#include "tarvik_loader.h"

#include <string.h>

/* Serial and HID reuse the same code values for different commands, so each enumerator means
   something only on its own link: 0x02 is WriteBlock on serial but BeginSegment on HID. */
enum {
    SYNC_HOST = 0x55,
    SYNC_DEVICE = 0xAA,
    SYNC_2 = 0xFF,
    WAKE = 0x5A,
    WAKE_REPLY = 0xA5,

    CMD_ENTER_BOOT = 0x00,
    CMD_HANDSHAKE = 0x01,
    CMD_WRITE_BLOCK = 0x02, /* serial */
    CMD_BEGIN_SEGMENT = 0x02, /* HID */
    CMD_FINISH = 0x04, /* serial */
    CMD_END_OF_DATA = 0x04, /* HID */
    CMD_SET_SPEED = 0x05, /* serial */
    CMD_COMPLETE = 0x05 /* HID */
};

/* TVK_MUTANT switches on one fault that the wire can show, for the conformance kit's table of
 * mutants (tests/integration/device). A board build leaves it undefined. */
#ifndef TVK_MUTANT
#define TVK_MUTANT 0
#endif
#define MUTANT_DATA_BEFORE_HANDSHAKE 1
#define MUTANT_WRONG_ANSWER 2
#define MUTANT_SUM_PER_BLOCK 3
#define MUTANT_ANSWERS_BAD_CHECKSUM 4
#define MUTANT_RESEND_SUMMED_TWICE 5
#define MUTANT_BLOCK_ONE_OVER 6
#define MUTANT_KEEPS_SESSION 7
#define MUTANT_REFUSES_750000 8

/* SetSpeed's one payload byte indexes this table, so 11 selects 750000; serial_frame refuses any
   index of 13 or more. */
static const uint32_t speeds[13] = {1200,  2400,  4800,   9600,   14400,  19200, 28800,
                                    38400, 57600, 115200, 460800, 750000, 1000000};

static const uint8_t mark_bytes[TVK_MARK_LENGTH] = {'T', 'V', 'K', '!'};

/* Works modulo 2^16: the product is formed in 32 bits and the cast keeps the low 16. For example,
   challenge 0x0002 with multiplier 3 and addend 1 gives 0x0007. */
static uint16_t answer_for(const tvk_loader *l, uint16_t challenge) {
#if TVK_MUTANT == MUTANT_WRONG_ANSWER
    challenge &= 0x3FFF;
#endif
    return (uint16_t)((uint32_t)challenge * l->config->handshake_multiplier + l->config->handshake_addend);
}

/* Rounds an address down to the start of its page. This works only because tvk_init rejects page
   sizes that are not a power of two; with 0x400 pages, 0x2345 gives 0x2000. */
static uint32_t page_of(const tvk_loader *l, uint32_t address) {
    return address & ~(l->config->page_size - 1u);
}

static void forget_session(tvk_loader *l) {
    l->handshaken = 0;
    l->sum = 0;
    /* Placement starts at the 64 KiB window that holds app_start. With app_start 0x12000,
       next_address is 0x10000, so a first frame with low bits 0x2000 lands at 0x12000. */
    l->next_address = l->config->app_start & 0xFFFF0000u;
    l->mark_cleared = 0;
    memset(l->erased, 0, sizeof l->erased);
    l->have_last_block = 0;
    l->blocks_ok = 0;
    l->segment_remaining = 0;
    l->end_of_data = 0;
    l->parse = TVK_HUNT;
    l->active = 0;
}

/* The rate is recorded before the UART is told, so the wake-byte test in serial_byte and the rate
   comparison in restart_serial see the new rate at once. */
static void set_speed(tvk_loader *l, uint32_t rate) {
    l->speed = rate;
    if (l->hal->set_speed) l->hal->set_speed(l->hal->user, rate);
}

/* Back to waiting for the wake bytes at the wake rate. */
static void restart_serial(tvk_loader *l) {
    forget_session(l);
    /* Only a serial build changes rate, and only when it is not already at the wake rate. */
    if (l->hal->send_bytes && l->speed != l->config->serial_wake_rate) set_speed(l, l->config->serial_wake_rate);
}

/* Checks every layout property that page_of, fits, store and hid_answer later rely on without
   checking again. On any failure it returns before touching *l; on success it zeroes the whole
   loader so no field survives from an earlier use. */
int tvk_init(tvk_loader *l, const tvk_config *c, const tvk_hal *hal) {
    uint32_t pages;
    uint32_t mark_page;
    if (!l || !c || !hal || !hal->flash_erase || !hal->flash_write || !hal->flash_read || !hal->millis) {
        return TVK_BAD_CONFIG;
    }
    /* x & (x - 1) is zero only for a power of two: 0x400 & 0x3FF is 0, but 0x600 & 0x5FF is not. */
    if (c->page_size == 0 || (c->page_size & (c->page_size - 1u)) != 0) return TVK_BAD_CONFIG;
    if (c->app_end <= c->app_start || (c->app_start & (c->page_size - 1u)) != 0 ||
        (c->app_end & (c->page_size - 1u)) != 0) {
        return TVK_BAD_CONFIG;
    }
    /* The erased bitmap has room for TVK_MAX_PAGES bits and store indexes it by page number, so an
       application area with more pages would run past it. */
    pages = (c->app_end - c->app_start) / c->page_size;
    if (pages > TVK_MAX_PAGES) return TVK_BAD_CONFIG;
    mark_page = c->mark_address & ~(c->page_size - 1u);
    /* clear_mark erases the mark's whole page, so that page may not hold any application byte. */
    if (mark_page >= c->app_start && mark_page < c->app_end) return TVK_BAD_CONFIG;
    /* The mark may not cross a page end: with 0x400 pages, a mark at 0x13FE leaves only 2 bytes in
       its page, fewer than the 4 it needs. */
    if (c->page_size - (c->mark_address - mark_page) < TVK_MARK_LENGTH) return TVK_BAD_CONFIG;
    /* For HID, the output report must hold the report id plus the 8-byte longest frame, and the
       input report must fit l->report, which hid_answer fills to its full length. */
    if (c->hid_output_report_length != 0 &&
        (c->hid_output_report_length < 9 || c->hid_input_report_length < 8 ||
         c->hid_input_report_length > TVK_MAX_HID_REPORT || !hal->send_report)) {
        return TVK_BAD_CONFIG;
    }
    /* A serial link needs a nonzero rate to wake at and a way to change rate after SetSpeed. */
    if (hal->send_bytes && (c->serial_wake_rate == 0 || !hal->set_speed)) return TVK_BAD_CONFIG;

    memset(l, 0, sizeof *l);
    l->config = c;
    l->hal = hal;
    forget_session(l);
    /* Gives the serial gap check a starting time, measured from init rather than from clock zero. */
    l->last_rx_ms = hal->millis(hal->user);
    if (hal->send_bytes) set_speed(l, c->serial_wake_rate);
    return TVK_OK;
}

/* Succeeds only if all four bytes match. An erased mark (all 0xFF) or one cut off partway through
   writing reads as invalid. */
int tvk_image_valid(const tvk_loader *l) {
    uint8_t mark[TVK_MARK_LENGTH];
    l->hal->flash_read(l->hal->user, l->config->mark_address, mark, sizeof mark);
    return memcmp(mark, mark_bytes, sizeof mark) == 0;
}

/* Nothing of the application may change while the mark says it is whole. */
static int clear_mark(tvk_loader *l) {
    /* Runs at most once per session, before the first store. It erases the mark page only if some
       mark byte is not 0xFF. If the erase fails, mark_cleared stays 0, so the next store tries
       again. */
    uint8_t mark[TVK_MARK_LENGTH];
    size_t i;
    if (l->mark_cleared) return 0;
    l->hal->flash_read(l->hal->user, l->config->mark_address, mark, sizeof mark);
    for (i = 0; i < sizeof mark; ++i) {
        if (mark[i] != 0xFF) {
            if (l->hal->flash_erase(l->hal->user, page_of(l, l->config->mark_address)) != 0) return -1;
            break;
        }
    }
    l->mark_cleared = 1;
    return 0;
}

/* A NOR write can only clear bits, so this relies on the mark bytes being erased or already
   holding the same mark. */
static int write_mark(tvk_loader *l) {
    return l->hal->flash_write(l->hal->user, l->config->mark_address, mark_bytes, sizeof mark_bytes);
}

/* Where a frame's low 16 address bits land: the first such address at or after next_address. */
static uint32_t place(const tvk_loader *l, uint16_t low) {
    /* The subtraction wraps in 16 bits, so the result lies 0 to 65535 bytes past next_address.
       From 0x12FF0, low 0x3000 gives 0x13000, but low 0x2000 gives 0x22000, in the next window. */
    return l->next_address + (uint16_t)(low - (uint16_t)(l->next_address & 0xFFFFu));
}

/* Compares count with the room left, so address + count never has to be formed and cannot
   overflow. A range that ends exactly at app_end passes; a range that starts at app_end passes
   only when count is 0. */
static int fits(const tvk_loader *l, uint32_t address, uint32_t count) {
    const tvk_config *c = l->config;
    return address >= c->app_start && address <= c->app_end && count <= c->app_end - address;
}

/* Programs bytes that fits() has allowed, erasing each page the first time this session
 * touches it. */
static int store(tvk_loader *l, uint32_t address, const uint8_t *bytes, uint32_t count) {
    const tvk_config *c = l->config;
    uint32_t page;
    if (count == 0) return 0;
    /* Clearing the mark before the first erase means that a session cut off anywhere leaves
       tvk_image_valid false. */
    if (clear_mark(l) != 0) return -1;
    /* Erases every page the range touches. For example, address 0x23F0 with count 0x20 and 0x400
       pages reaches both 0x2000 and 0x2400. Page index 10 is bit 2 of erased[1]. */
    for (page = page_of(l, address); page < address + count && page < c->app_end; page += c->page_size) {
        const uint32_t index = (page - c->app_start) / c->page_size;
        const uint8_t bit = (uint8_t)(1u << (index & 7u));
        if ((l->erased[index >> 3] & bit) == 0) {
            if (l->hal->flash_erase(l->hal->user, page) != 0) return -1;
            l->erased[index >> 3] |= bit;
        }
    }
    return l->hal->flash_write(l->hal->user, address, bytes, count);
}

/* A 16-bit sum that wraps modulo 65536. Serial checksums use only its low byte. */
static uint16_t sum_of(const uint8_t *bytes, size_t count) {
    uint16_t sum = 0;
    size_t i;
    for (i = 0; i < count; ++i) sum = (uint16_t)(sum + bytes[i]);
    return sum;
}

/* ---------------------------------------------------------------- serial */

static void serial_answer(tvk_loader *l, uint8_t code, const uint8_t *payload, uint8_t count) {
    /* The checksum is the low byte of the sum from SYNC_2 through the payload, the same span
       serial_byte sums on receipt. The 16-byte frame holds payloads of up to 10 bytes, and the
       callers here pass at most 3. */
    uint8_t frame[16];
    uint8_t i;
    frame[0] = SYNC_DEVICE;
    frame[1] = SYNC_2;
    frame[2] = code;
    frame[3] = 0;
    frame[4] = count;
    for (i = 0; i < count; ++i) frame[5 + i] = payload[i];
    frame[5 + count] = (uint8_t)sum_of(frame + 1, 4u + count);
    l->hal->send_bytes(l->hal->user, frame, 6u + count);
}

/* Sends the status followed by the running sum, high byte first, so the host can compare totals
   after every block. */
static void block_answer(tvk_loader *l, uint8_t status) {
    uint8_t payload[3];
    payload[0] = status;
    payload[1] = (uint8_t)(l->sum >> 8);
    payload[2] = (uint8_t)l->sum;
    serial_answer(l, CMD_WRITE_BLOCK, payload, 3);
}

/* A resend is the last accepted block again: same address field, same length, same bytes (the
 * bytes compared with what the flash holds, so no copy of the block is kept). */
static int is_resend(tvk_loader *l, uint16_t low, const uint8_t *data, uint16_t count) {
    /* Reads the flash back 32 bytes at a time, so the stack never holds a whole block. */
    uint8_t chunk[32];
    uint16_t done = 0;
    /* A block with the same address field and length but different bytes counts as a new block,
       and place() then puts it after the last one. */
    if (!l->have_last_block || low != l->last_block_low || count != l->last_block_count) return 0;
    while (done < count) {
        const uint16_t left = (uint16_t)(count - done);
        const uint16_t n = left < (uint16_t)sizeof chunk ? left : (uint16_t)sizeof chunk;
        l->hal->flash_read(l->hal->user, l->last_block_address + done, chunk, n);
        if (memcmp(chunk, data + done, n) != 0) return 0;
        done = (uint16_t)(done + n);
    }
    return 1;
}

static void write_block(tvk_loader *l) {
    /* The body is two big-endian address bytes followed by the data. serial_frame ensures a length
       of at least 2, so count may be 0. */
    const uint16_t low = (uint16_t)((l->body[0] << 8) | l->body[1]);
    const uint8_t *data = l->body + 2;
    const uint16_t count = (uint16_t)(l->length - 2u);
    uint32_t address;
    /* Before a handshake, every block gets status 0 and nothing reaches the flash. */
    if (!l->handshaken && TVK_MUTANT != MUTANT_DATA_BEFORE_HANDSHAKE) {
        block_answer(l, 0);
        return;
    }
    if (is_resend(l, low, data, count) && TVK_MUTANT != MUTANT_RESEND_SUMMED_TWICE) {
        /* Replaces the last block's share of the sum instead of adding it again, so a host that
           resent after losing the answer sees the same total. Nothing is written a second time. */
        l->sum = (uint16_t)(l->sum_before_last_block + sum_of(data, count));
        l->blocks_ok = 1;
        block_answer(l, 1);
        return;
    }
    address = place(l, low);
    if (!fits(l, address, count) || store(l, address, data, count) != 0) {
        /* Refused and not remembered: its resend is a first attempt. */
        l->have_last_block = 0;
        l->blocks_ok = 0;
        block_answer(l, 0);
        return;
    }
    /* Saved before this block is added, so that a resend of it can undo its share. */
    l->sum_before_last_block = l->sum;
#if TVK_MUTANT == MUTANT_SUM_PER_BLOCK
    l->sum = 0;
#endif
    l->sum = (uint16_t)(l->sum + sum_of(data, count));
    l->have_last_block = 1;
    l->last_block_low = low;
    l->last_block_count = count;
    l->last_block_address = address;
    /* The next block's 16-bit address is placed at or after this block's end, so addresses that
       keep rising carry across 64 KiB windows. */
    l->next_address = address + count;
    l->blocks_ok = 1;
    block_answer(l, 1);
}

/* Runs only for frames whose checksum matched. Each command checks its exact length and ignores a
   malformed frame without answering. */
static void serial_frame(tvk_loader *l) {
    const uint8_t *p = l->body;
    switch (l->code) {
    case CMD_ENTER_BOOT:
        /* The host starts over from the application's side: so does the loader. */
        restart_serial(l);
        return;
    case CMD_HANDSHAKE:
        if (l->length != 2) return;
        {
            const uint16_t answer = answer_for(l, (uint16_t)((p[0] << 8) | p[1]));
            uint8_t out[2];
            const uint32_t speed = l->speed;
            /* A handshake ends any session under way and starts a fresh one. answer_for depends
               only on the configuration, so working it out before the reset gives the same answer. */
            forget_session(l);
            l->speed = speed;
            l->handshaken = 1;
            l->active = 1;
            out[0] = (uint8_t)(answer >> 8);
            out[1] = (uint8_t)answer;
            serial_answer(l, CMD_HANDSHAKE, out, 2);
        }
        return;
    case CMD_SET_SPEED:
        if (l->length != 1 || !l->handshaken) return;
        {
            /* Accepts only indices 0 to 12, the entries of the speeds table. */
            const uint8_t status = p[0] < 13 && !(TVK_MUTANT == MUTANT_REFUSES_750000 && p[0] == 11) ? 1 : 0;
            serial_answer(l, CMD_SET_SPEED, &status, 1);
            /* The answer goes out at the old rate. set_speed waits for queued bytes to leave the
               line, so the host reads the reply before the rate changes. */
            if (status) set_speed(l, speeds[p[0]]);
        }
        return;
    case CMD_WRITE_BLOCK:
        /* A payload shorter than the address field is ignored without an answer. */
        if (l->length < 2) return;
        write_block(l);
        return;
    case CMD_FINISH:
        if (l->length != 0 || !l->handshaken) return;
        /* blocks_ok means at least one block was accepted and the latest was not refused. The
           answer is queued before the session is forgotten and the application started. */
        if (l->blocks_ok && write_mark(l) == 0) {
            serial_answer(l, CMD_FINISH, 0, 0);
            forget_session(l);
            l->hal->start_application(l->hal->user);
            return;
        }
        /* Nothing whole to start: no answer, and the host fails the run. */
        return;
    default:
        return; /* ReadBlock and unknown codes go unanswered */
    }
}

/* Takes one byte at a time, so a frame may be split across any number of calls. The states run
   HUNT, SYNC2, CODE, LENGTH_HIGH, LENGTH_LOW, then BODY (or SKIP), then back to HUNT. running sums
   every byte from SYNC_2 through the body. */
static void serial_byte(tvk_loader *l, uint8_t b) {
    switch (l->parse) {
    case TVK_HUNT:
        /* A wake byte counts only at the wake rate; at any other rate it is ignored. */
        if (b == SYNC_HOST) {
            l->parse = TVK_SYNC2;
        } else if (b == WAKE && l->speed == l->config->serial_wake_rate) {
            /* The host is syncing: whatever session there was is over. */
            forget_session(l);
            l->active = 1;
            {
                const uint8_t reply = WAKE_REPLY;
                l->hal->send_bytes(l->hal->user, &reply, 1);
            }
        }
        return;
    case TVK_SYNC2:
        /* running starts with the SYNC_2 byte itself, matching the span serial_answer sums. */
        l->parse = b == SYNC_2 ? TVK_CODE : TVK_HUNT;
        l->running = b;
        return;
    case TVK_CODE:
        l->code = b;
        l->running = (uint8_t)(l->running + b);
        l->parse = TVK_LENGTH_HIGH;
        return;
    case TVK_LENGTH_HIGH:
        l->length = (uint16_t)(b << 8);
        l->running = (uint8_t)(l->running + b);
        l->parse = TVK_LENGTH_LOW;
        return;
    case TVK_LENGTH_LOW:
        l->length = (uint16_t)(l->length | b);
        l->running = (uint8_t)(l->running + b);
        l->received = 0;
        /* Too long for any command: passed over whole, so that none of its bytes is taken for a
         * frame or a wake byte; storing none of it. */
        if (l->length > TVK_MAX_SERIAL_PAYLOAD + (TVK_MUTANT == MUTANT_BLOCK_ONE_OVER)) {
            /* Skips the payload plus its checksum byte: a declared length of 2000 skips 2001
               bytes. */
            l->skip = (uint32_t)l->length + 1u;
            l->parse = TVK_SKIP;
        } else {
            l->parse = TVK_BODY;
        }
        return;
    case TVK_SKIP:
        if (--l->skip == 0) l->parse = TVK_HUNT;
        return;
    case TVK_BODY:
        /* The byte after the last body byte is the checksum. A frame of length 0 therefore takes
           its checksum straight after the length bytes. */
        if (l->received < l->length) {
            l->body[l->received++] = b;
            l->running = (uint8_t)(l->running + b);
            return;
        }
        l->parse = TVK_HUNT;
        if (b == l->running || TVK_MUTANT == MUTANT_ANSWERS_BAD_CHECKSUM) serial_frame(l);
        return;
    }
}

void tvk_serial_bytes(tvk_loader *l, const uint8_t *bytes, size_t count) {
    size_t i;
    uint32_t now;
    if (!l->hal->send_bytes || count == 0) return;
    now = l->hal->millis(l->hal->user);
    /* A frame that stalled is over: what comes now starts afresh (a host that gave up and
     * wakes the device again). */
    if (l->parse != TVK_HUNT && (uint32_t)(now - l->last_rx_ms) > TVK_FRAME_GAP_MS) l->parse = TVK_HUNT;
    l->last_rx_ms = now;
    /* Marks the session active, so tvk_poll ends it after enough silence. */
    l->active = 1;
    for (i = 0; i < count; ++i) serial_byte(l, bytes[i]);
}

/* ---------------------------------------------------------------- HID */

static void hid_answer(tvk_loader *l, uint8_t code, const uint8_t *payload, uint8_t count) {
    /* A HID answer is report id, sync, SYNC_2, code, count, then the payload, zero-padded to the
       input report length, with no checksum. */
    const size_t length = l->config->hid_input_report_length;
    memset(l->report, 0, length);
    l->report[0] = l->config->hid_report_id;
    l->report[1] = SYNC_DEVICE;
    l->report[2] = SYNC_2;
    l->report[3] = code;
    l->report[4] = count;
    if (count) memcpy(l->report + 5, payload, count);
    l->hal->send_report(l->hal->user, l->report, length);
}

/* Status answers carry BeginSegment's code, including the refusal of a failed data report. */
static void hid_status(tvk_loader *l, uint8_t status) {
    hid_answer(l, CMD_BEGIN_SEGMENT, &status, 1);
}

static void hid_data(tvk_loader *l, const uint8_t *data, uint32_t count) {
    /* Stores only what the segment still expects, but sums the whole report. With 64 data bytes
       and 10 remaining, 10 are stored and 64 are summed. */
    const uint32_t stored = count < l->segment_remaining ? count : l->segment_remaining;
    /* The host sums whole reports, the bytes past the segment's end included. */
    l->sum = (uint16_t)(l->sum + sum_of(data, count));
    if (store(l, l->segment_address, data, stored) != 0) {
        l->segment_remaining = 0;
        hid_status(l, 0);
        return;
    }
    l->segment_address += stored;
    l->segment_remaining -= stored;
}

/* f starts after the report id: f[0] and f[1] are the sync bytes, f[2] is the code, f[3] is the
   length, and the payload starts at f[4]. */
static void hid_frame(tvk_loader *l, const uint8_t *f) {
    const uint8_t code = f[2];
    const uint8_t length = f[3];
    switch (code) {
    case CMD_HANDSHAKE:
        if (length != 2) return;
        {
            const uint16_t answer = answer_for(l, (uint16_t)((f[4] << 8) | f[5]));
            uint8_t out[2];
            forget_session(l);
            l->handshaken = 1;
            l->active = 1;
            out[0] = (uint8_t)(answer >> 8);
            out[1] = (uint8_t)answer;
            hid_answer(l, CMD_HANDSHAKE, out, 2);
        }
        return;
    case CMD_BEGIN_SEGMENT:
        if (length != 4) return;
        {
            const uint16_t low = (uint16_t)((f[4] << 8) | f[5]);
            /* The segment length is big-endian and at most 65535. A length of 0 opens no data
               phase. */
            const uint32_t count = (uint32_t)((f[6] << 8) | f[7]);
            uint32_t address;
            if (!l->handshaken) {
                hid_status(l, 0);
                return;
            }
            address = place(l, low);
            if (!fits(l, address, count)) {
                hid_status(l, 0);
                return;
            }
            /* From here, each report is raw data until count bytes are stored. next_address moves
               at once, so the next segment is placed after this one. */
            l->segment_address = address;
            l->segment_remaining = count;
            l->next_address = address + count;
            /* Opening a new segment withdraws an earlier EndOfData, so Complete needs another
               EndOfData first. */
            l->end_of_data = 0;
            hid_status(l, 1);
        }
        return;
    case CMD_END_OF_DATA:
        if (length != 0 || !l->handshaken) return;
        {
            uint8_t out[2];
            /* EndOfData answers with the running sum, high byte first, and arms Complete. */
            out[0] = (uint8_t)(l->sum >> 8);
            out[1] = (uint8_t)l->sum;
            l->end_of_data = 1;
            hid_answer(l, CMD_END_OF_DATA, out, 2);
        }
        return;
    case CMD_COMPLETE:
        /* Complete needs its one payload byte, a handshake and an EndOfData. A mark that fails to
           write gets no answer. */
        if (length != 1 || !l->handshaken || !l->end_of_data) return;
        if (write_mark(l) != 0) return;
        {
            const uint8_t single_run = f[4];
            hid_answer(l, CMD_COMPLETE, 0, 0);
            forget_session(l);
            /* In a Repeat series the device stays put until it is unplugged, so that the host
             * does not take it for the next device and upgrade it again. */
            if (single_run) l->hal->start_application(l->hal->user);
        }
        return;
    default:
        return;
    }
}

void tvk_hid_report(tvk_loader *l, const uint8_t *report, size_t length) {
    const tvk_config *c = l->config;
    /* Drops every report on a serial-only configuration, and any report whose length or id does
       not match. */
    if (c->hid_output_report_length == 0 || length != c->hid_output_report_length || report[0] != c->hid_report_id) {
        return;
    }
    l->last_rx_ms = l->hal->millis(l->hal->user);
    l->active = 1;
    if (l->segment_remaining > 0) {
        /* While a segment is open every report is data, whatever its first bytes are. */
        hid_data(l, report + 1, (uint32_t)length - 1u);
        return;
    }
    if (report[1] == SYNC_HOST && report[2] == SYNC_2) {
        hid_frame(l, report + 1);
    }
    /* Anything else (data past a segment's announced length) is neither stored nor summed. */
}

void tvk_poll(tvk_loader *l) {
    const uint32_t now = l->hal->millis(l->hal->user);
    /* Silence counts only after something has arrived. The unsigned difference survives clock
       wrap, as in tvk_serial_bytes. */
    if (!l->active) return;
    if ((uint32_t)(now - l->last_rx_ms) < l->config->silence_ms) return;
#if TVK_MUTANT == MUTANT_KEEPS_SESSION
    /* Back to the wake rate, but the handshake, the sum and the placement stay. */
    l->parse = TVK_HUNT;
    l->active = 0;
    if (l->hal->send_bytes && l->speed != l->config->serial_wake_rate) set_speed(l, l->config->serial_wake_rate);
    return;
#endif
    /* Serial goes back to the wake rate and to hunting for a frame; HID only forgets the session. */
    if (l->hal->send_bytes) {
        restart_serial(l);
    } else {
        forget_session(l);
    }
}
