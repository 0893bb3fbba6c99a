#include "serial_kit.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/termios2.h"

namespace tarvik::conform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the kit waits for an answer after its frame has left the line, and how long it waits
// out the device's silence timeout (docs/protocol.md: at most 3000 ms).
constexpr milliseconds kAnswerWait{400}, kSilence{3500}, kWakeTry{25};

std::string hex16(unsigned v) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

class Line {
public:
    explicit Line(const std::string& port) {
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Line() {
        if (fd_ >= 0) ::close(fd_);
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    // Reopening the port: the old descriptor closes, the new one takes its place.
    void reopen(const std::string& port) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        reader = AnswerReader{};
    }
    bool open() const { return fd_ >= 0; }
    bool setRate(std::uint32_t rate) {
        rate_ = rate;
        return termios2::setRawLine(fd_, rate);
    }
    std::uint32_t rate() const { return rate_; }
    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, 1000) <= 0) return;
            }
        }
        ::tcdrain(fd_);
    }
    // Reads for up to `wait` or until `enough` says stop.
    template <class Enough>
    void receive(milliseconds wait, Enough enough) {
        const auto end = Clock::now() + wait;
        while (!enough()) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            if (left <= 0) return;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) reader.feed(buffer, static_cast<std::size_t>(n));
        }
    }
    void drop() {
        std::uint8_t buffer[512];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
        Answer a;
        while (reader.takeAnswer(a)) {
        }
        reader.takeWakeReplies();
    }

    AnswerReader reader;

private:
    int fd_ = -1;
    std::uint32_t rate_ = 0;
};

// The kit's driving of one device. Each case ends with the device at the wake rate in a
// handshaken session or back in its boot loader's waiting.
class Kit {
public:
    Kit(const SerialTarget& t, Report& r) : target_(t), report_(r), line_(t.port) {}

    int run();

private:
    bool exchange(const Bytes& frame, Answer& out, milliseconds wait = kAnswerWait) {
        line_.drop();
        line_.send(frame);
        out = Answer{0xFF, {}};
        line_.receive(wait, [&] { return line_.reader.takeAnswer(out); });
        return out.code != 0xFF;
    }
    // Sends 5A at the wake rate until A5 comes, for up to `wait`.
    bool wake(milliseconds wait) {
        (void)line_.setRate(kWakeRate);
        line_.drop();
        const auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            line_.send({kWake});
            std::size_t replies = 0;
            line_.receive(kWakeTry, [&] { return (replies += line_.reader.takeWakeReplies()) > 0; });
            if (replies > 0) {
                // Let any reply to a 5A still on its way arrive before a frame follows.
                line_.receive(kWakeTry, [] { return false; });
                line_.drop();
                return true;
            }
        }
        return false;
    }
    std::uint16_t expected(std::uint16_t c) const {
        return static_cast<std::uint16_t>(c * target_.multiplier + target_.addend);
    }
    // Handshake with `c`; empty when the answer is right, else why not.
    std::string handshake(std::uint16_t c) {
        Answer a;
        if (!exchange(serialFrame(kHandshake, {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)}), a))
            return "no answer to the challenge " + hex16(c);
        if (a.code != kHandshake || a.payload.size() < 2) return "the answer to " + hex16(c) + " is not a handshake answer";
        const unsigned got = static_cast<unsigned>(a.payload[0] << 8 | a.payload[1]);
        if (got != expected(c)) return "challenge " + hex16(c) + " answered " + hex16(got) + ", expected " + hex16(expected(c));
        return {};
    }
    // A fresh session at the wake rate: after silence if need be.
    bool session() {
        if (!wake(milliseconds(300)) && !wake(kSilence + milliseconds(1500))) return false;
        return handshake(0x1234).empty();
    }
    // A block; empty when it was accepted with the running sum `sum`.
    std::string block(std::uint16_t address, const Bytes& data, std::uint16_t sum) {
        Answer a;
        if (!exchange(blockFrame(address, data), a)) return "no answer to a block of " + std::to_string(data.size()) + " bytes";
        if (a.code != kWriteBlock || a.payload.size() < 3) return "the answer to a block is not a block answer";
        if (a.payload[0] == 0) return "a block of " + std::to_string(data.size()) + " bytes was refused";
        const unsigned got = static_cast<unsigned>(a.payload[1] << 8 | a.payload[2]);
        if (got != sum) return "running sum " + hex16(got) + ", expected " + hex16(sum);
        return {};
    }
    // Whether a block frame was taken (an answer with status other than 0).
    bool taken(const Bytes& frame) {
        Answer a;
        return exchange(frame, a) && a.code == kWriteBlock && !a.payload.empty() && a.payload[0] != 0;
    }
    Bytes data(std::size_t n, std::uint8_t seed) const {
        Bytes d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 7));
        return d;
    }
    std::uint16_t low() const { return static_cast<std::uint16_t>(target_.address); }
    void check(const std::string& name, bool required, const std::string& why) {
        if (why.empty()) report_.pass(name, required);
        else report_.fail(name, required, why);
    }
    void handshakeCases();
    void frameCases();
    void silenceCase();
    void unplugCase();
    void speedCases();
    void upgradeCase();

    const SerialTarget& target_;
    std::vector<std::uint32_t> ratesTaken_;  // the rates whose speed case passed
    Report& report_;
    Line line_;
};

