// What the window says when something stops the user: the reason beneath "Upgrade failed", a
// serial port that cannot be opened at Start, a device in application mode that cannot be opened,
// and a package named on the command line.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>
#include <sodium.h>

#include "links/usart_device.h"
#include "links/win_hid_device.h"
#include "dialog/program_setup.h"
#include "package/key_file.h"
#include "package/signature.h"
#include "package/tea.h"
#include "upgrade_fixture.h"

namespace tarvik {
namespace {

namespace id = control_id;
using test::UpgradeDialogTest;
using test::waitUntil;
using test::world;

using WhyTest = UpgradeDialogTest;

// Calls showResult directly with each failure code, so the reason texts are tested without a
// device. The box keeps the title Upgrade failed and the reason goes into the informative text. A
// code's reason depends on the link mode: 2 is a refused segment in mode 0 but three unanswered
// sendings in mode 1. Codes with no reason, 9 in mode 0 and 0 in mode 1, give Unknown failure
// followed by the number.
TEST_F(WhyTest, TheFailureBoxKeepsItsTextAndGivesTheReasonBeneathInTheWindowsLanguage) {
    const struct {
        std::uint8_t linkMode;
        std::uint32_t value;
        const char* english;
        const char* chinese;
    } rows[] = {
        {0, 1, "Device refused the handshake.", "设备拒绝了握手。"},
        {0, 2, "Device refused a segment.", "设备拒绝了一个数据段。"},
        {0, 3, "Device could not program the data.", "设备未能写入数据。"},
        {0, 4, "Device's data sum does not match.", "设备的数据校验和不符。"},
        {0, 5, "Could not send the final command.", "无法发送最后一条命令。"},
        {0, 6, "No answer within 5000 ms.", "5000 毫秒内没有应答。"},
        {0, 9, "Unknown failure 9.", "未知错误 9。"},
        {1, 2, "No valid answer after 3 sendings of a frame.", "一帧发送 3 次后仍无有效应答。"},
        {1, 0, "Unknown failure 0.", "未知错误 0。"},
    };
    for (const auto& row : rows) {
        for (const Language language : {Language::English, Language::Chinese}) {
            // Both lists collect across windows, so they are emptied before each opening.
            host.messages.clear();
            host.informativeTexts.clear();
            open(language, test::upgradePackage(row.linkMode));
            dialog().logic().showResult(false, row.value);
            const bool english = language == Language::English;
            EXPECT_EQ(host.messages, std::vector<QString>{english ? QStringLiteral("Upgrade failed")
                                                                  : QStringLiteral("升级失败")});
            // The link mode and code are streamed as numbers, so a failing row is named even
            // though linkMode is a byte.
            EXPECT_EQ(host.informativeTexts,
                      std::vector<QString>{QString::fromUtf8(english ? row.english : row.chinese)})
                << int(row.linkMode) << " " << row.value;
        }
    }
}

// Here the reason arrives through a real run. The simulated boot loader reports a wrong sum, and
// once running() drops, the box carries the same text as code 4 above.
TEST_F(WhyTest, AFailedRunShowsTheReasonItEndedWith) {
    sim::HidBootloaderFaults faults;
    faults.wrongSum = true;
    plugBootLoader(faults);
    open(Language::English, test::upgradePackage(0));
    static_cast<QPushButton*>(dialog().control(id::kStartStop))->click();
    // waitUntil polls until the run ends. If it never ends, ASSERT stops the test before the
    // message checks read a half-finished state.
    ASSERT_TRUE(waitUntil([&] { return !dialog().logic().running(); }));
    EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("Upgrade failed")});
    EXPECT_EQ(host.informativeTexts, std::vector<QString>{QStringLiteral("Device's data sum does not match.")});
}

