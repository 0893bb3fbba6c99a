#include "ui/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QSocketNotifier>

namespace tarvik {
namespace {

int pipeRead = -1;
int pipeWrite = -1;

extern "C" void writeSignalNumber(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal the loop has yet to read.
    [[maybe_unused]] const ssize_t n = ::write(pipeWrite, &number, 1);
    errno = saved;
}

bool install(int signal, struct sigaction& previous) {
    struct sigaction action {};
    action.sa_handler = writeSignalNumber;
    sigemptyset(&action.sa_mask);
    // The other threads' blocking calls (the usbfs request among them) go on where they were.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, &previous) != 0) {
        return false;
    }
    // A signal the parent ignores (a background job's SIGINT) stays ignored.
    if (previous.sa_handler == SIG_IGN) {
        ::sigaction(signal, &previous, nullptr);
    }
    return true;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignalIn) : onSignal(std::move(onSignalIn)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    pipeRead = fds[0];
    pipeWrite = fds[1];
    notifier = std::make_unique<QSocketNotifier>(pipeRead, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char number = 0;
        while (::read(pipeRead, &number, 1) == 1) {
            if (caughtSignal == 0) {
                caughtSignal = number;
            }
        }
        onSignal();
    });
    intHandled = install(SIGINT, previousInt);
    termHandled = install(SIGTERM, previousTerm);
    ready = intHandled && termHandled;
}

TerminationSignals::~TerminationSignals() {
    if (intHandled) {
        ::sigaction(SIGINT, &previousInt, nullptr);
    }
    if (termHandled) {
        ::sigaction(SIGTERM, &previousTerm, nullptr);
    }
    notifier.reset();
    if (pipeRead >= 0) {
        ::close(pipeRead);
        ::close(pipeWrite);
        pipeRead = pipeWrite = -1;
    }
}

}  // namespace tarvik
