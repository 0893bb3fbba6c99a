/*
 * Keeps one text line per slot and writes them to the error stream, redrawing in place. A single
 * slot is redrawn with a carriage return and padded over a longer earlier line. Several slots are
 * redrawn by moving the cursor up over the block and rewriting each line. drawn says whether
 * anything is on screen, which decides whether draw moves up first and whether clear has anything
 * to remove.
 */
#include "slot_display.h"

#include <algorithm>

namespace tarvik::flash {
namespace {

// The terminal controls the block of slot lines needs (ECMA-48, which every terminal emulator
// and the Windows console in virtual-terminal mode understand).
std::string cursorUp(std::size_t lines) { return "\x1b[" + std::to_string(lines) + "A"; }
constexpr const char* kEraseLine = "\r\x1b[2K";
constexpr const char* kEraseBelow = "\x1b[J";

}  // namespace

SlotDisplay::SlotDisplay(std::ostream& errIn, bool terminalIn, std::size_t slots)
    : err(errIn), terminal(terminalIn), lines(std::max<std::size_t>(slots, 1)) {}

void SlotDisplay::show(std::size_t slot, std::string line) {
    if (!terminal || slot >= lines.size()) {
        return;
    }
    lines[slot] = std::move(line);
    draw();
}

void SlotDisplay::set(std::size_t slot, std::string line) {
    if (slot < lines.size()) {
        lines[slot] = std::move(line);
    }
}

void SlotDisplay::restore() {
    if (terminal && lines.size() > 1 && !drawn) {
        draw();
    }
}

void SlotDisplay::finish() {
    if (lines.size() == 1) {
        clear();
    } else {
        restore();
        // What follows goes below the block instead of over it.
        drawn = false;
    }
    terminal = false;
}

void SlotDisplay::draw() {
    if (lines.size() == 1) {
        err << '\r' << lines[0];
        // Pads to the longest line drawn so far, so a shorter line leaves no tail of the previous
        // one.
        if (lines[0].size() < barLength) {
            err << std::string(barLength - lines[0].size(), ' ');
        }
        barLength = std::max(barLength, lines[0].size());
    } else {
        if (drawn) {
            // Without the earlier draw there is nothing to overwrite, so the block is written
            // where the cursor stands.
            err << cursorUp(lines.size());
        }
        for (const std::string& line : lines) {
            err << kEraseLine << line << '\n';
        }
    }
    err << std::flush;
    drawn = true;
}

void SlotDisplay::clear() {
    if (!drawn) {
        return;
    }
    if (lines.size() == 1) {
        err << '\r' << std::string(barLength, ' ') << '\r';
    } else {
        err << cursorUp(lines.size()) << kEraseBelow;
    }
    err << std::flush;
    drawn = false;
}

}  // namespace tarvik::flash
