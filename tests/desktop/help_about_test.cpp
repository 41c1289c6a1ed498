// The Getting Started dialog and the About box: the help text's form, what the dialogs show,
// that their texts fit their controls, and the icons.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QSvgRenderer>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "desktop/about_dialog.h"
#include "desktop/help_dialog.h"

namespace quillon {
namespace {

// With QUILLON_SHOT_DIR set, the tests leave pictures of what they check there.
void SaveShot(const QImage& image, const char* name) {
    // Checks the Help dialog and AboutDialog against a fixed shape: the help text's exact length,
    // CR LF line ends and four sections; that the text shows read-only from its top; that lines,
    // labels, buttons and group box titles fit their controls; and that the bundled SVG icons
    // render at 32 pixels. HelpLines splits the text at CR LF, and Entries groups a section's
    // lines into numbered steps or dash items by a start pattern and a continuation indent,
    // failing the test on any stray line. SaveShot writes images only when the environment
    // variable names a folder.
    const QByteArray dir = qgetenv("QUILLON_SHOT_DIR");
    if (!dir.isEmpty()) image.save(QString::fromLocal8Bit(dir) + '/' + name + ".png");
}

void ShowAndWait(QWidget& widget) {
    widget.show();
    // ASSERT_TRUE returns only from this helper, so the caller keeps running after a failed wait,
    // though the failure is still recorded.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// The line at the top of the field's visible part.
QString TopLine(const QPlainTextEdit& edit) {
    // The cursor at the viewport's top-left corner falls in the first block shown, so the result
    // changes as the view scrolls.
    return edit.cursorForPosition(QPoint(0, 0)).block().text();
}

QStringList HelpLines() {
    QStringList lines = Help::Text().split(QStringLiteral("\r\n"));
    // Text ending in CR LF splits into one empty string after it: 45 line ends give 46 parts, and
    // 45 lines once it is removed.
    lines.removeLast();  // after the last CR LF
    return lines;
}

// The entries of one section, each a first line matching `start` and any number of following
// lines indented by `indent`. A line that is neither fails the test.
std::vector<QString> Entries(const QStringList& lines, const QRegularExpression& start,
                             const QString& indent) {
    std::vector<QString> entries;
    for (const QString& line : lines) {
        if (start.match(line).hasMatch()) {
            entries.push_back(line);
        } else if (!entries.empty() && line.startsWith(indent) && line.size() > indent.size() &&
                   line[indent.size()] != ' ') {
            // The indent is dropped and the rest joined with one space, so "    more" adds " more"
            // to the last entry; a deeper indent or an empty line is not accepted as a
            // continuation.
            entries.back() += ' ' + line.mid(indent.size());
        } else {
            // A continuation before any entry also ends up here, because entries is still empty.
            ADD_FAILURE() << "line neither starts nor continues an entry: \"" << line.toStdString()
                          << '"';
        }
    }
    return entries;
}

// Numbered steps " 1)" .. "11)", counting up from 1; returns how many there are.
int CountSteps(const QStringList& lines) {
    // The two-character number is a space and a digit for 1 to 9, or two digits from 10 on, as in
    // " 1) P" or "11) P"; a space and a non-space must follow the parenthesis.
    static const QRegularExpression start(QStringLiteral("^([ 1-9][0-9])\\) \\S"));
    // Step continuations are indented four spaces, under the text that follows the number.
    const std::vector<QString> steps = Entries(lines, start, QStringLiteral("    "));
    for (size_t i = 0; i < steps.size(); ++i) {
        // left(2).trimmed() turns " 1" into "1", so the entry at index i must carry the number i +
        // 1.
        EXPECT_EQ(steps[i].left(2).trimmed().toInt(), static_cast<int>(i + 1))
            << steps[i].toStdString();
    }
    return static_cast<int>(steps.size());
}

std::vector<QString> Items(const QStringList& lines) {
    static const QRegularExpression start(QStringLiteral("^- \\S"));
    // Item continuations are indented two spaces, under the text after "- ".
    return Entries(lines, start, QStringLiteral("  "));
}

TEST(HelpAboutTest, HelpTextHasFortyFiveCrLfLinesInFourSections) {
    const QString text = Help::Text();
    // The exact size pins the whole text, so any change to the help text needs this number changed
    // too.
    ASSERT_EQ(text.size(), 2740);
    EXPECT_TRUE(text.endsWith(QStringLiteral("\r\n")));
    EXPECT_EQ(text.count(QStringLiteral("\r\n")), 45);
    // Counting CR and LF separately against the 45 pairs shows that neither occurs on its own.
    EXPECT_EQ(text.count('\r'), 45) << "a CR outside a CR LF";
    EXPECT_EQ(text.count('\n'), 45) << "an LF outside a CR LF";
    for (const QChar c : text) {
        // Besides the line ends only printable ASCII is allowed, which excludes tabs and non-ASCII
        // characters.
        const bool printable = c.unicode() >= 32 && c.unicode() <= 126;
        EXPECT_TRUE(printable || c == '\r' || c == '\n')
            << "character " << static_cast<int>(c.unicode());
    }

    const QStringList lines = HelpLines();
    ASSERT_EQ(lines.size(), 45);
    // Starts with one section so the lines before the first empty line have a place; each empty
    // line opens the next section, so two empty lines in a row would make an empty section, which
    // the loop below rejects.
    std::vector<QStringList> sections(1);
    for (const QString& line : lines) {
        if (line.isEmpty()) {
            sections.emplace_back();
        } else {
            sections.back() << line;
        }
    }
    ASSERT_EQ(sections.size(), 4u) << "three empty lines separate four sections";

    struct Expected {
        const char* head;
        std::function<void(const QStringList&)> check;
    };
    // Indexed in step with sections, so the order here must match the text's section order; the
    // size assertion above keeps the loop within these four.
    const Expected expected[] = {
        {"The steps to programming the Application or System are as follows:",
         [](const QStringList& body) {
             EXPECT_EQ(CountSteps(body), 11);
             EXPECT_EQ(body.first(), QStringLiteral(" 1) Power off the QRN receiver."));
         }},
        {"The steps to programming the DSP are as follows:",
         [](const QStringList& body) { EXPECT_EQ(CountSteps(body), 10); }},
        {"Important:",
         [](const QStringList& body) {
             const std::vector<QString> items = Items(body);
             ASSERT_EQ(items.size(), 5u);
             EXPECT_TRUE(
                 items[0].contains(QStringLiteral("Partial programs can not be recovered.")))
                 << items[0].toStdString();
         }},
        {"Command Line Arguments:",
         [](const QStringList& body) {
             ASSERT_FALSE(body.isEmpty());
             EXPECT_FALSE(body.first().startsWith(' ') || body.first().startsWith('-'))
                 << "one introductory line";
             // mid(1) skips the introductory line, which is neither an item start nor an indented
             // continuation and would fail Entries.
             const std::vector<QString> items = Items(body.mid(1));
             ASSERT_EQ(items.size(), 3u);
             EXPECT_EQ(items[2], QStringLiteral("- DSP files must have a .hex extension."));
         }},
    };
    for (size_t i = 0; i < sections.size(); ++i) {
        SCOPED_TRACE(expected[i].head);
        ASSERT_FALSE(sections[i].isEmpty());
        EXPECT_EQ(sections[i].first(), QString::fromLatin1(expected[i].head));
        // Each check receives the section without its heading line.
        expected[i].check(sections[i].mid(1));
    }
}

TEST(HelpAboutTest, HelpShowsTheTextReadOnlyAndScrollableFromItsFirstLine) {
    Help help;
    ShowAndWait(help);
    EXPECT_EQ(help.windowTitle(), QStringLiteral("Quillon Help"));
    EXPECT_EQ(help.parentWidget(), nullptr);
    auto* edit = help.findChild<QPlainTextEdit*>(QStringLiteral("1062"));
    ASSERT_NE(edit, nullptr);
    auto* frame = help.findChild<QGroupBox*>();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->title(), QStringLiteral("Programming &Help"));

    const QStringList lines = HelpLines();
    QStringList shown;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        shown << block.text();
    }
    ASSERT_EQ(shown.size(), lines.size() + 1);  // the last line end opens an empty block
    EXPECT_EQ(shown.mid(0, lines.size()), lines);
    EXPECT_EQ(shown.last(), QString());

