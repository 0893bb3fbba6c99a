/*
 * Drives the main upgrade dialog end to end through the MainDialogTest fixture. Each test writes
 * settings, key files or a package described by test::PackageSpec, opens the window in English or
 * Chinese, and checks widgets by object name or control id. The failing-start tests build
 * CTarvikDlg by hand and call DoModal, expecting 0 and exactly one file-error box in
 * host.messages. The test of a package that should open calls OnInitDialog alone. The signature
 * test signs fw.gini with libsodium and appends the vendor's public key to the installation's key
 * file before the dialog is built, so the order of these writes matters.
 */
#include <functional>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QStyle>
#include <QTemporaryDir>
#include <QWindow>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "main_dialog_fixture.h"
#include "package/key_file.h"
#include "package/signature.h"
#include "dialog/dialog_template.h"
#include "ui/dialog_units.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::MainDialogTest;
using test::textOf;

// Each row names a widget by object name and gives its text in each language and whether it shows
// with the default package. The language button 1018 carries the other language's name. Visibility
// is read through isHidden, which reports what the code hid, whether or not the window itself is
// on screen.
TEST_F(MainDialogTest, ControlsCarryTheTextsAndVisibilityOfEachLanguage) {
    const struct {
        const char* name;
        const char* english;
        const char* chinese;
        bool shown;
    } rows[] = {
        {"1002", "Start", "开始升级", true},       {"1004", "Repeat", "重复升级", true},
        {"1006", "Clear", "清零", true},           {"1016", "COM", "串口", false},
        {"1017", "Baud Rate", "波特率", false},    {"1014", "Delay(s)", "延时(秒)", false},
        {"fileInfoGroup", "File Information", "文件信息", true},
        {"checksumLabel", "CheckSum", "校验和", true},
        {"sizeLabel", "Size", "字节数", false},    {"1012", "Chip Name", "芯片名称", false},
        {"1018", "中文", "English", true},          {"1001", "", "", false},
        {"1003", "115200", "115200", false},                   {"1005", "", "", true},
        {"1007", "0", "0", true},                  {"1008", "5", "5", false},
        {"1010", "0x1A2B", "0x1A2B", true},        {"1011", "8", "8", false},
        {"1013", "", "", false},
    };
    // The same table is checked against a fresh window in each language.
    for (const Language language : {Language::English, Language::Chinese}) {
        auto dialog = openDialog(language);
        for (const auto& row : rows) {
            const auto* widget = dialog->findChild<QWidget*>(QString::fromUtf8(row.name));
            // ASSERT ends the whole test at the first missing widget, since every check after it
            // would dereference null.
            ASSERT_NE(widget, nullptr) << row.name;
            const char* expected = language == Language::English ? row.english : row.chinese;
            EXPECT_EQ(textOf(widget), QString::fromUtf8(expected)) << row.name;
            EXPECT_EQ(!widget->isHidden(), row.shown) << row.name;
        }
        // Opening must not raise a modal box in either language.
        EXPECT_TRUE(unexpectedModals.empty());
    }
}

