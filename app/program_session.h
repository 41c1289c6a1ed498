#pragma once
// The programming view without its window: the loaded image, the command builder and the
// procedure engine, registered with the link as the one view that receives the replies. The
// desktop form and quillon-cli present it. UI thread only.

#include <filesystem>
#include <string>

#include "app/quillon_app.h"
#include "firmware/firmware_image.h"
#include "firmware/image_loader.h"
#include "firmware/receiver_match.h"
#include "procedures/procedure_engine.h"
#include "protocol/loader_commands.h"

namespace quillon {

class ProgramSession final : public LinkListener {
  public:
    ProgramSession(QuillonApp& app, TimerService& timers, ProcedureView& view,
                   ProcedureRouting& routing);
    ~ProgramSession() override;
    ProgramSession(const ProgramSession&) = delete;
    ProgramSession& operator=(const ProgramSession&) = delete;

    // LinkListener: the replies go to the engine, the statistics to the view.
    [[gnu::hot]] void OnReply(const Reply& reply) override { engine_.HandleReply(reply); }
    [[gnu::hot]] void OnStatisticsChanged() override { view_.ShowStatistics(); }
    // Makes this session the one the link's replies go to (a view that became active), unless
    // another session's procedure is running. True when it is the one now.
    bool Activate();

    // Loads a firmware file as `type` (ProgramType::None: the type its bytes are) and selects
    // that type. The file is read once; a failure is shown by the view.
    LoadResult LoadFile(const std::filesystem::path& path, ProgramType type, ImageLoadSink& sink);
    // SHA-256 (hex) of the file's bytes as read for the loaded image: what is programmed, however
    // the file changes later. Empty while nothing is loaded.
    const std::string& LoadedSha256() const { return loadedSha256_; }

    ProcedureEngine& Engine() { return engine_; }
    LoaderCommands& Commands() { return commands_; }
    FirmwareImage& Image() { return image_; }
    MatchState& Match() { return match_; }

  private:
    QuillonApp& app_;
    ProcedureView& view_;
    FirmwareImage image_;
    MatchState match_;
    LoaderCommands commands_;
    ProcedureEngine engine_;
    std::string loadedSha256_;
};

}  // namespace quillon
