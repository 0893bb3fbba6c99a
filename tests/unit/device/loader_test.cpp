// The reference boot loader's core on a NOR flash model, driven byte by byte and report by report
// as a host would drive it. The frames are built here from docs/protocol.md, not taken from the
// host's sources: this is the device side's own check.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "nor_flash.h"
#include "protocol_doc_examples.h"
#include "tarvik_loader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A board: mark page 0xFC00, application area 0x10000..0x12000 in pages of 1 KiB.
constexpr std::uint32_t kFlashBase = 0xFC00, kPage = 0x400, kAppStart = 0x10000, kAppEnd = 0x12000;
constexpr std::uint16_t kM = tarvik::test::kExampleMultiplier, kA = tarvik::test::kExampleAddend;
constexpr std::size_t kReport = 65;

std::uint16_t answerFor(std::uint16_t challenge) {
    return static_cast<std::uint16_t>(challenge * kM + kA);
}

Bytes serialFrame(std::uint8_t code, const Bytes& payload, std::uint8_t sync = 0x55) {
    Bytes f{sync, 0xFF, code, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(static_cast<std::uint8_t>(std::accumulate(f.begin() + 1, f.end(), 0u)));
    return f;
}

Bytes blockFrame(std::uint16_t address, const Bytes& data) {
    Bytes payload{static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    payload.insert(payload.end(), data.begin(), data.end());
    return serialFrame(0x02, payload);
}

Bytes blockAnswer(std::uint8_t status, std::uint16_t sum) {
    return serialFrame(0x02, {status, static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)}, 0xAA);
}

Bytes hidReport(const Bytes& frame) {
    Bytes r(kReport, 0);
    std::copy(frame.begin(), frame.end(), r.begin() + 1);
    return r;
}

Bytes pattern(std::size_t count, std::uint8_t seed) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

std::uint16_t sum16(const Bytes& bytes) {
    return static_cast<std::uint16_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

struct Device {
    explicit Device(bool hid, NorFlash* shared = nullptr) : own(kFlashBase, kAppEnd - kFlashBase, kPage) {
        flash = shared ? shared : &own;
        config.handshake_multiplier = kM;
        config.handshake_addend = kA;
        config.app_start = kAppStart;
        config.app_end = kAppEnd;
        config.page_size = kPage;
        config.mark_address = kFlashBase;
        config.serial_wake_rate = 4800;
        config.silence_ms = 2000;
        if (hid) {
            config.hid_output_report_length = kReport;
            config.hid_input_report_length = kReport;
        }
        hal.user = this;
        if (hid) {
            hal.send_report = [](void* u, const std::uint8_t* r, std::size_t n) {
                static_cast<Device*>(u)->reports.emplace_back(r, r + n);
            };
        } else {
            hal.send_bytes = [](void* u, const std::uint8_t* b, std::size_t n) {
                auto* d = static_cast<Device*>(u);
                d->sent.insert(d->sent.end(), b, b + n);
            };
            hal.set_speed = [](void* u, std::uint32_t rate) { static_cast<Device*>(u)->speed = rate; };
        }
        hal.flash_erase = [](void* u, std::uint32_t a) { return static_cast<Device*>(u)->flash->erase(a); };
        hal.flash_write = [](void* u, std::uint32_t a, const std::uint8_t* b, std::size_t n) {
            return static_cast<Device*>(u)->flash->write(a, b, n);
        };
        hal.flash_read = [](void* u, std::uint32_t a, std::uint8_t* b, std::size_t n) {
            static_cast<Device*>(u)->flash->read(a, b, n);
        };
        hal.millis = [](void* u) { return static_cast<Device*>(u)->now; };
        hal.start_application = [](void* u) { ++static_cast<Device*>(u)->appStarts; };
        EXPECT_EQ(tvk_init(&loader, &config, &hal), TVK_OK);
    }

    // Serial: what the device answers to `bytes`.
    Bytes send(const Bytes& bytes) {
        sent.clear();
        tvk_serial_bytes(&loader, bytes.data(), bytes.size());
        return sent;
    }
    // HID: the reports the device answers to one output report.
    std::vector<Bytes> report(const Bytes& r) {
        reports.clear();
        tvk_hid_report(&loader, r.data(), r.size());
        return reports;
    }
    Bytes hidAnswer(const Bytes& frame) {
        auto answers = report(hidReport(frame));
        return answers.size() == 1 ? answers[0] : Bytes{};
    }
    void wait(std::uint32_t ms) {
        now += ms;
        tvk_poll(&loader);
    }
    // Serial: wake, handshake, speed index 9.
    void session() {
        EXPECT_EQ(send({0x5A}), Bytes{0xA5});
        EXPECT_EQ(send(serialFrame(0x01, {0x12, 0x34})), serialFrame(0x01, {0x15, 0xB3}, 0xAA));
        EXPECT_EQ(send(serialFrame(0x05, {9})), serialFrame(0x05, {1}, 0xAA));
        EXPECT_EQ(speed, 115200U);
    }
    void hidHandshake() {
        const Bytes answer = hidAnswer({0x55, 0xFF, 0x01, 0x02, 0x12, 0x34});
        ASSERT_EQ(answer.size(), kReport);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7), (Bytes{0, 0xAA, 0xFF, 0x01, 0x02, 0x15, 0xB3}));
    }
    std::uint8_t beginSegment(std::uint16_t address, std::uint16_t length) {
        const Bytes a = hidAnswer({0x55, 0xFF, 0x02, 0x04, static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length)});
        EXPECT_TRUE(a.size() == kReport && a[3] == 0x02) << "no BeginSegment answer";
        return a.size() == kReport ? a[5] : 0xEE;
    }
    // Sends `data` in full reports, the last one zero-filled as the host fills it.
    void stream(const Bytes& data) {
        for (std::size_t at = 0; at < data.size(); at += kReport - 1) {
            Bytes r(kReport, 0);
            std::copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kReport - 1)), r.begin() + 1);
            EXPECT_TRUE(report(r).empty());
        }
    }
    std::uint16_t endOfData() {
        const Bytes a = hidAnswer({0x55, 0xFF, 0x04, 0x00});
        EXPECT_TRUE(a.size() == kReport && a[3] == 0x04) << "no EndOfData answer";
        return a.size() == kReport ? static_cast<std::uint16_t>(a[5] << 8 | a[6]) : 0;
    }

    NorFlash own;
    NorFlash* flash;
    tvk_config config{};
    tvk_hal hal{};
    tvk_loader loader{};
    Bytes sent;
    std::vector<Bytes> reports;
    std::uint32_t speed = 0;
    std::uint32_t now = 1000;
    int appStarts = 0;
};

