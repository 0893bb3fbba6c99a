#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ui/dialog_host.h"

namespace tarvik {
namespace {

// The restart launches the executable's path as it stands: no shell reads it, so spaces, quotes,
// shell characters and non-ASCII letters name exactly that one file.
TEST(SystemHostTest, LaunchesTheProgramAtAPathNoShellCouldReadWithoutArguments) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.path() + QStringLiteral("/firmware tools/升级 工具 $(touch pwned); 'x'");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/tarvik \"copy\"");
    const QString marker = root.path() + QStringLiteral("/ran");
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$#\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(marker).toUtf8());
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    SystemHost host(QStringLiteral("tarvik"));
    ASSERT_TRUE(host.launchDetached(program, {}));

    // Only a launch that never happens waits this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!QFile::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QFile ran(marker);
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly)) << "the program did not run";
    EXPECT_EQ(ran.readAll(), QByteArray("0\n"));
    EXPECT_FALSE(QFile::exists(QDir::currentPath() + QStringLiteral("/pwned")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/pwned")));
}

// A port's or device's name in a message is shown as it is, never read as markup.
TEST(SystemHostTest, TheMessageAndTheTextBeneathItArePlainText) {
    const QString markup = QStringLiteral("<b>Port</b> (ttyUSB0) &amp;");
    const auto box = makeMessageBox(nullptr, QStringLiteral("tarvik"), markup, markup);
    EXPECT_EQ(box->text(), markup);
    EXPECT_EQ(box->informativeText(), markup);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    const auto* beneath = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(beneath, nullptr);
    EXPECT_EQ(beneath->textFormat(), Qt::PlainText);
    EXPECT_EQ(beneath->text(), markup);
    EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
}

TEST(SystemHostTest, AProgramThatCannotStartIsReportedAsNotLaunched) {
    QTemporaryDir root;
    SystemHost host(QStringLiteral("tarvik"));
    EXPECT_FALSE(host.launchDetached(root.path() + QStringLiteral("/missing program"), {}));
}

}  // namespace
}  // namespace tarvik
