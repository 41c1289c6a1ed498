#include "desktop/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include "app/comm_settings.h"
#include "desktop/about_dialog.h"
#include "desktop/help_dialog.h"
#include "desktop/open_receiver_dialog.h"
#include "views/fitted_label.h"

namespace quillon {
namespace {

constexpr int kToolBarIconSize = 32;

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Where the simulated receiver's terminal is linked: the same path every session, so it keeps
// its COM number.
QString SimulatorLinkPath() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    QDir(base).mkpath(QStringLiteral("quillon"));
    return base + QStringLiteral("/quillon/simulated-receiver");
}

// The local files a drag carries.
QStringList LocalFiles(const QMimeData* data) {
    QStringList files;
    if (data == nullptr) return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

// The edit commands act on the widget that has the keyboard, as a desktop's do.
void ForwardToFocus(const char* method) {
    if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, method);
}

}  // namespace

MainWindow::MainWindow(QuillonApp& app, TimerService& timers, const TickSource& ticks,
                       DesktopPrompt& prompt, ViewFactory makeView, QWidget* parent)
    : QMainWindow(parent),
      app_(app),
      timers_(timers),
      prompt_(prompt),
      makeView_(std::move(makeView)),
      frame_(app, timers, ticks, *this, prompt) {
    setObjectName(QStringLiteral("128"));
    setWindowTitle(Q(frame_text::kApplicationName));
    setWindowIcon(QIcon(QStringLiteral(":/icons/quillon.svg")));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    area_ = new QMdiArea(central);
    area_->setObjectName(QStringLiteral("mdi"));
    // A child window moved partly out of the area can still be reached.
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // A smaller window shrinks the child windows to fit; their forms scroll.
    area_->viewport()->installEventFilter(this);
    layout->addWidget(area_, 1);
    setCentralWidget(central);

    views_ = std::make_unique<ViewWindows>(
        *area_, QString::fromLatin1(desktop_text::kUntitledStem),
        [this](ViewWindow& window) { return makeView_(window, *this); }, this);
    views_->SetWindowIcon(QIcon(QStringLiteral(":/icons/program_view.svg")));
    // A firmware file dropped anywhere on the window opens in a programming view.
    setAcceptDrops(true);

    BuildActions();
    BuildMenus();
    BuildToolBar();
    BuildBars();
    layout->addWidget(eventBar_);
    SetEventText(0, frame_text::kNoMessages);

    frame_.SetConnectionHook([this](const ConnectionChange&) { UpdateCommands(); });
    // Every programming view gets the one-second tick.
    frame_.AddViewTick(this, [this] {
        for (ViewWindow* window : views_->All()) window->PostTick();
    });
    connect(area_, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* w) {
        ShowMenuFor(w);
        // The active programming view gets the receiver's events (unless another one's
        // procedure is still running).
        for (ViewWindow* window : views_->All())
            if (w != nullptr && window->Frame() == w) window->Activated();
        save_->setEnabled(w != nullptr);
        UpdateCommands();
    });
    ShowMenuFor(nullptr);
    save_->setEnabled(false);
    UpdateCommands();
    // Room for the programming view with its advanced area, and the event bar beneath.
    resize(900, 640);
}

MainWindow::~MainWindow() {
    frame_.RemoveViewTick(this);
    // The views hold sessions on the frame host: they go before it does, without asking.
    views_->DropCloseGuards();
    // Taken first: a closed child leaves the area's list at once, but is deleted only later.
    QList<QPointer<QMdiSubWindow>> frames;
    for (QMdiSubWindow* w : area_->subWindowList()) frames << w;
    area_->closeAllSubWindows();
    for (const QPointer<QMdiSubWindow>& w : frames) delete w.data();
}

