#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Dialog tests run on Qt's offscreen platform and on the simulated devices, with the settings in
// a configuration directory of their own that lives as long as the process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before anything touches the platform, which is chosen once per process.
    qputenv("TARVIK_PLATFORM", "sim");
    QTemporaryDir configHome;
    if (!configHome.isValid()) {
        return 2;
    }
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