// Two simulated ports: one the user may not open and one another program holds. Only the first is
// listed. Start on it reports the permission problem in the window's language, leaves the run
// stopped and turns the button back to Start.
TEST_F(WhyTest, APortTheUserMayNotOpenIsListedAndStartSaysWhyAndHowToFixIt) {
    const std::string denied = addPort();
    ASSERT_TRUE(world().setSerialAccess(denied, sim::SimAccess::PermissionDenied));
    const std::string held = addPort();
    ASSERT_TRUE(world().setSerialAccess(held, sim::SimAccess::HeldElsewhere));
    for (const Language language : {Language::English, Language::Chinese}) {
        host.messages.clear();
        // Link mode 1 is the one opened on a serial port in these tests, so Start goes to the port
        // list.
        open(language, test::upgradePackage(1));
        EXPECT_EQ(portListEntries(), std::vector<QString>{portText(denied)}) << "a port another program holds is not listed";

        clickStartStop();
        const QString expected =
            language == Language::English
                ? QStringLiteral("You may not open the serial port Simulated Port (%1). Add yourself to the group "
                                 "dialout (sudo usermod -aG dialout $USER), then log out and in again.")
                : QStringLiteral("无权打开串口 Simulated Port (%1)。请把当前用户加入 dialout 组(sudo usermod -aG "
                                 "dialout $USER),然后注销并重新登录。");
        // %1 takes the port name addPort returned.
        EXPECT_EQ(host.messages, std::vector<QString>{expected.arg(QString::fromStdString(denied))});
        EXPECT_FALSE(dialog().logic().running());
        EXPECT_EQ(startStopText(), language == Language::English ? QStringLiteral("Start") : QStringLiteral("开始升级"));
        // The port stays closed and its frame counter at zero, so the refusal came before any
        // traffic.
        EXPECT_FALSE(port(denied).open);
        EXPECT_EQ(port(denied).counters.frames, 0U);
    }
}

// The port is listed when the window opens, then taken or removed just before Start. Start names
// the port with the reason, and the serial device ends closed.
TEST_F(WhyTest, APortTakenOrGoneBetweenTheListAndStartIsNamedWithItsReason) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> happen;
        const char* english;
    } rows[] = {
        {"held", [](const std::string& name) { world().setSerialAccess(name, sim::SimAccess::HeldElsewhere); },
         "The serial port Simulated Port (%1) is in use by another program. Close that program, then press Start "
         "again."},
        // Start comes before the window has heard of the removal.
        {"gone", [](const std::string& name) { world().removeSerialPort(name); },
         "The serial port Simulated Port (%1) is gone. Plug the adapter in again and choose its port."},
    };
    for (const auto& row : rows) {
        host.messages.clear();
        const std::string name = addPort();
        open(Language::English, test::upgradePackage(1));
        // The list must show exactly this port, which holds only because each row removes its port
        // afterwards.
        ASSERT_EQ(test::textOf(&portList()), portText(name)) << row.what;
        // No settle follows, so Start runs before the window has processed the change.
        row.happen(name);
        clickStartStop();
        EXPECT_EQ(host.messages,
                  std::vector<QString>{QString::fromUtf8(row.english).arg(QString::fromStdString(name))})
            << row.what;
        EXPECT_FALSE(dialog().logic().running()) << row.what;
        EXPECT_FALSE(UsartDevice::Instance().isOpen()) << row.what;
        // Removing the port and settling leave no ports, so the next row's addPort is alone in the
        // list.
        world().removeSerialPort(name);
        test::settle();
    }
}

