// What the start-up benchmark compares the window program with: the least Qt dialog program, one
// label and one button, in English or (with the argument "zh") in Chinese, so that both programs
// load the same fonts.

#include <cstring>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const bool chinese = argc > 1 && std::strcmp(argv[1], "zh") == 0;
    QDialog dialog;
    dialog.setWindowTitle(chinese ? QStringLiteral("升级工具") : QStringLiteral("UpdateTool"));
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(chinese ? QStringLiteral("文件信息") : QStringLiteral("File Information")));
    auto* button = new QPushButton(chinese ? QStringLiteral("确定") : QStringLiteral("OK"));
    QObject::connect(button, &QPushButton::clicked, &dialog, &QDialog::accept);
    layout->addWidget(button);
    return dialog.exec() == QDialog::Accepted ? 0 : 1;
}
