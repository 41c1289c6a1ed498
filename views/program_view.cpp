/*
 * Builds and drives the programming form. BuildForm creates every control from the kForm table at
 * dialog-unit positions, names each by its numeric id and wires its clicks to handlers, or through
 * RunAction to ProcedureEngine actions. Two steps tie the form to the engine: ReadForm copies the
 * program type, check boxes and DSP sector into the engine's settings before an action, and
 * UpdateControls gives the engine state, link and loaded image to ComputeControls and applies the
 * states it returns. The engine reports back through the view's callbacks (status text, progress,
 * statistics, ProcedureEnded), which refresh the status label, outcome line and file line.
 */
#include "views/program_view.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "app/comm_settings.h"
#include "app/flash_repair_script.h"
#include "firmware/file_dialog.h"
#include "firmware/image_description.h"
#include "platform/format.h"
#include "views/dialog_units.h"
#include "views/fitted_label.h"

namespace quillon {
namespace {

// The length is passed explicitly, so the string_view need not end in a null, and embedded bytes
// are decoded as UTF-8.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// QFile::encodeName turns the chosen path into the file system's local 8-bit encoding, so
// std::filesystem opens the same file the dialog named, even with non-ASCII names.
std::filesystem::path LocalPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

std::string FolderOf(const QString& path) {
    return QFile::encodeName(QFileInfo(path).absolutePath()).toStdString();
}

// The DSP erase sector is one setting for the whole run: a view opened later starts with the
// sector chosen last.
DspSector& ProgramWideDspSector() {
    // A function-local static: it is made on the first call and then shared by every view until
    // the program ends.
    static DspSector sector = DspSector::All;
    return sector;
}

// The combo's text for a sector, the reverse of DspSectorForText; All gives "ALL".
QString SectorText(DspSector sector) {
    switch (sector) {
        case DspSector::F0:
            return QStringLiteral("F0");
        case DspSector::F1:
            return QStringLiteral("F1");
        case DspSector::All:
            break;
    }
    return QStringLiteral("ALL");
}

// Tells BuildForm which widget to make: Text and Value both become left-aligned FittedLabels,
// CentredText a centred one, and Progress and Combo are also remembered in progress_ and sector_.
enum class Kind { Button, Radio, Check, Group, Text, CentredText, Value, Progress, Combo };

// One row of the form's template. id doubles as the widget's object name, and kNoId marks a group
// box that no code looks up.
struct FormControl {
    int id;
    Kind kind;
    const char* text;
    int x, y, width, height;  // dialog units
    // Advanced controls are shifted down by kFileLineUnits (see ControlRect) and are shown or
    // hidden together with the advanced area.
    bool advanced;
};

// Controls with this id are created and placed, but are left out of controls_ and out of FitTexts.
constexpr int kNoId = -1;
// Value fields have no size of their own: they run to the next column or the group's edge.
constexpr int kLabelWidth = 60;
constexpr int kLeftValueWidth = 25;
constexpr int kRightValueWidth = 24;
constexpr int kTextHeight = 8;
// Room between a group box's right edge and the widest control in it.
constexpr int kGroupInnerMarginUnits = 3;

// The form, in creation order: a group box comes before the controls drawn on it.
constexpr FormControl kForm[] = {
    {1016, Kind::Group, "Program Type", 121, 7, 136, 69, false},
    {kNoId, Kind::Group, "Version Info", 7, 79, 103, 26, false},
    {1051, Kind::Group, "Status", 7, 105, 327, 58 + ProgrammingView::kFileLineUnits, false},
    {1042, Kind::Group, "Advanced", 7, 167, 327, 100, true},
    {1043, Kind::Group, "Communication Statistics", 132, 177, 180, 66, true},
    {1038, Kind::Button, "Erase and Program", 7, 7, 103, 14, false},
    {1002, Kind::Button, "Verify", 7, 24, 103, 14, false},
    {1019, Kind::Button, "Start Application", 7, 41, 104, 14, false},
    {1035, Kind::Button, "Get Version Number", 7, 58, 103, 14, false},
    {1012, Kind::Radio, "Application", 128, 19, 51, 10, false},
    {1013, Kind::Radio, "Application 2 (only certain receivers)", 128, 32, 126, 10, false},
    {1014, Kind::Radio, "System Services", 128, 46, 79, 10, false},
    {1015, Kind::Radio, "DSP", 128, 61, 82, 10, false},
    {1011, Kind::Check, "Activate Loader", 121, 78, 103, 10, false},
    {1020, Kind::Check, "Start Application After Programming", 121, 94, 125, 10, false},
    {1006, Kind::Button, "Select File...", 284, 7, 50, 14, false},
    {1005, Kind::Button, "Stop", 284, 24, 50, 14, false},
    {1018, Kind::Button, "Close", 284, 42, 50, 14, false},
    {1040, Kind::Button, "Advanced >>>", 284, 60, 50, 14, false},
    {1056, Kind::CentredText, "N/A", 14, 89, 86, 10, false},
    {1004, Kind::Text, "No File Selected", 18, 118, 285, 14, false},
    {1003, Kind::Progress, "", 18, 137, 285, 14, false},
    {1000, Kind::Button, "Program", 17, 178, 103, 14, true},
    {1001, Kind::Button, "Erase", 17, 194, 104, 14, true},
    {1052, Kind::Button, "Initialize DSP Mode", 18, 210, 103, 14, true},
    {1054, Kind::Button, "Reboot Application", 18, 226, 103, 14, true},
    {1060, Kind::Text, "DSP Erase Sector", 22, 246, 58, 8, true},
    {1059, Kind::Combo, "", 87, 244, 35, 12, true},
    {1068, Kind::Button, "USB Program In App", 131, 249, 103, 14, true},
    {1063, Kind::Button, "VM2 Flash Repair", 239, 249, 73, 14, true},
    {1044, Kind::Text, "Msgs Sent:", 138, 191, kLabelWidth, kTextHeight, true},
    {1045, Kind::Text, "Msgs Recvd:", 138, 204, kLabelWidth, kTextHeight, true},
    {1046, Kind::Text, "Msgs Resent:", 138, 217, kLabelWidth, kTextHeight, true},
    {1024, Kind::Text, "Unknown Bytes:", 138, 230, kLabelWidth, kTextHeight, true},
    {1047, Kind::Text, "Response Time:", 226, 191, kLabelWidth, kTextHeight, true},
    {1048, Kind::Text, "Max:", 226, 204, kLabelWidth, kTextHeight, true},
    {1049, Kind::Text, "Min:", 226, 217, kLabelWidth, kTextHeight, true},
    {1050, Kind::Text, "Errors:", 226, 231, kLabelWidth, kTextHeight, true},
    {1032, Kind::Value, "0", 199, 191, kLeftValueWidth, kTextHeight, true},
    {1033, Kind::Value, "0", 199, 204, kLeftValueWidth, kTextHeight, true},
    {1023, Kind::Value, "0", 199, 217, kLeftValueWidth, kTextHeight, true},
    {1028, Kind::Value, "0", 199, 231, kLeftValueWidth, kTextHeight, true},
    {1029, Kind::Value, "0", 286, 191, kRightValueWidth, kTextHeight, true},
    {1030, Kind::Value, "0", 286, 204, kRightValueWidth, kTextHeight, true},
    {1031, Kind::Value, "0", 286, 217, kRightValueWidth, kTextHeight, true},
    {1034, Kind::Value, "0", 286, 231, kRightValueWidth, kTextHeight, true},
};

// The outcome line takes the progress bar's place while nothing runs (the two are never shown
// together), with room for two lines; the file's description is the status group's last line.
constexpr int kOutcomeX = 18, kOutcomeY = 137, kOutcomeWidth = 285, kOutcomeHeight = 20;
// The file line starts at y 158, just below the outcome line, which ends at 137 + 20 = 157.
constexpr int kFileX = 18, kFileY = 158, kFileWidth = 285, kFileHeight = 10;

// Where a control sits: the advanced area lies below the taller status group.
QRect ControlRect(const DialogUnits& du, const FormControl& c) {
    // For example, Program at template y 178 is placed at 178 + kFileLineUnits, while every
    // control outside the advanced area keeps its template y.
    return du.Rect(c.x, c.advanced ? c.y + ProgrammingView::kFileLineUnits : c.y, c.width,
                   c.height);
}

// In programTypes_ each radio's button id is its ProgramType's integer value, so checkedId can be
// turned straight back into a type.
constexpr std::pair<ControlId, ProgramType> kProgramTypeRadios[] = {
    {ControlId::Application, ProgramType::Application},
    {ControlId::Application2, ProgramType::Application2},
    {ControlId::SystemServices, ProgramType::SystemServices},
    {ControlId::Dsp, ProgramType::Dsp},
};

// Both texts of the Advanced button; FitTexts measures the button with each of them, so it fits
// whichever is shown.
constexpr std::string_view kShowAdvanced = "Advanced >>>";
constexpr std::string_view kHideAdvanced = "<<< Advanced";

// The default form sizes, for a form that lacks the controls that measure it.
constexpr QSize kDefaultFormSize{520, 300};
// These are pixels, not dialog units; FormLayoutSize falls back to them when one of its measuring
// controls is missing.
constexpr QSize kDefaultAdvancedFormSize{520, 460};
// 105 percent: the form is 5 % larger than the box around its measuring controls.
constexpr int kMarginPercent = 105;

// The declared type is QLabel, but the object is a FittedLabel, so the label elides and offers the
// whole text as a tooltip. The text is read as Latin-1.
QLabel* MakeLabel(const char* text, Qt::Alignment alignment, QWidget* parent) {
    // File names, versions and counters can be longer than their field: never clipped.
    auto* label = new FittedLabel(QString::fromLatin1(text), parent);
    label->setAlignment(alignment);
    return label;
}

// The keyboard mnemonics of the form, one letter each. None uses R, W or H, which the menu
// bar's Receiver, Window and Help answer to.
constexpr std::pair<int, char> kMnemonics[] = {
    {1038, 'E'}, {1002, 'V'}, {1019, 'S'}, {1035, 'G'}, {1006, 'F'}, {1005, 't'}, {1018, 'C'},
    {1040, 'n'}, {1000, 'P'}, {1001, 'a'}, {1052, 'z'}, {1054, 'b'}, {1068, 'U'}, {1063, 'M'},
    {1012, 'i'}, {1013, '2'}, {1014, 'y'}, {1015, 'D'}, {1011, 'L'}, {1020, 'o'},
};

}  // namespace

// Every '&' in the text is first doubled so that it shows as a plain '&'. Then a mnemonic '&' goes
// before the control's letter, matching exact case first and either case after. For example, 1005
// with 't' turns "Stop" into "S&top", and 1000 with 'P' turns "Program" into "&Program". An id
// with no entry, or a letter that is not in the text, leaves the text without a mnemonic.
QString WithMnemonic(int id, const QString& text) {
    QString marked = text;
    marked.replace(QLatin1Char('&'), QStringLiteral("&&"));
    for (const auto& [control, letter] : kMnemonics) {
        if (control != id) continue;
        qsizetype at = marked.indexOf(QLatin1Char(letter));
        if (at < 0) at = marked.indexOf(QLatin1Char(letter), 0, Qt::CaseInsensitive);
        if (at >= 0) marked.insert(at, QLatin1Char('&'));
        break;
    }
    return marked;
}

namespace {

void SetTextIfChanged(QLabel* label, const QString& text) {
    // Called for every packet: a label that does not change is not laid out again.
    if (label->text() != text) label->setText(text);
}

}  // namespace

// Turns the parsed filter entries into Qt's "Name (pattern pattern)" strings. An entry named
// "Binary Files (*.bin, *.imx)" with patterns *.bin and *.imx gives "Binary Files (*.bin *.imx)".
// "*.*" becomes "*" so that files without a dot are listed too.
QStringList QtFileFilters(std::string_view filter) {
    QStringList filters;
    for (const FileDialogFilterEntry& entry : ParseFileDialogFilter(filter)) {
        QString name = Text(entry.name);
        // "Binary Files (*.bin, *.imx)": the patterns in brackets are given again below, in the
        // form the dialog reads.
        if (name.endsWith(QLatin1Char(')'))) {
            const qsizetype open = name.lastIndexOf(QLatin1Char('('));
            // open > 0: a name that starts with '(' is kept whole, because cutting it there would
            // leave no name at all.
            if (open > 0) name = name.left(open).trimmed();
        }
        QStringList patterns;
        for (const std::string& pattern : entry.patterns)
            patterns << (pattern == "*.*" ? QStringLiteral("*") : Text(pattern));
        filters << name + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

namespace drop_text {

// The name is only put into the text; callers pass the bare file name, not the path.
std::string Refused(std::string_view name) {
    return "A procedure is running in this programming view, so " + std::string(name) +
           " was not opened. Let the procedure end (or press Stop), then drop the file again.";
}

std::string OfNoKnownKind(std::string_view name) {
    return "Cannot tell what kind of firmware " + std::string(name) +
           " is (it is not a .hex DSP file, and it shows neither an Application's version nor "
           "System Services), so it was not opened. Choose its program type on the form, then "
           "drop it again.";
}

}  // namespace drop_text

// Matches by substring, F0 first, so any text containing "F0" picks F0. The combo is editable, so
// typed text, "ALL" or anything else without F0 or F1 gives All.
DspSector DspSectorForText(const QString& text) {
    if (text.contains(QLatin1String("F0"))) return DspSector::F0;
    if (text.contains(QLatin1String("F1"))) return DspSector::F1;
    return DspSector::All;
}

// The sector text and the status are set before BuildForm, which puts them into the combo and the
// status label. The engine's commands get the shared sector, so this view erases what its combo
// shows.
ProgrammingView::ProgrammingView(QuillonApp& app, TimerService& timers, FrameHost& frame,
                                 DesktopPrompt& prompt, QWidget* parent)
    : QWidget(parent),
      app_(app),
      prompt_(prompt),
      frame_(frame),
      host_(app, timers, frame, *this, /*tickFromFrame=*/false) {
    status_ = Text(view_text::kNoFileSelected);
    sectorText_ = SectorText(ProgramWideDspSector());
    host_.Commands().SetDspEraseSector(ProgramWideDspSector());
    // A port known by a stable name keeps its loader form from session to session; a device
    // given by its path (a simulator's new pseudo-terminal) does not.
    if (app_.Selected().kind != PortSelection::Kind::Device)
        host_.UseRememberedLoaderForm(app_.SelectedPortName());
    // A new view starts with the program type chosen last.
    host_.Engine().Settings().programType = app_.CurrentProgramType();
    BuildForm();
    // The procedure buttons follow the link.
    frame_.AddLinkLost(this, [this] { UpdateControls(); });
    // statusBeforeNoLink_ is saved by OnEraseAll when it puts up the no-link text, so a link that
    // opens again puts the earlier status back.
    frame_.AddLinkOpened(this, [this] {
        // The word that there is no link gives way to what the status said before it.
        if (status_ == Text(view_text::kNotConnected)) status_ = statusBeforeNoLink_;
        UpdateControls();
    });
    // ApplyAdvancedLayout comes after UpdateControls, so the advanced area's visibility and the
    // form's size follow advancedShown_.
    UpdateControls();
    ApplyAdvancedLayout();
}

ProgrammingView::~ProgrammingView() {
    frame_.RemoveLinkLost(this);
}

// Positions come from the application font through DialogUnits, and every form scales with it. The
// form is a plain widget inside a scroll area, so a frame smaller than the form scrolls instead of
// squeezing the controls.
void ProgrammingView::BuildForm() {
    const DialogUnits du(QApplication::font());
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The scroll area keeps form_ at its own size rather than stretching it to the viewport;
    // ApplyAdvancedLayout fixes that size later.
    scroll_->setWidgetResizable(false);
    // Tab goes from control to control; the area scrolls to the one with the keyboard.
    scroll_->setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);
    form_ = new QWidget;
    // This starting size is replaced by setFixedSize in ApplyAdvancedLayout and OnInitialUpdate.
    form_->resize(du.X(kFormWidthUnits), du.Y(kFormHeightUnits));
    programTypes_ = new QButtonGroup(this);

    // Siblings made later are drawn above earlier ones, so the group boxes, which come first in
    // kForm, lie beneath the controls on them.
    for (const FormControl& control : kForm) {
        QWidget* widget = nullptr;
        const QString text = QString::fromLatin1(control.text);
        switch (control.kind) {
            case Kind::Button:
                widget = new QPushButton(WithMnemonic(control.id, text), form_);
                break;
            case Kind::Radio:
                widget = new QRadioButton(WithMnemonic(control.id, text), form_);
                break;
            case Kind::Check:
                widget = new QCheckBox(WithMnemonic(control.id, text), form_);
                break;
            case Kind::Group:
                widget = new QGroupBox(text, form_);
                break;
            case Kind::Text:
            case Kind::Value:
                widget = MakeLabel(control.text, Qt::AlignLeft | Qt::AlignVCenter, form_);
                break;
            case Kind::CentredText:
                widget = MakeLabel(control.text, Qt::AlignCenter, form_);
                break;
            case Kind::Progress: {
                auto* bar = new QProgressBar(form_);
                bar->setRange(0, 100);
                bar->setValue(0);
                bar->setTextVisible(false);
                widget = progress_ = bar;
                break;
            }
            case Kind::Combo: {
                auto* combo = new QComboBox(form_);
                combo->setEditable(true);
                combo->setInsertPolicy(QComboBox::NoInsert);
                combo->addItems(
                    {QStringLiteral("F0"), QStringLiteral("F1"), QStringLiteral("ALL")});
                combo->setCurrentText(sectorText_);
                widget = sector_ = combo;
                break;
            }
        }
        // The numeric id becomes the object name, and controls are found by that name with
        // findChild; a kNoId group gets "-1".
        widget->setObjectName(QString::number(control.id));
        QRect at = ControlRect(du, control);
        // A drop-down's height is the box itself; the list opens below it.
        if (control.kind == Kind::Combo)
            at.setHeight(std::max(at.height(), widget->sizeHint().height()));
        widget->setGeometry(at);
        // controls_ maps each id to its widget; Control and FitTexts look controls up there.
        if (control.id != kNoId) controls_[control.id] = widget;
    }
    // StatusText is a Kind::Text entry, so it is a FittedLabel and the cast to QLabel holds.
    statusLabel_ = static_cast<QLabel*>(Control(ControlId::StatusText));
    statusLabel_->setText(status_);
    // A long status wraps onto a second line rather than being cut.
    statusLabel_->setWordWrap(true);
    // The label is made at least two text lines high, because a wrapping FittedLabel only uses as
    // many lines as its height has room for.
    statusLabel_->resize(statusLabel_->width(), std::max(statusLabel_->height(),
                                                         2 * statusLabel_->fontMetrics().height()));
    // FitTexts runs after every control exists, because it compares each control with the group
    // boxes around it.
    FitTexts(du);

    // The outcome line (icon plus wrapping text) sits in the progress bar's place. It is hidden
    // until RefreshOutcomeLine shows it.
    outcomeLine_ = new QWidget(form_);
    outcomeLine_->setObjectName(QString::fromLatin1(kOutcomeLineName));
    outcomeLine_->setGeometry(du.Rect(kOutcomeX, kOutcomeY, kOutcomeWidth, kOutcomeHeight));
    auto* outcomeLayout = new QHBoxLayout(outcomeLine_);
    outcomeLayout->setContentsMargins(0, 0, 0, 0);
    outcomeIcon_ = new QLabel(outcomeLine_);
    outcomeIcon_->setAlignment(Qt::AlignTop);
    outcomeText_ = MakeLabel("", Qt::AlignLeft | Qt::AlignTop, outcomeLine_);
    outcomeText_->setWordWrap(true);
    outcomeLayout->addWidget(outcomeIcon_);
    // Stretch 1 gives the text all the width the icon leaves.
    outcomeLayout->addWidget(outcomeText_, 1);
    outcomeLine_->hide();
    fileLine_ = MakeLabel("", Qt::AlignLeft | Qt::AlignVCenter, form_);
    fileLine_->setObjectName(QString::fromLatin1(kFileLineName));
    fileLine_->setGeometry(du.Rect(kFileX, kFileY, kFileWidth, kFileHeight));

    // All four radios join the group with their ProgramType as button id before any click handler
    // is connected.
    for (const auto& [id, type] : kProgramTypeRadios)
        programTypes_->addButton(static_cast<QRadioButton*>(Control(id)), static_cast<int>(type));
    for (const auto& [id, type] : kProgramTypeRadios) {
        auto* radio = static_cast<QRadioButton*>(Control(id));
        if (id == ControlId::Dsp) {
            // DSP has its own handler, because choosing it may also send the baud rate to the main
            // frame (OnDspClicked).
            connect(radio, &QRadioButton::clicked, this, [this] { OnDspClicked(); });
        } else {
            connect(radio, &QRadioButton::clicked, this, [this] { OnProgramTypeClicked(); });
        }
    }
    connect(static_cast<QCheckBox*>(Control(ControlId::ActivateLoader)), &QCheckBox::clicked, this,
            [this] { OnActivateLoaderClicked(); });
    connect(static_cast<QCheckBox*>(Control(ControlId::StartAfterProgramming)), &QCheckBox::clicked,
            this, [this] { OnStartAfterProgrammingClicked(); });
    // The combo is editable, so this also fires for each typed character, and every change reaches
    // the shared sector at once.
    connect(sector_, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { OnSectorTextChanged(text); });

    Connect(ControlId::SelectFile, &ProgrammingView::OnSelectFile);
    Connect(ControlId::Close, &ProgrammingView::CloseView);
    Connect(ControlId::Advanced, &ProgrammingView::OnAdvanced);
    Connect(ControlId::FlashRepair, &ProgrammingView::OnFlashRepair);
    Connect(ControlId::Stop, &ProgrammingView::OnStopClicked);
    // Each of these buttons runs its engine member through RunAction, which reads the form first
    // and afterwards updates the outcome and the controls.
    const std::pair<ControlId, void (ProcedureEngine::*)()> actions[] = {
        {ControlId::EraseAndProgram, &ProcedureEngine::OnEraseAndProgram},
        {ControlId::Program, &ProcedureEngine::OnProgram},
        {ControlId::Erase, &ProcedureEngine::OnErase},
        {ControlId::Verify, &ProcedureEngine::OnVerify},
        {ControlId::RebootApplication, &ProcedureEngine::OnRebootApplication},
        {ControlId::StartApplication, &ProcedureEngine::OnStartApplication},
        {ControlId::GetVersionNumber, &ProcedureEngine::OnGetVersionNumber},
        {ControlId::UsbProgramInApp, &ProcedureEngine::OnUsbProgramInApp},
        {ControlId::InitializeDspMode, &ProcedureEngine::OnInitializeDspMode},
    };
    for (const auto& [id, action] : actions) {
        // A copy: not every compiler lets a lambda capture a structured binding.
        connect(Button(id), &QPushButton::clicked, this,
                [this, action = action] { RunAction(action); });
    }

    // Erase All has no button: a Ctrl+A action that only answers while the keyboard focus is
    // inside this view, so each open view has its own.
    auto* eraseAll = new QAction(this);
    eraseAll->setObjectName(QStringLiteral("32775"));
    eraseAll->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    eraseAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(eraseAll, &QAction::triggered, this, [this] { OnEraseAll(); });
    addAction(eraseAll);

    // form_ is handed to the scroll area only once it is filled; the scroll area then owns it.
    scroll_->setWidget(form_);
}

// Three passes. First each fixed-text control grows to its size hint, and Select File and Advanced
// also to their other text. Then the buttons in one template column get one width. Last, each
// named group box widens to hold every control its template rectangle contains, plus a margin.
void ProgrammingView::FitTexts(const DialogUnits& du) {
    // The template's sizes were made for another font: a control whose fixed text does not fit
    // grows to the right, and the group box around it with it.
    const std::pair<ControlId, std::string_view> otherTexts[] = {
        {ControlId::SelectFile, view_text::kUnloadFile},
        {ControlId::Advanced, kHideAdvanced},
    };
    for (const FormControl& control : kForm) {
        // The status label is skipped, since its text changes and it wraps and elides, as are the
        // unnamed group and, below, every kind whose width the template sets.
        if (control.id == kNoId || control.id == static_cast<int>(ControlId::StatusText)) continue;
        if (control.kind != Kind::Button && control.kind != Kind::Radio &&
            control.kind != Kind::Check && control.kind != Kind::Text)
            continue;
        QWidget* widget = controls_.at(control.id);
        int width = widget->sizeHint().width();
        for (const auto& [id, other] : otherTexts) {
            if (static_cast<int>(id) != control.id) continue;
            auto* button = static_cast<QAbstractButton*>(widget);
            const QString text = button->text();
            // The button is measured with the other text it can show, and its present text is put
            // back, so it fits both without changing what is on screen.
            button->setText(WithMnemonic(control.id, Text(other)));
            width = std::max(width, button->sizeHint().width());
            button->setText(text);
        }
        // Controls only ever grow here; a text shorter than its template width keeps the template
        // width.
        if (width > widget->width()) widget->resize(width, widget->height());
    }
    // Buttons stacked in one column keep one width.
    for (const FormControl& control : kForm) {
        if (control.kind != Kind::Button) continue;
        int width = 0;
        // Same template x means same column; Erase and Program (103) and Start Application (104),
        // both at x 7, become as wide as the wider of the two after the first pass.
        for (const FormControl& other : kForm)
            if (other.kind == Kind::Button && other.x == control.x)
                width = std::max(width, controls_.at(other.id)->width());
        QWidget* widget = controls_.at(control.id);
        widget->resize(width, widget->height());
    }
    for (const FormControl& group : kForm) {
        if (group.kind != Kind::Group || group.id == kNoId) continue;
        QWidget* box = controls_.at(group.id);
        // Containment is tested on template rectangles, not present geometry, so a control that
        // has grown past its box still counts as inside it.
        const QRect inside = ControlRect(du, group);
        const int innerMargin = du.X(kGroupInnerMarginUnits);
        int right = box->geometry().right();
        for (const FormControl& control : kForm) {
            if (control.kind == Kind::Group || control.id == kNoId) continue;
            if (!inside.contains(ControlRect(du, control))) continue;
            right = std::max(right, controls_.at(control.id)->geometry().right() + innerMargin);
        }
        // QRect::right is inclusive, hence the + 1: a box from x 10 to right 109 is 100 px wide.
        // Boxes only grow, because right starts at the box's own edge.
        box->resize(right - box->x() + 1, box->height());
    }
}

QPushButton* ProgrammingView::Button(ControlId id) const {
    return static_cast<QPushButton*>(Control(id));
}

// The member-function pointer is captured by value and called on this view at each click.
void ProgrammingView::Connect(ControlId id, void (ProgrammingView::*handler)()) {
    connect(Button(id), &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
}

// ---- data exchange ----

ProgramType ProgrammingView::CheckedProgramType() const {
    // checkedId is -1 when no radio is checked; that and any value past Dsp give
    // ProgramType::None.
    const int id = programTypes_->checkedId();
    return id >= 0 && id <= static_cast<int>(ProgramType::Dsp) ? static_cast<ProgramType>(id)
                                                               : ProgramType::None;
}

// A type with no radio, such as None, clears all four. The loop needs exclusion off, or the group
// would keep one checked.
void ProgrammingView::CheckProgramType(ProgramType type) {
    if (QAbstractButton* radio = programTypes_->button(static_cast<int>(type))) {
        radio->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked; none is checked only with exclusion off.
    programTypes_->setExclusive(false);
    for (QAbstractButton* radio : programTypes_->buttons()) radio->setChecked(false);
    programTypes_->setExclusive(true);
}

// The sector goes through OnSectorTextChanged, so the shared sector and the engine's commands
// follow the combo too.
void ProgrammingView::ReadForm() {
    ProcedureSettings& settings = host_.Engine().Settings();
    settings.programType = CheckedProgramType();
    settings.activateLoader =
        static_cast<QCheckBox*>(Control(ControlId::ActivateLoader))->isChecked();
    settings.startAfterProgramming =
        static_cast<QCheckBox*>(Control(ControlId::StartAfterProgramming))->isChecked();
    OnSectorTextChanged(sector_->currentText());
}

// The combo is only set when its text differs, which avoids a currentTextChanged round trip for
// nothing.
void ProgrammingView::WriteForm() {
    RefreshStatus();
    if (sector_->currentText() != sectorText_) sector_->setCurrentText(sectorText_);
}

// Only the fields that the state carries are applied. A checked state is not applied to the
// program-type radios, because UpdateControls checks those together through CheckProgramType.
// Status and version texts go through their own setters; other buttons get their mnemonic again.
void ProgrammingView::ApplyControl(ControlId id, const ControlState& state) {
    QWidget* widget = Control(id);
    if (state.enabled) widget->setEnabled(*state.enabled);
    if (state.visible) widget->setVisible(*state.visible);
    if (state.checked && !programTypes_->buttons().contains(widget)) {
        static_cast<QAbstractButton*>(widget)->setChecked(*state.checked);
    }
    if (state.text) {
        if (id == ControlId::StatusText) {
            SetStatusText(*state.text);
        } else if (id == ControlId::VersionLabel) {
            SetVersionLabel(*state.text);
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            button->setText(WithMnemonic(static_cast<int>(id), Text(*state.text)));
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            SetTextIfChanged(label, Text(*state.text));
        }
    }
}

// Busy covers a procedure in any state but Idle, and also waits and a running repair script, which
// an Idle engine does not show.
bool ProgrammingView::Busy() {
    const ProcedureEngine& engine = host_.Engine();
    return engine.State() != ProcedureState::Idle || Waiting();
}

bool ProgrammingView::Waiting() {
    const ProcedureEngine& engine = host_.Engine();
    // The flash-repair script runs on timers: nothing may be sent between its characters.
    return engine.Waiting() || engine.AwaitingFinalReply() || repairRunning_;
}

// True when nothing runs or the person agreed to stop; the question defaults to No. The repair
// script is stopped first, and the engine's Stop is sent only if something is still running after
// that.
bool ProgrammingView::MayStop() {
    if (!Busy()) return true;
    if (!prompt_.AskYesNoDefaultNo(view_text::kStopRunningQuestion, {})) return false;
    if (repairRunning_) StopRepair({});
    if (Busy()) RunAction(&ProcedureEngine::OnStop);
    return true;
}

// Returns the text of the outcome of the run it stopped, or an empty string when nothing was
// running. stoppedBy_ is set while stopping, so the outcome can name what stopped the run, and
// cleared afterwards.
std::string ProgrammingView::StopForSessionEnd(std::string_view stoppedBy) {
    if (!Busy()) return {};
    stoppedBy_ = stoppedBy;
    if (repairRunning_) StopRepair(stoppedBy);
    if (Busy()) RunAction(&ProcedureEngine::OnStop);
    stoppedBy_.clear();
    return outcome_ ? outcome_->text : std::string();
}

// repairStopping_ is true only while StopRepairScript runs, so an end callback reached inside this
// call reports the script as stopped rather than failed.
void ProgrammingView::StopRepair(std::string_view stoppedBy) {
    stoppedBy_ = stoppedBy;
    repairStopping_ = true;
    // The script's end (its callback) writes the status and the outcome.
    app_.StopRepairScript();
    repairStopping_ = false;
    stoppedBy_.clear();
}

void ProgrammingView::OnStopClicked() {
    // Stop means stopped for the script too: the rest of it is not sent.
    if (repairRunning_) {
        StopRepair({});
        return;
    }
    RunAction(&ProcedureEngine::OnStop);
}

// Gathers the engine, settings, link, image and repair state into ControlsInput, and
// ComputeControls decides each control's state. The program type is also stored app-wide, so a
// view opened later starts with it. If several radios report checked, the last one in the list
// wins.
void ProgrammingView::UpdateControls() {
    const ProcedureEngine& engine = host_.Engine();
    const ProcedureSettings& settings = host_.Engine().Settings();
    ControlsInput in;
    in.imageLoaded = host_.Session().Image().IsLoaded();
    in.programType = settings.programType;
    in.state = engine.State();
    in.waiting = Waiting();
    in.linkOpen = app_.IsConnected();
    in.repairRunning = repairRunning_;
    in.activateLoader = settings.activateLoader;
    in.startAfterProgramming = settings.startAfterProgramming;
    in.portLabel = app_.PortLabel();
    const ControlsState controls = ComputeControls(in);
    app_.SetCurrentProgramType(settings.programType);

    ProgramType checked = ProgramType::None;
    for (const auto& [id, state] : controls.controls) {
        ApplyControl(id, state);
        for (const auto& [radioId, type] : kProgramTypeRadios)
            if (id == radioId && state.checked.value_or(false)) checked = type;
    }
    // Applied after the loop, with None when no radio was reported checked, which clears all four.
    CheckProgramType(checked);
    if (controls.documentTitle) SetTitle(Text(*controls.documentTitle));
    // With no image loaded the file line's description is dropped, and RefreshOutcomeLine below
    // empties the line.
    if (!in.imageLoaded) fileFacts_.clear();
    WriteForm();
    RefreshOutcomeLine();
}

// With no outcome and no link, the no-link text is shown in the Stopped tone. Text is bold for
// every tone but Stopped; a Stopped outcome from a real run is still bold, but the no-link notice
// is not.
void ProgrammingView::RefreshOutcomeLine() {
    // While something runs the progress bar has the place; afterwards the outcome, or why the
    // buttons are off.
    std::optional<OutcomeLine> shown = outcome_;
    if (!shown && !app_.IsConnected())
        shown = OutcomeLine{OutcomeLine::Tone::Stopped, std::string(view_text::kNotConnected)};
    // Shown only while nothing is busy, so it never shares the place with the progress bar.
    const bool show = shown.has_value() && !Busy();
    if (show) {
        // These starting values are for Failed, the case that changes nothing below.
        QStyle::StandardPixmap icon = QStyle::SP_MessageBoxCritical;
        QColor colour(0xb0, 0x1c, 0x1c);
        switch (shown->tone) {
            case OutcomeLine::Tone::Done:
                icon = QStyle::SP_DialogApplyButton;
                colour = QColor(0x1a, 0x6e, 0x2e);
                break;
            case OutcomeLine::Tone::Warning:
                icon = QStyle::SP_MessageBoxWarning;
                colour = QColor(0x8a, 0x5a, 0x00);
                break;
            case OutcomeLine::Tone::Stopped:
                icon = QStyle::SP_MessageBoxInformation;
                colour = palette().color(QPalette::WindowText);
                break;
            case OutcomeLine::Tone::Failed:
                break;
        }
        // The icon is one text line high, so it lines up with the first line of the text.
        const int side = outcomeText_->fontMetrics().height();
        outcomeIcon_->setPixmap(style()->standardIcon(icon).pixmap(side, side));
        QPalette p = outcomeText_->palette();
        p.setColor(QPalette::WindowText, colour);
        outcomeText_->setPalette(p);
        QFont bold = outcomeText_->font();
        bold.setBold(shown->tone != OutcomeLine::Tone::Stopped || outcome_.has_value());
        outcomeText_->setFont(bold);
        SetTextIfChanged(outcomeText_, Text(shown->text));
        outcomeText_->setToolTip(outcomeText_->text());
    }
    outcomeLine_->setVisible(show);
    // A long description is cut with "..." and given whole in the tooltip.
    const QString facts =
        fileLine_->fontMetrics().elidedText(fileFacts_, Qt::ElideMiddle, fileLine_->width());
    SetTextIfChanged(fileLine_, facts);
    fileLine_->setToolTip(facts == fileFacts_ ? QString() : fileFacts_);
}

// A non-empty waiting hint from WaitingHint replaces status_ on screen, cut to kMaxStatusChars.
// status_ itself stays, and comes back once the hint is empty.
void ProgrammingView::RefreshStatus() {
    const ProcedureEngine& engine = host_.Engine();
    WaitInput wait;
    wait.state = engine.State();
    wait.phase = engine.Progress().phase;
    wait.programType = host_.Engine().Settings().programType;
    wait.secondsWaiting = engine.SecondsWaiting();
    wait.replyLimitSeconds = engine.ReplyLimitSeconds();
    wait.eraseLimitSeconds = engine.EraseLimitSeconds();
    const std::string hint = WaitingHint(wait);
    SetTextIfChanged(statusLabel_, hint.empty() ? status_ : Text(hint).left(kMaxStatusChars));
}

// Forgets the last run's outcome and the frame's error report, so a new run starts from a blank
// outcome line.
void ProgrammingView::ClearLastRun() {
    outcome_.reset();
    frame_.Core().ClearErrorReport();
}

// A load that did not succeed leaves the description empty, so the file line is cleared.
void ProgrammingView::SetFileFacts(const LoadResult& result) {
    fileFacts_.clear();
    if (result.Loaded()) {
        fileFacts_ = QStringLiteral("File: ") +
                     Text(DescribeImage(host_.Session().Image(), result.type).text);
    }
    RefreshOutcomeLine();
}

// ---- what the engine shows ----

void ProgrammingView::ShowMessage(std::string_view text, std::string_view caption,
                                  PromptIcon icon) {
    prompt_.ShowMessage(text, caption, icon);
}

bool ProgrammingView::AskYesNo(std::string_view text, std::string_view caption, PromptIcon icon) {
    return prompt_.AskYesNo(text, caption, icon);
}

YesNoCancel ProgrammingView::AskYesNoCancel(std::string_view text, std::string_view caption) {
    return prompt_.AskYesNoCancel(text, caption);
}

// Cut to kMaxStatusChars UTF-16 units. If the last unit kept would be a high surrogate, one fewer
// is kept: with a limit of 10 and an emoji in units 9 and 10, 9 are kept.
void ProgrammingView::SetStatusText(std::string_view text) {
    QString shown = Text(text);
    if (shown.size() > kMaxStatusChars) {
        qsizetype keep = kMaxStatusChars;
        // Never half a character.
        if (shown.at(keep - 1).isHighSurrogate()) --keep;
        shown.truncate(keep);
    }
    status_ = shown;
    RefreshStatus();
}

void ProgrammingView::SetVersionLabel(std::string_view text) {
    SetTextIfChanged(static_cast<QLabel*>(Control(ControlId::VersionLabel)), Text(text));
}

// Values outside 0..100 are clamped: 120 shows 100, and -5 shows 0.
void ProgrammingView::SetProgress(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (progress_->value() != percent) progress_->setValue(percent);
}

// Puts the app's communication counters into the value labels; a label whose number did not change
// is not touched.
void ProgrammingView::ShowStatistics() {
    const CommStats& s = app_.Stats();
    // Until a reply has been timed the minimum holds its restart value, which is no time at all:
    // it reads 0 like the other fields then, not 9999 beside a maximum of 0.
    const bool nothingTimed =
        s.minResponseTime == CommStats::kMinimumAfterReset && s.maxResponseTime == 0;
    const std::pair<ControlId, uint32_t> fields[] = {
        {ControlId::UnknownBytesValue, s.unknownBytes},
        {ControlId::MinValue, nothingTimed ? 0 : s.minResponseTime},
        {ControlId::ResponseTimeValue, s.responseTime},
        {ControlId::MsgsResentValue, s.messagesResent},
        {ControlId::MaxValue, s.maxResponseTime},
        {ControlId::MsgsSentValue, s.messagesSent},
        {ControlId::MsgsRecvdValue, s.messagesReceived},
        {ControlId::ErrorsValue, s.errors},
    };
    for (const auto& [id, value] : fields)
        SetTextIfChanged(static_cast<QLabel*>(Control(id)), QString::number(value));
}

// procedureEnds_ counts every end, so RunAction can tell whether a run ended during the action
// call. flashReached_ tells DescribeOutcome whether the run got as far as changing flash.
void ProgrammingView::ProcedureEnded(const ProcedureResult& result) {
    lastResult_ = result;
    ++procedureEnds_;
    outcome_ =
        DescribeOutcome(result, host_.Engine().Settings().programType, stoppedBy_, flashReached_);
    RefreshOutcomeLine();
    if (endedHandler_) endedHandler_(result);
}

// flashReached_ becomes true at the first Erase, Program or DspFinal phase, and RunAction clears
// it before a run may start.
void ProgrammingView::ProgressChanged(const ProgressInfo& progress) {
    lastProgress_ = progress;
    if (progress.phase == Phase::Erase || progress.phase == Phase::Program ||
        progress.phase == Phase::DspFinal)
        flashReached_ = true;
    RefreshStatus();  // a reply ends the no-reply hint
}

void ProgrammingView::SetTitleForFile(std::string_view path) {
    SetTitle(Text(ProgramViewTitle(app_.PortLabel(), path)));
}

// Sets the widget's own title and passes it to titleSink_ when one is set.
void ProgrammingView::SetTitle(const QString& title) {
    setWindowTitle(title);
    if (titleSink_) titleSink_(title);
}

// ---- layout ----

QSize ProgrammingView::FormLayoutSize(bool advanced) const {
    // find returns nullptr for a missing id, where controls_.at would throw, so a form without
    // these controls falls back to the default sizes.
    const auto find = [this](ControlId id) -> QWidget* {
        const auto it = controls_.find(static_cast<int>(id));
        return it == controls_.end() ? nullptr : it->second;
    };
    QWidget* selectFile = find(ControlId::SelectFile);
    QWidget* eraseAndProgram = find(ControlId::EraseAndProgram);
    QWidget* group = find(advanced ? ControlId::AdvancedGroup : ControlId::StatusGroup);
    if (selectFile == nullptr || eraseAndProgram == nullptr || group == nullptr)
        return advanced ? kDefaultAdvancedFormSize : kDefaultFormSize;
    // The box around Select File, Erase and Program and the last group, taken 5 % larger, but at
    // least wide enough to mirror the left and top margins. With left 10 and width 500 (right
    // 509), 525 beats 509 + 1 + 10 = 520; with width 100, 105 loses to 120.
    const QRect all =
        selectFile->geometry().united(eraseAndProgram->geometry()).united(group->geometry());
    // The 5 % margin; but the right and bottom edges keep at least the room the left and top
    // ones have, or the last group box would touch the frame.
    return {std::max(all.width() * kMarginPercent / 100, all.right() + 1 + all.left()),
            std::max(all.height() * kMarginPercent / 100, all.bottom() + 1 + all.top())};
}

// Shows or hides the whole advanced area together, puts the matching text on the Advanced button,
// fixes the form's size and then fits the frame to it.
void ProgrammingView::ApplyAdvancedLayout() {
    const ControlId area[] = {
        ControlId::AdvancedGroup,
        ControlId::StatisticsGroup,
        ControlId::MsgsSentLabel,
        ControlId::MsgsRecvdLabel,
        ControlId::MsgsResentLabel,
        ControlId::UnknownBytesLabel,
        ControlId::ResponseTimeLabel,
        ControlId::MaxLabel,
        ControlId::MinLabel,
        ControlId::ErrorsLabel,
        ControlId::MsgsSentValue,
        ControlId::MsgsRecvdValue,
        ControlId::MsgsResentValue,
        ControlId::UnknownBytesValue,
        ControlId::ResponseTimeValue,
        ControlId::MaxValue,
        ControlId::MinValue,
        ControlId::ErrorsValue,
        ControlId::Program,
        ControlId::UsbProgramInApp,
        ControlId::FlashRepair,
        ControlId::Erase,
        ControlId::InitializeDspMode,
        ControlId::RebootApplication,
        ControlId::DspEraseSectorLabel,
        ControlId::DspEraseSector,
    };
    for (ControlId id : area) Control(id)->setVisible(advancedShown_);
    Button(ControlId::Advanced)
        ->setText(WithMnemonic(static_cast<int>(ControlId::Advanced),
                               Text(advancedShown_ ? kHideAdvanced : kShowAdvanced)));
    // A fixed size, so the scroll area shows scroll bars when the frame is smaller; sizeHint
    // reports this size.
    form_->setFixedSize(FormLayoutSize(advancedShown_));
    FitFrameToForm();
}

// Before BuildForm has made form_, the hint is QWidget's own.
QSize ProgrammingView::sizeHint() const {
    return form_ != nullptr ? form_->size() : QWidget::sizeHint();
}

// Resizes the nearest QMdiSubWindow around the view to its size hint, bounded by the MDI viewport,
// and moves it back inside. With room 800x600, size 520x460 and x 500, x becomes clamp(500, 0,
// 280) = 280. A top-level view resizes itself instead.
void ProgrammingView::FitFrameToForm() {
    // updateGeometry comes first, so the frame's sizeHint takes the new form size into account.
    updateGeometry();
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* frame = qobject_cast<QMdiSubWindow*>(w)) {
            // A maximised frame keeps the area's size, a minimised one its icon.
            if (frame->isMaximized() || frame->isMinimized()) return;
            QSize size = frame->sizeHint();
            // Never beyond the area: a form larger than that scrolls inside its frame.
            if (QMdiArea* area = frame->mdiArea()) {
                const QSize room = area->viewport()->size();
                size = size.boundedTo(room);
                frame->resize(size);
                frame->move(std::clamp(frame->x(), 0, std::max(0, room.width() - size.width())),
                            std::clamp(frame->y(), 0, std::max(0, room.height() - size.height())));
                return;
            }
            frame->resize(size);
            return;
        }
    }
    if (isWindow()) resize(sizeHint());
}

void ProgrammingView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first show runs OnInitialUpdate once; later shows only do QWidget's own handling.
    if (!initialUpdateDone_) OnInitialUpdate();
}

// Lays the form out at its non-advanced size, loads a file given on the command line with its type
// left to detection, updates the controls and the advanced layout, and then moves the keyboard to
// the next step.
void ProgrammingView::OnInitialUpdate() {
    if (initialUpdateDone_) return;
    initialUpdateDone_ = true;
    WriteForm();
    form_->setFixedSize(FormLayoutSize(false));
    FitFrameToForm();
    const CommandLineInfo& commandLine = app_.CommandLine();
    if (commandLine.commandLineFileGiven) {
        // Detects the type, says so when it cannot, and loads as after the file dialog.
        SetFileFacts(
            host_.Session().LoadFile(commandLine.commandLineFile, ProgramType::None, *this));
    }
    UpdateControls();
    ApplyAdvancedLayout();
    // The keyboard starts at the next step: the program type, the file, or the procedure.
    QWidget* next = CheckedProgramType() == ProgramType::None ? Control(ControlId::Application)
                    : !host_.Session().Image().IsLoaded()     ? Control(ControlId::SelectFile)
                                                              : Control(ControlId::EraseAndProgram);
    // Focus is only set on an enabled control, since a disabled one would not take it.
    if (next->isEnabled()) next->setFocus(Qt::OtherFocusReason);
}

// ---- handlers ----

void ProgrammingView::RunAction(void (ProcedureEngine::*action)()) {
    // Every action reads the form first, so a procedure uses what the form shows; and the form
    // shows what the action started (a transfer or a fixed wait that begins locks the form).
    ReadForm();
    // The busy state and the end count are taken before the action, so what it did can be told
    // apart afterwards.
    const bool wasBusy = Busy();
    const uint64_t ends = procedureEnds_;
    if (!wasBusy) flashReached_ = false;  // the phases of the run that may start now tell
    (host_.Engine().*action)();
    // A procedure that started (or ended at once, refused) is the run the form now speaks of.
    const bool ended = procedureEnds_ != ends;
    // A run that started, or ended at once, clears the frame's error report. The outcome is reset
    // only for a run that started, because one that ended at once has just set outcome_ in
    // ProcedureEnded.
    if (!wasBusy && (Busy() || ended)) {
        frame_.Core().ClearErrorReport();
        if (!ended) outcome_.reset();
    }
    UpdateControls();
}

// The status is refreshed after each tick, so a waiting hint's seconds count goes up on screen.
void ProgrammingView::OnTimerTick() {
    host_.Tick();
    RefreshStatus();
}

// Only reached through the Ctrl+A action, which no button state blocks.
void ProgrammingView::OnEraseAll() {
    // The shortcut works while the buttons are off: without a link nothing would be sent.
    if (!app_.IsConnected() && !Busy()) {
        // The status is saved only when it is not already the no-link text, so pressing Ctrl+A
        // twice does not lose what the link-opened handler puts back.
        if (status_ != Text(view_text::kNotConnected)) statusBeforeNoLink_ = status_;
        SetStatusText(view_text::kNotConnected);
        return;
    }
    RunAction(&ProcedureEngine::OnEraseAll);
}

// The button toggles. With a file loaded it unloads it and clears the program type. Otherwise it
// opens the file dialog in the last folder, with filters for the chosen type. A cancelled dialog
// (empty path) changes nothing; the chosen folder is saved before the load, whatever its result.
void ProgrammingView::OnSelectFile() {
    FirmwareImage& image = host_.Session().Image();
    if (image.IsLoaded()) {
        image.Unload();
        host_.Engine().Settings().programType = ProgramType::None;
        UpdateControls();
        return;
    }
    ReadForm();
    const FileDialogChoice choice = FileDialogChoiceFor(host_.Engine().Settings().programType);
    FileDialogRequest request;
    request.folder = QString::fromStdString(LoadLastFolder(app_.Store()));
    request.initialName = Text(choice.initialName);
    request.filters = QtFileFilters(choice.filter);
    request.defaultSuffix = Text(kFileDialogDefaultExtension);
    const QString path = prompt_.ChooseFileToOpen(this, request);
    if (path.isEmpty()) return;
    SaveLastFolder(app_.Store(), FolderOf(path));
    SetFileFacts(
        host_.Session().LoadFile(LocalPath(path), host_.Engine().Settings().programType, *this));
    UpdateControls();
}

// Opens a dropped file; refused while anything is busy. For example, a file detected as
// Application, with Application 2 chosen on the form, is loaded as Application 2; an undetected
// file with DSP chosen is loaded as DSP; undetected with no type chosen is refused with a message.
// Returns true only when the file was loaded.
bool ProgrammingView::OpenFile(const QString& path) {
    if (Busy()) {
        prompt_.ShowMessage(drop_text::Refused(QFileInfo(path).fileName().toStdString()), {},
                            PromptIcon::Warning);
        return false;
    }
    ReadForm();
    const ProgramType chosen = host_.Engine().Settings().programType;
    ProgramType type = DetectFileType(LocalPath(path));
    // The file tells Application from System Services and DSP; the form tells which Application.
    if (type == ProgramType::Application && chosen == ProgramType::Application2) type = chosen;
    if (type == ProgramType::None) type = chosen;
    if (type == ProgramType::None) {
        prompt_.ShowMessage(drop_text::OfNoKnownKind(QFileInfo(path).fileName().toStdString()), {},
                            PromptIcon::Warning);
        return false;
    }
    // A file that cannot be opened changes nothing: the loaded one stays, with its type.
    const LoadResult result = host_.Session().LoadFile(LocalPath(path), type, *this);
    // A file that was opened saves its folder and updates the description, even if it was not
    // loaded, in which case the description is cleared.
    if (result.Opened()) {
        SaveLastFolder(app_.Store(), FolderOf(path));
        SetFileFacts(result);
    } else {
        // The settings keep the type the form had before the drop.
        host_.Engine().Settings().programType = chosen;
    }
    UpdateControls();
    return result.Loaded();
}

void ProgrammingView::OnProgramTypeClicked() {
    ReadForm();
    UpdateControls();
}

// DSP over a serial link (not USB) tells the main frame the selected baud rate, because the
// receiver's application serves the DSP at that rate.
void ProgrammingView::OnDspClicked() {
    ReadForm();
    // The DSP is served by the receiver's application, which runs at the configured rate.
    if (host_.Engine().Settings().programType == ProgramType::Dsp && !app_.IsUsbSelected())
        host_.SendBaudChangedToMainFrame(static_cast<uint32_t>(app_.SelectedBaud()));
    UpdateControls();
}

// Goes straight to the engine with the box's new state, rather than through ReadForm.
void ProgrammingView::OnActivateLoaderClicked() {
    host_.Engine().OnActivateLoaderChanged(
        static_cast<QCheckBox*>(Control(ControlId::ActivateLoader))->isChecked());
}

// The settings take the new state of the box now, not only at the next action.
void ProgrammingView::OnStartAfterProgrammingClicked() {
    ReadForm();
}

// Writes the shared sector, so views opened later start with it, and this view's commands take it
// at once.
void ProgrammingView::OnSectorTextChanged(const QString& text) {
    sectorText_ = text;
    ProgramWideDspSector() = DspSectorForText(text);
    host_.Commands().SetDspEraseSector(ProgramWideDspSector());
}

void ProgrammingView::OnAdvanced() {
    advancedShown_ = !advancedShown_;
    // Showing the area also resizes the form and its frame, because the advanced form is taller.
    ApplyAdvancedLayout();
}

// A second press while the script runs is ignored. The callbacks hold a QPointer, so they do
// nothing once the view is gone. Progress is sent and total * 100 / total, in whole percent: 37 of
// 150 characters shows 24.
void ProgrammingView::OnFlashRepair() {
    if (repairRunning_) return;
    repairRunning_ = true;
    ClearLastRun();
    SetProgress(0);
    UpdateControls();
    SetStatusText(Format(view_text::kRepairProgress.data(), 0));
    QPointer<ProgrammingView> self(this);
    app_.TransmitRepairScript(
        [self](bool sent) {
            // A QPointer becomes null when the view is deleted, so a script that ends after its
            // view has closed touches nothing.
            if (self == nullptr) return;
            self->repairRunning_ = false;
            const bool stopped = self->repairStopping_;
            self->repairStopping_ = false;
            // The outcome is built from how many characters went out against the script's full
            // length, and from whether the end came by a stop.
            self->outcome_ = DescribeRepairEnd(sent, stopped, self->app_.RepairCharactersSent(),
                                               FlashRepairScript().size(), self->stoppedBy_);
            // After the refresh, which gives a form without a file its own status.
            self->UpdateControls();
            self->SetStatusText(sent      ? view_text::kRepairSent
                                : stopped ? view_text::kRepairStopped
                                          : view_text::kRepairFailed);
        },
        [self](size_t sent, size_t total) {
            // A total of 0 would divide by zero, so it shows no progress.
            if (self == nullptr || total == 0) return;
            const int percent = static_cast<int>(sent * 100 / total);
            self->SetProgress(percent);
            self->SetStatusText(Format(view_text::kRepairProgress.data(), percent));
        });
}

// Closes the MDI frame that holds the view, so the frame goes too; a view without one closes
// itself.
void ProgrammingView::CloseView() {
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (auto* frame = qobject_cast<QMdiSubWindow*>(w)) {
            frame->close();
            return;
        }
    }
    close();
}

}  // namespace quillon
