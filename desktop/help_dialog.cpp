#include "desktop/help_dialog.h"

#include <QFile>
#include <QFontDatabase>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "desktop/buddy_group_box.h"
#include "views/dialog_units.h"

namespace quillon {

Help::Help(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Quillon Help"));
    const DialogUnits units(font());
    setFixedSize(units.X(384), units.Y(262));

    auto* ok = new QPushButton(QStringLiteral("&OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(units.Rect(327, 7, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* frame = new BuddyGroupBox(QStringLiteral("Programming &Help"), this);
    frame->setObjectName(QStringLiteral("-1"));
    frame->setGeometry(units.Rect(16, 22, 353, 225));

    // A sibling created after the group box, so it lies on top of the box's frame.
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("1062"));
    text_->setGeometry(units.Rect(24, 33, 341, 207));
    text_->setReadOnly(true);
    frame->SetBuddy(text_);
    // Read-only, yet the keys still move through the text and scroll it.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // No sideways scrolling: a line too long for the field would wrap.
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The text lines up its step numbers and continuation lines in columns.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font().pointSizeF() > 0) {
        fixed.setPointSizeF(font().pointSizeF());
    } else {
        fixed.setPixelSize(font().pixelSize());
    }
    text_->setFont(fixed);
    // Line ends are blocks in the text field; CR would show as a stray character.
    text_->setPlainText(Text().replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    text_->moveCursor(QTextCursor::Start);

    ok->setFocus();
}

void Help::RunModal() {
    Help dialog;
    dialog.exec();
}

QString Help::Text() {
    QFile file(QStringLiteral(":/help/getting_started.txt"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromLatin1(file.readAll());
}

}  // namespace quillon