// Measures every template text with the dialog's own font. The glyphs must exist, the text must
// fit the widget's height, and buttons, check boxes and group boxes must be wide enough once the
// style's decoration is added. Static labels are checked instead for where their text ends.
TEST_F(MainDialogTest, EveryTextFitsItsControlInBothLanguages) {
    // Serial with Repeat on shows every control there is; HID shows the rest where it has them.
    settings.writeInt(settings_key::kRepeat, 1);
    // Two languages times two link modes give four windows. Each window uses the same chip name,
    // so the chip-name controls are laid out too.
    for (const auto& [language, linkMode] : {std::pair{Language::English, 0}, std::pair{Language::English, 1},
                                            std::pair{Language::Chinese, 0}, std::pair{Language::Chinese, 1}}) {
        // A fresh spec per window, so only linkMode and chipName differ from the defaults.
        test::PackageSpec packageSpec;
        packageSpec.linkMode = static_cast<std::uint8_t>(linkMode);
        packageSpec.chipName = u"GD32F103C8";
        auto dialog = openDialog(language, packageSpec);
        const QFontMetrics metrics(dialog->font());
        for (const ControlTemplate& control : mainDialogTemplate().controls) {
            const QString text = QString::fromUtf8(control.text(language));
            // Controls whose template text is empty in this language have nothing to measure.
            if (text.isEmpty()) continue;
            for (const QChar c : text) {
                // inFont fails for a character the font has no glyph for, which would draw as a
                // box however wide the widget is.
                EXPECT_TRUE(metrics.inFont(c)) << "no glyph for " << QString(c).toStdString();
            }
            const auto* widget = dialog->findChild<QWidget*>(QString::fromStdString(control.objectName()));
            const QStyle* style = widget->style();
            // needed starts as the text's advance and grows by what the style draws beside it. For
            // example, an 80-pixel label on a check box with a 13-pixel indicator and 4-pixel
            // spacing needs 97 pixels.
            int needed = metrics.horizontalAdvance(text);
            if (control.kind == ControlKind::CheckBox) {
                needed += style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget) +
                          style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, widget);
            } else if (control.kind == ControlKind::PushButton) {
                // What Qt's own styles reserve around a button's label.
                needed += style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, widget) +
                          2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, widget);
            } else if (control.kind == ControlKind::GroupBox) {
                // A group box reserves the layout margin on both sides of its title.
                needed += 2 * style->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, widget);
            }
            // The message names the control, its text and the language, so a failure says which of
            // the four windows broke.
            const std::string where = control.objectName() + " \"" + text.toStdString() + "\" in " +
                                      (language == Language::English ? "English" : "Chinese");
            // Every control, labels included, must be at least one line of the font tall.
            EXPECT_LE(metrics.height(), widget->height()) << where;
            if (control.kind != ControlKind::StaticText) {
                // Non-label controls are only checked for width, so the label checks below are
                // skipped for them.
                EXPECT_LE(needed, widget->width()) << where;
                continue;
            }
            // A label is made as wide as its text (the templates were drawn for a narrower font),
            // so what can go wrong is where its text then reaches: past the window's edge or into
            // a control beside it.
            if (!widget->isVisible()) {
                // A hidden label draws nothing, so where its text would end does not matter.
                continue;
            }
            // The label's text is taken to start at the widget's top-left and run needed pixels,
            // whatever width the widget reports.
            const QRect drawn(widget->geometry().topLeft(), QSize(needed, widget->height()));
            // QRect::right is left + width - 1. A label at x = 10 needing 50 pixels ends at 59, so
            // the window must be at least 60 wide.
            EXPECT_LE(drawn.right(), dialog->width() - 1) << where;
            for (const ControlTemplate& other : mainDialogTemplate().controls) {
                const auto* neighbour = dialog->findChild<QWidget*>(QString::fromStdString(other.objectName()));
                // Group boxes are skipped because labels sit inside their frames and would always
                // intersect them. Hidden neighbours take no room.
                if (neighbour == widget || !neighbour->isVisible() || other.kind == ControlKind::GroupBox) {
                    continue;
                }
                EXPECT_FALSE(drawn.intersects(neighbour->geometry()))
                    << where << " runs into " << other.objectName();
            }
        }
    }
}

// The expected size is the template's 234 by 134 dialog-unit client area converted with the font's
// base units, so the check follows the font rather than fixed pixels. Equal minimum and maximum
// sizes mean the window cannot be resized.
TEST_F(MainDialogTest, WindowHasAFixedSizeAndNoMaximizeButton) {
    auto dialog = openDialog(Language::English);
    const QRect client = toPixels({0, 0, 234, 134}, dialogBaseUnits(dialog->font()));
    EXPECT_EQ(dialog->size(), client.size());
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowMaximizeButtonHint);
    // The window must carry an icon.
    EXPECT_FALSE(dialog->windowIcon().isNull());
    // The Chinese layout moves the rate list four units to the left.
    auto chinese = openDialog(Language::Chinese);
    // Both expected positions are converted from dialog units with each window's own font: 166 for
    // Chinese and 170 for English. Only the four-unit shift is being tested.
    EXPECT_EQ(chinese->control(id::kBaudCombo)->x(), toPixels({166, 4, 60, 30}, dialogBaseUnits(chinese->font())).x());
    EXPECT_EQ(dialog->control(id::kBaudCombo)->x(), toPixels({170, 4, 60, 30}, dialogBaseUnits(dialog->font())).x());
}

