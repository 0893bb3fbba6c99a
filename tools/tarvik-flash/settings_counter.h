#pragma once

namespace tarvik::flash {

// Adds one to the window's upgrade counter ("DOWNCNT" in the window's own settings), read afresh
// each time so that the window's other settings and a count it has written meanwhile are kept.
// False when the count could not be stored (the settings file cannot be written).
[[nodiscard]] bool countUpgradeInSettings();

}  // namespace tarvik::flash
