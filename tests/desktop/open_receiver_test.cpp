/*
 * Drives the Open Receiver dialog through its real widgets, offscreen, over a fake device tree
 * built in a temporary folder. FakeSystem lays out the sys, dev and USB class folders that port
 * enumeration reads. Bench fills that tree, then builds the application object on it with a stored
 * port, rate and auto-baud setting. The dialog reads the port list each time it is opened, so
 * ports added after an opening only show on the next one. The helpers find controls by object name
 * and work them with keys and mouse clicks, as a person would. Each test then checks the controls
 * and what OK or Cancel wrote back, through Bench::Current.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/quillon_app.h"
#include "desktop/open_receiver_dialog.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/memory_settings_store.h"
#include "tests/gui_support/fake_prompt.h"
#include "tests/ports/port_test_support.h"
#include "views/dialog_units.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates any missing parent folders first. The text always ends with a newline, so an "empty"
// file holds one. The temporary stream closes at the end of the statement, before the next file is
// written.
void WriteFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// A fake /sys, /dev and USB class folder: built-in UARTs ttyS<n> (COM n+1), USB serial adapters
// and USB receivers (USB_0, USB_1, ...).
class FakeSystem {
  public:
    // The tty class and by-id folders exist even with no ports added, so an empty bench lists no
    // ports without failing; removing "class" is how one test makes listing fail.
    FakeSystem() {
        fs::create_directories(Sys() / "class" / "tty");
        fs::create_directories(Dev() / "serial" / "by-id");
    }
    fs::path Sys() const { return dir_.Path() / "sys"; }
    fs::path Dev() const { return dir_.Path() / "dev"; }
    fs::path Root() const { return dir_.Path(); }
    PortEnumerationConfig Config() const {
        // Every root lies inside the temporary folder; the last member is left value-initialised.
        return {Sys(), Dev(), Dev() / "serial" / "by-id", Root() / "usb", {}};
    }

    void AddUart(int ttySIndex) {
        const std::string name = "ttyS" + std::to_string(ttySIndex);
        // Each UART is a tty whose device lives under the serial8250 platform folder, with a
        // "type" file written beside its class entry.
        AddTty(name, Sys() / "devices" / "platform" / "serial8250" / name);
        WriteFile(Sys() / "class" / "tty" / name / "type", "4");
    }
    void AddUsbAdapter(const std::string& name, const std::string& product) {
        // A fake USB device folder with id and product files; its tty sits under the interface
        // folder. The product text feeds the adapter's listed name, which the long-name tests rely
        // on.
        const fs::path usb = Sys() / "devices" / "usb1" / ("1-" + name);
        WriteFile(usb / "idVendor", "0403");
        WriteFile(usb / "idProduct", "6001");
        WriteFile(usb / "product", product);
        AddTty(name, usb / "1.0" / name);
    }
    void AddUsbReceiver(int index) {
        // A receiver is a folder named receiver<index> holding the files "0" and "1", all under
        // the USB class folder.
        const fs::path folder = Root() / "usb" / ("receiver" + std::to_string(index));
        WriteFile(folder / "0", "");
        WriteFile(folder / "1", "");
    }

  private:
    void AddTty(const std::string& name, const fs::path& device) {
        const fs::path entry = Sys() / "class" / "tty" / name;
        fs::create_directories(entry);
        fs::create_directories(device);
        // create_symlink throws if the link already exists, so adding the same tty twice fails
        // here.
        fs::create_symlink(device, entry / "device");
        // An empty file stands in for the /dev node.
        WriteFile(Dev() / name, "");
    }
    testing::TempDir dir_;
};

// What the dialog may change in the application object.
struct Selection {
    std::string port;  // its own name
    // The rate as the application stores it.
    int baud;
    bool autoBaud;
    // The defaulted comparison checks all three fields, so one changed setting fails the test.
    bool operator==(const Selection&) const = default;
};
// gtest calls this to print a Selection when a comparison fails.
void PrintTo(const Selection& s, std::ostream* out) {
    *out << "{port " << s.port << ", baud " << s.baud << ", auto " << s.autoBaud << "}";
}

// The application object over a fake system, with stored settings as start-up leaves them.
struct Bench {
    explicit Bench(const std::function<void(FakeSystem&)>& ports = {}, int port = 1,
                   int baud = 19200, bool autoBaud = true) {
        // The ports are created before the application exists, so its first enumeration already
        // sees them.
        if (ports) ports(sys);
        app = std::make_unique<QuillonApp>(store, clock, clock, prompt, sys.Config());
        // The number stored settings have always given USB.
        app->Select(port == 999 ? PortSelection::UsbReceiver() : PortSelection::ComPort(port));
        app->SetSelectedBaud(baud);
        app->SetAllowAutoBaud(autoBaud);
    }
    Selection Current() const {
        return {app->Selected().Name(), app->SelectedBaud(), app->AutoBaudAllowed()};
    }
    std::string Name(int entry) const {
        // at() throws for an index past the end of the current list, rather than reading past it.
        return app->CurrentPortList().ports.at(static_cast<size_t>(entry)).name;
    }
    std::unique_ptr<OpenReceiverDialog> Open() {
        // The dialog lists the ports while it is being built, so ports added later need a new
        // Open.
        auto dialog = std::make_unique<OpenReceiverDialog>(*app);
        dialog->show();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog;
    }

    FakeSystem sys;
    testing::MemorySettingsStore store;
    testing::ManualClock clock;
    testing::FakePrompt prompt;
    std::unique_ptr<QuillonApp> app;
};

// COM1, COM3, USB_0, USB_1, in this order.
void FourPorts(FakeSystem& sys) {
    sys.AddUart(0);
    sys.AddUart(2);
    sys.AddUsbReceiver(0);
    sys.AddUsbReceiver(1);
}

template <typename W>
W* Control(QWidget& dialog, const char* id) {
    // Only direct children are searched, by object name. A miss is reported with its id, and the
    // null pointer is still returned.
    W* w = dialog.findChild<W*>(QString::fromLatin1(id), Qt::FindDirectChildrenOnly);
    EXPECT_NE(w, nullptr) << id;
    return w;
}
QComboBox* PortBox(QWidget& d) {
    return Control<QComboBox>(d, "1007");
}
QComboBox* BaudBox(QWidget& d) {
    return Control<QComboBox>(d, "1009");
}
QCheckBox* AutoBaudBox(QWidget& d) {
    return Control<QCheckBox>(d, "1067");
}
QPushButton* OkButton(QWidget& d) {
    return Control<QPushButton>(d, "1");
}
QPushButton* CancelButton(QWidget& d) {
    return Control<QPushButton>(d, "2");
}

QStringList Items(QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// Replaces the field's text with `text`, typed key by key.
void TypeInto(QComboBox* combo, const QString& text) {
    // Ctrl+A then Delete empties the field. The text is then typed key by key, so length limits
    // and validators act on each character just as they would for a person. lineEdit() is null
    // unless the combo box is editable.
    QTest::keyClick(combo->lineEdit(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(combo->lineEdit(), Qt::Key_Delete);
    QTest::keyClicks(combo->lineEdit(), text);
}

// Moves the selection to `item` with the arrow keys, as a person does.
void ChooseItem(QComboBox* combo, int item) {
    // Each loop is bounded by the item count, so a box that will not move cannot spin forever.
    // Example: from item 0 to item 2 takes two Down presses. The ASSERT then fails the test if the
    // target was not reached.
    for (int left = combo->count(); combo->currentIndex() < item && left > 0; --left)
        QTest::keyClick(combo, Qt::Key_Down);
    for (int left = combo->count(); combo->currentIndex() > item && left > 0; --left)
        QTest::keyClick(combo, Qt::Key_Up);
    ASSERT_EQ(combo->currentIndex(), item);
}

void ClickOk(QWidget& dialog) {
    QTest::mouseClick(OkButton(dialog), Qt::LeftButton);
}

TEST(OpenReceiver, LayoutFollowsTheTemplateAndNoTextIsClipped) {
    Bench bench(FourPorts);
    auto dialog = bench.Open();
    EXPECT_EQ(dialog->windowTitle(), "Open Receiver");
    const DialogUnits units(dialog->font());
    // The expected size is 247 by 137 dialog units, converted to pixels with the dialog's own
    // font.
    EXPECT_EQ(dialog->size(), QSize(units.X(247), units.Y(137)));

    const QFontMetrics fm(dialog->font());
    for (auto* button : dialog->findChildren<QPushButton*>()) {
        // Each button's text plus the style's margin on both sides must fit the button's width.
        const int margin = dialog->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        EXPECT_LE(fm.horizontalAdvance(button->text()) + 2 * margin, button->width())
            << button->text().toStdString();
    }
    EXPECT_LE(AutoBaudBox(*dialog)->sizeHint().width(), AutoBaudBox(*dialog)->width());
    for (auto* box : dialog->findChildren<QGroupBox*>())
        EXPECT_LE(box->minimumSizeHint().width(), box->width()) << box->title().toStdString();
    for (auto* label : dialog->findChildren<QLabel*>())
        EXPECT_LE(label->sizeHint().width(), label->width()) << label->text().toStdString();
    // The widest rate fits the baud field beside its drop-down button.
    EXPECT_LE(fm.horizontalAdvance(QStringLiteral("256000")),
              BaudBox(*dialog)->lineEdit()->width());

    // Every direct child must lie wholly inside the dialog's rectangle.
    for (auto* w : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(dialog->rect().contains(w->geometry())) << w->objectName().toStdString();

    // Tab order is template order.
    std::vector<QString> order;
    // Walks the focus chain once round, from OK back to OK, keeping only direct children that take
    // focus by Tab. The order found must match the template.
    QWidget* w = OkButton(*dialog);
    do {
        if (w->parentWidget() == dialog.get() && (w->focusPolicy() & Qt::TabFocus))
            order.push_back(w->objectName());
        w = w->nextInFocusChain();
    } while (w != OkButton(*dialog));
    EXPECT_THAT(order, ElementsAre("1", "2", "1007", "1009", "1067"));
}

TEST(OpenReceiver, OpensOnTheStoredPortWithItsRate) {
    const auto twoUarts = [](FakeSystem& sys) {
        sys.AddUart(0);
        sys.AddUart(2);
    };
    const auto uartAndTwoReceivers = [](FakeSystem& sys) {
        sys.AddUart(0);
        sys.AddUsbReceiver(0);
        sys.AddUsbReceiver(1);
    };
    struct Case {
        const char* what;
        std::function<void(FakeSystem&)> ports;
        int port, baud;
        bool autoBaud;
        int selected;
        const char* nameEnd;  // how the selected port's name ends
        bool serial;          // baud controls enabled
        const char* baudText;
        int baudItem;
    };
    // baudItem is the rate's index in the 16-item list: 110 is 0 and 19200 is 8, so 57600 is 11. A
    // rate not in the list, such as 1000000 or 11, is shown as text with index -1. Stored port 7
    // is absent, so the first entry is chosen. Port 999 picks the last receiver, USB_1, at index
    // 2, and USB disables both rate controls.
    const Case cases[] = {
        {"COM3 stored", twoUarts, 3, 57600, true, 1, "(COM3)", true, "57600", 11},
        {"USB stored: the last receiver", uartAndTwoReceivers, 999, 19200, false, 2, "USB_1", false,
         "19200", 8},
        {"a rate not in the list", twoUarts, 1, 1000000, true, 0, "(COM1)", true, "1000000", -1},
        // Only the exact rate is an item: 11 must not turn into 110.
        {"a rate that begins like an item", twoUarts, 1, 11, true, 0, "(COM1)", true, "11", -1},
        {"a port not present: the first", twoUarts, 7, 19200, true, 0, "(COM1)", true, "19200", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(c.ports, c.port, c.baud, c.autoBaud);
        auto dialog = bench.Open();
        const auto& entries = bench.app->CurrentPortList().ports;
        QComboBox* port = PortBox(*dialog);
        ASSERT_EQ(port->count(), static_cast<int>(entries.size()));
        for (int i = 0; i < port->count(); ++i) {
            EXPECT_EQ(port->itemText(i).toStdString(), bench.Name(i));
            // Each item's data is its index in the application's port list.
            EXPECT_EQ(port->itemData(i).toInt(), i);
        }
        EXPECT_EQ(port->currentIndex(), c.selected);
        // The application's own list records the same selection as the combo box.
        EXPECT_EQ(bench.app->CurrentPortList().selected, c.selected);
        EXPECT_TRUE(port->currentText().endsWith(QString::fromLatin1(c.nameEnd)))
            << port->currentText().toStdString();
        EXPECT_TRUE(OkButton(*dialog)->isEnabled());

        QComboBox* baud = BaudBox(*dialog);
        EXPECT_EQ(Items(baud).join(' '),
                  "110 300 600 1200 2400 4800 9600 14400 19200 38400 56000 57600 115200 "
                  "128000 230400 256000");
        EXPECT_EQ(baud->currentText(), c.baudText);
        EXPECT_EQ(baud->currentIndex(), c.baudItem);
        EXPECT_EQ(baud->isEnabled(), c.serial);
        EXPECT_EQ(AutoBaudBox(*dialog)->isEnabled(), c.serial);
        EXPECT_EQ(AutoBaudBox(*dialog)->isChecked(), c.autoBaud);
        EXPECT_TRUE(bench.prompt.messages.empty());
    }
}

TEST(OpenReceiver, WithNoPortOnlyCancelCloses) {
    Bench bench({}, 3, 57600, false);
    auto dialog = bench.Open();
    // With no ports, the port field is empty and OK, the rate box and the auto-baud box are all
    // disabled.
    EXPECT_EQ(PortBox(*dialog)->count(), 0);
    EXPECT_EQ(PortBox(*dialog)->currentText(), "");
    EXPECT_FALSE(OkButton(*dialog)->isEnabled());
    EXPECT_FALSE(BaudBox(*dialog)->isEnabled());
    EXPECT_FALSE(AutoBaudBox(*dialog)->isEnabled());

    // A click on the disabled OK does nothing, so the dialog stays open.
    ClickOk(*dialog);
    EXPECT_TRUE(dialog->isVisible());
    QTest::mouseClick(CancelButton(*dialog), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    // Cancel leaves the stored COM3 in place, although it is not among the listed ports.
    EXPECT_EQ(bench.Current(), (Selection{"COM3", 57600, false}));
}

TEST(OpenReceiver, ChoosingAPortSetsTheBaudControls) {
    Bench bench(FourPorts);
    auto dialog = bench.Open();
    QComboBox* port = PortBox(*dialog);
    // Items 2 and 3 are USB receivers and disable the rate controls; items 0 and 1 are COM ports
    // and enable them. The order switches in both directions.
    const std::pair<int, bool> steps[] = {{2, false}, {1, true}, {3, false}, {0, true}};
    for (const auto& [item, serial] : steps) {
        ChooseItem(port, item);
        EXPECT_EQ(BaudBox(*dialog)->isEnabled(), serial) << item;
        EXPECT_EQ(AutoBaudBox(*dialog)->isEnabled(), serial) << item;
    }
}

TEST(OpenReceiver, OkWritesTheChoice) {
    using Dialog = OpenReceiverDialog;
    struct Case {
        const char* what;
        std::function<void(Dialog&, Bench&)> act;
        Selection expected;
    };
    // Each case runs on a new FourPorts bench (COM1, 19200, auto baud on). A rate is read as a
    // number from the start of its text, so " +9600 bd" gives 9600. For a typed port, the first
    // "COM" followed by a number counts: in "COMPAQ Modem (COM3)" the first "COM" is skipped and
    // COM3 is taken.
    const Case cases[] = {
        {"USB_0 chosen: the rate and auto baud shown stay",
         [](Dialog& d, Bench&) { ChooseItem(PortBox(d), 2); },
         {"usb:USB_0", 19200, true}},
        {"COM3 chosen, a rate typed, auto baud off",
         [](Dialog& d, Bench&) {
             ChooseItem(PortBox(d), 1);
             TypeInto(BaudBox(d), "57600");
             QTest::mouseClick(AutoBaudBox(d), Qt::LeftButton);
         },
         {"COM3", 57600, false}},
        {"a rate read as a number from its start",
         [](Dialog& d, Bench&) { TypeInto(BaudBox(d), " +9600 bd"); },
         {"COM1", 9600, true}},
        {"a rate typed, then USB chosen: the rate shown counts",
         [](Dialog& d, Bench&) {
             // For USB, the rate shown in the box is still stored when it reads as a number.
             TypeInto(BaudBox(d), "38400");
             ChooseItem(PortBox(d), 2);
         },
         {"usb:USB_0", 38400, true}},
        {"letters typed as rate, then USB chosen: the stored rate stays",
         [](Dialog& d, Bench&) {
             // Text that is no rate is not refused once USB is chosen; the stored 19200 is kept
             // instead.
             TypeInto(BaudBox(d), "fast");
             ChooseItem(PortBox(d), 2);
         },
         {"usb:USB_0", 19200, true}},
        {"a COM port typed that is not listed",
         [](Dialog& d, Bench&) { TypeInto(PortBox(d), "COM12"); },
         {"COM12", 19200, true}},
        {"a typed COM port that is listed is its entry",
         [](Dialog& d, Bench&) {
             ChooseItem(PortBox(d), 3);
             // "COM 3" with a space still resolves to the listed COM3 entry.
             TypeInto(PortBox(d), "COM 3");
         },
         {"COM3", 19200, true}},
        {"the first COM with a number counts",
         [](Dialog& d, Bench&) { TypeInto(PortBox(d), "COMPAQ Modem (COM3)"); },
         {"COM3", 19200, true}},
        {"USB typed: the receiver chosen on opening",
         [](Dialog& d, Bench&) { TypeInto(PortBox(d), "USB"); },
         {"usb", 19200, true}},
        {"a listed name typed while another is selected",
         [](Dialog& d, Bench& b) {
             ChooseItem(PortBox(d), 3);
             // Typing another entry's exact listed name selects that entry, whatever was chosen
             // before.
             TypeInto(PortBox(d), QString::fromStdString(b.Name(1)));
         },
         {"COM3", 19200, true}},
        // "COM" and "USB" are matched case-sensitively, as the names are written.
        {"a text naming no port keeps the port and its entry",
         [](Dialog& d, Bench&) {
             ChooseItem(PortBox(d), 1);
             // Lowercase "usb" does not match, so COM1 stays chosen.
             TypeInto(PortBox(d), "usb on the bench");
         },
         {"COM1", 19200, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench(FourPorts);
        auto dialog = bench.Open();
        ASSERT_EQ(PortBox(*dialog)->count(), 4);
        // These checks pin down the list layout that the cases' item numbers depend on.
        ASSERT_TRUE(bench.Name(1).ends_with("(COM3)"));
        ASSERT_EQ(bench.Name(2), "USB_0");
        c.act(*dialog, bench);
        ClickOk(*dialog);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(bench.Current(), c.expected);
        EXPECT_TRUE(bench.prompt.messages.empty());
    }
}

TEST(OpenReceiver, ATypedDevicePathIsASerialPortWithItsOwnNumber) {
    Bench bench(FourPorts);
    // A pseudo-terminal's link, say, whose name happens to contain "USB".
    const fs::path device = bench.sys.Root() / "ttyUSB-sim";
    WriteFile(device, "");
    // The path is typed bare and with a "COM:" prefix. Either way it becomes a device-path
    // selection with its own COM number, which differs from the UARTs' 1 and 3 and maps back to
    // the same path.
    for (const QString& typed :
         {QString::fromStdString(device.string()), "COM:" + QString::fromStdString(device)}) {
        SCOPED_TRACE(typed.toStdString());
        auto dialog = bench.Open();
        TypeInto(PortBox(*dialog), typed);
        ClickOk(*dialog);
        ASSERT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(bench.app->Selected(), PortSelection::DevicePath(device.string()));
        const int number = bench.app->Ports().ComNumberOf(device.string()).value_or(0);
        EXPECT_GT(number, 0);
        EXPECT_NE(number, 1);
        EXPECT_NE(number, 3);
        EXPECT_EQ(bench.app->Ports().PathForComNumber(number), device.string());
    }
    // From now on it is listed under that number, and selected.
    auto dialog = bench.Open();
    const std::string comName =
        "(COM" + std::to_string(*bench.app->Ports().ComNumberOf(device.string())) + ")";
    EXPECT_TRUE(PortBox(*dialog)->currentText().toStdString().ends_with(comName))
        << PortBox(*dialog)->currentText().toStdString();
    EXPECT_TRUE(BaudBox(*dialog)->isEnabled());
}

TEST(OpenReceiver, TextsThatNameNoPortOrRateAreRefusedAndChangeNothing) {
    struct Case {
        const char* port;  // typed into the port field when set
        const char* baud;  // typed into the baud field when set
        const char* message;
    };
    // "99999999999" does not fit the rate and "-9600" is negative, so both are refused with the
    // same message as letters. "/" exists but is a folder, and it is told as having no device.
    const Case cases[] = {
        {nullptr, "fast", "\"fast\" is not a baud rate"},
        {nullptr, "", "\"\" is not a baud rate"},
        {nullptr, "0", "\"0\" is not a baud rate"},
        {nullptr, "-9600", "\"-9600\" is not a baud rate"},
        {nullptr, "99999999999", "\"99999999999\" is not a baud rate"},
        {"COM", nullptr, "\"COM\" names no serial port"},
        {"COMx", nullptr, "\"COMx\" names no serial port"},
        {"COM0", nullptr, "\"COM0\" names no serial port"},
        {"COM-3", nullptr, "\"COM-3\" names no serial port"},
        // 999 would select USB.
        {"COM999", nullptr, "\"COM999\" names no serial port"},
        {"/nonexistent/ttyX", nullptr, "There is no device at /nonexistent/ttyX"},
        {"/", nullptr, "There is no device at /"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port ? c.port : c.baud);
        Bench bench(FourPorts, 3, 57600, true);
        auto dialog = bench.Open();
        const Selection before = bench.Current();
        QComboBox* field = c.port ? PortBox(*dialog) : BaudBox(*dialog);
        TypeInto(field, QString::fromLatin1(c.port ? c.port : c.baud));
        // Auto baud is clicked before OK. The refused OK must leave it unwritten as well, and the
        // corrected OK stores it as off.
        QTest::mouseClick(AutoBaudBox(*dialog), Qt::LeftButton);
        ClickOk(*dialog);

        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        ASSERT_EQ(bench.prompt.messages.size(), 1u);
        EXPECT_THAT(bench.prompt.messages[0], HasSubstr(c.message));
        EXPECT_EQ(bench.Current(), before);
        // The text to correct is marked.
        EXPECT_EQ(field->lineEdit()->selectedText(), field->currentText());

        // Once corrected, OK goes through.
        TypeInto(field, c.port ? "COM2" : "4800");
        ClickOk(*dialog);
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(bench.Current(),
                  c.port ? (Selection{"COM2", 57600, false}) : (Selection{"COM3", 4800, false}));
    }
}

TEST(OpenReceiver, TypingStopsAtTheLimitButALongerListedNameIsTakenWhole) {
    Bench bench([](FakeSystem& sys) {
        sys.AddUart(0);
        sys.AddUsbAdapter("ttyUSB0", "Dual RS-232 Serial Adapter with Galvanic Isolation");
    });
    auto dialog = bench.Open();
    ASSERT_EQ(PortBox(*dialog)->count(), 2);
    const QString longName = QString::fromStdString(bench.Name(1));
    // The adapter's listed name is longer than the typing limit, so only choosing it from the list
    // can put it in the field whole.
    ASSERT_GT(longName.size(), OpenReceiverDialog::kMaxPortText);
    const std::optional<int> comNumber = bench.app->CurrentPortList().ports[1].port.com;

    QComboBox* port = PortBox(*dialog);
    // 80 typed characters stop at the limit.
    TypeInto(port, QString(80, 'x'));
    EXPECT_EQ(port->currentText(), QString(OpenReceiverDialog::kMaxPortText, 'x'));

    // Chosen from the list: whole, and it may be shortened but not lengthened.
    ChooseItem(port, 0);
    ChooseItem(port, 1);
    EXPECT_EQ(port->currentText(), longName);
    // The field is already over the limit, so the added "x" is refused, while Backspace still
    // removes one character.
    QTest::keyClick(port->lineEdit(), Qt::Key_End);
    QTest::keyClicks(port->lineEdit(), "x");
    EXPECT_EQ(port->currentText(), longName);
    QTest::keyClick(port->lineEdit(), Qt::Key_Backspace);
    EXPECT_EQ(port->currentText(), longName.chopped(1));

    // Edited, it is no longer a listed name and too long to be typed.
    const Selection before = bench.Current();
    ClickOk(*dialog);
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_EQ(bench.prompt.messages.size(), 1u);
    EXPECT_THAT(bench.prompt.messages[0], HasSubstr("longer than 70 characters"));
    EXPECT_EQ(bench.Current(), before);

    // Choosing another entry and then this one restores the whole listed name, which OK accepts.
    // It is stored as COM plus the entry's number, with the stored rate and auto baud unchanged.
    ChooseItem(port, 0);
    ChooseItem(port, 1);
    ClickOk(*dialog);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(bench.Current(), (Selection{"COM" + std::to_string(*comNumber), 19200, true}));
}

TEST(OpenReceiver, ALongPortNameIsWholeInTheListAndInTheFieldsTooltip) {
    Bench bench([](FakeSystem& sys) {
        sys.AddUart(0);
        sys.AddUsbAdapter("ttyUSB0", "Dual RS-232 Serial Adapter with Galvanic Isolation");
    });
    auto dialog = bench.Open();
    QComboBox* port = PortBox(*dialog);
    ASSERT_EQ(port->count(), 2);
    const QString longName = QString::fromStdString(bench.Name(1));
    const QFontMetrics metrics(port->view()->font());
    // The name's pixel width is greater than the field's, so it is cut in the field.
    ASSERT_GT(metrics.horizontalAdvance(longName), port->width()) << "longer than the field";
    // The list opens wide enough for the whole name; each item names itself in full.
    EXPECT_GE(port->view()->minimumWidth(), metrics.horizontalAdvance(longName));
    EXPECT_EQ(port->itemData(1, Qt::ToolTipRole).toString(), longName);

    ChooseItem(port, 1);
    EXPECT_EQ(port->toolTip(), longName) << "cut in the field, whole as its tooltip";
}

TEST(OpenReceiver, CancelChangesNothing) {
    const std::pair<const char*, std::function<void(OpenReceiverDialog&)>> closers[] = {
        {"Cancel",
         [](OpenReceiverDialog& d) { QTest::mouseClick(CancelButton(d), Qt::LeftButton); }},
        {"Escape", [](OpenReceiverDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
    };
    // Cancel and Escape are both checked after changing the rate, auto baud and port; neither may
    // store any of them.
    for (const auto& [what, close] : closers) {
        SCOPED_TRACE(what);
        Bench bench(FourPorts, 3, 57600, true);
        auto dialog = bench.Open();
        const Selection opened = bench.Current();
        ASSERT_EQ(opened, (Selection{"COM3", 57600, true}));
        TypeInto(BaudBox(*dialog), "9600");
        QTest::mouseClick(AutoBaudBox(*dialog), Qt::LeftButton);
        ChooseItem(PortBox(*dialog), 2);
        close(*dialog);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_EQ(bench.Current(), opened);
    }
}

TEST(OpenReceiver, EachOpeningListsThePortsPresentThen) {
    Bench bench([](FakeSystem& sys) { sys.AddUart(0); });
    auto first = bench.Open();
    bench.sys.AddUart(2);
    bench.sys.AddUsbReceiver(0);
    // The first dialog keeps the list it read when it opened, though ports were added since.
    EXPECT_EQ(PortBox(*first)->count(), 1);
    QTest::mouseClick(CancelButton(*first), Qt::LeftButton);

    auto second = bench.Open();
    ASSERT_EQ(PortBox(*second)->count(), 3);
    EXPECT_TRUE(PortBox(*second)->itemText(1).endsWith("(COM3)"));
    EXPECT_EQ(PortBox(*second)->itemText(2), "USB_0");
}

TEST(OpenReceiver, SerialPortsThatCannotBeListedAreToldOnce) {
    Bench bench([](FakeSystem& sys) {
        // Without the tty class folder, serial listing fails while the USB receiver is still
        // listed.
        fs::remove_all(sys.Sys() / "class");
        sys.AddUsbReceiver(0);
    });
    auto dialog = bench.Open();
    EXPECT_THAT(Items(PortBox(*dialog)), ElementsAre("USB_0"));
    // The failure message arrives later through the event loop, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bench.prompt.messages.empty(); }));
    EXPECT_THAT(bench.prompt.messages[0], HasSubstr("Could not list the serial ports"));

    // Hiding and showing the dialog again must not repeat the message: it is shown only once.
    dialog->hide();
    dialog->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(bench.prompt.messages.size(), 1u);
}

}  // namespace
}  // namespace quillon