// An application-mode HID device the user may not open. Start reports it and the run keeps
// waiting, as it would with no device present.
TEST_F(WhyTest, AnApplicationDeviceThatCannotBeOpenedIsNamedAndTheWindowKeepsWaiting) {
    const auto locked = plugApplication();
    ASSERT_TRUE(world().setHidAccess(locked, sim::SimAccess::PermissionDenied));
    open(Language::English, test::upgradePackage(0));
    HidPathList found;
    // Finds the device's path using 0x1234 and 0x5678, the pair the message shows as 1234:5678, so
    // the expected text can include it.
    ASSERT_TRUE(WinHidDevice::FindByCollection(found, 0x1234, 0x5678, 0, 2));

    clickStartStop();
    // The switch to the boot loader runs on a thread of its own; its refusal comes back posted.
    ASSERT_TRUE(waitUntil([&] { return !host.messages.empty(); }));
    const QString expected =
        QStringLiteral("You may not open the device 1234:5678 (%1), so it cannot be switched to its boot loader. "
                       "Give it access with a udev rule (see \"Device access on Linux\" in linux-devices.md), then plug "
                       "it in again. The upgrade keeps waiting.")
            .arg(QString::fromStdString(found.at(0)));
    EXPECT_EQ(host.messages, std::vector<QString>{expected});
    // The run stays active with Stop on the button, and the device is left in application mode.
    EXPECT_TRUE(dialog().logic().running()) << "the window waits on, as it does with no device at all";
    EXPECT_EQ(startStopText(), QStringLiteral("Stop"));
    EXPECT_EQ(device(locked).mode, sim::SimHidMode::Application);

    // Once the user may open it, the next Start upgrades it without a word.
    clickStartStop();
    // The first click stopped the waiting run. Access is granted while stopped, and the next click
    // starts afresh.
    ASSERT_TRUE(world().setHidAccess(locked, sim::SimAccess::Granted));
    clickStartStop();
    // A counter of 1 means one full upgrade. The message count staying at 1 shows the second run
    // added no box.
    ASSERT_TRUE(waitUntil([&] { return counterText() == QStringLiteral("1"); }));
    EXPECT_EQ(host.messages.size(), 1U);
}

// The program's command line: one package, or none.
TEST(ProgramArgumentsTest, TakesOnePackageMadeAbsoluteOrNone) {
    // With only the program name, the result exists but holds no package. A relative argument is
    // joined to current_path, so fw.gini becomes <cwd>/fw.gini. Two arguments or an empty one give
    // nullopt.
    const char* none[] = {"tarvik"};
    ASSERT_TRUE(parseProgramArguments(1, none).has_value());
    EXPECT_FALSE(parseProgramArguments(1, none)->packageFile.has_value());

    const char* relative[] = {"tarvik", "fw.gini"};
    const auto given = parseProgramArguments(2, relative);
    ASSERT_TRUE(given && given->packageFile);
    EXPECT_EQ(*given->packageFile, std::filesystem::current_path() / "fw.gini");

    const char* two[] = {"tarvik", "a.gini", "b.gini"};
    EXPECT_FALSE(parseProgramArguments(3, two).has_value());
    const char* empty[] = {"tarvik", ""};
    EXPECT_FALSE(parseProgramArguments(2, empty).has_value());
}

// A valid key file of another installation: it deciphers the tests' packages into noise.
constexpr const char* kOtherVendorsKey =
    "package-key = ffeeddccbbaa99887766554433221100\ntail-mask = Oth\nhandshake-multiplier = 3\n"
    "handshake-addend = 4\n";

// Fixture for windows opened on a package given as the last DialogSetup field, with directory() as
// the executable's folder and its Downloads subfolder holding the packages.
class PackageArgumentTest : public test::MainDialogTest {
protected:
    // The window on the package `file`, with the executable's folder being directory().
    std::unique_ptr<CTarvikDlg> openOn(const std::filesystem::path& file) {
        // The package path goes into the last field; the two fields before it are left empty.
        DialogSetup setup{Language::English, directory(), executableFile, {}, {}, file};
        auto dialog = std::make_unique<CTarvikDlg>(std::move(setup), settings, host);
        // OnInitDialog's result is kept in loaded rather than returned, so callers still get the
        // window when loading fails.
        loaded = dialog->OnInitDialog();
        return dialog;
    }

    std::filesystem::path downloads() const { return directory() / "Downloads"; }

    bool loaded = false;
};

