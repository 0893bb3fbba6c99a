// Loaded into a Qt program with LD_PRELOAD by the start-up benchmark: once the program's first
// top-level window has been exposed and its expose event handled (the first paint included), it
// writes the monotonic clock's time in nanoseconds to standard output and ends the process at
// once, so that the program's own code stays as it is and every program is measured the same way.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QWindow>

namespace {

class FirstWindowShown final : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!seen && event->type() == QEvent::Expose) {
            const auto* window = qobject_cast<QWindow*>(watched);
            if (window != nullptr && window->isTopLevel() && window->isExposed()) {
                seen = true;
                // Queued: it runs once the expose event, and the paint it causes, are done.
                QMetaObject::invokeMethod(this, [] { report(); }, Qt::QueuedConnection);
            }
        }
        return false;
    }

private:
    static void report() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("shown %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
        // Peak memory is read from the ended process; nothing after the window matters here.
        std::_Exit(0);
    }

    bool seen = false;
};

void installProbe() {
    QCoreApplication::instance()->installEventFilter(new FirstWindowShown);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installProbe)
