#pragma once

#include <QFont>
#include <QRect>

#include "dialog/dialog_template.h"

namespace tarvik {

// What one dialog unit is worth for a font: a horizontal unit is a quarter of the font's average
// character width, a vertical unit an eighth of its height, with the average taken over the Latin
// alphabet and rounded the way the dialog templates were laid out with.
struct DialogBaseUnits {
    int averageCharWidth = 0;
    int charHeight = 0;
};

DialogBaseUnits dialogBaseUnits(const QFont& font);

// Each of position and size is converted on its own and rounded half away from zero.
QRect toPixels(const DuRect& rect, const DialogBaseUnits& units);

// The dialogs' font at `pointSize`: one family that carries both Latin and CJK glyphs, so both
// languages get the same metrics and Chinese never falls back to boxes.
QFont dialogFont(int pointSize);

}  // namespace tarvik