void Kit::handshakeCases() {
    std::string why = handshake(0x1234);
    if (why.empty()) why = handshake(0x2A5B);
    check("handshake-answer", true, why);
    why = handshake(0x0000);
    if (why.empty()) why = handshake(0x7FFF);
    check("handshake-edges", true, why);
    why = handshake(0x0777);
    if (why.empty()) why = handshake(0x0777);
    check("handshake-repeat", true, why);
}

void Kit::frameCases() {
    // In a handshaken session at the wake rate; each case starts a session of its own.
    const Bytes small = data(16, 1);
    {
        std::string why;
        if (!session()) why = "no session";
        Bytes bad = blockFrame(low(), small);
        bad.back() = static_cast<std::uint8_t>(bad.back() ^ 0x5A);
        Answer a;
        if (why.empty() && exchange(bad, a)) why = "a frame with a bad sum was answered";
        if (why.empty()) why = block(low(), small, dataSum(small));
        check("serial-bad-checksum", true, why);
    }
    {
        std::string why;
        if (!session()) why = "no session";
        if (why.empty() && taken(serialFrame(kWriteBlock, Bytes(4000, 0x11)))) why = "a frame of 4006 bytes was taken";
        if (why.empty()) why = block(low(), small, dataSum(small));
        check("serial-oversized-frame", true, why);
    }
    {
        std::string why;
        const Bytes largest = data(kLargestBlock, 3);
        if (!session()) why = "no session";
        if (why.empty()) why = block(low(), largest, dataSum(largest));
        check("serial-largest-block", true, why);
    }
    {
        std::string why;
        if (!session()) why = "no session";
        if (why.empty() && taken(blockFrame(low(), Bytes(kLargestBlock + 1, 0x11)))) why = "a block of 1793 bytes was taken";
        if (why.empty()) why = block(low(), small, dataSum(small));
        check("serial-block-one-over", true, why);
    }
    {
        std::string why;
        if (!session()) why = "no session";
        if (why.empty()) why = block(low(), small, dataSum(small));
        if (why.empty()) {
            why = block(low(), small, dataSum(small));
            if (!why.empty()) why = "the block sent again: " + why;
        }
        check("serial-resent-block", true, why);
    }
    {
        // A WriteBlock too short to hold its address: a device refuses it or stays silent.
        std::string why;
        if (!session()) why = "no session";
        if (why.empty() && taken(serialFrame(kWriteBlock, {0x01}))) why = "a block without its address was taken";
        if (why.empty()) why = block(low(), small, dataSum(small));
        check("serial-after-refusal", true, why);
    }
    {
        std::string why;
        if (!session()) why = "no session";
        std::uint16_t sum = 0;
        for (std::uint16_t i = 0; i < 3 && why.empty(); ++i) {
            const Bytes d = data(100, static_cast<std::uint8_t>(7 * i + 5));
            sum = dataSum(d, sum);
            why = block(static_cast<std::uint16_t>(low() + 100 * i), d, sum);
        }
        check("serial-running-sum", true, why);
    }
}

void Kit::silenceCase() {
    std::string why;
    if (!session()) why = "no session";
    const Bytes d = data(16, 9), next = data(16, 10);
    if (why.empty()) why = block(low(), d, dataSum(d));
    if (why.empty()) {
        std::this_thread::sleep_for(kSilence);
        // Still at the wake rate and without a wake byte. A device that kept its session takes the
        // next block and sums it onto the one before the silence. (Taking it into a fresh sum is
        // taking data without a handshake: data-before-handshake's fault, not this case's.)
        Answer a;
        if (exchange(blockFrame(static_cast<std::uint16_t>(low() + d.size()), next), a) && a.code == kWriteBlock &&
            a.payload.size() >= 3 && a.payload[0] != 0 &&
            static_cast<unsigned>(a.payload[1] << 8 | a.payload[2]) == dataSum(next, dataSum(d)))
            why = "the session went on after the silence: a block was summed onto the one before it";
    }
    if (why.empty() && !wake(milliseconds(500))) why = "no reply to 5A after the silence";
    if (why.empty()) why = handshake(0x1234);
    if (why.empty()) why = block(low(), d, dataSum(d));
    check("silence-timeout", true, why);
}

