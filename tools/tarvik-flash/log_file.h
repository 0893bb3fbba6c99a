#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarvik::flash {

// A file that takes whole lines at its end and keeps them through a power cut: every line is
// appended with one write and flushed to the disk before append returns, so a cut loses at most
// the line being written and never damages the lines before it. Before each line it makes sure
// that its path still names the file (reopening it after log rotation) and that the file ends in
// a newline (writing one first after a torn line). Appends of several processes to one file on a
// local disk never mix; on a network share they may, so there each station keeps a file of its own.
class LogFile {
public:
    virtual ~LogFile() = default;
    // Appends `line` and a newline; false when the line is not safely on the disk.
    virtual bool append(std::string_view line) = 0;
};

// Opens (or creates, readable by its owner and group only) the file at `path`, a UTF-8 path, for
// appending: a regular file of one name only, never a link, FIFO or device. Empty when that fails;
// `error` then says why.
std::unique_ptr<LogFile> openLogFile(const std::string& path, std::string& error);

}  // namespace tarvik::flash
