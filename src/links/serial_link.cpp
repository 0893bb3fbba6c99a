#include "links/serial_link.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace tarvik {

// Everything one Open sets up: guarded by the link's mutex, except what OpenContext leaves to the
// threads.
struct SerialLink::Context final : OpenContext<SerialConnection> {
    explicit Context(SerialLinkSink& deliverTo) : sink(deliverTo) {}

    int Read(SerialConnection& from) { return from.Read(readBuffer); }
    void Deliver(std::size_t length) { sink.OnReceived(std::span<const std::uint8_t>(readBuffer).first(length)); }
    // The bytes that Write did not hand to the system itself, then the wait until all have left;
    // the count of the whole write, or nothing when it failed.
    std::optional<std::size_t> Transfer(SerialConnection& to) {
        const int rest =
            to.Write(std::span<const std::uint8_t>(writeBuffer).subspan(writeStarted, writeLength - writeStarted));
        if (rest < 0) {
            return std::nullopt;
        }
        return writeStarted + static_cast<std::size_t>(rest);
    }
    void Completed(const std::optional<std::size_t>& written) {
        if (written) {
            sink.OnWriteComplete(*written);
        } else {
            // The sink hears of it, or a run would wait for the completion of this write forever.
            sink.OnWriteFailed();
        }
    }
    void Lost() { sink.OnPortGone(); }

    SerialLinkSink& sink;
    std::array<std::uint8_t, kBufferSize> readBuffer{};
    // The pending write: its bytes, and the head of them that Write handed to the system itself.
    std::array<std::uint8_t, kBufferSize> writeBuffer{};
    std::size_t writeLength = 0;
    std::size_t writeStarted = 0;
};

SerialLink::SerialLink(SerialBackend& backend, SerialLinkSink& sink)
    : backend_(backend), sink_(sink), contexts_(mutex_) {}

SerialLink::~SerialLink() = default;

void SerialLink::Shutdown() {
    contexts_.Shutdown();
}

bool SerialLink::Open(const std::string& portName, std::uint32_t baudRate) {
    auto fail = [this](SerialOpenError error) {
        const std::lock_guard lock(mutex_);
        lastOpenError_ = error;
        return false;
    };
    if (!contexts_.PrepareOpen()) {
        return fail(SerialOpenError::Other);  // Open belongs to the owner's thread
    }
    if (portName.empty()) {
        return fail(SerialOpenError::NotFound);
    }
    SerialOpenResult opened = backend_.Open(portName, baudRate);
    if (!opened.connection) {
        return fail(opened.error == SerialOpenError::None ? SerialOpenError::Other : opened.error);
    }

    auto context = std::make_unique<Context>(sink_);
    context->connection = std::move(opened.connection);
    context->canWrite = true;
    const std::lock_guard lock(mutex_);
    const bool started = contexts_.Start(std::move(context), true, true);
    lastOpenError_ = started ? SerialOpenError::None : SerialOpenError::Other;
    return started;
}

void SerialLink::Close() {
    // Besides flagging and waking, the connection's Shutdown drops unsent output and gives up the
    // exclusive hold, so the port can be listed and opened again at once.
    contexts_.Close();
}

bool SerialLink::isOpen() const {
    return contexts_.isOpen();
}

SerialOpenError SerialLink::lastOpenError() const {
    const std::lock_guard lock(mutex_);
    return lastOpenError_;
}

bool SerialLink::Write(std::span<const std::uint8_t> bytes) {
    return contexts_.RequestWrite([&](Context& context) {
        if (bytes.size() > kBufferSize) {
            return false;
        }
        std::copy(bytes.begin(), bytes.end(), context.writeBuffer.begin());
        context.writeLength = bytes.size();
        // The bytes go to the system from this thread, usually the read thread that has just given
        // the run an answer: leaving that to the write-completion thread would put its wake-up
        // between every answer and the next frame. That thread writes whatever the system did not
        // take and waits until it has all left the port. Neither call here waits.
        SerialConnection& connection = *context.connection;
        // Overrun, framing or parity errors since the last write: whatever is still queued for
        // output goes, as after a line fault.
        if (connection.TakeErrorFlags()) {
            connection.PurgeOutput();
        }
        const int started = connection.StartWrite(bytes);
        context.writeStarted = started > 0 ? static_cast<std::size_t>(started) : 0;
        return true;
    });
}

void SerialLink::SetBaudRate(std::uint32_t rate) {
    std::shared_ptr<SerialConnection> connection;
    {
        const std::lock_guard lock(mutex_);
        if (const Context* context = contexts_.current(); context != nullptr && !context->closed) {
            connection = context->connection;
        }
    }
    if (connection) {
        connection->SetBaudRate(rate);
    }
}

}  // namespace tarvik