void Kit::unplugCase() {
    std::string why;
    if (!session()) why = "no session";
    if (why.empty()) {
        // Half a block, then the cable is gone: the port closes and opens again.
        Bytes frame = blockFrame(low(), data(kLargestBlock, 6));
        frame.resize(frame.size() / 2);
        line_.send(frame);
        // Out for a moment, as a cable is.
        std::this_thread::sleep_for(milliseconds(250));
        line_.reopen(target_.port);
        if (!line_.open()) why = "the port did not open again";
    }
    if (why.empty() && !wake(kSilence + milliseconds(1500))) why = "no reply to 5A after the cut";
    const Bytes d = data(32, 2);
    if (why.empty()) why = handshake(0x1234);
    if (why.empty()) why = block(low(), d, dataSum(d));
    check("unplug-mid-segment", true, why);
}

void Kit::speedCases() {
    for (const std::uint32_t rate : target_.speeds) {
        const std::string name = "serial-speed-" + std::to_string(rate);
        std::uint8_t index = 0;
        while (kSpeeds[index] != rate) ++index;
        std::string why;
        if (!session()) why = "no session";
        Answer a;
        if (why.empty() && !exchange(serialFrame(kSetSpeed, {index}), a)) why = "no answer to SetSpeed";
        if (why.empty() && (a.code != kSetSpeed || a.payload.empty() || a.payload[0] != 1)) why = "refused";
        if (why.empty()) {
            (void)line_.setRate(rate);
            const Bytes d = data(64, index);
            why = block(low(), d, dataSum(d));
            if (!why.empty()) why = "at the new speed: " + why;
            // Back to the wake rate: EnterBoot ends a session on many devices, silence on all.
            line_.send(serialFrame(kEnterBoot, {}));
            std::this_thread::sleep_for(milliseconds(30));
        }
        if (why.empty()) ratesTaken_.push_back(rate);
        check(name, true, why);
    }
}

void Kit::upgradeCase() {
    // As the host does it: the fastest speed the device took in its speed case (4800 bit/s when
    // none), the image's segments in blocks, Finish. A refused rate is its own case's failure.
    std::string why;
    if (!session()) why = "no session";
    std::uint32_t fastest = kWakeRate;
    std::uint8_t index = 2;
    for (std::uint8_t i = 0; i < 13; ++i) {
        for (const std::uint32_t s : ratesTaken_) {
            if (s == kSpeeds[i]) {
                fastest = s;
                index = i;
            }
        }
    }
    Answer a;
    if (why.empty() && (!exchange(serialFrame(kSetSpeed, {index}), a) || a.code != kSetSpeed || a.payload.empty() ||
                        a.payload[0] != 1))
        why = "SetSpeed " + std::to_string(fastest) + " not accepted";
    if (why.empty()) (void)line_.setRate(fastest);
    std::uint16_t sum = 0;
    std::size_t pos = 0;
    const Bytes& image = target_.image;
    while (why.empty() && pos + 8 <= image.size()) {
        std::uint32_t address = static_cast<std::uint32_t>(image[pos] << 24 | image[pos + 1] << 16 | image[pos + 2] << 8 | image[pos + 3]);
        const std::size_t length = static_cast<std::size_t>(image[pos + 4]) << 24 | static_cast<std::size_t>(image[pos + 5]) << 16 |
                                   static_cast<std::size_t>(image[pos + 6]) << 8 | image[pos + 7];
        pos += 8;
        if (length > image.size() - pos) {
            why = "the package's image ends inside a segment";
            break;
        }
        std::size_t sent = 0;
        do {
            const std::size_t n = std::min(length - sent, kLargestBlock);
            const Bytes d(image.begin() + static_cast<std::ptrdiff_t>(pos + sent),
                          image.begin() + static_cast<std::ptrdiff_t>(pos + sent + n));
            sum = dataSum(d, sum);
            why = block(static_cast<std::uint16_t>(address), d, sum);
            address += static_cast<std::uint32_t>(n);
            sent += n;
        } while (why.empty() && sent < length);
        pos += length;
    }
    if (why.empty() && (!exchange(serialFrame(kFinish, {}), a, milliseconds(1000)) || a.code != kFinish))
        why = "no answer to Finish";
    check("upgrade", true, why);
}

int Kit::run() {
    if (!line_.open() || !line_.setRate(target_.appRate)) return 3;
    // EnterBoot at the application's speed, then the wake bytes at 4800 bit/s.
    line_.send(serialFrame(kEnterBoot, {}));
    std::this_thread::sleep_for(milliseconds(30));
    if (!wake(milliseconds(3000)) && !wake(kSilence)) return 3;
    report_.pass("enter-boot", true);
    {
        // A second wake byte gets a reply of its own.
        check("serial-wake", true, wake(milliseconds(300)) ? "" : "no reply to a second 5A");
    }
    {
        const Bytes d = data(8, 1);
        check("data-before-handshake", true,
              taken(blockFrame(low(), d)) ? "a block was taken before any handshake" : "");
    }
    handshakeCases();
    frameCases();
    silenceCase();
    unplugCase();
    speedCases();
    upgradeCase();
    return 0;
}

}  // namespace

int runSerialKit(const SerialTarget& target, Report& report) {
    Kit kit(target, report);
    const int status = kit.run();
    if (status == 3) return 3;
    return report.finish();
}

}  // namespace tarvik::conform