TEST(LoaderExamples, ReplaysTheProtocolPagesSessions) {
    Device serial(false);
    for (const auto& line : tarvik::test::protocolExample(TARVIK_PROTOCOL_DOC, "serial-example", true)) {
        if (line.fromHost) {
            serial.send(line.bytes);
        } else {
            EXPECT_EQ(serial.sent, line.bytes);
        }
    }
    EXPECT_EQ(serial.flash->read(kAppStart + 0x100, 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_TRUE(tvk_image_valid(&serial.loader));
    EXPECT_EQ(serial.appStarts, 1);

    Device hid(true);
    std::vector<Bytes> answers;
    std::size_t next = 0;
    for (const auto& line : tarvik::test::protocolExample(TARVIK_PROTOCOL_DOC, "hid-example", false)) {
        if (line.fromHost) {
            answers = hid.report(line.bytes);
            next = 0;
        } else {
            ASSERT_LT(next, answers.size()) << "no answer";
            EXPECT_EQ(answers[next++], line.bytes);
        }
    }
    Bytes counting(64);
    std::iota(counting.begin(), counting.end(), std::uint8_t{0});
    EXPECT_EQ(hid.flash->read(kAppStart + 0x200, 64), counting);
    EXPECT_TRUE(tvk_image_valid(&hid.loader));
    EXPECT_EQ(hid.appStarts, 1);
}

// A whole serial upgrade over several pages and blocks, one block resent as a host resends it
// after a lost answer: the flash holds the image, every write met erased flash, the mark is set.
TEST(LoaderSerial, UpgradeAcrossPagesWithAResend) {
    Device d(false);
    d.session();
    const Bytes image = pattern(4000, 3);
    std::uint16_t sum = 0;
    for (std::size_t at = 0; at < image.size(); at += 1792) {
        const Bytes block(image.begin() + static_cast<std::ptrdiff_t>(at),
                          image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + 1792)));
        sum = static_cast<std::uint16_t>(sum + sum16(block));
        const auto frame = blockFrame(static_cast<std::uint16_t>(0x0400 + at), block);
        EXPECT_EQ(d.send(frame), blockAnswer(1, sum));
        if (at == 1792) {
            EXPECT_EQ(d.send(frame), blockAnswer(1, sum)) << "a resend is counted once";
        }
    }
    EXPECT_FALSE(tvk_image_valid(&d.loader));
    EXPECT_EQ(d.send(serialFrame(0x04, {})), serialFrame(0x04, {}, 0xAA));
    EXPECT_EQ(d.flash->read(kAppStart + 0x400, image.size()), image);
    EXPECT_EQ(d.flash->unerasedWrites(), 0U);
    EXPECT_EQ(d.flash->outsideAccesses(), 0U);
    EXPECT_TRUE(tvk_image_valid(&d.loader));
    EXPECT_EQ(d.appStarts, 1);
}

