#include <windows.h>

#include "password_prompt.h"
#include "platform/windows/wide_text.h"

namespace tarvik::flash {

// Key by key from the console's input records rather than a line read: a line read cannot be
// left for Ctrl-C, and without the console's line editing there is no echo to turn off.
std::optional<std::string> readHiddenLine(EventLoop& loop, std::ostream& err, std::size_t maxBytes) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (GetConsoleMode(input, &saved) == 0) {
        return std::nullopt;
    }
    SetConsoleMode(input, (saved | ENABLE_PROCESSED_INPUT) & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT));
    err << "Password: " << std::flush;
    std::wstring typed;
    bool complete = false;
    while (typed.size() <= maxBytes && loop.waitReadable(input)) {
        INPUT_RECORD record{};
        DWORD count = 0;
        if (ReadConsoleInputW(input, &record, 1, &count) == 0) {
            break;
        }
        if (count == 0 || record.EventType != KEY_EVENT || record.Event.KeyEvent.bKeyDown == 0) {
            continue;
        }
        const wchar_t key = record.Event.KeyEvent.uChar.UnicodeChar;
        if (key == L'\r' || key == L'\n') {
            complete = true;
            break;
        }
        if (key == 0x1A) {  // Ctrl-Z: the end of console input
            break;
        }
        if (key == L'\b') {
            if (!typed.empty()) {
                typed.pop_back();
            }
        } else if (key != 0) {
            typed.append(std::max<WORD>(record.Event.KeyEvent.wRepeatCount, 1), key);
        }
    }
    SetConsoleMode(input, saved);
    err << '\n';
    std::string line = win32::toUtf8(typed);
    if (!complete || line.size() > maxBytes) {
        return std::nullopt;
    }
    return line;
}

}  // namespace tarvik::flash
