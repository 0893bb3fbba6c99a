#include "dialog/dialog_logic.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/utf8_path.h"
#include "dialog/dialog_template.h"
#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "protocol/frames.h"
#include "protocol/serial_run.h"

namespace tarvik {
namespace {

namespace id = control_id;

constexpr unsigned kAboutCommand = 0x0010;
constexpr std::uint32_t kProgressMaximum = 100;
// The Repeat delay is counted in milliseconds in a signed 32-bit number, as the window timer
// takes it: a longer delay would wrap round to a short or negative one.
constexpr std::int64_t kLongestDelaySeconds = std::numeric_limits<std::int32_t>::max() / 1000;

// What the delay edit's text says.
struct DelayEntry {
    enum class Verdict { Accepted, NotANumber, Negative, OutOfRange };
    Verdict verdict = Verdict::NotANumber;
    std::int32_t seconds = 0;
};

// White space as the edit's text may hold it before a number: the ASCII blanks, and the
// no-break, ideographic and other Unicode spaces a pasted text may begin with.
std::size_t spaceLength(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (first == ' ' || (first >= '\t' && first <= '\r')) {
        return 1;
    }
    // U+0085, U+00A0
    if (text.starts_with("\xC2\x85") || text.starts_with("\xC2\xA0")) {
        return 2;
    }
    // U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (text.size() >= 3) {
        const auto second = static_cast<unsigned char>(text[1]);
        const auto third = static_cast<unsigned char>(text[2]);
        if ((first == 0xE1 && second == 0x9A && third == 0x80) ||
            (first == 0xE2 && second == 0x80 && (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF)) ||
            (first == 0xE2 && second == 0x81 && third == 0x9F) || (first == 0xE3 && second == 0x80 && third == 0x80)) {
            return 3;
        }
    }
    return 0;
}

// Read as a decimal integer: white space first, then an optional sign and the digits that
// follow; whatever comes after them is ignored ("12s" is 12).
DelayEntry parseDelayText(std::string_view text) {
    using Verdict = DelayEntry::Verdict;
    for (std::size_t space = spaceLength(text); space > 0; space = spaceLength(text)) {
        text.remove_prefix(space);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Past 32 bits the exact value no longer matters; the digits are still consumed.
    constexpr std::int64_t kBeyond32Bits = std::int64_t{1} << 32;
    std::int64_t magnitude = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        magnitude = std::min(magnitude * 10 + (text[digits] - '0'), kBeyond32Bits);
        ++digits;
    }
    if (digits == 0) {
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

// A package's text for the window. An unpaired surrogate, which no UTF-8 can carry, is shown as
// U+FFFD and noted in `unpaired` when given.
std::string utf8Text(std::u16string_view text, bool* unpaired = nullptr) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::uint32_t code = text[at];
        if (code >= 0xD800 && code <= 0xDFFF) {
            if (code <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (text[at + 1] - 0xDC00U);
                ++at;
            } else {
                code = 0xFFFD;
                if (unpaired != nullptr) {
                    *unpaired = true;
                }
            }
        }
        files::appendUtf8(out, static_cast<char32_t>(code));
    }
    return out;
}

std::string checksumText(std::uint16_t checksum) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(checksum));
    return text;
}

}  // namespace

DialogLogic::DialogLogic(DialogSetup dialogSetup, SettingsStore& store, DialogView& dialogView)
    : setup(std::move(dialogSetup)), settings(store), view(dialogView) {}

DialogLogic::~DialogLogic() = default;

