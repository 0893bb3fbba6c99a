#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <span>

#include "platform/linux/termios2.h"

namespace tarvik::testing {

Pty::Pty(Slave slave) : holdSlave_(slave == Slave::HeldOpen) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 &&
        ::ptsname_r(master_, name, sizeof name) == 0) {
        slave_ = name;
        if (holdSlave_) {
            holder_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
}

Pty::~Pty() {
    for (const int fd : {holder_, master_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::optional<std::uint32_t> Pty::rate() const {
    return termios2::lineRate(master_);
}

MasterSideDevice::MasterSideDevice(const Pty& pty, sim::SerialDeviceConfig config, LineRates rates)
    : pty_(pty), rates_(std::move(rates)), model_(std::move(config)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    model_.SetTransmit([this](std::span<const std::uint8_t> bytes) {
        [[maybe_unused]] const ssize_t n = ::write(pty_.master(), bytes.data(), bytes.size());
        answered_ = std::chrono::steady_clock::now();
    });
    thread_ = std::thread([this] { Run(); });
}

MasterSideDevice::~MasterSideDevice() {
    Stop();
    ::close(stop_);
}

void MasterSideDevice::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
        thread_.join();
    }
}

std::vector<std::uint32_t> MasterSideDevice::ratesHeard() const {
    const std::lock_guard lock(mutex_);
    return heard_;
}

void MasterSideDevice::Run() {
    std::uint8_t buffer[4096];
    while (true) {
        pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            return;
        }
        // With the slave closed the master reports a hang-up without end: look again shortly.
        const ssize_t n = (fds[0].revents & POLLIN) != 0 ? ::read(pty_.master(), buffer, sizeof buffer) : 0;
        if (n <= 0) {
            ::poll(nullptr, 0, 5);
            continue;
        }
        if (answered_) {
            reactions_.push_back(std::chrono::steady_clock::now() - *answered_);
            answered_.reset();
        }
        const auto count = static_cast<std::size_t>(n);
        const auto runs = rates_ ? rates_(count)
                                 : std::vector<std::pair<std::size_t, std::uint32_t>>{
                                       {count, pty_.rate().value_or(0)}};
        std::size_t offset = 0;
        for (const auto& [length, rate] : runs) {
            {
                const std::lock_guard lock(mutex_);
                if (heard_.empty() || heard_.back() != rate) {
                    heard_.push_back(rate);
                }
            }
            model_.Receive(std::span<const std::uint8_t>(buffer + offset, length), rate);
            offset += length;
        }
    }
}

}  // namespace tarvik::testing
