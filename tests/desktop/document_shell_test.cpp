// The document layer: named templates and documents, open-or-activate, the tick to each
// document's first view.

#include "desktop/document_shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiArea>

namespace quillon {
namespace {

// Exercises DocumentTemplate and DocumentTemplates on a real QMdiArea. The fixture builds two
// templates whose view factory creates a CountingView, wires the document's view tick to it and
// records it in creation order. Tests open documents by template name and title, close their
// frames and post ticks. Finder wraps the template list afresh on each call, so every lookup sees
// the documents the templates hold at that moment.
class CountingView final : public QWidget {
  public:
    void OnTimerTick() { ++ticks; }
    int ticks = 0;
};

void ProcessPostedEvents() {
    // Delivers posted events, among them the ticks that PostTimerTick queues.
    QCoreApplication::processEvents();
    // Closed windows are deleted later; let that happen too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class DocumentShellTest : public ::testing::Test {
  protected:
    // The first string is the base for numbered titles (PgmVw2, PgmVw3 below), while SetName gives
    // the name OpenOrActivate matches; for programs the test relies on the two differing.
    DocumentShellTest()
        : programs(area, "PgmVw", [this](Document& d) { return MakeView(d); }),
          others(area, "Other", [this](Document& d) { return MakeView(d); }) {
        programs.SetName("ProgramView");
        others.SetName("Other");
        area.show();
    }
    QWidget* MakeView(Document& document) {
        auto* view = new CountingView;
        // The closure holds the raw view pointer, and views keeps the same pointers so the tick
        // test can read each count.
        document.SetViewTick([view] { view->OnTimerTick(); });
        views.push_back(view);
        return view;
    }
    DocumentTemplates Finder() { return DocumentTemplates(templates, nullptr); }

    QMdiArea area;
    std::vector<CountingView*> views;
    DocumentTemplate programs;
    DocumentTemplate others;
    std::vector<DocumentTemplate*> templates{&programs, &others};
};

TEST_F(DocumentShellTest, ProgramTwiceActivatesOneWindowAndAfterClosingMakesANewOne) {
    Document* first = Finder().OpenOrActivate("ProgramView", "Programming View");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Title(), "Programming View");
    EXPECT_EQ(first->Frame()->windowTitle(), "Programming View");

    // Another window gets the focus; the second call brings the first back, creating nothing.
    Document* other = Finder().OpenOrActivate("Other", "Something");
    ASSERT_EQ(area.activeSubWindow(), other->Frame());
    // Name and title both differ in case from the first call and still find the first document, so
    // matching ignores case in both.
    EXPECT_EQ(Finder().OpenOrActivate("programVIEW", "PROGRAMMING view"), first);
    EXPECT_EQ(area.activeSubWindow(), first->Frame());
    EXPECT_EQ(programs.Documents().size(), 1u);

    // ProcessPostedEvents lets the frame's deferred deletion run before the document list is
    // checked.
    first->Frame()->close();
    ProcessPostedEvents();
    EXPECT_TRUE(programs.Documents().empty()) << "closing the window closes the document";
    Document* again = Finder().OpenOrActivate("ProgramView", "Programming View");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(programs.Documents().size(), 1u);
    EXPECT_EQ(again->Title(), "Programming View");
}

TEST_F(DocumentShellTest, NewViewsAreNumberedAndNeverFoundByTheProgramCommand) {
    Document* named = Finder().OpenOrActivate("ProgramView", "Programming View");
    // With no path an untitled document is made, titled from the template's first string and
    // numbered from 2; a path gives the file's base name as the title.
    Document* second = programs.OpenDocumentFile(nullptr, true);
    Document* third = programs.OpenDocumentFile(nullptr, true);
    const QString path = "/tmp/some folder/app.bin";
    Document* fromFile = programs.OpenDocumentFile(&path, true);
    EXPECT_EQ(second->Title(), "PgmVw2");
    EXPECT_EQ(third->Title(), "PgmVw3");
    EXPECT_EQ(fromFile->Title(), "app.bin");
    EXPECT_EQ(fromFile->Path(), path);
    // The numbered and file-named titles differ from the named one, so the lookup still returns
    // the first document, with four documents in the template.
    EXPECT_EQ(Finder().OpenOrActivate("ProgramView", "Programming View"), named);
    EXPECT_EQ(Finder().FindTemplate("NoSuchTemplate"), nullptr);
    EXPECT_EQ(Finder().OpenOrActivate("NoSuchTemplate", "Programming View"), nullptr);
    EXPECT_EQ(programs.Documents().size(), 4u);
}

TEST_F(DocumentShellTest, OneTickReachesTheFirstViewOfEveryDocumentOnceAfterTheCall) {
    Finder().OpenOrActivate("ProgramView", "Programming View");
    programs.OpenDocumentFile(nullptr, true);
    others.OpenDocumentFile(nullptr, true);
    ASSERT_EQ(views.size(), 3u);
    Finder().ForEachDocument([](Document& d) { d.PostTimerTick(); });
    // A count of zero here shows that PostTimerTick queues the tick instead of calling the view.
    for (CountingView* v : views) EXPECT_EQ(v->ticks, 0) << "posted, not called in place";
    ProcessPostedEvents();
    for (CountingView* v : views) EXPECT_EQ(v->ticks, 1);
}

}  // namespace
}  // namespace quillon
