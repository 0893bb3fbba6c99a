#include "ui/dialog_units.h"

#include <QFontMetrics>
#include <QStringList>

namespace tarvik {
namespace {

int mulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

DialogBaseUnits dialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int alphabetWidth =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return {(alphabetWidth / 26 + 1) / 2, metrics.height()};
}

QRect toPixels(const DuRect& rect, const DialogBaseUnits& units) {
    return {mulDiv(rect.x, units.averageCharWidth, 4), mulDiv(rect.y, units.charHeight, 8),
            mulDiv(rect.width, units.averageCharWidth, 4), mulDiv(rect.height, units.charHeight, 8)};
}

QFont dialogFont(int pointSize) {
    QFont font;
    // WenQuanYi Micro Hei has narrow Latin letters close to the proportions the templates were
    // drawn with; DejaVu Sans stands in where it is missing.
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("DejaVu Sans")});
    font.setPointSize(pointSize);
    return font;
}

}  // namespace tarvik
