#pragma once
// The "Open Receiver" dialog of the Connect command: lists the serial ports and USB receivers
// present, and on OK writes the choice (port, baud rate, "Allow Auto Baud") into the
// application object. It opens nothing itself; Cancel changes nothing.

#include <QDialog>
#include <QString>
#include <array>
#include <optional>
#include <string>

#include "app/port_selection.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace quillon {

class QuillonApp;

class OpenReceiverDialog final : public QDialog {
  public:
    // The port list is built here, once: the dialog shows the ports present when it opens.
    explicit OpenReceiverDialog(QuillonApp& app, QWidget* parent = nullptr);

    // Typing into the port field stops at this many characters; a longer name picked from
    // the list is taken whole.
    static constexpr int kMaxPortText = 70;
    static constexpr std::array<const char*, 16> kBaudRates = {
        "110",   "300",   "600",   "1200",  "2400",   "4800",   "9600",   "14400",
        "19200", "38400", "56000", "57600", "115200", "128000", "230400", "256000"};

    static constexpr char kCaption[] = "Open Receiver";
    static constexpr char kPortTooLong[] =
        "The port name is longer than 70 characters.\n"
        "Choose the port from the list, or type a shorter name.";
    static constexpr char kNotAPort[] =
        "\"%1\" names no serial port.\n"
        "Type COM and a number from 1 to 998 (for example COM3), a device path, or USB.";
    static constexpr char kNoSuchDevice[] =
        "There is no device at %1.\nCheck the path, or choose a port from the list.";
    static constexpr char kNoNumberLeft[] =
        "%1 cannot be given a COM number: all of them are in use.\n"
        "Choose a port from the list instead.";
    static constexpr char kNotABaudRate[] =
        "\"%1\" is not a baud rate.\n"
        "Choose a rate from the list, or type a whole number above 0 (for example 19200).";

    // OK: reads the controls and, when every text makes sense, writes them and closes.
    // Otherwise tells the person what to correct and stays open with nothing changed.
    void accept() override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct PortChoice {
        std::optional<PortSelection> port;  // nothing: the selected port stays
        std::string numberFor;              // a device typed by its path, numbered on OK
    };

    void OnInitDialog();
    void OnSelChangePort();
    void ShowNameFromItsStart();
    // The port the text names; nothing (after telling the person why) when it names none.
    std::optional<PortChoice> ReadPort();
    // The rate in the baud field; nothing when it holds no rate.
    std::optional<int> ReadBaud() const;
    void Refuse(const QString& text, QComboBox* field);

    QuillonApp& app_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QComboBox* port_;
    QLabel* baudLabel_;
    QComboBox* baud_;
    QCheckBox* autoBaud_;
    std::string listError_;  // why the ports could not all be listed; told once shown
};

}  // namespace quillon
