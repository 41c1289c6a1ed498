#include "desktop/open_receiver_dialog.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QValidator>
#include <algorithm>
#include <filesystem>
#include <string>

#include "app/port_selection.h"
#include "app/quillon_app.h"
#include "desktop/buddy_group_box.h"
#include "platform/parse_number.h"
#include "views/dialog_units.h"

namespace quillon {
namespace {

// Refuses keystrokes that would make the text longer than the limit, but lets a longer name
// from the list stand, and be shortened.
class TypingLimit final : public QValidator {
  public:
    TypingLimit(int limit, QComboBox* combo) : QValidator(combo), limit_(limit), combo_(combo) {
        connect(combo->lineEdit(), &QLineEdit::textChanged, this,
                [this](const QString& text) { current_ = text.size(); });
    }
    State validate(QString& input, int&) const override {
        if (input.size() <= limit_ || input.size() <= current_) return Acceptable;
        return combo_->findText(input, Qt::MatchFixedString | Qt::MatchCaseSensitive) >= 0
                   ? Acceptable
                   : Invalid;
    }

  private:
    int limit_;
    QComboBox* combo_;
    qsizetype current_ = 0;
};

// A drop-down combo box whose edit field takes any text. The template's height includes the
// dropped list, which the style draws as a popup of that many items.
QComboBox* EditableCombo(const char* id, const DialogUnits& units, int x, int y, int width,
                         int height, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::fromLatin1(id));
    combo->setEditable(true);
    // Typed text is what the person means: no completing from the list, no adding to it.
    combo->setCompleter(nullptr);
    combo->setInsertPolicy(QComboBox::NoInsert);
    const QRect rect = units.Rect(x, y, width, height);
    const int fieldHeight = combo->sizeHint().height();
    combo->setGeometry(rect.x(), rect.y(), rect.width(), fieldHeight);
    const int itemHeight = std::max(1, combo->fontMetrics().height());
    combo->setMaxVisibleItems(std::max(1, (rect.height() - fieldHeight) / itemHeight));
    return combo;
}

// The template was measured for another font: a text that needs more room than that gets it,
// to the right.
void FitText(QWidget* control) {
    const int needed = control->minimumSizeHint().width();
    if (needed > control->width()) control->resize(needed, control->height());
}

BuddyGroupBox* GroupBox(const char* title, const QRect& rect, QWidget* parent) {
    auto* box = new BuddyGroupBox(QString::fromLatin1(title), parent);
    box->setObjectName(QStringLiteral("-1"));
    box->setGeometry(rect);
    FitText(box);
    return box;
}

bool IsComNumber(int number) {
    return number >= 1 && number <= PortSelection::kHighestCom;
}

}  // namespace

OpenReceiverDialog::OpenReceiverDialog(QuillonApp& app, QWidget* parent)
    : QDialog(parent), app_(app) {
    setWindowTitle(QString::fromLatin1(kCaption));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);
    const DialogUnits units(font());
    setFixedSize(units.X(247), units.Y(137));

    // Created in template order, which is the tab order; each control lies on top of the group
    // box created before it.
    ok_ = new QPushButton(QStringLiteral("&OK"), this);
    ok_->setObjectName(QStringLiteral("1"));
    ok_->setGeometry(units.Rect(190, 7, 50, 14));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &OpenReceiverDialog::accept);

    cancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel_->setObjectName(QStringLiteral("2"));
    cancel_->setGeometry(units.Rect(190, 24, 50, 14));
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    BuddyGroupBox* portBox = GroupBox("Comm &Port", units.Rect(7, 7, 154, 114), this);
    port_ = EditableCombo("1007", units, 15, 19, 144, 56, this);
    port_->setValidator(new TypingLimit(kMaxPortText, port_));
    portBox->SetBuddy(port_);

    // Shown, unlike the template's: a rate field without its name says nothing.
    baudLabel_ = new QLabel(QStringLiteral("&Baud Rate :"), this);
    baudLabel_->setObjectName(QStringLiteral("-1"));
    baudLabel_->setGeometry(units.Rect(170, 47, 42, 8));
    FitText(baudLabel_);
    baudLabel_->setEnabled(false);

    baud_ = EditableCombo("1009", units, 192, 60, 48, 62, this);
    for (const char* rate : kBaudRates) baud_->addItem(QString::fromLatin1(rate));
    baud_->setEnabled(false);
    baudLabel_->setBuddy(baud_);

    GroupBox("Veloran Receivers", units.Rect(166, 96, 73, 24), this);
    autoBaud_ = new QCheckBox(QStringLiteral("Allow &Auto Baud"), this);
    autoBaud_->setObjectName(QStringLiteral("1067"));
    autoBaud_->setGeometry(units.Rect(169, 106, 68, 10));
    FitText(autoBaud_);
    autoBaud_->setEnabled(false);

    // The order a person fills the dialog in: the port, its rate, auto baud, then OK (also
    // Enter) or Cancel; the dialog opens on the port.
    setTabOrder(port_, baud_);
    setTabOrder(baud_, autoBaud_);
    setTabOrder(autoBaud_, ok_);
    setTabOrder(ok_, cancel_);
    port_->setFocus();

    OnInitDialog();
    connect(port_, &QComboBox::currentIndexChanged, this, [this] {
        ShowNameFromItsStart();
        OnSelChangePort();
    });
}

