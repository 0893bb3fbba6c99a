#include "ui/tarvik_dlg.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "package/key_file.h"
#include "protocol/frames.h"
#include "protocol/serial_run.h"
#include "ui/about_dlg.h"
#include "ui/combo_list.h"
#include "ui/dialog_builder.h"
#include "ui/dialog_host.h"
#include "ui/password_dlg.h"

namespace tarvik {
namespace {

constexpr unsigned kAboutCommand = 0x0010;
constexpr int kProgressMaximum = 100;
// The Repeat delay is counted in milliseconds in a signed 32-bit number, as the window timer
// takes it: a longer delay would wrap round to a short or negative one.
constexpr std::int64_t kLongestDelaySeconds = std::numeric_limits<std::int32_t>::max() / 1000;

// What the delay edit's text says.
struct DelayEntry {
    enum class Verdict { Accepted, NotANumber, Negative, OutOfRange };
    Verdict verdict = Verdict::NotANumber;
    std::int32_t seconds = 0;
};

// Read as a decimal integer: white space first, then an optional sign and the digits that
// follow; whatever comes after them is ignored ("12s" is 12).
DelayEntry parseDelayText(const QString& text) {
    using Verdict = DelayEntry::Verdict;
    qsizetype at = 0;
    while (at < text.size() && text[at].isSpace()) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == QLatin1Char('+') || text[at] == QLatin1Char('-'))) {
        negative = text[at] == QLatin1Char('-');
        ++at;
    }
    const qsizetype digitsStart = at;
    // Past 32 bits the exact value no longer matters; the digits are still consumed.
    constexpr std::int64_t kBeyond32Bits = std::int64_t{1} << 32;
    std::int64_t magnitude = 0;
    while (at < text.size() && text[at] >= QLatin1Char('0') && text[at] <= QLatin1Char('9')) {
        magnitude = std::min(magnitude * 10 + (text[at].unicode() - u'0'), kBeyond32Bits);
        ++at;
    }
    if (at == digitsStart) {
        return {Verdict::NotANumber, 0};
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > kLongestDelaySeconds) {
        return {Verdict::OutOfRange, 0};
    }
    if (value < 0) {
        return {Verdict::Negative, 0};
    }
    return {Verdict::Accepted, static_cast<std::int32_t>(value)};
}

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
    connect(startStopButton, &QPushButton::clicked, this, &CTarvikDlg::onStartStop);
    connect(repeatCheck, &QCheckBox::clicked, this, &CTarvikDlg::onRepeatClicked);
    // `activated` comes from the user alone, not from the program filling or selecting in a list.
    connect(comCombo, &QComboBox::activated, this, &CTarvikDlg::onComSelChange);
    connect(baudCombo, &QComboBox::activated, this, &CTarvikDlg::onBaudSelChange);
    delayEdit->installEventFilter(this);
    // A window timer fires until it is killed, and its handler kills it first: one shot.
    timer1.setSingleShot(true);
    connect(&timer1, &QTimer::timeout, this, &CTarvikDlg::onTimer);
}

CTarvikDlg::~CTarvikDlg() {
    // The edit loses its focus while the widgets are torn down; that is no entry to check.
    delayEdit->removeEventFilter(this);
}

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
    showCounter();

    // Any stored value other than 0 ticks the box.
    repeatCheck->setChecked(settings.readInt(settings_key::kRepeat, settings_default::kRepeat) != 0);

    const int baudIndex = settings.readInt(settings_key::kBaud, settings_default::kBaud);
    baudCombo->setCurrentIndex(baudIndex >= 0 && baudIndex < baudCombo->count() ? baudIndex : -1);

    comName = settings.readText(settings_key::kComName, QString());

    repeatDelaySeconds = settings.readInt(settings_key::kDelaySeconds, settings_default::kDelaySeconds);
    delayEdit->setText(QString::number(repeatDelaySeconds));

    const QString title = QString::fromStdU16String(package.title);
    setWindowTitle(
        literalWindowTitle(title.isEmpty() ? QString::fromUtf8(uiString(setup.language, StringId::AppTitle)) : title));

    layOutForLinkMode();
    return true;
}

