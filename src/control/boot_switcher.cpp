#include "control/boot_switcher.h"

#include <memory>

#include "links/win_hid_device.h"

namespace tarvik {

BootSwitcher::BootSwitcher(std::vector<std::uint8_t> report, OpenFailed onOpenFailed)
    : report_(std::move(report)), onOpenFailed_(std::move(onOpenFailed)) {}

BootSwitcher::~BootSwitcher() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void BootSwitcher::send(std::vector<Request> requests) {
    if (requests.empty()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        for (Request& request : requests) {
            pending_.push_back(std::move(request));
        }
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_all();
}

void BootSwitcher::cancel() {
    const std::lock_guard lock(mutex_);
    pending_.clear();
    changed_.notify_all();
}

void BootSwitcher::waitIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

void BootSwitcher::run() {
    const std::unique_ptr<WinHidDevice> device = WinHidDevice::Create();
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) {
            return;
        }
        const Request request = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        lock.unlock();
        if (!device->Open(request.path)) {
            onOpenFailed_(request, device->lastOpenError());
        } else {
            if (sameStayOnTheBus(device->OpenedIdentity(), request.identity)) {
                device->SetOutputReport(report_);
            }
            device->Close();
        }
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace tarvik