    // At opening the first line is at the top and the bar is at zero, while a maximum above zero
    // shows there is more text below.
    EXPECT_EQ(TopLine(*edit), lines.first());
    EXPECT_EQ(edit->verticalScrollBar()->value(), 0);
    EXPECT_GT(edit->verticalScrollBar()->maximum(), 0) << "45 lines need scrolling";
    SaveShot(help.grab().toImage(), "help_dialog");

    // Typing, Delete and Backspace are all tried, so both inserting and removing are shown to
    // leave the text unchanged.
    const QString before = edit->toPlainText();
    edit->setFocus();
    QTest::keyClicks(edit, QStringLiteral("typed"));
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->toPlainText(), before) << "the text is read-only";

    // Ctrl+End moves the cursor to the end of the document, which scrolls the bar to its maximum
    // and changes the top line.
    QTest::keyClick(edit, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(edit->verticalScrollBar()->value(), edit->verticalScrollBar()->maximum());
    EXPECT_NE(TopLine(*edit), lines.first());
    SaveShot(help.grab().toImage(), "help_dialog_scrolled");
}

TEST(HelpAboutTest, HelpLinesFitTheViewWithoutHorizontalScrolling) {
    Help help;
    ShowAndWait(help);
    auto* edit = help.findChild<QPlainTextEdit*>(QStringLiteral("1062"));
    ASSERT_NE(edit, nullptr);
    const QFontMetrics metrics(edit->font());
    // The usable width is the viewport less the document margin on both sides.
    const int room =
        edit->viewport()->width() - 2 * static_cast<int>(edit->document()->documentMargin());
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        SCOPED_TRACE(block.text().toStdString());
        EXPECT_LE(metrics.horizontalAdvance(block.text()), room);
        ASSERT_NE(block.layout(), nullptr);
        // One layout line per block shows that no block wrapped; with a horizontal maximum of
        // zero, no line needs sideways scrolling.
        EXPECT_EQ(block.layout()->lineCount(), 1) << "the line wraps";
    }
    EXPECT_EQ(edit->horizontalScrollBar()->maximum(), 0);
}

