#pragma once
// The small document layer of the desktop program: named templates that create named
// documents, each shown by one view in a child window of the main window's MDI area; a finder
// that opens or activates a document by name and walks every document; and the one-second tick
// that a document passes to its first view. UI thread only.

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace quillon {

class DocumentTemplate;

class Document {
  public:
    explicit Document(DocumentTemplate& docTemplate) : template_(docTemplate) {}

    bool IsNamed(const QString& name) const;
    const QString& Name() const { return name_; }
    QString Title() const { return title_; }
    // The child window shows the title.
    void SetTitle(const QString& title);
    // The document's path when it was opened from a file; empty otherwise.
    const QString& Path() const { return path_; }

    QMdiSubWindow* Frame() const { return frame_; }
    QWidget* FirstView() const;
    // What the first view does once a second; set by whoever makes the view.
    void SetViewTick(std::function<void()> tick) { viewTick_ = std::move(tick); }
    // What the view does when its window becomes the active one.
    void SetViewActivated(std::function<void()> activated) {
        viewActivated_ = std::move(activated);
    }
    void ViewActivated() const {
        if (viewActivated_) viewActivated_();
    }
    // Posts the tick to the first view: it runs from the event loop, never inside the caller.
    void PostTimerTick();

    // Takes the name (when given and not empty, it becomes the title). True: the document is
    // ready.
    bool OnNewNamedDocument(const QString* name);

  private:
    friend class DocumentTemplate;
    DocumentTemplate& template_;
    QString name_;
    QString title_;
    QString path_;
    QPointer<QMdiSubWindow> frame_;
    std::function<void()> viewTick_;
    std::function<void()> viewActivated_;
};

class DocumentTemplate {
  public:
    // Makes the view for a new document (its parent is set by the template).
    using ViewFactory = std::function<QWidget*(Document& document)>;

    // `documentName` is the default title's stem ("PgmVw").
    DocumentTemplate(QMdiArea& area, QString documentName, ViewFactory makeView);
    ~DocumentTemplate();
    DocumentTemplate(const DocumentTemplate&) = delete;
    DocumentTemplate& operator=(const DocumentTemplate&) = delete;

    void SetName(const QString& name) { name_ = name; }
    bool IsNamed(const QString& name) const;
    const QString& Name() const { return name_; }

    // A new document in a new child window: with a path, titled with the file's name; without,
    // named by the pending name or titled "PgmVw<n>". Null when the window cannot be made.
    Document* OpenDocumentFile(const QString* path, bool makeVisible);
    // The documents, oldest first.
    std::vector<Document*> Documents() const;

  private:
    friend class DocumentTemplates;
    void Forget(Document* document);

    QMdiArea& area_;
    QString documentName_;
    ViewFactory makeView_;
    QString name_;
    const QString* pendingName_ = nullptr;
    int untitledCount_ = 0;
    std::vector<std::unique_ptr<Document>> documents_;
};

class DocumentTemplates {
  public:
    DocumentTemplates(const std::vector<DocumentTemplate*>& templates, QWidget* mainWindow)
        : templates_(templates), mainWindow_(mainWindow) {}

    DocumentTemplate* FindTemplate(const QString& templateName) const;
    Document* FindDocument(const QString& templateName, const QString& documentName) const;
    // Activates the named document's window (and the main window), or creates the document.
    Document* OpenOrActivate(const QString& templateName, const QString& documentName);
    // Every document of every named template, in order.
    void ForEachDocument(const std::function<void(Document&)>& visit) const;

  private:
    const std::vector<DocumentTemplate*>& templates_;
    QWidget* mainWindow_;
};

}  // namespace quillon