void MainWindow::BuildActions() {
    auto make = [this](const char* id, const QString& text, const QString& tip) {
        auto* action = new QAction(text, this);
        action->setObjectName(QString::fromLatin1(id));
        action->setStatusTip(tip);
        return action;
    };
    connect_ = make("32773", tr("&Connect..."), tr("Connect To Receiver"));
    connect_->setIcon(QIcon(QStringLiteral(":/icons/connect.svg")));
    connect_->setToolTip(tr("Connect"));
    disconnect_ = make("32772", tr("&Disconnect"), tr("Disconnect From Receiver"));
    program_ = make("32771", tr("&Program..."), tr("Program the Receiver..."));
    program_->setIcon(QIcon(QStringLiteral(":/icons/program.svg")));
    program_->setToolTip(tr("Program"));
    simulator_ = make("simulator", tr("&Simulated Receiver"),
                      tr("Start a simulated receiver for this session and connect to it"));
    exit_ = make("57665", tr("E&xit"), tr("Quit the application"));
    about_ = make("57664", tr("&About Quillon..."), tr("Show the program's version"));
    gettingStarted_ = make("32777", tr("&Getting Started"), tr("How to program a receiver"));
    gettingStarted_->setIcon(QIcon(QStringLiteral(":/icons/getting_started.svg")));
    gettingStarted_->setToolTip(tr("Getting Started"));
    arrangeIcons_ = make("57649", tr("&Arrange Icons"), tr("Arrange the minimised windows"));
    newView_ = make("57600", tr("&New"), tr("Open another programming view"));
    newView_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    openFile_ = make("57601", tr("&Open..."), tr("Open another programming view for a file"));
    openFile_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // The document's Save: reached by its key only, while a child window is active.
    save_ = make("57603", tr("&Save"), tr("Save the active document"));
    save_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    // Reached by their keys only, as in every window of the program.
    addAction(newView_);
    addAction(openFile_);
    addAction(save_);

    QObject::connect(connect_, &QAction::triggered, this, [this] { OnConnect(); });
    QObject::connect(disconnect_, &QAction::triggered, this, [this] { OnDisconnect(); });
    QObject::connect(program_, &QAction::triggered, this, [this] { OnProgramReceiver(); });
    QObject::connect(simulator_, &QAction::triggered, this, [this] { StartSimulator(); });
    QObject::connect(exit_, &QAction::triggered, this, [this] { close(); });
    QObject::connect(about_, &QAction::triggered, this, [this] { OnAbout(); });
    QObject::connect(gettingStarted_, &QAction::triggered, this, [this] { OnGettingStarted(); });
    QObject::connect(arrangeIcons_, &QAction::triggered, this,
                     [this] { ArrangeMinimisedWindows(*area_); });
    QObject::connect(save_, &QAction::triggered, this, [this] { OnSave(); });
    QObject::connect(newView_, &QAction::triggered, this, [this] { OnNewView(); });
    QObject::connect(openFile_, &QAction::triggered, this, [this] { OnOpenFile(); });
}

void MainWindow::BuildMenus() {
    // Menu 128: no programming view active.
    auto* receiver = new QMenu(tr("&Receiver"), this);
    receiver->addAction(connect_);
    receiver->addAction(disconnect_);
    receiver->addAction(program_);
    receiver->addSeparator();
    receiver->addAction(simulator_);
    receiver->addSeparator();
    receiver->addAction(exit_);
    auto* view = new QMenu(tr("&View"), this);
    toggleToolBar_ = view->addAction(tr("&Toolbar"));
    toggleToolBar_->setObjectName(QStringLiteral("59392"));
    toggleToolBar_->setCheckable(true);
    toggleToolBar_->setChecked(true);
    toggleStatusBar_ = view->addAction(tr("&Status Bar"));
    toggleStatusBar_->setObjectName(QStringLiteral("59393"));
    toggleStatusBar_->setCheckable(true);
    toggleStatusBar_->setChecked(true);
    auto* help = new QMenu(tr("&Help"), this);
    help->addAction(about_);
    help->addAction(gettingStarted_);
    mainMenus_ = {receiver, view, help};

    // Menu 135: a programming view is active.
    auto* viewReceiver = new QMenu(tr("&Receiver"), this);
    viewReceiver->addAction(connect_);
    viewReceiver->addAction(disconnect_);
    viewReceiver->addSeparator();
    viewReceiver->addAction(simulator_);
    viewReceiver->addSeparator();
    viewReceiver->addAction(exit_);
    auto* window = new QMenu(tr("&Window"), this);
    window->addAction(arrangeIcons_);
    auto* viewHelp = new QMenu(tr("&Help"), this);
    viewHelp->addAction(about_);
    viewHelp->addAction(gettingStarted_);
    viewMenus_ = {viewReceiver, window, viewHelp};
    for (QMenu* m : mainMenus_) m->setObjectName(QStringLiteral("128:") + m->title());
    for (QMenu* m : viewMenus_) m->setObjectName(QStringLiteral("135:") + m->title());
    // The update handlers run before a menu opens.
    for (QMenu* m : mainMenus_) connect(m, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });
    for (QMenu* m : viewMenus_) connect(m, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });
}

