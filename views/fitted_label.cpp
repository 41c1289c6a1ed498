/*
 * Draws a QLabel's text itself so that it is never clipped. Lines works out, from the present
 * contents rectangle and font, which lines fit and whether anything was cut. paintEvent and the
 * tooltip branch of event both call it afresh each time; nothing is cached, so new text or a
 * resize takes effect on the next paint. Without word wrap the text becomes one line, elided by
 * elideMode_. With word wrap, a QTextLayout breaks lines until the last line the height allows,
 * and that line takes the rest of the text, elided at the right.
 */
#include "views/fitted_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace quillon {
namespace {

// Room for a few characters at least, so that an empty or elided label is still seen.
constexpr int kMinimumChars = 4;

}  // namespace

FittedLabel::FittedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // Receiver texts and file names are shown as they are, never as markup.
    setTextFormat(Qt::PlainText);
}

void FittedLabel::SetElideMode(Qt::TextElideMode mode) {
    elideMode_ = mode;
    // Only a repaint is needed, because the lines are worked out again in paintEvent from the new
    // mode.
    update();
}

QStringList FittedLabel::ShownLines() const {
    return Lines(nullptr);
}

// Runs the same layout as painting and keeps only the flag, so the answer always matches what is
// on screen at the present size.
bool FittedLabel::Elided() const {
    bool elided = false;
    Lines(&elided);
    return elided;
}

QStringList FittedLabel::Lines(bool* elided) const {
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    QString all = text();
    if (elided != nullptr) *elided = false;
    // Without word wrap every newline becomes a space, so the whole text is elided as one line;
    // "a\nb" is shown as "a b".
    if (!wordWrap()) {
        all.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const QString shown = metrics.elidedText(all, elideMode_, area.width());
        if (elided != nullptr) *elided = shown != all;
        return {shown};
    }
    // The number of lines that fit is the height divided by the line spacing, and at least 1. For
    // example, 40 px with 15 px spacing gives 2. The inner max guards against dividing by zero,
    // and the outer one keeps a label shorter than one line still showing a line.
    const int maxLines = std::max(1, area.height() / std::max(1, metrics.lineSpacing()));
    // QTextLayout treats QChar::LineSeparator as a forced break, so the text's own newlines still
    // start new lines when wrapping.
    all.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(all, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(area.width());
        // Once maxLines - 1 lines are taken, this line gets everything that is left. With maxLines
        // 1 that is the very first line, so a one-line-high label shows the whole text elided.
        if (lines.size() == maxLines - 1) {
            // The last line there is room for takes the rest, cut where it must be.
            QString rest = all.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            rest = rest.trimmed();
            const QString shown = metrics.elidedText(rest, Qt::ElideRight, area.width());
            if (elided != nullptr) *elided = shown != rest;
            lines << shown;
            break;
        }
        // Each line is cut from the text by its start and length; the separator that forced the
        // break is removed so it is not drawn.
        QString part = all.mid(line.textStart(), line.textLength());
        part.remove(QChar::LineSeparator);
        lines << part.trimmed();
    }
    layout.endLayout();
    return lines;
}

QSize FittedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins m = contentsMargins();
    return {metrics.averageCharWidth() * kMinimumChars + m.left() + m.right(),
            metrics.height() + m.top() + m.bottom()};
}

bool FittedLabel::event(QEvent* event) {
    // Only when no tooltip was set on the label; an explicit tooltip goes through QLabel as usual.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (Elided()) {
            QToolTip::showText(help->globalPos(), text(), this);
        } else {
            // When nothing is cut, any tooltip left over from before is hidden and the event is
            // ignored. Returning true still keeps QLabel from showing one of its own.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QLabel::event(event);
}

void FittedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = contentsRect();
    const QStringList lines = Lines(nullptr);
    const int lineHeight = fontMetrics().lineSpacing();
    const int height = static_cast<int>(lines.size()) * lineHeight;
    int top = area.top();
    // Vertical alignment uses the height of the lines actually drawn. Two 15 px lines, centred in
    // a 40 px area, start (40 - 30) / 2 = 5 px down.
    if (alignment() & Qt::AlignVCenter) top += (area.height() - height) / 2;
    if (alignment() & Qt::AlignBottom) top += area.height() - height;
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    for (const QString& line : lines) {
        const QRect row(area.left(), top, area.width(), lineHeight);
        // Each line is drawn in its own row of one line height, centred vertically there and
        // aligned horizontally as the label is; the palette's disabled colours apply when the
        // label is off.
        style()->drawItemText(&painter, row, static_cast<int>(horizontal | Qt::AlignVCenter),
                              palette(), isEnabled(), line, foregroundRole());
        top += lineHeight;
    }
}

}  // namespace quillon