// What a conforming device must not take, each case with what it answers and that it stores
// nothing: the reactions docs/protocol.md leaves open are the reference loader's choices.
TEST(LoaderSerial, RefusesWhatItMustNotTake) {
    struct Case {
        const char* name;
        bool handshake;
        Bytes frame;
        Bytes answer;
    };
    Bytes badSum = blockFrame(0x0000, {1, 2, 3});
    badSum.back() = static_cast<std::uint8_t>(badSum.back() + 1);
    Bytes oversized = serialFrame(0x02, Bytes(1795, 0x11));
    const std::vector<Case> cases{
        {"data before a handshake", false, blockFrame(0x0000, {1, 2, 3}), blockAnswer(0, 0)},
        {"bad checksum", true, badSum, {}},
        {"one byte over the largest block", true, oversized, {}},
        {"past the end of the area", true, blockFrame(0x2000 - 2, {1, 2, 3}), blockAnswer(0, 0)},
        {"below the area, in the next window", true, blockFrame(0xFFFE, {1, 2}), blockAnswer(0, 0)},
        {"unknown speed index", true, serialFrame(0x05, {13}), serialFrame(0x05, {0}, 0xAA)},
        {"ReadBlock", true, serialFrame(0x03, {0, 0, 0, 4}), {}},
        {"Finish with nothing written", true, serialFrame(0x04, {}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d(false);
        if (c.handshake) d.session();
        const std::uint32_t speedBefore = d.speed;
        EXPECT_EQ(d.send(c.frame), c.answer);
        EXPECT_EQ(d.flash->operations(), 0U);
        EXPECT_EQ(d.speed, speedBefore);
        EXPECT_FALSE(tvk_image_valid(&d.loader));
        if (c.handshake) {
            // The session goes on untouched: the next good block is the first one summed.
            EXPECT_EQ(d.send(blockFrame(0x0000, {5, 6})), blockAnswer(1, 11));
        }
    }
}

TEST(LoaderSerial, LargestBlockAndABlockAfterARefusal) {
    Device d(false);
    d.session();
    const Bytes largest = pattern(1792, 9);
    EXPECT_EQ(d.send(blockFrame(0x0000, largest)), blockAnswer(1, sum16(largest)));
    EXPECT_EQ(d.send(blockFrame(0x3000, {1})), blockAnswer(0, sum16(largest)));
    // The refused block is not remembered: the same bytes again at a good place are a new block.
    const Bytes next = pattern(10, 1);
    EXPECT_EQ(d.send(blockFrame(1792, next)), blockAnswer(1, static_cast<std::uint16_t>(sum16(largest) + sum16(next))));
    EXPECT_EQ(d.send(blockFrame(1792, next)), blockAnswer(1, static_cast<std::uint16_t>(sum16(largest) + sum16(next))));
    EXPECT_EQ(d.flash->read(kAppStart, 1802), [&] {
        Bytes all = largest;
        all.insert(all.end(), next.begin(), next.end());
        return all;
    }());
}

TEST(LoaderSerial, EverySpeedOfTheTable) {
    const std::uint32_t rates[] = {1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 57600, 115200, 460800, 750000, 1000000};
    for (std::uint8_t index = 0; index < 13; ++index) {
        Device d(false);
        d.send({0x5A});
        d.send(serialFrame(0x01, {0, 0}));
        EXPECT_EQ(d.send(serialFrame(0x05, {index})), serialFrame(0x05, {1}, 0xAA));
        EXPECT_EQ(d.speed, rates[index]);
    }
}

TEST(LoaderSerial, HandshakeEdgesAndWakeBytes) {
    Device d(false);
    EXPECT_EQ(d.speed, 4800U);
    for (const std::uint16_t c : {std::uint16_t{0x0000}, std::uint16_t{0x7FFF}, std::uint16_t{0x1234}, std::uint16_t{0x1234}}) {
        EXPECT_EQ(d.send(serialFrame(0x01, {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)})),
                  serialFrame(0x01, {static_cast<std::uint8_t>(answerFor(c) >> 8), static_cast<std::uint8_t>(answerFor(c))}, 0xAA));
    }
    // A wake byte inside a frame is data; one between frames gets its reply.
    EXPECT_EQ(d.send(blockFrame(0x0000, {0x5A, 0x5A})), blockAnswer(1, 0xB4));
    // Split anywhere, a frame still arrives whole.
    const Bytes frame = blockFrame(0x0002, {1, 2, 3});
    Bytes heard;
    for (const std::uint8_t b : frame) {
        const Bytes a = d.send({b});
        heard.insert(heard.end(), a.begin(), a.end());
    }
    EXPECT_EQ(heard, blockAnswer(1, 0xBA));
}

// A frame that stalls is dropped when the next byte comes late: the wake bytes of a host that gave
// up in the middle of a block are heard, not taken for the rest of it.
TEST(LoaderSerial, AStalledFrameGivesWayToTheWakeBytes) {
    Device d(false);
    d.send({0x5A});
    d.send(serialFrame(0x01, {0, 0}));
    const Bytes frame = blockFrame(0x0000, pattern(1792, 1));
    const Bytes half(frame.begin(), frame.begin() + 900);
    EXPECT_TRUE(d.send(half).empty());
    d.now += 50;
    EXPECT_TRUE(d.send({0x5A}).empty()) << "within the gap a 5A is the frame's data";
    d.now += 101;
    EXPECT_EQ(d.send({0x5A}), Bytes{0xA5});
}

// Silence ends a session: the speed falls back to 4800, data needs a new handshake, and a clean
// session then works. Less silence keeps it.
TEST(LoaderSerial, SilenceEndsTheSession) {
    Device d(false);
    d.session();
    d.send(Bytes{0x55, 0xFF, 0x02});  // a frame cut off
    d.wait(1999);
    EXPECT_EQ(d.speed, 115200U);
    d.wait(1);
    EXPECT_EQ(d.speed, 4800U);
    EXPECT_EQ(d.send(blockFrame(0x0000, {1})), blockAnswer(0, 0));
    d.session();
    EXPECT_EQ(d.send(blockFrame(0x0000, {1})), blockAnswer(1, 1));
}

TEST(LoaderHid, UpgradeWithAnUnalignedLastSegmentAndAnEmptyOne) {
    Device d(true);
    d.hidHandshake();
    const Bytes first = pattern(128, 1), last = pattern(100, 5);
    EXPECT_EQ(d.beginSegment(0x0000, 0), 1);
    EXPECT_EQ(d.beginSegment(0x0000, 128), 1);
    d.stream(first);
    EXPECT_EQ(d.beginSegment(0x0800, 100), 1);
    Bytes filled = last;
    filled.resize(128, 0xC3);  // what follows the segment in the host's last report is summed, not stored
    d.stream(filled);
    // A report after the segment's end is no data: not stored, not summed, not answered.
    Bytes beyond(kReport, 0x77);
    beyond[0] = 0;
    EXPECT_TRUE(d.report(beyond).empty());
    EXPECT_EQ(d.endOfData(), static_cast<std::uint16_t>(sum16(first) + sum16(filled)));
    EXPECT_FALSE(tvk_image_valid(&d.loader));
    const Bytes done = d.hidAnswer({0x55, 0xFF, 0x05, 0x01, 0x01});
    ASSERT_EQ(done.size(), kReport);
    EXPECT_EQ(done[3], 0x05);
    EXPECT_EQ(d.flash->read(kAppStart, 128), first);
    EXPECT_EQ(d.flash->read(kAppStart + 0x800, 128), [&] {
        Bytes b = last;
        b.resize(128, 0xFF);
        return b;
    }());
    EXPECT_EQ(d.flash->unerasedWrites(), 0U);
    EXPECT_TRUE(tvk_image_valid(&d.loader));
    EXPECT_EQ(d.appStarts, 1);
}

TEST(LoaderHid, RefusalsAndTheCompleteThatNeedsEndOfData) {
    {
        Device d(true);
        EXPECT_EQ(d.beginSegment(0x0000, 64), 0) << "data before a handshake";
        d.hidHandshake();
        EXPECT_EQ(d.beginSegment(0x1FC0, 0x41), 0) << "one byte past the end";
        EXPECT_EQ(d.beginSegment(0xFFFF, 0xFFFF), 0) << "past the end of the window";
        EXPECT_EQ(d.beginSegment(0x1FC0, 0x40), 1);
        d.stream(pattern(64, 0));
        EXPECT_EQ(d.beginSegment(0x1000, 0x40), 0) << "reaching back is placed in the next window";
        EXPECT_TRUE(d.report(hidReport({0x55, 0xFF, 0x05, 0x01, 0x01})).empty()) << "Complete without EndOfData";
        EXPECT_FALSE(tvk_image_valid(&d.loader));
        EXPECT_TRUE(d.report(Bytes(kReport - 1, 0)).empty()) << "a short report";
        EXPECT_EQ(d.flash->outsideAccesses(), 0U);
    }
    {
        // A Repeat series: marked, but the device stays in its boot loader.
        Device d(true);
        d.hidHandshake();
        EXPECT_EQ(d.beginSegment(0x0000, 64), 1);
        d.stream(pattern(64, 0));
        d.endOfData();
        EXPECT_EQ(d.hidAnswer({0x55, 0xFF, 0x05, 0x01, 0x00})[3], 0x05);
        EXPECT_TRUE(tvk_image_valid(&d.loader));
        EXPECT_EQ(d.appStarts, 0);
    }
}

TEST(LoaderHid, SilenceMidSegmentThenACleanSession) {
    Device d(true);
    d.hidHandshake();
    EXPECT_EQ(d.beginSegment(0x0000, 256), 1);
    d.stream(pattern(64, 0));
    d.wait(2000);
    // The open segment is gone: a frame is a frame again, and data needs a new handshake.
    EXPECT_EQ(d.beginSegment(0x0000, 64), 0);
    d.hidHandshake();
    EXPECT_EQ(d.beginSegment(0x0000, 64), 1);
    d.stream(pattern(64, 4));
    EXPECT_EQ(d.endOfData(), sum16(pattern(64, 4)));
}

// A power cut after any flash operation of an upgrade leaves a device that starts its
// application only when that operation was the last one (the mark), and the next upgrade passes.
TEST(LoaderPowerCut, EveryOperationOfAnUpgrade) {
    const Bytes older = pattern(3000, 0x41), image = pattern(3000, 2);
    auto upgrade = [](Device& d, const Bytes& content) {
        d.session();
        std::uint16_t sum = 0;
        for (std::size_t at = 0; at < content.size(); at += 1792) {
            const Bytes block(content.begin() + static_cast<std::ptrdiff_t>(at),
                              content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + 1792)));
            sum = static_cast<std::uint16_t>(sum + sum16(block));
            EXPECT_EQ(d.send(blockFrame(static_cast<std::uint16_t>(at), block)), blockAnswer(1, sum));
        }
        EXPECT_EQ(d.send(serialFrame(0x04, {})), serialFrame(0x04, {}, 0xAA));
    };
    NorFlash flash(kFlashBase, kAppEnd - kFlashBase, kPage);
    {
        Device first(false, &flash);
        upgrade(first, older);  // an older image is in place and marked
    }
    flash.keepSnapshots();
    const std::uint32_t before = flash.operations();
    {
        Device second(false, &flash);
        upgrade(second, image);
    }
    const auto snapshots = flash.snapshots();
    ASSERT_GE(snapshots.size(), 4U);
    for (std::size_t k = 0; k < snapshots.size(); ++k) {
        SCOPED_TRACE(k + 1);
        NorFlash cut(kFlashBase, kAppEnd - kFlashBase, kPage);
        cut.restore(snapshots[k]);
        Device after(false, &cut);
        EXPECT_EQ(tvk_image_valid(&after.loader) != 0, k + 1 == snapshots.size());
        upgrade(after, image);
        EXPECT_TRUE(tvk_image_valid(&after.loader));
        EXPECT_EQ(cut.read(kAppStart, image.size()), image);
        EXPECT_EQ(cut.unerasedWrites(), 0U);
    }
    EXPECT_EQ(flash.operations() - before, snapshots.size());
}

