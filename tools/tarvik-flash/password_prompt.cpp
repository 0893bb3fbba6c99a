#include "password_prompt.h"

#include <termios.h>
#include <unistd.h>

namespace tarvik::flash {

std::optional<std::string> readHiddenLine(EventLoop& loop, std::ostream& err, std::size_t maxBytes) {
    termios saved{};
    const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (canHide) {
        termios hidden = saved;
        hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    err << "Password: " << std::flush;
    std::string line;
    bool complete = false;
    while (line.size() <= maxBytes && loop.waitReadable(STDIN_FILENO)) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0 || c == '\n') {
            complete = n == 1;
            break;
        }
        line += c;
    }
    if (canHide) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    err << '\n';
    if (!complete) {
        return std::nullopt;
    }
    return line;
}

}  // namespace tarvik::flash
