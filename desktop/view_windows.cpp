/*
 * Keeps the MDI child windows of the programming views: ViewWindows makes each through a factory,
 * owns its ViewWindow record, and drops the record when its frame is destroyed. One shared event
 * filter lets a window's close guard refuse the closing of its frame. Windows opened without a
 * file take their titles from a counter after the untitled stem. Two free helpers lay minimised
 * frames out in rows from the bottom and keep a frame within the area's viewport.
 */
#include "desktop/view_windows.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>

namespace quillon {

void ViewWindow::SetTitle(const QString& title) {
    title_ = title;
    // The child window shows its view's title, so a view that names itself later wins.
    if (QWidget* view = View()) {
        view->setWindowTitle(title);
    } else if (frame_ != nullptr) {
        frame_->setWindowTitle(title);
    }
}

QWidget* ViewWindow::View() const {
    return frame_ != nullptr ? frame_->widget() : nullptr;
}

void ViewWindow::PostTick() {
    QWidget* view = View();
    // Nothing is posted without a view or a tick; the tick is copied into the lambda, so a later
    // SetTick does not change one already posted.
    if (view == nullptr || !tick_) return;
    // Bound to the view: a view closed before the tick runs gets none.
    QTimer::singleShot(0, view, [tick = tick_] { tick(); });
}

// Stops a child window's close (its title-bar box, Ctrl+F4, closeAllSubWindows) when its
// guard says no.
class ViewWindows::CloseFilter final : public QObject {
  public:
    explicit CloseFilter(ViewWindows& windows) : windows_(windows) {}
    // Only a Close of a listed frame whose guard refuses is eaten: ignore() tells the closer it
    // was refused and true stops the event; anything else passes on.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close) return false;
        for (const auto& window : windows_.windows_) {
            if (window->frame_ != watched || window->MayClose()) continue;
            event->ignore();
            return true;
        }
        return false;
    }

  private:
    ViewWindows& windows_;
};

ViewWindows::ViewWindows(QMdiArea& area, QString untitledStem, ViewFactory makeView,
                         QWidget* mainWindow)
    : area_(area),
      untitledStem_(std::move(untitledStem)),
      makeView_(std::move(makeView)),
      mainWindow_(mainWindow),
      closeFilter_(std::make_unique<CloseFilter>(*this)) {}

ViewWindows::~ViewWindows() {
    // The windows go with the area; a window closing later must not reach a gone list.
    for (const auto& window : windows_) {
        if (window->frame_ == nullptr) continue;
        // Drops the destroyed connection, which would otherwise call Forget on this list after it
        // is gone.
        QObject::disconnect(window->frame_, nullptr, nullptr, nullptr);
        window->frame_->removeEventFilter(closeFilter_.get());
    }
}

ViewWindow* ViewWindows::Open(const QString* path) {
    return Make(QString(), path);
}

// Names match without regard to case; a match is restored, activated and returned, and only a miss
// makes a new window.
ViewWindow* ViewWindows::OpenOrActivate(const QString& name) {
    for (const auto& window : windows_) {
        if (window->name_.compare(name, Qt::CaseInsensitive) != 0) continue;
        if (QMdiSubWindow* frame = window->Frame()) {
            frame->showNormal();
            area_.setActiveSubWindow(frame);
            if (mainWindow_ != nullptr) mainWindow_->activateWindow();
        }
        return window.get();
    }
    return Make(name, nullptr);
}

ViewWindow* ViewWindows::Make(const QString& name, const QString* path) {
    auto window = std::make_unique<ViewWindow>();
    QWidget* view = makeView_(*window);
    // When the factory makes no view, nothing is counted or listed.
    if (view == nullptr) return nullptr;
    auto* frame = area_.addSubWindow(view);
    // A close then destroys the frame, and its destroyed signal removes the record through Forget.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    if (!icon_.isNull()) frame->setWindowIcon(icon_);
    frame->installEventFilter(closeFilter_.get());
    window->frame_ = frame;
    ViewWindow* raw = window.get();
    QObject::connect(frame, &QObject::destroyed, [this, raw] { Forget(raw); });
    // Every window not opened for a file counts, the named one too.
    if (path == nullptr) ++untitledCount_;
    if (path != nullptr) {
        window->path_ = *path;
        window->SetTitle(QFileInfo(*path).fileName());
    } else if (!name.isEmpty()) {
        window->name_ = name;
        window->SetTitle(name);
    } else {
        window->SetTitle(untitledStem_ + QString::number(untitledCount_));
    }
    windows_.push_back(std::move(window));
    frame->show();
    area_.setActiveSubWindow(frame);
    return raw;
}

// Raw pointers in creation order, valid only until their frame is destroyed.
std::vector<ViewWindow*> ViewWindows::All() const {
    std::vector<ViewWindow*> out;
    for (const auto& window : windows_) out.push_back(window.get());
    return out;
}

ViewWindow* ViewWindows::Of(const QMdiSubWindow* frame) const {
    if (frame == nullptr) return nullptr;
    for (const auto& window : windows_)
        if (window->frame_ == frame) return window.get();
    return nullptr;
}

bool ViewWindows::MayCloseAll() const {
    // Stops at the first guard that refuses, so the guards after it are not asked.
    for (const auto& window : windows_)
        if (!window->MayClose()) return false;
    return true;
}

void ViewWindows::DropCloseGuards() {
    for (const auto& window : windows_) window->mayClose_ = {};
}

void ViewWindows::Forget(ViewWindow* window) {
    std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
}

// Places minimised frames in creation order left to right along the bottom; a frame passing the
// right edge starts a row above, raised by the tallest of the row below. In a 400-wide viewport
// 160-wide frames go two to a row, as a third would reach 480.
void ArrangeMinimisedWindows(QMdiArea& area) {
    const QSize room = area.viewport()->size();
    int x = 0;
    int rowBottom = room.height();
    int rowHeight = 0;
    for (QMdiSubWindow* frame : area.subWindowList(QMdiArea::CreationOrder)) {
        if (!frame->isMinimized()) continue;
        const QSize size = frame->size();
        // The x > 0 test leaves a frame wider than the area at the start of the current row.
        if (x > 0 && x + size.width() > room.width()) {
            x = 0;
            rowBottom -= rowHeight;
            rowHeight = 0;
        }
        frame->move(x, rowBottom - size.height());
        x += size.width();
        rowHeight = std::max(rowHeight, size.height());
    }
}

void KeepInsideArea(QMdiSubWindow& frame) {
    QMdiArea* area = frame.mdiArea();
    if (area == nullptr || frame.isMaximized() || frame.isMinimized()) return;
    const QSize room = area->viewport()->size();
    // As large as its form needs, as far as the area has room.
    const QSize size = frame.sizeHint().boundedTo(room);
    if (size != frame.size()) frame.resize(size);
    // A 300-wide frame at x 500 in a 600-wide viewport moves to x 300.
    frame.move(std::clamp(frame.x(), 0, std::max(0, room.width() - size.width())),
               std::clamp(frame.y(), 0, std::max(0, room.height() - size.height())));
}

}  // namespace quillon
