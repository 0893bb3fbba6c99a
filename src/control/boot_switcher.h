#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_identity.h"
#include "platform/hid_backend.h"

namespace tarvik {

// Sends devices in application mode into their boot loader, one after the other, on a thread of
// its own with a device object of its own. On Linux the restart report may go through usbfs, which
// holds its caller for up to about two seconds per device that does not answer: the run control's
// thread (the user-interface thread) must neither wait for that nor leave the devices it queued
// for so long that their nodes are handed to other boards.
class BootSwitcher {
public:
    struct Request {
        std::string path;
        // What the path named when it was queued: a node that names another device by the time it
        // is opened is left alone (that device's own arrival queues it).
        DeviceIdentity identity;
        // The caller's own mark, handed back with a failure.
        std::uint64_t mark = 0;
    };
    // Called on the switcher's thread for a device that could not be opened.
    using OpenFailed = std::function<void(const Request& request, HidOpenError error)>;

    BootSwitcher(std::vector<std::uint8_t> report, OpenFailed onOpenFailed);
    // Lets the switch under way end (its interface given back to the HID driver) and drops the rest.
    ~BootSwitcher();
    BootSwitcher(const BootSwitcher&) = delete;
    BootSwitcher& operator=(const BootSwitcher&) = delete;

    void send(std::vector<Request> requests);
    // Drops the requests not yet begun; the one under way ends as it would.
    void cancel();
    // Returns once every request sent so far has been dealt with.
    void waitIdle();

private:
    void run();

    const std::vector<std::uint8_t> report_;
    const OpenFailed onOpenFailed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Request> pending_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started with the first request
};

}  // namespace tarvik
