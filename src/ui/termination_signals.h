#pragma once

#include <csignal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tarvik {

// SIGINT and SIGTERM end the window as its close box does, as they end tarvik-flash: the links are
// closed and a boot-loader switch under way ends with its interface given back to the HID driver,
// instead of the process dying with the device's interface left without a driver until it is
// plugged in again. The handler only writes the signal's number into a pipe; the Qt loop reads it
// and calls `onSignal` on the user-interface thread. One per process.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe or the handlers could not be set up: the signals then end the process.
    bool ok() const { return ready; }
    // The signal that came, 0 before any.
    int caught() const { return caughtSignal; }

private:
    std::function<void()> onSignal;
    std::unique_ptr<QSocketNotifier> notifier;
    bool ready = false;
    int caughtSignal = 0;
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
    bool intHandled = false;
    bool termHandled = false;
};

}  // namespace tarvik
