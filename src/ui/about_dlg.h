#pragma once

#include <QDialog>
#include <QIcon>

namespace tarvik {

// The About box: Chinese only, whatever the interface language.
class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    CAboutDlg(QWidget* owner, const QIcon& icon);
};

}  // namespace tarvik
