#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "event_loop.h"

namespace tarvik::flash {

// Asks for the password on `err` and reads one line typed on the terminal without echoing it, as
// UTF-8. Empty when Ctrl-C came, the input ended, or more than `maxBytes` were typed.
std::optional<std::string> readHiddenLine(EventLoop& loop, std::ostream& err, std::size_t maxBytes);

}  // namespace tarvik::flash