// The steps build on one another. Each rewrites one key file and reopens the same renamed package,
// so the state one step leaves is where the next begins.
TEST_F(PackageArgumentTest, TheGivenPackageIsOpenedWithTheKeyBesideItOrElseBesideTheExecutable) {
    test::PackageSpec beside;
    beside.title = u"beside the executable";
    test::writeInstallation(directory(), beside);
    std::filesystem::create_directories(downloads());
    test::PackageSpec downloaded;
    downloaded.title = u"downloaded";
    // The name need not contain ".gini" when it is given.
    test::writeInstallation(downloads(), downloaded);
    // The window is given the full path, so the renamed file is opened whatever its name.
    std::filesystem::rename(downloads() / "fw.gini", downloads() / "product");
    // With the key beside the package gone, the only key file is the one writeInstallation put
    // beside the executable.
    std::filesystem::remove(downloads() / "tarvik.key");

    // No key beside it: the executable's.
    auto dialog = openOn(downloads() / "product");
    ASSERT_TRUE(loaded);
    // The title proves the downloaded package was read, not the one beside the executable.
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("downloaded"));

    // A key beside it deciphers it: the installation's is another vendor's here.
    test::writeFile(directory() / "tarvik.key", kOtherVendorsKey);
    // Puts the tests' key back beside the package; only it can decipher the package, since the
    // installation now holds other values.
    test::writeKeyFile(downloads());
    dialog = openOn(downloads() / "product");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("downloaded"));
    // No box appears, though no signature was written for this package.
    EXPECT_TRUE(host.messages.empty());

    // An installation without a key file requires no signature of it.
    std::filesystem::remove(directory() / "tarvik.key");
    dialog = openOn(downloads() / "product");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(host.messages.empty());

    const QString fileError = QStringLiteral("File error, please contact the developer");
    // A broken key file of the installation cannot say what it trusts: nothing opens.
    test::writeFile(directory() / "tarvik.key", "not a key\n");
    dialog = openOn(downloads() / "product");
    // loaded is false, yet the dialog object is still returned and replaces the earlier one.
    EXPECT_FALSE(loaded);
    EXPECT_EQ(host.messages, std::vector<QString>{fileError});

    // A broken key beside the package is not passed over for another.
    host.messages.clear();
    test::writeFile(downloads() / "tarvik.key", "not a key\n");
    // The installation's key is valid again, so this failure can come only from the broken key
    // beside the package.
    test::writeKeyFile(directory());
    dialog = openOn(downloads() / "product");
    EXPECT_FALSE(loaded);
    EXPECT_EQ(host.messages, std::vector<QString>{fileError});

    // A package that is not there is a file error too, even with one beside the executable.
    host.messages.clear();
    dialog = openOn(downloads() / "missing.gini");
    EXPECT_FALSE(loaded);
    // Only the count is checked for a package that does not exist.
    EXPECT_EQ(host.messages.size(), 1U);
}