void MainWindow::ShowMenuFor(QMdiSubWindow* active) {
    QMenuBar* bar = menuBar();
    bar->clear();
    for (QMenu* m : active != nullptr ? viewMenus_ : mainMenus_) bar->addMenu(m);
}

void MainWindow::BuildToolBar() {
    toolBar_ = addToolBar(tr("Toolbar"));
    toolBar_->setObjectName(QStringLiteral("59392-bar"));
    toolBar_->setIconSize(QSize(kToolBarIconSize, kToolBarIconSize));
    toolBar_->addAction(connect_);
    toolBar_->addAction(program_);
    toolBar_->addSeparator();
    auto edit = [this](const char* id, const QString& text, const char* icon, const char* method) {
        auto* action = new QAction(QIcon(QString::fromLatin1(icon)), text, this);
        action->setObjectName(QString::fromLatin1(id));
        action->setToolTip(text);
        action->setStatusTip(text);
        QObject::connect(action, &QAction::triggered, this, [method] { ForwardToFocus(method); });
        toolBar_->addAction(action);
    };
    edit("57635", tr("Cut"), ":/icons/cut.svg", "cut");
    edit("57634", tr("Copy"), ":/icons/copy.svg", "copy");
    edit("57637", tr("Paste"), ":/icons/paste.svg", "paste");
    toolBar_->addSeparator();
    toolBar_->addAction(gettingStarted_);
    QObject::connect(toggleToolBar_, &QAction::toggled, toolBar_, &QToolBar::setVisible);
}

void MainWindow::BuildBars() {
    // The indicator bar: status tips, then the lock indicators. The platform tells no lock
    // state, so they stay blank.
    QStatusBar* indicators = statusBar();
    indicators->setObjectName(QStringLiteral("59393"));
    for (const char* name : {"59137", "59138", "59139"}) {
        auto* label = new QLabel(indicators);
        label->setObjectName(QString::fromLatin1(name));
        label->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 8);
        indicators->addPermanentWidget(label);
    }
    // The event bar: the latest event, the latest error report, and a third pane.
    eventBar_ = new QStatusBar(this);
    eventBar_->setObjectName(QStringLiteral("eventbar"));
    eventBar_->setSizeGripEnabled(false);
    for (int pane = 0; pane < 3; ++pane) {
        // A long event text is cut with an ellipsis (whole as tooltip); it never widens the window.
        eventPanes_[pane] =
            pane == 0 ? new FittedLabel(QString(), eventBar_) : new QLabel(eventBar_);
        eventPanes_[pane]->setObjectName(QStringLiteral("pane%1").arg(pane));
        eventPanes_[pane]->setMinimumWidth(
            pane == 0
                ? 0
                : fontMetrics().horizontalAdvance(QStringLiteral("Error Type 65535 Rcvd: 9999")));
        eventBar_->addWidget(eventPanes_[pane], pane == 0 ? 1 : 0);
    }
    QObject::connect(toggleStatusBar_, &QAction::toggled, this, [this](bool on) {
        statusBar()->setVisible(on);
        eventBar_->setVisible(on);
    });
}

void MainWindow::SetEventText(int pane, std::string_view text) {
    // The frame's core writes its first text before the bars exist; they start with it.
    if (pane < 0 || pane > 2 || eventPanes_[pane] == nullptr) return;
    // Every reply writes its line: an unchanged one costs nothing, and a changed one is painted
    // with the next frame rather than at once (the UI thread never waits, so it comes soon).
    const QString shown = Q(text);
    if (eventPanes_[pane]->text() != shown) eventPanes_[pane]->setText(shown);
}

QString MainWindow::EventText(int pane) const {
    return pane >= 0 && pane <= 2 ? eventPanes_[pane]->text() : QString();
}

void MainWindow::SetTitle(std::string_view title) {
    setWindowTitle(Q(title));
}

std::string MainWindow::Title() const {
    return windowTitle().toStdString();
}

