#pragma once
// A label that never clips its text: what does not fit is shown with an ellipsis, and the whole
// text comes up as its tooltip. With word wrap it uses every line its height has room for,
// breaking inside a word (a path) where it must. text() is always the whole text.

#include <QLabel>
#include <QStringList>

namespace quillon {

class FittedLabel final : public QLabel {
  public:
    explicit FittedLabel(const QString& text = {}, QWidget* parent = nullptr);

    // Where single-line text is cut: the end (the default), the middle or the start.
    void SetElideMode(Qt::TextElideMode mode);
    // The lines shown at the label's present size.
    QStringList ShownLines() const;
    // Whether part of the text is left out at the present size.
    bool Elided() const;

    // However long the text, the label can be made as narrow as a few characters.
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QStringList Lines(bool* elided) const;

    Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

}  // namespace quillon