// Trust comes from the installation alone. Its key file names the vendor's public key; the
// package comes with a key file of its own that deciphers it, as a vendor's package may, but
// that key file cannot switch the signature check off nor name a key of its own.
TEST_F(PackageArgumentTest, AKeyFileBesideThePackageGivesNoTrust) {
    using Path = std::filesystem::path;
    // sodium_init is needed before the key pairs; >= 0 accepts an earlier initialisation.
    ASSERT_GE(sodium_init(), 0);
    struct KeyPair {
        SigningPublicKey publicKey{};
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    } vendor, attacker;
    crypto_sign_keypair(vendor.publicKey.data(), vendor.secret.data());
    crypto_sign_keypair(attacker.publicKey.data(), attacker.secret.data());
    const auto publicKeyLine = [](const KeyPair& pair) {
        std::array<char, 2 * crypto_sign_PUBLICKEYBYTES + 1> hex{};
        sodium_bin2hex(hex.data(), hex.size(), pair.publicKey.data(), pair.publicKey.size());
        return std::string("signature-public-key = ") + hex.data() + "\n";
    };
    const auto sign = [](const Path& package, const KeyPair& pair) {
        std::ifstream in(package, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), pair.secret.data());
        test::writeFile(signatureFileFor(package), std::string(signature.begin(), signature.end()));
    };
    test::writeKeyFile(directory());
    // The public-key line is appended to the installation's key file, after the values
    // writeKeyFile wrote.
    std::ofstream(directory() / kKeyFileName, std::ios::app) << publicKeyLine(vendor);

    const struct {
        const char* what;
        std::function<void(const Path& package)> prepare;
        bool opens;
    } rows[] = {
        {"unsigned, its key file names no public key", [](const Path&) {}, false},
        {"signed by the attacker, whose key its key file names",
         [&](const Path& package) {
             sign(package, attacker);
             // Appends the second pair's public key to the package's own key file; the row expects
             // this not to make its signature accepted.
             std::ofstream(package.parent_path() / kKeyFileName, std::ios::app) << publicKeyLine(attacker);
         },
         false},
        {"signed by the vendor", [&](const Path& package) { sign(package, vendor); }, true},
    };
    for (const auto& row : rows) {
        // Downloads is rebuilt for each row, so no signature or key line from an earlier row
        // remains.
        std::filesystem::remove_all(downloads());
        std::filesystem::create_directories(downloads());
        test::PackageSpec withPassword;
        withPassword.password = u"pw";
        // writeInstallation puts a password-protected package and its own key file in Downloads.
        test::writeInstallation(downloads(), withPassword);
        const Path package = downloads() / "fw.gini";
        row.prepare(package);
        host.messages.clear();
        // Cleared so that only a password prompt from this row could fail the check below.
        unexpectedModals.clear();
        DialogSetup setup{Language::English, directory(), executableFile, {}, {}, package};
        CTarvikDlg dialog(std::move(setup), settings, host);
        if (row.opens) {
            EXPECT_TRUE(dialog.OnInitDialog()) << row.what;
            EXPECT_TRUE(host.messages.empty()) << row.what;
            continue;
        }
        // DoModal returns 0 with the file error alone; the password prompt must not have appeared.
        EXPECT_EQ(dialog.DoModal(), 0) << row.what;
        EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("File error, please contact the developer")})
            << row.what;
        EXPECT_TRUE(unexpectedModals.empty()) << row.what << ": the password prompt came up";
    }
}