void OpenReceiverDialog::ShowNameFromItsStart() {
    // Long names differ at their end, "(COMn)", yet are read from the start; the whole name is
    // the field's tooltip.
    port_->lineEdit()->setCursorPosition(0);
    const QString name = port_->currentText();
    const bool fits = port_->lineEdit()->fontMetrics().horizontalAdvance(name) <=
                      port_->lineEdit()->contentsRect().width();
    port_->setToolTip(fits ? QString() : name);
}

void OpenReceiverDialog::OnInitDialog() {
    const PortListing& list = app_.RefreshPortList();
    listError_ = list.error;
    ok_->setEnabled(list.selected != -1);

    port_->clear();
    int widest = 0;
    const QFontMetrics metrics(port_->view()->font());
    for (size_t i = 0; i < list.ports.size(); ++i) {
        const QString name = QString::fromStdString(list.ports[i].name);
        port_->addItem(name, QVariant::fromValue(static_cast<int>(i)));
        port_->setItemData(port_->count() - 1, name, Qt::ToolTipRole);
        widest = std::max(widest, metrics.horizontalAdvance(name));
    }
    // The list opens as wide as its longest name (the field itself keeps the dialog's size).
    const int frame = 2 * port_->view()->frameWidth() + metrics.averageCharWidth() * 2 +
                      port_->view()->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    port_->view()->setMinimumWidth(std::max(port_->width(), widest + frame));
    // The entry the list chose, itself: a name that merely begins like it is another port.
    port_->setCurrentIndex(list.selected);
    if (list.selected == -1) port_->setEditText(QString());
    ShowNameFromItsStart();

    // Only the exact rate is an item; any other stored rate stands in the field as it is.
    const QString rate = QString::number(app_.SelectedBaud());
    baud_->setCurrentIndex(baud_->findText(rate, Qt::MatchFixedString));
    if (baud_->currentIndex() == -1) baud_->setEditText(rate);

    autoBaud_->setChecked(app_.AutoBaudAllowed());
    OnSelChangePort();
}

void OpenReceiverDialog::OnSelChangePort() {
    const int item = port_->currentIndex();
    if (item < 0) return;
    const auto& ports = app_.CurrentPortList().ports;
    bool known = false;
    const int index = port_->itemData(item).toInt(&known);
    // Serial ports take a rate and may have it raised; USB receivers have neither.
    const bool serial = known && index >= 0 && static_cast<size_t>(index) < ports.size() &&
                        !ports[static_cast<size_t>(index)].port.IsUsb();
    baud_->setEnabled(serial);
    baudLabel_->setEnabled(serial);
    autoBaud_->setEnabled(serial);
}

