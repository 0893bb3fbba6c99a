#include "links/serial_link.h"

#include <algorithm>
#include <system_error>

namespace tarvik {

// Everything one Open sets up, guarded by the link's mutex except the buffers a transfer under way
// uses (see below).
struct SerialLink::Context {
    // Each thread holds the connection too, so the last of them to end releases it (closing the
    // device) even when no later Open comes; Close drops this reference.
    std::shared_ptr<SerialConnection> connection;
    bool closed = false;
    bool canWrite = true;

    // A write is pending from Write until the blocking write has returned; meanwhile the
    // write-completion thread reads writeBuffer without the lock and Write refuses.
    bool writePending = false;
    bool writeRequested = false;
    std::size_t writeLength = 0;
    // The head of writeBuffer that Write handed to the system itself.
    std::size_t writeStarted = 0;
    // Writes accepted and writes whose completion was delivered (or dropped).
    std::uint64_t writesIssued = 0;
    std::uint64_t completionsDone = 0;
    std::condition_variable writeWake;
    std::condition_variable completionWake;

    std::array<std::uint8_t, kBufferSize> readBuffer{};  // the read thread's
    std::array<std::uint8_t, kBufferSize> writeBuffer{};

    std::thread readThread;
    std::thread writeThread;
};

SerialLink::SerialLink(SerialBackend& backend, SerialLinkSink& sink) : backend_(backend), sink_(sink) {}

SerialLink::~SerialLink() {
    Shutdown();
}

bool SerialLink::OnLinkThread() const {
    const std::lock_guard lock(mutex_);
    const auto self = std::this_thread::get_id();
    return context_ && (context_->readThread.get_id() == self || context_->writeThread.get_id() == self);
}

void SerialLink::Shutdown() {
    Close();
    std::unique_ptr<Context> old;
    {
        const std::lock_guard lock(mutex_);
        old = std::move(context_);
    }
    if (!old) {
        return;
    }
    if (old->readThread.joinable()) {
        old->readThread.join();
    }
    if (old->writeThread.joinable()) {
        old->writeThread.join();
    }
}

bool SerialLink::Open(const std::string& portName, std::uint32_t baudRate) {
    auto fail = [this](SerialOpenError error) {
        const std::lock_guard lock(mutex_);
        lastOpenError_ = error;
        return false;
    };
    if (OnLinkThread()) {
        return fail(SerialOpenError::Other);  // a thread cannot wait for its own end
    }
    Shutdown();
    if (portName.empty()) {
        return fail(SerialOpenError::NotFound);
    }
    SerialOpenResult opened = backend_.Open(portName, baudRate);
    if (!opened.connection) {
        return fail(opened.error == SerialOpenError::None ? SerialOpenError::Other : opened.error);
    }

    auto context = std::make_unique<Context>();
    context->connection = std::move(opened.connection);
    const std::lock_guard lock(mutex_);
    context_ = std::move(context);
    Context& current = *context_;
    try {
        current.readThread =
            std::thread([this, &current, connection = current.connection] { ReadLoop(current, connection); });
        current.writeThread =
            std::thread([this, &current, connection = current.connection] { WriteLoop(current, connection); });
    } catch (const std::system_error&) {
        // The thread that did start ends at its first check; the next Open or Shutdown joins it.
        current.closed = true;
        current.connection->Shutdown();
        current.connection.reset();
        current.writeWake.notify_all();
        lastOpenError_ = SerialOpenError::Other;
        return false;
    }
    lastOpenError_ = SerialOpenError::None;
    return true;
}

void SerialLink::Close() {
    const std::lock_guard lock(mutex_);
    if (!context_ || context_->closed) {
        return;
    }
    Context& context = *context_;
    context.closed = true;
    // Shutdown only flags, wakes, drops unsent output and gives up the exclusive hold, so the
    // port can be listed and opened again at once; the device closes when the threads are out.
    context.connection->Shutdown();
    context.connection.reset();
    context.writeWake.notify_all();
    context.completionWake.notify_all();
}

bool SerialLink::isOpen() const {
    const std::lock_guard lock(mutex_);
    return context_ && !context_->closed;
}

SerialOpenError SerialLink::lastOpenError() const {
    const std::lock_guard lock(mutex_);
    return lastOpenError_;
}

bool SerialLink::Write(std::span<const std::uint8_t> bytes) {
    Context* context = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (!context_ || context_->closed || !context_->canWrite || bytes.size() > kBufferSize ||
            context_->writePending) {
            return false;
        }
        context = context_.get();
        std::copy(bytes.begin(), bytes.end(), context->writeBuffer.begin());
        context->writeLength = bytes.size();
        // The bytes go to the system from this thread, usually the read thread that has just given
        // the run an answer: leaving that to the write-completion thread would put its wake-up
        // between every answer and the next frame. That thread writes whatever the system did not
        // take and waits until it has all left the port. Neither call here waits.
        SerialConnection& connection = *context->connection;
        // Overrun, framing or parity errors since the last write: whatever is still queued for
        // output goes, as after a line fault.
        if (connection.TakeErrorFlags()) {
            connection.PurgeOutput();
        }
        const int started = connection.StartWrite(bytes);
        context->writeStarted = started > 0 ? static_cast<std::size_t>(started) : 0;
        context->writePending = true;
        context->writeRequested = true;
        ++context->writesIssued;
    }
    context->writeWake.notify_one();
    return true;
}

