#include "platform/linux/termios2.h"

// Not <termios.h>: its struct termios is not the kernel's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace tarvik::termios2 {
namespace {

bool get(int fd, struct termios2& settings) {
    while (::ioctl(fd, TCGETS2, &settings) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool set(int fd, const struct termios2& settings) {
    while (::ioctl(fd, TCSETS2, &settings) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void putRate(struct termios2& settings, std::uint32_t rate) {
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = rate;
    settings.c_ospeed = rate;
}

}  // namespace

bool setRawLine(int fd, std::uint32_t rate) {
    struct termios2 settings {};
    if (rate == 0 || !get(fd, settings)) {
        return false;
    }
    settings.c_iflag = 0;
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    // HUPCL drops DTR and RTS when the port is closed, which is where they are held anyway.
    settings.c_cflag = CS8 | CREAD | CLOCAL | HUPCL;
    putRate(settings, rate);
    for (cc_t& c : settings.c_cc) {
        c = 0;
    }
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return set(fd, settings);
}

bool setLineRate(int fd, std::uint32_t rate) {
    struct termios2 settings {};
    if (rate == 0 || !get(fd, settings)) {
        return false;
    }
    putRate(settings, rate);
    return set(fd, settings);
}

std::optional<std::uint32_t> lineRate(int fd) {
    struct termios2 settings {};
    if (!get(fd, settings)) {
        return std::nullopt;
    }
    return settings.c_ospeed;
}

}  // namespace tarvik::termios2
