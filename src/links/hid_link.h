#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "base/thread_sync.h"
#include "links/open_context.h"
#include "platform/hid_backend.h"

namespace tarvik {

// Where an open HID link delivers, on its own threads.
class HidLinkSink {
public:
    // On the read thread, for every input report of the open collection, report id first. The
    // bytes are valid until the call returns; the next read starts after it.
    virtual void OnInputReport(std::span<const std::uint8_t> report) = 0;
    // On the write-completion thread, after every write the link started, whether it succeeded or
    // not.
    virtual void OnWriteComplete() = 0;
    // On the read thread, once, when the device went away while the link was open (unplugged):
    // nothing more is read.
    virtual void OnDeviceGone() {}

protected:
    ~HidLinkSink() = default;
};

// One open HID collection at a time: a read thread that hands every input report to the sink and
// a write-completion thread that performs each output report's blocking write and then reports it.
//
// Open, SetOutputReport and Shutdown belong to the owner's thread. Close, WriteReport and
// OutputPayloadLength may be called from any thread, the link's own included (from inside the
// sink's calls); Close returns without waiting for the link's threads, which end on their own and
// release the device as the last of them goes. The threads of one Open deliver nothing once it is
// closed and are joined before the next Open sets anything up, so a later Open never meets them.
// Close never joins: it may run on a link thread, or under the run's lock while a link thread
// waits for that lock inside a delivery. Open and Shutdown join from the owner's thread, which
// holds no lock a link thread could wait for.
class HidLink {
public:
    HidLink(HidBackend& backend, HidLinkSink& sink);
    ~HidLink();
    HidLink(const HidLink&) = delete;
    HidLink& operator=(const HidLink&) = delete;

    // Opens the collection a path names; an empty path changes nothing. An open link is closed
    // first. True when the collection can carry at least one kind of report.
    bool Open(const std::string& path);
    void Close();
    bool isOpen() const;
    HidOpenError lastOpenError() const;
    // Where the device of the open node sits (see HidConnection::Identify); empty when closed.
    DeviceIdentity openedIdentity() const;

    // Sends `bytes` (1 to OutputPayloadLength()) after the report id as one whole output report.
    // The write itself happens on the write-completion thread. False when the link cannot write,
    // the length is wrong, or the previous write has not finished.
    bool WriteReport(std::span<const std::uint8_t> bytes);
    // The same report layout through the control road; the outcome is not reported.
    void SetOutputReport(std::span<const std::uint8_t> bytes);
    // The output report length minus the report id; 0 when the link cannot write.
    std::uint16_t OutputPayloadLength() const;

    // Closes and waits until the threads of every Open have ended. After it the sink is called no
    // more.
    void Shutdown();

private:
    struct Context;

    HidBackend& backend_;
    HidLinkSink& sink_;
    mutable Mutex mutex_;
    HidOpenError lastOpenError_ = HidOpenError::None;
    // Last, so that its threads are joined before anything else of the link goes.
    OpenContexts<Context> contexts_;
};

}  // namespace tarvik
