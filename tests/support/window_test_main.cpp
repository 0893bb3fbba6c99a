#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// Dialog tests run on Qt's offscreen platform and on the simulated devices (on the machine's own
// where the test is built with TARVIK_WINDOW_TEST_ON_MACHINE), with the settings in a
// configuration directory of their own that lives as long as the process.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Before anything touches the platform, which is chosen once per process.
#ifdef TARVIK_WINDOW_TEST_ON_MACHINE
    qunsetenv("TARVIK_PLATFORM");
#else
    qputenv("TARVIK_PLATFORM", "sim");
#endif
    QTemporaryDir configHome;
    if (!configHome.isValid()) {
        return 2;
    }
    qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
