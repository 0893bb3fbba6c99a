#include "ui_test_support.h"

#include <chrono>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QWidget>
#include <gtest/gtest.h>

namespace tarvik::test {

void RecordingHost::showMessage(QWidget*, const QString& text, const QString& informativeText) {
    messages.push_back(text);
    informativeTexts.push_back(informativeText);
    events.push_back("message " + text.toStdString());
}

bool RecordingHost::launchDetached(const QString& program, const QStringList& arguments) {
    launches.push_back({program, arguments});
    events.push_back("launch");
    return true;
}

void writeSettingsFile(const SettingsStore& store, const QString& iniText) {
    // QSettings notices a file changed behind its back by its size and time; within one
    // millisecond only the size tells, so every version written here is longer than the last.
    static int writes = 0;
    ++writes;
    const QString path = QString::fromStdString(store.filePath());
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write((iniText + QStringLiteral("\n[Padding]\nPAD=%1\n").arg(QString(64 * writes, QLatin1Char('x')))).toUtf8());
}

std::string applicationNameForTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QString name = QStringLiteral("tarvik-test-%1-%2").arg(QString::fromUtf8(info->test_suite_name()),
                                                            QString::fromUtf8(info->name()));
    for (QChar& c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('-')) {
            c = QLatin1Char('_');
        }
    }
    return name.toStdString();
}

void settle() {
    // Events posted while handling events (a close posted by a click) need another round.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool waitUntil(const std::function<bool()>& done) {
    // Only a hang reaches this.
    constexpr auto kDeadline = std::chrono::seconds(20);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool held = done();
    if (held) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || std::chrono::steady_clock::now() > deadline) {
            loop.quit();
        }
    });
    poll.start(std::chrono::milliseconds(2));
    loop.exec();
    return held;
}

ModalWatcher::ModalWatcher(std::function<void(QWidget&)> action) : onModal(std::move(action)) {
    timer.setInterval(0);
    connect(&timer, &QTimer::timeout, this, &ModalWatcher::poll);
    timer.start();
}

void ModalWatcher::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
        return;
    }
    // Stopped while the action runs: the modal window it closes must not be met again.
    timer.stop();
    ++modalsSeen;
    onModal(*modal);
    timer.start();
}

}  // namespace tarvik::test
