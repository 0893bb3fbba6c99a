#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QPushButton>
#include <gtest/gtest.h>

#include "dialog/dialog_template.h"
#include "images.h"
#include "main_dialog_fixture.h"
#include "sim/sim_platform.h"

namespace tarvik::test {

// The dialog tests' process runs on the simulated platform (test_main.cpp); this is its world.
inline sim::World& world() { return sim::simPlatform().world(); }

// Two segments, the first long enough for many reports and several serial blocks.
const std::vector<sim::ImageSegment>& upgradeSegments();
// A package of either link mode carrying upgradeSegments().
PackageSpec upgradePackage(std::uint8_t linkMode);
// Whether `flash` holds exactly what upgradePackage() carries.
::testing::AssertionResult holdsTheImage(const sim::FlashMemory& flash);

// The window on the simulated devices: each test plugs what it needs, and what it leaves
// plugged in is pulled out afterwards, so the next test meets an empty world.
class UpgradeDialogTest : public MainDialogTest {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::SimDeviceId plugApplication(const sim::HidBootloaderFaults& faults = {});
    sim::SimDeviceId plugBootLoader(const sim::HidBootloaderFaults& faults = {});
    sim::SimHidDeviceState device(sim::SimDeviceId id) const { return *world().hidDevice(id); }
    // A port whose device runs its application at `appBaudRate`; answers the port's name.
    std::string addPort(std::uint32_t appBaudRate = 115200, const sim::SerialDeviceFaults& faults = {});
    sim::SimSerialPortState port(const std::string& name) const { return *world().serialPort(name); }
    // The text the port list shows for a port.
    static QString portText(const std::string& name) {
        return QStringLiteral("Simulated Port (%1)").arg(QString::fromStdString(name));
    }

    // Opens the dialog for the test, in place of the one opened before (the device objects take
    // one dialog's callables at a time). It is stopped before the world is cleared.
    CTarvikDlg& open(Language language, const PackageSpec& packageSpec);
    CTarvikDlg& dialog() { return *current; }
    void clickStartStop() { static_cast<QPushButton*>(dialog().control(control_id::kStartStop))->click(); }
    QString counterText() { return textOf(dialog().control(control_id::kCounter)); }
    QString startStopText() { return textOf(dialog().control(control_id::kStartStop)); }
    QComboBox& portList() { return *static_cast<QComboBox*>(dialog().control(control_id::kComCombo)); }
    std::vector<QString> portListEntries();

private:
    void closeCurrent();

    std::unique_ptr<CTarvikDlg> current;
};

}  // namespace tarvik::test
