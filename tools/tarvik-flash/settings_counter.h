#pragma once

namespace tarvik::flash {

// Adds one to the window's upgrade counter ("DOWNCNT" in the window's own settings), read afresh
// each time so that the window's other settings and a count it has written meanwhile are kept.
// Returns the new count.
int countUpgradeInSettings();

}  // namespace tarvik::flash
