// The programming views' child windows: open-or-activate by name, numbered and file windows, the
// tick to each view.

#include "desktop/view_windows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMdiArea>

namespace quillon {
namespace {

// Stands in for a programming view and counts the ticks it receives.
class CountingView final : public QWidget {
  public:
    void OnTimerTick() { ++ticks; }
    int ticks = 0;
};

void ProcessPostedEvents() {
    QCoreApplication::processEvents();
    // Closed windows are deleted later; let that happen too.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class ViewWindowsTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so area exists before windows uses it and outlives
    // it; new windows take the prefix "PgmVw".
    ViewWindowsTest() : windows(area, "PgmVw", [this](ViewWindow& w) { return MakeView(w); }) {
        area.show();
    }
    QWidget* MakeView(ViewWindow& window) {
        auto* view = new CountingView;
        // The tick hook calls the view directly; PostTick later reaches it through this.
        window.SetTick([view] { view->OnTimerTick(); });
        views.push_back(view);
        return view;
    }

    QMdiArea area;
    std::vector<CountingView*> views;
    ViewWindows windows;
};

TEST_F(ViewWindowsTest, ProgramTwiceActivatesOneWindowAndAfterClosingMakesANewOne) {
    ViewWindow* first = windows.OpenOrActivate("Programming View");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Title(), "Programming View");
    EXPECT_EQ(first->Frame()->windowTitle(), "Programming View");

    // Another window gets the focus; the second call brings the first back, creating nothing.
    ViewWindow* other = windows.Open();
    ASSERT_EQ(area.activeSubWindow(), other->Frame());
    // Lookup by title ignores case: "PROGRAMMING view" finds the window opened as "Programming
    // View".
    EXPECT_EQ(windows.OpenOrActivate("PROGRAMMING view"), first);
    EXPECT_EQ(area.activeSubWindow(), first->Frame());
    EXPECT_EQ(windows.All().size(), 2u);

    first->Frame()->close();
    ProcessPostedEvents();
    EXPECT_EQ(windows.All(), std::vector<ViewWindow*>{other}) << "closing the window forgets it";
    ViewWindow* again = windows.OpenOrActivate("Programming View");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(windows.All().size(), 2u);
    EXPECT_EQ(again->Title(), "Programming View");
}

TEST_F(ViewWindowsTest, NewViewsAreNumberedAndNeverFoundByName) {
    ViewWindow* named = windows.OpenOrActivate("Programming View");
    ViewWindow* second = windows.Open();
    ViewWindow* third = windows.Open();
    const QString path = "/tmp/some folder/app.bin";
    ViewWindow* fromFile = windows.Open(&path);
    // Numbering: the named window is not numbered, so Open gives PgmVw2, then PgmVw3; a file
    // window takes the path's file name, and the next Open gives PgmVw4.
    EXPECT_EQ(second->Title(), "PgmVw2");
    EXPECT_EQ(third->Title(), "PgmVw3");
    EXPECT_EQ(fromFile->Title(), "app.bin");
    EXPECT_EQ(fromFile->Path(), path);
    EXPECT_EQ(windows.Open()->Title(), "PgmVw4") << "a file window takes no number";
    EXPECT_EQ(windows.OpenOrActivate("Programming View"), named);
    EXPECT_EQ(windows.All().size(), 5u);
}

TEST_F(ViewWindowsTest, OneTickReachesEveryViewOnceAfterTheCall) {
    windows.OpenOrActivate("Programming View");
    windows.Open();
    ASSERT_EQ(views.size(), 2u);
    for (ViewWindow* w : windows.All()) w->PostTick();
    // PostTick only queues the tick; the counts stay 0 until events are processed.
    for (CountingView* v : views) EXPECT_EQ(v->ticks, 0) << "posted, not called in place";
    ProcessPostedEvents();
    for (CountingView* v : views) EXPECT_EQ(v->ticks, 1);
    // A view closed before its tick runs gets none.
    windows.All().front()->PostTick();
    // Closed while its tick is still queued; the deferred delete then removes it, leaving one
    // window.
    windows.All().front()->Frame()->close();
    ProcessPostedEvents();
    EXPECT_EQ(windows.All().size(), 1u);
}

}  // namespace
}  // namespace quillon