void MainWindow::UpdateCommands() {
    const bool connected = app_.IsConnected();
    connect_->setEnabled(!connected);
    disconnect_->setEnabled(connected);
    program_->setEnabled(connected);
    simulator_->setEnabled(!connected);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close box, Alt+F4 and Receiver > Exit: a transfer under way ends only if the person
    // says so.
    if (!views_->MayCloseAll()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::OnConnect() {
    // Connecting closes the link in use first.
    if (app_.IsConnected() && !views_->MayCloseAll()) return;
    OpenReceiverDialog dialog(app_, this);
    if (dialog.exec() != QDialog::Accepted) return;
    app_.Connect();
    UpdateCommands();
}

void MainWindow::OnDisconnect() {
    if (!views_->MayCloseAll()) return;
    app_.Disconnect();
    UpdateCommands();
}

void MainWindow::OnProgramReceiver() {
    views_->OpenOrActivate(QString::fromLatin1(desktop_text::kProgramWindow));
}

void MainWindow::OnNewView() {
    views_->Open();
}

void MainWindow::OnOpenFile() {
    FileDialogRequest request;
    request.caption = tr("Open");
    request.folder = QString::fromStdString(LoadLastFolder(app_.Store()));
    request.filters = QStringList{tr("All Files (*)")};
    const QString path = prompt_.ChooseFileToOpen(this, request);
    if (path.isEmpty()) return;
    SaveLastFolder(app_.Store(), QFileInfo(path).absolutePath().toStdString());
    views_->Open(&path);
}

void MainWindow::OnSave() {
    ViewWindow* window = views_->Of(area_->activeSubWindow());
    if (window == nullptr) return;
    FileDialogRequest request;
    request.caption = tr("Save As");
    request.folder = QString::fromStdString(LoadLastFolder(app_.Store()));
    request.filters = QStringList{tr("All Files (*)")};
    // Always asked, also for a window opened for a file: the document holds nothing, and
    // writing it over that file would empty it.
    const QString path = prompt_.ChooseFileToSave(this, request);
    if (path.isEmpty()) return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        prompt_.ShowMessage("Could not save " + path.toStdString() + ": " +
                                file.errorString().toStdString() +
                                ". Choose a folder you may write to, or another name.",
                            "Save", PromptIcon::Error);
        return;
    }
    file.close();
    SaveLastFolder(app_.Store(), QFileInfo(path).absolutePath().toStdString());
    // The window shows the file's name; the name Receiver > Program finds it by stays.
    window->SetTitle(QFileInfo(path).fileName());
}

void MainWindow::OpenDroppedFile(const QString& path) {
    ViewWindow* target = views_->Of(area_->activeSubWindow());
    if (target == nullptr || !target->OpensFiles())
        target = views_->OpenOrActivate(QString::fromLatin1(desktop_text::kProgramWindow));
    if (target == nullptr || !target->OpensFiles()) return;
    target->OpenFile(path);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!LocalFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (!LocalFiles(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QStringList files = LocalFiles(event->mimeData());
    if (files.isEmpty()) return;
    event->acceptProposedAction();
    // Opened once the drop is over: the file's messages must not hold up the dragging program.
    QTimer::singleShot(0, this, [this, files] {
        if (files.size() > 1) {
            prompt_.ShowMessage(std::to_string(files.size()) +
                                    " files were dropped; a programming view opens one firmware "
                                    "file at a time. Drop a single file.",
                                {}, PromptIcon::Warning);
            return;
        }
        OpenDroppedFile(files.front());
    });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == area_->viewport() && event->type() == QEvent::Resize) {
        for (QMdiSubWindow* frame : area_->subWindowList()) KeepInsideArea(*frame);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::OnGettingStarted() {
    Help dialog(nullptr);
    dialog.exec();
}

void MainWindow::OnAbout() {
    AboutDialog dialog(this);
    dialog.exec();
}

bool MainWindow::StartSimulator() {
    if (app_.IsConnected()) app_.Disconnect();
    const QString link = SimulatorLinkPath();
    std::string error;
    sim_.Stop();
    if (!sim_.Start({"--start=app", "--link", link.toStdString()}, error)) {
        prompt_.ShowMessage("The simulated receiver could not be started: " + error,
                            "Simulated Receiver", PromptIcon::Error);
        return false;
    }
    // It gets a COM number like any port, so Open Receiver lists it and the title names it.
    app_.Ports().AssignComNumber(link.toStdString());
    if (!portBeforeSimulator_) portBeforeSimulator_ = app_.Selected();
    app_.Select(PortSelection::DevicePath(link.toStdString()));
    const bool open = app_.Connect();
    UpdateCommands();
    return open;
}

void MainWindow::RestorePortBeforeSimulator() {
    if (portBeforeSimulator_) app_.Select(*portBeforeSimulator_);
}

}  // namespace quillon
