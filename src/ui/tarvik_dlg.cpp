#include "ui/tarvik_dlg.h"

#include <array>
#include <string>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include "package/key_file.h"
#include "protocol/frames.h"
#include "ui/about_dlg.h"
#include "ui/dialog_builder.h"
#include "ui/dialog_host.h"
#include "ui/password_dlg.h"

namespace tarvik {
namespace {

constexpr unsigned kAboutCommand = 0x0010;

template <typename Control>
Control* controlOf(const QHash<int, QWidget*>& controls, int id) {
    return static_cast<Control*>(controls.value(id));
}

// The window caption holds the package's title as it stands: Qt would read "[*]" as the
// modification marker and drop it, so it is doubled, which Qt shows as one.
QString literalWindowTitle(QString title) { return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")); }

QString checksumText(std::uint16_t checksum) {
    return QStringLiteral("0x") + QString::number(checksum, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

}  // namespace

QIcon programIcon() {
    QIcon drawn;
    for (const int size : {16, 32, 48, 256}) {
        drawn.addFile(QStringLiteral(":/tarvik/tarvik-%1.png").arg(size), QSize(size, size));
    }
    return drawn;
}

CTarvikDlg::CTarvikDlg(DialogSetup dialogSetup, SettingsStore& store, DialogHost& dialogHost, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      setup(std::move(dialogSetup)),
      settings(store),
      host(dialogHost),
      icon(programIcon()) {
    controls = createControls(*this, mainDialogTemplate(), setup.language, icon);
    repeatCheck = controlOf<QCheckBox>(controls, control_id::kRepeatCheck);
    baudCombo = controlOf<QComboBox>(controls, control_id::kBaudCombo);
    chipNameGroup = controlOf<QGroupBox>(controls, control_id::kChipNameGroup);
    comCombo = controlOf<QComboBox>(controls, control_id::kComCombo);
    progressBar = controlOf<QProgressBar>(controls, control_id::kProgress);
    delayLabel = controlOf<QLabel>(controls, control_id::kDelayLabel);
    startStopButton = controlOf<QPushButton>(controls, control_id::kStartStop);
    baudLabel = controlOf<QLabel>(controls, control_id::kBaudLabel);
    comLabel = controlOf<QLabel>(controls, control_id::kComLabel);
    chipNameEdit = controlOf<QLineEdit>(controls, control_id::kChipNameEdit);
    delayEdit = controlOf<QLineEdit>(controls, control_id::kDelayEdit);

    connect(controlOf<QPushButton>(controls, control_id::kClear), &QPushButton::clicked, this, &CTarvikDlg::onClear);
    connect(controlOf<QPushButton>(controls, control_id::kLanguage), &QPushButton::clicked, this,
            &CTarvikDlg::onLanguageClicked);
}

CTarvikDlg::~CTarvikDlg() = default;

int CTarvikDlg::DoModal() {
    if (OnInitDialog()) {
        exec();
    }
    return endCode.value_or(0);
}

bool CTarvikDlg::OnInitDialog() {
    setWindowIcon(icon);

    for (const std::uint32_t rate : baudRates) {
        baudCombo->addItem(QString::number(rate));
    }

    // Nothing of the settings is read before the package is known to be good.
    if (!loadPackageAndKey()) {
        showMessage(StringId::FileError);
        endProgram(0);
        return false;
    }

    downCount = settings.readInt(settings_key::kDownCount, settings_default::kDownCount);
    controlOf<QLineEdit>(controls, control_id::kCounter)->setText(QString::number(downCount));

    // Any stored value other than 0 ticks the box.
    repeatCheck->setChecked(settings.readInt(settings_key::kRepeat, settings_default::kRepeat) != 0);

    const int baudIndex = settings.readInt(settings_key::kBaud, settings_default::kBaud);
    baudCombo->setCurrentIndex(baudIndex >= 0 && baudIndex < baudCombo->count() ? baudIndex : -1);

    comName = settings.readText(settings_key::kComName, QString());

    delaySeconds = settings.readInt(settings_key::kDelaySeconds, settings_default::kDelaySeconds);
    delayEdit->setText(QString::number(delaySeconds));

    const QString title = QString::fromStdU16String(package.title);
    setWindowTitle(literalWindowTitle(title.isEmpty() ? uiString(setup.language, StringId::AppTitle) : title));

    // The link-mode layout and the device hook-up come here; until then the dialog is idle.
    showRunning(false);
    return true;
}

bool CTarvikDlg::loadPackageAndKey() {
    // The reason a key file is refused stays unsaid: the user sees the same file error as for a
    // bad package, and nothing about the key material leaves this function.
    std::string keyError;
    const std::optional<InstallationKey> key = loadKeyFile(setup.packageDirectory / kKeyFileName, keyError);
    if (!key || !loadPackage(setup.packageDirectory, *key, package)) {
        return false;
    }
    handshake = {key->handshakeMultiplier, key->handshakeAddend};
    return true;
}

void CTarvikDlg::showRunning(bool running) {
    startStopButton->setText(uiString(setup.language, running ? StringId::Stop : StringId::Start));
    const std::array<QWidget*, 5> lockedWhileRunning{repeatCheck, delayEdit, comCombo, baudCombo,
                                                     control(control_id::kLanguage)};
    for (QWidget* locked : lockedWhileRunning) {
        locked->setEnabled(!running);
    }
}

void CTarvikDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The show work runs once the window is on screen, so the password prompt opens over it
    // (with the checksum still empty). A restore from minimized is a spontaneous show and
    // runs nothing.
    if (!event->spontaneous()) {
        QMetaObject::invokeMethod(this, [this] { onShowWindow(); }, Qt::QueuedConnection);
    }
}

void CTarvikDlg::onShowWindow() {
    const bool afterLanguageRestart =
        settings.readInt(settings_key::kLanguageRestart, settings_default::kLanguageRestart) != 0;
    if (afterLanguageRestart) {
        settings.writeInt(settings_key::kLanguageRestart, 0);
    }

    if (!passwordStep(afterLanguageRestart)) {
        return;
    }

    controlOf<QLineEdit>(controls, control_id::kSize)->setText(QString::number(static_cast<std::int32_t>(package.imageSize)));
    controlOf<QLineEdit>(controls, control_id::kChecksum)->setText(checksumText(package.checksum));

    if (!package.chipName.empty()) {
        chipNameGroup->show();
        chipNameEdit->show();
        chipNameEdit->setText(QString::fromStdU16String(package.chipName));
    }
}

bool CTarvikDlg::passwordStep(bool afterLanguageRestart) {
    // After a language switch the user has given the password to the instance that restarted.
    if (package.hasPassword == 0 || afterLanguageRestart) {
        return true;
    }
    startStopButton->setEnabled(false);
    PasswordDlg prompt(this, QString::fromStdU16String(package.password), host);
    if (prompt.exec() != QDialog::Accepted) {
        endProgram(0);
        return false;
    }
    startStopButton->setEnabled(true);
    return true;
}

void CTarvikDlg::onClear() {
    downCount = 0;
    controlOf<QLineEdit>(controls, control_id::kCounter)->setText(QString::number(downCount));
    settings.writeInt(settings_key::kDownCount, downCount);
}

void CTarvikDlg::onLanguageClicked() {
    const int languageType = settings.readInt(settings_key::kLanguageType, settings_default::kLanguageType);
    settings.writeInt(settings_key::kLanguageType, languageType == 0 ? 1 : 0);
    settings.writeInt(settings_key::kLanguageRestart, 1);
    restartPending = true;
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void CTarvikDlg::onSysCommand(unsigned command) {
    if ((command & ~0xFu) == kAboutCommand) {
        CAboutDlg about(this, icon);
        about.exec();
    }
}

void CTarvikDlg::closeEvent(QCloseEvent* event) {
    onClose();
    QDialog::closeEvent(event);
}

void CTarvikDlg::onClose() {
    // The links go first, so the new instance finds the device and the port free.
    if (setup.closeLinks) {
        setup.closeLinks();
    }
    if (restartPending) {
        // A launch that fails is not reported: the next start comes up in the new language.
        host.launchDetached(setup.executablePath, {});
    }
}

void CTarvikDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        // Esc leaves the way the close box does, so the links are closed on the way out.
        close();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter presses the button that has the focus and nothing else: ending the dialog on
        // Enter typed into the delay field would end the program, and a run with it.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
        }
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CTarvikDlg::endProgram(int code) {
    endCode = code;
    done(QDialog::Rejected);
}

void CTarvikDlg::showMessage(StringId id) { host.showMessage(this, uiString(setup.language, id)); }

}  // namespace tarvik
