/*
 * Builds the About box in dialog units converted through the dialog's font, so its size and layout
 * scale with that font. It holds an icon label, two plain-text lines and a default OK button that
 * accepts the dialog.
 */
#include "desktop/about_dialog.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "views/dialog_units.h"

namespace quillon {
namespace {

// Labels are parented to the dialog, so Qt deletes them with it. The plain-text format keeps the
// strings from being read as rich text.
QLabel* StaticText(const char* text, const QRect& rect, QWidget* parent) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setObjectName(QStringLiteral("-1"));
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(rect);
    return label;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Quillon"));
    const DialogUnits units(font());
    setFixedSize(units.X(217), units.Y(55));

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("-1"));
    const QRect iconRect = units.Rect(11, 17, 20, 20);
    icon->setGeometry(iconRect);
    // Icons are square: as large as the cell's shorter side.
    const int side = std::min(iconRect.width(), iconRect.height());
    // The pixmap is requested at the widget's device pixel ratio so it stays sharp on high-density
    // screens.
    icon->setPixmap(QIcon(QStringLiteral(":/icons/quillon.svg"))
                        .pixmap(QSize(side, side), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    StaticText(kVersionText, units.Rect(40, 10, 119, 8), this);
    StaticText(kNoticeText, units.Rect(40, 25, 119, 8), this);

    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(units.Rect(178, 7, 32, 14));
    ok->setDefault(true);
    ok->setFocus();
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace quillon
