#pragma once
// The programming views' child windows in the main window's MDI area: made on demand, one of
// them known by name (what Receiver > Program opens or brings back), each told once a second to
// refresh and told when its window becomes the active one. UI thread only.

#include <QIcon>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace quillon {

class ViewWindow {
  public:
    // The name it was opened by (compared without case); empty for a numbered or file window.
    const QString& Name() const { return name_; }
    QString Title() const { return title_; }
    // The child window shows the title.
    void SetTitle(const QString& title);
    // The file it was opened for; empty otherwise.
    const QString& Path() const { return path_; }

    QMdiSubWindow* Frame() const { return frame_; }
    QWidget* View() const;
    // What the view does once a second; set by whoever makes the view.
    void SetTick(std::function<void()> tick) { tick_ = std::move(tick); }
    // What the view does when its window becomes the active one.
    void SetActivated(std::function<void()> activated) { activated_ = std::move(activated); }
    void Activated() const {
        if (activated_) activated_();
    }
    // Posts the tick to the view: it runs from the event loop, never inside the caller.
    void PostTick();
    // Asked before the window closes (its close box, Close, the program ending) and before the
    // link goes: false keeps it open. Without one the window always closes.
    void SetCloseGuard(std::function<bool()> mayClose) { mayClose_ = std::move(mayClose); }
    bool MayClose() const { return !mayClose_ || mayClose_(); }
    // How the view opens a firmware file given from outside (dropped on the window): true when
    // it did. Without one the window takes no files.
    void SetFileOpener(std::function<bool(const QString&)> open) { open_ = std::move(open); }
    bool OpensFiles() const { return static_cast<bool>(open_); }
    bool OpenFile(const QString& path) const { return open_ && open_(path); }

  private:
    friend class ViewWindows;
    QString name_;
    QString title_;
    QString path_;
    QPointer<QMdiSubWindow> frame_;
    std::function<void()> tick_;
    std::function<void()> activated_;
    std::function<bool()> mayClose_;
    std::function<bool(const QString&)> open_;
};

class ViewWindows {
  public:
    // Makes the view for a new window (its parent is set here).
    using ViewFactory = std::function<QWidget*(ViewWindow& window)>;

    // `untitledStem` titles windows opened without a name or file ("PgmVw" gives "PgmVw2").
    // `mainWindow` is raised with a window brought back by name (may be null).
    ViewWindows(QMdiArea& area, QString untitledStem, ViewFactory makeView,
                QWidget* mainWindow = nullptr);
    ~ViewWindows();
    ViewWindows(const ViewWindows&) = delete;
    ViewWindows& operator=(const ViewWindows&) = delete;

    // A new window: for a file, titled with the file's name; else titled "<stem><n>". Null
    // when the view cannot be made.
    ViewWindow* Open(const QString* path = nullptr);
    // Brings the window opened by `name` to the front, or opens it, titled with the name.
    ViewWindow* OpenOrActivate(const QString& name);
    // The windows, oldest first.
    std::vector<ViewWindow*> All() const;
    // The window of a child frame; null for another frame.
    ViewWindow* Of(const QMdiSubWindow* frame) const;
    // The icon of every child window made from now on.
    void SetWindowIcon(const QIcon& icon) { icon_ = icon; }
    // Asks every window's guard, oldest first; false as soon as one says no.
    bool MayCloseAll() const;
    // From now on windows close without asking (the program is going anyway).
    void DropCloseGuards();

  private:
    ViewWindow* Make(const QString& name, const QString* path);
    void Forget(ViewWindow* window);
    class CloseFilter;

    QMdiArea& area_;
    QString untitledStem_;
    ViewFactory makeView_;
    QWidget* mainWindow_;
    int untitledCount_ = 0;
    QIcon icon_;
    std::vector<std::unique_ptr<ViewWindow>> windows_;
    std::unique_ptr<CloseFilter> closeFilter_;
};

// Window > Arrange Icons: the minimised child windows in rows along the area's bottom edge, from
// the left, in the order they were made; the other windows stay as they are.
void ArrangeMinimisedWindows(QMdiArea& area);

// Keeps a child frame inside the area: no larger than the area (its content then scrolls) and
// moved in so that it shows whole. A maximised or minimised frame is left as it is.
void KeepInsideArea(QMdiSubWindow& frame);

}  // namespace quillon
