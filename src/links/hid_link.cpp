#include "links/hid_link.h"

#include <algorithm>
#include <system_error>

#include "links/hid_discovery.h"
#include "links/win_hid_device.h"

namespace tarvik {
namespace {

// The bits of linkModes.
constexpr std::uint8_t kCanRead = 1;
constexpr std::uint8_t kCanWrite = 2;
constexpr std::uint8_t kHasFeature = 4;

}  // namespace

// Everything one Open sets up. Its fields are guarded by the link's mutex, except the buffers the
// threads use while a transfer is under way (see below) and what Open writes before the threads
// start.
struct HidLink::Context {
    // Each thread holds the connection too, so the last of them to end releases it (closing the
    // device) even when no later Open comes; Close drops this reference.
    std::shared_ptr<HidConnection> connection;
    std::uint8_t reportId = 0;
    std::uint8_t linkModes = 0;
    bool closed = false;

    // A write is pending from WriteReport until the blocking write has returned; meanwhile the
    // write-completion thread reads outputReport without the lock and WriteReport refuses.
    bool writePending = false;
    bool writeRequested = false;
    // Writes accepted and writes whose completion was delivered (or dropped after Close).
    std::uint64_t writesIssued = 0;
    std::uint64_t completionsDone = 0;
    std::condition_variable writeWake;
    std::condition_variable completionWake;

    // inputReport belongs to the read thread; controlReport to the owner's thread.
    std::vector<std::uint8_t> inputReport;
    std::vector<std::uint8_t> outputReport;
    std::vector<std::uint8_t> controlReport;

    std::thread readThread;
    std::thread writeThread;
};

HidLink::HidLink(HidBackend& backend, HidLinkSink& sink) : backend_(backend), sink_(sink) {}

HidLink::~HidLink() {
    Shutdown();
}

bool HidLink::OnLinkThread() const {
    const std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    return context_ && (context_->readThread.get_id() == self || context_->writeThread.get_id() == self);
}

void HidLink::Shutdown() {
    Close();
    std::unique_ptr<Context> old;
    {
        const std::lock_guard lock(mutex_);
        old = std::move(context_);
    }
    if (!old) {
        return;
    }
    // Close has shut the connection down and woken both threads; each ends at its next check.
    if (old->readThread.joinable()) {
        old->readThread.join();
    }
    if (old->writeThread.joinable()) {
        old->writeThread.join();
    }
}

bool HidLink::Open(const std::string& path) {
    if (path.empty()) {
        const std::lock_guard lock(mutex_);
        lastOpenError_ = HidOpenError::NotFound;
        return false;
    }
    if (OnLinkThread()) {
        // A thread cannot wait for its own end; Open belongs to the owner's thread.
        const std::lock_guard lock(mutex_);
        lastOpenError_ = HidOpenError::Other;
        return false;
    }
    Shutdown();

    auto fail = [this](HidOpenError error) {
        const std::lock_guard lock(mutex_);
        lastOpenError_ = error;
        return false;
    };
    const std::optional<HidInterfaceInfo> info = backend_.Query(path);
    if (!info) {
        return fail(HidOpenError::NotFound);
    }
    const bool input = info->inputReportLength > 1;
    const bool output = info->outputReportLength > 1;
    const bool feature = info->featureReportLength > 1;
    if (!input && !output && !feature) {
        return fail(HidOpenError::Other);
    }
    HidOpenResult opened = backend_.Open(path, input || feature, output || feature);
    if (!opened.connection) {
        return fail(opened.error == HidOpenError::None ? HidOpenError::Other : opened.error);
    }

    auto context = std::make_unique<Context>();
    context->connection = std::move(opened.connection);
    context->linkModes = static_cast<std::uint8_t>((input ? kCanRead : 0) | (output ? kCanWrite : 0) |
                                                   (feature ? kHasFeature : 0));
    // The device takes the collection number of the path as the report id of its reports.
    const std::string devicePath = hid_discovery::lowerAscii(path);
    context->reportId = static_cast<std::uint8_t>(MarkerNumber(devicePath, "col").value_or(0));
    // The buffers are sized, zero-filled, before the threads that use them start.
    if (input) {
        context->inputReport.assign(info->inputReportLength, 0);
    }
    if (output) {
        context->outputReport.assign(info->outputReportLength, 0);
        context->controlReport.assign(info->outputReportLength, 0);
    }

    const std::lock_guard lock(mutex_);
    context_ = std::move(context);
    Context& current = *context_;
    try {
        if (input) {
            current.readThread =
                std::thread([this, &current, connection = current.connection] { ReadLoop(current, connection); });
        }
        if (output) {
            current.writeThread =
                std::thread([this, &current, connection = current.connection] { WriteLoop(current, connection); });
        }
    } catch (const std::system_error&) {
        // No thread: the link is closed again; a thread that did start ends at its first check,
        // and the next Open or Shutdown joins it.
        current.closed = true;
        current.linkModes = 0;
        current.connection->Shutdown();
        current.connection.reset();
        current.writeWake.notify_all();
        lastOpenError_ = HidOpenError::Other;
        return false;
    }
    lastOpenError_ = HidOpenError::None;
    return true;
}

void HidLink::Close() {
    const std::lock_guard lock(mutex_);
    if (!context_ || context_->closed) {
        return;
    }
    Context& context = *context_;
    context.closed = true;
    context.linkModes = 0;
    // Shutdown only flags and wakes; the device closes when the threads are out.
    context.connection->Shutdown();
    context.connection.reset();
    context.writeWake.notify_all();
    context.completionWake.notify_all();
}

bool HidLink::isOpen() const {
    const std::lock_guard lock(mutex_);
    return context_ && !context_->closed;
}

HidOpenError HidLink::lastOpenError() const {
    const std::lock_guard lock(mutex_);
    return lastOpenError_;
}

std::uint16_t HidLink::OutputPayloadLength() const {
    const std::lock_guard lock(mutex_);
    if (!context_ || (context_->linkModes & kCanWrite) == 0) {
        return 0;
    }
    return static_cast<std::uint16_t>(context_->outputReport.size() - 1);
}

bool HidLink::WriteReport(std::span<const std::uint8_t> bytes) {
    Context* context = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (!context_ || (context_->linkModes & kCanWrite) == 0 || bytes.empty() ||
            bytes.size() > context_->outputReport.size() - 1 || context_->writePending) {
            return false;
        }
        context = context_.get();
        // Only the head is rewritten: the tail keeps what earlier, longer reports left, as the
        // device has always seen it.
        context->outputReport[0] = context->reportId;
        std::copy(bytes.begin(), bytes.end(), context->outputReport.begin() + 1);
        context->writePending = true;
        context->writeRequested = true;
        ++context->writesIssued;
    }
    context->writeWake.notify_one();
    return true;
}