void CTarvikDlg::layOutForLinkMode() {
    // Both device objects exist from here on, whichever link the package uses.
    upgradeControl = std::make_unique<RunControl>(package, handshake, *this, WinHidDevice::Instance(),
                                                  UsartDevice::Instance());
    if (!upgradeControl->hidMode()) {
        for (QWidget* shown : std::array<QWidget*, 4>{comLabel, comCombo, baudLabel, baudCombo}) {
            shown->show();
        }
        const bool delayShown = repeatCheck->isChecked();
        delayLabel->setVisible(delayShown);
        delayEdit->setVisible(delayShown);
        refreshComList();
        // An empty saved name is no choice of port: every entry would match it, so the first
        // entry that refreshComList selected stays.
        if (!comName.isEmpty()) {
            const int saved = findStringPrefix(*comCombo, comName, 0);
            if (saved >= 0) {
                comCombo->setCurrentIndex(saved);
            }
        }
    }
    upgradeControl->hookUp();
    upgradeControl->setRunning(false);
}

bool CTarvikDlg::loadPackageAndKey() {
    // The reason a key file is refused stays unsaid: the user sees the same file error as for a
    // bad package. Of the key material only the handshake constants are kept, for the runs; the
    // key itself goes no further than the demo's simulated devices.
    std::string keyError;
    const std::filesystem::path keyPath = setup.packageFile ? keyFileFor(*setup.packageFile, setup.packageDirectory)
                                                            : setup.packageDirectory / kKeyFileName;
    const std::optional<InstallationKey> key = loadKeyFile(keyPath, keyError);
    if (!key) {
        return false;
    }
    if (!(setup.packageFile ? loadPackageFile(*setup.packageFile, *key, package)
                            : loadPackage(setup.packageDirectory, *key, package))) {
        return false;
    }
    handshake = {key->handshakeMultiplier, key->handshakeAddend};
    if (setup.packageLoaded) {
        setup.packageLoaded(package, *key);
    }
    return true;
}

void CTarvikDlg::post(std::function<void()> task) {
    // A task posted to a dialog that is gone by the time it would run is dropped with it.
    QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void CTarvikDlg::showRunning(bool running) {
    startStopButton->setText(QString::fromUtf8(uiString(setup.language, running ? StringId::Stop : StringId::Start)));
    const std::array<QWidget*, 5> lockedWhileRunning{repeatCheck, delayEdit, comCombo, baudCombo,
                                                     control(control_id::kLanguage)};
    for (QWidget* locked : lockedWhileRunning) {
        locked->setEnabled(!running);
    }
}

void CTarvikDlg::showProgress(std::uint32_t percent) {
    // The bar stops at its end, as the platform's own progress bar does with a larger position.
    progressBar->setValue(static_cast<int>(std::min<std::uint32_t>(percent, kProgressMaximum)));
}

void CTarvikDlg::showResult(bool success, std::uint32_t value) {
    if (!success) {
        const bool hidLink = upgradeControl == nullptr || upgradeControl->hidMode();
        if (!hidLink && value == kSerialPortGone) {
            // Ends without a message, as the port's removal does, whichever of the two came first.
            return;
        }
        host.showMessage(this, QString::fromUtf8(uiString(setup.language, StringId::UpgradeFailed)),
                         QString::fromStdString(failureSentence(hidLink, value, setup.language)));
        return;
    }
    // Past the largest count it wraps as the 32-bit number it is stored as, without overflowing.
    downCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(downCount) + 1U);
    // Stored before it is shown: whatever the window has ever shown is on disk, even if the
    // program is killed the instant it appears.
    settings.writeInt(settings_key::kDownCount, downCount);
    showCounter();
}

void CTarvikDlg::showMessage(RunMessage message) {
    switch (message) {
    case RunMessage::PortNotSelected:
        showMessage(StringId::PortNotSelected);
        return;
    }
}

void CTarvikDlg::showOpenFailure(const OpenFailure& failure) {
    // The window has words of its own for a boot loader it cannot open.
    if (failure.device == OpenFailure::Device::BootLoader) {
        showMessage(StringId::DeviceInUse);
        return;
    }
    host.showMessage(this, QString::fromStdString(openFailureText(failure, setup.language)));
}

bool CTarvikDlg::repeatOn() const { return repeatCheck->isChecked(); }