// A signed installation deciphers every package with its own values. The signature covers the
// enciphered bytes, so a key file beside the package that changed the tail mask would change the
// last bytes of the image (the package is 3 bytes past a whole block) while it still loads as
// signed; another package key would open a package made for another product.
TEST_F(PackageArgumentTest, ASignedInstallationOpensEveryPackageWithItsOwnValues) {
    using Path = std::filesystem::path;
    ASSERT_GE(sodium_init(), 0);
    SigningPublicKey vendorPublic{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> vendorSecret{};
    crypto_sign_keypair(vendorPublic.data(), vendorSecret.data());
    // Sized for two hex digits per public-key byte plus the terminating NUL.
    std::array<char, 2 * crypto_sign_PUBLICKEYBYTES + 1> publicHex{};
    sodium_bin2hex(publicHex.data(), publicHex.size(), vendorPublic.data(), vendorPublic.size());
    test::writeKeyFile(directory());
    std::ofstream(directory() / kKeyFileName, std::ios::app)
        << "signature-public-key = " << publicHex.data() << "\n";
    std::string error;
    // The installation's values as the window should use them; otherKey holds the other vendor's
    // values for comparison.
    const std::optional<InstallationKey> installationKey = loadKeyFile(directory() / kKeyFileName, error);
    ASSERT_TRUE(installationKey) << error;
    const std::optional<InstallationKey> otherKey = parseKeyFile(kOtherVendorsKey, error);
    ASSERT_TRUE(otherKey) << error;
    // The key file text up to its signature line: the tests' deciphering values with no public
    // key, ready to be placed beside a package.
    const std::string testKeyText = [&] {
        std::ifstream in(directory() / kKeyFileName, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.substr(0, text.find("signature-public-key"));
    }();
    std::string otherTailMask = testKeyText;
    const std::size_t mask = otherTailMask.find("tail-mask = ");
    ASSERT_NE(mask, std::string::npos);
    // The 12 characters of "tail-mask = " plus the 3-character mask make 15, so only the mask
    // changes, to Abc. The ASSERT above guards the find.
    otherTailMask.replace(mask, 15, "tail-mask = Abc");

    test::PackageSpec contents;
    contents.image.clear();
    for (std::uint8_t byte = 21; byte > 0; --byte) contents.image.push_back(byte);  // ends 03 02 01
    const std::vector<std::uint8_t> plain = test::plainPackage(contents);
    // Leaves 3 bytes past whole 8-byte blocks, so the tail mask reaches into the image and a
    // different mask would change its last bytes.
    ASSERT_EQ(plain.size() % 8, 3U);
    // Enciphers with the given key's package key and tail mask, then signs the enciphered bytes
    // with the vendor's secret, so every row carries a valid vendor signature.
    const auto writeSigned = [&](const Path& file, const InstallationKey& key) {
        std::vector<std::uint8_t> bytes = plain;
        tea::encipher(bytes, key.packageKey, key.tailMask);
        test::writeFile(file, std::string(bytes.begin(), bytes.end()));
        PackageSignature signature{};
        crypto_sign_detached(signature.data(), nullptr, bytes.data(), bytes.size(), vendorSecret.data());
        test::writeFile(signatureFileFor(file), std::string(signature.begin(), signature.end()));
    };

    const struct {
        const char* what;
        // A reference to the optionals declared above, which outlive the loop.
        const InstallationKey& madeWith;
        std::optional<std::string> beside;
        bool opens;
    } rows[] = {
        {"a key file beside it with the installation's values", *installationKey, testKeyText, true},
        {"a key file beside it with another tail mask", *installationKey, otherTailMask, true},
        {"made with another package key, whose key file lies beside it", *otherKey, std::string(kOtherVendorsKey),
         false},
        {"no key file beside it", *installationKey, std::nullopt, true},
    };
    for (const auto& row : rows) {
        // SCOPED_TRACE tags every failure inside this iteration with the row's description.
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(downloads());
        std::filesystem::create_directories(downloads());
        const Path package = downloads() / "fw.gini";
        writeSigned(package, row.madeWith);
        if (row.beside) test::writeFile(downloads() / kKeyFileName, *row.beside);
        host.messages.clear();
        auto dialog = openOn(package);
        // ASSERT ends the test if the load result differs, so the image is only compared on
        // windows that loaded.
        ASSERT_EQ(loaded, row.opens);
        if (row.opens) {
            // Matching the original image shows the installation's package key and tail mask were
            // used, even when the key file beside the package carries another mask.
            EXPECT_EQ(dialog->logic().packageInfo().image, contents.image);
            EXPECT_TRUE(host.messages.empty());
        } else {
            EXPECT_EQ(host.messages,
                      std::vector<QString>{QStringLiteral("File error, please contact the developer")});
        }
    }
}

// Without its own folder the window cannot tell where the installation's key file lies; one in
// the working directory is anyone's.
TEST_F(PackageArgumentTest, WithoutItsOwnFolderTheWindowGivesTheFileError) {
    // The key file moves from beside the package into directory(), which becomes the working
    // directory, while the setup names no folder of its own.
    std::filesystem::create_directories(downloads());
    test::writeInstallation(downloads(), {});
    std::filesystem::rename(downloads() / kKeyFileName, directory() / kKeyFileName);
    const std::filesystem::path before = std::filesystem::current_path();
    // Changed before the window opens and restored before any check, so later tests run from the
    // original folder even if this one fails.
    std::filesystem::current_path(directory());
    DialogSetup setup{Language::English, {}, executableFile, {}, {}, downloads() / "fw.gini"};
    CTarvikDlg dialog(std::move(setup), settings, host);
    const bool opened = dialog.OnInitDialog();
    std::filesystem::current_path(before);
    EXPECT_FALSE(opened);
    EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("File error, please contact the developer")});
}

