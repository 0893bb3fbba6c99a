#include "links/hid_link.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "links/hid_discovery.h"
#include "links/win_hid_device.h"

namespace tarvik {

// Everything one Open sets up: guarded by the link's mutex, except what OpenContext leaves to the
// threads and what Open writes before they start.
struct HidLink::Context final : OpenContext<HidConnection> {
    explicit Context(HidLinkSink& deliverTo) : sink(deliverTo) {}

    int Read(HidConnection& from) { return from.Read(inputReport); }
    void Deliver(std::size_t length) { sink.OnInputReport(std::span<const std::uint8_t>(inputReport).first(length)); }
    bool Transfer(HidConnection& to) { return to.Write(outputReport); }
    // Failed or not: the sink hears of every write the link started.
    void Completed(bool) { sink.OnWriteComplete(); }
    void Lost() { sink.OnDeviceGone(); }

    HidLinkSink& sink;
    std::uint8_t reportId = 0;
    // inputReport belongs to the read thread, outputReport to a pending write, controlReport to
    // the owner's thread.
    std::vector<std::uint8_t> inputReport;
    std::vector<std::uint8_t> outputReport;
    std::vector<std::uint8_t> controlReport;
};

HidLink::HidLink(HidBackend& backend, HidLinkSink& sink) : backend_(backend), sink_(sink), contexts_(mutex_) {}

HidLink::~HidLink() = default;

void HidLink::Shutdown() {
    contexts_.Shutdown();
}

bool HidLink::Open(const std::string& path) {
    auto fail = [this](HidOpenError error) {
        const std::lock_guard lock(mutex_);
        lastOpenError_ = error;
        return false;
    };
    if (path.empty()) {
        return fail(HidOpenError::NotFound);
    }
    if (!contexts_.PrepareOpen()) {
        return fail(HidOpenError::Other);  // Open belongs to the owner's thread
    }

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

    auto context = std::make_unique<Context>(sink_);
    context->connection = std::move(opened.connection);
    context->canWrite = output;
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
    const bool started = contexts_.Start(std::move(context), input, output);
    lastOpenError_ = started ? HidOpenError::None : HidOpenError::Other;
    return started;
}

void HidLink::Close() {
    contexts_.Close();
}

bool HidLink::isOpen() const {
    return contexts_.isOpen();
}

DeviceIdentity HidLink::openedIdentity() const {
    std::shared_ptr<HidConnection> connection;
    {
        const std::lock_guard lock(mutex_);
        if (const Context* context = contexts_.current()) {
            connection = context->connection;
        }
    }
    return connection ? connection->Identify() : DeviceIdentity{};
}

HidOpenError HidLink::lastOpenError() const {
    const std::lock_guard lock(mutex_);
    return lastOpenError_;
}

std::uint16_t HidLink::OutputPayloadLength() const {
    const std::lock_guard lock(mutex_);
    const Context* context = contexts_.current();
    if (context == nullptr || !context->canWrite) {
        return 0;
    }
    return static_cast<std::uint16_t>(context->outputReport.size() - 1);
}

bool HidLink::WriteReport(std::span<const std::uint8_t> bytes) {
    return contexts_.RequestWrite([&](Context& context) {
        if (bytes.empty() || bytes.size() > context.outputReport.size() - 1) {
            return false;
        }
        // Only the head is rewritten: the tail keeps what earlier, longer reports left, as the
        // device has always seen it.
        context.outputReport[0] = context.reportId;
        std::copy(bytes.begin(), bytes.end(), context.outputReport.begin() + 1);
        return true;
    });
}

void HidLink::SetOutputReport(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<HidConnection> connection;
    std::vector<std::uint8_t>* report = nullptr;
    {
        const std::lock_guard lock(mutex_);
        Context* context = contexts_.current();
        if (context == nullptr || !context->canWrite || bytes.empty() ||
            bytes.size() > context->controlReport.size() - 1) {
            return;
        }
        report = &context->controlReport;
        (*report)[0] = context->reportId;
        std::copy(bytes.begin(), bytes.end(), report->begin() + 1);
        connection = context->connection;
    }
    // The transfer blocks, so it runs without the lock; the report buffer stays, since only this
    // thread (the owner's) replaces the context, and a Close meanwhile only makes the transfer fail.
    connection->SetOutputReport(*report);
}

}  // namespace tarvik
