/*
 * Implements the document layer. A DocumentTemplate builds each Document and its view through a
 * factory and wraps the view in an MDI child window that deletes itself on close. The template
 * owns the document until that window is destroyed. DocumentTemplates looks up templates and
 * documents by case-insensitive name, and either brings a found document's window forward or opens
 * a new document. For a new one it lends the wanted name through the template's pendingName_ for
 * that single call.
 */
#include "desktop/document_shell.h"

#include <QFileInfo>
#include <QTimer>
#include <algorithm>

namespace quillon {

bool Document::IsNamed(const QString& name) const {
    return name_.compare(name, Qt::CaseInsensitive) == 0;
}

void Document::SetTitle(const QString& title) {
    title_ = title;
    // The child window shows its view's title, so a view that names itself later wins.
    if (QWidget* view = FirstView()) {
        view->setWindowTitle(title);
    } else if (frame_ != nullptr) {
        frame_->setWindowTitle(title);
    }
}

QWidget* Document::FirstView() const {
    return frame_ != nullptr ? frame_->widget() : nullptr;
}

void Document::PostTimerTick() {
    QWidget* view = FirstView();
    // With no child window, no view widget or no tick set, nothing is posted.
    if (view == nullptr || !viewTick_) return;
    // Bound to the view: a view closed before the tick runs gets none.
    QTimer::singleShot(0, view, [tick = viewTick_] { tick(); });
}

bool Document::OnNewNamedDocument(const QString* name) {
    if (name != nullptr) {
        name_ = *name;
        // An empty name is still stored, but the title set earlier stays.
        if (!name_.isEmpty()) SetTitle(name_);
    }
    return true;
}

DocumentTemplate::DocumentTemplate(QMdiArea& area, QString documentName, ViewFactory makeView)
    : area_(area), documentName_(std::move(documentName)), makeView_(std::move(makeView)) {}

DocumentTemplate::~DocumentTemplate() {
    // The windows go with the area; a window closing later must not reach a gone template.
    for (const auto& document : documents_)
        if (document->frame_ != nullptr)
            QObject::disconnect(document->frame_, nullptr, nullptr, nullptr);
}

bool DocumentTemplate::IsNamed(const QString& name) const {
    return name_.compare(name, Qt::CaseInsensitive) == 0;
}

Document* DocumentTemplate::OpenDocumentFile(const QString* path, bool makeVisible) {
    auto document = std::make_unique<Document>(*this);
    QWidget* view = makeView_(*document);
    // Returning here frees the new document through its unique_ptr, and documents_ is left
    // unchanged.
    if (view == nullptr) return nullptr;
    auto* frame = area_.addSubWindow(view);
    // Closing the window deletes it, which fires destroyed and calls Forget. Until then documents_
    // owns the document, so raw stays valid.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    document->frame_ = frame;
    Document* raw = document.get();
    // Closing the window closes the document.
    QObject::connect(frame, &QObject::destroyed, [this, raw] { Forget(raw); });
    if (path != nullptr) {
        document->path_ = *path;
        document->SetTitle(QFileInfo(*path).fileName());
    } else {
        // Numbering starts at 1 and the counter only rises: with the stem "PgmVw" the first
        // untitled document is "PgmVw1", the next "PgmVw2", and closing one does not free its
        // number.
        document->SetTitle(documentName_ + QString::number(untitledCount_ + 1));
        // Runs after the default title, so a non-empty pending name replaces "PgmVw<n>".
        // pendingName_ is null outside OpenOrActivate, and then the name stays empty.
        document->OnNewNamedDocument(pendingName_);
        ++untitledCount_;
    }
    documents_.push_back(std::move(document));
    if (makeVisible) {
        frame->show();
        area_.setActiveSubWindow(frame);
    }
    return raw;
}

std::vector<Document*> DocumentTemplate::Documents() const {
    std::vector<Document*> out;
    for (const auto& document : documents_) out.push_back(document.get());
    return out;
}

void DocumentTemplate::Forget(Document* document) {
    // Removing the unique_ptr deletes the document, so no Document* handed out for it may be used
    // afterwards.
    std::erase_if(documents_, [document](const auto& d) { return d.get() == document; });
}

DocumentTemplate* DocumentTemplates::FindTemplate(const QString& templateName) const {
    for (DocumentTemplate* t : templates_)
        if (t->IsNamed(templateName)) return t;
    return nullptr;
}

Document* DocumentTemplates::FindDocument(const QString& templateName,
                                          const QString& documentName) const {
    DocumentTemplate* t = FindTemplate(templateName);
    if (t == nullptr) return nullptr;
    for (Document* document : t->Documents())
        if (document->IsNamed(documentName)) return document;
    return nullptr;
}

Document* DocumentTemplates::OpenOrActivate(const QString& templateName,
                                            const QString& documentName) {
    if (Document* document = FindDocument(templateName, documentName)) {
        if (QMdiSubWindow* frame = document->Frame()) {
            frame->showNormal();
            if (QMdiArea* area = frame->mdiArea()) area->setActiveSubWindow(frame);
            if (mainWindow_ != nullptr && frame != mainWindow_) mainWindow_->activateWindow();
        }
        return document;
    }
    DocumentTemplate* t = FindTemplate(templateName);
    if (t == nullptr) return nullptr;
    // Points at the caller's string, which lives only for this call. It is cleared right after, so
    // later opens get the numbered default.
    t->pendingName_ = &documentName;
    Document* document = t->OpenDocumentFile(nullptr, true);
    t->pendingName_ = nullptr;
    return document;
}

void DocumentTemplates::ForEachDocument(const std::function<void(Document&)>& visit) const {
    for (DocumentTemplate* t : templates_)
        for (Document* document : t->Documents()) visit(*document);
}

}  // namespace quillon
