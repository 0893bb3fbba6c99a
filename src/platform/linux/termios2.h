#pragma once

#include <cstdint>
#include <optional>

// The kernel's termios2 interface, the only one that sets any rate in bit/s (750000, 14400 and
// 28800 have no Bxxx constant). Its declarations clash with glibc's <termios.h>, so they stay
// inside termios2.cpp and callers see plain functions.
namespace tarvik::termios2 {

// Raw 8N1 at `rate`: no parity, one stop bit, receiver on, modem status lines ignored, no
// hardware or software flow control, no input or output processing, no echo, no signals; a read
// returns as soon as one byte has arrived.
[[nodiscard]] bool setRawLine(int fd, std::uint32_t rate);

// Changes the rate of both directions and leaves every other setting as it is.
[[nodiscard]] bool setLineRate(int fd, std::uint32_t rate);

// The output rate in force, in bit/s; empty when `fd` is not a terminal.
std::optional<std::uint32_t> lineRate(int fd);

}  // namespace tarvik::termios2