// A FIFO under the package's or a key file's name would hold the window at start for good; a link
// would take the file from somewhere else. Neither opens: the file error comes at once.
TEST_F(PackageArgumentTest, APackageOrKeyFileThatIsNotARegularFileIsAFileError) {
    using Path = std::filesystem::path;
    // ASSERT inside the lambda only leaves the lambda, but a failed mkfifo still fails the test.
    const auto fifo = [](const Path& file) {
        std::filesystem::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    };
    // Moves the real file two levels up, to directory()/linked, and puts a symbolic link to it in
    // its place. The content stays intact and only the file's type differs.
    const auto link = [](const Path& file) {
        std::filesystem::rename(file, file.parent_path().parent_path() / "linked");
        std::filesystem::create_symlink(file.parent_path().parent_path() / "linked", file);
    };
    const struct {
        const char* what;
        std::function<void(const Path& installation, const Path& downloads)> prepare;
    } rows[] = {
        {"the package is a FIFO", [&](const Path&, const Path& dl) { fifo(dl / "fw.gini"); }},
        {"its key file is a FIFO", [&](const Path&, const Path& dl) { fifo(dl / kKeyFileName); }},
        {"the installation's key file is a FIFO", [&](const Path& in, const Path&) { fifo(in / kKeyFileName); }},
        {"the package is a link", [&](const Path&, const Path& dl) { link(dl / "fw.gini"); }},
        {"its key file is a link", [&](const Path&, const Path& dl) { link(dl / kKeyFileName); }},
    };
    for (const auto& row : rows) {
        // Each row rebuilds the same start: a clean Downloads with a package and its key, the
        // installation's key in directory(), and no leftover link target.
        std::filesystem::remove_all(downloads());
        std::filesystem::remove(directory() / "linked");
        std::filesystem::remove(directory() / kKeyFileName);
        std::filesystem::create_directories(downloads());
        test::writeKeyFile(directory());
        test::writeInstallation(downloads(), {});
        row.prepare(directory(), downloads());
        host.messages.clear();
        DialogSetup setup{Language::English, directory(), executableFile, {}, {}, downloads() / "fw.gini"};
        CTarvikDlg dialog(std::move(setup), settings, host);
        // Opening a FIFO for reading blocks until a writer appears, so DoModal returning at all is
        // part of the check.
        EXPECT_EQ(dialog.DoModal(), 0) << row.what;
        EXPECT_EQ(host.messages, std::vector<QString>{QStringLiteral("File error, please contact the developer")})
            << row.what;
    }
}

TEST_F(PackageArgumentTest, TheLanguageRestartOpensTheSamePackage) {
    // A folder name with a space and non-ASCII characters checks that the path survives the
    // relaunch unchanged.
    std::filesystem::create_directories(downloads() / "新 固件");
    test::writeInstallation(downloads() / "新 固件", {});
    const std::filesystem::path file = downloads() / "新 固件" / "fw.gini";
    auto dialog = openOn(file);
    ASSERT_TRUE(loaded);
    dialog->show();
    test::settle();
    // The language button asks the host to launch the program again; settle lets that happen
    // before the checks.
    static_cast<QPushButton*>(dialog->control(id::kLanguage))->click();
    test::settle();
    ASSERT_EQ(host.launches.size(), 1U);
    EXPECT_EQ(host.launches[0].program, executablePath);
    // The only argument is the absolute package path, passed through UTF-16 so the folder name
    // arrives intact.
    EXPECT_EQ(host.launches[0].arguments, QStringList{QString::fromStdU16String(file.u16string())});
}

}  // namespace
}  // namespace tarvik