std::optional<OpenReceiverDialog::PortChoice> OpenReceiverDialog::ReadPort() {
    const QString shown = port_->currentText();
    const std::string text = shown.toStdString();
    const auto& ports = app_.CurrentPortList().ports;

    // A name from the list stands for its entry, however long or oddly worded it is.
    bool known = false;
    const int item = port_->currentIndex() >= 0 ? port_->currentData().toInt(&known) : -1;
    if (known && item >= 0 && static_cast<size_t>(item) < ports.size() &&
        ports[static_cast<size_t>(item)].name == text) {
        return PortChoice{ports[static_cast<size_t>(item)].port, {}};
    }
    const auto listed = std::find_if(ports.begin(), ports.end(),
                                     [&](const ListedPort& p) { return p.name == text; });
    if (listed != ports.end()) return PortChoice{listed->port, {}};

    if (shown.size() > kMaxPortText) {
        Refuse(QString::fromLatin1(kPortTooLong), port_);
        return std::nullopt;
    }
    const QString notAPort = QString::fromLatin1(kNotAPort).arg(shown);
    // A device path: "/dev/ttyUSB0" is a serial port, whatever its name contains.
    if (const auto typed = ParsePortSelection(text);
        typed && typed->kind == PortSelection::Kind::Device) {
        std::error_code ec;
        const auto status = std::filesystem::status(typed->device, ec);
        if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
            Refuse(QString::fromLatin1(kNoSuchDevice).arg(QString::fromStdString(typed->device)),
                   port_);
            return std::nullopt;
        }
        return PortChoice{typed, typed->device};
    }
    // The number after "COM": the first "COM" that has one, so that a name such as
    // "COMPAQ Modem (COM3)" still means COM3.
    for (size_t at = text.find("COM"); at != std::string::npos; at = text.find("COM", at + 1)) {
        const auto number = ReadLeadingDecimal(std::string_view(text).substr(at + 3));
        if (!number) continue;
        if (!IsComNumber(*number)) {
            Refuse(notAPort, port_);
            return std::nullopt;
        }
        return PortChoice{PortSelection::ComPort(*number), {}};
    }
    if (text.find("USB") != std::string::npos) return PortChoice{PortSelection::UsbReceiver(), {}};
    if (text.find("COM") != std::string::npos) {
        Refuse(notAPort, port_);
        return std::nullopt;
    }
    // Any other text leaves the port as it was.
    return PortChoice{};
}

std::optional<int> OpenReceiverDialog::ReadBaud() const {
    const auto rate = ReadLeadingDecimal(baud_->currentText().toStdString());
    if (!rate || *rate <= 0) return std::nullopt;
    return rate;
}

void OpenReceiverDialog::Refuse(const QString& text, QComboBox* field) {
    app_.Prompt().ShowMessage(text.toStdString(), kCaption, PromptIcon::Warning);
    field->setFocus();
    field->lineEdit()->selectAll();
}

void OpenReceiverDialog::accept() {
    std::optional<PortChoice> choice = ReadPort();
    if (!choice) return;
    // A disabled baud field cannot be corrected; its text counts only when it is a rate.
    const std::optional<int> rate = ReadBaud();
    if (!rate && baud_->isEnabled()) {
        Refuse(QString::fromLatin1(kNotABaudRate).arg(baud_->currentText()), baud_);
        return;
    }
    // A typed device is listed from now on under a COM number of its own, which the title shows.
    if (!choice->numberFor.empty() && app_.Ports().AssignComNumber(choice->numberFor) == 0) {
        Refuse(QString::fromLatin1(kNoNumberLeft).arg(QString::fromStdString(choice->numberFor)),
               port_);
        return;
    }

    if (rate) app_.SetSelectedBaud(*rate);
    app_.SetAllowAutoBaud(autoBaud_->isChecked());
    if (choice->port) app_.Select(*choice->port);
    QDialog::accept();
}

void OpenReceiverDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (listError_.empty()) return;
    // Told once, after the dialog is up, so the person sees which list is incomplete.
    QTimer::singleShot(0, this, [this, text = std::move(listError_)] {
        app_.Prompt().ShowMessage(text, kCaption, PromptIcon::Warning);
    });
    listError_.clear();
}

}  // namespace quillon
