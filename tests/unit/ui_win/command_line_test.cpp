#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_win/command_line.h"

namespace tarvik::win32 {
namespace {

std::vector<std::wstring> splitAgain(const std::wstring& commandLine) {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::wstring> result(arguments, arguments + count);
    LocalFree(arguments);
    return result;
}

// The restart's command line gives the program back every argument as it was, so a path cannot
// be split into two or run on into the next.
TEST(QuoteArgument, EveryArgumentComesBackWhole) {
    const std::wstring program = L"C:\\Program Files\\升级 工具\\tarvik.exe";
    const std::vector<std::wstring> cases = {
        L"C:\\firmware tools\\fw.gini",
        L"C:\\ends with a backslash\\",
        L"C:\\two\\\\backslashes",
        L"quote\" inside",
        L"backslash then quote\\\" inside",
        L"",
        L"tab\tand space",
        L"中文 路径\\固件.gini",
    };
    for (const std::wstring& argument : cases) {
        const std::vector<std::wstring> back = splitAgain(quoteArgument(program) + L" " + quoteArgument(argument));
        ASSERT_EQ(back.size(), 2u);
        EXPECT_EQ(back[0], program);
        EXPECT_EQ(back[1], argument);
    }
}

}  // namespace
}  // namespace tarvik::win32