// An empty package title falls back to the program name in the window's language. Any other title,
// including one with Chinese text or [*], is expected verbatim whatever the language.
TEST_F(MainDialogTest, CaptionIsTheTitleOrTheProgramNameOfTheLanguage) {
    const struct {
        std::u16string title;
        Language language;
        const char* caption;
    } rows[] = {
        {u"", Language::English, "UpdateTool"},
        {u"", Language::Chinese, "升级工具"},
        {u"ACME 固件 v2", Language::English, "ACME 固件 v2"},
        {u"Tool [*] 1", Language::Chinese, "Tool [*] 1"},
    };
    for (const auto& row : rows) {
        test::PackageSpec packageSpec;
        packageSpec.title = row.title;
        auto dialog = openDialog(row.language, packageSpec);
        // Read from the native window handle, so the caption as the platform shows it is compared.
        EXPECT_EQ(dialog->windowHandle()->title(), QString::fromUtf8(row.caption));
    }
}

// Checksums show as 0x and four upper-case hex digits, so 171 becomes 0x00AB. The 32-bit size is
// shown as a signed integer, so 4294967295 (2^32 - 1) reads -1 and 2147483648 (2^31) reads
// -2147483648.
TEST_F(MainDialogTest, FileInformationShowsChecksumInHexAndSizeSigned) {
    const struct {
        std::uint16_t checksum;
        const char* checksumText;
        std::uint32_t imageSize;
        const char* sizeText;
    } rows[] = {
        {171, "0x00AB", 4294967295u, "-1"},
        {6699, "0x1A2B", 0, "0"},
        {0, "0x0000", 2147483648u, "-2147483648"},
        {0xFFFF, "0xFFFF", 1234, "1234"},
    };
    for (const auto& row : rows) {
        test::PackageSpec packageSpec;
        packageSpec.checksum = row.checksum;
        packageSpec.imageSize = row.imageSize;
        auto dialog = openDialog(Language::English, packageSpec);
        EXPECT_EQ(textOf(dialog->control(id::kChecksum)), QString::fromUtf8(row.checksumText));
        EXPECT_EQ(textOf(dialog->control(id::kSize)), QString::fromUtf8(row.sizeText));
        // The size text is filled in even though the label stays hidden in every row.
        EXPECT_TRUE(dialog->control(id::kSize)->isHidden());
    }
}

// Without a chip name in the package, both the group and its edit stay hidden. With one, they show
// the name unchanged, spaces and non-ASCII included.
TEST_F(MainDialogTest, ChipNameGroupAppearsOnlyWithAChipName) {
    auto without = openDialog(Language::Chinese);
    EXPECT_TRUE(without->control(id::kChipNameGroup)->isHidden());
    EXPECT_TRUE(without->control(id::kChipNameEdit)->isHidden());

    test::PackageSpec packageSpec;
    packageSpec.chipName = u"GD32F103 芯片";
    auto with = openDialog(Language::Chinese, packageSpec);
    EXPECT_FALSE(with->control(id::kChipNameGroup)->isHidden());
    EXPECT_FALSE(with->control(id::kChipNameEdit)->isHidden());
    EXPECT_EQ(textOf(with->control(id::kChipNameEdit)), QStringLiteral("GD32F103 芯片"));
}

// With nothing stored, the counter reads 0 and Repeat is off. The rate list holds 13 rates from
// 1200 to 1000000 with 115200 selected, and the delay reads 5.
TEST_F(MainDialogTest, AnEmptyStoreGivesTheDefaults) {
    auto dialog = openDialog(Language::Chinese);
    EXPECT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("0"));
    EXPECT_FALSE(static_cast<QCheckBox*>(dialog->control(id::kRepeatCheck))->isChecked());
    auto* rates = static_cast<QComboBox*>(dialog->control(id::kBaudCombo));
    EXPECT_EQ(rates->count(), 13);
    EXPECT_EQ(rates->itemText(0), QStringLiteral("1200"));
    EXPECT_EQ(rates->itemText(12), QStringLiteral("1000000"));
    EXPECT_EQ(rates->currentText(), QStringLiteral("115200"));
    EXPECT_EQ(textOf(dialog->control(id::kDelayEdit)), QStringLiteral("5"));
}

