#include "app/program_session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// Passes everything on to the view's sink and hashes the file's bytes as they are read. The
// system's crypto library: it uses the processor's SHA instructions where there are some, a
// tenth of the time a portable implementation takes for a 1 MiB image.
class HashingSink final : public ImageLoadSink {
  public:
    explicit HashingSink(ImageLoadSink& next) : next_(next) {
        // Only the built-in digest is used: reading the system's configuration file (providers,
        // engines) first cost two million instructions at every start.
        static const bool initialised =
            OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
        context_ = initialised ? EVP_MD_CTX_new() : nullptr;
        ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
    }
    ~HashingSink() override { EVP_MD_CTX_free(context_); }
    HashingSink(const HashingSink&) = delete;
    HashingSink& operator=(const HashingSink&) = delete;

    void SetStatusText(std::string_view text) override { next_.SetStatusText(text); }
    void SetTitleForFile(std::string_view path) override { next_.SetTitleForFile(path); }
    void FileRead(std::span<const uint8_t> bytes) override {
        ok_ = ok_ && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
        next_.FileRead(bytes);
    }
    // The hash in lower-case hex; empty when it could not be made (nothing is claimed then).
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
        ok_ = false;  // finished: a second call has nothing to give
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned int i = 0; i < length; ++i) {
            hex += kDigits[digest[i] >> 4];
            hex += kDigits[digest[i] & 0xF];
        }
        return hex;
    }

  private:
    ImageLoadSink& next_;
    EVP_MD_CTX* context_ = nullptr;
    bool ok_ = false;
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