TEST(LoaderConfig, RefusesBoardsItCannotServe) {
    struct Case {
        const char* name;
        void (*change)(tvk_config&);
    };
    const Case cases[] = {
        {"page size not a power of two", [](tvk_config& c) { c.page_size = 1000; }},
        {"area not on page boundaries", [](tvk_config& c) { c.app_start += 4; }},
        {"empty area", [](tvk_config& c) { c.app_end = c.app_start; }},
        {"mark inside the area", [](tvk_config& c) { c.mark_address = c.app_start + 8; }},
        {"mark across its page's end", [](tvk_config& c) { c.mark_address = c.app_start - 2; }},
        {"more pages than it tracks", [](tvk_config& c) { c.page_size = 4; c.app_end = c.app_start + 4 * (TVK_MAX_PAGES + 1); }},
        {"HID report too short for a frame", [](tvk_config& c) { c.hid_output_report_length = 8; }},
        {"HID input report too long", [](tvk_config& c) { c.hid_output_report_length = 65; c.hid_input_report_length = 257; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device d(false);
        tvk_config config = d.config;
        c.change(config);
        tvk_hal hal = d.hal;
        hal.send_report = [](void*, const std::uint8_t*, std::size_t) {};
        tvk_loader loader{};
        EXPECT_EQ(tvk_init(&loader, &config, &hal), TVK_BAD_CONFIG);
    }
}

}  // namespace
