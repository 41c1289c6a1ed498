#pragma once
// What the programming view's tests share: the objects a view needs, finding its controls by
// id, clicking them as a person does, and waiting for a condition without fixed sleeps.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/session_host.h"
#include "views/program_view.h"

namespace quillon::testing {

class RecordingLog final : public EventLogSink {
  public:
    void SetEventText(int pane, std::string_view text) override {
        events.push_back(std::to_string(pane) + ": " + std::string(text));
    }
    void SetTitle(std::string_view title) override { title_ = title; }
    std::string Title() const override { return title_; }

    std::vector<std::string> events;

  private:
    std::string title_ = "Quillon";
};

// Processes events until `done` holds or `limit` has passed; true when it holds.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

template <class T = QWidget>
T* Find(QWidget& view, int id) {
    return view.findChild<T*>(QString::number(id));
}

// A person's click: refused by a disabled or hidden control, as on screen. Radio buttons and
// check boxes are clicked on their mark, push buttons in the middle.
inline void Click(QWidget& view, int id) {
    QWidget* control = Find(view, id);
    ASSERT_NE(control, nullptr) << id;
    QPoint at = control->rect().center();
    if (qobject_cast<QRadioButton*>(control) != nullptr ||
        qobject_cast<QCheckBox*>(control) != nullptr) {
        at.setX(std::min(at.x(), control->height() / 2));
    }
    QTest::mouseClick(control, Qt::LeftButton, {}, at);
}

inline std::string LabelText(QWidget& view, int id) {
    return Find<QLabel>(view, id)->text().toStdString();
}

// The text a person reads: without the mnemonic's marker ("&&" is a plain '&').
inline std::string ButtonText(QWidget& view, int id) {
    const QString marked = Find<QAbstractButton>(view, id)->text();
    QString text;
    for (qsizetype i = 0; i < marked.size(); ++i) {
        if (marked[i] == QLatin1Char('&') && i + 1 < marked.size()) ++i;
        text += marked[i];
    }
    return text.toStdString();
}

inline bool Enabled(QWidget& view, int id) {
    return Find(view, id)->isEnabled();
}

// Shown once the view is shown (hidden controls and those of a hidden area are not).
inline bool Shown(QWidget& view, int id) {
    return Find(view, id)->isVisibleTo(&view);
}

inline bool Checked(QWidget& view, int id) {
    return Find<QAbstractButton>(view, id)->isChecked();
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own for a test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/quillon-view-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The governed buttons that start or change something, without "Stop".
inline constexpr int kProcedureButtons[] = {1038, 1000, 1001, 1002, 1054, 1035, 1068, 1052};
inline constexpr int kRadios[] = {1012, 1013, 1014, 1015};
inline constexpr int kAdvancedArea[] = {1042, 1043, 1044, 1045, 1046, 1024, 1047, 1048, 1049,
                                        1050, 1032, 1033, 1023, 1028, 1029, 1030, 1031, 1034,
                                        1000, 1068, 1063, 1001, 1052, 1054, 1060, 1059};

}  // namespace quillon::testing
