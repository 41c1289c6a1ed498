#include "app/program_controls.h"

#include <utility>

namespace quillon {

namespace {

ControlState Enabled(bool on) {
    ControlState s;
    s.enabled = on;
    return s;
}

}  // namespace

ControlsState ComputeControls(const ControlsInput& in) {
    // A running procedure or fixed wait locks the form even without a file (an erase-all needs
    // none): "Stop" must reach it, and a type change or start must not cut into it.
    const bool busy = in.state != ProcedureState::Idle || in.waiting;
    const bool loaded = in.imageLoaded;
    const bool dsp = in.programType == ProgramType::Dsp;
    const bool ready = loaded && !busy;

    ControlsState out;
    auto& c = out.controls;

    // The loader's check boxes mean nothing to the DSP.
    c[ControlId::ActivateLoader] = {.visible = !dsp, .checked = in.activateLoader};
    c[ControlId::StartAfterProgramming] = {.visible = !dsp, .checked = in.startAfterProgramming};

    // Without a file the button selects one, which needs a type to filter by.
    c[ControlId::SelectFile] = {
        .enabled = !busy && (loaded || in.programType != ProgramType::None),
        .text = std::string(loaded ? view_text::kUnloadFile : view_text::kSelectFile)};

    for (ControlId id : {ControlId::EraseAndProgram, ControlId::Program, ControlId::Erase,
                         ControlId::UsbProgramInApp, ControlId::GetVersionNumber}) {
        c[id] = Enabled(ready);
    }
    c[ControlId::Verify] = Enabled(ready && !dsp);
    c[ControlId::RebootApplication] = Enabled(ready && !dsp);
    c[ControlId::InitializeDspMode] = Enabled(ready && dsp);
    c[ControlId::Stop] = Enabled(busy);
    c[ControlId::StartApplication] = Enabled(!busy);
    c[ControlId::Close] = Enabled(!busy);
    // The script's characters would land between a procedure's packets.
    c[ControlId::FlashRepair] = Enabled(!busy);

    // The type is fixed while a file is loaded: the image was read as that type.
    const std::pair<ControlId, ProgramType> radios[] = {
        {ControlId::Application, ProgramType::Application},
        {ControlId::Application2, ProgramType::Application2},
        {ControlId::SystemServices, ProgramType::SystemServices},
        {ControlId::Dsp, ProgramType::Dsp},
    };
    for (const auto& [id, type] : radios) {
        c[id] = {.enabled = !loaded && !busy, .checked = in.programType == type};
    }

    c[ControlId::Progress] = {.visible = loaded && busy};

    ControlState& status = c[ControlId::StatusText];
    ControlState& version = c[ControlId::VersionLabel];
    if (!loaded) {
        status.text =
            std::string(in.programType == ProgramType::None ? view_text::kSelectProgramType
                                                            : view_text::kNoFileLoaded);
        version.text = std::string(status::kNoVersion);
        out.documentTitle =
            ProgramViewTitle(in.portLabel, view_text::kNoFileSelected);
    }
    return out;
}

std::string ProgramViewTitle(std::string_view portLabel, std::string_view what) {
    std::string title = "Programming View[";
    title += portLabel;
    title += "] -- ";
    title += what;
    return title;
}

}  // namespace quillon