TEST(HelpAboutTest, HelpRunsModallyWithNoOwnerUntilOk) {
    bool seen = false;
    // A zero-delay timer fires inside the modal loop that RunModal starts, so the dialog can be
    // inspected and closed from there.
    QTimer::singleShot(0, [&seen] {
        auto* help = dynamic_cast<Help*>(QApplication::activeModalWidget());
        seen = help != nullptr && help->parentWidget() == nullptr && help->isModal();
        if (help != nullptr) {
            // Clicking the button named "1", the OK of the test's name, lets RunModal return.
            QTest::mouseClick(help->findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
        }
    });
    // Should the dialog not close, no test after this one would run.
    QTimer::singleShot(5000, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // reject ends the loop anyway, so the test finishes and the check below can report.
            if (auto* help = dynamic_cast<Help*>(widget)) help->reject();
        }
    });
    Help::RunModal();
    EXPECT_TRUE(seen);
}

TEST(HelpAboutTest, AboutShowsVersionNoticeAndIconAndOkCloses) {
    AboutDialog about;
    ShowAndWait(about);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About Quillon"));

    const QList<QLabel*> labels = about.findChildren<QLabel*>();
    // Three labels are expected: two with text and one without text, which holds the icon.
    ASSERT_EQ(labels.size(), 3);
    QStringList texts;
    const QLabel* icon = nullptr;
    for (const QLabel* label : labels) {
        if (label->text().isEmpty()) {
            icon = label;
        } else {
            texts << label->text();
        }
    }
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], QStringLiteral("Quillon Version 3.48"));
    EXPECT_FALSE(texts[1].isEmpty() || texts[1].contains('\n')) << "one notice line";

    ASSERT_NE(icon, nullptr);
    const QPixmap pixmap = icon->pixmap();
    ASSERT_FALSE(pixmap.isNull());
    // deviceIndependentSize divides by the pixel ratio, so the comparison with the label's size is
    // in layout units even on high-density screens.
    const QSize shown = pixmap.deviceIndependentSize().toSize();
    EXPECT_LE(shown.width(), icon->width());
    EXPECT_LE(shown.height(), icon->height());
    // A width of at least 20 keeps the icon from being shrunk to a speck.
    EXPECT_GE(shown.width(), 20);
    // The application icon drawn, not an empty picture: its middle is opaque.
    const QImage image = pixmap.toImage();
    EXPECT_EQ(qAlpha(image.pixel(image.width() / 2, image.height() / 2)), 255);
    // The resource rendered at the same size and ratio must give identical pixels, which shows the
    // label holds that icon and not some other picture.
    EXPECT_EQ(image, QIcon(QStringLiteral(":/icons/quillon.svg"))
                         .pixmap(shown, pixmap.devicePixelRatio())
                         .toImage());
    SaveShot(about.grab().toImage(), "about_dialog");

    QTest::mouseClick(about.findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
    // Accepted, not Rejected, shows that the button accepts the dialog.
    EXPECT_EQ(about.result(), QDialog::Accepted);
    EXPECT_FALSE(about.isVisible());
}