// Each row writes a settings file with counter 42, delay 17 and one stored Baud and AUTO text. The
// rows pin the selected rate index and Repeat state for each stored text, including out-of-range,
// negative and non-numeric ones.
TEST_F(MainDialogTest, StoredValuesAreRestored) {
    const struct {
        const char* baud;
        int index;
        const char* repeat;
        bool checked;
    } rows[] = {
        {"0", 0, "1", true},   {"12", 12, "0", false}, {"20", -1, "5", true},
        {"-1", -1, "x", false}, {"nine", 9, "-1", true},
    };
    for (const auto& row : rows) {
        // The installation is rewritten with a default package before each row, so only the
        // settings file differs between windows.
        test::writeInstallation(directory(), {});
        test::writeSettingsFile(settings, QStringLiteral("[TarvikInfo]\nDOWNCNT=42\nAUTOTIME=17\nBaud=%1\nAUTO=%2\n")
                                              .arg(QString::fromUtf8(row.baud), QString::fromUtf8(row.repeat)));
        auto dialog = openDialog(Language::English);
        // The stored Baud text is streamed on failure, so the failing row can be identified.
        EXPECT_EQ(static_cast<QComboBox*>(dialog->control(id::kBaudCombo))->currentIndex(), row.index) << row.baud;
        EXPECT_EQ(static_cast<QCheckBox*>(dialog->control(id::kRepeatCheck))->isChecked(), row.checked) << row.repeat;
        EXPECT_EQ(textOf(dialog->control(id::kCounter)), QStringLiteral("42"));
        EXPECT_EQ(textOf(dialog->control(id::kDelayEdit)), QStringLiteral("17"));
    }
}

// Four broken installations, each in a fresh temporary folder, must end the program before the
// window shows. DoModal and the end code are both 0, and exactly one file-error box appears in the
// window's language.
TEST_F(MainDialogTest, AnInstallationThatDoesNotLoadEndsTheProgramWithTheFileError) {
    using Path = std::filesystem::path;
    const struct {
        const char* what;
        std::function<void(const Path&)> prepare;
    } rows[] = {
        {"no package", [](const Path& dir) { test::writeKeyFile(dir); }},
        {"no key file",
         [](const Path& dir) {
             test::writeInstallation(dir, {});
             // The installation is written first so the package exists; then only the key file is
             // removed.
             std::filesystem::remove(dir / kKeyFileName);
         }},
        {"malformed key file",
         [](const Path& dir) {
             test::writeInstallation(dir, {});
             // Replaces the key file with a single one-byte package-key line, which this row
             // expects to be rejected.
             test::writeFile(dir / kKeyFileName, "package-key = 00\n");
         }},
        {"odd title length",
         [](const Path& dir) {
             test::writeKeyFile(dir);
             std::vector<std::uint8_t> plain = test::plainPackage({});
             // Corrupts the first byte of the plain package before it is enciphered and written;
             // the row's name ties that byte to the title.
             plain[0] = 0xFF;
             test::writePackage(dir, plain);
         }},
    };
    for (const Language language : {Language::English, Language::Chinese}) {
        for (const auto& row : rows) {
            QTemporaryDir fresh;
            const Path dir(fresh.path().toStdU16String());
            row.prepare(dir);
            // Set before each window, so the check at the end can see that a failed start leaves
            // it untouched.
            settings.writeInt(settings_key::kLanguageRestart, 1);
            host.messages.clear();
            // Built by hand instead of with openDialog, so DoModal itself runs the failing start.
            DialogSetup setup{language, dir, executableFile, [] {}, {}, {}};
            CTarvikDlg dialog(std::move(setup), settings, host);
            EXPECT_EQ(dialog.DoModal(), 0) << row.what;
            EXPECT_EQ(dialog.logic().programEndCode(), 0) << row.what;
            // ASSERT guards the index below: with no message, host.messages[0] would be out of
            // range.
            ASSERT_EQ(host.messages.size(), 1u) << row.what;
            EXPECT_EQ(host.messages[0], language == Language::English
                                            ? QStringLiteral("File error, please contact the developer")
                                            : QStringLiteral("文件错误,请联系开发人员"));
            EXPECT_FALSE(dialog.isVisible());
            // The window never came up, so the restart flag is still waiting for it.
            EXPECT_EQ(storedInt(settings_key::kLanguageRestart), 1) << row.what;
        }
    }
}

