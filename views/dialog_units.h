#pragma once
// Forms are laid out in dialog units, as their templates give them: x in quarters of the
// dialog font's average character width, y in eighths of its height. One conversion for every
// form, so that they all scale with the font.

#include <QFont>
#include <QRect>

namespace quillon {

class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    // A control's rectangle from its template position and size.
    QRect Rect(int x, int y, int width, int height) const;

  private:
    double charWidth_;
    double charHeight_;
};

}  // namespace quillon