TEST(HelpAboutTest, DialogTextsFitTheirControls) {
    std::vector<std::unique_ptr<QDialog>> dialogs;
    dialogs.push_back(std::make_unique<Help>());
    dialogs.push_back(std::make_unique<AboutDialog>());
    for (const auto& dialog : dialogs) {
        SCOPED_TRACE(dialog->windowTitle().toStdString());
        ShowAndWait(*dialog);
        // Only direct children are checked against the dialog's rect, because a grandchild's
        // geometry is relative to its own parent.
        for (const QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            EXPECT_TRUE(dialog->rect().contains(child->geometry()))
                << child->metaObject()->className() << " leaves the dialog";
        }
        // Labels without text are skipped; the icon label has nothing to measure.
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().toStdString());
            const QFontMetrics metrics(label->font());
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->contentsRect().width());
            EXPECT_LE(metrics.height(), label->contentsRect().height());
        }
        for (const QPushButton* button : dialog->findChildren<QPushButton*>()) {
            SCOPED_TRACE(button->text().toStdString());
            const QFontMetrics metrics(button->font());
            const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin);
            // The text width plus the style's margin on each side must fit: 60 pixels of text with
            // a margin of 6 needs a button at least 72 wide.
            EXPECT_LE(metrics.horizontalAdvance(button->text()) + 2 * margin, button->width());
            EXPECT_LE(metrics.height() + margin, button->height());
            // Every button must be the default one, so Enter presses it.
            EXPECT_TRUE(button->isDefault());
        }
        for (const QGroupBox* box : dialog->findChildren<QGroupBox*>()) {
            // The style computes where the title goes from an option filled as the group box
            // itself would fill it, which gives the label rectangle in the box's coordinates.
            QStyleOptionGroupBox option;
            option.initFrom(box);
            option.text = box->title();
            option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
            const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                             QStyle::SC_GroupBoxLabel);
            EXPECT_LE(QFontMetrics(box->font()).horizontalAdvance(box->title()), title.width());
            EXPECT_TRUE(box->rect().contains(title));
            // The field sits inside the frame, below its title.
            for (const QPlainTextEdit* edit : dialog->findChildren<QPlainTextEdit*>()) {
                // Subtracting the box's position moves the field's rectangle into the box's
                // coordinates, where title was computed; this holds when the field and the box
                // have the same parent.
                const QRect field = edit->geometry().translated(-box->pos());
                EXPECT_TRUE(box->rect().contains(field));
                EXPECT_GT(field.top(), title.bottom());
            }
        }
    }
}

TEST(HelpAboutTest, IconsAreSquareSvgsThatDrawAt32Px) {
    const char* const names[] = {"quillon", "program_view", "connect",         "program",
                                 "cut",     "copy",         "getting_started", "paste"};
    // One 32-pixel cell per icon, side by side, for the saved sheet.
    QImage sheet(32 * static_cast<int>(std::size(names)), 32, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    for (size_t i = 0; i < std::size(names); ++i) {
        const QString path = QStringLiteral(":/icons/%1.svg").arg(QLatin1String(names[i]));
        SCOPED_TRACE(path.toStdString());
        QSvgRenderer renderer(path);
        ASSERT_TRUE(renderer.isValid());
        // A 32 by 32 viewBox keeps each icon square and drawn one to one in a 32-pixel image.
        EXPECT_EQ(renderer.viewBox(), QRect(0, 0, 32, 32));

        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        painter.end();
        // Pixels more than half opaque are counted, and there must be more than a sixth of the
        // 1024, that is 171 or more.
        int opaque = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) opaque += qAlpha(image.pixel(x, y)) > 128 ? 1 : 0;
        }
        // Drawn large enough to read at toolbar size, not a speck.
        EXPECT_GT(opaque, 32 * 32 / 6);
        EXPECT_FALSE(QIcon(path).pixmap(32, 32).isNull());
        QPainter(&sheet).drawImage(static_cast<int>(32 * i), 0, image);
    }
    SaveShot(sheet, "icons_32");
    // Scaling the 256 by 32 sheet four times gives 1024 by 128 for closer viewing.
    SaveShot(sheet.scaled(sheet.size() * 4), "icons_32_magnified");
}

}  // namespace
}  // namespace quillon
