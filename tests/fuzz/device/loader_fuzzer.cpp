// The reference boot loader fed arbitrary serial bytes or HID reports over NOR flash, with the
// clock moving between chunks. It must never touch flash outside the part, never write its
// application area or mark outside what it was told (the NOR model counts it), never overrun its
// buffers (the sanitizers' bounds checks), and never mark an image valid except right after it
// answered a completion (serial Finish after an accepted block, HID Complete after EndOfData).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nor_flash.h"
#include "tarvik_loader.h"

namespace {

struct Board {
    NorFlash flash{0xFC00, 0x2400, 0x400};
    std::vector<std::uint8_t> sent;
    std::vector<std::vector<std::uint8_t>> reports;
    std::uint32_t now = 0;
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "loader_fuzzer: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool hid = (data[0] & 1) != 0;
    Board board;
    tvk_config config{};
    config.handshake_multiplier = 0x9E37;
    config.handshake_addend = 0x1234;
    config.app_start = 0x10000;
    config.app_end = 0x12000;
    config.page_size = 0x400;
    config.mark_address = 0xFC00;
    config.silence_ms = 2000;
    if (hid) {
        config.hid_output_report_length = 17;  // short reports keep the inputs small
        config.hid_input_report_length = 17;
    } else {
        config.serial_wake_rate = 4800;
    }
    tvk_hal hal{};
    hal.user = &board;
    if (hid) {
        hal.send_report = [](void* u, const std::uint8_t* r, std::size_t n) {
            static_cast<Board*>(u)->reports.emplace_back(r, r + n);
        };
    } else {
        hal.send_bytes = [](void* u, const std::uint8_t* b, std::size_t n) {
            auto& sent = static_cast<Board*>(u)->sent;
            sent.insert(sent.end(), b, b + n);
        };
        hal.set_speed = [](void*, std::uint32_t) {};
    }
    hal.flash_erase = [](void* u, std::uint32_t a) { return static_cast<Board*>(u)->flash.erase(a); };
    hal.flash_write = [](void* u, std::uint32_t a, const std::uint8_t* b, std::size_t n) {
        return static_cast<Board*>(u)->flash.write(a, b, n);
    };
    hal.flash_read = [](void* u, std::uint32_t a, std::uint8_t* b, std::size_t n) {
        static_cast<Board*>(u)->flash.read(a, b, n);
    };
    hal.millis = [](void* u) { return static_cast<Board*>(u)->now; };
    hal.start_application = [](void*) {};
    tvk_loader loader;
    check(tvk_init(&loader, &config, &hal) == TVK_OK, "the board is refused");

    // Chunks: a length byte, a clock step byte (tens of ms), then the bytes.
    std::size_t at = 1;
    bool valid = tvk_image_valid(&loader) != 0;
    while (at + 2 <= size) {
        const std::size_t length = data[at];
        board.now += 10u * data[at + 1];
        at += 2;
        const std::size_t n = length < size - at ? length : size - at;
        board.sent.clear();
        board.reports.clear();
        tvk_poll(&loader);
        if (hid) {
            std::vector<std::uint8_t> report(data + at, data + at + n);
            // Mostly whole reports, as a host sends them; the odd length stays possible.
            if ((length & 0x80) == 0) report.resize(17, 0);
            tvk_hid_report(&loader, report.data(), report.size());
        } else {
            tvk_serial_bytes(&loader, data + at, n);
        }
        at += n;
        const bool nowValid = tvk_image_valid(&loader) != 0;
        if (nowValid && !valid) {
            if (hid) {
                bool completed = false;
                for (const auto& r : board.reports) completed = completed || (r[1] == 0xAA && r[3] == 0x05);
                check(completed, "marked valid without answering Complete");
            } else {
                static const std::uint8_t finished[] = {0xAA, 0xFF, 0x04, 0x00, 0x00, 0x03};
                check(std::search(board.sent.begin(), board.sent.end(), std::begin(finished), std::end(finished)) !=
                          board.sent.end(),
                      "marked valid without answering Finish");
            }
        }
        valid = nowValid;
        check(board.flash.outsideAccesses() == 0, "flash touched outside the part");
    }
    return 0;
}
