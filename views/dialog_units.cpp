#include "views/dialog_units.h"

#include <QFontMetricsF>
#include <cmath>

namespace quillon {
namespace {

// The average width is taken over the letters, as dialog layouts have always measured it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    charWidth_ = metrics.horizontalAdvance(QString::fromLatin1(kAlphabet)) / 52.0;
    charHeight_ = metrics.height();
}

int DialogUnits::X(int units) const {
    return static_cast<int>(std::lround(units * charWidth_ / 4.0));
}

int DialogUnits::Y(int units) const {
    return static_cast<int>(std::lround(units * charHeight_ / 8.0));
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

}  // namespace quillon