void HidLink::SetOutputReport(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<HidConnection> connection;
    std::vector<std::uint8_t>* report = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (!context_ || (context_->linkModes & kCanWrite) == 0 || bytes.empty() ||
            bytes.size() > context_->controlReport.size() - 1) {
            return;
        }
        report = &context_->controlReport;
        (*report)[0] = context_->reportId;
        std::copy(bytes.begin(), bytes.end(), report->begin() + 1);
        connection = context_->connection;
    }
    // The transfer blocks, so it runs without the lock; the report buffer stays, since only this
    // thread (the owner's) replaces the context, and a Close meanwhile only makes the transfer fail.
    connection->SetOutputReport(*report);
}

void HidLink::ReadLoop(Context& context, std::shared_ptr<HidConnection> connection) {
    const std::span<std::uint8_t> report(context.inputReport);
    while (true) {
        const int n = connection->Read(report);
        if (n < 0) {
            // Shut down, or the device is gone: this Open reads no more.
            const std::lock_guard lock(mutex_);
            context.linkModes &= static_cast<std::uint8_t>(~kCanRead);
            return;
        }
        if (n == 0) {
            continue;
        }
        {
            std::unique_lock lock(mutex_);
            // A device answers a report only after it has taken it, but this thread can see the
            // answer before the write-completion thread has reported that write done. Holding the
            // answer back until then keeps the run's view in the device's order: otherwise a late
            // completion would let the run write into a report the answer already moved on from.
            const std::uint64_t issued = context.writesIssued;
            context.completionWake.wait(lock, [&] { return context.closed || context.completionsDone >= issued; });
            if (context.closed) {
                return;
            }
        }
        sink_.OnInputReport(report.first(static_cast<std::size_t>(n)));
    }
}

void HidLink::WriteLoop(Context& context, std::shared_ptr<HidConnection> connection) {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            context.writeWake.wait(lock, [&] { return context.closed || context.writeRequested; });
            if (context.closed) {
                return;
            }
            context.writeRequested = false;
        }
        const bool written = connection->Write(context.outputReport);
        bool deliver = false;
        {
            const std::lock_guard lock(mutex_);
            context.writePending = false;
            if (!written) {
                // As when a write cannot be started: no more writes until the next Open.
                context.linkModes &= static_cast<std::uint8_t>(~kCanWrite);
            }
            deliver = !context.closed;
        }
        if (deliver) {
            sink_.OnWriteComplete();
        }
        {
            const std::lock_guard lock(mutex_);
            ++context.completionsDone;
        }
        context.completionWake.notify_all();
    }
}

}  // namespace tarvik
