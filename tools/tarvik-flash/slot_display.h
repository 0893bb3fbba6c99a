#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace tarvik::flash {

// The progress shown on a terminal: one slot's line redrawn in place with carriage returns, or,
// with several slots, a block of one line per slot redrawn in place with cursor movements. Lines
// printed meanwhile go above the block. Draws nothing when the output is no terminal.
class SlotDisplay {
public:
    SlotDisplay(std::ostream& err, bool terminal, std::size_t slots);

    // Sets a slot's line and redraws.
    void show(std::size_t slot, std::string line);
    // Sets a slot's line without drawing: it shows at the next draw.
    void set(std::size_t slot, std::string line);
    // Draws the block of several slots again after a message cleared it (one slot's bar comes
    // back with its next percentage).
    void restore();
    // Leaves the block of several slots on the screen with their last states (one slot's bar is
    // removed) and draws nothing more.
    void finish();
    // Removes what is drawn, so that a message can be printed; the next show draws it again.
    void clear();

private:
    void draw();

    std::ostream& err;
    bool terminal;
    std::vector<std::string> lines;
    bool drawn = false;
    std::size_t barLength = 0;  // one slot: the longest line drawn, to blank it out
};

}  // namespace tarvik::flash