std::optional<std::string> CTarvikDlg::selectedPort() const {
    if (comCombo->currentIndex() < 0) {
        return std::nullopt;
    }
    return comCombo->currentText().toStdString();
}

int CTarvikDlg::baudSelection() const { return baudCombo->currentIndex(); }

std::int32_t CTarvikDlg::delaySeconds() const { return repeatDelaySeconds; }

void CTarvikDlg::startRepeatTimer(std::chrono::milliseconds interval) {
    // A delay read from the settings may be longer than the timer can count: it waits as long as
    // the timer can.
    const std::chrono::milliseconds longest(std::numeric_limits<int>::max());
    timer1.start(std::clamp(interval, std::chrono::milliseconds::zero(), longest));
}

void CTarvikDlg::stopRepeatTimer() { timer1.stop(); }

void CTarvikDlg::refreshPorts() { refreshComList(); }

void CTarvikDlg::onStartStop() {
    if (upgradeControl) {
        upgradeControl->onStartStop();
    }
}

void CTarvikDlg::onTimer() {
    if (upgradeControl) {
        upgradeControl->onTimer();
    }
}

void CTarvikDlg::onComSelChange() { settings.writeText(settings_key::kComName, comCombo->currentText()); }

void CTarvikDlg::onBaudSelChange() { settings.writeInt(settings_key::kBaud, baudCombo->currentIndex()); }

void CTarvikDlg::onRepeatClicked() {
    const bool on = repeatCheck->isChecked();
    settings.writeInt(settings_key::kRepeat, on ? 1 : 0);
    // Over HID, Repeat chains runs by device arrival and has no delay.
    if (upgradeControl && !upgradeControl->hidMode()) {
        delayLabel->setVisible(on);
        delayEdit->setVisible(on);
    }
}

void CTarvikDlg::onDelayKillFocus() {
    using Verdict = DelayEntry::Verdict;
    // The edit keeps what the user typed, also when it is refused.
    const DelayEntry entry = parseDelayText(delayEdit->text());
    switch (entry.verdict) {
    case Verdict::Accepted:
        repeatDelaySeconds = entry.seconds;
        break;
    case Verdict::Negative:
        showMessage(StringId::NegativeDelay);
        break;
    case Verdict::NotANumber:
    case Verdict::OutOfRange:
        showMessage(StringId::FormatError);
        break;
    }
    settings.writeInt(settings_key::kDelaySeconds, repeatDelaySeconds);
}

void CTarvikDlg::refreshComList() {
    const QString remembered = comCombo->count() > 0 ? comCombo->currentText() : QString();
    comCombo->clear();
    std::vector<std::string> ports;
    if (UsartDevice::ListPorts(ports)) {
        for (const std::string& port : ports) {
            insertSorted(*comCombo, QString::fromStdString(port));
        }
    }
    const int first = comCombo->count() > 0 ? 0 : -1;
    if (remembered.isEmpty()) {
        comCombo->setCurrentIndex(first);
        return;
    }
    const int kept = findStringPrefix(*comCombo, remembered, 0);
    if (kept >= 0) {
        comCombo->setCurrentIndex(kept);
        return;
    }
    comCombo->setCurrentIndex(first);
    // The port of a run has gone (or is no longer listed because it is open): the run ends and
    // the port is closed.
    if (running()) {
        upgradeControl->setRunning(false);
    }
}

bool CTarvikDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == delayEdit && event->type() == QEvent::FocusOut && !closing &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
        // The edit's own context menu takes the focus only for a moment.
        onDelayKillFocus();
    }
    return QDialog::eventFilter(watched, event);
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
    settings.writeInt(settings_key::kDownCount, downCount);
    showCounter();
}

void CTarvikDlg::showCounter() { controlOf<QLineEdit>(controls, control_id::kCounter)->setText(QString::number(downCount)); }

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
    closing = true;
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
        QStringList arguments;
        if (setup.packageFile) {
            arguments << QFile::decodeName(setup.packageFile->c_str());
        }
        host.launchDetached(setup.executablePath, arguments);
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
    closing = true;
    endCode = code;
    done(QDialog::Rejected);
}

void CTarvikDlg::showMessage(StringId id) { host.showMessage(this, QString::fromUtf8(uiString(setup.language, id))); }

}  // namespace tarvik
