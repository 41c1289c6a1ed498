#include "app/program_session.h"

#include <QCryptographicHash>

namespace quillon {

ProgramSession::ProgramSession(QuillonApp& app, TimerService& timers, ProcedureView& view,
                               ProcedureRouting& routing)
    : app_(app),
      view_(view),
      commands_(app.Link()),
      engine_(app.Link(), commands_, app, timers, view, routing, image_, match_) {
    Activate();
    app_.ResetFramer(false);
}

ProgramSession::~ProgramSession() {
    // Another session may have the link's events by now; only our own registration goes.
    if (app_.Link().View() != this) return;
    app_.Link().RegisterView(nullptr);
    app_.Link().SetProcedureIdleQuery({});
}

bool ProgramSession::Activate() {
    LoaderLink& link = app_.Link();
    if (link.View() == this) return true;
    // A running procedure keeps its replies.
    if (link.View() != nullptr && !link.RegisteredViewIdle()) return false;
    link.SetProcedureIdleQuery([this] { return engine_.State() == ProcedureState::Idle; });
    link.RegisterView(this);
    return true;
}

namespace {

// Passes everything on to the view's sink and hashes the file's bytes as they are read.
class HashingSink final : public ImageLoadSink {
  public:
    explicit HashingSink(ImageLoadSink& next) : next_(next) {}
    void SetStatusText(std::string_view text) override { next_.SetStatusText(text); }
    void SetTitleForFile(std::string_view path) override { next_.SetTitleForFile(path); }
    void FileRead(std::span<const uint8_t> bytes) override {
        hash_.addData(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
        next_.FileRead(bytes);
    }
    std::string Hex() const { return hash_.result().toHex().toStdString(); }

  private:
    ImageLoadSink& next_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

}  // namespace

LoadResult ProgramSession::LoadFile(const std::filesystem::path& path, ProgramType type,
                                    ImageLoadSink& sink) {
    const bool detect = type == ProgramType::None;
    if (!detect) engine_.Settings().programType = type;
    HashingSink hashing(sink);
    const LoadResult result = detect ? LoadImageFileOfItsType(image_, match_, path, hashing)
                                     : LoadImageFile(image_, match_, path, type, hashing);
    if (!result.message.empty())
        view_.ShowMessage(result.message, {}, detect ? PromptIcon::Warning : PromptIcon::Error);
    if (result.Loaded()) {
        engine_.Settings().programType = result.type;
        loadedSha256_ = hashing.Hex();
    } else if (result.Opened()) {
        loadedSha256_.clear();  // the image that was is gone
    }
    return result;
}

}  // namespace quillon