void SerialLink::SetBaudRate(std::uint32_t rate) {
    std::shared_ptr<SerialConnection> connection;
    {
        const std::lock_guard lock(mutex_);
        if (context_ && !context_->closed) {
            connection = context_->connection;
        }
    }
    if (connection) {
        connection->SetBaudRate(rate);
    }
}

void SerialLink::ReadLoop(Context& context, std::shared_ptr<SerialConnection> connection) {
    while (true) {
        const int n = connection->Read(context.readBuffer);
        if (n < 0) {
            return;  // shut down, or the port is gone: this Open receives no more
        }
        if (n == 0) {
            continue;
        }
        {
            std::unique_lock lock(mutex_);
            // An answer can only follow the bytes it answers, but this thread may see it before the
            // write-completion thread has reported them gone. Holding it back until then keeps the
            // run's view in the line's order, so the run's next Write is never refused for a write
            // that has in fact finished.
            const std::uint64_t issued = context.writesIssued;
            context.completionWake.wait(lock, [&] { return context.closed || context.completionsDone >= issued; });
            if (context.closed) {
                return;
            }
        }
        sink_.OnReceived(std::span<const std::uint8_t>(context.readBuffer).first(static_cast<std::size_t>(n)));
    }
}

void SerialLink::WriteLoop(Context& context, std::shared_ptr<SerialConnection> connection) {
    while (true) {
        std::size_t length = 0;
        std::size_t started = 0;
        {
            std::unique_lock lock(mutex_);
            context.writeWake.wait(lock, [&] { return context.closed || context.writeRequested; });
            if (context.closed) {
                return;
            }
            context.writeRequested = false;
            length = context.writeLength;
            started = context.writeStarted;
        }
        const int rest = connection->Write(
            std::span<const std::uint8_t>(context.writeBuffer).subspan(started, length - started));
        const int written = rest < 0 ? -1 : static_cast<int>(started) + rest;
        bool open = false;
        {
            const std::lock_guard lock(mutex_);
            context.writePending = false;
            if (written < 0) {
                // No completion can be reported for a write that failed; later writes are refused at
                // once instead of waiting for one that never comes.
                context.canWrite = false;
            }
            open = !context.closed;
        }
        if (open) {
            if (written < 0) {
                // The sink hears of it, or a run would wait for the completion of this write forever.
                sink_.OnWriteFailed();
            } else {
                sink_.OnWriteComplete(static_cast<std::size_t>(written));
            }
        }
        {
            const std::lock_guard lock(mutex_);
            ++context.completionsDone;
        }
        context.completionWake.notify_all();
        if (written < 0) {
            return;
        }
    }
}

}  // namespace tarvik
