#pragma once

#include <cstdio>

#include <QString>
#include <QStringList>

#include "ui/dialog_host.h"

namespace tarvik::test {

// For the programs that drive the window with nobody there to dismiss a message: it is printed,
// and the program counts it as a failure.
class PrintingHost final : public DialogHost {
public:
    void showMessage(QWidget*, const QString& text, const QString& informativeText = QString()) override {
        std::fprintf(stderr, "message: %s %s\n", qPrintable(text), qPrintable(informativeText));
        failed = true;
    }
    bool launchDetached(const QString&, const QStringList&) override { return false; }

    bool failed = false;
};

}  // namespace tarvik::test