// The window with a key file that names the vendor's public key: only the package the vendor
// signed comes up; any other ends the program with the file error before its password is asked.
TEST_F(MainDialogTest, AKeyFileWithAPublicKeyOpensOnlyTheVendorsSignedPackage) {
    using Path = std::filesystem::path;
    // sodium_init must succeed before any key pair or signature is made. It returns 1 when already
    // initialised, hence >= 0.
    ASSERT_GE(sodium_init(), 0);
    struct KeyPair {
        SigningPublicKey publicKey{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    } vendor, stranger;
    crypto_sign_keypair(vendor.publicKey.data(), vendor.secret.data());
    crypto_sign_keypair(stranger.publicKey.data(), stranger.secret.data());
    const auto readBytes = [](const Path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // Signs the bytes of fw.gini as they are on disk and writes the 64-byte detached signature to
    // the file signatureFileFor names beside it.
    const auto signFile = [&](const Path& dir, const KeyPair& pair) {
        const std::string package = readBytes(dir / "fw.gini");
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(package.data()),
                             package.size(), pair.secret.data());
        test::writeFile(signatureFileFor(dir / "fw.gini"), std::string(signature.begin(), signature.end()));
    };
    const struct {
        const char* what;
        std::function<void(const Path&)> sign;
        bool opens;
    } rows[] = {
        {"signed by the vendor", [&](const Path& dir) { signFile(dir, vendor); }, true},
        {"not signed", [](const Path&) {}, false},
        {"signed by another key", [&](const Path& dir) { signFile(dir, stranger); }, false},
        {"changed after signing",
         [&](const Path& dir) {
             signFile(dir, vendor);
             // After signing, one bit in the middle of the package is flipped, so the stored
             // signature no longer matches its bytes.
             std::string package = readBytes(dir / "fw.gini");
             package[package.size() / 2] ^= 0x04;
             test::writeFile(dir / "fw.gini", package);
         },
         false},
    };
    for (const auto& row : rows) {
        QTemporaryDir fresh;
        const Path dir(fresh.path().toStdU16String());
        // Each package needs a password, so reaching the password prompt would show up in
        // unexpectedModals.
        test::PackageSpec withPassword;
        withPassword.password = u"pw";
        test::writeInstallation(dir, withPassword);
        // Two hex digits per key byte plus the NUL that sodium_bin2hex writes: 2 * 32 + 1 = 65.
        std::array<char, 2 * crypto_sign_PUBLICKEYBYTES + 1> hex{};
        sodium_bin2hex(hex.data(), hex.size(), vendor.publicKey.data(), vendor.publicKey.size());
        // The public-key line is appended to the key file writeInstallation made, keeping its
        // deciphering values.
        test::writeFile(dir / kKeyFileName,
                        readBytes(dir / kKeyFileName) + "\nsignature-public-key = " + hex.data() + "\n");
        row.sign(dir);
        host.messages.clear();
        DialogSetup setup{Language::English, dir, executableFile, [] {}, {}, {}};
        CTarvikDlg dialog(std::move(setup), settings, host);
        // A package that should open is checked through OnInitDialog alone, without entering the
        // modal loop.
        if (row.opens) {
            EXPECT_TRUE(dialog.OnInitDialog()) << row.what;
            EXPECT_TRUE(host.messages.empty()) << row.what;
            continue;
        }
        EXPECT_EQ(dialog.DoModal(), 0) << row.what;
        EXPECT_EQ(dialog.logic().programEndCode(), 0) << row.what;
        ASSERT_EQ(host.messages.size(), 1u) << row.what;
        EXPECT_EQ(host.messages[0], QStringLiteral("File error, please contact the developer")) << row.what;
        EXPECT_TRUE(unexpectedModals.empty()) << row.what << ": the password prompt came up";
    }
}

}  // namespace
}  // namespace tarvik