bool DialogLogic::onInitDialog() {
    for (const std::uint32_t rate : baudRates) {
        view.addListItem(id::kBaudCombo, std::to_string(rate));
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
    view.setChecked(id::kRepeatCheck, settings.readInt(settings_key::kRepeat, settings_default::kRepeat) != 0);

    const int baudIndex = settings.readInt(settings_key::kBaud, settings_default::kBaud);
    view.selectListItem(id::kBaudCombo, baudIndex >= 0 && baudIndex < view.listCount(id::kBaudCombo) ? baudIndex : -1);

    comName = settings.readText(settings_key::kComName, {});

    repeatDelaySeconds = settings.readInt(settings_key::kDelaySeconds, settings_default::kDelaySeconds);
    view.setControlText(id::kDelayEdit, std::to_string(repeatDelaySeconds));

    const std::string title = utf8Text(package.title);
    view.setCaption(title.empty() ? uiString(setup.language, StringId::AppTitle) : title);

    layOutForLinkMode();
    return true;
}

void DialogLogic::layOutForLinkMode() {
    // Both device objects exist from here on, whichever link the package uses.
    upgradeControl = std::make_unique<RunControl>(package, handshake, *this, WinHidDevice::Instance(),
                                                  UsartDevice::Instance());
    if (!upgradeControl->hidMode()) {
        for (const int shown : {id::kComLabel, id::kComCombo, id::kBaudLabel, id::kBaudCombo}) {
            view.showControl(shown, true);
        }
        const bool delayShown = view.checked(id::kRepeatCheck);
        view.showControl(id::kDelayLabel, delayShown);
        view.showControl(id::kDelayEdit, delayShown);
        refreshComList();
        // An empty saved name is no choice of port: every entry would match it, so the first
        // entry that refreshComList selected stays.
        if (!comName.empty()) {
            const int saved = view.findListItemPrefix(id::kComCombo, comName, 0);
            if (saved >= 0) {
                view.selectListItem(id::kComCombo, saved);
            }
        }
    }
    upgradeControl->hookUp();
    upgradeControl->setRunning(false);
}

bool DialogLogic::loadPackageAndKey() {
    // The reason a key file is refused stays unsaid: the user sees the same file error as for a
    // bad package. Of the key material only the handshake constants are kept, for the runs; the
    // key itself goes no further than the demo's simulated devices.
    std::string keyError;
    const std::optional<InstallationKey> key = loadKeyForPackage(
        setup.packageDirectory / kKeyFileName, setup.packageFile.value_or(std::filesystem::path{}), keyError);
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

void DialogLogic::onShowWindow() {
    const bool afterLanguageRestart =
        settings.readInt(settings_key::kLanguageRestart, settings_default::kLanguageRestart) != 0;
    if (afterLanguageRestart) {
        settings.writeInt(settings_key::kLanguageRestart, 0);
    }

    if (!passwordStep(afterLanguageRestart)) {
        return;
    }

    view.setControlText(id::kSize, std::to_string(static_cast<std::int32_t>(package.imageSize)));
    view.setControlText(id::kChecksum, checksumText(package.checksum));

    if (!package.chipName.empty()) {
        view.showControl(id::kChipNameGroup, true);
        view.showControl(id::kChipNameEdit, true);
        view.setControlText(id::kChipNameEdit, utf8Text(package.chipName));
    }
}

bool DialogLogic::passwordStep(bool afterLanguageRestart) {
    // After a language switch the user has given the password to the instance that restarted.
    if (package.hasPassword == 0 || afterLanguageRestart) {
        return true;
    }
    view.enableControl(id::kStartStop, false);
    // Compared code point for code point. A password with an unpaired surrogate cannot be typed,
    // so no entry matches it (not even one holding U+FFFD in its place).
    bool unpaired = false;
    const std::string expected = utf8Text(package.password, &unpaired);
    const auto answer = view.runPasswordPrompt([this, &expected, unpaired](const std::string& entry) {
        if (!unpaired && entry == expected) {
            return true;
        }
        view.showMessageBox("error");
        return false;
    });
    if (answer != DialogView::PromptAnswer::Accepted) {
        endProgram(0);
        return false;
    }
    view.enableControl(id::kStartStop, true);
    return true;
}

void DialogLogic::post(std::function<void()> task) { view.post(std::move(task)); }

void DialogLogic::showRunning(bool running) {
    view.setControlText(id::kStartStop, uiString(setup.language, running ? StringId::Stop : StringId::Start));
    for (const int locked : {id::kRepeatCheck, id::kDelayEdit, id::kComCombo, id::kBaudCombo, id::kLanguage}) {
        view.enableControl(locked, !running);
    }
}

void DialogLogic::showProgress(std::uint32_t percent) {
    // The bar stops at its end, as the platform's own progress bar does with a larger position.
    view.setProgress(id::kProgress, static_cast<int>(std::min(percent, kProgressMaximum)));
}

void DialogLogic::showResult(bool success, std::uint32_t value) {
    if (!success) {
        const bool hidLink = upgradeControl == nullptr || upgradeControl->hidMode();
        if (!hidLink && value == kSerialPortGone) {
            // Ends without a message, as the port's removal does, whichever of the two came first.
            return;
        }
        view.showMessageBox(uiString(setup.language, StringId::UpgradeFailed),
                            failureSentence(hidLink, value, setup.language));
        return;
    }
    // Past the largest count it wraps as the 32-bit number it is stored as, without overflowing.
    downCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(downCount) + 1U);
    // Stored before it is shown: whatever the window has ever shown is on disk, even if the
    // program is killed the instant it appears.
    settings.writeInt(settings_key::kDownCount, downCount);
    showCounter();
}

void DialogLogic::showMessage(RunMessage message) {
    switch (message) {
    case RunMessage::PortNotSelected:
        showMessage(StringId::PortNotSelected);
        return;
    }
}

void DialogLogic::showOpenFailure(const OpenFailure& failure) {
    // The window has words of its own for a boot loader it cannot open.
    if (failure.device == OpenFailure::Device::BootLoader) {
        showMessage(StringId::DeviceInUse);
        return;
    }
    view.showMessageBox(openFailureText(failure, setup.language));
}

bool DialogLogic::repeatOn() const { return view.checked(id::kRepeatCheck); }

std::optional<std::string> DialogLogic::selectedPort() const {
    if (view.selectedListItem(id::kComCombo) < 0) {
        return std::nullopt;
    }
    return view.selectedListText(id::kComCombo);
}

int DialogLogic::baudSelection() const { return view.selectedListItem(id::kBaudCombo); }

std::int32_t DialogLogic::delaySeconds() const { return repeatDelaySeconds; }

void DialogLogic::startRepeatTimer(std::chrono::milliseconds interval) {
    // A delay read from the settings may be longer than the timer can count: it waits as long as
    // the timer can.
    const std::chrono::milliseconds longest(std::numeric_limits<std::int32_t>::max());
    view.startTimer(std::clamp(interval, std::chrono::milliseconds::zero(), longest));
}

void DialogLogic::stopRepeatTimer() { view.stopTimer(); }

void DialogLogic::refreshPorts() { refreshComList(); }

void DialogLogic::onStartStop() {
    if (upgradeControl) {
        upgradeControl->onStartStop();
    }
}

void DialogLogic::onTimer() {
    if (upgradeControl) {
        upgradeControl->onTimer();
    }
}

void DialogLogic::onComSelChange() { settings.writeText(settings_key::kComName, view.selectedListText(id::kComCombo)); }

void DialogLogic::onBaudSelChange() { settings.writeInt(settings_key::kBaud, view.selectedListItem(id::kBaudCombo)); }

void DialogLogic::onRepeatClicked() {
    const bool on = view.checked(id::kRepeatCheck);
    settings.writeInt(settings_key::kRepeat, on ? 1 : 0);
    // Over HID, Repeat chains runs by device arrival and has no delay.
    if (upgradeControl && !upgradeControl->hidMode()) {
        view.showControl(id::kDelayLabel, on);
        view.showControl(id::kDelayEdit, on);
    }
}

void DialogLogic::onDelayKillFocus() {
    if (closing) {
        return;
    }
    using Verdict = DelayEntry::Verdict;
    // The edit keeps what the user typed, also when it is refused.
    const DelayEntry entry = parseDelayText(view.controlText(id::kDelayEdit));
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

void DialogLogic::refreshComList() {
    const std::string remembered =
        view.listCount(id::kComCombo) > 0 ? view.selectedListText(id::kComCombo) : std::string();
    view.clearList(id::kComCombo);
    std::vector<std::string> ports;
    if (UsartDevice::ListPorts(ports)) {
        for (const std::string& port : ports) {
            view.insertListItemSorted(id::kComCombo, port);
        }
    }
    const int first = view.listCount(id::kComCombo) > 0 ? 0 : -1;
    if (remembered.empty()) {
        view.selectListItem(id::kComCombo, first);
        return;
    }
    const int kept = view.findListItemPrefix(id::kComCombo, remembered, 0);
    if (kept >= 0) {
        view.selectListItem(id::kComCombo, kept);
        return;
    }
    view.selectListItem(id::kComCombo, first);
    // The port of a run has gone (or is no longer listed because it is open): the run ends and
    // the port is closed.
    if (running()) {
        upgradeControl->setRunning(false);
    }
}

void DialogLogic::onClear() {
    downCount = 0;
    settings.writeInt(settings_key::kDownCount, downCount);
    showCounter();
}

void DialogLogic::showCounter() { view.setControlText(id::kCounter, std::to_string(downCount)); }

void DialogLogic::onLanguageClicked() {
    const int languageType = settings.readInt(settings_key::kLanguageType, settings_default::kLanguageType);
    settings.writeInt(settings_key::kLanguageType, languageType == 0 ? 1 : 0);
    settings.writeInt(settings_key::kLanguageRestart, 1);
    restartPending = true;
    view.post([this] { view.closeWindow(); });
}

void DialogLogic::onSysCommand(unsigned command) {
    if ((command & ~0xFu) == kAboutCommand) {
        view.showAbout();
    }
}

void DialogLogic::onClose() {
    closing = true;
    // The links go first, so the new instance finds the device and the port free.
    if (setup.closeLinks) {
        setup.closeLinks();
    }
    if (restartPending) {
        // A launch that fails is not reported: the next start comes up in the new language.
        std::vector<std::filesystem::path> arguments;
        if (setup.packageFile) {
            arguments.push_back(*setup.packageFile);
        }
        view.startProgram(setup.executablePath, arguments);
    }
}

void DialogLogic::endProgram(int code) {
    closing = true;
    endCode = code;
    view.endDialog(code);
}

void DialogLogic::showMessage(StringId id) { view.showMessageBox(uiString(setup.language, id)); }

}  // namespace tarvik
