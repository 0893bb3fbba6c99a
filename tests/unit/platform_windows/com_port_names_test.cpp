/*
 * Checks the Windows port-name helpers against tables of expected results: taking the port name
 * out of a device's friendly name, deciding which strings count as plain port names, and building
 * a port's device path.
 */
#include "platform/windows/com_port_names.h"

#include <gtest/gtest.h>

namespace tarvik::win32 {
namespace {

TEST(ComPortNames, ThePortNameIsWhatTheParenthesesHold) {
    const struct {
        const wchar_t* friendlyName;
        const wchar_t* portName;
    } cases[] = {
        {L"USB-SERIAL CH340 (COM3)", L"COM3"},
        {L"Communications Port (COM1)", L"COM1"},
        {L"Port (COM12) (extra)", L"COM12"},
        {L"Unclosed (COM4", L"COM4"},
        {L"COM5)", L"COM5"},
        {L"Closed) before (COM6", L"COM6"},
        {L"COM7", L"COM7"},
        {L"()", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        // The streamed length tells a failing row apart from the others in the test output.
        EXPECT_EQ(portNameOf(c.friendlyName), c.portName) << std::wstring(c.friendlyName).size();
    }
}

TEST(ComPortNames, OnlyPlainNamesArePorts) {
    for (const wchar_t* name : {L"COM1", L"COM256", L"LPT1", L"CNCA0", L"ttyS-0_x"}) {
        EXPECT_TRUE(isPortName(name));
    }
    // Drive names, relative paths, separators, UNC paths, spaces, trailing dots and full-width
    // letters must all be rejected.
    for (const wchar_t* name : {L"", L"C:", L"C:\\x", L"..", L"COM3\\", L"\\\\host\\pipe", L"COM 3", L"COM3.",
                                L"ＣＯＭ３"}) {
        EXPECT_FALSE(isPortName(name));
    }
    // A 65-character name of plain letters is rejected.
    EXPECT_FALSE(isPortName(std::wstring(65, L'A')));
    EXPECT_EQ(portDevicePath(L"COM10"), L"\\\\.\\COM10");
}

}  // namespace
}  // namespace tarvik::win32
